#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace whisper {

// Ids of the special tokens a multilingual Whisper vocabulary has.
struct SpecialTokens {
  int endOfText = -1;
  int startOfTranscript = -1;
  int translate = -1;
  int transcribe = -1;
  int startOfPrevious = -1;
  int noSpeech = -1;
  int noTimestamps = -1;
  int timestampBegin = -1;  // <|0.00|>; the rest follow in steps of 0.02 s
};

// Turns token ids back into text. Byte-level BPE: every character of a token string stands
// for one byte, so a segment's text is the concatenation of its tokens' bytes read as UTF-8.
class Tokenizer {
 public:
  // Reads vocab.json and added_tokens.json; vocabSize is the model's output size. Throws
  // ModelError when the files do not describe exactly vocabSize distinct tokens.
  Tokenizer(const std::filesystem::path& folder, int vocabSize);

  const SpecialTokens& special() const { return special_; }
  int size() const { return static_cast<int>(bytes_.size()); }
  // -1 when the vocabulary has no such token.
  int id(std::string_view token) const;
  bool isText(int id) const { return id >= 0 && id < special_.endOfText; }
  // Text of the text tokens among ids, as valid UTF-8 (bad sequences become U+FFFD).
  std::string decode(std::span<const int> ids) const;

 private:
  std::vector<std::string> bytes_;  // by id, empty for special tokens
  std::vector<std::string> names_;  // by id, as written in the files
  SpecialTokens special_;
};

}  // namespace whisper
