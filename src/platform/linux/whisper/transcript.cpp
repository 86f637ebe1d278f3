/*
 * Finds a language's token, refusing unknown codes, and turns a segment's tokens into text.
 */
#include "transcript.h"

#include <stdexcept>

namespace whisper {

int languageTokenOf(const Model& model, const std::string& language) {
  const int token = model.languageToken(language);
  if (token < 0) throw std::invalid_argument("the model does not know the language '" + language + "'");
  return token;
}

std::string segmentText(const Tokenizer& tokenizer, std::span<const int> tokens) {
  std::string text = tokenizer.decode(tokens);
  // Removes one space at most, so text starting with two keeps the second.
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

}  // namespace whisper
