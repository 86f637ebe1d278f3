/*
 * Splits two texts into words and counts the fewest insertions, deletions and substitutions
 * between them, as a share of the reference's words.
 */
#pragma once
// Word error rate: word-level edit distance over the reference's length, after lower-casing and
// dropping punctuation.

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

inline std::vector<std::string> words(const std::string& text) {
  std::string clean;
  for (unsigned char c : text) {
    // Bytes from 0x80 up are kept, so UTF-8 letters don't split a word.
    if (std::isalnum(c) || c == '\'' || c >= 0x80)
      clean += char(std::tolower(c));
    else
      clean += ' ';
  }
  std::vector<std::string> out;
  std::istringstream in(clean);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

inline size_t wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
  std::vector<size_t> row(hypothesis.size() + 1);
  for (size_t j = 0; j <= hypothesis.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= reference.size(); ++i) {
    // One row serves for the whole table: `diagonal` saves the previous row's value at j - 1,
    // which is already overwritten.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hypothesis.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[hypothesis.size()];
}

inline double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
  const auto ref = words(reference);
  // An empty reference gives 0. Extra words can push the rate past 1: "a" against "a b c" gives 2
  // / 1.
  return ref.empty() ? 0.0 : double(wordErrors(ref, words(hypothesis))) / double(ref.size());
}

}  // namespace testing_support
