#pragma once
// One PocketSphinx decoder fed with a stream of 16 kHz mono samples, cut into utterances at the
// silences its voice activity detector finds, the way pocketsphinx_continuous cuts a file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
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

// The front end's cepstral mean normalisation: what it has learnt of the channel from the speech so
// far. It carries from one utterance to the next, so a decoder that takes over a stream in the
// middle needs it to hear the next utterance as a single pass would.
struct Normalisation {
  std::vector<mfcc_t> mean;
  std::vector<mfcc_t> sum;
  int32_t frames = 0;
};

class Decoder {
 public:
  static constexpr double kSampleRate = 16000;
  // pocketsphinx_continuous reads its input in blocks of this many samples and looks for the end of
  // an utterance after each; doing the same keeps our utterances, and so our text, equal to its.
  static constexpr size_t kBlockSamples = 2048;

  // `words` recognises with the language model. `frontEndOnly` searches a one-word grammar, at
  // about 2 % of the cost: its words mean nothing, but its utterances, stream restarts and
  // normalisation are exactly those of a `words` decoder on the same stream.
  enum class Search { words, frontEndOnly };

  using Delivery = std::function<void(Hypothesis)>;

  // Loads the model; `loadLock` serialises the part of the load that touches the library's
  // process-wide state (its log, and a number parser that isn't thread-safe), so that the language
  // model, most of the time, loads beside other decoders. The decoder starts its stream again
  // after `streamRestartSamples` at the next silence, which keeps the library's sample counter
  // small. Throws speech::SpeechError.
  Decoder(const ModelFiles& files, std::mutex& loadLock, int64_t streamRestartSamples, Search search = Search::words);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Takes samples; delivers each utterance that ends in them, in order. Throws speech::SpeechError.
  void process(const int16_t* samples, size_t count, const Delivery& deliver);
  // The words so far of the utterance going on; none outside one or before its first word.
  std::optional<Hypothesis> partial();
  // Takes in the samples still held back, ends the utterance going on and delivers it; later input
  // is ignored. Throws speech::SpeechError.
  void finish(const Delivery& deliver);

  // Forgets everything heard (the front end's noise estimate, its normalisation, the block held
  // back, the utterance going on) and starts a stream whose first sample is `origin` samples into
  // the sound, so that times count from the sound's start. `warmUp`, the sound just before the
  // stream, is heard for the noise it teaches the front end only, without words; then the
  // normalisation is set to `normalisation` and decoding goes on as usual. Throws
  // speech::SpeechError.
  void startPiece(int64_t origin, std::span<const int16_t> warmUp, const Normalisation& normalisation);

  Normalisation normalisation() const;

  // Every sample given to `process`, held back or not, counted from the sound's start.
  int64_t samplesTaken() const { return samplesTaken_; }
  // How many utterances have ended (with words or not), and how often the stream started again.
  int64_t utterancesEnded() const { return utterancesEnded_; }
  int64_t streamRestarts() const { return streamRestarts_; }

 private:
  void decodeBlock(const int16_t* samples, size_t count, const Delivery& deliver);
  void endUtterance(const Delivery& deliver);
  void startUtterance();
  bool addFrontEndSearch();
  void useSearch(const char* name);
  void setNormalisation(const Normalisation& normalisation);
  std::optional<Hypothesis> hypothesis();

  ConfigPtr config_;
  DecoderPtr decoder_;
  double framesPerSecond_ = 100;
  int64_t streamRestartSamples_;
  int64_t streamOrigin_ = 0;  // the sample where the library's current stream began
  int64_t samplesDecoded_ = 0;
  int64_t samplesTaken_ = 0;
  std::vector<int16_t> block_;
  int64_t utterancesEnded_ = 0;
  int64_t streamRestarts_ = 0;
  Normalisation fresh_;  // as the model starts it
  const char* search_ = nullptr;
  bool utteranceStarted_ = false;
  bool finished_ = false;
};

}  // namespace pocketsphinx
