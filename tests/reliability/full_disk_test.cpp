// A recording onto a disk that fills up on the way: the writes that fail are dropped without a
// word, the recording goes on to "done", and the file plays up to where the disk filled.
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "record/recorded_file.h"
#include "record/sound_files.h"
#include "support/child_process.h"
#include "support/small_disk.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ChildProcess;

const std::string kSpeech = std::string(LIBRIVOX) + "/sense_and_sensibility_01_austen_64kb-0870.wav";  // 7.1 s

using testing_support::SmallDisk;

std::vector<json> named(const std::vector<json>& events, const std::string& name) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e.value("event", "") == name) out.push_back(e);
  return out;
}

TEST(FullDisk, TheRecordingGoesOnToDoneAndPlaysUpToWhereTheDiskFilled) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  record_test::TempDir dir;
  SmallDisk disk(dir.path());
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.reason();
  // Room for about four seconds of sound at 24 kbit/s (3 KB a second) and the file's header.
  std::ofstream(dir / "filler", std::ios::binary) << std::string(48 * 1024, 'x');
  const uint64_t room = disk.freeBytes();
  ASSERT_GT(room, 8u * 1024);
  ASSERT_LT(room, 24u * 1024);

  const std::string out = dir / "take.m4a";
  ChildProcess tool({PELLIX_LISTEN, "record", "--out", out, "--input", kSpeech});
  auto events = tool.eventsUntil("ready");
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["event"], "ready");
  std::this_thread::sleep_for(9s);
  tool.send("stop\n");
  const auto end = tool.wait();
  events.insert(events.end(), end.events.begin(), end.events.end());

  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_EQ(end.standardError, "");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "done");
  EXPECT_TRUE(named(events, "error").empty());
  EXPECT_TRUE(named(events, "warning").empty());
  const double seconds = events.back().value("seconds", 0.0);
  EXPECT_GT(seconds, 7.0);
  // The level meter and the transcript went on after the disk was full.
  const auto levels = named(events, "level");
  ASSERT_FALSE(levels.empty());
  EXPECT_GT(levels.back()["seconds"].get<double>(), seconds - 1.0);
  EXPECT_FALSE(named(events, "text").empty());

  // The disk filled part of the way: the file holds the seconds there was room for, and they decode
  // without an error to the end of the file. Read from a copy: decoding writes beside the file.
  record_test::TempDir elsewhere;
  const std::string copy = elsewhere / "take.m4a";
  std::filesystem::copy_file(out, copy);
  const auto file = record_test::probe(copy);
  ASSERT_TRUE(file.readable);
  EXPECT_EQ(file.codec, "aac");
  const double decoded = record_test::decodedSeconds(copy);
  const double roomSeconds = double(room) / 3000;
  EXPECT_GT(decoded, roomSeconds - 2.5);
  EXPECT_LT(decoded, seconds - 2.0) << "the disk never filled";
  EXPECT_LE(decoded, roomSeconds + 1.0);
  ChildProcess decoder({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", copy, "-f", "null", "-"});
  decoder.closeInput();
  const auto decoding = decoder.wait();
  EXPECT_EQ(decoding.exitStatus, 0);
  EXPECT_EQ(decoding.standardError, "");
}

}  // namespace
