/*
 * Drives the ffmpeg and ffprobe command-line tools through a shell to build audio fixtures and
 * reference decodings, and reads the same kind of file through the platform's own reader for
 * comparison. Each tool call goes through run(), which records a failed command as a test failure
 * yet still returns what was printed, so its callers carry on with that output. Paths reach the
 * shell through quoted(), and fixtures outlive a test while a TemporaryDirectory does not.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace ffmpeg_test {

namespace fs = std::filesystem;

fs::path speech(const char* name) { return fs::path("/usr/share/pocketsphinx/test/data/librivox") / name; }

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "can't run: " << command;
    return output;
  }
  char chunk[65536];
  // The count from fread is passed to append, so zero bytes in binary PCM output are kept.
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  const int status = pclose(pipe);
  if (status != 0) ADD_FAILURE() << "exit status " << status << " from: " << command;
  return output;
}

// Single quotes keep spaces and $ away from the shell; the path itself must hold no single quote.
static std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

fs::path fixture(const std::string& name, const std::string& arguments) {
  const fs::path directory = PELLIX_FFMPEG_FIXTURES;
  const fs::path file = directory / name;
  if (fs::exists(file)) return file;
  fs::create_directories(directory);
  // The process id keeps parallel builders apart, and the name stays last so that ffmpeg still
  // sees the extension from which it picks the format.
  const fs::path partial = directory / ("part-" + std::to_string(getpid()) + "-" + name);
  run("ffmpeg -nostdin -v error -y " + arguments + " " + quoted(partial));
  fs::rename(partial, file);
  return file;
}

TemporaryDirectory::TemporaryDirectory() {
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a modifiable string.
  std::string pattern = (fs::temp_directory_path() / "pellix-ffmpeg-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error(std::strerror(errno));
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // A destructor must not throw, so a failed removal is dropped.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<float> decodeWithFFmpeg(const fs::path& file) {
  const std::string bytes = run("ffmpeg -nostdin -v error -i " + quoted(file) + " -f f32le -acodec pcm_f32le -");
  // Integer division leaves out trailing bytes too few for a float: 10 bytes give 2 samples.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

std::string probe(const fs::path& file, const std::string& entry) {
  std::string value = run("ffprobe -v error -select_streams a:0 -show_entries " + entry +
                          " -of default=noprint_wrappers=1:nokey=1 " + quoted(file));
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

Decoded readAll(const fs::path& file, uint32_t slice) {
  Decoded decoded;
  auto reader = platform::openSoundFile(file.string());
  decoded.format = reader->processingFormat();
  decoded.length = reader->length();
  decoded.channels.resize(decoded.format.channelCount);
  auto buffer = platform::PCMBuffer::make(decoded.format, slice);
  for (;;) {
    reader->read(*buffer, slice);
    // A read that leaves no frames marks the end, so a shorter last read is still appended.
    if (buffer->frameLength() == 0) break;
    for (uint32_t c = 0; c < decoded.format.channelCount; ++c)
      decoded.channels[c].insert(decoded.channels[c].end(), buffer->floatChannelData(c),
                                 buffer->floatChannelData(c) + buffer->frameLength());
  }
  return decoded;
}

std::unique_ptr<platform::PCMBuffer> bufferOf(const platform::AudioFormat& format, const std::vector<float>& samples,
                                              size_t offset, uint32_t frames) {
  auto buffer = platform::PCMBuffer::make(format, frames);
  // Each channel gets the same samples; offset + frames must stay within samples, since copy_n
  // does not check.
  for (uint32_t c = 0; c < format.channelCount; ++c)
    std::copy_n(samples.begin() + std::ptrdiff_t(offset), frames, buffer->floatChannelData(c));
  buffer->setFrameLength(frames);
  return buffer;
}

}  // namespace ffmpeg_test
