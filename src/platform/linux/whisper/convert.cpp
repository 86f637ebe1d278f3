#include "convert.h"

#include "vector_math.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace whisper::convert {

namespace {

// The plain conversions, bit by bit (clang 14 has no _Float16 on x86).
float plainHalfToFloat(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1fu, mantissa = h & 0x3ffu;
  if (exponent == 0) {
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;  // exact
    return std::bit_cast<float>(sign | std::bit_cast<std::uint32_t>(magnitude));
  }
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

std::uint16_t plainFloatToHalf(float f) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude > 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
  if (magnitude >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // 65520 and up round to ∞
  if (magnitude < 0x38800000u) {
    // Below float16's smallest normal: steps of 2^-24, to nearest even (1024 steps is that normal).
    const float steps = std::nearbyint(std::bit_cast<float>(magnitude) * 0x1p24f);
    return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(steps));
  }
  // Rebias the exponent and round the 13 dropped bits to nearest even; a carry moves the exponent.
  magnitude += 0xc8000fffu + ((magnitude >> 13) & 1u);
  return static_cast<std::uint16_t>(sign | (magnitude >> 13));
}

}  // namespace

void halfToFloat(const std::uint16_t* from, std::size_t count, float* to) {
  if (kernels::avx2::halfAvailable()) return kernels::avx2::halfToFloat(from, count, to);
  for (std::size_t i = 0; i < count; ++i) to[i] = plainHalfToFloat(from[i]);
}

void floatToHalf(const float* from, std::size_t count, std::uint16_t* to) {
  if (kernels::avx2::halfAvailable()) return kernels::avx2::floatToHalf(from, count, to);
  for (std::size_t i = 0; i < count; ++i) to[i] = plainFloatToHalf(from[i]);
}

void bfloat16ToFloat(const std::uint16_t* from, std::size_t count, float* to) {
  for (std::size_t i = 0; i < count; ++i) to[i] = std::bit_cast<float>(static_cast<std::uint32_t>(from[i]) << 16);
}

bool fitsHalf(const float* values, std::size_t count) {
  bool fits = true;
  const std::size_t done = kernels::avx2::available() ? kernels::avx2::fitHalf(values, count, fits) : 0;
  // On the bits: a magnitude that float16 rounds to ∞ (65520 and up, as plainFloatToHalf), ∞
  // itself or NaN.
  for (std::size_t i = done; i < count; ++i)
    fits &= (std::bit_cast<std::uint32_t>(values[i]) & 0x7fffffffu) < 0x477ff000u;
  return fits;
}

bool finiteHalves(const std::uint16_t* values, std::size_t count) {
  bool finite = true;
  const std::size_t done = kernels::avx2::available() ? kernels::avx2::finiteHalves(values, count, finite) : 0;
  for (std::size_t i = done; i < count; ++i) finite &= (values[i] & 0x7c00u) != 0x7c00u;
  return finite;
}

void quantizeRow(const float* row, std::size_t count, std::int8_t* q, float& scale) {
  const bool vector = kernels::avx2::available();
  float largest = 0;
  if (vector) {
    largest = kernels::avx2::largestFinite(row, count);
  } else {
    for (std::size_t i = 0; i < count; ++i)
      if (std::isfinite(row[i])) largest = std::max(largest, std::fabs(row[i]));
  }
  // In double: a row of denormals would lose its step to rounding in float, and the largest
  // float over 127 is still a float.
  const double step = static_cast<double>(largest) / 127.0;
  const double perStep = step > 0 ? 127.0 / static_cast<double>(largest) : 0.0;
  scale = static_cast<float>(step);
  const std::size_t done = vector ? kernels::avx2::quantizeSteps(row, count, perStep, q) : 0;
  for (std::size_t i = done; i < count; ++i) {
    const float v = row[i];
    double steps = 0;
    if (std::isinf(v))
      steps = v > 0 ? 127 : -127;
    else if (!std::isnan(v))
      steps = std::nearbyint(static_cast<double>(v) * perStep);
    q[i] = static_cast<std::int8_t>(std::clamp(steps, -127.0, 127.0));
  }
}

void quantizeBlocks(const float* row, std::size_t count, std::int8_t* q, float* scales) {
  for (std::size_t at = 0, b = 0; at < count; at += kStepBlock, ++b)
    quantizeRow(row + at, std::min(kStepBlock, count - at), q + at, scales[b]);
}

}  // namespace whisper::convert
