// Built with -mavx512f -mavx512bw -mavx512vl -mavx512dq -mavx512vnni -mfma -mf16c; called only
// where avx512::available() said so.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics start from self-initialized "undefined" vectors, which it then
// warns of wherever they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "convert.h"
#include "vector_math.h"

#include <immintrin.h>
#include <sleef.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace whisper::kernels::avx512 {

namespace {

// The first n of sixteen lanes, or of sixty-four bytes.
inline __mmask16 first16(int n) { return n >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << n) - 1u); }
inline __mmask64 first64(int n) { return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1u; }

// Loads whose masked lanes or bytes are 0; a full one unmasked, which keeps streams of rows from
// memory at the pace of avx2's (masked, the products of large matrices took half as long again).
inline __m512 loadFloats(__mmask16 lanes, const float* at) {
  return lanes == 0xffff ? _mm512_loadu_ps(at) : _mm512_maskz_loadu_ps(lanes, at);
}
inline __m256i loadHalves(__mmask16 lanes, const std::uint16_t* at) {
  return lanes == 0xffff ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))
                         : _mm256_maskz_loadu_epi16(lanes, at);
}
inline __m512i loadBytes(__mmask64 bytes, const std::int8_t* at) {
  return bytes == ~__mmask64{0} ? _mm512_loadu_si512(at) : _mm512_maskz_loadu_epi8(bytes, at);
}

// The sums and the largest of the lanes.
inline float lanesSum(__m512 v) {
  const __m256 eight = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_maskz_extractf32x8_ps(0xff, v, 1));
  __m128 four = _mm_add_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
  four = _mm_add_ps(four, _mm_movehl_ps(four, four));
  return _mm_cvtss_f32(_mm_add_ss(four, _mm_movehdup_ps(four)));
}

inline double lanesSum(__m512d v) {
  const __m256d four = _mm256_add_pd(_mm512_castpd512_pd256(v), _mm512_maskz_extractf64x4_pd(0xff, v, 1));
  const __m128d two = _mm_add_pd(_mm256_castpd256_pd128(four), _mm256_extractf128_pd(four, 1));
  return _mm_cvtsd_f64(_mm_add_sd(two, _mm_unpackhi_pd(two, two)));
}

inline float largest(__m512 v) {
  const __m256 eight = _mm256_max_ps(_mm512_castps512_ps256(v), _mm512_maskz_extractf32x8_ps(0xff, v, 1));
  __m128 four = _mm_max_ps(_mm256_castps256_ps128(eight), _mm256_extractf128_ps(eight, 1));
  four = _mm_max_ps(four, _mm_movehl_ps(four, four));
  return _mm_cvtss_f32(_mm_max_ss(four, _mm_movehdup_ps(four)));
}

// How each kind of float weight row is read: sixteen values widened to float32 at a time, the
// masked lanes as 0.
struct Floats {
  static constexpr int kBytes = 4;
  const float* w;
  const char* address(std::size_t at) const { return reinterpret_cast<const char*>(w + at); }
  __m512 load(std::size_t at, __mmask16 lanes) const { return loadFloats(lanes, w + at); }
};

struct Halves {
  static constexpr int kBytes = 2;
  const std::uint16_t* w;
  const char* address(std::size_t at) const { return reinterpret_cast<const char*>(w + at); }
  __m512 load(std::size_t at, __mmask16 lanes) const {
    return _mm512_maskz_cvtph_ps(0xffff, loadHalves(lanes, w + at));
  }
};

// Eight weight rows at a time against one or two vectors, as avx2's: one accumulator over
// sixteen lanes per row and vector, the row's end through a mask, then the lanes.
template <int Rows, class W>
void rows(const W& w, int out, int in, const float* const* x, float* const* y) {
  constexpr int kBlock = 8;
  const auto stride = static_cast<std::size_t>(in);
  const auto one = [&](std::size_t row, const __m512(&v)[Rows], __mmask16 lanes, std::size_t i, __m512(&acc)[Rows]) {
    const __m512 weights = w.load(row + i, lanes);
    for (int r = 0; r < Rows; ++r) acc[r] = _mm512_fmadd_ps(weights, v[r], acc[r]);
  };
  int o = 0;
  for (; o + kBlock <= out; o += kBlock) {
    __m512 acc[kBlock][Rows];
    for (auto& row : acc)
      for (auto& a : row) a = _mm512_setzero_ps();
    const std::size_t block = static_cast<std::size_t>(o) * stride;
    // The next block's rows, read ahead at the pace of this one's.
    const char* next = w.address(block + kBlock * stride);
    for (int i = 0; i < in; i += 16) {
      for (int line = 0; line < 2 * W::kBytes; ++line)
        _mm_prefetch(next + (static_cast<std::size_t>(i / 16 * 2 * W::kBytes + line) * 64), _MM_HINT_T0);
      const __mmask16 lanes = first16(in - i);
      __m512 v[Rows];
      for (int r = 0; r < Rows; ++r) v[r] = loadFloats(lanes, x[r] + i);
      for (int j = 0; j < kBlock; ++j)
        one(block + static_cast<std::size_t>(j) * stride, v, lanes, static_cast<std::size_t>(i), acc[j]);
    }
    for (int j = 0; j < kBlock; ++j)
      for (int r = 0; r < Rows; ++r) y[r][o + j] = lanesSum(acc[j][r]);
  }
  for (; o < out; ++o) {
    __m512 acc[Rows];
    for (auto& a : acc) a = _mm512_setzero_ps();
    for (int i = 0; i < in; i += 16) {
      const __mmask16 lanes = first16(in - i);
      __m512 v[Rows];
      for (int r = 0; r < Rows; ++r) v[r] = loadFloats(lanes, x[r] + i);
      one(static_cast<std::size_t>(o) * stride, v, lanes, static_cast<std::size_t>(i), acc);
    }
    for (int r = 0; r < Rows; ++r) y[r][o] = lanesSum(acc[r]);
  }
}

template <class W>
void pairs(const W& w, int out, int in, const float* const* x, float* const* y, int count) {
  int r = 0;
  for (; r + 2 <= count; r += 2) rows<2>(w, out, in, x + r, y + r);
  if (r < count) rows<1>(w, out, in, x + r, y + r);
}

// Rows of int8 weights in blocks of 32 against vectors in steps per block of 32, two blocks to a
// vector of bytes: vpdpbusd sums four u8 × s8 products into each of sixteen 32-bit lanes, eight
// lanes to a block; |x| meets the weight negated where x is negative. Each block's sum, times
// the weights' and the vector's scale of the block, goes into a float accumulator.
static_assert(convert::kStepBlock == 32, "two blocks of steps to a vector of bytes");
template <int Rows>
void byteRows(const std::int8_t* w, const float* scales, int out, int in, const std::int8_t* firstSteps,
              const float* firstScales, float* const* y) {
  constexpr int kBlock = 4;
  const auto stride = static_cast<std::size_t>(in), blocks = convert::stepBlocks(stride);
  const std::int8_t* q[Rows];
  const float* steps[Rows];
  for (int r = 0; r < Rows; ++r) {
    q[r] = firstSteps + static_cast<std::size_t>(r) * stride;
    steps[r] = firstScales + static_cast<std::size_t>(r) * blocks;
  }
  // The scales of blocks b and b + 1 spread over the lanes of their sums; 0 past the last block.
  const __m512i halves = _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
  const auto pair = [&](const float* s, std::size_t b) {
    const auto present = static_cast<__mmask8>(b + 1 < blocks ? 3 : 1);
    return _mm512_permutexvar_ps(halves, _mm512_castps128_ps512(_mm_maskz_loadu_ps(present, s + b)));
  };
  const __m512i zero = _mm512_setzero_si512();
  struct Vector {
    __m512i magnitude;
    __mmask64 negative;
    __m512 steps;
  };
  // Sixty-four bytes of x (the masked ones 0) as the products want them.
  const auto vector = [&](int r, int i, __mmask64 bytes) {
    const __m512i v = loadBytes(bytes, q[r] + i);
    return Vector{_mm512_abs_epi8(v), _mm512_movepi8_mask(v), pair(steps[r], static_cast<std::size_t>(i / 32))};
  };
  const auto accumulate = [&](__m512i weights, __m512 weightSteps, const Vector& v, __m512 acc) {
    const __m512i sums =
        _mm512_dpbusd_epi32(zero, v.magnitude, _mm512_mask_sub_epi8(weights, v.negative, zero, weights));
    return _mm512_fmadd_ps(_mm512_cvtepi32_ps(sums), _mm512_mul_ps(weightSteps, v.steps), acc);
  };
  int o = 0;
  for (; o + kBlock <= out; o += kBlock) {
    __m512 acc[kBlock][Rows];
    for (auto& row : acc)
      for (auto& a : row) a = _mm512_setzero_ps();
    const std::size_t block = static_cast<std::size_t>(o) * stride;
    const char* next = reinterpret_cast<const char*>(w + block + kBlock * stride);
    for (int i = 0; i < in; i += 64) {
      for (int line = 0; line < kBlock; ++line)
        _mm_prefetch(next + static_cast<std::size_t>(i) * kBlock + static_cast<std::size_t>(line) * 64, _MM_HINT_T0);
      const __mmask64 bytes = first64(in - i);
      Vector v[Rows];
      for (int r = 0; r < Rows; ++r) v[r] = vector(r, i, bytes);
      for (int j = 0; j < kBlock; ++j) {
        const std::size_t row = block + static_cast<std::size_t>(j) * stride;
        const __m512i weights = loadBytes(bytes, w + row + static_cast<std::size_t>(i));
        const __m512 weightSteps =
            pair(scales + static_cast<std::size_t>(o + j) * blocks, static_cast<std::size_t>(i / 32));
        for (int r = 0; r < Rows; ++r) acc[j][r] = accumulate(weights, weightSteps, v[r], acc[j][r]);
      }
    }
    for (int j = 0; j < kBlock; ++j)
      for (int r = 0; r < Rows; ++r) y[r][o + j] = lanesSum(acc[j][r]);
  }
  for (; o < out; ++o) {
    const std::size_t row = static_cast<std::size_t>(o) * stride;
    __m512 acc[Rows];
    for (auto& a : acc) a = _mm512_setzero_ps();
    for (int i = 0; i < in; i += 64) {
      const __mmask64 bytes = first64(in - i);
      const __m512i weights = loadBytes(bytes, w + row + static_cast<std::size_t>(i));
      const __m512 weightSteps = pair(scales + static_cast<std::size_t>(o) * blocks, static_cast<std::size_t>(i / 32));
      for (int r = 0; r < Rows; ++r) acc[r] = accumulate(weights, weightSteps, vector(r, i, bytes), acc[r]);
    }
    for (int r = 0; r < Rows; ++r) y[r][o] = lanesSum(acc[r]);
  }
}

// erf to within one ulp: avx2's two minimax polynomials (N. Juffa's single-precision erf), on
// sixteen lanes.
inline __m512 erf(__m512 a) {
  const auto c = [](float v) { return _mm512_set1_ps(v); };
  const __m512 sign = _mm512_and_ps(a, _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(0x80000000u))));
  const __m512 t = _mm512_xor_ps(a, sign), s = _mm512_mul_ps(a, a);
  __m512 outer = _mm512_fmadd_ps(c(-1.72853470e-5f), t, c(3.83197126e-4f));
  const __m512 u = _mm512_fmadd_ps(c(-3.88396438e-3f), t, c(2.42546219e-2f));
  outer = _mm512_fmadd_ps(outer, s, u);
  outer = _mm512_fmadd_ps(outer, t, c(-1.06777877e-1f));
  outer = _mm512_fmadd_ps(outer, t, c(-6.34846687e-1f));
  outer = _mm512_fmadd_ps(outer, t, c(-1.28717512e-1f));
  outer = _mm512_fmsub_ps(outer, t, t);
  outer = _mm512_or_ps(_mm512_sub_ps(c(1.0f), Sleef_expf16_u10avx512f(outer)), sign);
  __m512 inner = _mm512_fmadd_ps(c(-5.96761703e-4f), s, c(4.99119423e-3f));
  inner = _mm512_fmadd_ps(inner, s, c(-2.67681349e-2f));
  inner = _mm512_fmadd_ps(inner, s, c(1.12819925e-1f));
  inner = _mm512_fmadd_ps(inner, s, c(-3.76125336e-1f));
  inner = _mm512_fmadd_ps(inner, s, c(1.28379166e-1f));
  inner = _mm512_fmadd_ps(inner, a, a);
  return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(t, c(0.927734375f), _CMP_GT_OQ), inner, outer);
}

// exp(x) for x ≤ 0: avx2's Cephes polynomial on sixteen lanes; below FLT_MIN (-inf included) 0.
inline __m512 expAtMost0(__m512 x) {
  const auto c = [](float v) { return _mm512_set1_ps(v); };
  const __mmask16 normal = _mm512_cmp_ps_mask(x, c(-87.3365448f), _CMP_GE_OQ);
  x = _mm512_max_ps(x, c(-87.3365448f));
  const __m512 n =
      _mm512_roundscale_ps(_mm512_mul_ps(x, c(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, c(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, c(-2.12194440e-4f), r);
  __m512 p = _mm512_fmadd_ps(c(1.9875691500e-4f), r, c(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, c(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, c(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, c(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, c(5.0000001201e-1f));
  p = _mm512_fmadd_ps(_mm512_mul_ps(p, r), r, _mm512_add_ps(r, c(1.0f)));
  const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
  return _mm512_maskz_mul_ps(normal, p, _mm512_castsi512_ps(bits));
}

// Sixteen floats to eight double lanes: a long row's sum keeps its precision.
inline __m512d widened(__m512d sum, __m512 v) {
  sum = _mm512_add_pd(sum, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
  return _mm512_add_pd(sum, _mm512_cvtps_pd(_mm512_maskz_extractf32x8_ps(0xff, v, 1)));
}

// exp(x[i] − top) in place; their sum. Eight vectors summed as floats before they go into the
// double lanes, as avx2's; the masked lanes of the end read as -inf and add 0.
double expShifted(float* x, int count, float top) {
  const __m512 shift = _mm512_set1_ps(top), none = _mm512_set1_ps(-INFINITY);
  __m512d sum = _mm512_setzero_pd();
  int i = 0;
  while (i < count) {
    __m512 part = _mm512_setzero_ps();
    for (int k = 0; k < 8 && i < count; ++k, i += 16) {
      const __mmask16 lanes = first16(count - i);
      const __m512 e = expAtMost0(_mm512_sub_ps(_mm512_mask_loadu_ps(none, lanes, x + i), shift));
      _mm512_mask_storeu_ps(x + i, lanes, e);
      part = _mm512_add_ps(part, e);
    }
    sum = widened(sum, part);
  }
  return lanesSum(sum);
}

}  // namespace

bool available() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                                __builtin_cpu_supports("avx512vnni");
  return supported;
}

void matVecRows(const float* w, int out, int in, const float* const* x, float* const* y, int count) {
  pairs(Floats{w}, out, in, x, y, count);
}

void matVecRows(const std::uint16_t* w, int out, int in, const float* const* x, float* const* y, int count) {
  pairs(Halves{w}, out, in, x, y, count);
}

void matVecRows(const std::int8_t* w, const float* scales, int out, int in, const std::int8_t* q, const float* steps,
                float* const* y, int count) {
  const auto stride = static_cast<std::size_t>(in), blocks = convert::stepBlocks(stride);
  int r = 0;
  for (; r + 2 <= count; r += 2)
    byteRows<2>(w, scales, out, in, q + static_cast<std::size_t>(r) * stride,
                steps + static_cast<std::size_t>(r) * blocks, y + r);
  if (r < count)
    byteRows<1>(w, scales, out, in, q + static_cast<std::size_t>(r) * stride,
                steps + static_cast<std::size_t>(r) * blocks, y + r);
}

void gelu(float* x, std::size_t count) {
  const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f), invSqrt2 = _mm512_set1_ps(0.70710678118654752f);
  for (std::size_t i = 0; i < count; i += 16) {
    const __mmask16 lanes = first16(static_cast<int>(std::min<std::size_t>(count - i, 16)));
    const __m512 v = _mm512_maskz_loadu_ps(lanes, x + i);
    const __m512 e = erf(_mm512_mul_ps(v, invSqrt2));
    _mm512_mask_storeu_ps(x + i, lanes, _mm512_mul_ps(_mm512_mul_ps(half, v), _mm512_add_ps(one, e)));
  }
}

float softmaxUnscaled(float* x, int count) {
  // The largest first: max is exact in any order.
  const __m512 none = _mm512_set1_ps(-INFINITY);
  __m512 m = none;
  for (int i = 0; i < count; i += 16) m = _mm512_max_ps(m, _mm512_mask_loadu_ps(none, first16(count - i), x + i));
  const float top = count > 0 ? largest(m) : 0.0f;
  return static_cast<float>(1.0 / expShifted(x, count, top));
}

void softmax(float* x, int count) {
  const __m512 scale = _mm512_set1_ps(softmaxUnscaled(x, count));
  for (int i = 0; i < count; i += 16) {
    const __mmask16 lanes = first16(count - i);
    _mm512_mask_storeu_ps(x + i, lanes, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, x + i), scale));
  }
}

double sumExpShifted(const float* x, int count, float top) {
  const __m512 shift = _mm512_set1_ps(top), none = _mm512_set1_ps(-INFINITY);
  __m512d sum = _mm512_setzero_pd();
  for (int i = 0; i < count; i += 16)
    sum = widened(sum,
                  Sleef_expf16_u10avx512f(_mm512_sub_ps(_mm512_mask_loadu_ps(none, first16(count - i), x + i), shift)));
  return lanesSum(sum);
}

}  // namespace whisper::kernels::avx512
