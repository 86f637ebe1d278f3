#pragma once
// The sound devices: the microphone's input engine, the permission to capture it, and the hardware
// calls from which the system-sound tap is built.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio.h"
#include "platform/serial_queue.h"

namespace platform {

// ---- the microphone ----

enum class CaptureAuthorization { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

CaptureAuthorization captureAuthorizationStatus();
// Asks the user; blocks until the answer, with no time limit.
bool requestCaptureAccess();

class InputEngine {
 public:
  using TapBlock = std::function<void(const PCMBuffer& buffer)>;

  virtual ~InputEngine() = default;
  // The input's own format; a rate of 0 when there is no input device. Throws AudioError, its
  // what() the user's message, when no sound system answers at all.
  virtual AudioFormat inputFormat() = 0;
  // The block is called on the engine's own thread with buffers of about `bufferSize` frames in
  // `format` once the engine runs.
  virtual void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) = 0;
  virtual void removeTap() = 0;
  virtual void prepare() = 0;
  // Throws AudioError when the input can't start; its what() is the reason, without a full stop.
  virtual void start() = 0;
  // Hands the tap what it heard since its last buffer, a shorter one, before it returns; no
  // buffer comes after.
  virtual void stop() = 0;
  // Called on the engine's thread, between buffers, each time the input is lost while it runs;
  // an engine that can lose its input records again by itself once the input is back.
  virtual void setLostHandler(std::function<void()> handler) { (void)handler; }
};

// Connects to nothing yet: the engine looks at the devices when asked.
std::unique_ptr<InputEngine> makeInputEngine();

// ---- the hardware calls behind the system-sound tap ----

using AudioObjectID = uint32_t;
using OSStatus = int32_t;
using AudioDeviceIOProcID = uint64_t;  // 0: none

constexpr AudioObjectID kAudioObjectSystemObject = 1;
constexpr uint32_t kScopeGlobal = fourCC("glob");
constexpr uint32_t kElementMain = 0;
constexpr uint32_t kSelectorTapFormat = fourCC("tfmt");
constexpr uint32_t kSelectorDefaultOutputDevice = fourCC("dOut");
constexpr uint32_t kSelectorDeviceUID = fourCC("uid ");
constexpr uint32_t kSelectorDeviceIsAlive = fourCC("livn");

struct PropertyAddress {
  uint32_t selector = 0;
  uint32_t scope = kScopeGlobal;
  uint32_t element = kElementMain;
};

// A tap of the sound that all processes play, mixed to stereo.
struct TapDescription {
  std::vector<int32_t> excludedProcesses;
  bool stereoGlobal = true;
  std::string uuid;  // upper-case 8-4-4-4-12
  std::string name;
  bool isPrivate = false;
};

// Called once per IO cycle with the captured input; nothing is played.
using IOBlock = std::function<void(const AudioBufferList& input)>;

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;
  virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) = 0;
  virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
  // The description is a dictionary: "name", "uid", "private", "stacked", "tapautostart", "taps",
  // and optionally "master" and "subdevices".
  virtual OSStatus createAggregateDevice(const nlohmann::json& description, AudioObjectID& device) = 0;
  virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;
  // Fixed-size property values ("tfmt": a StreamBasicDescription, "dOut": an AudioObjectID).
  virtual OSStatus getPropertyData(AudioObjectID object, const PropertyAddress& address, uint32_t& dataSize,
                                   void* data) = 0;
  // String property values ("uid ").
  virtual OSStatus getPropertyString(AudioObjectID object, const PropertyAddress& address,
                                     std::optional<std::string>& value) = 0;
  // The block runs on `queue`, one cycle at a time.
  virtual OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID& proc, AudioObjectID device,
                                           std::shared_ptr<SerialQueue> queue, IOBlock block) = 0;
  // Calls `listener` on `queue` each time the property changes, for as long as the object lives.
  // "livn" on a device: it stopped being alive (only the loss is told; a device that can come
  // back does so by itself). Hardware that can't tell refuses.
  virtual OSStatus addPropertyListener(AudioObjectID object, const PropertyAddress& address,
                                       std::shared_ptr<SerialQueue> queue, std::function<void()> listener) {
    (void)object, (void)address, (void)queue, (void)listener;
    return OSStatus(fourCC("who?"));
  }
  virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
  // A failed status in the user's words: the sound system's own text for it.
  virtual std::string describe(OSStatus status) { return "error " + std::to_string(status); }
  virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
  virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
};

// The machine's sound system. Never null; calls on a system that can't be reached fail with a status.
std::shared_ptr<AudioHardware> connectAudioHardware();

}  // namespace platform
