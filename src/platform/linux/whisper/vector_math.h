#pragma once

#include <cstddef>
#include <cstdint>

// The kernels' inner loops, eight floats at a time, on processors that have AVX2 and FMA: the
// products, GELU, softmax and logSumExp's sum, and the conversions and quantization of rows. One
// with the name of a function of kernels.h or convert.h takes what that takes, after its checks.
namespace whisper::kernels::avx2 {

bool available();
// F16C as well, for the float16 paths.
bool halfAvailable();
void gelu(float* x, std::size_t count);
// Softmax of one row in place, as kernels::softmax computes it.
void softmax(float* x, int count);
float softmaxUnscaled(float* x, int count);
// exp(x[i] − top) in place; returns their sum.
double expShifted(float* x, int count, float top);
// Σ exp(x[i] − top), x unchanged.
double sumExpShifted(const float* x, int count, float top);
// y[r][o] = Σ_i w[o][i] · x[r][i] for each of `rows` vectors; each sum is formed in the same
// order whichever vectors share the call.
void matVecRows(const float* w, int out, int in, const float* const* x, float* const* y, int rows);
// The same on float16 weights.
void matVecRows(const std::uint16_t* w, int out, int in, const float* const* x, float* const* y, int rows);
// The same on int8 weights in blocks of 32 values of a row, each block with its own scale
// (scales [out × blocks]), against vectors in 8-bit steps per block of 32 values
// (convert::quantizeBlocks), one after another: q [rows × in] the steps, steps [rows × blocks]
// one per block. Each block's sum is exact in integers; the blocks' sums, scaled by both
// scales, add up in floats.
void matVecRows(const std::int8_t* w, const float* scales, int out, int in, const std::int8_t* q, const float* steps,
                float* const* y, int rows);
// One row of activations to steps of its largest finite magnitude / 63, plus 64: the unsigned
// operand of an integer product, 7 bits so that AVX2's pairwise u8 × s8 sums (at most
// 2 · 127 · 127) never saturate. Returns the step, 0 for a row of zeros.
float quantizeOffset(const float* x, std::size_t count, std::uint8_t* to);
// Float16 bits to and from float32 (round to nearest even), count values.
void halfToFloat(const std::uint16_t* from, std::size_t count, float* to);
void floatToHalf(const float* from, std::size_t count, std::uint16_t* to);
// convert::quantizeRow's steps, the same to the bit, for the whole blocks of eight at the row's
// start; returns how many values that was.
std::size_t quantizeSteps(const float* row, std::size_t count, double perStep, std::int8_t* q);
// The largest finite magnitude of a row; 0 when it has none.
float largestFinite(const float* row, std::size_t count);
// convert::fitsHalf over the whole blocks of eight at the start; returns how many values that was.
std::size_t fitHalf(const float* values, std::size_t count, bool& fits);
// convert::finiteHalves over the whole blocks of sixteen at the start; returns how many values that was.
std::size_t finiteHalves(const std::uint16_t* values, std::size_t count, bool& finite);

}  // namespace whisper::kernels::avx2

// The int8 product on AVX-VNNI (vpdpbusd on 256 bits): avx2's, with the bytes' products summed
// by one instruction.
namespace whisper::kernels::avxVnni {

bool available();
void matVecRows(const std::int8_t* w, const float* scales, int out, int in, const std::int8_t* q, const float* steps,
                float* const* y, int rows);

}  // namespace whisper::kernels::avxVnni

// The hot loops on AVX-512 (F, BW, VL, DQ) with VNNI: sixteen floats or sixty-four bytes at a
// time, the rows' ends through masks. Each takes what its avx2 namesake takes.
namespace whisper::kernels::avx512 {

bool available();
void gelu(float* x, std::size_t count);
void softmax(float* x, int count);
float softmaxUnscaled(float* x, int count);
double sumExpShifted(const float* x, int count, float top);
void matVecRows(const float* w, int out, int in, const float* const* x, float* const* y, int rows);
void matVecRows(const std::uint16_t* w, int out, int in, const float* const* x, float* const* y, int rows);
void matVecRows(const std::int8_t* w, const float* scales, int out, int in, const std::int8_t* q, const float* steps,
                float* const* y, int rows);

}  // namespace whisper::kernels::avx512
