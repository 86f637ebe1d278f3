/*
 * Loads a Whisper vocabulary from two JSON files and turns token ids back into text. The
 * constructor does the checking: it files token names by id, finds the special ids among them,
 * then translates the names below endOfText into raw bytes. Decoding afterwards only joins those
 * bytes, so it needs no further lookup by name.
 */
#include "tokenizer.h"

#include "error.h"
#include "json_file.h"
#include "platform/utf8.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace whisper {

namespace {

// The byte-level BPE table: printable bytes stand for themselves, the other 68 bytes are
// shifted to code points 256 and up, in byte order.
std::unordered_map<char32_t, unsigned char> byteDecoder() {
  std::unordered_map<char32_t, unsigned char> decoder;
  char32_t shifted = 256;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    // Byte 0x20 comes after 32 other shifted bytes, so a space is written as code point 256 + 32 =
    // 288.
    decoder[printable ? static_cast<char32_t>(b) : shifted++] = static_cast<unsigned char>(b);
  }
  return decoder;
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& folder, int vocabSize) {
  if (vocabSize <= 0 || vocabSize > 1'000'000) throw ModelError("config.json: bad vocab_size");
  bytes_.resize(static_cast<std::size_t>(vocabSize));
  names_.resize(static_cast<std::size_t>(vocabSize));
  // Shared by both files, so an id that appears in each of them is refused too.
  std::vector<bool> seen(static_cast<std::size_t>(vocabSize), false);

  auto add = [&](const std::string& file, const nlohmann::json& table) {
    if (!table.is_object()) throw ModelError(file + " is not a token table");
    for (const auto& [name, value] : table.items()) {
      if (!value.is_number_integer()) throw ModelError(file + ": token " + name + " has no id");
      // Read wider than int, so an id beyond int's range fails the check below instead of wrapping
      // into a valid one.
      const auto id = value.get<long long>();
      if (id < 0 || id >= vocabSize)
        throw ModelError(file + ": token id " + std::to_string(id) + " is outside the model's " +
                         std::to_string(vocabSize) + " tokens");
      if (seen[static_cast<std::size_t>(id)])
        throw ModelError(file + ": token id " + std::to_string(id) + " is given twice");
      seen[static_cast<std::size_t>(id)] = true;
      names_[static_cast<std::size_t>(id)] = name;
    }
  };
  add("vocab.json", readJson(folder / "vocab.json"));
  add("added_tokens.json", readJson(folder / "added_tokens.json"));
  for (std::size_t id = 0; id < seen.size(); ++id)
    if (!seen[id])
      throw ModelError("the vocabulary has no token with id " + std::to_string(id) + " of " +
                       std::to_string(vocabSize));

  auto require = [&](std::string_view name) {
    const int found = id(name);
    if (found < 0) throw ModelError("the vocabulary lacks " + std::string(name));
    return found;
  };
  special_.endOfText = require("<|endoftext|>");
  special_.startOfTranscript = require("<|startoftranscript|>");
  special_.translate = require("<|translate|>");
  special_.transcribe = require("<|transcribe|>");
  special_.startOfPrevious = require("<|startofprev|>");
  // Vocabularies name this token in one of two ways; when both are missing, the error names the
  // second.
  special_.noSpeech = id("<|nospeech|>") >= 0 ? id("<|nospeech|>") : require("<|nocaptions|>");
  special_.noTimestamps = require("<|notimestamps|>");
  special_.timestampBegin = require("<|0.00|>");
  // Everything from <|0.00|> to the end must be the timestamps, in order.
  for (int t = special_.timestampBegin; t < vocabSize; ++t) {
    // In hundredths of a second: the token 51 places after <|0.00|> gives 102, so its name must be
    // <|1.02|>.
    const int centis = (t - special_.timestampBegin) * 2;
    char expected[32];
    std::snprintf(expected, sizeof expected, "<|%d.%02d|>", centis / 100, centis % 100);
    if (names_[static_cast<std::size_t>(t)] != expected)
      throw ModelError("the vocabulary's timestamp tokens are out of order at id " + std::to_string(t));
  }
  // isText takes any id below endOfText for text, so a control token down there would leak into
  // decoded text.
  for (const int special : {special_.startOfTranscript, special_.translate, special_.transcribe,
                            special_.startOfPrevious, special_.noSpeech, special_.noTimestamps})
    if (special <= special_.endOfText || special >= special_.timestampBegin)
      throw ModelError("the vocabulary's special tokens are not where a Whisper model has them");

  const auto decoder = byteDecoder();
  // Ids from endOfText up keep an empty byte string.
  for (int t = 0; t < special_.endOfText; ++t) {
    const std::string& name = names_[static_cast<std::size_t>(t)];
    std::string& out = bytes_[static_cast<std::size_t>(t)];
    std::size_t pos = 0;
    while (pos < name.size()) {
      const long cp = platform::nextCodePoint(name, pos);
      const auto found = cp < 0 ? decoder.end() : decoder.find(static_cast<char32_t>(cp));
      if (found == decoder.end()) throw ModelError("vocab.json: token " + std::to_string(t) + " is not byte-level BPE");
      out.push_back(static_cast<char>(found->second));
    }
  }
}

// Compares names one by one from the highest id down, so tokens near the end are found soonest,
// while an absent name costs a full scan. A name held by two ids gives the higher.
int Tokenizer::id(std::string_view token) const {
  for (std::size_t i = names_.size(); i-- > 0;)
    if (names_[i] == token) return static_cast<int>(i);
  return -1;
}

std::string Tokenizer::decode(std::span<const int> ids) const {
  std::string raw;
  for (const int t : ids)
    if (isText(t)) raw += bytes_[static_cast<std::size_t>(t)];
  // Repaired only once joined: a character's bytes may be split over two tokens, and neither part
  // is valid UTF-8 alone.
  return platform::validUtf8(raw);
}

}  // namespace whisper
