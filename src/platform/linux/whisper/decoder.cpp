/*
 * Runs the text decoder's layers over tokens: token and position embeddings pass through
 * self-attention, attention to the audio and a feed-forward network, each adding its result to x_,
 * and a last norm leaves the rows in norm_ for the logits. setAudio must come first, since it
 * fills the audio keys and values and the audioPositions_ that the steps read. Tokens then go in
 * by forward, several for one decoder, or by step, one for each of several decoders, and their
 * keys and values land in the self-attention caches at their positions. A position is only
 * meaningful once the positions before it have been run, because attention reads every cached row
 * from 0 up to it. The work buffers belong to the decoder and are overwritten by each call.
 */
#include "decoder.h"

#include "convert.h"
#include "kernels.h"

#include <cblas.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace whisper {

// Sizes every cache for the model's maximum lengths and every work buffer for kMaxBatch rows, so
// later calls index into them without growing them. Which audio caches get filled here also
// records the precision: narrowAudio() and narrow() test for empty vectors rather than asking the
// model again.
Decoder::Decoder(std::shared_ptr<const Model> model) : model_(std::move(model)) {
  const Config& c = model_->config();
  const std::size_t d = static_cast<std::size_t>(c.width);
  const auto layers = static_cast<std::size_t>(c.decoderLayers);
  for (std::size_t l = 0; l < layers; ++l) {
    // One allocation per layer, with rows of the full width d in which the heads lie side by side.
    // The contents start indeterminate, so a row may be read only after a forward or step has
    // written it.
    selfKeys_.emplace_back(static_cast<std::size_t>(c.textPositions) * d);
    selfValues_.emplace_back(static_cast<std::size_t>(c.textPositions) * d);
  }
  const std::size_t audio = static_cast<std::size_t>(c.audioPositions) * d;
  if (model_->precision() == Precision::f32) {
    // Only f32 fills crossKeys_, which is what makes narrowAudio() false and selects the BLAS
    // paths.
    crossKeys_.assign(layers, std::vector<float>(audio));
    crossValues_ = crossKeys_;
  } else if (model_->precision() == Precision::f16) {
    // At reduced precision the audio's keys and values in float16 as well: half the
    // decoder's largest buffers, 37 of its 50 MB on base.
    halfKeys_.assign(layers, std::vector<std::uint16_t>(audio));
    halfValues_ = halfKeys_;
  } else {
    // At int8 in bytes: a quarter, and a quarter of what each step reads of them.
    byteKeys_.assign(layers, std::vector<std::int8_t>(audio));
    byteValues_ = byteKeys_;
    // A scale per block of each row, as the weights'.
    const std::size_t hd = d / static_cast<std::size_t>(c.decoderHeads);
    // Keys have one row of hd values per head and position. With 8 heads, 1500 positions and hd
    // 64, each row takes 2 blocks, so a layer holds 8 · 1500 · 2 = 24000 scales.
    keyScales_.assign(layers, std::vector<float>(static_cast<std::size_t>(c.decoderHeads * c.audioPositions) *
                                                 convert::stepBlocks(hd)));
    // Values are stored transposed, so there are d rows (heads · hd), each as long as the audio.
    // 1500 positions make (1500 + 31) / 32 = 47 blocks, the last of 28 values.
    valueScales_.assign(layers,
                        std::vector<float>(d * convert::stepBlocks(static_cast<std::size_t>(c.audioPositions))));
    // The vectors' 8-bit steps of the int8 rows, for as many decoders as step together, as wide
    // as the widest input (the feed-forward's, or the audio's positions).
    const auto widest = static_cast<std::size_t>(std::max({c.width, c.decoderFfn, c.audioPositions}));
    tile_.steps.resize(kMaxTogether * widest);
    tile_.scales.resize(kMaxTogether * convert::stepBlocks(widest));
  }
  for (auto* buffer : {&x_, &norm_, &q_, &k_, &v_, &attended_, &out_}) buffer->resize(kMaxBatch * d);
  ffn_.resize(kMaxBatch * static_cast<std::size_t>(c.decoderFfn));
  // attend needs one row of scores, but forward's matrix product writes a row per token for a
  // whole head, over text or audio positions, whichever is longer.
  scores_.resize(kMaxBatch * static_cast<std::size_t>(std::max(c.textPositions, c.audioPositions)));
}

// Fills the audio caches of every layer, replacing those of the previous audio. The f32 path keeps
// the products as they come, [positions × d]; the narrower paths rearrange them by head before
// converting. Only the first `positions` rows of features are read, and the stretch may be shorter
// than the model's maximum.
void Decoder::setAudio(std::span<const float> features, int positions, std::span<float> spare, kernels::Tile* tile) {
  const Config& c = model_->config();
  if (positions <= 0 || positions > c.audioPositions || features.size() < static_cast<std::size_t>(positions) * c.width)
    throw std::invalid_argument("decoder audio features out of range");
  // Steps take their row count from here, and the narrow caches are packed by this length, so it
  // has to match what is written below. Zero, the initial value, means no audio yet and makes
  // checkStep and forward throw.
  audioPositions_ = positions;
  const auto& layers = model_->weights().decoder;
  const int d = c.width, hd = d / c.decoderHeads;
  // The keys or values at float32, and the values transposed.
  const std::size_t size = static_cast<std::size_t>(positions) * static_cast<std::size_t>(d);
  // A spare that is too small is passed over, not an error. At f32 the products go straight to the
  // caches and no spare is needed.
  if (narrowAudio() && spare.size() < 2 * size) {
    // Grown to the model's longest stretch rather than this one, so a longer stretch later does
    // not allocate again.
    if (audio_.size() < 2 * size)
      audio_.resize(2 * static_cast<std::size_t>(c.audioPositions) * static_cast<std::size_t>(d));
    spare = audio_;
  }
  kernels::Tile& products = tile ? *tile : tile_;
  // The first half of the room takes a layer's keys and then its values, the second half the
  // transposed values. The keys are already narrowed when the values overwrite them.
  float* audio = spare.data();
  float* transposed = spare.data() + size;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (!narrowAudio()) {
      kernels::linear(layers[i].cross.key, features.data(), positions, crossKeys_[i].data(), products);
      kernels::linear(layers[i].cross.value, features.data(), positions, crossValues_[i].data(), products);
      continue;
    }
    // Keys head by head [positions × hd], values head by head transposed [hd × positions]:
    // each head's scores and sums are then products with contiguous rows.
    kernels::linear(layers[i].cross.key, features.data(), positions, audio, products);
    // Gathers head h's slice of each position into one contiguous block. With 100 positions and hd
    // 64, head 2 at position 5 becomes row 205, which starts at value 205 · 64 = 13120.
    for (int h = 0; h < c.decoderHeads; ++h)
      for (int j = 0; j < positions; ++j)
        narrow(i, h * positions + j, hd, audio + static_cast<std::size_t>(j) * d + h * hd, true);
    kernels::linear(layers[i].cross.value, features.data(), positions, audio, products);
    // Transposed 64 positions at a time, which stay in the cache while their columns are read.
    constexpr int kChunk = 64;
    // The last chunk may be short: 100 positions go as 0–63 and 64–99.
    for (int first = 0; first < positions; first += kChunk) {
      const int last = std::min(positions, first + kChunk);
      for (int column = 0; column < d; ++column)
        for (int j = first; j < last; ++j)
          transposed[static_cast<std::size_t>(column) * positions + j] =
              audio[static_cast<std::size_t>(j) * d + column];
    }
    // Row h · hd + k of the values is column h · hd + k of the layer's values.
    for (int row = 0; row < d; ++row)
      narrow(i, row, positions, transposed + static_cast<std::size_t>(row) * positions, false);
  }
}

// Converts one row into its place in the cache. Both the offset and the scale offset follow from
// `width`, so all rows of one layer's keys, or of its values, must be passed with the same width.
// At width 100 a row has 4 blocks: row 3 starts at value 300 and at scale 12.
void Decoder::narrow(std::size_t layer, int row, int width, const float* from, bool keys) {
  const std::size_t at = static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
  if (!halfKeys_.empty())
    return convert::floatToHalf(from, static_cast<std::size_t>(width),
                                (keys ? halfKeys_ : halfValues_)[layer].data() + at);
  convert::quantizeBlocks(from, static_cast<std::size_t>(width), (keys ? byteKeys_ : byteValues_)[layer].data() + at,
                          (keys ? keyScales_ : valueScales_)[layer].data() +
                              static_cast<std::size_t>(row) * convert::stepBlocks(static_cast<std::size_t>(width)));
}

// One head of the audio's attention from the float16 or int8 keys and values of setAudio.
void Decoder::attendAudio(int layer, int head, const float* query, float* out) {
  // Works on the packed layout that setAudio wrote: the head's keys times the query give a score
  // per position, and its transposed values times the softmaxed scores give the hd outputs.
  const Config& c = model_->config();
  const int hd = c.width / c.decoderHeads, positions = audioPositions_;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // Keys [positions × hd] and values [hd × positions] have the same size per head, so one offset
  // serves both. It uses the current audio length, as setAudio did, not the model's maximum.
  const auto block =
      static_cast<std::size_t>(head) * static_cast<std::size_t>(hd) * static_cast<std::size_t>(positions);
  const auto size = static_cast<std::size_t>(hd) * static_cast<std::size_t>(positions);
  const auto l = static_cast<std::size_t>(layer);
  // Wraps the head's part of the cache as a Matrix of spans, without copying it, so that the
  // weights' kernels can multiply by it.
  const auto cache = [&](bool keys) {
    if (!halfKeys_.empty())
      return Matrix{Precision::f16, {}, std::span((keys ? halfKeys_ : halfValues_)[l]).subspan(block, size), {}, {}};
    // Rows of hd (keys) or of the positions (values), a scale per block of each.
    const std::size_t rows = keys ? static_cast<std::size_t>(positions) : static_cast<std::size_t>(hd),
                      scales = rows * convert::stepBlocks(size / rows);
    // Scales per head differ between keys and values. With 100 positions and hd 64, keys have 100
    // rows of 2 blocks, 200 scales, and values 64 rows of 4 blocks, 256 scales.
    return Matrix{
        Precision::int8,
        {},
        {},
        std::span((keys ? byteKeys_ : byteValues_)[l]).subspan(block, size),
        std::span((keys ? keyScales_ : valueScales_)[l]).subspan(static_cast<std::size_t>(head) * scales, scales),
        true};
  };
  float* scores = scores_.data();
  kernels::matVecRows(cache(true), positions, hd, nullptr, {&query, 1}, {&scores, 1}, tile_);
  // The factor 1/√hd must be applied before the softmax. attend hands it to BLAS instead, as the
  // product's multiplier.
  for (int j = 0; j < positions; ++j) scores[j] *= scale;
  kernels::softmax(scores, positions);
  const float* weights = scores;
  // Row k of the transposed values holds component k at every position, so its product with the
  // weights is that component's weighted sum.
  kernels::matVecRows(cache(false), hd, positions, nullptr, {&weights, 1}, {&out, 1}, tile_);
}

// One head: softmax(q · Kᵀ · scale) · V over count rows of keys/values with row stride d.
void Decoder::attend(const float* query, const float* keys, const float* values, int count, float* out) {
  // keys and values point at the head's first column, and the stride d skips the other heads.
  // `count` limits what is seen: rows from count on are not read, which is what hides later tokens
  // in self-attention.
  const Config& c = model_->config();
  const int d = c.width, hd = d / c.decoderHeads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // With a beta of 0 the old scores are overwritten, not added to.
  cblas_sgemv(CblasRowMajor, CblasNoTrans, count, hd, scale, keys, d, query, 1, 0.0f, scores_.data(), 1);
  kernels::softmax(scores_.data(), count);
  // The transposed product sums the value rows, each weighted by its position's score, into hd
  // outputs.
  cblas_sgemv(CblasRowMajor, CblasTrans, count, hd, 1.0f, values, d, scores_.data(), 1, 0.0f, out, 1);
}

// Tests one step against its own decoder's state. An empty logits span passes, since it means that
// the caller wants the caches advanced without logits.
void Decoder::checkStep(const Step& s) const {
  const Config& c = model_->config();
  if (s.position < 0 || s.position >= c.textPositions || audioPositions_ == 0)
    throw std::invalid_argument("decoder step out of range");
  if (s.token < 0 || s.token >= c.vocabSize) throw std::invalid_argument("token out of range");
  if (!s.logits.empty() && s.logits.size() < static_cast<std::size_t>(c.vocabSize))
    throw std::invalid_argument("logits row out of range");
}

void Decoder::step(int token, int position, std::span<float> logits) {
  // In a group an empty row means no logits; here they are the purpose of the call, so it is
  // refused.
  if (logits.empty()) throw std::invalid_argument("logits row out of range");
  const Step s{this, token, position, logits};
  step({&s, 1});
}

// Checks every step before running one, so an invalid argument throws with all the decoders'
// caches as they were.
void Decoder::step(std::span<const Step> steps) {
  if (steps.empty() || steps.size() > static_cast<std::size_t>(kMaxTogether))
    throw std::invalid_argument("decoders stepping together out of range");
  for (const Step& s : steps) {
    // The null test comes first, and the first step is also the front, so front().decoder has been
    // found non-null before it is followed. The models are compared by pointer: two loads of the
    // same weights do not count as one model.
    if (!s.decoder || s.decoder->model_ != steps.front().decoder->model_)
      throw std::invalid_argument("decoders stepping together need one model");
    s.decoder->checkStep(s);
  }
  stepLayers(steps);
  const Config& c = steps.front().decoder->model_->config();
  // Packs together the decoders that want logits. If the first and third of three ask for them,
  // rows ends at 2 and the third takes slot 1.
  std::array<const float*, kMaxTogether> in{};
  std::array<float*, kMaxTogether> out{};
  std::size_t rows = 0;
  for (const Step& s : steps)
    if (!s.logits.empty()) {
      in[rows] = s.decoder->norm_.data();
      out[rows++] = s.logits.data();
    }
  // The token embedding is also the output projection: a token's logit is the product of its
  // embedding row with the normalised state.
  kernels::matVecRows(steps.front().decoder->model_->weights().tokenEmbedding, c.vocabSize, c.width, nullptr,
                      std::span(in).first(rows), std::span(out).first(rows), steps.front().decoder->tile_);
}

// The single-token forward, for each decoder in turn where a decoder's own buffers are
// concerned and for all at once where the weights are read.
void Decoder::stepLayers(std::span<const Step> steps) {
  // Takes the model from the first decoder, relying on step having checked that all share it. Each
  // decoder uses row 0 of its own buffers.
  const Model& model = *steps.front().decoder->model_;
  const Config& c = model.config();
  const Weights& w = model.weights();
  const int d = c.width, heads = c.decoderHeads, hd = d / heads;
  const std::size_t n = steps.size();
  std::array<const float*, kMaxTogether> in{};
  std::array<float*, kMaxTogether> out{};
  // in[i] = the decoder's `from` buffer, out[i] = its `to`, then the product of `layer`.
  const auto product = [&](const Linear& layer, auto from, auto to) {
    for (std::size_t i = 0; i < n; ++i) {
      in[i] = from(*steps[i].decoder, steps[i]);
      out[i] = to(*steps[i].decoder, steps[i]);
    }
    // The first decoder's tile_ is the scratch for the whole group, whatever the others hold.
    kernels::linearRows(layer, std::span(in).first(n), std::span(out).first(n), steps.front().decoder->tile_);
  };
  const auto buffer = [](std::vector<float> Decoder::*member) {
    return [member](Decoder& decoder, const Step&) { return (decoder.*member).data(); };
  };
  const auto each = [&](auto f) {
    for (const Step& s : steps) f(*s.decoder, s);
  };

  each([&](Decoder& self, const Step& s) {
    const float* position = w.textPositions.data() + static_cast<std::size_t>(s.position) * d;
    w.tokenEmbedding.row(s.token, d, self.x_.data());
    for (int j = 0; j < d; ++j) self.x_[static_cast<std::size_t>(j)] += position[j];
  });
  for (std::size_t li = 0; li < w.decoder.size(); ++li) {
    const DecoderLayer& l = w.decoder[li];
    // Gives the row of layer li's cache at the step's position, so that keys and values are
    // written straight into place. Decoders in a group may be at different positions.
    const auto cacheRow = [li, d](std::vector<Unwritten> Decoder::*cache) {
      return [li, d, cache](Decoder& self, const Step& s) {
        return (self.*cache)[li].data() + static_cast<std::size_t>(s.position) * d;
      };
    };

    each([&](Decoder& self, const Step&) {
      kernels::layerNorm(l.attentionNorm, self.x_.data(), 1, d, self.norm_.data());
    });
    product(l.attention.query, buffer(&Decoder::norm_), buffer(&Decoder::q_));
    // Keys and values go into the cache before attention runs, because a token attends to itself
    // as well.
    product(l.attention.key, buffer(&Decoder::norm_), cacheRow(&Decoder::selfKeys_));
    product(l.attention.value, buffer(&Decoder::norm_), cacheRow(&Decoder::selfValues_));
    // Position p reads rows 0 to p, p + 1 of them: the first token, at position 0, sees only its
    // own row.
    each([&](Decoder& self, const Step& s) {
      for (int h = 0; h < heads; ++h)
        self.attend(self.q_.data() + h * hd, self.selfKeys_[li].data() + h * hd, self.selfValues_[li].data() + h * hd,
                    s.position + 1, self.attended_.data() + h * hd);
    });
    product(l.attention.output, buffer(&Decoder::attended_), buffer(&Decoder::out_));
    // The sublayer's output is added to x_, which carries the running state; norm_ held only the
    // normalised copy.
    each([&](Decoder& self, const Step&) {
      kernels::add(self.x_.data(), self.out_.data(), static_cast<std::size_t>(d));
    });

    each([&](Decoder& self, const Step&) { kernels::layerNorm(l.crossNorm, self.x_.data(), 1, d, self.norm_.data()); });
    product(l.cross.query, buffer(&Decoder::norm_), buffer(&Decoder::q_));
    // Writes over attended_, whose self-attention result has already passed through the output
    // projection.
    each([&](Decoder& self, const Step&) {
      for (int h = 0; h < heads; ++h)
        if (!self.narrowAudio())
          self.attend(self.q_.data() + h * hd, self.crossKeys_[li].data() + h * hd,
                      self.crossValues_[li].data() + h * hd, self.audioPositions_, self.attended_.data() + h * hd);
        else
          self.attendAudio(static_cast<int>(li), h, self.q_.data() + h * hd, self.attended_.data() + h * hd);
    });
    product(l.cross.output, buffer(&Decoder::attended_), buffer(&Decoder::out_));
    each([&](Decoder& self, const Step&) {
      kernels::add(self.x_.data(), self.out_.data(), static_cast<std::size_t>(d));
    });

    each([&](Decoder& self, const Step&) { kernels::layerNorm(l.ffnNorm, self.x_.data(), 1, d, self.norm_.data()); });
    product(l.fc1, buffer(&Decoder::norm_), buffer(&Decoder::ffn_));
    each([&](Decoder& self, const Step&) { kernels::gelu(self.ffn_.data(), static_cast<std::size_t>(c.decoderFfn)); });
    product(l.fc2, buffer(&Decoder::ffn_), buffer(&Decoder::out_));
    each([&](Decoder& self, const Step&) {
      kernels::add(self.x_.data(), self.out_.data(), static_cast<std::size_t>(d));
    });
  }
  // The result stays in row 0 of norm_, where step and logits(0) read it.
  each([&](Decoder& self, const Step&) { kernels::layerNorm(w.decoderNorm, self.x_.data(), 1, d, self.norm_.data()); });
}

// Does for n tokens of one decoder what stepLayers does for one token of several, with rows [n ×
// d] in the same buffers. Cached rows before `start` are used as they stand, so they must belong
// to the text being continued.
void Decoder::forward(std::span<const int> tokens, int start) {
  const Config& c = model_->config();
  const Weights& w = model_->weights();
  const int n = static_cast<int>(tokens.size()), d = c.width, heads = c.decoderHeads, hd = d / heads;
  if (n <= 0 || n > kMaxBatch || start < 0 || start + n > c.textPositions || audioPositions_ == 0)
    throw std::invalid_argument("decoder step out of range");
  if (n == 1) {
    // The path of a step, so that forward and logits(0) give what step gives.
    const Step s{this, tokens[0], start, {}};
    // The empty logits span passes this check; the token still has to be tested here, since the
    // loop below is not reached.
    checkStep(s);
    stepLayers({&s, 1});
    return;
  }
  const std::size_t size = static_cast<std::size_t>(n) * d;

  for (int i = 0; i < n; ++i) {
    // All tokens are tested before the first layer runs, so a bad one throws with the
    // self-attention caches unchanged, though x_ may be partly filled.
    if (tokens[i] < 0 || tokens[i] >= c.vocabSize) throw std::invalid_argument("token out of range");
    const float* position = w.textPositions.data() + static_cast<std::size_t>(start + i) * d;
    float* x = x_.data() + static_cast<std::size_t>(i) * d;
    w.tokenEmbedding.row(tokens[i], d, x);
    for (int j = 0; j < d; ++j) x[j] += position[j];
  }

  for (std::size_t li = 0; li < w.decoder.size(); ++li) {
    const DecoderLayer& l = w.decoder[li];
    float* keys = selfKeys_[li].data();
    float* values = selfValues_[li].data();

    kernels::layerNorm(l.attentionNorm, x_.data(), n, d, norm_.data());
    kernels::linear(l.attention.query, norm_.data(), n, q_.data(), tile_);
    // Keys and values of all n tokens are cached at once, later ones included, so the row limit in
    // the loop below has to keep the order.
    kernels::linear(l.attention.key, norm_.data(), n, keys + static_cast<std::size_t>(start) * d, tile_);
    kernels::linear(l.attention.value, norm_.data(), n, values + static_cast<std::size_t>(start) * d, tile_);
    // Token i sees start + i + 1 rows. With start 4 and 3 tokens these are 5, 6 and 7 rows, so
    // none attends to a token after it.
    for (int i = 0; i < n; ++i)
      for (int h = 0; h < heads; ++h)
        attend(q_.data() + static_cast<std::size_t>(i) * d + h * hd, keys + h * hd, values + h * hd, start + i + 1,
               attended_.data() + static_cast<std::size_t>(i) * d + h * hd);
    kernels::linear(l.attention.output, attended_.data(), n, out_.data(), tile_);
    kernels::add(x_.data(), out_.data(), size);

    kernels::layerNorm(l.crossNorm, x_.data(), n, d, norm_.data());
    kernels::linear(l.cross.query, norm_.data(), n, q_.data(), tile_);
    // Every row attends to the same audio: one pass over its keys and values per head.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    // The float16 and int8 caches go through kernels that take one query here, so each token reads
    // each head's keys and values anew.
    if (narrowAudio())
      for (int i = 0; i < n; ++i)
        for (int h = 0; h < heads; ++h)
          attendAudio(static_cast<int>(li), h, q_.data() + static_cast<std::size_t>(i) * d + h * hd,
                      attended_.data() + static_cast<std::size_t>(i) * d + h * hd);
    for (int h = 0; h < heads && !narrowAudio(); ++h) {
      // Query rows times transposed keys give scores [n × positions], packed without gaps. The
      // strides of d step over the other heads' columns in q_ and the keys.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, audioPositions_, hd, scale, q_.data() + h * hd, d,
                  crossKeys_[li].data() + h * hd, d, 0.0f, scores_.data(), audioPositions_);
      // Each token's scores are normalised apart, so its weights over the audio sum to 1.
      for (int i = 0; i < n; ++i)
        kernels::softmax(scores_.data() + static_cast<std::size_t>(i) * audioPositions_, audioPositions_);
      // Writes only head h's hd columns of each row in attended_; after the last head the rows are
      // complete.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, hd, audioPositions_, 1.0f, scores_.data(),
                  audioPositions_, crossValues_[li].data() + h * hd, d, 0.0f, attended_.data() + h * hd, d);
    }
    kernels::linear(l.cross.output, attended_.data(), n, out_.data(), tile_);
    kernels::add(x_.data(), out_.data(), size);

    kernels::layerNorm(l.ffnNorm, x_.data(), n, d, norm_.data());
    kernels::linear(l.fc1, norm_.data(), n, ffn_.data(), tile_);
    kernels::gelu(ffn_.data(), static_cast<std::size_t>(n) * c.decoderFfn);
    kernels::linear(l.fc2, ffn_.data(), n, out_.data(), tile_);
    kernels::add(x_.data(), out_.data(), size);
  }
  // All n rows are normalised, so logits can be asked for any token of the batch. Rows from n on
  // still hold what earlier calls left.
  kernels::layerNorm(w.decoderNorm, x_.data(), n, d, norm_.data());
}

void Decoder::logits(int row, std::span<float> out) const {
  const Config& c = model_->config();
  if (row < 0 || row >= kMaxBatch || out.size() < static_cast<std::size_t>(c.vocabSize))
    throw std::invalid_argument("logits row out of range");
  // Row r belongs to the token at start + r of the last forward; after a step only row 0 is
  // current.
  const float* in = norm_.data() + static_cast<std::size_t>(row) * c.width;
  float* to = out.data();
  kernels::matVecRows(model_->weights().tokenEmbedding, c.vocabSize, c.width, nullptr, {&in, 1}, {&to, 1}, tile_);
}

void Decoder::logits(int first, int count, std::span<float> out) const {
  const Config& c = model_->config();
  // A single row takes the same kernel as step.
  if (count == 1) return logits(first, out);
  if (first < 0 || count < 1 || first + count > kMaxBatch ||
      out.size() < static_cast<std::size_t>(count) * static_cast<std::size_t>(c.vocabSize))
    throw std::invalid_argument("logits rows out of range");
  // The rows are consecutive in norm_, so they go in as one block, and row first + i has its
  // logits from out[i · vocab] on.
  kernels::product(model_->weights().tokenEmbedding, c.vocabSize, c.width,
                   norm_.data() + static_cast<std::size_t>(first) * c.width, count, out.data(), false, tile_);
}

}  // namespace whisper
