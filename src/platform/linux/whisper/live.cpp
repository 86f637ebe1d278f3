#include "live.h"

#include "kernels.h"
#include "transcript.h"

#include <algorithm>
#include <chrono>

namespace whisper {

namespace {

constexpr std::size_t kPreroll = kSampleRate * 3 / 10;   // 0.3 s before the gate opened
constexpr int kHangoverFrames = 35;                      // 0.7 s of silence ends an utterance
constexpr std::size_t kMaxUtterance = kSampleRate * 25;  // then it is cut …
constexpr std::size_t kShortestCut = kSampleRate * 10;   // … in its longest pause after this
constexpr std::size_t kStep = kSampleRate;               // least new sound between provisional decodes
constexpr double kPace = 3;                              // … and at least this many times their cost
constexpr std::size_t kBacklog = kSampleRate / 2;        // a push this long means the listener is behind
constexpr std::size_t kTail = kSampleRate / 5;           // silence kept after the last voice
constexpr std::size_t kShortest = kSampleRate / 4;       // shorter blips are not speech
constexpr int kSilenceFrames = 100;                      // 1 s of silence after the sound

}  // namespace

Live::Live(std::shared_ptr<const Model> model, Options options, std::function<void(const LiveResult&)> onResult)
    : model_(std::move(model)),
      onResult_(std::move(onResult)),
      mel_(model_->config().melBins),
      encoder_(model_),
      decoder_(model_, languageTokenOf(*model_, options.language)),
      detectLanguage_(options.detectLanguage),
      spoken_(decoder_.language()) {
  kernels::setBlasThreads(options.threads);
  melFrames_.resize(static_cast<std::size_t>(model_->config().melBins) * kWindowFrames);
  pending_.reserve(VoiceGate::kFrame);
  preroll_.reserve(kPreroll + VoiceGate::kFrame);
  utterance_.reserve(kMaxUtterance + VoiceGate::kFrame);
  carried_.reserve(kMaxUtterance + VoiceGate::kFrame);
  draft_.reserve(static_cast<std::size_t>(model_->config().textPositions));
}

void Live::push(std::span<const float> pushed) {
  finite_.assign(pushed.begin(), pushed.end());
  silenceNonFinite(finite_);
  std::span<const float> samples(finite_);
  const bool behind = samples.size() > kBacklog;
  if (!pending_.empty()) {
    const std::size_t take = std::min(samples.size(), VoiceGate::kFrame - pending_.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (pending_.size() < VoiceGate::kFrame) return;
    frame(pending_);
    pending_.clear();
  }
  while (samples.size() >= VoiceGate::kFrame) {
    frame(samples.first(VoiceGate::kFrame));
    samples = samples.subspan(VoiceGate::kFrame);
  }
  pending_.assign(samples.begin(), samples.end());

  if (!speaking_ || voicedLength_ < kShortest) return;
  if (utterance_.size() >= voicedLength_ + kTail) {
    // A pause long enough that the final decode's sound is known: decode it now.
    if (early_ && earlyVoiced_ == voicedLength_) return;
    earlyText_ = transcribe(voicedLength_ + kTail, true);
    early_ = true;
    earlyVoiced_ = voicedLength_;
    ++stats_.earlyFinalDecodes;
    if (!behind) provisional(earlyText_);
    return;
  }
  const auto step = std::max(kStep, static_cast<std::size_t>(kPace * decodeSeconds_ * kSampleRate));
  if (behind || utterance_.size() < decodedLength_ + step) return;
  const auto start = std::chrono::steady_clock::now();
  std::string text = transcribe(utterance_.size(), false);
  decodeSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ++stats_.provisionalDecodes;
  provisional(std::move(text));
}

void Live::provisional(std::string text) {
  // At most one a second, and only a change.
  if (text.empty() || text == lastText_ || (sentProvisional_ && utterance_.size() < provisionalLength_ + kStep)) return;
  lastText_ = text;
  sentProvisional_ = true;
  provisionalLength_ = utterance_.size();
  ++stats_.provisionals;
  onResult_({std::move(text), static_cast<double>(utteranceStart_) / kSampleRate,
             static_cast<double>(utteranceStart_ + static_cast<long long>(utterance_.size())) / kSampleRate, false});
}

void Live::finish() {
  if (speaking_) utterance_.insert(utterance_.end(), pending_.begin(), pending_.end());
  consumed_ += static_cast<long long>(pending_.size());
  pending_.clear();
  if (speaking_) finalise();
}

void Live::frame(std::span<const float> samples) {
  const bool voice = gate_.isVoice(samples);
  if (!speaking_) {
    if (voice) {
      begin(consumed_ - static_cast<long long>(preroll_.size()));
      utterance_.assign(preroll_.begin(), preroll_.end());
      utterance_.insert(utterance_.end(), samples.begin(), samples.end());
      voicedLength_ = utterance_.size();
      preroll_.clear();
    } else {
      preroll_.insert(preroll_.end(), samples.begin(), samples.end());
      if (preroll_.size() > kPreroll)
        preroll_.erase(preroll_.begin(), preroll_.begin() + static_cast<std::ptrdiff_t>(preroll_.size() - kPreroll));
    }
  } else {
    utterance_.insert(utterance_.end(), samples.begin(), samples.end());
    if (voice) {
      silentFrames_ = 0;
      voicedLength_ = utterance_.size();
    } else {
      ++silentFrames_;
    }
  }
  consumed_ += static_cast<long long>(samples.size());
  if (speaking_ && silentFrames_ >= kHangoverFrames) finalise();
  if (speaking_ && utterance_.size() >= kMaxUtterance) cutLong();
}

void Live::begin(long long start) {
  speaking_ = true;
  utteranceStart_ = start;
  silentFrames_ = 0;
  decodedLength_ = 0;
  provisionalLength_ = 0;
  decodeSeconds_ = 0;
  draft_.clear();
  early_ = false;
}

void Live::cutLong() {
  // An utterance that never paused long enough is cut in its longest pause, so no word is
  // split; what follows the cut begins the next utterance.
  speech_.analyse(utterance_);
  const std::size_t at = pauseCut(speech_, kShortestCut, utterance_.size());
  carried_.assign(utterance_.begin() + static_cast<std::ptrdiff_t>(at), utterance_.end());
  const long long next = utteranceStart_ + static_cast<long long>(at);
  const FrameSpan after = speechIn(speech_.flags(), at / SpeechFrames::kFrame, speech_.flags().size());
  utterance_.resize(at);
  voicedLength_ = at;
  early_ = false;
  finalise(false);
  begin(next);
  utterance_.assign(carried_.begin(), carried_.end());
  voicedLength_ = after.first == after.last ? std::min<std::size_t>(utterance_.size(), VoiceGate::kFrame)
                                            : after.last * SpeechFrames::kFrame - at;
}

void Live::finalise(bool closeGate) {
  std::string text;
  if (early_ && earlyVoiced_ == voicedLength_) {
    text = std::move(earlyText_);
  } else if (voicedLength_ >= kShortest) {
    text = transcribe(std::min(utterance_.size(), voicedLength_ + kTail), true);
    ++stats_.finalDecodes;
  }
  if (!text.empty() || sentProvisional_) {
    ++stats_.finals;
    onResult_({std::move(text), static_cast<double>(utteranceStart_) / kSampleRate,
               static_cast<double>(utteranceStart_ + static_cast<long long>(voicedLength_)) / kSampleRate, true});
  }
  speaking_ = false;
  sentProvisional_ = false;
  early_ = false;
  lastText_.clear();
  utterance_.clear();
  if (closeGate) gate_.close();
}

std::string Live::transcribe(std::size_t length, bool final) {
  length = std::min(length, utterance_.size());
  decodedLength_ = utterance_.size();
  // The energy gate opens on any sound that rises over the noise: only speech is decoded.
  const auto& flags = speech_.analyse(std::span(utterance_).first(length));
  const FrameSpan speech = speechIn(flags, 0, flags.size());
  if (speech.first == speech.last) return {};
  // The model learned on sound followed by silence; without a second of it after the
  // sound it tends to start over at the end of a short context.
  int frames = static_cast<int>((length + kHop - 1) / kHop) + kSilenceFrames;
  frames = std::min(frames + frames % 2, kWindowFrames);
  mel_.compute(std::span(utterance_).first(length), frames, melFrames_);
  const auto features = encoder_.run(melFrames_, frames);
  decoder_.setAudio(features, frames / 2, encoder_.spare());

  DecodeSettings settings;
  settings.endTime = static_cast<double>(length) / kSampleRate;
  settings.speechEnd = static_cast<double>(speech.last * SpeechFrames::kFrame) / kSampleRate;
  settings.stopOnLoop = true;
  // About four tokens a second is speech; far more is a decoder repeating itself.
  settings.maxTokens = std::min(224, 16 + static_cast<int>(12 * length / kSampleRate));
  settings.draft = draft_;
  const DecodeResult result = detectLanguage_ ? spoken_.decode(decoder_, settings, final)
                              : final         ? decoder_.decodeWithFallback(settings)
                                              : decoder_.decode(settings, 0.0);
  if (result.temperature <= 0) draft_.assign(result.tokens.begin(), result.tokens.end());
  if (WindowDecoder::isSilence(result)) return {};
  std::string text = segmentText(model_->tokenizer(), result.tokens);
  if (text.find_first_not_of(' ') == std::string::npos) return {};
  return text;
}

}  // namespace whisper
