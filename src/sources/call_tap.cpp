/*
 * Captures what the computer plays by building a chain of sound server objects: a process tap, an
 * aggregate device that contains it, and an IO callback on that device. The static open makes the
 * first two and learns the tap's format; start adds the callback, which wraps each input in that
 * format and passes it to the sink; close takes the chain down from the callback back to the tap.
 */
#include "sources/call_tap.h"

#include <uuid.h>

#include <nlohmann/json.hpp>

namespace sources {
namespace {

using namespace platform;

// A fresh random UUID, upper-case 8-4-4-4-12.
std::string freshUUID() {
  uuid_t value;
  uuid_generate_random(value);
  // 36 characters and the terminating zero.
  char text[37];
  uuid_unparse_upper(value, text);
  return text;
}

const char* const kNotOpened = "The sound server (PulseAudio or PipeWire) didn't open the computer's sound";

// The fixed text, then the sound server's own words for the status, when it gave one.
std::string because(AudioHardware& hardware, const std::string& text, OSStatus status) {
  // A status of 0 still gets here when a call reported success but handed back the ID 0; the text
  // then stands alone.
  return status == 0 ? text + "." : text + ": " + hardware.describe(status) + ".";
}

}  // namespace

std::optional<std::string> deviceUID(AudioHardware& hardware, AudioObjectID device) {
  std::optional<std::string> uid;
  const PropertyAddress address{kSelectorDeviceUID, kScopeGlobal, kElementMain};
  if (hardware.getPropertyString(device, address, uid) != 0) return std::nullopt;
  return uid;
}

CallTap::CallTap(AudioFormat format, AudioObjectID tap, AudioObjectID device, std::shared_ptr<AudioHardware> hardware)
    : format(format),
      tap(tap),
      device(device),
      queue(std::make_shared<SerialQueue>("pellix-listen.call")),
      hardware(std::move(hardware)) {}

// No CallTap exists until the last line, so each failure on the way must itself destroy what was
// already made before it throws.
std::unique_ptr<CallTap> CallTap::open(std::shared_ptr<AudioHardware> hardware) {
  TapDescription description;
  description.excludedProcesses = {};
  description.stereoGlobal = true;
  description.uuid = freshUUID();
  description.name = "Pellix meeting";
  description.isPrivate = true;

  AudioObjectID tap = 0;
  OSStatus status = hardware->createProcessTap(description, tap);
  if (status != 0 || tap == 0) throw TapError(because(*hardware, kNotOpened, status));

  StreamBasicDescription stream{};
  status = readProperty(*hardware, tap, kSelectorTapFormat, stream);
  // The rate is checked first, so a description without a positive one counts as unreadable, just
  // like a failed read.
  const auto format = status == 0 && stream.sampleRate > 0 ? formatFromStreamDescription(stream) : std::nullopt;
  if (!format) {
    hardware->destroyProcessTap(tap);
    throw TapError(kUnreadableForm);
  }

  // The tap is named by the UUID it was created with, so both must come from the same description.
  // The device's own UID is fresh for each open, so it doesn't collide with another's.
  nlohmann::json aggregate = {
      {"name", "Pellix meeting"}, {"uid", "pellix-meeting-" + freshUUID()},
      {"private", true},          {"stacked", false},
      {"tapautostart", true},     {"taps", nlohmann::json::array({{{"uid", description.uuid}, {"drift", true}}})},
  };
  AudioObjectID output = 0;
  // Optional: when the default output or its UID can't be read, the device is requested with the
  // tap alone.
  if (readProperty(*hardware, kAudioObjectSystemObject, kSelectorDefaultOutputDevice, output) == 0 && output != 0) {
    if (const auto uid = deviceUID(*hardware, output)) {
      aggregate["master"] = *uid;
      aggregate["subdevices"] = nlohmann::json::array({{{"uid", *uid}}});
    }
  }

  AudioObjectID device = 0;
  status = hardware->createAggregateDevice(aggregate, device);
  if (status != 0 || device == 0) {
    hardware->destroyProcessTap(tap);
    throw TapError(because(*hardware, kNotOpened, status));
  }
  // Plain new, because make_unique can't reach the private constructor. From here on close
  // releases the tap and the device.
  return std::unique_ptr<CallTap>(new CallTap(*format, tap, device, std::move(hardware)));
}

void CallTap::start(std::function<void(const PCMBuffer&)> sink, std::function<void()> lost) {
  // The block holds what it needs, never the tap itself.
  IOBlock block = [format = format, sink = std::move(sink)](const AudioBufferList& input) {
    if (const auto buffer = PCMBuffer::fromBufferList(format, input)) sink(*buffer);
  };
  AudioDeviceIOProcID id = 0;
  OSStatus status = hardware->createIOProcIDWithBlock(id, device, queue, std::move(block));
  if (status != 0 || id == 0) throw TapError(because(*hardware, "The computer's sound couldn't be read", status));
  // Stored before the steps that follow, so that close also removes the callback when deviceStart
  // fails and this throws.
  proc = id;
  // Hardware that can't tell of a loss just records without the news.
  if (lost)
    hardware->addPropertyListener(device, PropertyAddress{kSelectorDeviceIsAlive, kScopeGlobal, kElementMain}, queue,
                                  std::move(lost));
  status = hardware->deviceStart(device, id);
  if (status != 0) throw TapError(because(*hardware, "The computer's sound couldn't start", status));
}

// The order matters: the callback stops before it is destroyed, and the device goes before the tap
// it refers to. Without a stored proc, as when start was never called or failed early, only the
// device and the tap are released.
void CallTap::close() {
  if (proc) {
    hardware->deviceStop(device, *proc);
    hardware->destroyIOProcID(device, *proc);
  }
  proc.reset();
  hardware->destroyAggregateDevice(device);
  hardware->destroyProcessTap(tap);
}

}  // namespace sources
