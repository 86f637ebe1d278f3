#include "app/event_stream.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "app/globals.h"
#include "platform/utf8.h"

namespace app {
namespace {

// Bytes that are not UTF-8 become U+FFFD, so that every event, an error's message above all, is written.
void appendString(const std::string& raw, std::string& out) {
  const std::string s = platform::validUtf8(raw);
  out += '"';
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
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
          out += ch;
        }
    }
  }
  out += '"';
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
    appendString(key, out);
    out += ':';
    if (const auto* s = std::get_if<std::string>(&value)) {
      appendString(*s, out);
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
