#pragma once
// One PocketSphinx decoder fed with a stream of 16 kHz mono samples, cut into utterances at the
// silences its voice activity detector finds, the way pocketsphinx_continuous cuts a file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/pocketsphinx/pocketsphinx_handles.h"

namespace pocketsphinx {

// Where a model's three parts are.
struct ModelFiles {
  std::filesystem::path acousticModel;  // a folder: mdef, means, variances, feat.params …
  std::filesystem::path languageModel;
  std::filesystem::path dictionary;

  // The layout of Debian's pocketsphinx-en-us: en-us/, en-us.lm.bin, cmudict-en-us.dict.
  static ModelFiles inFolder(const std::filesystem::path& folder);
  // Whether every file the decoder reads is there.
  bool present() const;
};

// What was said in a stretch of the stream, in seconds since the stream's first sample.
struct Hypothesis {
  std::string text;
  double start = 0;
  double end = 0;
};

class Decoder {
 public:
  static constexpr double kSampleRate = 16000;
  // pocketsphinx_continuous reads its input in blocks of this many samples and looks for the end of
  // an utterance after each; doing the same keeps our utterances, and so our text, equal to its.
  static constexpr size_t kBlockSamples = 2048;

  using Delivery = std::function<void(Hypothesis)>;

  // Loads the model; `loadLock` serialises the loads of one process, since the library keeps its
  // log file in a process-wide variable. The decoder starts its stream again after
  // `streamRestartSamples` at the next silence, which keeps the library's sample counter small.
  // Throws speech::SpeechError.
  Decoder(const ModelFiles& files, std::mutex& loadLock, int64_t streamRestartSamples);

  // Takes samples; delivers each utterance that ends in them, in order. Throws speech::SpeechError.
  void process(const int16_t* samples, size_t count, const Delivery& deliver);
  // The words so far of the utterance going on; none outside one or before its first word.
  std::optional<Hypothesis> partial();
  // Takes in the samples still held back, ends the utterance going on and delivers it; later input
  // is ignored. Throws speech::SpeechError.
  void finish(const Delivery& deliver);

  bool inUtterance() const { return utteranceStarted_; }
  // Every sample given to `process`, held back or not.
  int64_t samplesTaken() const { return samplesTaken_; }

 private:
  void decodeBlock(const int16_t* samples, size_t count, const Delivery& deliver);
  void endUtterance(const Delivery& deliver);
  void startUtterance();
  std::optional<Hypothesis> hypothesis();

  ConfigPtr config_;
  DecoderPtr decoder_;
  double framesPerSecond_ = 100;
  int64_t streamRestartSamples_;
  int64_t streamOrigin_ = 0;  // the sample where the library's current stream began
  int64_t samplesDecoded_ = 0;
  int64_t samplesTaken_ = 0;
  std::vector<int16_t> block_;
  bool utteranceStarted_ = false;
  bool finished_ = false;
};

}  // namespace pocketsphinx
