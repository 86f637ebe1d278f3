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
// Paired by the time heard, the pairing moves only when it has been off over the microphone's last
// half second: every move is a new echo path for the canceller to learn, and a few tens of
// milliseconds more or less of lag are nothing to it. A reference older than wanted brings the echo
// nearer to coming before it: more than 20 ms, and it moves. One younger only finds the echo later:
// it moves past 60 ms (PipeWire's figures wandered by some 20 ms on the live bench, each move a new
// echo path). At 100 ppm of drift that is a move every 200 or 600 s.
constexpr double kPairingOlder = 0.02, kPairingYounger = 0.06, kPairingJudged = 0.5, kPairingFar = 0.1;

using Clock = EchoReference::Clock;

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

EchoReference::EchoReference(bool oneClock, double lead)
    : rate_(app::workRate()), lead_(lead), most_(uint64_t(app::workRate() * 2)), oneClock_(oneClock) {}

void EchoReference::add(const platform::PCMBuffer& call, Clock::time_point arrived) {
  const float* data = call.floatChannelData(0);
  const uint32_t m = call.frameLength();
  if (data == nullptr || m == 0) return;
  // The call's timeline is the time its sound was heard where the server said, else its arrival.
  const Clock::time_point at = call.heardUntil().value_or(arrived);
  std::lock_guard guard(lock_);
  callHeard_ = call.heardUntil();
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

void EchoReference::pairByTime(uint32_t n, Clock::time_point micHeard) {
  // What the server said of each side's newest sound, as it is: its figures hold within a
  // millisecond or two, and a latency that changes (another device) moves either side at once.
  const Clock::time_point callHeard = *callHeard_;
  // Left waiting after this buffer: the call samples heard after the microphone's last, less the
  // lead. Where the call is later than that, none: its newest samples are the nearest there are.
  const auto wanted = int64_t(std::llround(std::max(0.0, secondsOf(callHeard - micHeard) + lead_) * rate_));
  const int64_t left = int64_t(samples_.size()) - int64_t(n);
  // The call ran short (its thread stalled, or it comes later than the lead): nothing to judge by.
  if (left < 0) return;
  const int64_t off = left - wanted;
  pairedLeast_ = std::min(pairedLeast_.value_or(off), off);
  pairedMost_ = std::max(pairedMost_.value_or(off), off);
  pairingJudged_ += n;
  // At once for the first buffer and for an error no jitter makes (a stall's samples all come at
  // once); else by what the whole half second agrees on.
  const bool now = !paired_ || std::abs(off) > int64_t(kPairingFar * rate_);
  if (!now && double(pairingJudged_) < kPairingJudged * rate_) return;
  const int64_t least = now ? off : *pairedLeast_, most = now ? off : *pairedMost_;
  if (least > int64_t(kPairingOlder * rate_) || (now && least > 0))
    samples_.erase(samples_.begin(), samples_.begin() + long(std::min<int64_t>(least, int64_t(samples_.size()))));
  else if (most < -int64_t(kPairingYounger * rate_) || (now && most < 0))
    samples_.insert(samples_.begin(), size_t(std::min<int64_t>(-most, int64_t(most_))), 0.0f);
  pairingJudged_ = 0;
  paired_ = true;
  pairedLeast_.reset();
  pairedMost_.reset();
}

std::unique_ptr<platform::PCMBuffer> EchoReference::take(uint32_t n, platform::HeardTime heardUntil) {
  if (n == 0) return nullptr;
  auto chunk = platform::PCMBuffer::make(app::workFormat(), n);
  if (!chunk || chunk->floatChannelData(0) == nullptr) return nullptr;
  chunk->setFrameLength(n);
  float* out = chunk->floatChannelData(0);
  size_t k = 0;
  {
    std::lock_guard guard(lock_);
    const bool byTime = heardUntil && callHeard_ && !oneClock_;
    if (byTime) pairByTime(n, *heardUntil);
    k = std::min(samples_.size(), size_t(n));
    std::copy_n(samples_.begin(), k, out);
    samples_.erase(samples_.begin(), samples_.begin() + long(k));
    // Before the call's first sample there is nothing to owe.
    if (added_ > 0) owed_ += n - k;
    fewestWaiting_ = std::min(fewestWaiting_, samples_.size());
    judged_ += n;
    if (double(judged_) >= kStandingFor * rate_) {
      // Paired by the time heard, the pairing itself keeps to the call's clock.
      if (!oneClock_ && !byTime && double(fewestWaiting_) > kStanding * rate_)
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
  added_ = owed_ = judged_ = pairingJudged_ = 0;
  fewestWaiting_ = SIZE_MAX;
  lateSince_.reset();
  callHeard_.reset();
  pairedLeast_.reset();
  pairedMost_.reset();
  paired_ = false;
}

}  // namespace record
