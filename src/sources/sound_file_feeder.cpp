#include "sources/sound_file_feeder.h"

#include <algorithm>
#include <chrono>

#include "process/event_stream.h"
#include "process/globals.h"
#include "speech/buffer_conversion.h"

namespace sources {
namespace {

constexpr auto kPause = std::chrono::milliseconds(100);

struct Feed {
  Stopped stopped;
  std::unique_ptr<platform::SoundFileReader> file;
  uint32_t slice = 0;
  Sink sink;
  Sink converting;  // into `sink`
  bool endless = false;
  std::unique_ptr<platform::PCMBuffer> silence;

  void deliver(const platform::PCMBuffer& buffer) const {
    if (sink) sink(buffer);
  }

  // True when the end of the file was reached, false when the recording stopped.
  bool readAll() {
    for (;;) {
      auto buffer = platform::PCMBuffer::make(file->processingFormat(), slice);
      if (!buffer) return true;
      try {
        file->read(*buffer, slice);
      } catch (const platform::AudioError&) {
        return true;  // a file that can't be decoded further has ended
      }
      if (buffer->frameLength() == 0) return true;
      converting(*buffer);
      std::this_thread::sleep_for(kPause);
      if (stopped()) return false;
    }
  }

  void run() {
    if (stopped()) return;
    if (!readAll() || !endless) return;
    for (;;) {
      deliver(*silence);
      std::this_thread::sleep_for(kPause);
      if (stopped()) return;
    }
  }
};

}  // namespace

std::thread pump(const std::string& path, Stopped stopped, bool endless, Sink sink) {
  auto feed = std::make_unique<Feed>();
  try {
    feed->file = platform::openSoundFile(path);
  } catch (const platform::AudioError&) {
    app::fail("This sound file can't be read.");
  }
  if (!feed->file) app::fail("This sound file can't be read.");
  const platform::AudioFormat& format = feed->file->processingFormat();
  feed->converting = speech::convertingInto(format, app::workFormat(), sink);
  if (!feed->converting) app::fail("The Mac can't convert this sound.");
  feed->slice = uint32_t(format.sampleRate / 10);
  feed->silence = platform::PCMBuffer::make(app::workFormat(), uint32_t(app::workRate() / 10));
  if (!feed->silence || feed->silence->floatChannelData(0) == nullptr) app::fail("The Mac can't convert this sound.");
  feed->silence->setFrameLength(feed->silence->frameCapacity());
  std::fill_n(feed->silence->floatChannelData(0), feed->silence->frameLength(), 0.0f);
  feed->stopped = std::move(stopped);
  feed->sink = std::move(sink);
  feed->endless = endless;
  return std::thread([feed = std::move(feed)] { feed->run(); });
}

}  // namespace sources
