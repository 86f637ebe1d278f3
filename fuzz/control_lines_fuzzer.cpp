// The control reader of a recording on any bytes a parent may write to standard input: it must end
// at the first "stop" line or at the end of input, releasing the stop signal once, with the pause
// state the lines before that set. The input goes through a socket to the real reader thread and
// is held to a model written here from the rules: lines end at a line feed (a carriage return
// before it is dropped), a line longer than kLongestControlLine is no command, a command is its
// line without the tabs, spaces and Unicode space separators at its ends, and a last line may lack
// its line feed.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <thread>

#include "check.h"
#include "record/controls.h"

namespace {

// U+0020, U+0009, U+00A0, U+1680, U+2000–U+200A, U+202F, U+205F, U+3000 in UTF-8.
constexpr std::array<std::string_view, 18> kSpaces = {
    " ",
    "\t",
    "\xC2\xA0",
    "\xE1\x9A\x80",
    "\xE2\x80\x80",
    "\xE2\x80\x81",
    "\xE2\x80\x82",
    "\xE2\x80\x83",
    "\xE2\x80\x84",
    "\xE2\x80\x85",
    "\xE2\x80\x86",
    "\xE2\x80\x87",
    "\xE2\x80\x88",
    "\xE2\x80\x89",
    "\xE2\x80\x8A",
    "\xE2\x80\xAF",
    "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool startsWithSpace(std::string_view s, size_t& length) {
  for (const auto space : kSpaces)
    if (s.substr(0, space.size()) == space) {
      length = space.size();
      return true;
    }
  return false;
}

bool endsWithSpace(std::string_view s, size_t& length) {
  for (const auto space : kSpaces)
    if (s.size() >= space.size() && s.substr(s.size() - space.size()) == space) {
      length = space.size();
      return true;
    }
  return false;
}

std::string_view modelTrim(std::string_view s) {
  for (size_t n = 0; startsWithSpace(s, n);) s.remove_prefix(n);
  for (size_t n = 0; endsWithSpace(s, n);) s.remove_suffix(n);
  return s;
}

// The pause state the reader must leave; each line's trimming is checked on the way.
bool expectedPause(std::string_view input) {
  bool paused = false;
  while (!input.empty()) {
    const size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    if (line.size() > record::kLongestControlLine) continue;  // no command, whatever it holds
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view word = record::trimmed(line);
    FUZZ_CHECK(word == modelTrim(line));
    FUZZ_CHECK(record::trimmed(word) == word);
    if (word == "stop") break;
    if (word == "pause") paused = true;
    if (word == "resume") paused = false;
  }
  return paused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool paused = expectedPause(input);

  int ends[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  const auto state = std::make_shared<record::Recording>();
  const auto stop = std::make_shared<record::StopSignal>(0);
  record::startControlReader(ends[0], state, stop);
  // The parent writes on its own thread: after a "stop" nobody reads the rest.
  std::thread parent([&] {
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::send(ends[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += size_t(n);
    }
    ::shutdown(ends[1], SHUT_WR);
  });
  stop->acquire();
  // The reader is done with its descriptor once it released the signal; this ends the parent's
  // writes that nobody will read.
  ::shutdown(ends[0], SHUT_RDWR);
  parent.join();
  ::close(ends[0]);
  ::close(ends[1]);

  FUZZ_CHECK(state->paused() == paused);
  FUZZ_CHECK(!state->stopped());
  FUZZ_CHECK(!stop->try_acquire());  // released once only
  return 0;
}
