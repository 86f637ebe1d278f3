#pragma once
// The echo canceller on the microphone path: microphone buffers of any length, with the call
// samples of the same stretch as the reference, come out cleaned in the same length. The canceller
// works on whole frames, so the part of a buffer that fills no frame waits for the next buffer;
// to give every buffer its full length at once, the output runs exactly one frame (10 ms) late.
// Live, the microphone may also be held back by a lookahead: the two sides come from streams that
// the server buffers differently (a monitor more than a source), so the call's samples can reach
// the tool later than the microphone's echo of them, where no canceller can take it out. Held
// back, the microphone meets its reference that much earlier, and every such echo is causal.
// The speech listener hears the same sound, but for what the canceller can't vouch for yet at the
// call's start: held back until it can, then heard as it is, or as silence where it held echo.

#include <memory>
#include <vector>

#include "platform/audio.h"
#include "platform/echo.h"

namespace record {

// How far, in seconds, a live microphone is held back against the call's samples: on PulseAudio
// and PipeWire the call's monitor came up to 50 ms after the microphone's echo of it (the same
// monitor read twice: 30 ms late to 10 ms early, from one recording to the next; tests/pulse and
// bench/pulse/live_echo.py); held back this much, echoes of 0 to 500 ms are found 90 to 590 ms
// late, within the canceller's reach.
constexpr double kLiveLookahead = 0.1;
// Where the sound server says when each side's sound was heard, the call is paired with the held
// microphone so that an echo comes this much after its reference, whatever each stream waited in
// the server (a margin for what the server's figures miss): echoes are then found 10 to 30 ms
// after their own delay on both servers, and a call buffered up to 80 ms more than the
// microphone still comes before its echo.
constexpr double kLivePairedLate = 0.02;

class EchoFilter {
 public:
  // `lookahead`: samples by which the microphone is held back against its reference.
  explicit EchoFilter(std::unique_ptr<platform::EchoCanceller> canceller, uint32_t lookahead = 0);

  // The microphone buffer's length of cleaned sound, `lag()` samples behind it. `reference` holds
  // the call samples that came with it (missing ones count as silence); none is silence throughout.
  // None when no buffer can be had.
  std::unique_ptr<platform::PCMBuffer> process(const platform::PCMBuffer& mic, const platform::PCMBuffer* reference);
  // What the listener is to hear of the output given so far and not yet taken: the same samples,
  // less those held back, and those released since. None when there are none.
  std::unique_ptr<platform::PCMBuffer> heard();
  // At the end of a recording: the last `lag()` samples still held, cleaned; none when no buffer
  // ever came. What the listener was held back from is released as it is, for `heard`.
  std::unique_ptr<platform::PCMBuffer> drain();
  uint32_t lag() const { return frame_ + lookahead_; }

 private:
  void cleanWholeFrames();
  // One cleaned frame into the listener's samples, by the canceller's verdict.
  void listen(const std::vector<float>& frame);

  std::unique_ptr<platform::EchoCanceller> canceller_;
  uint32_t frame_, lookahead_;
  bool heard_ = false;
  // The microphone's samples held back by the lookahead; starts with that much silence.
  std::vector<float> heldMic_;
  // Samples that fill no frame yet, the microphone's and the reference's side by side.
  std::vector<float> pendingMic_, pendingReference_;
  // Cleaned and not yet given out; starts with one frame of silence, which sets the lag.
  std::vector<float> cleaned_;
  std::vector<float> frameMic_, frameReference_;
  // The listener's: ready to be heard (starting, as the output does, with a frame of silence), and
  // held back while undecided; output samples given and heard, since the start.
  std::vector<float> ready_, undecided_;
  uint64_t given_ = 0, listened_ = 0;
};

}  // namespace record
