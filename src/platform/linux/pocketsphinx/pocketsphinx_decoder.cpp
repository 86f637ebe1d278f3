#include "platform/linux/pocketsphinx/pocketsphinx_decoder.h"

#include <algorithm>
#include <climits>
#include <sstream>

#include <sphinxbase/err.h>

#include "platform/speech.h"

namespace pocketsphinx {
namespace {

// The library's messages go nowhere: the tool never writes to standard error.
void discardMessage(void*, err_lvl_t, const char*, ...) {}

bool isFiller(const char* word) { return word == nullptr || word[0] == '<' || word[0] == '['; }

// Words separated by single spaces, as the tool reports them.
std::string tidy(const char* text) {
  std::istringstream in(text != nullptr ? text : "");
  std::string out;
  for (std::string word; in >> word;) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool regularFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

ModelFiles ModelFiles::inFolder(const std::filesystem::path& folder) {
  return {folder / "en-us", folder / "en-us.lm.bin", folder / "cmudict-en-us.dict"};
}

bool ModelFiles::present() const {
  for (const char* part : {"mdef", "means", "variances", "transition_matrices", "feat.params"}) {
    if (!regularFile(acousticModel / part)) return false;
  }
  return regularFile(languageModel) && regularFile(dictionary);
}

Decoder::Decoder(const ModelFiles& files, std::mutex& loadLock, int64_t streamRestartSamples)
    : streamRestartSamples_(std::max<int64_t>(streamRestartSamples, int64_t(kSampleRate))) {
  if (!files.present()) {
    throw speech::SpeechError("The PocketSphinx model isn't installed: " + files.acousticModel.string() + ", " +
                              files.languageModel.string() + " or " + files.dictionary.string() + " is missing.");
  }
  const std::string acoustic = files.acousticModel.string();
  const std::string language = files.languageModel.string();
  const std::string dictionary = files.dictionary.string();
  {
    std::lock_guard lock(loadLock);
    // The callback silences the messages; -logfn silences what the library prints straight to its log
    // file (the configuration table at load).
    err_set_callback(discardMessage, nullptr);
    // Everything else stays at the library's defaults, as pocketsphinx_continuous leaves it.
    config_.reset(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acoustic.c_str(), "-lm", language.c_str(), "-dict",
                              dictionary.c_str(), "-logfn", "/dev/null", static_cast<char*>(nullptr)));
    if (config_) decoder_.reset(ps_init(config_.get()));
  }
  if (!decoder_) throw speech::SpeechError("PocketSphinx couldn't load its model from " + acoustic + ".");
  if (cmd_ln_float32_r(config_.get(), "-samprate") != float(kSampleRate)) {
    throw speech::SpeechError("The PocketSphinx model in " + acoustic + " doesn't take 16 kHz sound.");
  }
  framesPerSecond_ = cmd_ln_int32_r(config_.get(), "-frate");
  block_.reserve(kBlockSamples);
  startUtterance();
}

void Decoder::process(const int16_t* samples, size_t count, const Delivery& deliver) {
  if (finished_) return;
  samplesTaken_ += int64_t(count);
  while (count > 0) {
    if (block_.empty() && count >= kBlockSamples) {
      decodeBlock(samples, kBlockSamples, deliver);
      samples += kBlockSamples;
      count -= kBlockSamples;
      continue;
    }
    const size_t take = std::min(count, kBlockSamples - block_.size());
    block_.insert(block_.end(), samples, samples + take);
    samples += take;
    count -= take;
    if (block_.size() == kBlockSamples) {
      decodeBlock(block_.data(), block_.size(), deliver);
      block_.clear();
    }
  }
}

void Decoder::decodeBlock(const int16_t* samples, size_t count, const Delivery& deliver) {
  if (ps_process_raw(decoder_.get(), samples, count, FALSE, FALSE) < 0) {
    throw speech::SpeechError("PocketSphinx couldn't decode the sound.");
  }
  samplesDecoded_ += int64_t(count);
  const bool inSpeech = ps_get_in_speech(decoder_.get()) != 0;
  if (inSpeech) {
    utteranceStarted_ = true;
  } else if (utteranceStarted_) {
    endUtterance(deliver);
    startUtterance();
  } else if (samplesDecoded_ - streamOrigin_ >= streamRestartSamples_) {
    // The library counts samples and frames from the start of its stream in plain ints; a new
    // stream in a silence keeps those counts small on a listening session of days.
    if (ps_end_utt(decoder_.get()) < 0 || ps_start_stream(decoder_.get()) < 0) {
      throw speech::SpeechError("PocketSphinx couldn't go on with the sound.");
    }
    streamOrigin_ = samplesDecoded_;
    startUtterance();
  }
}

void Decoder::startUtterance() {
  if (ps_start_utt(decoder_.get()) < 0) throw speech::SpeechError("PocketSphinx couldn't start an utterance.");
  utteranceStarted_ = false;
}

void Decoder::endUtterance(const Delivery& deliver) {
  if (ps_end_utt(decoder_.get()) < 0) throw speech::SpeechError("PocketSphinx couldn't end an utterance.");
  utteranceStarted_ = false;
  if (auto words = hypothesis()) deliver(std::move(*words));
}

std::optional<Hypothesis> Decoder::partial() {
  if (finished_ || !utteranceStarted_) return std::nullopt;
  return hypothesis();
}

void Decoder::finish(const Delivery& deliver) {
  if (finished_) return;
  finished_ = true;
  if (!block_.empty()) {
    decodeBlock(block_.data(), block_.size(), deliver);
    block_.clear();
  }
  const bool pending = utteranceStarted_;
  if (ps_end_utt(decoder_.get()) < 0) throw speech::SpeechError("PocketSphinx couldn't end an utterance.");
  utteranceStarted_ = false;
  if (pending) {
    if (auto words = hypothesis()) deliver(std::move(*words));
  }
}

std::optional<Hypothesis> Decoder::hypothesis() {
  Hypothesis result;
  result.text = tidy(ps_get_hyp(decoder_.get(), nullptr));
  if (result.text.empty()) return std::nullopt;

  // Segment frames count from the start of the library's stream, silences included.
  int first = INT_MAX, last = -1, any = INT_MAX, anyLast = -1;
  SegmentPtr segment(ps_seg_iter(decoder_.get()));
  while (segment) {
    int startFrame = 0, endFrame = 0;
    ps_seg_frames(segment.get(), &startFrame, &endFrame);
    any = std::min(any, startFrame);
    anyLast = std::max(anyLast, endFrame);
    if (!isFiller(ps_seg_word(segment.get()))) {
      first = std::min(first, startFrame);
      last = std::max(last, endFrame);
    }
    segment.reset(ps_seg_next(segment.release()));
  }
  if (last < 0) {
    first = any;
    last = anyLast;
  }
  const double origin = double(streamOrigin_) / kSampleRate;
  const double heard = double(samplesDecoded_) / kSampleRate;
  if (last >= 0) {
    result.start = origin + double(first) / framesPerSecond_;
    result.end = origin + double(last + 1) / framesPerSecond_;
  } else {
    result.start = result.end = heard;
  }
  result.end = std::min(result.end, heard);
  result.start = std::clamp(result.start, 0.0, result.end);
  return result;
}

}  // namespace pocketsphinx
