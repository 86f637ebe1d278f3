#pragma once

#include "decoding.h"
#include "encoder.h"
#include "language.h"
#include "mel.h"
#include "model.h"
#include "speech_frames.h"

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace whisper {

struct Segment {
  double start = 0;  // seconds from the start of the stream
  double end = 0;
  std::string text;
};

// Moves the segments from `first` on (times in seconds of the stream) onto the speech their
// window holds: one flag and one level (dBFS) per 10 ms frame of the window, which starts at
// `offset` seconds. Returns the last segment's end before the sound after its speech was
// taken in.
double followSpeech(std::vector<Segment>& segments, std::size_t first, const std::vector<std::uint8_t>& flags,
                    const std::vector<float>& levels, double offset);

// Decodes one 30-second window of a long stream with timestamps: front end, encoder on the
// whole window at once, cross-attention once, greedy decoding with the fallback. The large
// buffers (features, caches, scratch) are allocated here and serve window after window; what
// a window still allocates is small: the decodes' tokens and texts, the segments, a few lists
// of frames.
class WindowTranscriber {
 public:
  // With a group, decoding steps together with the group's other decoders and encoding is
  // done on the group's encoder.
  // With detectLanguage, each window is decoded in the language it is spoken in, languageToken
  // the likeliest.
  WindowTranscriber(std::shared_ptr<const Model> model, int languageToken, StepGroup* group = nullptr,
                    bool detectLanguage = false);

  // window: at most 30 s of sound that starts at sample `start` of the stream (shorter at
  // the end of a stream, padded with silence). Appends its segments to out and returns the
  // samples it settled, from 1 to window.size(): the next window starts there (after the last
  // complete segment when the window ends inside speech). Only speech is decoded: sound
  // without it is settled undecoded, sound before it is settled first (but for a margin), and
  // the sound decoded ends a margin after its last speech: pauses inside are decoded, since
  // the speech on both sides helps the model with each (base on long readings with 8 s
  // pauses, one pass: 25.7 % WER against 26.9 % when the sound ended at the first 2 s pause).
  std::size_t transcribe(std::span<const float> window, long long start, std::vector<Segment>& out);
  // The windows after this are of another stream: the language of the ones before isn't carried.
  void restart() { spoken_.restart(); }

  int windows() const { return windows_.load(std::memory_order_relaxed); }  // transcribed since construction

 private:
  std::shared_ptr<const Model> model_;
  StepGroup* group_;             // not owned; may be null
  std::unique_ptr<LogMel> mel_;  // when there is no group, as the encoder
  std::unique_ptr<Encoder> encoder_;
  WindowDecoder decoder_;
  bool detectLanguage_;  // else every window is decoded in the constructor's language
  SpokenLanguage spoken_;
  std::vector<float> melFrames_;  // when there is no group, as the encoder
  SpeechFrames speech_;
  std::atomic<int> windows_{0};
};

}  // namespace whisper
