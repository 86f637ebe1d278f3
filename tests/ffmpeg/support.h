#pragma once
// What the FFmpeg backend's tests share: real speech made into fixtures with the ffmpeg command-line
// tool, and that tool's own decoding and ffprobe's view of a file as the reference.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace ffmpeg_test {

// Recorded speech shipped by pocketsphinx-testdata, 16 kHz mono.
std::filesystem::path speech(const char* name = "sense_and_sensibility_01_austen_64kb-0890.wav");

// Runs a shell command; its standard output, or a failed assertion with the exit status.
std::string run(const std::string& command);

// A fixture made once per build with `ffmpeg <arguments> <file>` (atomically, so parallel tests
// share it), in the build's fixture directory.
std::filesystem::path fixture(const std::string& name, const std::string& arguments);

// A fresh directory, removed with everything in it at the end of the test.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The file decoded by the ffmpeg tool to 32-bit float, interleaved, at its own rate and channels.
std::vector<float> decodeWithFFmpeg(const std::filesystem::path& file);

// One entry of ffprobe's report, e.g. probe(file, "stream=codec_name").
std::string probe(const std::filesystem::path& file, const std::string& entry);

// Planar channels of a file read whole through the backend's reader, in reads of `slice` frames.
struct Decoded {
  platform::AudioFormat format;
  int64_t length = 0;
  std::vector<std::vector<float>> channels;
};
Decoded readAll(const std::filesystem::path& file, uint32_t slice);

// A buffer holding `frames` samples of `samples` from `offset` in every channel.
std::unique_ptr<platform::PCMBuffer> bufferOf(const platform::AudioFormat& format, const std::vector<float>& samples,
                                              size_t offset, uint32_t frames);

}  // namespace ffmpeg_test
