#include "kernels.h"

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

}  // namespace

void matVecRows(const float* weight, int out, int in, const float* bias, std::span<const float* const> x,
                std::span<float* const> y) {
    const int count = static_cast<int>(std::min(x.size(), y.size()));
    if (vectorMath()) {
        avx2::matVecRows(weight, out, in, x.data(), y.data(), count);
    } else {
        for (int r = 0; r < count; ++r)
            for (int o = 0; o < out; ++o) {
                const float* row = weight + static_cast<std::size_t>(o) * static_cast<std::size_t>(in);
                float sum = 0;
                for (int i = 0; i < in; ++i) sum += row[i] * x[r][i];
                y[r][o] = sum;
            }
    }
    if (bias)
        for (int r = 0; r < count; ++r)
            for (int o = 0; o < out; ++o) y[r][o] += bias[o];
}

void linearRows(const Linear& layer, std::span<const float* const> x, std::span<float* const> y) {
    matVecRows(layer.weight.data(), layer.out, layer.in, layer.bias.empty() ? nullptr : layer.bias.data(), x, y);
}

void linear(const Linear& layer, const float* x, int rows, float* y) {
    if (rows == 1) return linearRows(layer, {&x, 1}, {&y, 1});
    if (!layer.bias.empty())
        for (int r = 0; r < rows; ++r)
            std::memcpy(y + static_cast<std::size_t>(r) * layer.out, layer.bias.data(),
                        sizeof(float) * static_cast<std::size_t>(layer.out));
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, layer.out, layer.in, 1.0f, x, layer.in,
                layer.weight.data(), layer.in, layer.bias.empty() ? 0.0f : 1.0f, y, layer.out);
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
