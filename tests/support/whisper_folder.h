#pragma once

// A complete Whisper model folder made in memory for a tiny configuration (one layer each side,
// twelve tokens, a width of one by default): it loads as a model, and a test or fuzzer can make
// any of its files lie. The tensors' values are a few that float32, float16 and bfloat16 hold
// exactly.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support::whisper_folder {

constexpr int kVocab = 12, kAudio = 1500;

struct Dimensions {
  int width = 1, mels = 1, ffn = 1, text = 4;
};

struct Tensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::string dtype = "F32";
  // The value of element i, as float32 (converted to the tensor's dtype when written).
  std::function<float(std::size_t)> value = [](std::size_t i) { return 0.25f * float(i % 7) - 0.5f; };
};

// The tensors a model of these dimensions has, with their shapes, all float32.
inline std::vector<Tensor> tensorList(const Dimensions& d = {}) {
  std::vector<Tensor> t;
  const auto add = [&](std::string name, std::vector<std::int64_t> shape) {
    Tensor tensor;
    tensor.name = std::move(name);
    tensor.shape = std::move(shape);
    t.push_back(std::move(tensor));
  };
  const auto norm = [&](const std::string& p) {
    add(p + ".weight", {d.width});
    add(p + ".bias", {d.width});
  };
  const auto linear = [&](const std::string& p, int in, int out, bool bias = true) {
    add(p + ".weight", {out, in});
    if (bias) add(p + ".bias", {out});
  };
  const auto attention = [&](const std::string& p) {
    linear(p + ".q_proj", d.width, d.width);
    linear(p + ".k_proj", d.width, d.width, false);
    linear(p + ".v_proj", d.width, d.width);
    linear(p + ".out_proj", d.width, d.width);
  };
  add("model.encoder.conv1.weight", {d.width, d.mels, 3});
  add("model.encoder.conv1.bias", {d.width});
  add("model.encoder.conv2.weight", {d.width, d.width, 3});
  add("model.encoder.conv2.bias", {d.width});
  add("model.encoder.embed_positions.weight", {kAudio, d.width});
  norm("model.encoder.layers.0.self_attn_layer_norm");
  attention("model.encoder.layers.0.self_attn");
  norm("model.encoder.layers.0.final_layer_norm");
  linear("model.encoder.layers.0.fc1", d.width, d.ffn);
  linear("model.encoder.layers.0.fc2", d.ffn, d.width);
  norm("model.encoder.layer_norm");
  add("model.decoder.embed_tokens.weight", {kVocab, d.width});
  add("model.decoder.embed_positions.weight", {d.text, d.width});
  norm("model.decoder.layers.0.self_attn_layer_norm");
  attention("model.decoder.layers.0.self_attn");
  norm("model.decoder.layers.0.encoder_attn_layer_norm");
  attention("model.decoder.layers.0.encoder_attn");
  norm("model.decoder.layers.0.final_layer_norm");
  linear("model.decoder.layers.0.fc1", d.width, d.ffn);
  linear("model.decoder.layers.0.fc2", d.ffn, d.width);
  norm("model.decoder.layer_norm");
  return t;
}

// The same list with float16 and bfloat16 by turns.
inline std::vector<Tensor> halfTensorList(const Dimensions& d = {}) {
  auto t = tensorList(d);
  for (std::size_t i = 0; i < t.size(); ++i) t[i].dtype = i % 2 ? "BF16" : "F16";
  return t;
}

// Float32 to float16 bits, rounded to nearest even; out of range becomes ±∞.
inline std::uint16_t toHalf(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude > 0x7f800000u) return sign | 0x7e00u;
  if (magnitude >= 0x477ff000u) return sign | 0x7c00u;
  if (magnitude < 0x38800000u) {
    float small = 0;
    std::memcpy(&small, &magnitude, 4);
    return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(small * 0x1p24f + 0.5f));
  }
  const std::uint32_t rounded = magnitude + 0xc8000fffu + ((magnitude >> 13) & 1u);
  return static_cast<std::uint16_t>(sign | (rounded >> 13));
}

inline std::size_t dtypeSize(const std::string& dtype) {
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL") return 1;
  return 2;
}

// A safetensors file of these tensors, laid out one after another, the data aligned for floats.
inline std::string safetensors(const std::vector<Tensor>& tensors) {
  nlohmann::json header = nlohmann::json::object();
  std::string data;
  for (const auto& t : tensors) {
    std::size_t count = 1;
    for (const auto d : t.shape) count *= std::size_t(d);
    const std::size_t size = dtypeSize(t.dtype);
    header[t.name] = {
        {"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {data.size(), data.size() + size * count}}};
    for (std::size_t i = 0; i < count; ++i) {
      const float value = t.value(i);
      std::uint32_t bits = 0;
      std::memcpy(&bits, &value, 4);
      const std::uint16_t half = t.dtype == "BF16" ? std::uint16_t(bits >> 16) : toHalf(value);
      if (size == 4)
        data.append(reinterpret_cast<const char*>(&value), 4);
      else if (size == 2)
        data.append(reinterpret_cast<const char*>(&half), 2);
      else
        data.push_back(char(i % 3));
    }
  }
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  std::string file(8, '\0');
  const std::uint64_t length = text.size();
  std::memcpy(file.data(), &length, 8);
  return file + text + data;
}

// The files of the folder other than the weights.
struct Files {
  std::string config, generation, vocab, added;
};

inline Files files(const Dimensions& d = {}) {
  using nlohmann::json;
  Files f;
  f.config = json{
      {"model_type", "whisper"},
      {"num_mel_bins", d.mels},
      {"d_model", d.width},
      {"encoder_layers", 1},
      {"decoder_layers", 1},
      {"encoder_attention_heads", 1},
      {"decoder_attention_heads", 1},
      {"encoder_ffn_dim", d.ffn},
      {"decoder_ffn_dim", d.ffn},
      {"vocab_size", kVocab},
      {"max_source_positions", kAudio},
      {"max_target_positions",
       d.text}}.dump();
  f.generation = json{{"lang_to_id", {{"<|en|>", 4}}}, {"suppress_tokens", {1}}, {"begin_suppress_tokens", {2}}}.dump();
  f.vocab = json{
      {"a", 0},
      {"\xC4\xA0"
       "b",
       1}}.dump();  // "Ġb": " b" in byte-level BPE
  f.added = json{{"<|endoftext|>", 2}, {"<|startoftranscript|>", 3}, {"<|en|>", 4},
                 {"<|translate|>", 5}, {"<|transcribe|>", 6},        {"<|startofprev|>", 7},
                 {"<|nospeech|>", 8},  {"<|notimestamps|>", 9},      {"<|0.00|>", 10},
                 {"<|0.02|>", 11}}
                .dump();
  return f;
}

// Writes the folder: the files, and the weights of these tensors.
inline void write(const std::filesystem::path& folder, const Files& f, const std::vector<Tensor>& tensors) {
  std::filesystem::create_directories(folder);
  const std::pair<const char*, std::string> all[] = {{"config.json", f.config},
                                                     {"generation_config.json", f.generation},
                                                     {"vocab.json", f.vocab},
                                                     {"added_tokens.json", f.added},
                                                     {"model.safetensors", safetensors(tensors)}};
  for (const auto& [name, bytes] : all) std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace testing_support::whisper_folder
