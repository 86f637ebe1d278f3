#pragma once

#include "error.h"
#include "mapped_file.h"
#include "tokenizer.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace whisper {

struct Config {
  int melBins = 0;
  int width = 0;  // d_model
  int encoderLayers = 0;
  int decoderLayers = 0;
  int encoderHeads = 0;
  int decoderHeads = 0;
  int encoderFfn = 0;
  int decoderFfn = 0;
  int vocabSize = 0;
  int audioPositions = 0;  // encoder positions for 30 s (1500)
  int textPositions = 0;   // decoder positions (448)
};

// How the weight matrices are held in memory; norms, biases, positions and the convolutions
// stay float32 whatever the choice.
enum class Precision { f32, f16, int8 };

// The precision a model of that width (d_model) is held at unless one is asked for, in the file
// mode or live. Files at f16: on base it gave float32's every next-token choice on the quality
// bench's clean speech in 12 languages, where int8 changed 3.3 % of them, and at int8 base and
// small moved languages' word error rates by more than the choice rule's 0.3 points (either
// way, most of them worse). A scale per block of 32 in the decoder's weights halved the groups
// and languages more than 1 point worse on base (20 of 39 to 10) but left 10 on base and 9 on
// small. Medium and large-v3-turbo likewise (int8 with a scale per row, against f16, on the
// quality bench's language groups: medium 0.7 and 1.9 points worse on clean speech in other
// languages and in Chinese and Japanese, turbo 0.5 on the twelve languages' voices). Live at int8
// for base and small, whose two listeners must keep up on 2 cores; else f16 (turbo's keep up at
// neither).
Precision defaultPrecision(int width, bool live);

// A weight matrix [rows, columns] at one precision: float32 or float16 values, or int8 values
// that times their scale give the weights (symmetric). An int8 scale is one per block of
// convert::kStepBlock columns of a row where the matrix meets a vector at a time (the decoder's
// steps), which keeps a block's small weights from the steps of its row's largest; one per row
// where it meets many rows at once in oneDNN's integer product (the encoder's), which takes no
// other.
struct Matrix {
  Precision precision = Precision::f32;
  std::span<const float> f32;
  std::span<const std::uint16_t> f16;  // IEEE half bits
  std::span<const std::int8_t> int8;
  std::span<const float> scale;  // int8 only: [rows], or [rows × blocks] when blocks
  bool blocks = false;

  static Matrix floats(std::span<const float> values) { return {Precision::f32, values, {}, {}, {}}; }
  std::size_t size() const;  // elements
  // Row r widened to float32 into out[columns].
  void row(int r, int columns, float* out) const;
};

struct Linear {
  Matrix weight;                // [out, in]
  std::span<const float> bias;  // [out], empty when the layer has none
  int in = 0;
  int out = 0;
};

struct Norm {
  std::span<const float> weight;
  std::span<const float> bias;
};

struct Attention {
  Linear query, key, value, output;
};

struct EncoderLayer {
  Norm attentionNorm;
  Attention attention;
  Norm ffnNorm;
  Linear fc1, fc2;
};

struct DecoderLayer {
  Norm attentionNorm;
  Attention attention;
  Norm crossNorm;
  Attention cross;
  Norm ffnNorm;
  Linear fc1, fc2;
};

// Views into the mapped file, or into the model's converted copies; nothing here owns them.
struct Weights {
  std::span<const float> conv1, conv1Bias;  // [d, mels, 3]
  std::span<const float> conv2, conv2Bias;  // [d, d, 3]
  std::span<const float> audioPositions;    // [1500, d]
  std::vector<EncoderLayer> encoder;
  Norm encoderNorm;
  Matrix tokenEmbedding;                 // [vocab, d], also the output projection
  std::span<const float> textPositions;  // [448, d]
  std::vector<DecoderLayer> decoder;
  Norm decoderNorm;
};

// What Model::load converted; each buffer stays where it is once filled.
struct ConvertedWeights {
  std::vector<std::vector<float>> floats;
  std::vector<std::vector<std::uint16_t>> halves;
  std::vector<std::vector<std::int8_t>> bytes;
};

// A loaded Whisper model, shared by every decoder that holds the pointer, plus its
// configuration and vocabulary. Immutable after load. Float32 tensors the file holds are read
// in place from the read-only mapping when float32 is asked for; anything converted (to float16
// or int8, or widened from the file's float16 or bfloat16) is copied once at load, and the
// mapping is let go of when nothing points into it.
class Model {
 public:
  // Loads the Hugging Face layout of an openai/whisper-* model from folder. Throws
  // ModelError with a short user-readable text on any missing or inconsistent file.
  static std::shared_ptr<const Model> load(const std::filesystem::path& folder, Precision precision = Precision::f32);
  // The folder's config.json alone, checked as load() checks it.
  static Config readConfig(const std::filesystem::path& folder);
  // The files load() reads, relative to the folder.
  static std::vector<std::string> requiredFiles();
  // What a status needs, without loading: the folder's language codes, once its files are
  // there, config.json and the languages are checked as load() checks them (but against no
  // vocabulary) and the weights' header as load() checks it (every tensor there, of its type
  // and shape, inside the file; the values themselves are read only by loading). Throws ModelError.
  static std::vector<std::string> inspect(const std::filesystem::path& folder);

  bool hasLanguage(std::string_view code) const;
  // Language codes ("en", "de", …) in the order of their token ids.
  std::vector<std::string> languages() const;
  // The token of a language code, -1 when the model has none.
  int languageToken(std::string_view code) const;

  const Config& config() const { return config_; }
  Precision precision() const { return precision_; }
  const Weights& weights() const { return weights_; }
  const Tokenizer& tokenizer() const { return *tokenizer_; }
  // generation_config.json's suppress_tokens and begin_suppress_tokens, checked to be in range.
  const std::vector<int>& suppressTokens() const { return suppress_; }
  const std::vector<int>& beginSuppressTokens() const { return beginSuppress_; }

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

 private:
  Model() = default;

  Config config_;
  Precision precision_ = Precision::f32;
  std::unique_ptr<MappedFile> file_;
  ConvertedWeights converted_;
  Weights weights_;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::map<std::string, int, std::less<>> languages_;  // code -> token
  std::vector<int> suppress_;
  std::vector<int> beginSuppress_;
};

}  // namespace whisper
