#pragma once

#include "kernels.h"
#include "model.h"

#include <memory>
#include <span>
#include <vector>

namespace whisper {

// The text decoder with its caches: self-attention keys and values grow by one row per
// token, cross-attention keys and values are computed once per stretch of audio. Every
// buffer a step uses is allocated in the constructor, so stepping through tokens never allocates.
class Decoder {
 public:
  // Tokens per forward call: the prompt, or a run of tokens believed to come next (checked
  // all at once rather than one by one).
  static constexpr int kMaxBatch = 32;
  // Decoders of one model that step together, each with its own token.
  static constexpr int kMaxTogether = 4;

  explicit Decoder(std::shared_ptr<const Model> model);

  // Encoder output [positions × width]; computes the cross-attention keys and values. At f16
  // and int8 they pass through `spare` (2 × [positions × width] floats, e.g. Encoder::spare())
  // when it is given, else through room of the decoder's own, allocated on first use; their
  // products use `tile` (e.g. Encoder::tile()) when given, else the decoder's own.
  void setAudio(std::span<const float> features, int positions, std::span<float> spare = {},
                kernels::Tile* tile = nullptr);
  // Runs tokens at positions start, start + 1, …; positions from start on are overwritten
  // in the cache (start 0 begins a new text). At most kMaxBatch tokens.
  void forward(std::span<const int> tokens, int start);
  // One token at `position` and its logits into logits[vocab]: forward and logits(0) in one.
  void step(int token, int position, std::span<float> logits);
  // One token for each decoder, all of one model, in one pass over the weights: every
  // decoder's logits are those its own step would give, bit for bit.
  struct Step {
    Decoder* decoder = nullptr;
    int token = 0;
    int position = 0;
    std::span<float> logits;
  };
  static void step(std::span<const Step> steps);
  // Throws std::invalid_argument where step would: a token or position out of range.
  void checkStep(const Step& s) const;

  // Logits of row r of the last forward call into out[vocab].
  void logits(int row, std::span<float> out) const;
  // Logits of rows first … first + count − 1 into out[count × vocab], reading the output
  // projection once for all of them.
  void logits(int first, int count, std::span<float> out) const;

  int textPositions() const { return model_->config().textPositions; }

 private:
  // The layers for one token per decoder; no allocation, no throw.
  static void stepLayers(std::span<const Step> steps);
  void attend(const float* query, const float* keys, const float* values, int count, float* out);
  void attendAudio(int layer, int head, const float* query, float* out);
  bool narrowAudio() const { return crossKeys_.empty(); }
  // Row `row` (of `width`) of one layer's audio keys or values into its float16 or int8 cache.
  void narrow(std::size_t layer, int row, int width, const float* from, bool keys);

  std::shared_ptr<const Model> model_;
  int audioPositions_ = 0;
  // Room left as the system gives it (not zeroed), so its pages are taken as they are first
  // written: the self-attention caches, sized for 448 tokens, cost what a window's text uses.
  class Unwritten {
   public:
    explicit Unwritten(std::size_t size) : data_(std::make_unique_for_overwrite<float[]>(size)) {}
    float* data() const { return data_.get(); }

   private:
    std::unique_ptr<float[]> data_;
  };
  std::vector<Unwritten> selfKeys_, selfValues_;             // per layer [448 × d]
  std::vector<std::vector<float>> crossKeys_, crossValues_;  // per layer [1500 × d], at f32
  // At f16 instead: per layer and head, keys [positions × hd], values [hd × positions]; at
  // int8 the same in bytes, with a scale per row (keys [heads × positions], values [heads × hd]).
  std::vector<std::vector<std::uint16_t>> halfKeys_, halfValues_;
  std::vector<std::vector<std::int8_t>> byteKeys_, byteValues_;
  std::vector<std::vector<float>> keyScales_, valueScales_;
  std::vector<float> audio_;  // setAudio's keys or values before they are narrowed, without a spare
  std::vector<float> x_, norm_, q_, k_, v_, attended_, out_, ffn_, scores_;
  mutable kernels::Tile tile_;  // scratch of the products, logits() among them
};

}  // namespace whisper
