#pragma once
// Owners for PocketSphinx's handles, so that no path leaks or frees one twice.

#include <memory>

#include <pocketsphinx.h>
#include <sphinxbase/fsg_model.h>

namespace pocketsphinx {

struct ConfigDeleter {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
struct DecoderDeleter {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
// An iterator that ran to its end is already freed by ps_seg_next; release it before stepping.
struct SegmentDeleter {
  void operator()(ps_seg_t* segment) const { ps_seg_free(segment); }
};

// A search given a grammar keeps its own reference to it.
struct FsgDeleter {
  void operator()(fsg_model_t* fsg) const { fsg_model_free(fsg); }
};

using ConfigPtr = std::unique_ptr<cmd_ln_t, ConfigDeleter>;
using DecoderPtr = std::unique_ptr<ps_decoder_t, DecoderDeleter>;
using SegmentPtr = std::unique_ptr<ps_seg_t, SegmentDeleter>;
using FsgPtr = std::unique_ptr<fsg_model_t, FsgDeleter>;

}  // namespace pocketsphinx
