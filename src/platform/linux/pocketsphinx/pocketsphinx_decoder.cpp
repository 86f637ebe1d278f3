#include "platform/linux/pocketsphinx/pocketsphinx_decoder.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <sstream>

#include <sphinxbase/err.h>

#include "platform/speech.h"

namespace pocketsphinx {
namespace {

// The library's messages go nowhere: the tool never writes to standard error.
void discardMessage(void*, err_lvl_t, const char*, ...) {}

constexpr const char* kWordsSearch = "words";
constexpr const char* kFrontEndSearch = "front-end";
// One short word: the cheapest search that still drives the front end and its voice detector.
constexpr const char* kFrontEndWord = "oh";
// A decoder that takes over a stream in the middle never restarts its own.
constexpr int64_t kNoRestart = std::numeric_limits<int64_t>::max() / 4;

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

Decoder::Decoder(const ModelFiles& files, std::mutex& loadLock, int64_t streamRestartSamples, Search search)
    : streamRestartSamples_(std::max<int64_t>(streamRestartSamples, int64_t(kSampleRate))) {
  if (!files.present()) {
    throw speech::SpeechError("The PocketSphinx model isn't installed: " + files.acousticModel.string() + ", " +
                              files.languageModel.string() + " or " + files.dictionary.string() + " is missing.");
  }
  const std::string acoustic = files.acousticModel.string();
  const std::string language = files.languageModel.string();
  const std::string dictionary = files.dictionary.string();
  const std::string failed = "PocketSphinx couldn't load its model from " + acoustic + ".";
  {
    // The acoustic model, the dictionary and the front-end grammar: everything that parses numbers
    // with the library's parser, whose memory pool is process-wide and unlocked.
    std::lock_guard lock(loadLock);
    // The callback silences the messages; no log file silences what the library prints straight
    // to it (the configuration table at load).
    err_set_callback(discardMessage, nullptr);
    err_set_logfp(nullptr);
    // Everything else stays at the library's defaults, as pocketsphinx_continuous leaves it.
    config_.reset(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acoustic.c_str(), "-dict", dictionary.c_str(),
                              static_cast<char*>(nullptr)));
    if (config_) decoder_.reset(ps_init(config_.get()));
    if (decoder_ && !addFrontEndSearch()) decoder_.reset();
  }
  if (!decoder_) throw speech::SpeechError(failed);
  // The language model as ps_init loads one given with -lm: read, then searched with.
  if (search == Search::words) {
    if (ps_set_lm_file(decoder_.get(), kWordsSearch, language.c_str()) < 0) throw speech::SpeechError(failed);
    useSearch(kWordsSearch);
  } else {
    useSearch(kFrontEndSearch);
  }
  if (cmd_ln_float32_r(config_.get(), "-samprate") != float(kSampleRate)) {
    throw speech::SpeechError("The PocketSphinx model in " + acoustic + " doesn't take 16 kHz sound.");
  }
  framesPerSecond_ = cmd_ln_int32_r(config_.get(), "-frate");
  fresh_ = normalisation();
  block_.reserve(kBlockSamples);
  startUtterance();
}

bool Decoder::addFrontEndSearch() {
  // A grammar of one word from the start to the final state, built here rather than parsed from
  // JSGF, whose parse the library never frees.
  FsgPtr grammar(
      fsg_model_init(kFrontEndSearch, ps_get_logmath(decoder_.get()), cmd_ln_float32_r(config_.get(), "-lw"), 2));
  if (!grammar) return false;
  grammar->start_state = 0;
  grammar->final_state = 1;
  const int word = fsg_model_word_add(grammar.get(), kFrontEndWord);
  if (word < 0) return false;
  fsg_model_trans_add(grammar.get(), 0, 1, 0, word);
  return ps_set_fsg(decoder_.get(), kFrontEndSearch, grammar.get()) >= 0;
}

Decoder::~Decoder() {
  // The grammar search frees what it keeps of an utterance only when the utterance ends.
  if (decoder_ && !finished_ && search_ == kFrontEndSearch) ps_end_utt(decoder_.get());
}

void Decoder::useSearch(const char* name) {
  if (ps_set_search(decoder_.get(), name) < 0) throw speech::SpeechError("PocketSphinx couldn't choose its search.");
  search_ = name;
}

Normalisation Decoder::normalisation() const {
  const cmn_t* cmn = ps_get_feat(decoder_.get())->cmn_struct;
  return {{cmn->cmn_mean, cmn->cmn_mean + cmn->veclen}, {cmn->sum, cmn->sum + cmn->veclen}, cmn->nframe};
}

void Decoder::setNormalisation(const Normalisation& normalisation) {
  cmn_t* cmn = ps_get_feat(decoder_.get())->cmn_struct;
  if (normalisation.mean.size() != size_t(cmn->veclen) || normalisation.sum.size() != size_t(cmn->veclen)) {
    throw speech::SpeechError("PocketSphinx was given a normalisation of another model.");
  }
  std::copy(normalisation.mean.begin(), normalisation.mean.end(), cmn->cmn_mean);
  std::copy(normalisation.sum.begin(), normalisation.sum.end(), cmn->sum);
  cmn->nframe = normalisation.frames;
}

void Decoder::startPiece(int64_t origin, std::span<const int16_t> warmUp, const Normalisation& normalisation) {
  // Ending the utterance folds its frames into the normalisation, so that is set only afterwards.
  if ((!finished_ && ps_end_utt(decoder_.get()) < 0) || ps_start_stream(decoder_.get()) < 0) {
    throw speech::SpeechError("PocketSphinx couldn't go on with the sound.");
  }
  setNormalisation(fresh_);
  streamRestartSamples_ = kNoRestart;
  streamOrigin_ = samplesDecoded_ = samplesTaken_ = origin;
  block_.clear();
  finished_ = false;
  if (!warmUp.empty()) {
    useSearch(kFrontEndSearch);
    startUtterance();
    const Delivery ignore = [](Hypothesis) {};
    for (size_t at = 0; at < warmUp.size(); at += kBlockSamples) {
      decodeBlock(warmUp.data() + at, std::min(kBlockSamples, warmUp.size() - at), ignore);
    }
    if (ps_end_utt(decoder_.get()) < 0) throw speech::SpeechError("PocketSphinx couldn't end an utterance.");
    useSearch(kWordsSearch);
    samplesTaken_ = samplesDecoded_;
  }
  setNormalisation(normalisation);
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
    ++streamRestarts_;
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
  ++utterancesEnded_;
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
