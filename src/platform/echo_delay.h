#pragma once
// Where the call's echo sits in the microphone: the lag at which the microphone's loudness follows
// the reference's, found by cross-correlating the two envelopes (one value per frame) over the last
// few seconds. Cheap enough for the delivery thread: one correlation of a few hundred values per
// lag, every tenth of a second.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

class EchoDelay {
 public:
  // `maxLag` and `window` in frames; the estimate is brought up to date every `every` frames.
  EchoDelay(uint32_t frameLength, uint32_t maxLag, uint32_t window, uint32_t every = 10);

  // One frame of each, side by side.
  void add(const float* reference, const float* capture);
  // The echo's lag in frames since the microphone clearly followed the reference, for 10 s of the
  // reference's sound after it last did; none before (no echo, no reference, or too little of
  // either yet) and after.
  std::optional<uint32_t> lag() const { return lag_; }
  // Over the first second of sound on both sides, where the envelopes can't tell an echo from two
  // voices that start together: a lag the estimate made in this very frame finds likely, for the
  // caller to prove on the sound itself and confirm. Once found, the same where the echo seems to
  // have moved to another lag over the last second. None at other frames.
  std::optional<uint32_t> likely() const { return likely_; }
  void confirm(uint32_t lag);

 private:
  // One level per frame, newest last: as measured, and less its average over the last few.
  struct Envelope {
    void add(float level);
    void keep(size_t n);
    // The level above which this signal has sound.
    float soundFloor();
    std::vector<float> levels, values, recent;
    std::vector<float> sorted;  // soundFloor's, kept: the delivery thread allocates no new one each time
  };

  // The best correlation over the last `window` frames, its lag, and the frames of it where both
  // had sound; and the correlation at the lag `at`.
  struct Peak {
    double best = 0, atHeld = 0;
    uint32_t lag = 0;
    size_t heard = 0;
  };
  Peak peak(size_t window, std::optional<uint32_t> at, float captureFloor, float referenceFloor) const;
  void estimate();

  uint32_t frame_, maxLag_, window_, every_;
  uint64_t frames_ = 0;
  // Frames in which the reference had sound, in all and when the lag was last found.
  uint64_t referenceSound_ = 0, foundAt_ = 0;
  uint64_t movedAt_ = 0;  // the frame a move was last offered
  // The reference's reaches maxLag frames further back than the microphone's.
  Envelope reference_, capture_;
  std::optional<uint32_t> lag_, likely_;
};

}  // namespace platform
