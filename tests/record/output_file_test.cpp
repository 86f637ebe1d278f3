// The product binary and the file it records into: a name another recording is using, a place that
// is no file (a device, the event stream, a FIFO, a socket), and the speech models' cache are each
// refused with one error before "ready", and what was there is left as it was.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "recorded_file.h"
#include "sound_files.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using record_test::TempDir;
using testing_support::ChildProcess;
namespace fs = std::filesystem;

const std::string kSpeech = "/usr/share/pocketsphinx/test/data/librivox/";
const std::string kLong = kSpeech + "sense_and_sensibility_01_austen_64kb-0870.wav";  // 7.1 s

const std::map<std::string, std::string> kEnv{{"PELLIX_LISTEN_ENGINE", "pocketsphinx"}};

std::vector<std::string> recordArgs(const std::string& out) {
  return {PELLIX_LISTEN, "record", "--out", out, "--input", kLong};
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A run refused before it began: every line of its output is one JSON event, the one error.
void expectRefused(ChildProcess& tool, const std::string& message) {
  const auto end = tool.wait();
  EXPECT_EQ(end.exitStatus, 1);
  EXPECT_EQ(end.standardError, "");
  for (const auto& line : tool.lines()) EXPECT_TRUE(json::accept(line)) << line.substr(0, 80);
  ASSERT_EQ(end.events.size(), 1u);
  EXPECT_EQ(end.events[0]["event"], "error");
  EXPECT_EQ(end.events[0]["message"], message);
}

// A second recording into a name in use (by that name or another) does not start; the first goes
// on and its file is all its own.
TEST(OutputFile, ASecondRecordingIntoANameInUseIsRefused) {
  TempDir dir;
  const std::string out = dir / "take.m4a";
  ChildProcess first(recordArgs(out), kEnv);
  auto events = first.eventsUntil("ready");
  ASSERT_EQ(events.back()["event"], "ready");
  std::this_thread::sleep_for(2s);
  fs::create_symlink(out, dir / "link.m4a");
  for (const std::string& name : {out, dir / "link.m4a", dir.path() + "/./take.m4a"}) {
    ChildProcess second(recordArgs(name), kEnv);
    second.send("stop\n");
    expectRefused(second, "The recording can't be written: another recording is being written to it");
  }
  std::this_thread::sleep_for(1s);
  first.send("stop\n");
  const auto end = first.wait();
  EXPECT_EQ(end.exitStatus, 0);
  ASSERT_FALSE(end.events.empty());
  ASSERT_EQ(end.events.back()["event"], "done");
  const double done = end.events.back()["seconds"].get<double>();
  EXPECT_GE(done, 2.5);
  EXPECT_NEAR(record_test::probe(out).duration, done, 0.07);
  EXPECT_NEAR(record_test::decodedSeconds(out), done, 0.07);
}

// A FIFO with a reader at its other end, open for the length of the test.
struct ReadFifo {
  explicit ReadFifo(const std::string& path) {
    ::mkfifo(path.c_str(), 0600);
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~ReadFifo() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

struct NoFileCase {
  const char* name;
  std::function<std::string(const TempDir&)> out;
};

class OutputThatIsNoFile : public testing::TestWithParam<NoFileCase> {};

// Standard output (here the parent's pipe), a device, a FIFO or a socket can't hold a recording:
// nothing is written into it, and the event stream stays JSON.
TEST_P(OutputThatIsNoFile, IsRefused) {
  TempDir dir;
  std::optional<ReadFifo> reader;
  if (std::string(GetParam().name) == "fifoWithAReader") reader.emplace(dir / "fifo");
  ChildProcess tool(recordArgs(GetParam().out(dir)), kEnv);
  tool.send("stop\n");
  expectRefused(tool, "The recording can't be written: it isn't a regular file");
  if (reader) {
    char byte = 0;
    EXPECT_LE(::read(reader->fd, &byte, 1), 0) << "written into the FIFO";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, OutputThatIsNoFile,
    testing::Values(NoFileCase{"devStdout", [](const TempDir&) { return std::string("/dev/stdout"); }},
                    NoFileCase{"ownFdOne", [](const TempDir&) { return std::string("/proc/self/fd/1"); }},
                    NoFileCase{"devNull", [](const TempDir&) { return std::string("/dev/null"); }},
                    NoFileCase{"fifo",
                               [](const TempDir& dir) {
                                 ::mkfifo((dir / "fifo").c_str(), 0600);
                                 return dir / "fifo";
                               }},
                    NoFileCase{"fifoWithAReader", [](const TempDir& dir) { return dir / "fifo"; }},
                    NoFileCase{"socket",
                               [](const TempDir& dir) {
                                 const std::string path = dir / "socket";
                                 const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                                 sockaddr_un address{};
                                 address.sun_family = AF_UNIX;
                                 std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
                                 EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
                                 ::close(fd);
                                 return path;
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

class OutputThatIsTheEventStream : public testing::TestWithParam<const char*> {};

// Standard output sent to a file, and that file named as the output (by /dev/stdout or by its own
// name): the events stay alone in it.
TEST_P(OutputThatIsTheEventStream, IsRefused) {
  TempDir dir;
  const std::string events = dir / "events.jsonl";
  const std::string out = std::string(GetParam()) == "itsOwnName" ? events : GetParam();
  ChildProcess tool(
      {"/bin/sh", "-c", "exec \"$0\" record --out \"$1\" --input \"$2\" > \"$3\"", PELLIX_LISTEN, out, kLong, events},
      kEnv);
  tool.send("stop\n");
  const auto end = tool.wait();
  EXPECT_EQ(end.exitStatus, 1);
  EXPECT_EQ(end.standardError, "");
  EXPECT_EQ(
      contentOf(events),
      R"({"event":"error","message":"The recording can't be written: it would go into the tool's own input or output."})"
      "\n");
}

INSTANTIATE_TEST_SUITE_P(Names, OutputThatIsTheEventStream,
                         testing::Values("/dev/stdout", "/proc/self/fd/1", "itsOwnName"), [](const auto& info) {
                           const std::string name = info.param;
                           return name == "itsOwnName" ? name : name == "/dev/stdout" ? "devStdout" : "ownFdOne";
                         });

struct CacheCase {
  const char* name;
  // The environment that puts the cache at <dir>/cache/hub.
  std::function<std::map<std::string, std::string>(const TempDir&)> environment;
};

class OutputInTheModelCache : public testing::TestWithParam<CacheCase> {};

// Inside the hub's cache a recording would damage the models (a blob written over is "damaged"
// for every later run): a model's file, by its snapshot link or its blob, or a new name there, are
// refused, and the cache stays as it was.
TEST_P(OutputInTheModelCache, IsRefused) {
  TempDir dir;
  const fs::path hub = fs::path(dir.path()) / "cache" / "hub";
  const fs::path model = hub / "models--openai--whisper-tiny";
  fs::create_directories(model / "blobs");
  fs::create_directories(model / "snapshots" / "abc");
  std::ofstream(model / "blobs" / "0123") << "weights";
  fs::create_symlink("../../blobs/0123", model / "snapshots" / "abc" / "model.safetensors");
  auto env = GetParam().environment(dir);
  env["PELLIX_LISTEN_ENGINE"] = "pocketsphinx";
  for (const fs::path& out :
       {model / "snapshots" / "abc" / "model.safetensors", model / "blobs" / "0123", hub / "take.m4a"}) {
    ChildProcess tool(recordArgs(out.string()), env);
    tool.send("stop\n");
    expectRefused(tool, "The recording can't be written: it would be inside the speech models' cache.");
  }
  EXPECT_EQ(contentOf(model / "blobs" / "0123"), "weights");
  EXPECT_FALSE(fs::exists(hub / "take.m4a"));
}

INSTANTIATE_TEST_SUITE_P(
    Caches, OutputInTheModelCache,
    testing::Values(
        CacheCase{"hubCache",
                  [](const TempDir& d) {
                    return std::map<std::string, std::string>{{"HF_HUB_CACHE", d / "cache/hub"}};
                  }},
        CacheCase{"hfHome",
                  [](const TempDir& d) {
                    return std::map<std::string, std::string>{{"HF_HUB_CACHE", ""}, {"HF_HOME", d / "cache"}};
                  }},
        CacheCase{"home",
                  [](const TempDir& d) {
                    // ~/.cache/huggingface/hub, through a link named as the home
                    std::filesystem::create_directories(d / "home/.cache");
                    std::filesystem::create_symlink(d / "cache", d / "home/.cache/huggingface");
                    return std::map<std::string, std::string>{
                        {"HF_HUB_CACHE", ""}, {"HF_HOME", ""}, {"XDG_CACHE_HOME", ""}, {"HOME", d / "home"}};
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
