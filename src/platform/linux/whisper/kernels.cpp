#include "kernels.h"

#include "convert.h"
#include "options.h"
#include "vector_math.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <cstring>
#include <limits>

namespace whisper::kernels {

namespace {

bool vectorMath() {
    static const bool available = avx2::available();
    return available;
}

bool halfMath() {
    static const bool available = avx2::halfAvailable();
    return available;
}

// The plain loops, one weight at a time in the order of the row: the vector kernels' results
// to float rounding.
template <typename At, typename Finish>
void plainRows(int out, int in, At at, Finish finish, std::span<const float* const> x, std::span<float* const> y,
               int count) {
    for (int r = 0; r < count; ++r)
        for (int o = 0; o < out; ++o) {
            const std::size_t row = static_cast<std::size_t>(o) * static_cast<std::size_t>(in);
            float sum = 0;
            for (int i = 0; i < in; ++i) sum += at(row + static_cast<std::size_t>(i)) * x[r][i];
            y[r][o] = finish(sum, o);
        }
}

}  // namespace

void matVecRows(const Matrix& weight, int out, int in, const float* bias, std::span<const float* const> x,
                std::span<float* const> y) {
    const int count = static_cast<int>(std::min(x.size(), y.size()));
    const auto same = [](float sum, int) { return sum; };
    switch (weight.precision) {
        case Precision::f32:
            if (vectorMath())
                avx2::matVecRows(weight.f32.data(), out, in, x.data(), y.data(), count);
            else
                plainRows(out, in, [&](std::size_t i) { return weight.f32[i]; }, same, x, y, count);
            break;
        case Precision::f16:
            if (halfMath())
                avx2::matVecRows(weight.f16.data(), out, in, x.data(), y.data(), count);
            else
                plainRows(out, in, [&](std::size_t i) {
                    float v;
                    convert::halfToFloat(&weight.f16[i], 1, &v);
                    return v;
                }, same, x, y, count);
            break;
        case Precision::int8:
            if (vectorMath())
                avx2::matVecRows(weight.int8.data(), weight.scale.data(), out, in, x.data(), y.data(), count);
            else
                plainRows(out, in, [&](std::size_t i) { return static_cast<float>(weight.int8[i]); },
                          [&](float sum, int o) { return sum * weight.scale[static_cast<std::size_t>(o)]; }, x, y, count);
            break;
    }
    if (bias)
        for (int r = 0; r < count; ++r)
            for (int o = 0; o < out; ++o) y[r][o] += bias[o];
}

void linearRows(const Linear& layer, std::span<const float* const> x, std::span<float* const> y) {
    matVecRows(layer.weight, layer.out, layer.in, layer.bias.empty() ? nullptr : layer.bias.data(), x, y);
}

void product(const Matrix& weight, int out, int in, const float* x, int rows, float* y, bool accumulate, Tile& tile) {
    const float beta = accumulate ? 1.0f : 0.0f;
    if (weight.precision == Precision::f32) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, out, in, 1.0f, x, in, weight.f32.data(), in, beta,
                    y, out);
        return;
    }
    // A tile of some 256 KB stays in the cache while sgemm runs every row of x past it.
    const int tileRows = std::max(16, (65536 / std::max(in, 1)) / 16 * 16);
    const std::size_t width = static_cast<std::size_t>(in);
    if (tile.size() < static_cast<std::size_t>(tileRows) * width) tile.resize(static_cast<std::size_t>(tileRows) * width);
    for (int first = 0; first < out; first += tileRows) {
        const int n = std::min(tileRows, out - first);
        for (int r = 0; r < n; ++r) weight.row(first + r, in, tile.data() + static_cast<std::size_t>(r) * width);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, n, in, 1.0f, x, in, tile.data(), in, beta, y + first,
                    out);
    }
}

void linear(const Linear& layer, const float* x, int rows, float* y, Tile& tile) {
    if (rows == 1) return linearRows(layer, {&x, 1}, {&y, 1});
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

void gelu(float* x, std::size_t count) {
    if (vectorMath()) return avx2::gelu(x, count);
    for (std::size_t i = 0; i < count; ++i) x[i] = static_cast<float>(0.5 * x[i] * (1.0 + std::erf(x[i] * 0.70710678118654752)));
}

void softmax(float* x, int count) {
    if (vectorMath()) return avx2::softmax(x, count);
    const float top = *std::max_element(x, x + count);
    double sum = 0;
    for (int i = 0; i < count; ++i) sum += (x[i] = std::exp(x[i] - top));
    const float inv = static_cast<float>(1.0 / sum);
    for (int i = 0; i < count; ++i) x[i] *= inv;
}

double logSumExp(const float* x, int count) {
    constexpr float kNegInf = -std::numeric_limits<float>::infinity();
    const float top = count == 0 ? kNegInf : *std::max_element(x, x + count);
    if (top == kNegInf) return kNegInf;
    double sum = 0;
    if (vectorMath()) {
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
