/*
 * Turns 16 kHz sound into the log-mel values the encoder reads. Each frame is windowed into one
 * buffer and transformed by a plan bound to it; the powers of all frames then meet the filter bank
 * in one matrix product, and the result is put on a log scale. The buffers are members reused from
 * call to call, so two threads can't share one LogMel.
 */
#include "mel.h"

#include <cblas.h>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

namespace whisper {

namespace {

constexpr int kFft = 400;
constexpr int kBins = kFft / 2 + 1;

// FFTW keeps its planner in process-wide state; this lock is the one way to share it.
std::mutex& plannerLock() {
  static std::mutex lock;
  return lock;
}

// Linear below 1000 Hz and logarithmic above. The branches meet at 1000 / (200 / 3) = 15 mel; 6400
// Hz gives 15 + 27 = 42.
double hzToMel(double hz) {
  constexpr double linear = 200.0 / 3, logStep = 0.06875177742094912;  // log(6.4) / 27
  return hz < 1000 ? hz / linear : 15.0 + std::log(hz / 1000) / logStep;
}

double melToHz(double mel) {
  constexpr double linear = 200.0 / 3, logStep = 0.06875177742094912;
  return mel < 15.0 ? mel * linear : 1000 * std::exp(logStep * (mel - 15.0));
}

std::vector<float> slaneyFilters(int melBins) {
  // Two edges more than filters: filter m rises from edge m to m + 1 and falls to m + 2, so
  // neighbours overlap.
  std::vector<double> edges(static_cast<std::size_t>(melBins) + 2);
  const double low = hzToMel(0), high = hzToMel(kSampleRate / 2.0);
  for (std::size_t i = 0; i < edges.size(); ++i)
    edges[i] = melToHz(low + (high - low) * static_cast<double>(i) / (melBins + 1));
  std::vector<float> filters(static_cast<std::size_t>(melBins) * kBins);
  for (int m = 0; m < melBins; ++m) {
    const double left = edges[m], centre = edges[m + 1], right = edges[m + 2];
    // Gives each triangle an area of 1, so that the wide filters at high frequencies don't
    // outweigh the narrow ones.
    const double norm = 2.0 / (right - left);
    for (int b = 0; b < kBins; ++b) {
      // Bins lie 8000 / 200 = 40 Hz apart; bin 25 is 1000 Hz.
      const double hz = b * (kSampleRate / 2.0) / (kBins - 1);
      const double rising = (hz - left) / (centre - left), falling = (right - hz) / (right - centre);
      filters[static_cast<std::size_t>(m) * kBins + b] =
          static_cast<float>(std::max(0.0, std::min(rising, falling)) * norm);
    }
  }
  return filters;
}

// Index into a signal of length n with reflect padding at both ends.
long reflect(long i, long n) {
  // A length of 1 would make the period 0 and the remainder below undefined.
  if (n == 1) return 0;
  // The edge sample is not repeated. For n = 5 the period is 8: index -2 becomes 6 and then 2,
  // index 5 becomes 3.
  const long period = 2 * (n - 1);
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - i;
}

}  // namespace

namespace fftw {

void PlanDeleter::operator()(fftwf_plan plan) const {
  const std::lock_guard lock(plannerLock());
  fftwf_destroy_plan(plan);
}

Plan realForward(int n, float* in, fftwf_complex* out) {
  const std::lock_guard lock(plannerLock());
  // FFTW_ESTIMATE plans without running trial transforms over the buffers. The plan keeps both
  // addresses, so they must outlive it.
  return Plan(fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE));
}

}  // namespace fftw

LogMel::LogMel(int melBins)
    : melBins_(melBins),
      window_(kFft),
      filters_(slaneyFilters(melBins)),
      frame_(fftw::allocate<float>(kFft)),
      spectrum_(fftw::allocate<fftwf_complex>(kBins)),
      plan_(fftw::realForward(kFft, frame_.get(), spectrum_.get())) {
  if (!frame_ || !spectrum_ || !plan_) throw std::bad_alloc();
  for (int i = 0; i < kFft; ++i) window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / kFft));
}

void LogMel::compute(std::span<const float> audio, int frames, std::span<float> out) {
  const long length = static_cast<long>(frames) * kHop;
  signal_.assign(static_cast<std::size_t>(length), 0.0f);
  std::copy_n(audio.begin(), std::min<std::size_t>(audio.size(), signal_.size()), signal_.begin());
  power_.resize(static_cast<std::size_t>(frames) * kBins);

  for (int f = 0; f < frames; ++f) {
    // Frame f is centred on sample f × 160: frame 0 starts at -200 and frame 1 at -40, where
    // reflect() supplies what is missing.
    const long start = static_cast<long>(f) * kHop - kFft / 2;
    for (int i = 0; i < kFft; ++i) {
      const long at = start + i;
      const float sample = at >= 0 && at < length ? signal_[at] : signal_[reflect(at, length)];
      frame_[i] = sample * window_[i];
    }
    // Executing a plan is the one FFTW call that needs no planner lock.
    fftwf_execute(plan_.get());
    float* row = power_.data() + static_cast<std::size_t>(f) * kBins;
    for (int b = 0; b < kBins; ++b) row[b] = spectrum_[b][0] * spectrum_[b][0] + spectrum_[b][1] * spectrum_[b][1];
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, melBins_, frames, kBins, 1.0f, filters_.data(), kBins,
              power_.data(), kBins, 0.0f, out.data(), frames);
  const std::size_t count = static_cast<std::size_t>(melBins_) * frames;
  // The floor of 1e-10 keeps log10 away from 0. Pure silence is -10 throughout and ends as (-10 +
  // 4) / 4 = -1.5; with a top of 0, values run from -1 to 1.
  float top = -1e30f;
  for (std::size_t i = 0; i < count; ++i) top = std::max(top, out[i] = std::log10(std::max(out[i], 1e-10f)));
  for (std::size_t i = 0; i < count; ++i) out[i] = (std::max(out[i], top - 8.0f) + 4.0f) / 4.0f;
}

}  // namespace whisper
