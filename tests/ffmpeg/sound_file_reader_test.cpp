// The reader against the ffmpeg tool's own decoding of real speech in the common formats.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>

#include "support.h"

namespace {

using namespace ffmpeg_test;
namespace fs = std::filesystem;

// Two different speakers' clips as left and right, so channel order shows.
fs::path stereo44k() {
  // amerge joins the two mono clips into one stereo stream, the first as left and the second as
  // right. At 2.5 s and 44100 Hz that is 110250 frames, the full length the later tests work with.
  return fixture("stereo44k.wav",
                 "-i '" + speech().string() + "' -i '" +
                     speech("sense_and_sensibility_01_austen_64kb-0880.wav").string() +
                     "' -filter_complex '[0:a][1:a]amerge=inputs=2,aresample=44100' -t 2.5 -c:a pcm_s16le");
}

// The file is made by a function, not held as a path, so ffmpeg runs when the test runs and not
// while the cases are being registered.
struct FormatCase {
  const char* name;
  std::function<fs::path()> make;
  double rate;
  uint32_t channels;
  float tolerance;  // the same decoder runs in both, so lossy formats differ only by float rounding
  // The ffmpeg tool decodes AAC's last frame whole; the file ends its sound earlier, where ffprobe
  // says (the encoder's end padding is not sound).
  bool endsAtProbedDuration = false;
};

class ReaderFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(ReaderFormats, DecodesLikeFFmpegWithExactLength) {
  const FormatCase& format = GetParam();
  const fs::path file = format.make();
  // These two check the input, not the reader, and stop the test if it isn't what the case claims.
  // ffprobe prints whole numbers, hence the cast: to_string of the double would give
  // "44100.000000".
  ASSERT_EQ(probe(file, "stream=sample_rate"), std::to_string(int(format.rate)));
  ASSERT_EQ(probe(file, "stream=channels"), std::to_string(format.channels));

  const Decoded decoded = readAll(file, 1000);
  EXPECT_EQ(decoded.format.sampleRate, format.rate);
  EXPECT_EQ(decoded.format.channelCount, format.channels);

  const std::vector<float> reference = decodeWithFFmpeg(file);
  // The reference is interleaved, so its size counts samples of all channels; a frame is one
  // sample of each.
  int64_t referenceFrames = int64_t(reference.size() / format.channels);
  ASSERT_GT(referenceFrames, int64_t(format.rate));  // more than a second of speech
  if (format.endsAtProbedDuration) {
    // ffprobe prints seconds with six decimals. At 16000 Hz that is off by less than 0.02 of a
    // frame, so rounding recovers the exact frame count where truncating could lose one.
    const auto probed = int64_t(std::llround(std::stod(probe(file, "stream=duration")) * format.rate));
    // Between 1 and 1023 frames of padding must be there. With none, the case couldn't tell a
    // reader that trims from one that doesn't; a whole frame or more would be something other than
    // end padding.
    ASSERT_LT(probed, referenceFrames);
    ASSERT_GT(probed, referenceFrames - 1024);
    referenceFrames = probed;
  }
  EXPECT_EQ(decoded.length, referenceFrames);
  // Fatal, because the loop below indexes the decoded channels up to this count.
  ASSERT_EQ(int64_t(decoded.channels[0].size()), referenceFrames);

  float worst = 0;
  double energy = 0;
  for (int64_t i = 0; i < referenceFrames; ++i)
    for (uint32_t c = 0; c < format.channels; ++c) {
      // The reader gives each channel apart, the tool gives them interleaved: in stereo, frame 3
      // of the right channel is reference[3 * 2 + 1], the eighth value.
      const float expected = reference[size_t(i) * format.channels + c];
      worst = std::max(worst, std::abs(decoded.channels[c][size_t(i)] - expected));
      energy += double(expected) * expected;
    }
  EXPECT_LE(worst, format.tolerance);
  // The mean square; 1e-5 is a root mean square of about 0.003 of full scale. Without this, two
  // silent decodings would agree and pass.
  EXPECT_GT(energy / double(reference.size()), 1e-5);  // real sound, not silence
}

// The lossless cases demand equality to the bit, with a tolerance of 0; the lossy ones allow 1e-6.
// Only the m4a case sets endsAtProbedDuration. The names become part of the test names, where
// GoogleTest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, ReaderFormats,
    testing::Values(
        FormatCase{"wav16kMono", [] { return speech(); }, 16000, 1, 0},
        FormatCase{"wav44kStereo", stereo44k, 44100, 2, 0},
        FormatCase{"flac", [] { return fixture("speech.flac", "-i '" + stereo44k().string() + "' -c:a flac"); }, 44100,
                   2, 0},
        FormatCase{"mp3",
                   [] { return fixture("speech.mp3", "-i '" + stereo44k().string() + "' -c:a libmp3lame -b:a 96k"); },
                   44100, 2, 1e-6f},
        FormatCase{"m4a", [] { return fixture("speech.m4a", "-i '" + speech().string() + "' -c:a aac -b:a 32k"); },
                   16000, 1, 1e-6f, true},
        FormatCase{"ogg",
                   [] { return fixture("speech.ogg", "-i '" + stereo44k().string() + "' -c:a libvorbis -q:a 3"); },
                   44100, 2, 1e-6f}),
    [](const auto& info) { return std::string(info.param.name); });

// AAC is coded in whole frames of 1024 samples: the file's sound, and so its length, ends where its
// container says (ffprobe's duration), not with the last frame's padding. Files of ffmpeg's own
// encoder and the backend's own recordings alike.
struct AacEndCase {
  const char* name;
  // Gets the test's own directory, which must outlive every use of the returned path.
  std::function<fs::path(const TemporaryDirectory&)> make;
};

class ReaderAacEnd : public testing::TestWithParam<AacEndCase> {};

TEST_P(ReaderAacEnd, EndsWhereTheFileSays) {
  TemporaryDirectory directory;
  const fs::path file = GetParam().make(directory);
  const Decoded decoded = readAll(file, 4096);
  const double rate = decoded.format.sampleRate;
  const double probed = std::stod(probe(file, "format=duration"));
  // One frame of slack, as the duration comes as rounded decimal seconds.
  EXPECT_NEAR(double(decoded.length), probed * rate, 1.0);
  EXPECT_EQ(int64_t(decoded.channels[0].size()), decoded.length);
  // A length that is a multiple of 1024 would need no padding and prove nothing. The cases leave a
  // part frame: 2.99 s at 16000 Hz is 47840 samples, 46 frames and 736 samples; 2.23 s at 44100 Hz
  // is 98343, 96 frames and 39 samples.
  EXPECT_NE(std::llround(probed * rate) % 1024, 0);  // the case shows padding
  // The same sound as the ffmpeg tool's, which decodes the padding too.
  const std::vector<float> reference = decodeWithFFmpeg(file);
  const uint32_t channels = decoded.format.channelCount;
  // The reference may be longer by the padding, which the loop never reaches, but not shorter, or
  // the loop would read past its end.
  ASSERT_GE(reference.size() / channels, decoded.channels[0].size());
  float worst = 0;
  for (size_t i = 0; i < decoded.channels[0].size(); ++i)
    for (uint32_t c = 0; c < channels; ++c)
      worst = std::max(worst, std::abs(decoded.channels[c][i] - reference[i * channels + c]));
  EXPECT_LE(worst, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Files, ReaderAacEnd,
                         testing::Values(AacEndCase{"ffmpegM4a16kMono",
                                                    [](const TemporaryDirectory& d) {
                                                      const fs::path file = d / "short.m4a";
                                                      // -nostdin keeps ffmpeg from reading the test's
                                                      // standard input, and -y overwrites without asking,
                                                      // so the command can't wait for an answer.
                                                      run("ffmpeg -nostdin -v error -y -i '" + speech().string() +
                                                          "' -t 2.99 -c:a aac -b:a 32k '" + file.string() + "'");
                                                      return file;
                                                    }},
                                         AacEndCase{"ffmpegMp4At44kStereo",
                                                    [](const TemporaryDirectory& d) {
                                                      const fs::path file = d / "short.mp4";
                                                      run("ffmpeg -nostdin -v error -y -i '" + stereo44k().string() +
                                                          "' -t 2.23 -c:a aac '" + file.string() + "'");
                                                      return file;
                                                    }},
                                         AacEndCase{
                                             "ownRecording",
                                             [](const TemporaryDirectory& d) {
                                               const fs::path file = d / "take.m4a";
                                               const platform::AudioFormat work{16000, 1};
                                               const std::vector<float> samples = readAll(speech(), 4096).channels[0];
                                               auto writer = platform::createSoundFile(file.string(), {}, work);
                                               // 79840 samples are 77 whole frames and 992 samples,
                                               // so the encoder has to pad the last 32.
                                               writer->write(*bufferOf(work, samples, 0, 4 * 16000 + 15840));  // 4.99 s
                                               // Closing finishes the file. Until then it is in
                                               // fragments that still play the encoder's priming,
                                               // and neither its length nor its start would match.
                                               writer->close();
                                               return file;
                                             }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads of any size join up to the same stream: surplus decoded frames wait for the next read.
TEST(Reader, ReadSizesDoNotChangeTheStream) {
  const fs::path file = fixture("speech.mp3", "-i '" + stereo44k().string() + "' -c:a libmp3lame -b:a 96k");
  const Decoded whole = readAll(file, 1 << 20);
  auto reader = platform::openSoundFile(file.string());
  auto buffer = platform::PCMBuffer::make(reader->processingFormat(), 5000);
  // An MP3 frame here has 1152 samples, so the sizes fall below, on and just above one, and go up
  // to the buffer's capacity of 5000. One round adds up to 11742 frames, so the clip takes about
  // nine rounds and each size meets different leftovers.
  const uint32_t sizes[] = {1, 7, 1152, 1153, 4096, 5000, 333};
  std::vector<float> left;
  std::vector<float> right;
  for (size_t round = 0;; ++round) {
    reader->read(*buffer, sizes[round % std::size(sizes)]);
    ASSERT_LE(buffer->frameLength(), sizes[round % std::size(sizes)]);
    // A read may give less than asked for without being the last; only an empty one means the end.
    if (buffer->frameLength() == 0) break;
    // Copied out before the next turn, which reads into the same buffer.
    left.insert(left.end(), buffer->floatChannelData(0), buffer->floatChannelData(0) + buffer->frameLength());
    right.insert(right.end(), buffer->floatChannelData(1), buffer->floatChannelData(1) + buffer->frameLength());
  }
  // No tolerance: the same packets go through the same decoder, so a single lost, repeated or
  // shifted frame shows.
  EXPECT_EQ(left, whole.channels[0]);
  EXPECT_EQ(right, whole.channels[1]);
  // Once at the end, it stays there; the length known from reading matches the counted one.
  reader->read(*buffer, 100);
  EXPECT_EQ(buffer->frameLength(), 0u);
  EXPECT_EQ(reader->length(), whole.length);
}

// A path is a path: a colon in it names no FFmpeg protocol.
TEST(Reader, TakesAPathWithAColonAsAFile) {
  TemporaryDirectory directory;
  const fs::path file = directory / "take:2.wav";
  fs::copy_file(speech(), file);
  EXPECT_EQ(readAll(file, 4096).channels, readAll(speech(), 4096).channels);
}

// A request beyond the capacity is cut down to it, not refused: 5000 asked, 100 given, though the
// clip has far more left. A buffer of another format than the reader's is refused with an error,
// not converted into.
TEST(Reader, AsksForTheBufferCapacityAtMost) {
  auto reader = platform::openSoundFile(speech().string());
  auto buffer = platform::PCMBuffer::make(reader->processingFormat(), 100);
  reader->read(*buffer, 5000);
  EXPECT_EQ(buffer->frameLength(), 100u);
  auto wrong = platform::PCMBuffer::make({44100, 2}, 100);
  EXPECT_THROW(reader->read(*wrong, 100), platform::AudioError);
}

struct BadCase {
  const char* name;
  std::function<fs::path(const TemporaryDirectory&)> make;
  const char* message;
};

class ReaderRefuses : public testing::TestWithParam<BadCase> {};

// Opening itself has to fail, before any read, and with an AudioError. The whole message is
// compared, so a path or code added to it fails the test too.
TEST_P(ReaderRefuses, WithAReadableReason) {
  TemporaryDirectory directory;
  const fs::path path = GetParam().make(directory);
  try {
    platform::openSoundFile(path.string());
    FAIL() << "opened " << path;
  } catch (const platform::AudioError& error) {
    EXPECT_STREQ(error.what(), GetParam().message);
  }
}

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
// before the path is returned. Zero bytes are written like others, and an empty string makes an
// empty file.
fs::path writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The seed is fixed and the standard defines this generator's sequence, so every run gets the same
// bytes and a failure can be repeated.
std::string randomBytes(size_t count) {
  std::mt19937 random(20240611);
  std::string bytes(count, '\0');
  for (auto& byte : bytes) byte = char(random() & 0xff);
  return bytes;
}

// Gives fewer bytes when the file is shorter: asked for 30 of a 10-byte file, the read stops
// early, gcount() says 10 and the string shrinks to that. Asked for the file's size, it gives the
// whole file.
std::string headOf(const fs::path& file, size_t count) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(count, '\0');
  in.read(bytes.data(), std::streamsize(count));
  bytes.resize(size_t(in.gcount()));
  return bytes;
}

// The "Invalid data" text is FFmpeg's own wording for input it can't make out. The WAV is cut at
// byte 30, inside the format chunk, which in a plain WAV spans bytes 12 to 35, so no sample format
// can be known.
INSTANTIATE_TEST_SUITE_P(
    BadInputs, ReaderRefuses,
    testing::Values(
        BadCase{"missing", [](const auto& d) { return d / "absent.wav"; }, "No such file or directory"},
        BadCase{"directory", [](const auto& d) { return d.path(); }, "it is a directory"},
        BadCase{"empty", [](const auto& d) { return writeBytes(d / "empty.wav", ""); },
                "Invalid data found when processing input"},
        BadCase{"text", [](const auto& d) { return writeBytes(d / "notes.txt", "Buy milk.\nCall the bank.\n"); },
                "Invalid data found when processing input"},
        BadCase{"randomBytesNamedM4a", [](const auto& d) { return writeBytes(d / "noise.m4a", randomBytes(65536)); },
                "Invalid data found when processing input"},
        BadCase{"wavCutInItsHeader", [](const auto& d) { return writeBytes(d / "cut.wav", headOf(speech(), 30)); },
                "Invalid data found when processing input"},
        BadCase{"imageWithoutSound",
                [](const auto& d) {
                  const fs::path image = d / "picture.png";
                  // A valid picture that FFmpeg can open, with a video stream and no audio stream.
                  // It gets past the format detection that stops the noise and text cases, and so
                  // needs a message of its own.
                  run("ffmpeg -nostdin -v error -f lavfi -i color=c=red:s=16x16 -frames:v 1 '" + image.string() + "'");
                  return image;
                },
                "the file holds no sound"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file cut off mid-stream gives what can be decoded, then its end; its length is what it gives.
class ReaderCutOff : public testing::TestWithParam<const char*> {};

TEST_P(ReaderCutOff, ReadsTheDecodablePartThenEnds) {
  const std::string extension = GetParam();
  const fs::path whole =
      extension == "wav"
          ? stereo44k()
          : fixture("speech." + extension, "-i '" + stereo44k().string() + "' " +
                                               (extension == "mp3" ? "-c:a libmp3lame -b:a 96k" : "-c:a flac"));
  TemporaryDirectory directory;
  // Half of the bytes, wherever that falls, so the cut may go through the middle of a packet.
  const fs::path cut = writeBytes(directory / ("cut." + extension), headOf(whole, fs::file_size(whole) / 2));
  const Decoded full = readAll(whole, 4096);
  const Decoded part = readAll(cut, 4096);
  const auto frames = int64_t(part.channels[0].size());
  // Half of the bytes is only roughly half of the sound when packets differ in size, hence the
  // range: of 110250 frames, more than 44100 and fewer than 66150.
  EXPECT_GT(frames, int64_t(full.channels[0].size()) * 4 / 10);
  EXPECT_LT(frames, int64_t(full.channels[0].size()) * 6 / 10);
  // The headers copied into the cut WAV and FLAC files still state the whole length, so a length
  // taken from them would be about twice what can be read.
  EXPECT_EQ(part.length, frames);
  // What it gives is the beginning of the whole file.
  const size_t compared = size_t(frames) * 9 / 10;
  float worst = 0;
  for (size_t i = 0; i < compared; ++i) worst = std::max(worst, std::abs(part.channels[1][i] - full.channels[1][i]));
  EXPECT_LE(worst, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Formats, ReaderCutOff, testing::Values("wav", "mp3", "flac"),
                         [](const auto& info) { return std::string(info.param); });

// FFmpeg complains on standard error about damaged input unless told not to; the tool's standard
// error must stay silent.
TEST(Reader, FFmpegWritesNothingToStandardError) {
  TemporaryDirectory directory;
  const fs::path mp3 = fixture("speech.mp3", "-i '" + stereo44k().string() + "' -c:a libmp3lame -b:a 96k");
  std::string damaged = headOf(mp3, fs::file_size(mp3));
  // Inverts every 97th byte from a third to half of the file, leaving the start intact so that it
  // still opens as MP3. Of 30000 bytes, those from 10000 to 15000 are hit; the next line then
  // drops everything from 22500 on.
  for (size_t i = damaged.size() / 3; i < damaged.size() / 2; i += 97) damaged[i] = char(~damaged[i]);
  const fs::path broken = writeBytes(directory / "damaged.mp3", damaged.substr(0, damaged.size() * 3 / 4));
  const fs::path noise = writeBytes(directory / "noise.m4a", randomBytes(4096));
  const fs::path captured = directory / "stderr";

  // Text still buffered from before would otherwise land in the captured file and be taken for
  // FFmpeg's.
  fflush(stderr);
  // The redirection is made on the descriptor, so it catches whatever the process writes to
  // standard error by any route; this copy is what restores it.
  const int saved = dup(STDERR_FILENO);
  const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(dup2(file, STDERR_FILENO), 0);
  close(file);
  // Until standard error is restored, results are only stored and checked afterwards: a fatal
  // assertion here would return with it still redirected.
  const Decoded part = readAll(broken, 4096);
  bool refused = false;
  try {
    platform::openSoundFile(noise.string());
  } catch (const platform::AudioError&) {
    refused = true;
  }
  // Flushed while the descriptor still leads to the file; later, buffered complaints would go to
  // the real standard error and be missed.
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);

  EXPECT_TRUE(refused);
  // The damage begins about a third of the way in, near frame 36750, so more than 44100 frames
  // show that reading went on past the first damaged bytes.
  EXPECT_GT(part.channels[0].size(), 44100u);
  // Compared as text, so a failure shows the first 4096 bytes of what was written.
  EXPECT_EQ(headOf(captured, 4096), "");
}

}  // namespace
