/*
 * One decoder steps through the text, and the cleaning copy relies on it: valid sequences are
 * copied byte for byte, each bad one becomes one U+FFFD.
 */
#include "platform/utf8.h"

#include <array>

namespace platform {

long nextCodePoint(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return -1;
  }
  // For three bytes the mask is 0x7F >> 3 = 0x0F, the lead's payload bits.
  long cp = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[pos + i]);
    if ((c >> 6) != 0x2) {
      // Stops at the offending byte, which may itself start a valid sequence.
      pos += i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Indexed by length, to refuse overlong forms: C0 80 decodes to 0, below 0x80.
  static constexpr std::array<long, 5> smallest{0, 0, 0x80, 0x800, 0x10000};
  pos += length;
  if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return cp;
}

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (nextCodePoint(text, pos) < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace platform
