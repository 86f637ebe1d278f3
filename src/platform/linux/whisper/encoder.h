#pragma once

#include "kernels.h"
#include "model.h"

#include <memory>
#include <span>
#include <vector>

namespace whisper {

// The audio encoder. Runs on any even number of mel frames up to 3000: a 30-second window
// gives 1500 positions, a shorter stretch of sound gives frames / 2 and uses the first rows
// of the positional embedding. Scratch is sized once, for the longest input; what grows with
// the positions' square or the feed-forward width is done a block of rows at a time.
class Encoder {
 public:
  explicit Encoder(std::shared_ptr<const Model> model);

  // mel is [melBins × frames] (mel-major, as LogMel writes it); returns [frames / 2 × width],
  // valid until the next call.
  std::span<const float> run(std::span<const float> mel, int frames);
  // Room for 2 × [positions × width] floats that run's output leaves free, until the next run:
  // the decoders' cross-attention keys and values go through it on their way to float16 or int8.
  std::span<float> spare() { return {qk_.data(), qk_.size()}; }
  // The products' scratch, free as well until the next run: the decoders' products of the
  // cross-attention keys and values use it rather than a tile each.
  kernels::Tile& tile() { return tile_; }

 private:
  void layer(const EncoderLayer& layer, int positions);

  std::shared_ptr<const Model> model_;
  // x_ the stream; norm_ a layer's normed input, then the heads' output; qk_ the queries and
  // then the keys (first the first convolution's output); v_ the values. ffn_ and scores_ hold
  // one block of rows (first the convolutions' im2col columns), rowScale_ the factor that makes each
  // score row of the block sum to 1.
  std::vector<float> x_, norm_, qk_, v_, ffn_, scores_, rowScale_;
  kernels::Tile tile_;
};

}  // namespace whisper
