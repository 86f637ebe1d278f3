#include "record/echo_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "process/globals.h"

namespace record {

namespace {

// Over this window the call's timeline is its earliest delivery; a stall shorter than it is seen
// as one.
constexpr auto kTimeline = std::chrono::seconds(5);
// Later than its timeline by more than this, a call sample is late (the ordinary jitter between the
// two sides is a few milliseconds; the call queue's pairing takes it).
constexpr double kLate = 0.02;
// After a stall the call's samples come faster than they are heard: judged over the first 20 ms of
// their lateness, they catch up by at least a quarter of the time that passes.
constexpr double kJudged = 0.02, kCatchingUp = 0.25;
// A call whose clock runs faster than the microphone's builds up samples that wait ever longer, and
// the reference falls behind its moment as surely as after a stall (at 100 ppm a 100 ms echo would
// come before it after 17 minutes). Where the fewest waiting after a microphone buffer over 10 s
// were more than 40 ms, the oldest go, down to 20 ms.
constexpr double kStandingFor = 10, kStanding = 0.04, kKept = 0.02;

}  // namespace

EchoReference::EchoReference(bool oneClock)
    : rate_(app::workRate()), most_(uint64_t(app::workRate() * 2)), oneClock_(oneClock) {}

void EchoReference::add(const platform::PCMBuffer& call, Clock::time_point at) {
  const float* data = call.floatChannelData(0);
  const uint32_t m = call.frameLength();
  if (data == nullptr || m == 0) return;
  std::lock_guard guard(lock_);
  if (added_ == 0) epoch_ = at;
  added_ += m;
  const double start = std::chrono::duration<double>(at - epoch_).count() - double(added_) / rate_;
  while (!earliest_.empty() && earliest_.back().start >= start) earliest_.pop_back();
  earliest_.push_back({at, start});
  while (earliest_.front().at < at - kTimeline) earliest_.pop_front();
  // How late this buffer's last sample is, in seconds.
  double behind = start - earliest_.front().start;
  // Late for a while, and not catching up as the rush after a stall does: samples went missing (the
  // tap was lost and came back) or the call now comes later for good. Its timeline starts again.
  if (behind <= kLate) {
    lateSince_.reset();
  } else if (!lateSince_) {
    lateSince_ = at, lateBehind_ = behind;
  } else if (const double lateFor = std::chrono::duration<double>(at - *lateSince_).count();
             lateFor > kJudged && lateBehind_ - behind < kCatchingUp * lateFor) {
    earliest_.assign(1, {at, start});
    behind = 0;
    owed_ = 0;
    lateSince_.reset();
  }
  // Sample k arrived later than its timeline says it could have by `behind` and the time of the
  // m - 1 - k samples after it; the first `late` of them are late.
  const double late = std::clamp(std::ceil(double(m) - 1 - (kLate - behind) * rate_), 0.0, double(m));
  const uint32_t skipped = uint32_t(std::min<uint64_t>(owed_, uint64_t(late)));
  // A sample on time shows the call caught up: what is still owed won't come.
  owed_ = late < double(m) ? 0 : owed_ - skipped;
  samples_.insert(samples_.end(), data + skipped, data + m);
  if (samples_.size() > most_) samples_.erase(samples_.begin(), samples_.end() - long(most_));
}

std::unique_ptr<platform::PCMBuffer> EchoReference::take(uint32_t n) {
  if (n == 0) return nullptr;
  auto chunk = platform::PCMBuffer::make(app::workFormat(), n);
  if (!chunk || chunk->floatChannelData(0) == nullptr) return nullptr;
  chunk->setFrameLength(n);
  float* out = chunk->floatChannelData(0);
  size_t k = 0;
  {
    std::lock_guard guard(lock_);
    k = std::min(samples_.size(), size_t(n));
    std::copy_n(samples_.begin(), k, out);
    samples_.erase(samples_.begin(), samples_.begin() + long(k));
    // Before the call's first sample there is nothing to owe.
    if (added_ > 0) owed_ += n - k;
    fewestWaiting_ = std::min(fewestWaiting_, samples_.size());
    judged_ += n;
    if (double(judged_) >= kStandingFor * rate_) {
      if (!oneClock_ && double(fewestWaiting_) > kStanding * rate_)
        samples_.erase(samples_.begin(), samples_.begin() + long(fewestWaiting_ - size_t(kKept * rate_)));
      fewestWaiting_ = SIZE_MAX;
      judged_ = 0;
    }
  }
  std::fill(out + k, out + n, 0.0f);
  return chunk;
}

void EchoReference::clear() {
  std::lock_guard guard(lock_);
  samples_.clear();
  earliest_.clear();
  added_ = owed_ = judged_ = 0;
  fewestWaiting_ = SIZE_MAX;
  lateSince_.reset();
}

}  // namespace record
