// The AAC writer, its files checked from outside with ffprobe and the ffmpeg tool's decoding.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>

#include "support.h"
#include "support/small_disk.h"

namespace {

using namespace ffmpeg_test;
namespace fs = std::filesystem;
using platform::AudioError;
using platform::AudioFormat;

const AudioFormat kWork{16000, 1};

// 5.3 s of real speech at 16 kHz mono.
const std::vector<float>& speech16k() {
  static const std::vector<float> samples = readAll(speech(), 4096).channels[0];
  return samples;
}

// Writes `samples` in blocks whose sizes repeat `sizes`.
void writeInBlocks(platform::SoundFileWriter& writer, const std::vector<float>& samples,
                   const std::vector<uint32_t>& sizes, const AudioFormat& format = kWork) {
  size_t offset = 0;
  for (size_t i = 0; offset < samples.size(); ++i) {
    const auto frames = uint32_t(std::min<size_t>(sizes[i % sizes.size()], samples.size() - offset));
    writer.write(*bufferOf(format, samples, offset, frames));
    offset += frames;
  }
}

fs::path record(const fs::path& path, const std::vector<float>& samples, const std::vector<uint32_t>& sizes) {
  auto writer = platform::createSoundFile(path.string(), {}, kWork);
  writeInBlocks(*writer, samples, sizes);
  writer->close();
  return path;
}

// How alike two signals are, 1 for the same shape: the normalised correlation at a given lag.
double likeness(const std::vector<float>& a, const std::vector<float>& b, size_t lagInB, size_t count) {
  double ab = 0;
  double aa = 0;
  double bb = 0;
  for (size_t i = 0; i < count && i < a.size() && i + lagInB < b.size(); ++i) {
    ab += double(a[i]) * b[i + lagInB];
    aa += double(a[i]) * a[i];
    bb += double(b[i + lagInB]) * b[i + lagInB];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

struct ChunkCase {
  const char* name;
  std::vector<uint32_t> sizes;
};

class WriterChunks : public testing::TestWithParam<ChunkCase> {};

// However the sound is cut into buffers, the FIFO gives the encoder the same frames: every sample
// is kept, the file is the same and as long as what was written.
TEST_P(WriterChunks, KeepEverySample) {
  TemporaryDirectory directory;
  const std::vector<float>& samples = speech16k();
  const auto frames = double(samples.size());
  const fs::path file = record(directory / "chunked.m4a", samples, GetParam().sizes);
  const fs::path reference = record(directory / "reference.m4a", samples, {1024});

  EXPECT_NEAR(std::stod(probe(file, "format=duration")), frames / 16000, 0.1);
  const std::vector<float> decoded = decodeWithFFmpeg(file);
  EXPECT_GE(decoded.size(), samples.size());
  EXPECT_LT(decoded.size(), samples.size() + 1024);  // only the last frame's padding
  EXPECT_EQ(decoded, decodeWithFFmpeg(reference));
  // The encoder's priming is hidden: the sound starts where the speech starts.
  EXPECT_GT(likeness(samples, decoded, 0, samples.size()), 0.9);

  // Time stamps advance by each packet's samples, from the priming packet before zero.
  std::istringstream packets(probe(file, "packet=pts,duration"));
  int64_t expected = -1024;
  int64_t pts = 0;
  int64_t duration = 0;
  int count = 0;
  for (std::string line; packets >> pts >> duration; ++count) {
    EXPECT_EQ(pts, expected) << "packet " << count;
    expected = pts + duration;
  }
  EXPECT_EQ(expected, int64_t(samples.size()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, WriterChunks,
                         testing::Values(ChunkCase{"one", {1}}, ChunkCase{"frameLessOne", {1023}},
                                         ChunkCase{"frame", {1024}}, ChunkCase{"frameAndOne", {1025}},
                                         ChunkCase{"fourFrames", {4096}},
                                         ChunkCase{"ragged", {1, 500, 1024, 3000, 7, 2047, 0, 1600, 4097}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Writer, WritesAac16kMonoAt24kbps) {
  TemporaryDirectory directory;
  const fs::path file = record(directory / "speech.m4a", speech16k(), {1600});
  EXPECT_EQ(probe(file, "stream=codec_name"), "aac");
  EXPECT_EQ(probe(file, "stream=profile"), "LC");
  EXPECT_EQ(probe(file, "stream=sample_rate"), "16000");
  EXPECT_EQ(probe(file, "stream=channels"), "1");
  EXPECT_NEAR(std::stod(probe(file, "stream=bit_rate")), 24000, 2400);
}

struct ContainerCase {
  const char* name;
  const char* file;
  const char* formatName;
  const char* brand;  // the MPEG-4 major brand, empty for other containers
};

class WriterContainers : public testing::TestWithParam<ContainerCase> {};

TEST_P(WriterContainers, FollowTheExtension) {
  TemporaryDirectory directory;
  const std::vector<float> samples(speech16k().begin(), speech16k().begin() + 32000);
  const fs::path file = record(directory / GetParam().file, samples, {1600});
  EXPECT_EQ(probe(file, "format=format_name"), GetParam().formatName);
  EXPECT_EQ(probe(file, "format_tags=major_brand"), GetParam().brand);
  EXPECT_EQ(probe(file, "stream=codec_name"), "aac");
  const std::vector<float> decoded = decodeWithFFmpeg(file);
  EXPECT_GE(decoded.size(), samples.size());
  EXPECT_LT(decoded.size(), samples.size() + 2048);  // at most priming and padding
}

constexpr const char* kMpeg4 = "mov,mp4,m4a,3gp,3g2,mj2";

INSTANTIATE_TEST_SUITE_P(Extensions, WriterContainers,
                         testing::Values(ContainerCase{"m4a", "speech.m4a", kMpeg4, "M4A "},
                                         ContainerCase{"mp4", "speech.mp4", kMpeg4, "isom"},
                                         ContainerCase{"mov", "speech.mov", kMpeg4, "qt  "},
                                         ContainerCase{"adts", "speech.aac", "aac", ""},
                                         ContainerCase{"matroska", "speech.mkv", "matroska,webm", ""},
                                         ContainerCase{"noExtension", "speech", kMpeg4, "M4A "},
                                         ContainerCase{"unknownExtension", "speech.qqq", kMpeg4, "M4A "},
                                         ContainerCase{"containerWithoutAac", "speech.ogg", kMpeg4, "M4A "},
                                         ContainerCase{"mp3HoldsNoAac", "speech.mp3", kMpeg4, "M4A "},
                                         // Listed as holding AAC, refused when the header is written.
                                         ContainerCase{"cafRefusesAac", "speech.caf", kMpeg4, "M4A "},
                                         ContainerCase{"wavCantBeReadBack", "speech.wav", kMpeg4, "M4A "}),
                         [](const auto& info) { return std::string(info.param.name); });

// Closed before any sound came (stopped at once, or paused throughout): still an MPEG-4 file with
// its AAC track, of no length.
TEST(Writer, ARecordingWithoutSoundKeepsItsTrack) {
  TemporaryDirectory directory;
  const fs::path file = directory / "empty.m4a";
  auto writer = platform::createSoundFile(file.string(), {}, kWork);
  writer->close();
  EXPECT_EQ(probe(file, "format=format_name"), kMpeg4);
  EXPECT_EQ(probe(file, "stream=codec_name"), "aac");
  EXPECT_EQ(probe(file, "stream=sample_rate"), "16000");
  EXPECT_EQ(probe(file, "stream=duration"), "0.000000");
  const Decoded read = readAll(file, 4096);
  EXPECT_EQ(read.length, 0);
  EXPECT_EQ(read.format.sampleRate, 16000);
}

// A name beside the recording that someone has planted a link at is never written through: the
// link's target stays as it was, and the recording is a file of its own, finished.
TEST(Writer, NeverWritesThroughALinkBesideTheRecording) {
  TemporaryDirectory directory;
  const fs::path file = directory / "take.m4a";
  const fs::path victim = directory / "victim";
  std::ofstream(victim) << "not a recording";
  fs::create_symlink(victim, directory / "take.m4a.finishing");
  record(file, speech16k(), {1600});
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_NEAR(std::stod(probe(file, "format=duration")), double(speech16k().size()) / 16000, 0.01);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a recording");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory.path())) ++entries;
  EXPECT_EQ(entries, 3u);  // nothing left behind
}

// The recording's name given to a link while it was written: the finished copy replaces neither the
// link nor its target; the recording stays as its fragments, where it was moved to.
TEST(Writer, FinishesOnlyTheFileItWrote) {
  TemporaryDirectory directory;
  const fs::path file = directory / "take.m4a";
  const fs::path victim = directory / "victim";
  std::ofstream(victim) << "not a recording";
  auto writer = platform::createSoundFile(file.string(), {}, kWork);
  writeInBlocks(*writer, speech16k(), {1600});
  fs::rename(file, directory / "moved.m4a");
  fs::create_symlink(victim, file);
  writer->close();
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a recording");
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_GE(decodeWithFFmpeg(directory / "moved.m4a").size(), speech16k().size());
}

// Buffers in another format than the file's are converted on the way: here 48 kHz stereo.
TEST(Writer, ConvertsBuffersOfAnotherFormat) {
  TemporaryDirectory directory;
  const fs::path source = fixture("speech48k.wav", "-i '" + speech().string() + "' -ar 48000 -c:a pcm_f32le");
  const std::vector<float> samples = readAll(source, 4096).channels[0];
  const AudioFormat stereo48k{48000, 2};
  const fs::path file = directory / "converted.m4a";
  auto writer = platform::createSoundFile(file.string(), {}, stereo48k);
  writeInBlocks(*writer, samples, {4800, 4096, 333}, stereo48k);
  writer->close();
  EXPECT_EQ(probe(file, "stream=sample_rate"), "16000");
  EXPECT_EQ(probe(file, "stream=channels"), "1");
  EXPECT_NEAR(std::stod(probe(file, "format=duration")), double(samples.size()) / 48000, 0.1);
  // Same speech in both channels, mixed down at its own level and in step with the original.
  EXPECT_GT(likeness(speech16k(), decodeWithFFmpeg(file), 0, speech16k().size()), 0.9);
}

TEST(Writer, RefusesBuffersOfAnotherFormatAndWritesAfterClose) {
  TemporaryDirectory directory;
  const fs::path file = directory / "speech.m4a";
  auto writer = platform::createSoundFile(file.string(), {}, kWork);
  EXPECT_THROW(writer->write(*bufferOf({44100, 1}, speech16k(), 0, 441)), AudioError);
  writer->write(*bufferOf(kWork, speech16k(), 0, 16000));
  writer->close();
  EXPECT_THROW(writer->write(*bufferOf(kWork, speech16k(), 0, 160)), AudioError);
  EXPECT_NO_THROW(writer->close());
  EXPECT_NEAR(std::stod(probe(file, "format=duration")), 1.0, 0.01);
}

// A Unix socket bound at `path`; the file stays when the socket is closed.
void bindSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);
}

struct CreateCase {
  const char* name;
  std::function<fs::path(const TemporaryDirectory&)> path;
  const char* message;
};

class WriterCantCreate : public testing::TestWithParam<CreateCase> {};

TEST_P(WriterCantCreate, SaysWhy) {
  TemporaryDirectory directory;
  try {
    platform::createSoundFile(GetParam().path(directory).string(), {}, kWork);
    FAIL() << "created";
  } catch (const AudioError& error) {
    EXPECT_STREQ(error.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WriterCantCreate,
    testing::Values(
        CreateCase{"missingDirectory", [](const auto& d) { return d / "absent" / "speech.m4a"; },
                   "No such file or directory"},
        CreateCase{"directory", [](const auto& d) { return d.path(); }, "Is a directory"},
        CreateCase{"fullDevice", [](const auto&) { return fs::path("/dev/full"); }, "it isn't a regular file"},
        CreateCase{"nullDevice", [](const auto&) { return fs::path("/dev/null"); }, "it isn't a regular file"},
        CreateCase{"fifo",
                   [](const auto& d) {
                     const fs::path fifo = d / "fifo";
                     ::mkfifo(fifo.c_str(), 0600);
                     return fifo;
                   },
                   "it isn't a regular file"},
        CreateCase{"socket",
                   [](const auto& d) {
                     const fs::path socket = d / "socket";
                     bindSocket(socket);
                     return socket;
                   },
                   "it isn't a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeathCase {
  const char* name;
  bool killed;  // else it exits at once
  const char* file;
};

// A recording whose process dies without closing it keeps all but about its last second.
class WriterSurvives : public testing::TestWithParam<DeathCase> {};

TEST_P(WriterSurvives, TheProcessDying) {
  const bool killed = GetParam().killed;
  TemporaryDirectory directory;
  const fs::path file = directory / GetParam().file;
  const std::vector<float>& samples = speech16k();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 5 s of speech in tenths of a second, a little faster than it would come from a microphone.
    try {
      auto writer = platform::createSoundFile(file.string(), {}, kWork);
      for (size_t offset = 0; offset + 1600 <= 80000; offset += 1600) {
        writer->write(*bufferOf(kWork, samples, offset, 1600));
        usleep(20000);
      }
    } catch (...) {
      _exit(3);
    }
    if (::write(ready[1], "w", 1) != 1) _exit(4);
    if (!killed) _exit(1);  // as from anywhere else in the process, nothing closed
    pause();
    _exit(5);
  }
  ::close(ready[1]);
  char written = 0;
  ASSERT_EQ(read(ready[0], &written, 1), 1);
  ::close(ready[0]);
  if (killed) kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (killed) {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  } else {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  }

  EXPECT_GE(std::stod(probe(file, "format=duration")), 3.5);
  const std::vector<float> decoded = decodeWithFFmpeg(file);
  EXPECT_GE(decoded.size(), size_t(3.5 * 16000));
  // It is the speech that was written (after the encoder's priming, which only a finished file hides).
  EXPECT_GT(likeness(samples, decoded, 1024, decoded.size() - 1024), 0.9);
  // The backend's own reader takes it as it is.
  const Decoded read = readAll(file, 4096);
  EXPECT_EQ(read.channels[0].size(), decoded.size());
  EXPECT_EQ(read.length, int64_t(decoded.size()));
}

INSTANTIATE_TEST_SUITE_P(Deaths, WriterSurvives,
                         testing::Values(DeathCase{"killedM4a", true, "recording.m4a"},
                                         DeathCase{"exitedM4a", false, "recording.m4a"},
                                         DeathCase{"killedAdts", true, "recording.aac"}),
                         [](const auto& info) { return std::string(info.param.name); });

using testing_support::FillableDisk;
using testing_support::FullnessKind;

// The speech again and again, in buffers of a tenth of a second, into a writer; all of it kept.
class Speaker {
 public:
  explicit Speaker(platform::SoundFileWriter& writer) : writer_(writer) {}
  void speak(double seconds) {
    for (int i = 0; i < int(std::lround(seconds * 10)); ++i) {
      if (offset_ + 1600 > speech16k().size()) offset_ = 0;
      const auto buffer = bufferOf(kWork, speech16k(), offset_, 1600);
      said_.insert(said_.end(), speech16k().begin() + long(offset_), speech16k().begin() + long(offset_) + 1600);
      offset_ += 1600;
      writer_.write(*buffer);
    }
  }
  const std::vector<float>& said() const { return said_; }

 private:
  platform::SoundFileWriter& writer_;
  size_t offset_ = 0;
  std::vector<float> said_;
};

// How alike `decoded` is to `said` from `from` on, for `count` samples, at the lag (up to a
// frame's priming, which a file left as its fragments keeps) where they are most alike.
double bestLikeness(const std::vector<float>& said, size_t from, const std::vector<float>& decoded, size_t at,
                    size_t count) {
  double best = -1;
  const std::vector<float> part(said.begin() + long(from), said.begin() + long(std::min(said.size(), from + count)));
  for (size_t lag = 0; lag <= 1024; lag += 1024) best = std::max(best, likeness(part, decoded, at + lag, count));
  return best;
}

// A disk that is full (a small disk, or a file-size limit where nothing can be mounted).
class WriterOnAFullDisk : public testing::TestWithParam<FullnessKind> {
 protected:
  void SetUp() override {
    disk_.emplace(directory_.path(), GetParam());
    if (!disk_->unusable().empty()) GTEST_SKIP() << disk_->unusable();
  }
  fs::path file() const { return directory_ / "recording.m4a"; }
  FillableDisk& disk() { return *disk_; }
  static double seconds(size_t samples) { return double(samples) / 16000; }

  TemporaryDirectory directory_;
  std::optional<FillableDisk> disk_;
};

// What the disk won't take waits in the writer and goes to the file once there is room: the file
// is everything that was written, in order, without a hole, and the failure is told once.
TEST_P(WriterOnAFullDisk, HoldsWhatItCantWriteUntilThereIsRoom) {
  auto writer = platform::createSoundFile(file().string(), {}, kWork);
  Speaker speaker(*writer);
  speaker.speak(3);
  EXPECT_EQ(writer->takeFailure(), std::nullopt);
  disk().fill(file());
  speaker.speak(10);
  EXPECT_EQ(writer->takeFailure(), disk().failure());
  EXPECT_EQ(writer->takeFailure(), std::nullopt) << "told once";
  disk().makeRoom();
  speaker.speak(2);
  writer->close();
  EXPECT_EQ(writer->framesLost(), 0);
  EXPECT_EQ(writer->takeFailure(), std::nullopt);

  const std::vector<float> decoded = decodeWithFFmpeg(file());
  const std::vector<float>& said = speaker.said();
  EXPECT_GE(decoded.size(), said.size());
  EXPECT_LE(decoded.size(), said.size() + 2048);
  EXPECT_NEAR(std::stod(probe(file(), "format=duration")), seconds(decoded.size()), 0.07);
  EXPECT_GT(bestLikeness(said, 0, decoded, 0, said.size()), 0.9);
  const Decoded read = readAll(file(), 4096);
  EXPECT_EQ(int64_t(read.channels[0].size()), read.length);
}

// Beyond about a minute held, what comes is left out and counted, and the sound after it follows
// on in the file without a gap: the file plays as long as it decodes, and as long as was written
// less what was left out.
TEST_P(WriterOnAFullDisk, LeavesOutWhatItCantHoldWithoutAHole) {
  auto writer = platform::createSoundFile(file().string(), {}, kWork);
  Speaker speaker(*writer);
  speaker.speak(3);
  disk().fill(file());
  speaker.speak(80);
  disk().makeRoom();
  speaker.speak(2);
  writer->close();
  EXPECT_EQ(writer->takeFailure(), disk().failure());

  const std::vector<float>& said = speaker.said();
  const int64_t lost = writer->framesLost();
  EXPECT_GE(seconds(size_t(lost)), 18.5);
  EXPECT_LE(seconds(size_t(lost)), 21.5);
  const std::vector<float> decoded = decodeWithFFmpeg(file());
  const auto kept = int64_t(said.size()) - lost;
  EXPECT_GE(int64_t(decoded.size()), kept);
  EXPECT_LE(int64_t(decoded.size()), kept + 2048);
  EXPECT_NEAR(std::stod(probe(file(), "format=duration")), seconds(decoded.size()), 0.07) << "a hole";
  // The sound up to the end of what was held, then the last two seconds.
  EXPECT_GT(bestLikeness(said, 0, decoded, 0, 62 * 16000), 0.9);
  const size_t tail = 30000;
  EXPECT_GT(bestLikeness(said, said.size() - tail, decoded, size_t(kept) - tail, tail), 0.9);
}

// Closed while the disk is still full: what was held is lost and counted, and the file ends where
// the disk filled.
TEST_P(WriterOnAFullDisk, ClosedWhileFullCountsWhatIsLeftOut) {
  auto writer = platform::createSoundFile(file().string(), {}, kWork);
  Speaker speaker(*writer);
  speaker.speak(4);
  disk().fill(file());
  speaker.speak(6);
  EXPECT_NO_THROW(writer->close());
  EXPECT_EQ(writer->takeFailure(), disk().failure());
  disk().makeRoom();

  const int64_t lost = writer->framesLost();
  EXPECT_GE(seconds(size_t(lost)), 6.0);
  EXPECT_LE(seconds(size_t(lost)), 8.0);
  const std::vector<float> decoded = decodeWithFFmpeg(file());
  const auto kept = int64_t(speaker.said().size()) - lost;
  EXPECT_GE(int64_t(decoded.size()), kept);
  EXPECT_LE(int64_t(decoded.size()), kept + 2048);
  EXPECT_GT(bestLikeness(speaker.said(), 0, decoded, 0, size_t(kept)), 0.9);
}

// Full from the start: nothing to record into, and no empty file left behind.
TEST_P(WriterOnAFullDisk, RefusesToStartAndLeavesNoFile) {
  disk().fill(file());
  try {
    platform::createSoundFile(file().string(), {}, kWork);
    ADD_FAILURE() << "created";
  } catch (const AudioError& error) {
    EXPECT_EQ(error.what(), disk().failure());
  }
  EXPECT_FALSE(fs::exists(file()));
}

INSTANTIATE_TEST_SUITE_P(Disks, WriterOnAFullDisk,
                         testing::Values(FullnessKind::smallDisk, FullnessKind::fileSizeLimit),
                         [](const auto& info) { return std::string(testing_support::nameOf(info.param)); });

// A file another writer is writing is refused, under any name, before anything of it is touched;
// once that writer is done, the name may be recorded into again.
TEST(Writer, RefusesAFileAnotherWriterHolds) {
  TemporaryDirectory directory;
  const fs::path file = directory / "take.m4a";
  auto first = platform::createSoundFile(file.string(), {}, kWork);
  Speaker speaker(*first);
  speaker.speak(2);
  fs::create_symlink(file, directory / "link.m4a");
  fs::create_hard_link(file, directory / "hard.m4a");
  for (const char* name : {"take.m4a", "link.m4a", "hard.m4a"}) {
    try {
      platform::createSoundFile((directory / name).string(), {}, kWork);
      ADD_FAILURE() << name << " created";
    } catch (const AudioError& error) {
      EXPECT_STREQ(error.what(), "another recording is being written to it") << name;
    }
  }
  speaker.speak(1);
  first->close();
  EXPECT_NEAR(std::stod(probe(file, "format=duration")), 3.0, 0.01);
  EXPECT_GT(likeness(speaker.said(), decodeWithFFmpeg(file), 0, speaker.said().size()), 0.9);

  auto again = platform::createSoundFile(file.string(), {}, kWork);
  again->write(*bufferOf(kWork, speech16k(), 0, 16000));
  again->close();
  EXPECT_NEAR(std::stod(probe(file, "format=duration")), 1.0, 0.01);
}

}  // namespace
