#pragma once

#include "error.h"
#include "mapped_file.h"
#include "tokenizer.h"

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

struct Linear {
    std::span<const float> weight;  // [out, in]
    std::span<const float> bias;    // [out], empty when the layer has none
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

// Views into the mapped weights; nothing here owns or copies them.
struct Weights {
    std::span<const float> conv1, conv1Bias;  // [d, mels, 3]
    std::span<const float> conv2, conv2Bias;  // [d, d, 3]
    std::span<const float> audioPositions;    // [1500, d]
    std::vector<EncoderLayer> encoder;
    Norm encoderNorm;
    std::span<const float> tokenEmbedding;  // [vocab, d], also the output projection
    std::span<const float> textPositions;   // [448, d]
    std::vector<DecoderLayer> decoder;
    Norm decoderNorm;
};

// A loaded Whisper model: weights memory-mapped read-only and shared by every decoder that
// holds the pointer, plus its configuration and vocabulary. Immutable after load.
class Model {
public:
    // Loads the Hugging Face layout of an openai/whisper-* model from folder. Throws
    // ModelError with a short user-readable text on any missing or inconsistent file.
    static std::shared_ptr<const Model> load(const std::filesystem::path& folder);
    // The files load() reads, relative to the folder.
    static std::vector<std::string> requiredFiles();

    bool hasLanguage(std::string_view code) const;
    // Language codes ("en", "de", …) in the order of their token ids.
    std::vector<std::string> languages() const;
    // The token of a language code, -1 when the model has none.
    int languageToken(std::string_view code) const;

    const Config& config() const { return config_; }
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
    std::unique_ptr<MappedFile> file_;
    Weights weights_;
    std::unique_ptr<Tokenizer> tokenizer_;
    std::map<std::string, int, std::less<>> languages_;  // code -> token
    std::vector<int> suppress_;
    std::vector<int> beginSuppress_;
};

}  // namespace whisper
