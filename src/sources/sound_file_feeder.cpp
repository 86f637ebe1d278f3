#include "sources/sound_file_feeder.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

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
  std::unique_ptr<platform::AudioConverter> converter;  // into the work format
  bool endless = false;
  std::unique_ptr<platform::PCMBuffer> silence;
  Clock::time_point next;  // when the next delivery is due

  // Until the next delivery is due: each is 0.1 s after the one before, by the clock, so the time
  // a delivery takes doesn't add up over a file. One that is late (a busy machine) is followed at
  // once by the next, until the feed is back on its clock: a call file's and a microphone file's
  // keep their order that way.
  void awaitNext() {
    next += kPause;
    std::this_thread::sleep_until(next);
  }

  void deliver(const platform::PCMBuffer& buffer) const {
    if (sink) sink(buffer);
  }

  // The frames the converter still holds at the end of the file, put where they belong: at the
  // start of the first silence when it follows, or else on their own.
  void deliverRest() {
    const auto rest = speech::convertRest(*converter);
    if (!rest) return;
    auto first = endless ? platform::PCMBuffer::make(silence->format(), silence->frameLength()) : nullptr;
    if (!first || first->floatChannelData(0) == nullptr || rest->floatChannelData(0) == nullptr) {
      deliver(*rest);
      return;
    }
    const uint32_t n = std::min(rest->frameLength(), silence->frameLength());
    first->setFrameLength(silence->frameLength());
    std::copy_n(rest->floatChannelData(0), n, first->floatChannelData(0));
    std::fill_n(first->floatChannelData(0) + n, first->frameLength() - n, 0.0f);
    deliver(*first);
    awaitNext();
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
      std::unique_ptr<platform::PCMBuffer> finite;
      if (const auto* sound = platform::withFiniteSamples(*buffer, finite))
        if (const auto converted = speech::convert(*sound, *converter)) deliver(*converted);
      awaitNext();
      if (stopped()) return false;
    }
  }

  // The error message when the file, its converter or the silence can't be had.
  std::optional<std::string> open(const std::string& path) {
    try {
      file = platform::openSoundFile(path);
    } catch (const platform::AudioError&) {
      return "This sound file can't be read.";
    }
    if (!file) return "This sound file can't be read.";
    const platform::AudioFormat& format = file->processingFormat();
    converter = speech::downmixingConverter(format, app::workFormat());
    if (!converter) return "Pellix can't convert this sound.";
    slice = uint32_t(format.sampleRate / 10);
    silence = platform::PCMBuffer::make(app::workFormat(), uint32_t(app::workRate() / 10));
    if (!silence || silence->floatChannelData(0) == nullptr) return "Pellix can't convert this sound.";
    silence->setFrameLength(silence->frameCapacity());
    std::fill_n(silence->floatChannelData(0), silence->frameLength(), 0.0f);
    return std::nullopt;
  }

  void run() {
    std::this_thread::sleep_until(next);
    if (stopped()) return;
    if (!readAll()) return;
    deliverRest();
    if (!endless || stopped()) return;
    for (;;) {
      deliver(*silence);
      awaitNext();
      if (stopped()) return;
    }
  }
};

}  // namespace

std::thread pump(const std::string& path, Stopped stopped, bool endless, Sink sink, Opened opened,
                 Clock::time_point start) {
  auto feed = std::make_unique<Feed>();
  feed->stopped = std::move(stopped);
  feed->sink = std::move(sink);
  feed->endless = endless;
  feed->next = start;
  return std::thread([feed = std::move(feed), path, opened = std::move(opened)] {
    const auto failure = feed->open(path);
    if (opened) opened(failure);
    if (!failure) feed->run();
  });
}

}  // namespace sources
