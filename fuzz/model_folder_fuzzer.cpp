// Loading a Whisper model folder whose files may lie: a safetensors header with wrong offsets,
// shapes or types, a weights file cut short, a vocabulary or configuration that is not what it
// claims. whisper::Model::load must either throw ModelError or give a model whose every view lies
// inside its weights and matches its configuration.
//
// The base is a complete, tiny model (width 1, one layer each side, twelve tokens) made by
// tests/support/whisper_folder.h. The first input byte says what the rest of the input does to it:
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
#include "support/whisper_folder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Base {
  std::string config, generation, vocab, added, header, data;
  std::string safetensors() const {
    std::string file(8, '\0');
    const uint64_t length = header.size();
    std::memcpy(file.data(), &length, 8);
    return file + header + data;
  }
};

// The tensors' dtype: all float32, or float16 and bfloat16 by turns.
Base makeBase(bool halves) {
  namespace folder = testing_support::whisper_folder;
  const auto files = folder::files();
  const std::string weights = folder::safetensors(halves ? folder::halfTensorList() : folder::tensorList());
  uint64_t length = 0;
  std::memcpy(&length, weights.data(), 8);
  return {files.config, files.generation,          files.vocab,
          files.added,  weights.substr(8, length), weights.substr(8 + length)};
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
  } catch (const whisper::ModelError& error) {
    FUZZ_CHECK(!intact);
    // What a status passed, loading refuses only for what a status does not read: the
    // vocabulary, and the weights' values.
    const std::string what = error.what();
    FUZZ_CHECK(!inspected || what.find("tensor") == std::string::npos ||
               what.find("holds a weight that is not finite") != std::string::npos);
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
