#pragma once
// An acoustic echo canceller: takes out of the microphone's sound what the speakers played, given
// what was sent to them (the far end of a call) as its reference. It works on fixed frames.

#include <cstdint>
#include <memory>

namespace platform {

class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  // Samples in one frame (mono).
  virtual uint32_t frameLength() const = 0;
  // One frame: `reference` is what went to the speakers over it, `capture` what the microphone
  // heard, cleaned in place. The delay between the two is found by the canceller.
  virtual void process(const float* reference, float* capture) = 0;

  // What the last frame's output is worth to the speech listener. Undecided: the call plays and
  // the canceller can't yet tell whether, or where, it echoes, so the output may hold the echo.
  // Echoed: it just found that it does, and every undecided frame since the last other one held
  // echo it didn't take out. Clean otherwise, those undecided frames included.
  enum class Verdict { clean, undecided, echoed };
  virtual Verdict verdict() const { return Verdict::clean; }
};

// A canceller at this rate; none when it can't be had.
std::unique_ptr<EchoCanceller> makeEchoCanceller(double sampleRate);

}  // namespace platform
