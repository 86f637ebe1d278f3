// Opening and reading a sound file through the platform's reader, as the file mode and the file
// feeder do, then converting what it gives to the work format. Any bytes must either be refused
// with an AudioError or read to an end whose frame count is the length the reader reported.
// The last byte of the input picks the read size, so reads of every size meet every file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "check.h"
#include "platform/audio.h"
#include "speech/buffer_conversion.h"

namespace {

// The input as a file with a path of its own, in memory.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) : fd_(::memfd_create("sound", MFD_CLOEXEC)) {
    FUZZ_CHECK(fd_ >= 0);
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      FUZZ_CHECK(n > 0);
      done += size_t(n);
    }
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

const platform::AudioFormat kWork{16000, 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryFile file(data, size);
  std::unique_ptr<platform::SoundFileReader> reader;
  try {
    reader = platform::openSoundFile(file.path());
  } catch (const platform::AudioError&) {
    return 0;  // refused, with a reason
  }
  FUZZ_CHECK(reader);
  const platform::AudioFormat format = reader->processingFormat();
  FUZZ_CHECK(format.sampleRate >= 1);
  FUZZ_CHECK(format.channelCount >= 1);

  const int64_t length = reader->length();
  FUZZ_CHECK(length >= 0);
  const uint32_t capacity = 1 + (size > 0 ? uint32_t(data[size - 1]) * 16 : 0);
  const auto buffer = platform::PCMBuffer::make(format, capacity);
  if (!buffer) return 0;  // more channels than memory: the tool can't read it either
  std::unique_ptr<platform::AudioConverter> converter = platform::makeConverter(format, kWork);
  if (converter) converter->setDownmix(true);

  int64_t frames = 0;
  for (;;) {
    try {
      reader->read(*buffer, capacity);
    } catch (const platform::AudioError&) {
      return 0;  // no memory to decode further: no length to hold it to
    }
    const uint32_t got = buffer->frameLength();
    FUZZ_CHECK(got <= capacity);
    if (got == 0) break;
    frames += got;
    if (converter) {
      const auto converted = speech::convert(*buffer, *converter);
      if (converted) FUZZ_CHECK(converted->frameLength() <= converted->frameCapacity());
    }
  }
  // The length is exact: what reading gives, counted once ahead on a second handle and once after.
  FUZZ_CHECK(frames == length);
  FUZZ_CHECK(reader->length() == length);
  return 0;
}
