#pragma once

#include <cstddef>
#include <cstdint>

// Conversions of weights between the precisions a model is held at (Model::load uses them).
namespace whisper::convert {

// IEEE float16 bits to float32 and back (round to nearest even; out of range becomes ±inf).
void halfToFloat(const std::uint16_t* from, std::size_t count, float* to);
void floatToHalf(const float* from, std::size_t count, std::uint16_t* to);
// Bfloat16 bits (the top half of a float32) to float32.
void bfloat16ToFloat(const std::uint16_t* from, std::size_t count, float* to);

// Whether every value is finite and within float16's range. Whisper's weights are float16
// values (widened in the hub's float32 files): anything else is damage, and would become ±inf
// at f16.
bool fitsHalf(const float* values, std::size_t count);
// Whether every float16 value is finite.
bool finiteHalves(const std::uint16_t* values, std::size_t count);

// One row to int8 with one scale, symmetric: q[i] · scale is the nearest of 255 steps to
// row[i]. A row of zeros gets scale 0. NaN counts as 0 and ±inf as the largest finite value
// of the row (or ±127 steps of nothing), so neither the scale nor q is ever NaN.
void quantizeRow(const float* row, std::size_t count, std::int8_t* q, float& scale);
// quantizeRow on each block of kStepBlock values (the last may be shorter), one scale per block.
constexpr std::size_t kStepBlock = 32;
// The blocks, and so the scales, of a row of `count` values.
constexpr std::size_t stepBlocks(std::size_t count) { return (count + kStepBlock - 1) / kStepBlock; }
void quantizeBlocks(const float* row, std::size_t count, std::int8_t* q, float* scales);

}  // namespace whisper::convert
