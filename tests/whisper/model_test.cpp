// Loading the real model, and refusing damaged or lying model folders without crashing.
#include "support.h"
#include "support/whisper_folder.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

namespace whisper::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The expected numbers belong to one multilingual checkpoint, so another model behind tinyModel()
// fails here even if it loads correctly.
TEST(Model, LoadsTheTinyModel) {
  const auto model = tinyModel();
  const Config& c = model->config();
  EXPECT_EQ(c.width, 384);
  EXPECT_EQ(c.encoderLayers, 4);
  EXPECT_EQ(c.decoderLayers, 4);
  EXPECT_EQ(c.encoderHeads, 6);
  EXPECT_EQ(c.encoderFfn, 4 * 384);
  EXPECT_EQ(c.melBins, 80);
  EXPECT_EQ(c.vocabSize, 51865);
  EXPECT_EQ(c.textPositions, 448);

  const SpecialTokens& s = model->tokenizer().special();
  // The ids fit together: between startOfTranscript (50258) and translate (50358) lie exactly 99
  // ids, one for each language counted below, and timestampBegin comes right after noTimestamps.
  EXPECT_EQ(s.endOfText, 50257);
  EXPECT_EQ(s.startOfTranscript, 50258);
  EXPECT_EQ(s.translate, 50358);
  EXPECT_EQ(s.transcribe, 50359);
  EXPECT_EQ(s.startOfPrevious, 50361);
  EXPECT_EQ(s.noSpeech, 50362);
  EXPECT_EQ(s.noTimestamps, 50363);
  EXPECT_EQ(s.timestampBegin, 50364);

  EXPECT_TRUE(model->hasLanguage("en"));
  EXPECT_TRUE(model->hasLanguage("de"));
  EXPECT_FALSE(model->hasLanguage("xx"));
  EXPECT_FALSE(model->hasLanguage(""));
  EXPECT_EQ(model->languageToken("en"), 50259);
  EXPECT_EQ(model->languageToken("de"), 50261);
  const auto languages = model->languages();
  EXPECT_EQ(languages.size(), 99u);
  // The list has an order to keep: sorted by language code, it would not begin with "en".
  EXPECT_EQ(languages.front(), "en");

  // A superset is enough here, as the real list is longer; 50358, 50359 and 50362 are the
  // translate, transcribe and noSpeech ids from above. The list for the first step must match
  // exactly, and its 50257 is endOfText, so a transcript can't end before it has begun.
  EXPECT_THAT(model->suppressTokens(), ::testing::IsSupersetOf({1, 2, 7, 50358, 50359, 50362}));
  EXPECT_EQ(model->beginSuppressTokens(), (std::vector<int>{220, 50257}));
  // The order is free, but the contents matter beyond this test: BrokenFolder copies exactly these
  // files, so a file the loader needs and this list lacks would make even its intact copy fail.
  EXPECT_THAT(Model::requiredFiles(),
              ::testing::UnorderedElementsAre("config.json", "generation_config.json", "model.safetensors",
                                              "vocab.json", "added_tokens.json"));
}

TEST(Model, WeightsAreTheMappedFileNotACopy) {
  const auto model = tinyModel();
  const auto& w = model->weights();
  // Two decoders of one model read the same bytes: the spans point into one mapping.
  const auto* first = reinterpret_cast<const char*>(w.textPositions.data());
  const auto* last = reinterpret_cast<const char*>(w.audioPositions.data());
  // Two addresses in one mapping are always less than the file's length apart, while a tensor
  // copied to the heap would very likely lie farther away.
  EXPECT_LT(std::abs(last - first),
            static_cast<std::ptrdiff_t>(fs::file_size(fs::path(WHISPER_TEST_MODEL) / "model.safetensors")));
  EXPECT_EQ(w.textPositions.size(), 448u * 384u);
  EXPECT_EQ(w.decoder.size(), 4u);
  // Whisper's key projections have no bias, and the loader shows an absent tensor as an empty one;
  // the value projection beside it has one entry per unit of width.
  EXPECT_TRUE(w.encoder[0].attention.key.bias.empty());
  EXPECT_EQ(w.encoder[0].attention.value.bias.size(), 384u);
}

// Mappings of the model's weights file in this process.
int mappingsOfTheWeights() {
  // Linux lists one mapping per line here, with the path of the mapped file at the end.
  std::ifstream maps("/proc/self/maps");
  // The kernel lists the resolved path, so a path through a symbolic link would never match and
  // the count would stay 0.
  const std::string file = fs::canonical(fs::path(WHISPER_TEST_MODEL) / "model.safetensors").string();
  int count = 0;
  for (std::string line; std::getline(maps, line);) count += line.find(file) != std::string::npos;
  return count;
}

TEST(Model, ConvertedWeightsLetTheFileGo) {
  // Only the difference from this count is checked, because a model that another test keeps loaded
  // in the same process may already map the file.
  const int before = mappingsOfTheWeights();
  for (const Precision precision : {Precision::f16, Precision::int8}) {
    // The model must still be alive when the mappings are counted; after its destruction the
    // mapping would be gone whether or not the weights had been converted.
    const auto model = Model::load(WHISPER_TEST_MODEL, precision);
    // Every matrix converted, the small float32 tensors copied: nothing points into the file.
    EXPECT_EQ(mappingsOfTheWeights(), before);
    const auto& w = model->weights();
    EXPECT_EQ(w.tokenEmbedding.precision, precision);
    EXPECT_EQ(w.tokenEmbedding.size(), 51865u * 384u);
    EXPECT_EQ(w.decoder[3].fc2.weight.precision, precision);
    EXPECT_EQ(w.encoder[0].attention.value.weight.size(), 384u * 384u);
    if (precision == Precision::int8) {
      // A row of 384 weights has 12 blocks of 32, so 51865 rows hold 622380 scales.
      EXPECT_EQ(w.tokenEmbedding.scale.size(), 51865u * 384u / 32u);
    }
  }
  // This also proves that the counter works: if it never found the file, the equal counts above
  // would pass for the wrong reason.
  const auto mapped = Model::load(WHISPER_TEST_MODEL, Precision::f32);
  EXPECT_EQ(mappingsOfTheWeights(), before + 1);
}

// At int8 the matrices the decoder's steps read hold a scale per block of 32 weights of a row, so
// that a block of small weights keeps its own steps: each weight within half its block's step of
// float32's (with a scale per row, many of a row's small blocks lost most of their steps). Those
// that meet the encoder's many rows in oneDNN's product hold one per row, within half a row's step.
TEST(Model, Int8WeightsAreWithinHalfAStepOfTheirBlockOrRow) {
  const auto wide = Model::load(WHISPER_TEST_MODEL, Precision::f32);
  const auto narrow = Model::load(WHISPER_TEST_MODEL, Precision::int8);
  const auto& f = wide->weights();
  const auto& n = narrow->weights();
  const int d = wide->config().width;
  // The matrices are references into the two models, so `wide` and `narrow` have to outlive the
  // cases. `blocks` is the expected layout: true for a scale per 32 weights, false for one per
  // row.
  struct Case {
    const char* name;
    const Matrix& exact;
    const Matrix& int8;
    int rows, columns;
    bool blocks;
  };
  // Rows are a layer's outputs and columns its inputs, so fc1 has the feed-forward width in rows
  // and fc2 has it in columns. Swapping them would make row() cut the matrix in the wrong places.
  const Case cases[] = {
      {"token embedding", f.tokenEmbedding, n.tokenEmbedding, wide->config().vocabSize, d, true},
      {"decoder 0 fc1", f.decoder[0].fc1.weight, n.decoder[0].fc1.weight, wide->config().decoderFfn, d, true},
      {"decoder 3 fc2", f.decoder[3].fc2.weight, n.decoder[3].fc2.weight, d, wide->config().decoderFfn, true},
      {"decoder 1 query", f.decoder[1].attention.query.weight, n.decoder[1].attention.query.weight, d, d, true},
      {"decoder 2 audio's output", f.decoder[2].cross.output.weight, n.decoder[2].cross.output.weight, d, d, true},
      {"decoder 2 audio's keys", f.decoder[2].cross.key.weight, n.decoder[2].cross.key.weight, d, d, false},
      {"encoder 0 fc1", f.encoder[0].fc1.weight, n.encoder[0].fc1.weight, wide->config().encoderFfn, d, false},
  };
  for (const Case& c : cases) {
    // The layout is checked by itself, because the error bound alone can't tell the two apart:
    // weights with a scale per block would usually meet the looser bound of a whole row too.
    EXPECT_EQ(c.int8.blocks, c.blocks) << c.name;
    // The bound follows the expected layout: 32 weights at a time, or the whole row as a single
    // span.
    const auto width = static_cast<std::size_t>(c.columns), span = c.blocks ? std::size_t{32} : width;
    std::vector<float> exact(width), rounded(width);
    // Misses are counted over the whole matrix and reported once, since a wrong scale would
    // otherwise print a failure for each of up to millions of weights.
    long long off = 0;
    for (int r = 0; r < c.rows; ++r) {
      // Both calls fill a buffer with one row as plain floats, whatever the storage, so the two
      // precisions can be compared weight by weight.
      c.exact.row(r, c.columns, exact.data());
      c.int8.row(r, c.columns, rounded.data());
      for (std::size_t first = 0; first < width; first += span) {
        const std::size_t last = std::min(width, first + span);
        // The step comes from the largest exact weight of the span, so that has to be known before
        // any weight of the span is judged.
        float largest = 0;
        for (std::size_t i = first; i < last; ++i) largest = std::max(largest, std::abs(exact[i]));
        // One step is the largest weight over 127. With a largest weight of 0.254 the step is
        // 0.002, and an error up to 0.001 passes; the factor 1.0001 leaves room for float
        // rounding. In a span of zeros the bound is 0, so each weight must come back as exactly 0.
        for (std::size_t i = first; i < last; ++i)
          off += std::abs(rounded[i] - exact[i]) > largest / 127.0f * 0.5f * 1.0001f;
      }
    }
    EXPECT_EQ(off, 0) << c.name << ": weights further than half a step from float32's";
  }
}

TEST(Model, UnknownLanguageIsRefused) {
  // The constructor itself must throw, before any sound is pushed. The type is
  // std::invalid_argument and not ModelError, since the caller's option is at fault and not the
  // model folder.
  EXPECT_THROW(LongForm(tinyModel(), Options{"xx", 1}, [](const Segment&) {}), std::invalid_argument);
  EXPECT_THROW(Live(tinyModel(), Options{"", 1}, [](const LiveResult&) {}), std::invalid_argument);
}

// A copy of the real model folder (the weights as a link) whose files a case may replace.
class BrokenFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time, in one process or
    // several, out of each other's folders.
    folder_ = fs::temp_directory_path() / ("whisper-broken-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a folder under the same name, and copy_file and
    // create_symlink fail on files that exist.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    for (const auto& name : Model::requiredFiles()) {
      const fs::path source = fs::path(WHISPER_TEST_MODEL) / name;
      // A link spares copying the large weights file for every test. Its target is made canonical
      // because a relative one would be looked up from the temporary folder.
      if (name == "model.safetensors")
        fs::create_symlink(fs::canonical(source), folder_ / name);
      else
        fs::copy_file(source, folder_ / name);
    }
  }
  // remove_all deletes the link to the weights and does not follow it, so the real file stays.
  void TearDown() override { fs::remove_all(folder_); }

  json readJson(const std::string& name) const {
    std::ifstream in(folder_ / name);
    return json::parse(in);
  }
  // The old file must be removed first: model.safetensors starts as a link, and opening it for
  // writing would overwrite the real model's weights.
  void write(const std::string& name, const std::string& bytes) const {
    fs::remove(folder_ / name);
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before a caller truncates or loads it.
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }
  void writeJson(const std::string& name, const json& value) const { write(name, value.dump()); }

  // The real safetensors header; rewriting it keeps the data length (as a sparse file).
  json header() const {
    // This reads the real model and not folder_, so the header is intact even after a case has
    // rewritten the folder's copy.
    std::ifstream in(fs::path(WHISPER_TEST_MODEL) / "model.safetensors", std::ios::binary);
    std::uint64_t size = 0;
    // The file begins with the header's length as 8 little-endian bytes, which are read straight
    // into the integer and so rely on a little-endian machine.
    in.read(reinterpret_cast<char*>(&size), 8);
    std::string text(size, '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    return json::parse(text);
  }
  // The data section ends where its last tensor ends, so the largest end offset is its length. The
  // metadata entry has no offsets and is passed over.
  static std::uint64_t dataSize(const json& h) {
    std::uint64_t end = 0;
    for (const auto& [name, entry] : h.items())
      if (name != "__metadata__") end = std::max(end, entry["data_offsets"][1].get<std::uint64_t>());
    return end;
  }
  void writeSafetensors(const json& h, std::uint64_t dataBytes) const {
    std::string text = h.dump();
    // Spaces after JSON are harmless, so they pad the header to a multiple of 8: 1234 bytes leave
    // a remainder of 2 and get 6 spaces. The outer remainder keeps a text that already fits from
    // getting 8 more.
    text.append((8 - text.size() % 8) % 8, ' ');
    std::string file(8, '\0');
    // Taken after the padding, since the length field counts the spaces too.
    const std::uint64_t size = text.size();
    std::memcpy(file.data(), &size, 8);
    write("model.safetensors", file + text);
    // Growing the file this way fills the data with zeros that take no disk space. The weights are
    // therefore not the real ones, and only the header can be what a case gets refused for.
    ASSERT_EQ(::truncate((folder_ / "model.safetensors").c_str(), static_cast<off_t>(8 + size + dataBytes)), 0);
  }

  // Only ModelError becomes text. An exception of another type leaves the function and fails the
  // test, so every refusal has to be a ModelError.
  std::string loadError() const {
    try {
      Model::load(folder_);
    } catch (const ModelError& e) {
      return e.what();
    }
    return "(loaded)";
  }

  fs::path folder_;
};

// This is the baseline for the other cases: it shows that their errors come from the change they
// make and not from the way the folder is built.
TEST_F(BrokenFolder, IntactCopyLoads) { EXPECT_EQ(loadError(), "(loaded)"); }

TEST_F(BrokenFolder, EachMissingFileIsNamed) {
  for (const auto& name : Model::requiredFiles()) {
    // The file is moved aside and back again, so exactly one is missing at a time. For the weights
    // it is the link that moves.
    const fs::path aside = folder_ / (name + ".aside");
    fs::rename(folder_ / name, aside);
    EXPECT_THAT(loadError(), ::testing::HasSubstr(name));
    fs::rename(aside, folder_ / name);
  }
}

struct HeaderCase {
  const char* name;
  // Changes the header and the length of the data in place; most cases touch only the header.
  std::function<void(json&, std::uint64_t&)> lie;
  const char* message;
};

TEST_F(BrokenFolder, LyingSafetensorsHeadersAreRefused) {
  const std::vector<HeaderCase> cases = {
      {"truncated data", [](json&, std::uint64_t& size) { size -= 4; }, "truncated"},
      {"offset past the end",
       [](json& h, std::uint64_t&) { h["model.encoder.conv1.bias"]["data_offsets"][1] = 1ull << 40; }, "truncated"},
      {"negative offset", [](json& h, std::uint64_t&) { h["model.encoder.conv1.bias"]["data_offsets"][0] = -4; },
       "malformed"},
      {"offsets reversed",
       [](json& h, std::uint64_t&) {
         auto& o = h["model.encoder.conv1.bias"]["data_offsets"];
         std::swap(o[0], o[1]);
       },
       "out of order"},
      {"shape lies about size", [](json& h, std::uint64_t&) { h["model.encoder.conv1.bias"]["shape"] = {385}; },
       "does not match"},
      {"huge shape",
       [](json& h, std::uint64_t&) {
         // The product of these two sizes is 2 to the 124th, which wraps to 0 in 64 bits, so an
         // unchecked multiplication would take the tensor for an empty one.
         h["model.encoder.conv1.bias"]["shape"] = {1ull << 62, 1ull << 62};
       },
       "too large"},
      {"overlapping tensors",
       [](json& h, std::uint64_t&) {
         // Both biases have 384 entries, so size and shape still agree and only the shared range
         // is wrong.
         h["model.encoder.conv1.bias"]["data_offsets"] = h["model.encoder.conv2.bias"]["data_offsets"];
       },
       "overlap"},
      {"other dtype", [](json& h, std::uint64_t&) { h["model.encoder.conv1.bias"]["dtype"] = "I32"; }, "I32"},
      {"float16 sized as float32", [](json& h, std::uint64_t&) { h["model.encoder.conv1.bias"]["dtype"] = "F16"; },
       "does not match"},
      {"unknown dtype", [](json& h, std::uint64_t&) { h["model.encoder.conv1.bias"]["dtype"] = "Q4"; }, "dtype"},
      {"wrong shape for the config",
       [](json& h, std::uint64_t&) {
         // 2 times 192 is still 384, so the byte count fits and only the comparison with the
         // configuration can notice.
         auto& t = h["model.encoder.conv1.bias"];
         t["shape"] = {2, 192};
       },
       "expected [384]"},
      {"missing tensor", [](json& h, std::uint64_t&) { h.erase("model.decoder.layers.3.fc2.weight"); }, "lacks tensor"},
      {"entry not an object", [](json& h, std::uint64_t&) { h["model.encoder.conv1.bias"] = 7; }, "incomplete"},
  };
  const json real = header();
  for (const auto& c : cases) {
    json h = real;
    // The length is taken before the lie is told: measured afterwards, a data offset past the end
    // would stretch the file until it was no longer past the end.
    std::uint64_t size = dataSize(h);
    c.lie(h, size);
    writeSafetensors(h, size);
    EXPECT_THAT(loadError(), ::testing::HasSubstr(c.message)) << c.name;
  }
}

TEST_F(BrokenFolder, DamagedSafetensorsBytesAreRefused) {
  // The explicit length of 8 keeps the zero bytes, which would end a C string. The cases go one
  // check deeper at a time: enough bytes for the length field, a length that fits the file, text
  // that parses, and an object at the top.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "too short"},
      {"\x01\x02\x03", "too short"},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8) + "{}", "header size"},
      {std::string("\x10\0\0\0\0\0\0\0", 8) + "{\"a\":", "header size"},
      {std::string("\x04\0\0\0\0\0\0\0", 8) + "nope", "not JSON"},
      {std::string("\x02\0\0\0\0\0\0\0", 8) + "[]", "not a JSON object"},
  };
  for (const auto& [bytes, message] : cases) {
    write("model.safetensors", bytes);
    EXPECT_THAT(loadError(), ::testing::HasSubstr(message)) << message;
  }
}

TEST_F(BrokenFolder, InconsistentVocabulariesAreRefused) {
  const json vocab = readJson("vocab.json"), added = readJson("added_tokens.json");
  std::string word;  // some ordinary token
  // The token is found by its id, so the test does not depend on how that token is spelled.
  for (const auto& [name, id] : vocab.items())
    if (id == 1000) word = name;
  ASSERT_FALSE(word.empty());
  struct Case {
    const char* name;
    std::function<void(json& vocab, json& added)> change;
    const char* message;
  };
  // Each case should trip one check, with the others satisfied where that is possible. Giving
  // `word` the id 0 breaks two rules, since id 1000 is then unused as well, and the duplicate is
  // the one to be reported.
  const std::vector<Case> cases = {
      {"a token missing", [&](json& v, json&) { v.erase(word); }, "no token with id"},
      {"an id twice", [&](json& v, json&) { v[word] = 0; }, "given twice"},
      {"an id beyond the model", [](json&, json& a) { a["<|extra|>"] = 60000; }, "outside"},
      {"an id that is text", [&](json& v, json&) { v[word] = "x"; }, "has no id"},
      {"no timestamps token",
       [](json&, json& a) {
         // The id stays in use under a misspelt name, so no gap appears among the ids and only the
         // lookup by name can fail.
         const int id = a["<|notimestamps|>"];
         a.erase("<|notimestamps|>");
         a["<|notimestamp|>"] = id;
       },
       "lacks <|notimestamps|>"},
      {"timestamps out of order", [](json&, json& a) { std::swap(a["<|1.00|>"], a["<|1.02|>"]); }, "out of order"},
      {"not byte-level BPE",
       [&](json& v, json&) {
         // The id is handed to the new token, so that a missing id is not what gets reported.
         const int id = v[word];
         v.erase(word);
         v["hell\xe2\x82\xac"] = id;  // "€" stands for no byte
       },
       "byte-level"},
      {"not a table",
       [](json& v, json&) {
         v = json::array({1, 2});
       },
       "not a token table"},
  };
  for (const auto& c : cases) {
    // Each case starts from the real tables and rewrites both files, which undoes the damage of
    // the case before.
    json v = vocab, a = added;
    c.change(v, a);
    writeJson("vocab.json", v);
    writeJson("added_tokens.json", a);
    EXPECT_THAT(loadError(), ::testing::HasSubstr(c.message)) << c.name;
  }
}

TEST_F(BrokenFolder, BadConfigurationsAreRefused) {
  const json config = readJson("config.json"), generation = readJson("generation_config.json");
  struct Case {
    const char* name;
    std::function<void(json& config, json& generation)> change;
    const char* message;
  };
  // The numbers sit close to valid ones: 384 is no multiple of 7, and a vocabulary of 51864 ends
  // at id 51863, which leaves the highest real id, 51864, just outside.
  const std::vector<Case> cases = {
      {"other width", [](json& c, json&) { c["d_model"] = 768; }, "has shape"},
      {"no width", [](json& c, json&) { c.erase("d_model"); }, "lacks d_model"},
      {"negative layers", [](json& c, json&) { c["encoder_layers"] = -1; }, "implausible"},
      {"heads do not divide", [](json& c, json&) { c["encoder_attention_heads"] = 7; }, "multiple"},
      {"vocabulary size", [](json& c, json&) { c["vocab_size"] = 51864; }, "outside"},
      {"not whisper", [](json& c, json&) { c["model_type"] = "bert"; }, "not a Whisper"},
      {"no languages", [](json&, json& g) { g.erase("lang_to_id"); }, "no languages"},
      {"language id lies", [](json&, json& g) { g["lang_to_id"]["<|en|>"] = 50260; }, "<|en|>"},
      {"language the vocabulary lacks", [](json&, json& g) { g["lang_to_id"]["<|qq|>"] = -1; }, "<|qq|>"},
      {"suppressed token out of range", [](json&, json& g) { g["suppress_tokens"].push_back(99999); }, "bad token"},
  };
  for (const auto& c : cases) {
    json cc = config, g = generation;
    c.change(cc, g);
    writeJson("config.json", cc);
    writeJson("generation_config.json", g);
    EXPECT_THAT(loadError(), ::testing::HasSubstr(c.message)) << c.name;
  }
  // Written as raw text, since a json value can't hold an unfinished object.
  // generation_config.json still has the last case's bad token, so this also needs the error in
  // config.json to be reported first.
  write("config.json", "{\"d_model\": 3");
  EXPECT_THAT(loadError(), ::testing::HasSubstr("config.json is not valid JSON"));
}

namespace generated = testing_support::whisper_folder;

// A generated model folder, of a width other than its feed-forward width so that a matrix
// transposed has another shape.
class GeneratedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("whisper-generated-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The configuration always comes from kDimensions while the tensors vary, so a changed tensor
  // disagrees with a configuration that is itself valid.
  void write(const std::vector<generated::Tensor>& tensors) const {
    generated::write(folder_, generated::files(kDimensions), tensors);
  }
  std::string inspectError() const {
    try {
      Model::inspect(folder_);
    } catch (const ModelError& e) {
      return e.what();
    }
    return "(passed)";
  }
  std::string loadError(Precision precision) const {
    try {
      Model::load(folder_, precision);
    } catch (const ModelError& e) {
      return e.what();
    }
    return "(loaded)";
  }

  // In the shapes expected below, 2 is the width, 3 the feed-forward width and 4 the number of
  // text positions. Changing one of them changes the messages the cases look for.
  static constexpr generated::Dimensions kDimensions{2, 1, 3, 4};
  static constexpr Precision kPrecisions[] = {Precision::f32, Precision::f16, Precision::int8};
  fs::path folder_;
};

generated::Tensor& tensorNamed(std::vector<generated::Tensor>& tensors, const std::string& name) {
  const auto found = std::find_if(tensors.begin(), tensors.end(), [&](const auto& t) { return t.name == name; });
  // A misspelt name throws, since a case that changed nothing would only fail later with a
  // confusing message. The reference returned points into the vector and is void once tensors are
  // added or erased.
  if (found == tensors.end()) throw std::logic_error("no tensor " + name);
  return *found;
}

// Headers that are whole in themselves (every offset inside the file, sizes as the shapes say)
// but not the model the configuration describes: what a status reads refuses each one, with the
// error loading gives, at every precision.
TEST_F(GeneratedFolder, CheckRefusesEveryHeaderLoadingRefuses) {
  struct Case {
    const char* name;
    std::function<void(std::vector<generated::Tensor>&)> change;
    const char* message;
  };
  const auto set = [](const char* tensor, auto change) {
    // Both values are captured by copy because the function returned is called long after set()
    // has ended.
    return [tensor, change](std::vector<generated::Tensor>& t) { change(tensorNamed(t, tensor)); };
  };
  const std::vector<Case> cases = {
      {"matrix of int32", set("model.decoder.layers.0.fc1.weight", [](auto& t) { t.dtype = "I32"; }), "is I32"},
      {"bias of uint32", set("model.encoder.conv1.bias", [](auto& t) { t.dtype = "U32"; }), "is U32"},
      {"matrix of int16", set("model.encoder.layers.0.fc2.weight", [](auto& t) { t.dtype = "I16"; }), "is I16"},
      {"embedding of int8", set("model.decoder.embed_tokens.weight", [](auto& t) { t.dtype = "I8"; }), "is I8"},
      {"layer norm of booleans", set("model.encoder.layer_norm.weight", [](auto& t) { t.dtype = "BOOL"; }), "is BOOL"},
      {"matrix transposed",
       set("model.encoder.layers.0.fc1.weight",
           [](auto& t) {
             // 2 by 3 holds as many weights as 3 by 2, so the sizes agree and only the order of
             // the axes gives it away.
             t.shape = {2, 3};
           }),
       "expected [3, 2]"},
      {"matrix flattened", set("model.decoder.layers.0.self_attn.q_proj.weight", [](auto& t) { t.shape = {4}; }),
       "expected [2, 2]"},
      {"bias with an axis more",
       set("model.decoder.layers.0.encoder_attn.v_proj.bias",
           [](auto& t) {
             t.shape = {1, 2};
           }),
       "expected [2]"},
      {"convolution's axes in another order",
       set("model.encoder.conv1.weight",
           [](auto& t) {
             t.shape = {3, 1, 2};
           }),
       "expected [2, 1, 3]"},
      {"fewer text positions",
       set("model.decoder.embed_positions.weight",
           [](auto& t) {
             t.shape = {2, 2};
           }),
       "expected [4, 2]"},
      {"fewer audio positions",
       set("model.encoder.embed_positions.weight",
           [](auto& t) {
             t.shape = {500, 2};
           }),
       "expected [1500, 2]"},
      {"vocabulary one short",
       set("model.decoder.embed_tokens.weight",
           [](auto& t) {
             t.shape = {11, 2};
           }),
       "expected [12, 2]"},
      {"bias of size 0", set("model.decoder.layer_norm.bias", [](auto& t) { t.shape = {0}; }), "expected [2]"},
      {"matrix of size 0",
       set("model.encoder.layers.0.self_attn.out_proj.weight",
           [](auto& t) {
             // A size of 0 with no data is consistent in itself, so it takes the comparison with
             // the configuration to refuse it.
             t.shape = {0, 2};
           }),
       "expected [2, 2]"},
      {"tensor missing",
       [](auto& t) {
         // tensorNamed() gives a reference and erase() wants an iterator, so the position is
         // worked out from the distance to the first element.
         t.erase(t.begin() + (&tensorNamed(t, "model.encoder.layers.0.final_layer_norm.bias") - t.data()));
       },
       "lacks tensor model.encoder.layers.0.final_layer_norm.bias"},
      {"separate output projection",
       [](auto& t) {
         // Nothing is missing or misshapen here: the projection has the token embedding's shape,
         // and its mere presence must be refused.
         generated::Tensor projection;
         projection.name = "proj_out.weight";
         projection.shape = {generated::kVocab, 2};
         t.push_back(projection);
       },
       "separate output projection"},
  };
  for (const bool halves : {false, true}) {
    write(halves ? generated::halfTensorList(kDimensions) : generated::tensorList(kDimensions));
    // The unchanged list has to pass first, in both widths, or the refusals below would say
    // nothing about the changes.
    EXPECT_EQ(inspectError(), "(passed)");
    for (const Precision precision : kPrecisions) EXPECT_EQ(loadError(precision), "(loaded)");
    for (const auto& c : cases) {
      auto tensors = halves ? generated::halfTensorList(kDimensions) : generated::tensorList(kDimensions);
      c.change(tensors);
      write(tensors);
      // Loading must give this same text in full at each precision. The substring check comes on
      // top, since two equal errors could both be about something else.
      const std::string error = inspectError();
      EXPECT_THAT(error, ::testing::HasSubstr(c.message)) << c.name << (halves ? " (16 bits)" : "");
      for (const Precision precision : kPrecisions)
        EXPECT_EQ(loadError(precision), error) << c.name << " at precision " << int(precision);
    }
  }
}

// NaN, an infinity or a weight float16 can't hold (Whisper's weights are float16 values) in any
// one tensor make every product it enters NaN or infinite, and the text a row of "!": the model
// is refused as damaged, naming the tensor, whatever the tensor's type and the precision.
TEST_F(GeneratedFolder, WeightsThatAreNotFiniteOrBeyondFloat16AreDamage) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Float16 ends at 65504, so 66000 and -70000 lie just beyond it while being ordinary float32
  // values. The others go up to nearly the largest float32, on both sides of zero.
  const float values[] = {nan, inf, -inf, 3.4e38f, -3.4e38f, 1e30f, 66000.0f, -70000.0f};
  // One tensor of each kind: a matrix, the embedding, a layer norm, a bias, a position table and a
  // convolution.
  const char* tensors[] = {"model.decoder.layers.0.fc1.weight",
                           "model.decoder.embed_tokens.weight",
                           "model.encoder.layers.0.final_layer_norm.weight",
                           "model.decoder.layers.0.self_attn.v_proj.bias",
                           "model.encoder.embed_positions.weight",
                           "model.encoder.conv2.weight"};
  // Three types, six tensors and eight values make 144 folders, each loaded at three precisions,
  // which is affordable only because the generated model is tiny.
  for (const std::string dtype : {"F32", "F16", "BF16"}) {
    for (const char* name : tensors) {
      for (const float value : values) {
        auto list = generated::tensorList(kDimensions);
        for (auto& t : list) t.dtype = dtype;
        // The bad value is the second of the tensor, so a look at the first weight alone would
        // miss it. The rest are 0.25, which all three types hold exactly.
        tensorNamed(list, name).value = [value](std::size_t i) { return i == 1 ? value : 0.25f; };
        write(list);
        // What a status reads is the header alone.
        EXPECT_EQ(inspectError(), "(passed)");
        for (const Precision precision : kPrecisions)
          EXPECT_EQ(loadError(precision), "model.safetensors is damaged: tensor " + std::string(name) +
                                              " holds a weight that is not finite or beyond float16's range")
              << dtype << " " << name << " " << value << " at precision " << int(precision);
      }
    }
  }
  // Float16's largest finite values are weights like any other.
  for (const std::string dtype : {"F32", "F16", "BF16"}) {
    auto list = generated::tensorList(kDimensions);
    for (auto& t : list) {
      t.dtype = dtype;
      // Bfloat16 keeps only 8 significant bits, so its largest value within float16's range is
      // 65280, or 255 times 256; the next one up is 65536, which is already beyond it.
      t.value = [dtype](std::size_t i) { return i % 2 ? (dtype == "BF16" ? 65280.0f : 65504.0f) : -65504.0f; };
    }
    write(list);
    // The limit itself is allowed, so the range check must refuse only what is greater than 65504
    // in magnitude.
    for (const Precision precision : kPrecisions) EXPECT_EQ(loadError(precision), "(loaded)") << dtype;
  }
}

}  // namespace
}  // namespace whisper::test
