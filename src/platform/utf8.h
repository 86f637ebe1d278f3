#pragma once
#include <string>
#include <string_view>

namespace platform {

// Decodes the UTF-8 code point at text[pos] and moves pos past it; -1 for a bad sequence, which pos
// then skips.
long nextCodePoint(std::string_view text, std::size_t& pos);

// The text with every invalid UTF-8 sequence replaced by U+FFFD, so that it can always be written.
std::string validUtf8(std::string_view text);

}  // namespace platform
