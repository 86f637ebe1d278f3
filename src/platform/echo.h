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
};

// A canceller at this rate; none when it can't be had.
std::unique_ptr<EchoCanceller> makeEchoCanceller(double sampleRate);

}  // namespace platform
