// A recording onto a disk that fills up on the way, or is full from the start: the tool says so
// once, goes on listening, and its "done" is what the file plays. The disk is a small tmpfs (as
// root) or, where nothing can be mounted, a file-size limit on the tool.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "record/recorded_file.h"
#include "record/sound_files.h"
#include "support/child_process.h"
#include "support/small_disk.h"

namespace {

using nlohmann::json;
using testing_support::ChildProcess;
using testing_support::FillableDisk;
using testing_support::FullnessKind;

const std::string kSpeech = std::string(LIBRIVOX) + "/sense_and_sensibility_01_austen_64kb-0870.wav";  // 7.1 s

std::vector<json> named(const std::vector<json>& events, const std::string& name) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e.value("event", "") == name) out.push_back(e);
  return out;
}

// Reads events until a level says `seconds` were recorded (or the output ends).
void recordUntil(ChildProcess& tool, std::vector<json>& events, double seconds) {
  while (auto e = tool.nextEvent()) {
    events.push_back(*e);
    if (e->value("event", "") == "level" && (*e)["seconds"].get<double>() >= seconds) return;
  }
}

std::string warningFor(const std::string& reason) {
  return "The recording can't be written: " + reason +
         ". Listening goes on; up to a minute of sound waits until there is room, and any more is left out of the "
         "file.";
}

struct FullCase {
  const char* name;
  FullnessKind kind;
  bool roomAgain;  // before the stop
};

class FullDisk : public testing::TestWithParam<FullCase> {};

TEST_P(FullDisk, IsToldOnceAndDoneIsWhatTheFilePlays) {
  record_test::TempDir dir;
  FillableDisk disk(dir.path(), GetParam().kind);
  if (!disk.unusable().empty()) GTEST_SKIP() << disk.unusable();
  const std::string out = dir / "take.m4a";
  ChildProcess tool({PELLIX_LISTEN, "record", "--out", out, "--input", kSpeech});
  std::vector<json> events;
  recordUntil(tool, events, 2.0);
  disk.fill(out, tool.pid());
  recordUntil(tool, events, 12.0);
  double lastLevel = 12;
  if (GetParam().roomAgain) {
    disk.makeRoom(tool.pid());
    recordUntil(tool, events, 15.0);
    lastLevel = 15;
  }
  tool.send("stop\n");
  const auto end = tool.wait();
  disk.makeRoom(tool.pid());
  events.insert(events.end(), end.events.begin(), end.events.end());

  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_EQ(end.standardError, "");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "done");
  EXPECT_TRUE(named(events, "error").empty());
  const auto warnings = named(events, "warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["message"], warningFor(disk.failure()));
  // The listener went on after the disk was full.
  EXPECT_FALSE(named(events, "text").empty());
  const double done = events.back().value("seconds", 0.0);

  // Read from a copy: decoding writes beside the file.
  record_test::TempDir elsewhere;
  const std::string copy = elsewhere / "take.m4a";
  std::filesystem::copy_file(out, copy);
  const auto file = record_test::probe(copy);
  ASSERT_TRUE(file.readable);
  EXPECT_EQ(file.codec, "aac");
  const double decoded = record_test::decodedSeconds(copy);
  EXPECT_LE(done, decoded + 0.005) << "done says more than the file holds";
  // No hole: it plays as long as it decodes.
  EXPECT_NEAR(file.duration, decoded, 0.07);
  if (GetParam().roomAgain) {
    // Nothing lost: what waited was written once there was room.
    EXPECT_NEAR(decoded, done, 0.07);
    EXPECT_GE(done, lastLevel - 0.2);
  } else {
    // What waited when the recording stopped is not in the file, and not in "done"; the file may
    // stay as its fragments, which keep the encoder's priming.
    EXPECT_LE(decoded, 2.0 + 1.5);
    EXPECT_GE(done, 0.5);
    EXPECT_GE(done, decoded - 0.15);
  }
  ChildProcess decoder({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", copy, "-f", "null", "-"});
  decoder.closeInput();
  const auto decoding = decoder.wait();
  EXPECT_EQ(decoding.exitStatus, 0);
  EXPECT_EQ(decoding.standardError, "");
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDisk,
                         testing::Values(FullCase{"smallDiskWithRoomAgain", FullnessKind::smallDisk, true},
                                         FullCase{"smallDiskFullToTheStop", FullnessKind::smallDisk, false},
                                         FullCase{"fileSizeLimitWithRoomAgain", FullnessKind::fileSizeLimit, true},
                                         FullCase{"fileSizeLimitToTheStop", FullnessKind::fileSizeLimit, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class FullDiskAtTheStart : public testing::TestWithParam<FullnessKind> {};

// Nothing can be recorded: one error before "ready", and no empty file left behind.
TEST_P(FullDiskAtTheStart, IsAnErrorBeforeReady) {
  record_test::TempDir dir;
  FillableDisk disk(dir.path(), GetParam());
  if (!disk.unusable().empty()) GTEST_SKIP() << disk.unusable();
#ifdef __SANITIZE_THREAD__
  if (GetParam() == FullnessKind::fileSizeLimit)
    GTEST_SKIP() << "ThreadSanitizer's runtime writes a file of 512 KB as the tool starts, which a limit of no "
                    "bytes refuses; the small disk stands in here";
#endif
  const std::string out = dir / "take.m4a";
  // A limit is on this process while the tool starts, which inherits it.
  disk.fill(out);
  ChildProcess tool({PELLIX_LISTEN, "record", "--out", out, "--input", kSpeech});
  if (GetParam() == FullnessKind::fileSizeLimit) disk.makeRoom();
  const auto end = tool.wait();
  EXPECT_EQ(end.exitStatus, 1);
  EXPECT_EQ(end.standardError, "");
  ASSERT_EQ(end.events.size(), 1u);
  EXPECT_EQ(end.events[0]["event"], "error");
  EXPECT_EQ(end.events[0]["message"], "The recording can't be written: " + disk.failure());
  EXPECT_FALSE(std::filesystem::exists(out));
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDiskAtTheStart,
                         testing::Values(FullnessKind::smallDisk, FullnessKind::fileSizeLimit),
                         [](const auto& info) { return std::string(testing_support::nameOf(info.param)); });

}  // namespace
