// Built with -mavx2 -mfma -mf16c; called only where avx2::available() (and for float16
// halfAvailable()) said so.
#include "vector_math.h"

#include "byte_rows.h"
#include "convert.h"

#include <cpuid.h>
#include <immintrin.h>
#include <sleef.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace whisper::kernels::avx2 {

namespace {

// Adds eight floats to four double lanes; the sums of long rows keep their precision.
inline __m256d accumulate(__m256d sum, __m256 v) {
  sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
  return _mm256_add_pd(sum, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
}

inline double total(__m256d sum) {
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, sum);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

inline float horizontal(__m256 v) {
  __m128 sum = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
  return _mm_cvtss_f32(_mm_add_ss(sum, _mm_movehdup_ps(sum)));
}

// How each kind of float weight row is read: eight values widened to float32 at a time, or one.
struct Floats {
  static constexpr int kBytes = 4;
  const float* w;
  const char* address(std::size_t at) const { return reinterpret_cast<const char*>(w + at); }
  __m256 load(std::size_t at) const { return _mm256_loadu_ps(w + at); }
  float at(std::size_t at) const { return w[at]; }
};

struct Halves {
  static constexpr int kBytes = 2;
  const std::uint16_t* w;
  const char* address(std::size_t at) const { return reinterpret_cast<const char*>(w + at); }
  __m256 load(std::size_t at) const {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + at)));
  }
  float at(std::size_t at) const { return _cvtsh_ss(w[at]); }
};

// One weight row against each vector: one accumulator over eight lanes, then the lanes, then
// what is left of the row. Every path below forms each sum exactly this way.
template <int Rows, class W>
inline void finish(const __m256 (&acc)[Rows], const W& w, std::size_t row, int in, int full, const float* const* x,
                   float* const* y, int o) {
  for (int r = 0; r < Rows; ++r) {
    float sum = horizontal(acc[r]);
    for (int i = full; i < in; ++i) sum += w.at(row + static_cast<std::size_t>(i)) * x[r][i];
    y[r][o] = sum;
  }
}

// Eight weight rows at a time: eight streams from memory keep it busy, and with two vectors
// each weight is read once for both.
template <int Rows, class W>
void rows(const W& w, int out, int in, const float* const* x, float* const* y) {
  constexpr int kBlock = 8;
  const int full = in / 8 * 8;
  const auto stride = static_cast<std::size_t>(in);
  int o = 0;
  for (; o + kBlock <= out; o += kBlock) {
    __m256 acc[kBlock][Rows];
    for (auto& row : acc)
      for (auto& a : row) a = _mm256_setzero_ps();
    const std::size_t block = static_cast<std::size_t>(o) * stride;
    // The next block's rows, a line or a few per step: read as eight streams, they come from
    // memory at a fifth of its bandwidth without.
    const char* next = w.address(block + kBlock * stride);
    for (int i = 0; i < full; i += 8) {
      for (int line = 0; line < W::kBytes; ++line)
        _mm_prefetch(next + (static_cast<std::size_t>(i / 8 * W::kBytes + line) * 64), _MM_HINT_T0);
      __m256 v[Rows];
      for (int r = 0; r < Rows; ++r) v[r] = _mm256_loadu_ps(x[r] + i);
      for (int j = 0; j < kBlock; ++j) {
        const __m256 weights = w.load(block + static_cast<std::size_t>(j) * stride + static_cast<std::size_t>(i));
        for (int r = 0; r < Rows; ++r) acc[j][r] = _mm256_fmadd_ps(weights, v[r], acc[j][r]);
      }
    }
    for (int j = 0; j < kBlock; ++j)
      finish<Rows>(acc[j], w, block + static_cast<std::size_t>(j) * stride, in, full, x, y, o + j);
  }
  for (; o < out; ++o) {
    const std::size_t row = static_cast<std::size_t>(o) * stride;
    __m256 acc[Rows];
    for (auto& a : acc) a = _mm256_setzero_ps();
    for (int i = 0; i < full; i += 8) {
      const __m256 weights = w.load(row + static_cast<std::size_t>(i));
      for (int r = 0; r < Rows; ++r) acc[r] = _mm256_fmadd_ps(weights, _mm256_loadu_ps(x[r] + i), acc[r]);
    }
    finish<Rows>(acc, w, row, in, full, x, y, o);
  }
}

template <class W>
void pairs(const W& w, int out, int in, const float* const* x, float* const* y, int count) {
  int r = 0;
  for (; r + 2 <= count; r += 2) rows<2>(w, out, in, x + r, y + r);
  if (r < count) rows<1>(w, out, in, x + r, y + r);
}

// AVX2's bytes: pairs of u8 × s8 products in 16 bits (at most 2 · 127 · 127, no saturation),
// then pairs of those.
struct PairedProducts {
  static __m256i sums(__m256i magnitude, __m256i weights) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(magnitude, weights), _mm256_set1_epi16(1));
  }
};

}  // namespace

void matVecRows(const float* w, int out, int in, const float* const* x, float* const* y, int count) {
  pairs(Floats{w}, out, in, x, y, count);
}

void matVecRows(const std::uint16_t* w, int out, int in, const float* const* x, float* const* y, int count) {
  pairs(Halves{w}, out, in, x, y, count);
}

void matVecRows(const std::int8_t* w, const float* scales, int out, int in, const std::int8_t* q, const float* steps,
                float* const* y, int count) {
  bytes::pairedByteRows<PairedProducts>(w, scales, out, in, q, steps, y, count);
}

float largestFinite(const float* row, std::size_t count) {
  const __m256 signless = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 finite = _mm256_set1_ps(std::numeric_limits<float>::max());
  __m256 top = _mm256_setzero_ps();
  std::size_t i = 0;
  // Infinities and NaN fail the compare and count as 0.
  for (; i + 8 <= count; i += 8) {
    const __m256 magnitude = _mm256_and_ps(_mm256_loadu_ps(row + i), signless);
    top = _mm256_max_ps(_mm256_and_ps(magnitude, _mm256_cmp_ps(magnitude, finite, _CMP_LE_OQ)), top);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, top);
  float largest = 0;
  for (const float lane : lanes) largest = std::max(largest, lane);
  for (; i < count; ++i)
    if (std::isfinite(row[i])) largest = std::max(largest, std::fabs(row[i]));
  return largest;
}

std::size_t fitHalf(const float* values, std::size_t count, bool& fits) {
  const __m256i signless = _mm256_set1_epi32(0x7fffffff), largest = _mm256_set1_epi32(0x477fefff);
  __m256i over = _mm256_setzero_si256();
  std::size_t i = 0;
  // A magnitude's bits compare as a signed integer; NaN and ∞ are above float16's range too.
  for (; i + 8 <= count; i += 8) {
    const __m256i bits = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i)), signless);
    over = _mm256_or_si256(over, _mm256_cmpgt_epi32(bits, largest));
  }
  fits = _mm256_testz_si256(over, over) != 0;
  return i;
}

std::size_t finiteHalves(const std::uint16_t* values, std::size_t count, bool& finite) {
  const __m256i exponent = _mm256_set1_epi16(0x7c00);
  __m256i over = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
    over = _mm256_or_si256(over, _mm256_cmpeq_epi16(_mm256_and_si256(bits, exponent), exponent));
  }
  finite = _mm256_testz_si256(over, over) != 0;
  return i;
}

float quantizeOffset(const float* x, std::size_t count, std::uint8_t* to) {
  const float largest = largestFinite(x, count);
  if (!(largest > 0)) {
    std::fill(to, to + count, std::uint8_t{64});
    return 0.0f;
  }
  const float perStep = 63.0f / largest;
  const __m256 scale = _mm256_set1_ps(perStep), low = _mm256_set1_ps(-63.0f), high = _mm256_set1_ps(63.0f);
  const __m256i offset = _mm256_set1_epi32(64);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    // NaN counts as 0; infinities clamp to the ends.
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 number = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    const __m256 steps = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(number, scale), low), high);
    const __m256i q = _mm256_add_epi32(_mm256_cvtps_epi32(steps), offset);
    alignas(32) std::int32_t values[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(values), q);
    for (int k = 0; k < 8; ++k) to[i + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(values[k]);
  }
  for (; i < count; ++i) {
    const float v = std::isnan(x[i]) ? 0.0f : std::clamp(x[i] * perStep, -63.0f, 63.0f);
    to[i] = static_cast<std::uint8_t>(static_cast<int>(std::nearbyint(v)) + 64);
  }
  return largest / 63.0f;
}

void halfToFloat(const std::uint16_t* from, std::size_t count, float* to) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) _mm256_storeu_ps(to + i, Halves{from}.load(i));
  for (; i < count; ++i) to[i] = _cvtsh_ss(from[i]);
}

void floatToHalf(const float* from, std::size_t count, std::uint16_t* to) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(from + i), _MM_FROUND_TO_NEAREST_INT));
  if (i == count) return;
  // The rest through one vector of eight, padded.
  alignas(32) float rest[8] = {};
  alignas(16) std::uint16_t halves[8];
  std::copy(from + i, from + count, rest);
  _mm_store_si128(reinterpret_cast<__m128i*>(halves), _mm256_cvtps_ph(_mm256_load_ps(rest), _MM_FROUND_TO_NEAREST_INT));
  std::copy(halves, halves + (count - i), to + i);
}

std::size_t quantizeSteps(const float* row, std::size_t count, double perStep, std::int8_t* q) {
  const __m256d step = _mm256_set1_pd(perStep), top = _mm256_set1_pd(127.0), bottom = _mm256_set1_pd(-127.0);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  // Four values in double, as the plain loop: NaN is 0, ±inf ±127 whatever the step.
  const auto four = [&](__m128 v) {
    const __m256d x = _mm256_cvtps_pd(v);
    __m256d steps = _mm256_round_pd(_mm256_mul_pd(x, step), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    steps = _mm256_and_pd(steps, _mm256_cmp_pd(steps, steps, _CMP_ORD_Q));
    const __m256d infinite = _mm256_cmp_pd(_mm256_and_pd(x, magnitude), inf, _CMP_EQ_OQ);
    steps = _mm256_blendv_pd(steps, _mm256_blendv_pd(top, bottom, x), infinite);
    return _mm256_cvtpd_epi32(_mm256_max_pd(_mm256_min_pd(steps, top), bottom));
  };
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 v = _mm256_loadu_ps(row + i);
    const __m128i words = _mm_packs_epi32(four(_mm256_castps256_ps128(v)), four(_mm256_extractf128_ps(v, 1)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(q + i), _mm_packs_epi16(words, words));
  }
  return i;
}

// Asked once: every kernel call asks again.
bool available() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return supported;
}

// F16C by cpuid: clang 14's __builtin_cpu_supports does not know it.
bool halfAvailable() {
  static const bool supported = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return available() && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
  }();
  return supported;
}

namespace {

// erf to within one ulp, at a third of Sleef's erf's cost: two minimax polynomials, the outer
// one through exp (N. Juffa's single-precision erf).
inline __m256 erf(__m256 a) {
  const auto c = [](float v) { return _mm256_set1_ps(v); };
  const __m256 sign = _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u))));
  const __m256 t = _mm256_xor_ps(a, sign), s = _mm256_mul_ps(a, a);
  __m256 outer = _mm256_fmadd_ps(c(-1.72853470e-5f), t, c(3.83197126e-4f));
  const __m256 u = _mm256_fmadd_ps(c(-3.88396438e-3f), t, c(2.42546219e-2f));
  outer = _mm256_fmadd_ps(outer, s, u);
  outer = _mm256_fmadd_ps(outer, t, c(-1.06777877e-1f));
  outer = _mm256_fmadd_ps(outer, t, c(-6.34846687e-1f));
  outer = _mm256_fmadd_ps(outer, t, c(-1.28717512e-1f));
  outer = _mm256_fmsub_ps(outer, t, t);
  outer = _mm256_or_ps(_mm256_sub_ps(c(1.0f), Sleef_expf8_u10avx2(outer)), sign);
  __m256 inner = _mm256_fmadd_ps(c(-5.96761703e-4f), s, c(4.99119423e-3f));
  inner = _mm256_fmadd_ps(inner, s, c(-2.67681349e-2f));
  inner = _mm256_fmadd_ps(inner, s, c(1.12819925e-1f));
  inner = _mm256_fmadd_ps(inner, s, c(-3.76125336e-1f));
  inner = _mm256_fmadd_ps(inner, s, c(1.28379166e-1f));
  inner = _mm256_fmadd_ps(inner, a, a);
  return _mm256_blendv_ps(inner, outer, _mm256_cmp_ps(t, c(0.927734375f), _CMP_GT_OQ));
}

}  // namespace

void gelu(float* x, std::size_t count) {
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), invSqrt2 = _mm256_set1_ps(0.70710678118654752f);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 e = erf(_mm256_mul_ps(v, invSqrt2));
    _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, e)));
  }
  for (; i < count; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

namespace {

// exp(x) for x ≤ 0, as a softmax needs it: Cephes' single-precision polynomial, within two ulp, at
// half the cost of Sleef's (which also gets every edge of the range right). Results below FLT_MIN
// are 0, -inf's included, nothing against a sum of at least 1.
inline __m256 expAtMost0(__m256 x) {
  const auto c = [](float v) { return _mm256_set1_ps(v); };
  const __m256 normal = _mm256_cmp_ps(x, c(-87.3365448f), _CMP_GE_OQ);
  x = _mm256_max_ps(x, c(-87.3365448f));
  const __m256 n =
      _mm256_round_ps(_mm256_mul_ps(x, c(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, c(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, c(-2.12194440e-4f), r);
  __m256 p = _mm256_fmadd_ps(c(1.9875691500e-4f), r, c(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, c(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, c(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, c(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, c(5.0000001201e-1f));
  p = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, c(1.0f)));
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_and_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(bits)), normal);
}

}  // namespace

double expShifted(float* x, int count, float top) {
  const __m256 shift = _mm256_set1_ps(top);
  __m256d sum = _mm256_setzero_pd();
  int i = 0;
  // Eight vectors summed as floats before their sum goes into the double lanes: the rounding of
  // eight additions of values at most 1, a long row's sum still kept in double.
  while (i + 8 <= count) {
    __m256 part = _mm256_setzero_ps();
    for (int k = 0; k < 8 && i + 8 <= count; ++k, i += 8) {
      const __m256 e = expAtMost0(_mm256_sub_ps(_mm256_loadu_ps(x + i), shift));
      _mm256_storeu_ps(x + i, e);
      part = _mm256_add_ps(part, e);
    }
    sum = accumulate(sum, part);
  }
  double rest = 0;
  for (; i < count; ++i) rest += (x[i] = std::exp(x[i] - top));
  return total(sum) + rest;
}

float softmaxUnscaled(float* x, int count) {
  // The largest first: max is exact in any order, so this is the scalar loop's value.
  float top = count > 0 ? x[0] : 0.0f;
  int i = 0;
  if (count >= 8) {
    __m256 m = _mm256_loadu_ps(x);
    for (i = 8; i + 8 <= count; i += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(x + i));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m);
    top = lanes[0];
    for (const float lane : lanes) top = std::max(top, lane);
  }
  for (; i < count; ++i) top = std::max(top, x[i]);
  return static_cast<float>(1.0 / expShifted(x, count, top));
}

void softmax(float* x, int count) {
  const float inv = softmaxUnscaled(x, count);
  const __m256 scale = _mm256_set1_ps(inv);
  int i = 0;
  for (; i + 8 <= count; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), scale));
  for (; i < count; ++i) x[i] *= inv;
}

double sumExpShifted(const float* x, int count, float top) {
  const __m256 shift = _mm256_set1_ps(top);
  __m256d sum = _mm256_setzero_pd();
  int i = 0;
  for (; i + 8 <= count; i += 8)
    sum = accumulate(sum, Sleef_expf8_u10avx2(_mm256_sub_ps(_mm256_loadu_ps(x + i), shift)));
  double rest = 0;
  for (; i < count; ++i) rest += std::exp(x[i] - top);
  return total(sum) + rest;
}

}  // namespace whisper::kernels::avx2
