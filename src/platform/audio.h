#pragma once
// The audio services the tool uses: formats, PCM buffers, format converters, sound-file reading and
// writing. Buffers are always 32-bit float, one plane per channel.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// An error of the audio services; what() is the description shown to the user.
class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AudioFormat {
  double sampleRate = 0;
  uint32_t channelCount = 0;
  bool operator==(const AudioFormat&) const = default;
};

// A Core Audio style stream description (40 bytes), as the system-sound tap reports its format.
struct StreamBasicDescription {
  double sampleRate = 0;
  uint32_t formatID = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(StreamBasicDescription) == 40);

constexpr uint32_t fourCC(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) | (uint32_t(uint8_t(code[2])) << 8) |
         uint32_t(uint8_t(code[3]));
}
constexpr uint32_t kFormatLinearPCM = fourCC("lpcm");
constexpr uint32_t kFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kFormatFlagIsPacked = 1u << 3;
constexpr uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

// The format of a stream description: 32-bit float linear PCM with a positive rate and at least one
// channel, interleaved or not; none for anything else.
std::optional<AudioFormat> formatFromStreamDescription(const StreamBasicDescription& description);

// When a device heard the sound just after a buffer's last frame, on the steady clock: the time
// the buffer reached the tool less what the sound server said it held back. None where the source
// can't tell (a sound file).
using HeardTime = std::optional<std::chrono::steady_clock::time_point>;

// One delivery of interleaved 32-bit float samples, as a device hands it over.
struct AudioBufferList {
  const float* samples = nullptr;  // frames × channels, interleaved
  uint32_t frames = 0;
  uint32_t channels = 0;
  HeardTime heardUntil{};
};

class PCMBuffer {
 public:
  // None when the format has no channels or no positive rate, or the storage can't be had.
  static std::unique_ptr<PCMBuffer> make(const AudioFormat& format, uint32_t frameCapacity);
  // A buffer holding a device's delivery in `format`; none when the two don't match.
  static std::unique_ptr<PCMBuffer> fromBufferList(const AudioFormat& format, const AudioBufferList& list);

  const AudioFormat& format() const { return format_; }
  uint32_t frameCapacity() const { return capacity_; }
  uint32_t frameLength() const { return length_; }
  // Clamped to the capacity.
  void setFrameLength(uint32_t frames) { length_ = frames < capacity_ ? frames : capacity_; }
  // The samples of one channel; null for a channel the format doesn't have.
  float* floatChannelData(uint32_t channel) {
    return channel < format_.channelCount ? storage_.data() + size_t(channel) * capacity_ : nullptr;
  }
  const float* floatChannelData(uint32_t channel) const {
    return channel < format_.channelCount ? storage_.data() + size_t(channel) * capacity_ : nullptr;
  }
  // When the sound just after its last frame was heard, where the device said; kept by a copy or
  // a conversion of the buffer.
  const HeardTime& heardUntil() const { return heardUntil_; }
  void setHeardUntil(const HeardTime& time) { heardUntil_ = time; }

 private:
  PCMBuffer(const AudioFormat& format, uint32_t capacity);
  AudioFormat format_;
  uint32_t capacity_;
  uint32_t length_ = 0;
  std::vector<float> storage_;
  HeardTime heardUntil_;
};

// `buffer` with every sample that is not finite (not a number, an infinity) made silence: the
// buffer itself when all its samples are finite, else a copy held in `copy`; none when no copy can
// be had (the caller drops the buffer, as one that doesn't convert). Finite samples are never
// changed. Sound enters the tool through this at each source, so that a damaged file or a
// float sound server's stream can't reach the resamplers, where one such sample spreads over its
// neighbours, nor the mix, the canceller, the file or the listeners.
const PCMBuffer* withFiniteSamples(const PCMBuffer& buffer, std::unique_ptr<PCMBuffer>& copy);

enum class ConverterInputStatus { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class ConverterOutputStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

// Converts a stream of buffers from one format to another (rate change, channel mapping or
// downmix). It keeps its state from call to call: a stream is converted without seams.
class AudioConverter {
 public:
  // Asked for input during `convert`; answers with a buffer and `haveData`, or with none and
  // another status.
  using InputBlock = std::function<const PCMBuffer*(uint32_t framesWanted, ConverterInputStatus& status)>;

  virtual ~AudioConverter() = default;
  virtual const AudioFormat& inputFormat() const = 0;
  virtual const AudioFormat& outputFormat() const = 0;
  // Mix every input channel into a mono output instead of keeping the first one.
  virtual void setDownmix(bool downmix) = 0;
  // Fills `output` (in the output format) from frame 0, setting its frame length, pulling input
  // through `input` until the output is full or the input has none now. On an error, `error`
  // holds its description and the status is `error`.
  virtual ConverterOutputStatus convert(PCMBuffer& output, std::string& error, const InputBlock& input) = 0;
};

// None when no conversion between the two formats exists.
std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to);

// A sound file open for reading, decoded to float at its own rate and channel count.
class SoundFileReader {
 public:
  virtual ~SoundFileReader() = default;
  virtual const AudioFormat& processingFormat() const = 0;
  // The file's length in sample frames, exact.
  virtual int64_t length() = 0;
  // Reads up to `frames` frames (at most the buffer's capacity) into the buffer from frame 0,
  // going on from where the last read ended, and sets its frame length: 0 at the end of the file.
  // Throws AudioError when the file can't be decoded.
  virtual void read(PCMBuffer& buffer, uint32_t frames) = 0;
};

// Throws AudioError with the reason when the path names no readable sound file.
std::unique_ptr<SoundFileReader> openSoundFile(const std::string& path);

struct SoundFileSettings {
  uint32_t formatID = fourCC("aac ");
  double sampleRate = 16000;
  uint32_t channelCount = 1;
  uint32_t bitRate = 24000;
};

// A sound file open for writing. Buffers come in the format the writer was made for. Sound the
// disk won't take (it is full) is held, up to a bound, and written once there is room; what can't
// be held is left out of the file without a gap, and counted.
class SoundFileWriter {
 public:
  virtual ~SoundFileWriter() = default;
  // Throws AudioError when the buffer can't be written.
  virtual void write(const PCMBuffer& buffer) = 0;
  // Drains the encoder and completes the file; later writes fail. Throws AudioError.
  virtual void close() = 0;
  // The reason the disk refused the file's sound, given once: the first time it happens.
  virtual std::optional<std::string> takeFailure() { return std::nullopt; }
  // Frames (of the buffers' format) written that the file doesn't hold; final once closed.
  virtual int64_t framesLost() const { return 0; }
};

// The file is created, or emptied, only once it is known to be a regular file that no other
// recording holds; it stays locked until closed. Throws AudioError with the reason when it can't
// be created, a file this writer made being removed again.
std::unique_ptr<SoundFileWriter> createSoundFile(const std::string& path, const SoundFileSettings& settings,
                                                 const AudioFormat& bufferFormat);

}  // namespace platform
