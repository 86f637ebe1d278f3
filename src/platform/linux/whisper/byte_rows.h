#pragma once
// Rows of int8 weights in blocks of 32 against vectors in steps per block of 32, on 256-bit
// vectors: included by the AVX2 and the AVX-VNNI sources, each with its own way of summing the
// bytes' products and its own flags. Everything here has internal linkage, so that neither
// file's code can stand in for the other's.

#include "convert.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace whisper::kernels {
namespace {
namespace bytes {

static_assert(convert::kStepBlock == 32, "one block of steps to a vector of bytes");

inline float lanesSum(__m256 v) {
  __m128 sum = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
  return _mm_cvtss_f32(_mm_add_ss(sum, _mm_movehdup_ps(sum)));
}

// The products summed exactly in groups of four bytes: |x| meets the weight with x's sign, as
// the u8 × s8 products want. Dot::sums(magnitude, signedWeights) gives the eight 32-bit sums.
// Each block's sum, times the weights' and the vector's scale of the block, goes into a float
// accumulator; the rows' ends (less than a block) add up in integers.
template <class Dot, int Rows>
void byteRows(const std::int8_t* w, const float* scales, int out, int in, const std::int8_t* firstSteps,
              const float* firstScales, float* const* y) {
  constexpr int kBlock = 4;
  const int full = in / 32 * 32;
  const auto stride = static_cast<std::size_t>(in), blocks = convert::stepBlocks(stride);
  const std::int8_t* q[Rows];
  const float* steps[Rows];
  for (int r = 0; r < Rows; ++r) {
    q[r] = firstSteps + static_cast<std::size_t>(r) * stride;
    steps[r] = firstScales + static_cast<std::size_t>(r) * blocks;
  }
  const auto rest = [&](int o, int r) {
    if (full == in) return 0.0f;
    const std::size_t row = static_cast<std::size_t>(o) * stride;
    std::int32_t sum = 0;
    for (int i = full; i < in; ++i) sum += std::int32_t{w[row + static_cast<std::size_t>(i)]} * q[r][i];
    const std::size_t last = blocks - 1;
    return static_cast<float>(sum) * (scales[static_cast<std::size_t>(o) * blocks + last] * steps[r][last]);
  };
  const auto product = [](__m256i weights, __m256i magnitude, __m256i signs) {
    return _mm256_cvtepi32_ps(Dot::sums(magnitude, _mm256_sign_epi8(weights, signs)));
  };
  int o = 0;
  for (; o + kBlock <= out; o += kBlock) {
    __m256 acc[kBlock][Rows];
    for (auto& row : acc)
      for (auto& a : row) a = _mm256_setzero_ps();
    const std::size_t block = static_cast<std::size_t>(o) * stride;
    const float* scale = scales + static_cast<std::size_t>(o) * blocks;
    const char* next = reinterpret_cast<const char*>(w + block + kBlock * stride);
    for (int i = 0; i < full; i += 32) {
      _mm_prefetch(next + static_cast<std::size_t>(i) * kBlock, _MM_HINT_T0);
      _mm_prefetch(next + static_cast<std::size_t>(i) * kBlock + 64, _MM_HINT_T0);
      const auto b = static_cast<std::size_t>(i / 32);
      __m256i v[Rows], a[Rows];
      for (int r = 0; r < Rows; ++r) {
        v[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[r] + i));
        a[r] = _mm256_abs_epi8(v[r]);
      }
      for (int j = 0; j < kBlock; ++j) {
        const __m256i weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
            w + block + static_cast<std::size_t>(j) * stride + static_cast<std::size_t>(i)));
        const float wScale = scale[static_cast<std::size_t>(j) * blocks + b];
        for (int r = 0; r < Rows; ++r)
          acc[j][r] = _mm256_fmadd_ps(product(weights, a[r], v[r]), _mm256_set1_ps(wScale * steps[r][b]), acc[j][r]);
      }
    }
    for (int j = 0; j < kBlock; ++j)
      for (int r = 0; r < Rows; ++r) y[r][o + j] = lanesSum(acc[j][r]) + rest(o + j, r);
  }
  for (; o < out; ++o) {
    const std::size_t row = static_cast<std::size_t>(o) * stride;
    const float* scale = scales + static_cast<std::size_t>(o) * blocks;
    __m256 acc[Rows];
    for (auto& a : acc) a = _mm256_setzero_ps();
    for (int i = 0; i < full; i += 32) {
      const auto b = static_cast<std::size_t>(i / 32);
      const __m256i weights =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + row + static_cast<std::size_t>(i)));
      for (int r = 0; r < Rows; ++r) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q[r] + i));
        acc[r] =
            _mm256_fmadd_ps(product(weights, _mm256_abs_epi8(v), v), _mm256_set1_ps(scale[b] * steps[r][b]), acc[r]);
      }
    }
    for (int r = 0; r < Rows; ++r) y[r][o] = lanesSum(acc[r]) + rest(o, r);
  }
}

// Two vectors at a time, each weight read once for both; each vector's sums are formed alike
// whichever it shares the call with.
template <class Dot>
void pairedByteRows(const std::int8_t* w, const float* scales, int out, int in, const std::int8_t* q,
                    const float* steps, float* const* y, int count) {
  const auto stride = static_cast<std::size_t>(in), blocks = convert::stepBlocks(stride);
  int r = 0;
  for (; r + 2 <= count; r += 2)
    byteRows<Dot, 2>(w, scales, out, in, q + static_cast<std::size_t>(r) * stride,
                     steps + static_cast<std::size_t>(r) * blocks, y + r);
  if (r < count)
    byteRows<Dot, 1>(w, scales, out, in, q + static_cast<std::size_t>(r) * stride,
                     steps + static_cast<std::size_t>(r) * blocks, y + r);
}

}  // namespace bytes
}  // namespace
}  // namespace whisper::kernels
