/*
 * Checks a model folder and loads its weights at a chosen precision. Both inspect() and load() go
 * through the same checks of the configuration, the languages and the weights' header; load() then
 * reads each tensor through WeightReader, which points into the mapped file or converts into
 * storage the model owns. The mapping is kept for as long as a weight points into it. Which
 * tensors exist is written down twice, in expectedTensors() and in load(), and the two must agree.
 */
#include "model.h"

#include "convert.h"
#include "json_file.h"
#include "safetensors.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

namespace whisper {

namespace {

// Read as long long and compared before it is narrowed: 4294967297 read straight into an int could
// pass as 1. The limits also bound the sizes later computed from these values.
int positive(const nlohmann::json& config, const char* key, int limit) {
  const auto found = config.find(key);
  if (found == config.end() || !found->is_number_integer()) throw ModelError(std::string("config.json lacks ") + key);
  const auto value = found->get<long long>();
  if (value <= 0 || value > limit) throw ModelError(std::string("config.json: implausible ") + key);
  return static_cast<int>(value);
}

Config readConfig(const std::filesystem::path& path) {
  const auto json = readJson(path);
  if (!json.is_object()) throw ModelError("config.json is not a JSON object");
  const auto type = json.find("model_type");
  if (type == json.end() || !type->is_string() || *type != "whisper")
    throw ModelError("config.json is not a Whisper model");
  Config c;
  c.melBins = positive(json, "num_mel_bins", 512);
  c.width = positive(json, "d_model", 16384);
  c.encoderLayers = positive(json, "encoder_layers", 256);
  c.decoderLayers = positive(json, "decoder_layers", 256);
  c.encoderHeads = positive(json, "encoder_attention_heads", 256);
  c.decoderHeads = positive(json, "decoder_attention_heads", 256);
  c.encoderFfn = positive(json, "encoder_ffn_dim", 65536);
  c.decoderFfn = positive(json, "decoder_ffn_dim", 65536);
  c.vocabSize = positive(json, "vocab_size", 1'000'000);
  c.audioPositions = positive(json, "max_source_positions", 1500);
  c.textPositions = positive(json, "max_target_positions", 4096);
  // Each head takes an equal share of the width, such as 512 / 8 = 64; a remainder would belong to
  // no head.
  if (c.width % c.encoderHeads != 0 || c.width % c.decoderHeads != 0)
    throw ModelError("config.json: d_model is not a multiple of the head count");
  // More than 1500 was refused above as implausible, so this catches the smaller values. 1500 is
  // the 3000 mel frames of a window halved by the encoder's second convolution.
  if (c.audioPositions != 1500) throw ModelError("config.json: the encoder must take 30 s (1500 positions)");
  return c;
}

// A missing key gives an empty list, as the lists are optional; a key that is there must hold
// valid ids, from 0 to vocabSize - 1.
std::vector<int> tokenList(const nlohmann::json& json, const char* key, int vocabSize) {
  std::vector<int> tokens;
  const auto found = json.find(key);
  if (found == json.end()) return tokens;
  if (!found->is_array()) throw ModelError(std::string("generation_config.json: ") + key + " is not a list");
  for (const auto& t : *found) {
    if (!t.is_number_integer() || t.get<long long>() < 0 || t.get<long long>() >= vocabSize)
      throw ModelError(std::string("generation_config.json: ") + key + " holds a bad token");
    tokens.push_back(t.get<int>());
  }
  // Sorted first because unique() drops only neighbouring duplicates: 5, 3, 5 becomes 3, 5.
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

using TensorShapes = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;

// Every tensor load() reads for a configuration, with its shape.
TensorShapes expectedTensors(const Config& c) {
  // Keep in step with load(): a tensor read there but not listed here makes WeightReader::view()
  // throw out_of_range, and one listed here but not read would be demanded for nothing.
  TensorShapes t;
  const std::int64_t d = c.width;
  const auto norm = [&](const std::string& p) {
    t.push_back({p + ".weight", {d}});
    t.push_back({p + ".bias", {d}});
  };
  const auto linear = [&](const std::string& p, std::int64_t in, std::int64_t out, bool bias = true) {
    // The shape is rows by columns, so out comes before in, the reverse of the arguments: fc1 from
    // 512 to 2048 is [2048, 512].
    t.push_back({p + ".weight", {out, in}});
    if (bias) t.push_back({p + ".bias", {out}});
  };
  const auto attention = [&](const std::string& p) {
    linear(p + ".q_proj", d, d);
    // Whisper's key projections have no bias; WeightReader::attention() leaves it out in the same
    // way.
    linear(p + ".k_proj", d, d, false);
    linear(p + ".v_proj", d, d);
    linear(p + ".out_proj", d, d);
  };
  // Convolution weights are output channels, input channels, kernel width: the first takes the mel
  // bins to the model's width, the second keeps that width.
  t.push_back({"model.encoder.conv1.weight", {d, c.melBins, 3}});
  t.push_back({"model.encoder.conv1.bias", {d}});
  t.push_back({"model.encoder.conv2.weight", {d, d, 3}});
  t.push_back({"model.encoder.conv2.bias", {d}});
  t.push_back({"model.encoder.embed_positions.weight", {c.audioPositions, d}});
  for (int i = 0; i < c.encoderLayers; ++i) {
    const std::string p = "model.encoder.layers." + std::to_string(i);
    norm(p + ".self_attn_layer_norm");
    attention(p + ".self_attn");
    norm(p + ".final_layer_norm");
    linear(p + ".fc1", d, c.encoderFfn);
    linear(p + ".fc2", c.encoderFfn, d);
  }
  norm("model.encoder.layer_norm");
  t.push_back({"model.decoder.embed_tokens.weight", {c.vocabSize, d}});
  t.push_back({"model.decoder.embed_positions.weight", {c.textPositions, d}});
  for (int i = 0; i < c.decoderLayers; ++i) {
    const std::string p = "model.decoder.layers." + std::to_string(i);
    norm(p + ".self_attn_layer_norm");
    attention(p + ".self_attn");
    // Decoder layers have a second attention, over the encoder's output, with a norm of its own.
    norm(p + ".encoder_attn_layer_norm");
    attention(p + ".encoder_attn");
    norm(p + ".final_layer_norm");
    linear(p + ".fc1", d, c.decoderFfn);
    linear(p + ".fc2", c.decoderFfn, d);
  }
  norm("model.decoder.layer_norm");
  return t;
}

using CheckedTensors = std::map<std::string, const TensorView*, std::less<>>;

// The one check of the weights' header against the configuration, made by a status as by
// loading, so that neither takes a file the other refuses: each tensor load() reads is there,
// of a float type, of its shape and aligned, and nothing is there that it would ignore.
CheckedTensors checkTensors(const SafeTensors& tensors, const Config& c) {
  CheckedTensors checked;
  // The map keeps addresses of the views, not copies, so it must not be used after tensors is
  // gone.
  for (const auto& [name, shape] : expectedTensors(c)) checked.emplace(name, &tensors.weights(name, shape));
  // Whisper uses the token embedding as its output projection as well. A separate one would be
  // ignored, and the text would come from the wrong weights.
  if (tensors.contains("proj_out.weight"))
    throw ModelError("model.safetensors has a separate output projection; not supported");
  return checked;
}

// Reads each tensor as the model holds it: in place where the file already has it so, else
// converted into `store`, after which the file's pages of it are let go of. Every value is
// checked on the way (in the pass that converts it, or in one pass over the mapping).
class WeightReader {
 public:
  // The tensors, the file and the store are held by reference and must outlive the reader.
  WeightReader(const CheckedTensors& tensors, const MappedFile& file, int width, Precision precision,
               ConvertedWeights& store)
      : tensors_(tensors), file_(file), width_(width), precision_(precision), store_(store) {}

  std::span<const float> get(const std::string& name) const {
    const TensorView& view = this->view(name);
    // At f16 or int8 the few float32 tensors are copied too, so that the file can go.
    if (view.dtype == "F32" && precision_ == Precision::f32) {
      const auto values = inPlace<float>(view);
      // The limit is float16's even at f32, where larger values could be held.
      requireHalfRange(name, values.data(), values.size());
      return values;
    }
    auto& copy = store_.floats.emplace_back(count(view));
    widen(view, 0, copy.size(), copy.data());
    requireHalfRange(name, copy.data(), copy.size());
    // Comes after the check, which reads the copy and not the file, so these pages are not needed
    // again.
    file_.release(view.data);
    return copy;
  }
  // At int8 with a scale per block of a row (blocks) or per row.
  Matrix matrix(const std::string& name, int rows, int columns, bool blocks) const {
    // Takes one of four routes: f32 goes through get(), an F16 tensor wanted at f16 stays in the
    // file, and anything else is converted row by row to float16 or int8. Going by rows means that
    // one row of float32 is held at a time, not the whole matrix.
    const TensorView& view = this->view(name);
    Matrix m;
    m.precision = precision_;
    if (precision_ == Precision::f32) {
      m.f32 = get(name);
      return m;
    }
    if (precision_ == Precision::f16 && view.dtype == "F16") {
      m.f16 = inPlace<std::uint16_t>(view);
      // The values are already halves, so what is left to find is NaN and infinity.
      if (!convert::finiteHalves(m.f16.data(), m.f16.size())) damaged(name);
      return m;
    }
    const auto width = static_cast<std::size_t>(columns);
    std::vector<float> row(width);
    // The rows read so far leave the resident set as the conversion goes: the output
    // projection alone is 100 MB of float32 in base.
    const std::size_t elementSize = view.dtype == "F32" ? 4 : 2;
    // r is the number of rows finished, so no row still to be read is let go. At width 512 in
    // float32, the first 256 rows release 256 × 512 × 4 = 524288 bytes. Each call starts again
    // from row 0, which also covers pages that straddled the previous end.
    const auto done = [&](std::size_t r) {
      if (r % 256 == 0) file_.release(view.data.first(r * width * elementSize));
    };
    if (precision_ == Precision::f16) {
      auto& halves = store_.halves.emplace_back(count(view));
      for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r) {
        // F32 and bfloat16 tensors come this way. Bfloat16 has the exponent range of float32, so
        // it too can hold values float16 can't, and goes through float32 to be checked like the
        // rest.
        widen(view, r * width, width, row.data());
        convert::floatToHalf(row.data(), width, halves.data() + r * width);
        // What float16 can't hold has just become ±inf: the halves say it in half the bytes.
        if (!convert::finiteHalves(halves.data() + r * width, width)) damaged(name);
        done(r + 1);
      }
      m.f16 = halves;
    } else {
      auto& bytes = store_.bytes.emplace_back(count(view));
      // The scales lie row after row, perRow to a row. Matrix::row() computes the same layout from
      // the column count, so a change here needs one there.
      const std::size_t perRow = blocks ? convert::stepBlocks(width) : 1;
      auto& scales = store_.floats.emplace_back(static_cast<std::size_t>(rows) * perRow);
      for (std::size_t r = 0; r < static_cast<std::size_t>(rows); ++r) {
        widen(view, r * width, width, row.data());
        // Must come before the quantizing: bytes can't hold a NaN or an infinity, so the damage
        // would no longer show in them.
        requireHalfRange(name, row.data(), width);
        if (blocks)
          convert::quantizeBlocks(row.data(), width, bytes.data() + r * width, scales.data() + r * perRow);
        else
          convert::quantizeRow(row.data(), width, bytes.data() + r * width, scales[r]);
        done(r + 1);
      }
      m.int8 = bytes;
      m.scale = scales;
      m.blocks = blocks;
    }
    // Lets go of the rows after the last multiple of 256: of 600 rows, the loop has released 512.
    file_.release(view.data);
    return m;
  }
  Norm norm(const std::string& prefix) const { return {get(prefix + ".weight"), get(prefix + ".bias")}; }
  // blocks: as matrix().
  Linear linear(const std::string& prefix, int in, int out, bool blocks, bool bias = true) const {
    Linear l;
    l.in = in;
    l.out = out;
    // One row per output and one column per input, as the shapes in expectedTensors() have it.
    l.weight = matrix(prefix + ".weight", out, in, blocks);
    if (bias) l.bias = get(prefix + ".bias");
    return l;
  }
  // blocks for the queries and the output, which the decoder's steps meet; the keys and values
  // of the audio's attention meet the encoder's rows once per window.
  Attention attention(const std::string& prefix, bool blocks, bool blockKeys) const {
    return {linear(prefix + ".q_proj", width_, width_, blocks),
            linear(prefix + ".k_proj", width_, width_, blockKeys, false),
            linear(prefix + ".v_proj", width_, width_, blockKeys),
            linear(prefix + ".out_proj", width_, width_, blocks)};
  }
  // Whether any view points into the file, which must then stay mapped.
  bool readsFile() const { return inPlace_; }

 private:
  // Only what checkTensors checked is read.
  const TensorView& view(const std::string& name) const { return *tensors_.at(name); }

  // Float32 takes 4 bytes an element, float16 and bfloat16 2 each.
  static std::size_t count(const TensorView& view) { return view.data.size() / (view.dtype == "F32" ? 4 : 2); }

  // A NaN, an infinity or a weight float16 can't hold gives no error anywhere later: every
  // product it enters is NaN, and the decoder writes "!!!!" (token 0) for ever.
  [[noreturn]] static void damaged(const std::string& name) {
    throw ModelError("model.safetensors is damaged: tensor " + name +
                     " holds a weight that is not finite or beyond float16's range");
  }
  static void requireHalfRange(const std::string& name, const float* values, std::size_t n) {
    if (!convert::fitsHalf(values, n)) damaged(name);
  }

  template <typename T>
  std::span<const T> inPlace(const TensorView& view) const {
    // Set from const readers, hence mutable. A single tensor left in place is enough to keep the
    // whole file mapped.
    inPlace_ = true;
    return {reinterpret_cast<const T*>(view.data.data()), view.data.size() / sizeof(T)};
  }

  // Elements first … first + n − 1 of a float tensor as float32.
  static void widen(const TensorView& view, std::size_t first, std::size_t n, float* to) {
    if (view.dtype == "F32") {
      std::memcpy(to, view.data.data() + first * sizeof(float), n * sizeof(float));
      return;
    }
    // What is neither F32 nor F16 is read as bfloat16, so another type let through by the header
    // check would need a branch of its own here and in count().
    const auto* halves = reinterpret_cast<const std::uint16_t*>(view.data.data()) + first;
    if (view.dtype == "F16")
      convert::halfToFloat(halves, n, to);
    else
      convert::bfloat16ToFloat(halves, n, to);
  }

  const CheckedTensors& tensors_;
  const MappedFile& file_;
  int width_;
  Precision precision_;
  ConvertedWeights& store_;
  mutable bool inPlace_ = false;
};

// generation_config.json's languages, code -> token; each checked against the vocabulary when
// there is one.
std::map<std::string, int, std::less<>> languagesOf(const nlohmann::json& generation, const Tokenizer* vocabulary) {
  // Without a vocabulary, as in inspect(), just the form of each name and the sign and type of its
  // id are checked. One bad entry refuses the whole folder.
  const auto languages = generation.find("lang_to_id");
  if (languages == generation.end() || !languages->is_object() || languages->empty())
    throw ModelError("generation_config.json has no languages (lang_to_id)");
  std::map<std::string, int, std::less<>> codes;
  for (const auto& [name, value] : languages->items()) {
    // A token the vocabulary lacks has id -1, which a negative id in the file would match.
    if (name.size() < 5 || name.rfind("<|", 0) != 0 || name.substr(name.size() - 2) != "|>" ||
        !value.is_number_integer() || value.get<long long>() < 0 ||
        (vocabulary && vocabulary->id(name) != value.get<long long>()))
      throw ModelError("generation_config.json: language " + name + " does not match the vocabulary");
    // Strips the two marks at each end: "<|en|>" has 6 characters, so 2 are taken from position 2,
    // giving "en". The minimum length of 5 leaves at least one.
    codes.emplace(name.substr(2, name.size() - 4), value.get<int>());
  }
  return codes;
}

// Run before anything is parsed, so that an incomplete folder is reported by the name of the first
// file it lacks.
void requireFiles(const std::filesystem::path& folder) {
  for (const auto& name : Model::requiredFiles())
    if (!std::filesystem::is_regular_file(folder / name)) throw ModelError("the model folder lacks " + name);
}

nlohmann::json readGeneration(const std::filesystem::path& folder) {
  auto generation = readJson(folder / "generation_config.json");
  if (!generation.is_object()) throw ModelError("generation_config.json is not a JSON object");
  return generation;
}

}  // namespace

// Does the checks that need no weight values: no tensor is converted and no tokenizer is built, so
// a damaged weight shows up in load() alone. The codes come in alphabetical order, not in the
// token order of languages().
std::vector<std::string> Model::inspect(const std::filesystem::path& folder) {
  requireFiles(folder);
  const Config config = readConfig(folder);
  std::vector<std::string> codes;
  for (const auto& [code, token] : languagesOf(readGeneration(folder), nullptr)) codes.push_back(code);
  const MappedFile file(folder / "model.safetensors");
  // The temporary SafeTensors lives to the end of this statement, and the map that points into it
  // is dropped with it.
  checkTensors(SafeTensors(file.bytes()), config);
  return codes;
}

Config Model::readConfig(const std::filesystem::path& folder) { return whisper::readConfig(folder / "config.json"); }

std::vector<std::string> Model::requiredFiles() {
  return {"config.json", "generation_config.json", "model.safetensors", "vocab.json", "added_tokens.json"};
}

std::shared_ptr<const Model> Model::load(const std::filesystem::path& folder, Precision precision) {
  requireFiles(folder);

  std::shared_ptr<Model> model(new Model());
  model->config_ = readConfig(folder);
  model->precision_ = precision;
  // A reference into the model, so the configuration must be in place before this line and stay
  // unchanged while the tensors are read.
  const Config& c = model->config_;
  // Built before the languages, whose ids are checked against it.
  model->tokenizer_ = std::make_unique<Tokenizer>(folder, c.vocabSize);
  const Tokenizer& tokenizer = *model->tokenizer_;

  const auto generation = readGeneration(folder);
  model->suppress_ = tokenList(generation, "suppress_tokens", c.vocabSize);
  model->beginSuppress_ = tokenList(generation, "begin_suppress_tokens", c.vocabSize);
  model->languages_ = languagesOf(generation, &tokenizer);

  // Owned by the model and not by this function, since weights left in place are views into the
  // mapping.
  model->file_ = std::make_unique<MappedFile>(folder / "model.safetensors");
  const SafeTensors tensors(model->file_->bytes());
  const CheckedTensors checked = checkTensors(tensors, c);
  // Converted tensors land in the model's own converted_, so the spans in its weights last as long
  // as the model does.
  const WeightReader read(checked, *model->file_, c.width, precision, model->converted_);
  Weights& w = model->weights_;
  const int d = c.width;
  w.conv1 = read.get("model.encoder.conv1.weight");
  w.conv1Bias = read.get("model.encoder.conv1.bias");
  w.conv2 = read.get("model.encoder.conv2.weight");
  w.conv2Bias = read.get("model.encoder.conv2.bias");
  w.audioPositions = read.get("model.encoder.embed_positions.weight");
  for (int i = 0; i < c.encoderLayers; ++i) {
    const std::string p = "model.encoder.layers." + std::to_string(i);
    // Both flags are false: at int8 the encoder's matrices get one scale per row. At f16 and f32
    // the flags change nothing.
    w.encoder.push_back({read.norm(p + ".self_attn_layer_norm"), read.attention(p + ".self_attn", false, false),
                         read.norm(p + ".final_layer_norm"), read.linear(p + ".fc1", d, c.encoderFfn, false),
                         read.linear(p + ".fc2", c.encoderFfn, d, false)});
  }
  w.encoderNorm = read.norm("model.encoder.layer_norm");
  // Holds one row per token, so that Matrix::row() can fetch the vector of a single one. It is
  // also the output projection, which each decoding step meets, hence the scales per block.
  w.tokenEmbedding = read.matrix("model.decoder.embed_tokens.weight", c.vocabSize, d, true);
  w.textPositions = read.get("model.decoder.embed_positions.weight");
  for (int i = 0; i < c.decoderLayers; ++i) {
    const std::string p = "model.decoder.layers." + std::to_string(i);
    // The decoder's matrices get scales per block, except the keys and values of the attention
    // over the audio.
    w.decoder.push_back({read.norm(p + ".self_attn_layer_norm"), read.attention(p + ".self_attn", true, true),
                         read.norm(p + ".encoder_attn_layer_norm"), read.attention(p + ".encoder_attn", true, false),
                         read.norm(p + ".final_layer_norm"), read.linear(p + ".fc1", d, c.decoderFfn, true),
                         read.linear(p + ".fc2", c.decoderFfn, d, true)});
  }
  w.decoderNorm = read.norm("model.decoder.layer_norm");
  // At int8 every tensor has been copied or converted, so the file goes. At f16 with an F16 file,
  // or at f32 with an F32 one, the matrices are views into it and it must stay.
  if (!read.readsFile()) model->file_.reset();
  return model;
}

// Int8 is chosen when both hold, live use and a width of 512 or 768. The same model used on a file
// gets f16, as does every other width; f32 is never a default.
Precision defaultPrecision(int width, bool live) {
  const bool baseOrSmall = width == 512 || width == 768;
  return live && baseOrSmall ? Precision::int8 : Precision::f16;
}

// One of the three spans is filled, the one precision names, so the others must not be asked for
// their size.
std::size_t Matrix::size() const {
  switch (precision) {
    case Precision::f32: return f32.size();
    case Precision::f16: return f16.size();
    case Precision::int8: return int8.size();
  }
  return 0;
}

// Writes row r as float32 whatever the storage. columns must be the width the matrix was loaded
// with, as it is not stored here and nothing checks it: at 512 columns row 3 starts at element
// 1536, and a wrong width would read across rows.
void Matrix::row(int r, int columns, float* out) const {
  const std::size_t first = static_cast<std::size_t>(r) * static_cast<std::size_t>(columns);
  const auto n = static_cast<std::size_t>(columns);
  switch (precision) {
    case Precision::f32: std::memcpy(out, f32.data() + first, n * sizeof(float)); return;
    case Precision::f16: convert::halfToFloat(f16.data() + first, n, out); return;
    case Precision::int8:
      if (blocks) {
        // Finds the row's first scale by the layout matrix() wrote, stepBlocks(n) to a row;
        // element i then takes the scale of the block it falls in, i / kStepBlock.
        const float* scales = scale.data() + static_cast<std::size_t>(r) * convert::stepBlocks(n);
        for (std::size_t i = 0; i < n; ++i)
          out[i] = static_cast<float>(int8[first + i]) * scales[i / convert::kStepBlock];
      } else {
        for (std::size_t i = 0; i < n; ++i)
          out[i] = static_cast<float>(int8[first + i]) * scale[static_cast<std::size_t>(r)];
      }
      return;
  }
}

bool Model::hasLanguage(std::string_view code) const { return languages_.find(code) != languages_.end(); }

// -1 can't be mistaken for a language, because languagesOf() refuses negative ids.
int Model::languageToken(std::string_view code) const {
  const auto found = languages_.find(code);
  return found == languages_.end() ? -1 : found->second;
}

// languages_ is ordered by code, so the pairs put the token first to sort by it: "de" with token 9
// and "en" with token 7 come out as en, de.
std::vector<std::string> Model::languages() const {
  std::vector<std::pair<int, std::string>> byToken;
  for (const auto& [code, token] : languages_) byToken.emplace_back(token, code);
  std::sort(byToken.begin(), byToken.end());
  std::vector<std::string> codes;
  for (auto& [token, code] : byToken) codes.push_back(std::move(code));
  return codes;
}

}  // namespace whisper
