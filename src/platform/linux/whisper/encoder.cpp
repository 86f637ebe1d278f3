#include "encoder.h"

#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace whisper {

namespace {

// columns[t − first, c·3 + k] = input(c, t·stride + k − 1) for t in [first, first + count), zero
// outside the input; input(c, t) = at(c, t).
template <typename At>
void im2col(At at, int channels, int inLength, int first, int count, int stride, float* columns) {
  for (int t = first; t < first + count; ++t) {
    float* row = columns + static_cast<std::size_t>(t - first) * channels * 3;
    for (int c = 0; c < channels; ++c)
      for (int k = 0; k < 3; ++k) {
        const int s = t * stride + k - 1;
        row[c * 3 + k] = s >= 0 && s < inLength ? at(c, s) : 0.0f;
      }
  }
}

// Rows at a time: a block's scores (1.5 MB at 1500 positions) and feed-forward rows stay in the
// core's cache where the whole would be 9 and 12 MB in memory.
constexpr int kBlockRows = 256;

// f(first, count) over rows in blocks of at most kBlockRows, as even as they come: no block of a
// stretch is short when the stretch is not, so each takes the product the whole would take.
template <typename F>
void inBlocks(int rows, F f) {
  const int blocks = (rows + kBlockRows - 1) / kBlockRows;
  for (int b = 0; b < blocks; ++b) {
    const int first = rows * b / blocks, last = rows * (b + 1) / blocks;
    f(first, last - first);
  }
}

std::size_t at(int row, int width) { return static_cast<std::size_t>(row) * static_cast<std::size_t>(width); }

}  // namespace

Encoder::Encoder(std::shared_ptr<const Model> model) : model_(std::move(model)) {
  const Config& c = model_->config();
  const std::size_t positions = static_cast<std::size_t>(c.audioPositions), d = static_cast<std::size_t>(c.width);
  for (auto* buffer : {&x_, &norm_, &v_}) buffer->resize(positions * d);
  // Twice the positions: the first convolution's output, one row per mel frame.
  qk_.resize(2 * positions * d);
  const auto mels = static_cast<std::size_t>(c.melBins), block = static_cast<std::size_t>(kBlockRows);
  ffn_.resize(block * std::max({static_cast<std::size_t>(c.encoderFfn), mels * 3, d * 3}));
  scores_.resize(block * positions);
  rowScale_.resize(block);
}

std::span<const float> Encoder::run(std::span<const float> mel, int frames) {
  const Config& c = model_->config();
  const Weights& w = model_->weights();
  if (frames <= 0 || frames % 2 != 0 || frames > 2 * c.audioPositions ||
      mel.size() < static_cast<std::size_t>(c.melBins) * frames)
    throw std::invalid_argument("encoder input must be an even number of mel frames up to 3000");
  const int d = c.width, positions = frames / 2;

  float* columns = ffn_.data();
  float* conv1 = qk_.data();
  const Linear first{Matrix::floats(w.conv1), w.conv1Bias, c.melBins * 3, d};
  inBlocks(frames, [&](int row, int count) {
    im2col([&](int ch, int t) { return mel[static_cast<std::size_t>(ch) * frames + t]; }, c.melBins, frames, row, count,
           1, columns);
    kernels::linear(first, columns, count, conv1 + at(row, d), tile_);
  });
  kernels::gelu(conv1, static_cast<std::size_t>(frames) * d);

  const Linear conv2{Matrix::floats(w.conv2), w.conv2Bias, d * 3, d};
  inBlocks(positions, [&](int row, int count) {
    im2col([&](int ch, int t) { return conv1[static_cast<std::size_t>(t) * d + ch]; }, d, frames, row, count, 2,
           columns);
    kernels::linear(conv2, columns, count, x_.data() + at(row, d), tile_);
  });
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
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  float* q = qk_.data();
  float* k = qk_.data() + at(positions, d);
  float* attended = norm_.data();

  kernels::layerNorm(l.attentionNorm, x_.data(), positions, d, norm_.data());
  inBlocks(positions, [&](int row, int count) {
    const float* normed = norm_.data() + at(row, d);
    kernels::linear(l.attention.query, normed, count, q + at(row, d), tile_);
    kernels::linear(l.attention.key, normed, count, k + at(row, d), tile_);
    kernels::linear(l.attention.value, normed, count, v_.data() + at(row, d), tile_);
  });
  for (int h = 0; h < heads; ++h)
    inBlocks(positions, [&](int row, int count) {
      kernels::gemm(true, count, positions, hd, scale, q + at(row, d) + h * hd, d, k + h * hd, d, 0.0f, scores_.data(),
                    positions);
      // Each row's weights scale its 64 outputs rather than its 1500 weights.
      for (int r = 0; r < count; ++r)
        rowScale_[r] = kernels::softmaxUnscaled(scores_.data() + at(r, positions), positions);
      kernels::gemm(false, count, hd, positions, 1.0f, scores_.data(), positions, v_.data() + h * hd, d, 0.0f,
                    attended + at(row, d) + h * hd, d);
      for (int r = 0; r < count; ++r) {
        float* out = attended + at(row + r, d) + h * hd;
        for (int i = 0; i < hd; ++i) out[i] *= rowScale_[r];
      }
    });
  // The queries are spent: the heads' projection goes there.
  inBlocks(positions, [&](int row, int count) {
    kernels::linear(l.attention.output, attended + at(row, d), count, q + at(row, d), tile_);
  });
  kernels::add(x_.data(), q, static_cast<std::size_t>(positions) * d);

  inBlocks(positions, [&](int row, int count) {
    float* x = x_.data() + at(row, d);
    float* normed = norm_.data() + at(row, d);
    float* out = q + at(row, d);
    kernels::layerNorm(l.ffnNorm, x, count, d, normed);
    kernels::linear(l.fc1, normed, count, ffn_.data(), tile_);
    kernels::gelu(ffn_.data(), static_cast<std::size_t>(count) * c.encoderFfn);
    kernels::linear(l.fc2, ffn_.data(), count, out, tile_);
    kernels::add(x, out, static_cast<std::size_t>(count) * d);
  });
}

}  // namespace whisper
