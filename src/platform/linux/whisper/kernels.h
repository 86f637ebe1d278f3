#pragma once

#include "model.h"

#include <cstdint>
#include <span>
#include <vector>

// The few numeric building blocks of the transformer, on row-major [rows, columns] buffers.
namespace whisper::kernels {

// The instruction sets our own kernels are built for, each in its own source file with its own
// flags, so that nothing runs on a processor without it. The functions below that take one run
// on the best this processor has unless told; the plain loops run everywhere. AVX-VNNI differs
// from AVX2 in the int8 product alone.

enum class Path { plain, avx2, avxVnni, avx512Vnni };
inline constexpr Path kPaths[] = {Path::plain, Path::avx2, Path::avxVnni, Path::avx512Vnni};
const char* pathName(Path path);
// Whether this processor has what the path needs.
bool runs(Path path);
// The best path this processor runs: AVX-512 with VNNI, else AVX-VNNI, else AVX2, else plain.
Path bestPath();

// Room for what a product at float16 or int8 needs on the way; grown on first use.
struct Tile {
  std::vector<float> floats;         // float32 rows of the weights, or what a row's steps miss
  std::vector<std::uint8_t> inputs;  // x in 7-bit steps, offset by 64, then the steps' remainder
  std::vector<float> scales;         // of each row of x, or of each block of it (matVecRows)
  std::vector<std::int32_t> sums;
  std::vector<std::int8_t> steps;  // x in 8-bit steps per block of 32 (matVecRows at int8)
};

// c[m, n] = alpha · a[m, k] · b (bᵀ when transposed: b is [n, k]) + beta · c, row-major with
// leading dimensions, on the calling thread. Through oneDNN, whose kernels use what the
// processor has (AVX-512 where there is one); OpenBLAS's build stops at AVX2.
void gemm(bool transposed, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
          float beta, float* c, int ldc);
// y[rows, out] = x[rows, in] · Wᵀ + b, one gemm (matVecRows for a single row). Float16
// weights are widened a tile of rows at a time into sgemm; int8 weights with a scale per row
// meet x quantized per row (symmetric, 7 bits, and its remainder in 7 bits again) in oneDNN's
// integer product when x has many rows; else, and with a scale per block, they are widened.
void linear(const Linear& layer, const float* x, int rows, float* y, Tile& tile);
// y[rows, out] = x[rows, in] · Wᵀ (+ y when accumulate), as linear does it.
void product(const Matrix& weight, int out, int in, const float* x, int rows, float* y, bool accumulate, Tile& tile);
// y[r] = W · x[r] + b for vectors that live apart (one per decoder stepping with others),
// reading W once for every two of them. Each y[r] comes out the same, bit for bit, whichever
// vectors share the call, so decoders that step together give what each gives alone.
// At int8 each x meets the weights in 8-bit steps per block of 32 values (symmetric, a step each),
// held in the tile, and the integer sums of a block are scaled by both its steps.
void matVecRows(const Matrix& weight, int out, int in, const float* bias, std::span<const float* const> x,
                std::span<float* const> y, Tile& tile, Path path = bestPath());
void linearRows(const Linear& layer, std::span<const float* const> x, std::span<float* const> y, Tile& tile);
// Row-wise LayerNorm with eps 1e-5, in place allowed.
void layerNorm(const Norm& norm, const float* x, int rows, int width, float* y);
// Exact (erf) GELU in place.
void gelu(float* x, std::size_t count, Path path = bestPath());
// Softmax of one row in place; -inf entries become 0.
void softmax(float* x, int count, Path path = bestPath());
// The same but for the last step: the row's exponentials, and the factor that makes them sum to 1,
// for a caller that scales what it makes of the row instead of the row.
float softmaxUnscaled(float* x, int count, Path path = bestPath());
// log Σ exp(x); -inf for an empty or all -inf row.
double logSumExp(const float* x, int count, Path path = bestPath());
// y += x
void add(float* y, const float* x, std::size_t count);

// Sets OpenBLAS's thread count. Process-wide: it changes every OpenBLAS call in the process.
void setBlasThreads(int threads);

}  // namespace whisper::kernels
