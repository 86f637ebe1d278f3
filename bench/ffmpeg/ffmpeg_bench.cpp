// What the FFmpeg backend costs: CPU seconds per second of audio for AAC recording in the work
// format, and for reading and converting a 44.1 kHz stereo file into it.

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace {

namespace fs = std::filesystem;
using platform::AudioFormat;

constexpr const char* kSpeech =
    "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0890.wav";
constexpr double kSeconds = 120;

// Counts the user and system time of this process over all its threads, so a codec's worker
// threads count and time spent waiting doesn't. Child processes, such as the ffmpeg tool run by
// makeFile, aren't in it.
double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double timed(const std::function<void()>& work) {
  const double start = cpuSeconds();
  work();
  return cpuSeconds() - start;
}

// `cpu` is the total for the whole stretch and `audioSeconds` the length it covered, which must be
// above zero: 0.6 s of CPU for 120 s of sound prints 0.00500 CPU s per audio s and 0.50 %.
void report(const char* what, double cpu, double audioSeconds) {
  std::printf("%-58s %8.5f CPU s per audio s (%.2f %% of one core; %.3f s for %.0f s)\n", what, cpu / audioSeconds,
              100 * cpu / audioSeconds, cpu, audioSeconds);
}

// The input loops without end (-stream_loop -1), so -t is what stops the tool, after kSeconds. The
// caller's arguments come after the input and so apply to the output file.
bool makeFile(const fs::path& file, const std::string& arguments) {
  const std::string command = "ffmpeg -nostdin -v error -y -stream_loop -1 -i '" + std::string(kSpeech) + "' -t " +
                              std::to_string(int(kSeconds)) + " " + arguments + " '" + file.string() + "'";
  return std::system(command.c_str()) == 0;
}

// Speech looped to kSeconds, at 16 kHz mono.
std::vector<float> workSpeech() {
  auto reader = platform::openSoundFile(kSpeech);
  // Room for 1,048,576 frames, about 65 s at 16 kHz, filled by a single read. Nothing is resampled
  // or mixed here: channel 0 is taken as it comes, so kSpeech has to be 16 kHz mono itself.
  auto buffer = platform::PCMBuffer::make(reader->processingFormat(), 1 << 20);
  reader->read(*buffer, 1 << 20);
  std::vector<float> samples;
  while (samples.size() < size_t(kSeconds * 16000))
    samples.insert(samples.end(), buffer->floatChannelData(0), buffer->floatChannelData(0) + buffer->frameLength());
  // Whole copies overshoot, so the end is cut to exactly 1,920,000 samples. That is 1200 buffers
  // of 1600, which lets benchEncoding copy full buffers without running past the end.
  samples.resize(size_t(kSeconds * 16000));
  return samples;
}

void benchEncoding(const fs::path& directory) {
  const AudioFormat work{16000, 1};
  const std::vector<float> samples = workSpeech();
  // All buffers are filled before the clock starts, so that only the writer's work is timed and
  // not the copying.
  std::vector<std::unique_ptr<platform::PCMBuffer>> buffers;
  for (size_t offset = 0; offset < samples.size(); offset += 1600) {
    auto buffer = platform::PCMBuffer::make(work, 1600);
    std::copy_n(samples.begin() + std::ptrdiff_t(offset), 1600, buffer->floatChannelData(0));
    buffer->setFrameLength(1600);
    buffers.push_back(std::move(buffer));
  }
  auto writer = platform::createSoundFile((directory / "recording.m4a").string(), {}, work);
  report("AAC recording, 16 kHz mono, 24 kbit/s, 0.1 s buffers", timed([&] {
           for (const auto& buffer : buffers) writer->write(*buffer);
         }),
         kSeconds);
  report("  closing it (drain, trailer, one MPEG-4 file)", timed([&] { writer->close(); }), kSeconds);
}

void benchReading(const fs::path& file, const char* what) {
  const AudioFormat work{16000, 1};
  auto reader = platform::openSoundFile(file.string());
  const AudioFormat format = reader->processingFormat();
  auto converter = platform::makeConverter(format, work);
  converter->setDownmix(true);
  // A tenth of a second at the file's own rate. At 44.1 kHz that is 4410 frames, which become 1600
  // at 16 kHz; the output buffer gets 64 more, as a resampler needn't give exactly the ratio on
  // each call.
  const auto slice = uint32_t(format.sampleRate / 10);
  auto input = platform::PCMBuffer::make(format, slice);
  auto output = platform::PCMBuffer::make(work, uint32_t(slice * work.sampleRate / format.sampleRate) + 64);
  int64_t frames = 0;
  // Opening the file and making the converter and buffers stay outside the timing. The output is
  // overwritten on each round, since only the cost matters.
  const double cpu = timed([&] {
    for (;;) {
      reader->read(*input, slice);
      if (input->frameLength() == 0) break;
      frames += input->frameLength();
      bool handed = false;
      std::string error;
      // The converter may ask for input more than once per call. The first time it gets this
      // slice, after that noDataNow, which ends the call without giving the same slice twice or
      // declaring the stream over.
      converter->convert(
          *output, error, [&](uint32_t, platform::ConverterInputStatus& status) -> const platform::PCMBuffer* {
            status = handed ? platform::ConverterInputStatus::noDataNow : platform::ConverterInputStatus::haveData;
            const platform::PCMBuffer* given = handed ? nullptr : input.get();
            handed = true;
            return given;
          });
    }
  });
  // `frames` counts input frames, hence the division by the file's rate and not by 16000.
  report((std::string("reading + converting to 16 kHz mono: ") + what).c_str(), cpu,
         double(frames) / format.sampleRate);
  // The first reader has been read to its end, so the length is asked of a fresh one, opened
  // before the clock starts.
  auto again = platform::openSoundFile(file.string());
  int64_t length = 0;
  const double counting = timed([&] { length = again->length(); });
  report((std::string("  its exact length, counted by decoding: ") + what).c_str(), counting,
         double(length) / format.sampleRate);
}

}  // namespace

int main() {
  // mkdtemp writes the real name over the X's in place, so it needs a writable string, and
  // `directory` may only be taken from `pattern` after the call.
  std::string pattern = (fs::temp_directory_path() / "pellix-ffmpeg-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path directory = pattern;
  int status = 0;
  try {
    benchEncoding(directory);
    const fs::path wav = directory / "stereo44k.wav";
    const fs::path mp3 = directory / "stereo44k.mp3";
    const fs::path m4a = directory / "stereo44k.m4a";
    // The first file that can't be made stops the others and skips the reading figures; the
    // encoding figures are already printed by then, as they need no ffmpeg tool.
    if (!makeFile(wav, "-ar 44100 -ac 2 -c:a pcm_s16le") ||
        !makeFile(mp3, "-ar 44100 -ac 2 -c:a libmp3lame -b:a 128k") ||
        !makeFile(m4a, "-ar 44100 -ac 2 -c:a aac -b:a 128k")) {
      std::fprintf(stderr, "the ffmpeg tool could not make the 44.1 kHz stereo files\n");
      status = 1;
    } else {
      benchReading(wav, "44.1 kHz stereo WAV");
      benchReading(mp3, "44.1 kHz stereo MP3");
      benchReading(m4a, "44.1 kHz stereo AAC (m4a)");
    }
  } catch (const platform::AudioError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    status = 1;
  }
  // Reached after a failed tool or a caught AudioError too, so the temporary directory goes in
  // those cases as well.
  fs::remove_all(directory);
  return status;
}
