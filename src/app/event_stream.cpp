#include "app/event_stream.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "app/globals.h"

namespace app {
namespace {

// Checks one UTF-8 sequence starting at `i`; its length, or 0 when it is not well formed.
size_t utf8Length(const std::string& s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

bool appendString(const std::string& s, std::string& out) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          const size_t n = utf8Length(s, i);
          if (n == 0) return false;
          out.append(s, i, n);
          i += n;
          continue;
        }
    }
    ++i;
  }
  out += '"';
  return true;
}

template <class Number>
void appendNumber(Number value, std::string& out) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

void writeAll(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nothing to be done about a pipe that won't take it
    }
    data += written;
    size -= size_t(written);
  }
}

}  // namespace

bool serialise(const Event& event, std::string& line) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : event) {
    if (!first) out += ',';
    first = false;
    if (!appendString(key, out)) return false;
    out += ':';
    if (const auto* s = std::get_if<std::string>(&value)) {
      if (!appendString(*s, out)) return false;
    } else if (const auto* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else if (const auto* d = std::get_if<double>(&value)) {
      if (!std::isfinite(*d)) return false;
      appendNumber(*d, out);
    } else {
      appendNumber(std::get<int64_t>(value), out);
    }
  }
  out += '}';
  line = std::move(out);
  return true;
}

void emit(const Event& event) {
  std::string line;
  if (!serialise(event, line)) return;
  // One write for the whole line: a line written from a signal handler, which can't take the
  // lock, then never lands between an event and its line end.
  line += '\n';
  std::lock_guard lock(outLock());
  writeAll(line.data(), line.size());
}

void fail(const std::string& message) {
  emit({{"event", std::string("error")}, {"message", message}});
  ::_exit(1);
}

double round2(double x) {
  if (!std::isfinite(x)) return 0;
  return std::round(x * 100.0) / 100.0;
}

}  // namespace app
