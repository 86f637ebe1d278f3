// The system-sound tap over the sound server: the "process tap" is the monitor of the default sink,
// the aggregate device a record stream on it, made when the device starts. Every failure is the
// server's error code, negated; sinks appear as objects so that "dOut" and "uid " can name them.

#include <cstring>
#include <map>

#include "platform/devices.h"
#include "platform/linux/pulse/capture.h"
#include "platform/linux/pulse/connection.h"

namespace platform {
namespace {

using pulse::Capture;
using pulse::Connection;

constexpr AudioObjectID kFirstObject = 0x100;
constexpr AudioObjectID kSinkObject = 0x80000000u;  // | the sink's index
constexpr uint32_t kTapChannels = 2;

OSStatus failed(int error) { return -pulse::failure(error); }

class PulseHardware final : public AudioHardware {
 public:
  PulseHardware() : connection_(std::make_unique<Connection>("pellix-listen")) {}

  ~PulseHardware() override {
    std::vector<std::shared_ptr<SerialQueue>> queues;
    {
      Connection::Lock lock(*connection_);
      queues = release([](const Proc&) { return true; });
    }
    drain(queues);
  }

  std::string describe(OSStatus status) override { return pa_strerror(status < 0 ? -status : PA_ERR_UNKNOWN); }

  OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tap) override {
    // A monitor carries what every process plays, mixed: it can't leave a process out.
    if (!description.stereoGlobal || !description.excludedProcesses.empty()) return -PA_ERR_NOTSUPPORTED;
    Connection::Lock lock(*connection_);
    pulse::DeviceInfo sink;
    if (const OSStatus status = defaultSink(sink)) return status;
    if (sink.rate == 0 || sink.monitor.empty()) return -PA_ERR_NOENTITY;
    tap = nextObject_++;
    taps_[tap] = Tap{description.uuid, sink.monitor, double(sink.rate)};
    return 0;
  }

  OSStatus destroyProcessTap(AudioObjectID tap) override {
    Connection::Lock lock(*connection_);
    return taps_.erase(tap) ? 0 : -PA_ERR_NOENTITY;
  }

  OSStatus createAggregateDevice(const nlohmann::json& description, AudioObjectID& device) override {
    Connection::Lock lock(*connection_);
    try {
      const auto& listed = description.at("taps");
      if (!listed.is_array() || listed.empty()) return -PA_ERR_INVALID;
      const std::string uuid = listed.front().at("uid").get<std::string>();
      AudioObjectID tap = 0;
      for (const auto& [id, known] : taps_)
        if (known.uuid == uuid) tap = id;
      if (tap == 0) return -PA_ERR_NOENTITY;
      Aggregate aggregate;
      aggregate.tap = tap;
      aggregate.uid = description.value("uid", std::string());
      aggregate.name = description.value("name", std::string("Pellix meeting"));
      if (description.contains("master")) aggregate.master = description.at("master").get<std::string>();
      device = nextObject_++;
      aggregates_[device] = std::move(aggregate);
      return 0;
    } catch (const nlohmann::json::exception&) {
      return -PA_ERR_INVALID;
    }
  }

  OSStatus destroyAggregateDevice(AudioObjectID device) override {
    std::vector<std::shared_ptr<SerialQueue>> queues;
    {
      Connection::Lock lock(*connection_);
      if (!aggregates_.erase(device)) return -PA_ERR_NOENTITY;
      queues = release([device](const Proc& proc) { return proc.device == device; });
    }
    drain(queues);
    return 0;
  }

  OSStatus getPropertyData(AudioObjectID object, const PropertyAddress& address, uint32_t& dataSize,
                           void* data) override {
    if (address.scope != kScopeGlobal || address.element != kElementMain || !data) return -PA_ERR_INVALID;
    Connection::Lock lock(*connection_);
    if (address.selector == kSelectorTapFormat) {
      const auto tap = taps_.find(object);
      if (tap == taps_.end()) return -PA_ERR_NOENTITY;
      if (dataSize != sizeof(StreamBasicDescription)) return -PA_ERR_INVALID;
      StreamBasicDescription format;
      format.sampleRate = tap->second.rate;
      format.formatID = kFormatLinearPCM;
      format.formatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked;
      format.bytesPerPacket = kTapChannels * sizeof(float);
      format.framesPerPacket = 1;
      format.bytesPerFrame = kTapChannels * sizeof(float);
      format.channelsPerFrame = kTapChannels;
      format.bitsPerChannel = 32;
      std::memcpy(data, &format, sizeof format);
      return 0;
    }
    if (address.selector == kSelectorDefaultOutputDevice) {
      if (object != kAudioObjectSystemObject) return -PA_ERR_NOENTITY;
      if (dataSize != sizeof(AudioObjectID)) return -PA_ERR_INVALID;
      pulse::DeviceInfo sink;
      if (const OSStatus status = defaultSink(sink)) return status;
      const AudioObjectID id = kSinkObject | sink.index;
      std::memcpy(data, &id, sizeof id);
      return 0;
    }
    return -PA_ERR_NOTSUPPORTED;
  }

  OSStatus getPropertyString(AudioObjectID object, const PropertyAddress& address,
                             std::optional<std::string>& value) override {
    if (address.scope != kScopeGlobal || address.element != kElementMain) return -PA_ERR_INVALID;
    if (address.selector != kSelectorDeviceUID) return -PA_ERR_NOTSUPPORTED;
    Connection::Lock lock(*connection_);
    if (const auto tap = taps_.find(object); tap != taps_.end()) {
      value = tap->second.uuid;
      return 0;
    }
    if (const auto aggregate = aggregates_.find(object); aggregate != aggregates_.end()) {
      value = aggregate->second.uid;
      return 0;
    }
    if ((object & kSinkObject) == 0) return -PA_ERR_NOENTITY;
    int error = 0;
    const auto sink = connection_->sink(object & ~kSinkObject, error);
    if (!sink) return failed(error);
    value = sink->name;
    return 0;
  }

  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID& proc, AudioObjectID device, std::shared_ptr<SerialQueue> queue,
                                   IOBlock block) override {
    if (!queue || !block) return -PA_ERR_INVALID;
    Connection::Lock lock(*connection_);
    if (!aggregates_.count(device)) return -PA_ERR_NOENTITY;
    proc = nextProc_++;
    procs_[proc] = Proc{device, std::move(queue), std::make_shared<const IOBlock>(std::move(block)), nullptr};
    return 0;
  }

  OSStatus addPropertyListener(AudioObjectID object, const PropertyAddress& address, std::shared_ptr<SerialQueue> queue,
                               std::function<void()> listener) override {
    if (address.selector != kSelectorDeviceIsAlive) return -PA_ERR_NOTSUPPORTED;
    if (address.scope != kScopeGlobal || address.element != kElementMain || !queue || !listener) return -PA_ERR_INVALID;
    Connection::Lock lock(*connection_);
    const auto aggregate = aggregates_.find(object);
    if (aggregate == aggregates_.end()) return -PA_ERR_NOENTITY;
    aggregate->second.lostListeners.emplace_back(std::move(queue),
                                                 std::make_shared<const std::function<void()>>(std::move(listener)));
    return 0;
  }

  // The waits for the server below let go of the lock, so nothing found before one is trusted
  // after it: what is needed is copied, and the callback is looked up again at the end.
  OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override {
    Connection::Lock lock(*connection_);
    const auto found = procs_.find(procID);
    if (found == procs_.end() || found->second.device != device) return -PA_ERR_NOENTITY;
    if (found->second.capture) return 0;
    const auto queue = found->second.queue;
    const auto block = found->second.block;
    const Aggregate aggregate = aggregates_.at(device);
    const auto tap = taps_.find(aggregate.tap);
    if (tap == taps_.end()) return -PA_ERR_NOENTITY;
    const AudioFormat format{tap->second.rate, kTapChannels};
    std::string source = tap->second.monitor;
    if (!aggregate.master.empty()) {
      int error = 0;
      const auto master = connection_->sink(aggregate.master, error);
      if (!master) return failed(error);
      source = master->monitor;
    }
    auto capture = std::make_unique<Capture>(
        *connection_, aggregate.name, format, [](const pulse::Defaults& now) { return now.sinkMonitor; },
        [queue, block](std::vector<float>&& samples, HeardTime heardUntil) {
          queue->async([block, samples = std::move(samples), heardUntil] {
            (*block)(
                AudioBufferList{samples.data(), uint32_t(samples.size() / kTapChannels), kTapChannels, heardUntil});
          });
        },
        [this, device] { tellLost(device); });
    if (const int status = capture->start(source); status != 0) return status;
    const auto still = procs_.find(procID);
    if (still == procs_.end()) return -PA_ERR_NOENTITY;  // destroyed meanwhile
    if (!still->second.capture) still->second.capture = std::move(capture);
    return 0;
  }

  // Once it returns, no cycle of the block runs any more.
  OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override { return stop(device, procID, false); }

  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override {
    return stop(device, procID, true);
  }

 private:
  // The default sink, under the connection's lock; else why there is none.
  OSStatus defaultSink(pulse::DeviceInfo& sink) {
    int error = 0;
    const auto defaults = connection_->defaults(error);
    if (!defaults) return failed(error);
    if (defaults->sink.empty()) return -PA_ERR_NOENTITY;
    auto found = connection_->sink(defaults->sink, error);
    if (!found) return failed(error);
    sink = std::move(*found);
    return 0;
  }

  struct Proc;

  // Lock held: stops the captures of the procs `which` picks and forgets them; gives their queues
  // for `drain`.
  template <class Which>
  std::vector<std::shared_ptr<SerialQueue>> release(const Which& which) {
    std::vector<std::shared_ptr<SerialQueue>> queues;
    for (auto it = procs_.begin(); it != procs_.end();) {
      if (!which(it->second)) {
        ++it;
        continue;
      }
      it->second.capture.reset();
      queues.push_back(it->second.queue);
      it = procs_.erase(it);
    }
    return queues;
  }

  // Stops one proc's capture and, when `forget`, the proc too; once it returns, no cycle of its
  // block runs any more.
  OSStatus stop(AudioObjectID device, AudioDeviceIOProcID procID, bool forget) {
    std::shared_ptr<SerialQueue> queue;
    {
      Connection::Lock lock(*connection_);
      const auto found = procs_.find(procID);
      if (found == procs_.end() || found->second.device != device) return -PA_ERR_NOENTITY;
      found->second.capture.reset();
      queue = found->second.queue;
      if (forget) procs_.erase(found);
    }
    queue->sync();
    return 0;
  }

  // Lock released: once it returns, no cycle of the released procs' blocks runs any more.
  static void drain(const std::vector<std::shared_ptr<SerialQueue>>& queues) {
    for (const auto& queue : queues) queue->sync();
  }

  // On the loop's thread, lock held: the listeners run on their own queues.
  void tellLost(AudioObjectID device) {
    const auto aggregate = aggregates_.find(device);
    if (aggregate == aggregates_.end()) return;
    for (const auto& [queue, listener] : aggregate->second.lostListeners) queue->async([listener] { (*listener)(); });
  }

  struct Tap {
    std::string uuid;
    std::string monitor;
    double rate = 0;
  };
  struct Aggregate {
    AudioObjectID tap = 0;
    std::string uid;
    std::string name;
    std::string master;  // a sink's name; empty for the tap's own
    std::vector<std::pair<std::shared_ptr<SerialQueue>, std::shared_ptr<const std::function<void()>>>> lostListeners;
  };
  struct Proc {
    AudioObjectID device = 0;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<const IOBlock> block;
    std::unique_ptr<Capture> capture;  // while started; released with the lock held
  };

  std::unique_ptr<Connection> connection_;
  // Everything below is guarded by the connection's lock.
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  std::map<AudioDeviceIOProcID, Proc> procs_;
  AudioObjectID nextObject_ = kFirstObject;
  AudioDeviceIOProcID nextProc_ = 1;
};

}  // namespace

// The server itself is reached at the first call; only a main loop that can't start throws here.
std::shared_ptr<AudioHardware> connectAudioHardware() { return std::make_shared<PulseHardware>(); }

}  // namespace platform
