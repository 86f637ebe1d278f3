// Loading a Whisper model folder whose files may lie: a safetensors header with wrong offsets,
// shapes or types, a weights file cut short, a vocabulary or configuration that is not what it
// claims. whisper::Model::load must either throw ModelError or give a model whose every view lies
// inside its weights and matches its configuration.
//
// The base is a complete, tiny model (width 1, one layer each side, twelve tokens) made here. The
// first input byte says what the rest of the input does to it:
//   0-4  replaces config.json, generation_config.json, model.safetensors, vocab.json or
//        added_tokens.json (an empty rest keeps the base: that model must load)
//   5    replaces the safetensors header's JSON, keeping the data after it
//   6    cuts model.safetensors to the length the next two bytes give (little-endian)
//   7    the base with its tensors in float16 and bfloat16 by turns, the rest (if any) replacing
//        that file's header JSON: a header may lie about such a tensor's size or type
// and the first byte / 8 % 3 the precision it is loaded at (float32, float16, int8).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.h"
#include "platform/linux/whisper/model.h"
#include "platform/utf8.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kWidth = 1, kMels = 1, kFfn = 1, kVocab = 12, kAudio = 1500, kText = 4;

struct Base {
  std::string config, generation, vocab, added, header, data;
  std::string safetensors() const {
    std::string file(8, '\0');
    const uint64_t length = header.size();
    std::memcpy(file.data(), &length, 8);
    return file + header + data;
  }
};

// The tensors Model::load reads for this configuration, with their shapes.
std::vector<std::pair<std::string, std::vector<int64_t>>> tensorList() {
  std::vector<std::pair<std::string, std::vector<int64_t>>> t;
  const auto norm = [&](const std::string& p) {
    t.push_back({p + ".weight", {kWidth}});
    t.push_back({p + ".bias", {kWidth}});
  };
  const auto linear = [&](const std::string& p, int in, int out, bool bias = true) {
    t.push_back({p + ".weight", {out, in}});
    if (bias) t.push_back({p + ".bias", {out}});
  };
  const auto attention = [&](const std::string& p) {
    linear(p + ".q_proj", kWidth, kWidth);
    linear(p + ".k_proj", kWidth, kWidth, false);
    linear(p + ".v_proj", kWidth, kWidth);
    linear(p + ".out_proj", kWidth, kWidth);
  };
  t.push_back({"model.encoder.conv1.weight", {kWidth, kMels, 3}});
  t.push_back({"model.encoder.conv1.bias", {kWidth}});
  t.push_back({"model.encoder.conv2.weight", {kWidth, kWidth, 3}});
  t.push_back({"model.encoder.conv2.bias", {kWidth}});
  t.push_back({"model.encoder.embed_positions.weight", {kAudio, kWidth}});
  norm("model.encoder.layers.0.self_attn_layer_norm");
  attention("model.encoder.layers.0.self_attn");
  norm("model.encoder.layers.0.final_layer_norm");
  linear("model.encoder.layers.0.fc1", kWidth, kFfn);
  linear("model.encoder.layers.0.fc2", kFfn, kWidth);
  norm("model.encoder.layer_norm");
  t.push_back({"model.decoder.embed_tokens.weight", {kVocab, kWidth}});
  t.push_back({"model.decoder.embed_positions.weight", {kText, kWidth}});
  norm("model.decoder.layers.0.self_attn_layer_norm");
  attention("model.decoder.layers.0.self_attn");
  norm("model.decoder.layers.0.encoder_attn_layer_norm");
  attention("model.decoder.layers.0.encoder_attn");
  norm("model.decoder.layers.0.final_layer_norm");
  linear("model.decoder.layers.0.fc1", kWidth, kFfn);
  linear("model.decoder.layers.0.fc2", kFfn, kWidth);
  norm("model.decoder.layer_norm");
  return t;
}

// The tensors' dtype: all float32, or float16 and bfloat16 by turns.
Base makeBase(bool halves) {
  Base b;
  b.config = json{
      {"model_type", "whisper"},
      {"num_mel_bins", kMels},
      {"d_model", kWidth},
      {"encoder_layers", 1},
      {"decoder_layers", 1},
      {"encoder_attention_heads", 1},
      {"decoder_attention_heads", 1},
      {"encoder_ffn_dim", kFfn},
      {"decoder_ffn_dim", kFfn},
      {"vocab_size", kVocab},
      {"max_source_positions", kAudio},
      {"max_target_positions",
       kText}}.dump();
  b.generation = json{{"lang_to_id", {{"<|en|>", 4}}}, {"suppress_tokens", {1}}, {"begin_suppress_tokens", {2}}}.dump();
  b.vocab = json{
      {"a", 0},
      {"\xC4\xA0"
       "b",
       1}}.dump();  // "Ġb": " b" in byte-level BPE
  b.added = json{{"<|endoftext|>", 2}, {"<|startoftranscript|>", 3}, {"<|en|>", 4},
                 {"<|translate|>", 5}, {"<|transcribe|>", 6},        {"<|startofprev|>", 7},
                 {"<|nospeech|>", 8},  {"<|notimestamps|>", 9},      {"<|0.00|>", 10},
                 {"<|0.02|>", 11}}
                .dump();
  json header = json::object();
  uint64_t offset = 0;
  for (const auto& [name, shape] : tensorList()) {
    uint64_t count = 1;
    for (const auto d : shape) count *= uint64_t(d);
    const bool bfloat = halves && header.size() % 2 == 1;
    const uint64_t size = halves ? 2 : 4;
    header[name] = {{"dtype", halves ? (bfloat ? "BF16" : "F16") : "F32"},
                    {"shape", shape},
                    {"data_offsets", {offset, offset + size * count}}};
    for (uint64_t i = 0; i < count; ++i) {
      const float value = 0.25f * float(i % 7) - 0.5f;
      uint32_t bits = 0;
      std::memcpy(&bits, &value, 4);
      // The same values in 16 bits: these few are exact in both (sign, exponent, top mantissa bits).
      const uint16_t half =
          bfloat ? uint16_t(bits >> 16)
                 : uint16_t(((bits >> 16) & 0x8000) |
                            (value == 0 ? 0 : ((((bits >> 23) & 0xff) - 112) << 10) | ((bits >> 13) & 0x3ff)));
      if (halves)
        b.data.append(reinterpret_cast<const char*>(&half), 2);
      else
        b.data.append(reinterpret_cast<const char*>(&value), 4);
    }
    offset += size * count;
  }
  b.header = header.dump();
  b.header.append((8 - b.header.size() % 8) % 8, ' ');  // the data starts aligned for floats
  return b;
}

const std::vector<std::string> kFiles = {"config.json", "generation_config.json", "model.safetensors", "vocab.json",
                                         "added_tokens.json"};

struct Folder {
  fs::path path;
  Folder() {
    const fs::path root = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = root / ("pellix-fuzz-model-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path / name, std::ios::binary | std::ios::trunc) << bytes;
  }
};

// Reads every float a view shows, so a view past its mapping faults here.
float touch(std::span<const float> view) {
  float sum = 0;
  for (const float v : view) sum += v;
  return sum;
}

// The same for a weight matrix of `columns` at whatever precision it is held.
float touch(const whisper::Matrix& m, int columns, whisper::Precision precision) {
  FUZZ_CHECK(m.precision == precision && columns > 0 && m.size() % size_t(columns) == 0);
  if (precision == whisper::Precision::int8) FUZZ_CHECK(m.scale.size() == m.size() / size_t(columns));
  std::vector<float> row(static_cast<size_t>(columns));
  float sum = 0;
  for (size_t r = 0; r < m.size() / size_t(columns); ++r) {
    m.row(int(r), columns, row.data());
    sum += touch(row);
  }
  return sum;
}

void checkLoaded(const whisper::Model& model, whisper::Precision precision) {
  const whisper::Config& c = model.config();
  const whisper::Weights& w = model.weights();
  const auto d = size_t(c.width);
  FUZZ_CHECK(w.conv1.size() == d * size_t(c.melBins) * 3);
  FUZZ_CHECK(w.conv2.size() == d * d * 3);
  FUZZ_CHECK(w.audioPositions.size() == size_t(c.audioPositions) * d);
  FUZZ_CHECK(w.tokenEmbedding.size() == size_t(c.vocabSize) * d);
  FUZZ_CHECK(w.textPositions.size() == size_t(c.textPositions) * d);
  FUZZ_CHECK(w.encoder.size() == size_t(c.encoderLayers));
  FUZZ_CHECK(w.decoder.size() == size_t(c.decoderLayers));
  volatile float sum = touch(w.conv1) + touch(w.conv2) + touch(w.audioPositions) +
                       touch(w.tokenEmbedding, c.width, precision) + touch(w.textPositions) +
                       touch(w.encoderNorm.weight) + touch(w.decoderNorm.bias);
  for (const auto& layer : w.encoder) {
    FUZZ_CHECK(layer.fc1.weight.size() == size_t(layer.fc1.in) * size_t(layer.fc1.out));
    FUZZ_CHECK(layer.attention.key.bias.empty());
    sum = sum + touch(layer.fc1.weight, layer.fc1.in, precision) + touch(layer.fc2.weight, layer.fc2.in, precision) +
          touch(layer.attention.output.weight, c.width, precision);
  }
  for (const auto& layer : w.decoder) {
    FUZZ_CHECK(layer.cross.query.weight.size() == d * d);
    sum = sum + touch(layer.cross.value.weight, c.width, precision) + touch(layer.fc2.bias);
  }
  (void)sum;

  const whisper::Tokenizer& tokens = model.tokenizer();
  FUZZ_CHECK(tokens.size() == c.vocabSize);
  std::vector<int> all(size_t(tokens.size()));
  for (int i = 0; i < tokens.size(); ++i) all[size_t(i)] = i;
  const std::string text = tokens.decode(all);
  FUZZ_CHECK(platform::validUtf8(text) == text);
  FUZZ_CHECK(!model.languages().empty());
  for (const auto& code : model.languages()) {
    const int token = model.languageToken(code);
    FUZZ_CHECK(token > tokens.special().endOfText && token < tokens.special().timestampBegin);
  }
  for (const int t : model.suppressTokens()) FUZZ_CHECK(t >= 0 && t < c.vocabSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Base base = makeBase(false);
  static const Base halves = makeBase(true);
  static const Folder folder;
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> files = {base.config, base.generation, base.safetensors(), base.vocab, base.added};
  const unsigned mode = data[0] % 8;
  const auto precision = whisper::Precision(data[0] / 8 % 3);
  bool intact = false;
  if (mode < 5) {
    intact = rest.empty();
    if (!intact) files[mode] = rest;
  } else if (mode == 5) {
    Base lying = base;
    lying.header = rest;
    files[2] = lying.safetensors();
  } else if (mode == 7) {
    Base lying = halves;
    intact = rest.empty();
    if (!intact) lying.header = rest;
    files[2] = lying.safetensors();
  } else {
    const size_t cut = rest.size() >= 2 ? (uint8_t(rest[0]) | size_t(uint8_t(rest[1])) << 8) : 0;
    files[2].resize(std::min(files[2].size(), cut));
  }
  for (size_t i = 0; i < kFiles.size(); ++i) folder.write(kFiles[i], files[i]);

  // What a status reads: ModelError or the languages, whatever the folder holds.
  std::optional<std::vector<std::string>> inspected;
  try {
    inspected = whisper::Model::inspect(folder.path);
  } catch (const whisper::ModelError&) {
    FUZZ_CHECK(!intact);
  }

  std::shared_ptr<const whisper::Model> model;
  try {
    model = whisper::Model::load(folder.path, precision);
  } catch (const whisper::ModelError&) {
    FUZZ_CHECK(!intact);
    return 0;
  }
  FUZZ_CHECK(model);
  checkLoaded(*model, precision);
  // A folder that loads passes the status's reading too, with the same languages.
  FUZZ_CHECK(inspected);
  auto languages = model->languages();
  std::sort(languages.begin(), languages.end());
  std::sort(inspected->begin(), inspected->end());
  FUZZ_CHECK(*inspected == languages);
  return 0;
}
