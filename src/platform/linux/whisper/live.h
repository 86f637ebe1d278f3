#pragma once

#include "decoding.h"
#include "encoder.h"
#include "language.h"
#include "mel.h"
#include "model.h"
#include "options.h"
#include "speech_frames.h"
#include "voice_gate.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace whisper {

struct LiveResult {
  std::string text;
  double start = 0;  // seconds of the audio pushed so far
  double end = 0;
  bool isFinal = false;
};

// What a Live transcriber has done, for tests and benchmarks.
struct LiveStats {
  int provisionalDecodes = 0;  // decodes of an utterance still going on
  int earlyFinalDecodes = 0;   // final decodes made in a pause, before the utterance was known to end
  int finalDecodes = 0;        // final decodes made when the utterance ended
  int finals = 0;              // final results delivered
  int provisionals = 0;        // provisional results delivered
};

// Live transcription. A voice gate cuts the stream into utterances; while one goes on it is
// decoded again as new sound comes (provisional results, only when the text changed, at
// most one per second of sound), and when it ends (0.7 s of silence) its final result is
// delivered. One that reaches 25 s is cut in its longest pause after 10 s, and the rest goes on
// as the next. Sound in which the voice detector finds no speech is not decoded. The encoder runs on the utterance's
// own length, not on 30 s.
//
// Keeping up: each decode starts from the one before (its tokens are checked in batches, not
// decoded again one by one); provisional decodes come at least three times their own cost
// apart; the final decode is made as soon as a pause has lasted long enough to fix the
// sound it reads (0.2 s), so when the pause turns out to end the utterance the final result
// is already there. A push holding more than half a second of sound (a listener that fell
// behind and drained its queue) gets no provisional decode: it catches up in large steps,
// decoding each utterance once, and no sound is ever dropped.
// With Options::detectLanguage, each decode is in the language the utterance is spoken in, the
// language of the utterances before the likelier.
// Everything runs on the caller's thread.
class Live {
 public:
  Live(std::shared_ptr<const Model> model, Options options, std::function<void(const LiveResult&)> onResult);

  // 16 kHz mono samples in [-1, 1]; NaN and ±inf are taken as silence.
  void push(std::span<const float> samples16kMono);
  // Ends the current utterance, if any, with its final result.
  void finish();

  const LiveStats& stats() const { return stats_; }

 private:
  void frame(std::span<const float> samples);
  void begin(long long start);  // a new utterance at that sample
  void finalise(bool closeGate = true);
  void cutLong();
  // Decodes the first length samples of the utterance (with the fallback when final);
  // empty when they hold no speech.
  std::string transcribe(std::size_t length, bool final);
  void provisional(std::string text);

  std::shared_ptr<const Model> model_;
  std::function<void(const LiveResult&)> onResult_;
  LogMel mel_;
  Encoder encoder_;
  WindowDecoder decoder_;
  bool detectLanguage_;    // else every utterance is decoded in the options' language
  SpokenLanguage spoken_;  // carries the language of the utterances before to the next
  VoiceGate gate_;
  SpeechFrames speech_;
  std::vector<float> melFrames_;
  std::vector<float> finite_;   // the samples of a push, NaN and ±inf silenced
  std::vector<float> pending_;  // less than one gate frame
  std::vector<float> preroll_;  // sound just before an utterance, kept to catch its onset
  std::vector<float> utterance_;
  std::vector<float> carried_;  // what follows a forced cut, for the next utterance
  bool speaking_ = false;
  long long consumed_ = 0;        // samples that went through the gate
  long long utteranceStart_ = 0;  // sample of utterance_[0]
  std::size_t voicedLength_ = 0;  // utterance_ up to its last voiced frame
  int silentFrames_ = 0;
  std::size_t decodedLength_ = 0;      // utterance length at the last decode
  std::size_t provisionalLength_ = 0;  // utterance length at the last provisional result
  double decodeSeconds_ = 0;           // what the last provisional decode took
  std::vector<int> draft_;             // tokens of the last decode of this utterance
  std::string lastText_;
  bool sentProvisional_ = false;
  // The final result decoded early in a pause, for the utterance voiced up to earlyVoiced_.
  bool early_ = false;
  std::size_t earlyVoiced_ = 0;
  std::string earlyText_;
  LiveStats stats_;
};

}  // namespace whisper
