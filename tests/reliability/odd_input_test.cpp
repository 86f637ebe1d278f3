// Sound files that are odd but valid, for `file` and for `record --input`: very low and very high
// rates, many channels, 24-bit and 64-bit float samples, a single frame, nothing but silence. Each
// must give the right "done" seconds, the speech in it, and no error. Built twice: on PocketSphinx
// (both modes), and on Whisper with ODD_INPUT_ENGINE_WHISPER (the file mode, one pass).
#include <cmath>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "record/recorded_file.h"
#include "record/sound_files.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ChildProcess;
using Clock = std::chrono::steady_clock;

const std::string kSpeech = std::string(LIBRIVOX) + "/sense_and_sensibility_01_austen_64kb-0880.wav";
const std::string kSaid = "he was not an ill disposed young man";

struct OddFile {
  const char* name;
  std::string ffmpegArgs;  // input and filters; the output file follows
  bool speech;
  // Telephone-band speech: PocketSphinx's wide-band model hears next to nothing of it, as
  // pocketsphinx_continuous doesn't either on the same sound at 16 kHz; Whisper does.
  bool narrowband = false;
};

const OddFile kFiles[] = {
    {"Rate8k", "-i " + kSpeech + " -ar 8000", true, true},
    {"Rate192k", "-i " + kSpeech + " -ar 192000 -ac 2", true},
    {"EightChannels", "-i " + kSpeech + " -ac 8", true},
    {"Int24", "-i " + kSpeech + " -ar 48000 -c:a pcm_s24le", true},
    {"Float64", "-i " + kSpeech + " -ar 44100 -c:a pcm_f64le", true},
    {"OneFrame", "-i " + kSpeech + " -af atrim=end_sample=1", false},
    {"Silence", "-f lavfi -i anullsrc=r=16000:cl=mono -t 3", false},
};

#ifdef ODD_INPUT_ENGINE_WHISPER
constexpr bool kWideBandOnly = false;
#else
constexpr bool kWideBandOnly = true;
#endif

// Whether the words said should be heard in the case's file.
bool audible(const OddFile& odd) { return odd.speech && !(odd.narrowband && kWideBandOnly); }

void PrintTo(const OddFile& odd, std::ostream* out) { *out << odd.name; }

std::map<std::string, std::string> environment() {
#ifdef ODD_INPUT_ENGINE_WHISPER
  return {{"PELLIX_LISTEN_ENGINE", "whisper"}, {"PELLIX_LISTEN_MODEL", WHISPER_MODEL}, {"LC_ALL", "en_US.UTF-8"}};
#else
  return {{"PELLIX_LISTEN_ENGINE", "pocketsphinx"}, {"LC_ALL", "en_US.UTF-8"}};
#endif
}

std::vector<json> named(const std::vector<json>& events, const std::string& name) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e.value("event", "") == name) out.push_back(e);
  return out;
}

// How many of the words said were heard, in the final texts.
size_t wordsHeard(const std::vector<json>& events) {
  std::set<std::string> heard;
  for (const auto& t : named(events, "text")) {
    if (!t.value("final", false)) continue;
    std::string text = t["text"].get<std::string>();
    for (char& c : text) c = std::isalpha(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : ' ';
    std::istringstream in(text);
    for (std::string w; in >> w;) heard.insert(w);
  }
  std::istringstream in(kSaid);
  size_t count = 0;
  for (std::string w; in >> w;) count += heard.count(w);
  return count;
}

// The file made from the case, and its exact length as ffmpeg decodes it.
struct Made {
  std::string path;
  int rate = 0;
  int channels = 0;
  double seconds = 0;
};

Made make(const record_test::TempDir& dir, const OddFile& odd) {
  Made made;
  made.path = dir / (std::string(odd.name) + ".wav");
  const std::string command = "ffmpeg -nostdin -v error -y " + odd.ffmpegArgs + " '" + made.path + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  const auto file = record_test::probe(made.path);
  EXPECT_TRUE(file.readable);
  made.rate = file.sampleRate;
  made.channels = file.channels;
  const std::string raw = made.path + ".f32";
  testing_support::runToEnd(
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "quiet", "-y", "-i", made.path, "-f", "f32le", "-ac", "1", raw});
  made.seconds = double(std::filesystem::file_size(raw)) / 4 / made.rate;
  std::filesystem::remove(raw);
  return made;
}

double round2(double x) { return std::round(x * 100) / 100; }

class OddInput : public testing::TestWithParam<OddFile> {};

TEST_P(OddInput, FileModeGivesItsLengthAndItsSpeech) {
  const OddFile& odd = GetParam();
  record_test::TempDir dir;
  const Made made = make(dir, odd);
  ASSERT_GT(made.rate, 0);
  ChildProcess tool({PELLIX_LISTEN, "file", made.path}, environment());
  tool.closeInput();
  const auto end = tool.wait(300s);
  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_EQ(end.standardError, "");
  ASSERT_FALSE(end.events.empty());
  EXPECT_EQ(end.events.front()["event"], "ready");
  EXPECT_EQ(end.events.back()["event"], "done");
  EXPECT_TRUE(named(end.events, "error").empty());
  EXPECT_DOUBLE_EQ(end.events.back().value("seconds", -1.0), round2(made.seconds))
      << made.rate << " Hz, " << made.channels << " channels";
  if (audible(odd)) {
    EXPECT_GE(wordsHeard(end.events), 4u) << end.events.size() << " events";
  } else if (!odd.speech) {
    EXPECT_TRUE(named(end.events, "text").empty());
  }
}

#ifndef ODD_INPUT_ENGINE_WHISPER
// The file stands in for the microphone: it plays in real time, then silence until the stop.
TEST_P(OddInput, RecordedAsTheMicrophone) {
  const OddFile& odd = GetParam();
  record_test::TempDir dir;
  const Made made = make(dir, odd);
  const std::string out = dir / "take.m4a";
  ChildProcess tool({PELLIX_LISTEN, "record", "--out", out, "--input", made.path}, environment());
  auto events = tool.eventsUntil("ready");
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["event"], "ready");
  const auto ready = Clock::now();
  std::this_thread::sleep_for(4s);
  tool.send("stop\n");
  const double wall = std::chrono::duration<double>(Clock::now() - ready).count();
  const auto end = tool.wait();
  events.insert(events.end(), end.events.begin(), end.events.end());

  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_EQ(end.standardError, "");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "done");
  EXPECT_TRUE(named(events, "error").empty());
  const double seconds = events.back().value("seconds", 0.0);
  // Never ahead of the clock; behind it by the work of each slice on a busy machine.
  EXPECT_LE(seconds, wall + 0.15);
  EXPECT_GE(seconds, 0.7 * wall - 0.15);
  const auto file = record_test::probe(out);
  ASSERT_TRUE(file.readable);
  EXPECT_EQ(file.sampleRate, 16000);
  EXPECT_EQ(file.channels, 1);
  EXPECT_NEAR(file.duration, seconds, 0.1);
  if (audible(odd)) {
    EXPECT_GE(wordsHeard(events), 3u);
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Files, OddInput, testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
