#pragma once
// The sound the computer itself plays (the "call" of a meeting), captured through a private
// process tap wrapped in a private aggregate device, with an IO callback on a serial queue.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio.h"
#include "platform/devices.h"
#include "platform/serial_queue.h"

namespace sources {

// A failure of the tap; `message` is the finished sentence for the user.
struct TapError : std::exception {
  std::string message;
  explicit TapError(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

inline const char* const kUnreadableForm = "The computer's sound comes in a form Pellix can't read.";

// Reads one fixed-size property of the global scope, main element.
template <class T>
platform::OSStatus readProperty(platform::AudioHardware& hardware, platform::AudioObjectID object, uint32_t selector,
                                T& value) {
  platform::PropertyAddress address{selector, platform::kScopeGlobal, platform::kElementMain};
  uint32_t size = sizeof(T);
  return hardware.getPropertyData(object, address, size, &value);
}

// The device's UID; none when it can't be read.
std::optional<std::string> deviceUID(platform::AudioHardware& hardware, platform::AudioObjectID device);

class CallTap {
 public:
  // Builds the tap and its device, or throws TapError, leaving nothing behind.
  static std::unique_ptr<CallTap> open(
      std::shared_ptr<platform::AudioHardware> hardware = platform::connectAudioHardware());

  // Calls `sink` on the queue with each captured buffer, valid during the call only, and `lost`
  // on the same queue each time the device stops (where the hardware can tell). Throws
  // TapError; whoever opened the tap still closes it then.
  void start(std::function<void(const platform::PCMBuffer&)> sink, std::function<void()> lost = {});
  // Releases the callback, the device and the tap; once, ignoring every status. Discarding the
  // object does not close it.
  void close();

  const platform::AudioFormat format;
  const platform::AudioObjectID tap;
  const platform::AudioObjectID device;

 private:
  CallTap(platform::AudioFormat format, platform::AudioObjectID tap, platform::AudioObjectID device,
          std::shared_ptr<platform::AudioHardware> hardware);

  std::optional<platform::AudioDeviceIOProcID> proc;
  const std::shared_ptr<platform::SerialQueue> queue;
  const std::shared_ptr<platform::AudioHardware> hardware;
};

}  // namespace sources
