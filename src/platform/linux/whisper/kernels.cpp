#include "kernels.h"

#include "convert.h"
#include "options.h"
#include "vector_math.h"

#include <cblas.h>
#include <dnnl.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// libgomp's, the OpenMP runtime oneDNN is built on (the library is linked, its header not needed).
extern "C" void omp_set_num_threads(int threads);

namespace whisper::kernels {

namespace {

using IntegerRows = void (*)(const std::int8_t*, const float*, int, int, const std::int8_t*, const float*,
                             float* const*, int);

// The plain loops, one weight at a time in the order of the row: the vector kernels' results
// to float rounding.
template <typename At>
void plainRows(int out, int in, At at, std::span<const float* const> x, std::span<float* const> y, int count) {
  for (int r = 0; r < count; ++r)
    for (int o = 0; o < out; ++o) {
      const std::size_t row = static_cast<std::size_t>(o) * static_cast<std::size_t>(in);
      float sum = 0;
      for (int i = 0; i < in; ++i) sum += at(row + static_cast<std::size_t>(i)) * x[r][i];
      y[r][o] = sum;
    }
}

// x in 8-bit steps per block of 32 values against weights in blocks of 32: the weights multiply
// it as bytes, two to three times as fast as widened to floats. Each block's sum is exact, so
// pairing changes nothing.
void integerRows(const Matrix& weight, int out, int in, std::span<const float* const> x, std::span<float* const> y,
                 int count, Tile& tile, Path path) {
  const std::size_t width = static_cast<std::size_t>(in), blocks = convert::stepBlocks(width),
                    vectors = static_cast<std::size_t>(count);
  // Grown once: a decoder's steps allocate nothing.
  if (tile.steps.size() < vectors * width) tile.steps.resize(vectors * width);
  if (tile.scales.size() < vectors * blocks) tile.scales.resize(vectors * blocks);
  for (std::size_t r = 0; r < vectors; ++r)
    convert::quantizeBlocks(x[r], width, tile.steps.data() + r * width, tile.scales.data() + r * blocks);
  IntegerRows rows = nullptr;
  switch (path) {
    // Streaming a large matrix from memory (the output projection), the 256-bit kernel kept
    // pace with memory here where the 512-bit one took up to half as long again (AMD EPYC, whose
    // 512-bit units are two of 256): where the processor has AVX-VNNI, that one.
    case Path::avx512Vnni:
      rows = avxVnni::available() ? IntegerRows{avxVnni::matVecRows} : IntegerRows{avx512::matVecRows};
      break;
    case Path::avxVnni: rows = avxVnni::matVecRows; break;
    case Path::avx2: rows = avx2::matVecRows; break;
    case Path::plain: break;
  }
  if (rows)
    return rows(weight.int8.data(), weight.scale.data(), out, in, tile.steps.data(), tile.scales.data(), y.data(),
                count);
  for (std::size_t r = 0; r < vectors; ++r)
    for (int o = 0; o < out; ++o) {
      const std::int8_t *w = weight.int8.data() + static_cast<std::size_t>(o) * width,
                        *q = tile.steps.data() + r * width;
      const float *s = tile.scales.data() + r * blocks,
                  *scale = weight.scale.data() + static_cast<std::size_t>(o) * blocks;
      float sum = 0;
      for (std::size_t b = 0; b < blocks; ++b) {
        std::int32_t block = 0;
        const std::size_t first = b * convert::kStepBlock, last = std::min(width, first + convert::kStepBlock);
        for (std::size_t i = first; i < last; ++i) block += std::int32_t{w[i]} * q[i];
        sum += static_cast<float>(block) * (scale[b] * s[b]);
      }
      y[r][o] = sum;
    }
}

}  // namespace

const char* pathName(Path path) {
  switch (path) {
    case Path::plain: return "plain";
    case Path::avx2: return "avx2";
    case Path::avxVnni: return "avx-vnni";
    case Path::avx512Vnni: return "avx512-vnni";
  }
  return "?";
}

bool runs(Path path) {
  switch (path) {
    case Path::plain: return true;
    case Path::avx2: return avx2::halfAvailable();
    case Path::avxVnni: return avx2::halfAvailable() && avxVnni::available();
    case Path::avx512Vnni: return avx2::halfAvailable() && avx512::available();
  }
  return false;
}

// Asked once: every kernel call takes it.
Path bestPath() {
  static const Path best = [] {
    for (const Path path : {Path::avx512Vnni, Path::avxVnni, Path::avx2})
      if (runs(path)) return path;
    return Path::plain;
  }();
  return best;
}

void matVecRows(const Matrix& weight, int out, int in, const float* bias, std::span<const float* const> x,
                std::span<float* const> y, Tile& tile, Path path) {
  const int count = static_cast<int>(std::min(x.size(), y.size()));
  const bool wide = path == Path::avx512Vnni, vector = path != Path::plain;
  switch (weight.precision) {
    case Precision::f32:
      if (wide)
        avx512::matVecRows(weight.f32.data(), out, in, x.data(), y.data(), count);
      else if (vector)
        avx2::matVecRows(weight.f32.data(), out, in, x.data(), y.data(), count);
      else
        plainRows(
            out, in, [&](std::size_t i) { return weight.f32[i]; }, x, y, count);
      break;
    case Precision::f16:
      if (wide)
        avx512::matVecRows(weight.f16.data(), out, in, x.data(), y.data(), count);
      else if (vector)
        avx2::matVecRows(weight.f16.data(), out, in, x.data(), y.data(), count);
      else
        plainRows(
            out, in,
            [&](std::size_t i) {
              float v;
              convert::halfToFloat(&weight.f16[i], 1, &v);
              return v;
            },
            x, y, count);
      break;
    case Precision::int8:
      if (weight.blocks) {
        integerRows(weight, out, in, x, y, count, tile, path);
      } else {
        // A matrix with a scale per row, made for the products of many rows, met with one.
        if (tile.floats.size() < static_cast<std::size_t>(in)) tile.floats.resize(static_cast<std::size_t>(in));
        for (int o = 0; o < out; ++o) {
          weight.row(o, in, tile.floats.data());
          for (int r = 0; r < count; ++r) {
            float sum = 0;
            for (int i = 0; i < in; ++i) sum += tile.floats[static_cast<std::size_t>(i)] * x[r][i];
            y[r][o] = sum;
          }
        }
      }
      break;
  }
  if (bias)
    for (int r = 0; r < count; ++r)
      for (int o = 0; o < out; ++o) y[r][o] += bias[o];
}

void linearRows(const Linear& layer, std::span<const float* const> x, std::span<float* const> y, Tile& tile) {
  matVecRows(layer.weight, layer.out, layer.in, layer.bias.empty() ? nullptr : layer.bias.data(), x, y, tile);
}

namespace {

// One row to 7-bit steps of its largest finite magnitude / 63, offset by 64 for oneDNN's
// unsigned operand; returns the step.
float quantizeOffset(const float* row, std::size_t width, std::uint8_t* to) {
  if (avx2::available()) return avx2::quantizeOffset(row, width, to);
  float largest = 0;
  for (std::size_t i = 0; i < width; ++i)
    if (std::isfinite(row[i])) largest = std::max(largest, std::fabs(row[i]));
  const float perStep = largest > 0 ? 63.0f / largest : 0.0f;
  for (std::size_t i = 0; i < width; ++i) {
    const float v = std::isnan(row[i]) ? 0.0f : std::clamp(row[i] * perStep, -63.0f, 63.0f);
    to[i] = static_cast<std::uint8_t>(static_cast<int>(std::nearbyint(v)) + 64);
  }
  return largest / 63.0f;
}

// Each row of x in 7-bit steps, and what those steps miss in 7-bit steps again (each at most a
// 126th of a step), as the rows of one u8 operand [2 · rows, in]; then y = x · Wᵀ from the integer
// sums of both, a block of columns at a time. Seven bits alone left base's encoder output 10 %
// off float32's, the weights' own rounding 2.7 %; with the remainder, 2.7 %.
void integerProduct(const Matrix& weight, int out, int in, const float* x, int rows, float* y, bool accumulate,
                    Tile& tile) {
  const std::size_t width = static_cast<std::size_t>(in), count = static_cast<std::size_t>(rows);
  tile.inputs.resize(2 * count * width);
  tile.scales.resize(2 * count);
  tile.floats.resize(width);
  for (std::size_t r = 0; r < count; ++r) {
    const float* row = x + r * width;
    std::uint8_t* steps = tile.inputs.data() + r * width;
    const float step = tile.scales[r] = quantizeOffset(row, width, steps);
    for (std::size_t i = 0; i < width; ++i)
      tile.floats[i] = row[i] - static_cast<float>(static_cast<int>(steps[i]) - 64) * step;
    tile.scales[count + r] = quantizeOffset(tile.floats.data(), width, tile.inputs.data() + (count + r) * width);
  }
  constexpr int kColumns = 512;
  const auto columns = static_cast<std::size_t>(std::min(out, kColumns));
  tile.sums.resize(2 * count * columns);
  // oneDNN runs on OpenMP, whose waiting threads spin beside OpenBLAS's: with a team of two
  // beside OpenBLAS's two, tiny's live decode on 4 cores took 1.7 times as long as on one
  // thread. The product stays on the calling thread (live mode, the only caller with more
  // than one OpenBLAS thread, still has them for the attention).
  omp_set_num_threads(1);
  const std::int32_t noOffset = 0;
  for (int first = 0; first < out; first += kColumns) {
    const int n = std::min(kColumns, out - first);
    dnnl_gemm_u8s8s32('N', 'T', 'F', 2 * rows, n, in, 1.0f, tile.inputs.data(), in, 64,
                      weight.int8.data() + static_cast<std::size_t>(first) * width, in, 0, 0.0f, tile.sums.data(), n,
                      &noOffset);
    for (std::size_t r = 0; r < count; ++r) {
      const std::int32_t* sums = tile.sums.data() + r * static_cast<std::size_t>(n);
      const std::int32_t* rest = sums + count * static_cast<std::size_t>(n);
      float* to = y + r * static_cast<std::size_t>(out) + first;
      const float step = tile.scales[r], restStep = tile.scales[count + r];
      const float* scale = weight.scale.data() + first;
      for (int o = 0; o < n; ++o) {
        const float v = (static_cast<float>(sums[o]) * step + static_cast<float>(rest[o]) * restStep) * scale[o];
        to[o] = accumulate ? to[o] + v : v;
      }
    }
  }
}

}  // namespace

void gemm(bool transposed, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
          float beta, float* c, int ldc) {
  // On the calling thread, as integerProduct's.
  omp_set_num_threads(1);
  dnnl_sgemm('N', transposed ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void product(const Matrix& weight, int out, int in, const float* x, int rows, float* y, bool accumulate, Tile& tile) {
  const float beta = accumulate ? 1.0f : 0.0f;
  if (weight.precision == Precision::f32)
    return gemm(true, rows, out, in, 1.0f, x, in, weight.f32.data(), in, beta, y, out);
  // The encoder's and the cross attention's 1500 rows; a decoder's few are not worth packing.
  constexpr int kIntegerRows = 64;
  if (weight.precision == Precision::int8 && !weight.blocks && rows > kIntegerRows)
    return integerProduct(weight, out, in, x, rows, y, accumulate, tile);
  // The gemm packs x again for every tile: with many rows of x (the encoder's 1500) tiles of up
  // to 8 MB, a whole matrix of base's layers, keep that to once or twice; with a decoder's few
  // rows, tiles of 256 KB that stay in the cache.
  const int tileFloats = rows > kIntegerRows ? 1 << 21 : 1 << 16;
  // No more rows than the matrix has: a tile is scratch every encoder and decoder keeps.
  const int tileRows = std::min(out, std::max(16, (tileFloats / std::max(in, 1)) / 16 * 16));
  const std::size_t width = static_cast<std::size_t>(in);
  if (tile.floats.size() < static_cast<std::size_t>(tileRows) * width)
    tile.floats.resize(static_cast<std::size_t>(tileRows) * width);
  for (int first = 0; first < out; first += tileRows) {
    const int n = std::min(tileRows, out - first);
    for (int r = 0; r < n; ++r) weight.row(first + r, in, tile.floats.data() + static_cast<std::size_t>(r) * width);
    gemm(true, rows, n, in, 1.0f, x, in, tile.floats.data(), in, beta, y + first, out);
  }
}

void linear(const Linear& layer, const float* x, int rows, float* y, Tile& tile) {
  if (rows == 1) return linearRows(layer, {&x, 1}, {&y, 1}, tile);
  if (!layer.bias.empty())
    for (int r = 0; r < rows; ++r)
      std::memcpy(y + static_cast<std::size_t>(r) * layer.out, layer.bias.data(),
                  sizeof(float) * static_cast<std::size_t>(layer.out));
  product(layer.weight, layer.out, layer.in, x, rows, y, !layer.bias.empty(), tile);
}

void layerNorm(const Norm& norm, const float* x, int rows, int width, float* y) {
  for (int r = 0; r < rows; ++r) {
    const float* in = x + static_cast<std::size_t>(r) * width;
    float* out = y + static_cast<std::size_t>(r) * width;
    double sum = 0;
    for (int i = 0; i < width; ++i) sum += in[i];
    const double mean = sum / width;
    double var = 0;
    for (int i = 0; i < width; ++i) var += (in[i] - mean) * (in[i] - mean);
    const auto scale = static_cast<float>(1.0 / std::sqrt(var / width + 1e-5));
    const auto m = static_cast<float>(mean);
    for (int i = 0; i < width; ++i) out[i] = (in[i] - m) * scale * norm.weight[i] + norm.bias[i];
  }
}

void gelu(float* x, std::size_t count, Path path) {
  if (path == Path::avx512Vnni) return avx512::gelu(x, count);
  if (path != Path::plain) return avx2::gelu(x, count);
  for (std::size_t i = 0; i < count; ++i)
    x[i] = static_cast<float>(0.5 * x[i] * (1.0 + std::erf(x[i] * 0.70710678118654752)));
}

float softmaxUnscaled(float* x, int count, Path path) {
  if (path == Path::avx512Vnni) return avx512::softmaxUnscaled(x, count);
  if (path != Path::plain) return avx2::softmaxUnscaled(x, count);
  const float top = *std::max_element(x, x + count);
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += (x[i] = std::exp(x[i] - top));
  return static_cast<float>(1.0 / sum);
}

void softmax(float* x, int count, Path path) {
  if (path == Path::avx512Vnni) return avx512::softmax(x, count);
  if (path != Path::plain) return avx2::softmax(x, count);
  const float inv = softmaxUnscaled(x, count, path);
  for (int i = 0; i < count; ++i) x[i] *= inv;
}

double logSumExp(const float* x, int count, Path path) {
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  const float top = count == 0 ? kNegInf : *std::max_element(x, x + count);
  if (top == kNegInf) return kNegInf;
  double sum = 0;
  if (path == Path::avx512Vnni) {
    sum = avx512::sumExpShifted(x, count, top);
  } else if (path != Path::plain) {
    sum = avx2::sumExpShifted(x, count, top);
  } else {
    for (int i = 0; i < count; ++i) sum += std::exp(static_cast<double>(x[i] - top));
  }
  return top + std::log(sum);
}

void add(float* y, const float* x, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) y[i] += x[i];
}

void setBlasThreads(int threads) {
  if (threads > 0) openblas_set_num_threads(threads);
}

}  // namespace whisper::kernels

void whisper::setThreads(int threads) { kernels::setBlasThreads(threads); }
