#include "encoder.h"

#include "kernels.h"
#include "mel.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <stdexcept>

namespace whisper {

namespace {

// columns[t, c·3 + k] = input(c, t·stride + k − 1), zero outside; input(c, t) = at(c, t).
template <typename At>
void im2col(At at, int channels, int inLength, int outLength, int stride, float* columns) {
    for (int t = 0; t < outLength; ++t) {
        float* row = columns + static_cast<std::size_t>(t) * channels * 3;
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < 3; ++k) {
                const int s = t * stride + k - 1;
                row[c * 3 + k] = s >= 0 && s < inLength ? at(c, s) : 0.0f;
            }
    }
}

}  // namespace

Encoder::Encoder(std::shared_ptr<const Model> model) : model_(std::move(model)) {
    const Config& c = model_->config();
    const std::size_t positions = static_cast<std::size_t>(c.audioPositions), d = static_cast<std::size_t>(c.width);
    for (auto* buffer : {&x_, &norm_, &q_, &k_, &v_, &attended_}) buffer->resize(positions * d);
    // The convolutions are done before the layers begin: their im2col columns live in ffn_ and
    // the first one's output in scores_ (on base 15 of the encoder's 70 MB).
    const auto mels = static_cast<std::size_t>(c.melBins);
    ffn_.resize(std::max({positions * static_cast<std::size_t>(c.encoderFfn), 2 * positions * mels * 3, positions * d * 3}));
    scores_.resize(std::max(positions * positions, 2 * positions * d));
}

std::span<const float> Encoder::run(std::span<const float> mel, int frames) {
    const Config& c = model_->config();
    const Weights& w = model_->weights();
    if (frames <= 0 || frames % 2 != 0 || frames > 2 * c.audioPositions ||
        mel.size() < static_cast<std::size_t>(c.melBins) * frames)
        throw std::invalid_argument("encoder input must be an even number of mel frames up to 3000");
    const int d = c.width, positions = frames / 2;

    float* columns = ffn_.data();
    float* conv1 = scores_.data();
    im2col([&](int ch, int t) { return mel[static_cast<std::size_t>(ch) * frames + t]; }, c.melBins, frames, frames, 1,
           columns);
    const Linear first{Matrix::floats(w.conv1), w.conv1Bias, c.melBins * 3, d};
    kernels::linear(first, columns, frames, conv1, tile_);
    kernels::gelu(conv1, static_cast<std::size_t>(frames) * d);

    im2col([&](int ch, int t) { return conv1[static_cast<std::size_t>(t) * d + ch]; }, d, frames, positions, 2, columns);
    const Linear conv2{Matrix::floats(w.conv2), w.conv2Bias, d * 3, d};
    kernels::linear(conv2, columns, positions, x_.data(), tile_);
    const std::size_t size = static_cast<std::size_t>(positions) * d;
    kernels::gelu(x_.data(), size);
    kernels::add(x_.data(), w.audioPositions.data(), size);

    for (const auto& l : w.encoder) layer(l, positions);
    kernels::layerNorm(w.encoderNorm, x_.data(), positions, d, x_.data());
    return {x_.data(), size};
}

void Encoder::layer(const EncoderLayer& l, int positions) {
    const Config& c = model_->config();
    const int d = c.width, heads = c.encoderHeads, hd = d / heads;
    const std::size_t size = static_cast<std::size_t>(positions) * d;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));

    kernels::layerNorm(l.attentionNorm, x_.data(), positions, d, norm_.data());
    kernels::linear(l.attention.query, norm_.data(), positions, q_.data(), tile_);
    kernels::linear(l.attention.key, norm_.data(), positions, k_.data(), tile_);
    kernels::linear(l.attention.value, norm_.data(), positions, v_.data(), tile_);
    for (int h = 0; h < heads; ++h) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, positions, positions, hd, scale, q_.data() + h * hd, d,
                    k_.data() + h * hd, d, 0.0f, scores_.data(), positions);
        for (int r = 0; r < positions; ++r) kernels::softmax(scores_.data() + static_cast<std::size_t>(r) * positions, positions);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, positions, hd, positions, 1.0f, scores_.data(), positions,
                    v_.data() + h * hd, d, 0.0f, attended_.data() + h * hd, d);
    }
    kernels::linear(l.attention.output, attended_.data(), positions, norm_.data(), tile_);
    kernels::add(x_.data(), norm_.data(), size);

    kernels::layerNorm(l.ffnNorm, x_.data(), positions, d, norm_.data());
    kernels::linear(l.fc1, norm_.data(), positions, ffn_.data(), tile_);
    kernels::gelu(ffn_.data(), static_cast<std::size_t>(positions) * c.encoderFfn);
    kernels::linear(l.fc2, ffn_.data(), positions, attended_.data(), tile_);
    kernels::add(x_.data(), attended_.data(), size);
}

}  // namespace whisper
