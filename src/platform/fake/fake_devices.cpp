// Scripted sound devices. They keep one process-wide record (the scenario, the journal of hardware
// calls, the objects alive) because the functions of fake_devices.h look at it from anywhere; it is
// guarded by one mutex, held only around single reads and writes.
//
// Journal entries: "createProcessTap ID", "createAggregateDevice ID" with the ID given back (0 when
// none); "destroyProcessTap ID", "destroyAggregateDevice ID"; "getPropertyData OBJECT SELECTOR",
// "getPropertyString OBJECT SELECTOR"; "createIOProcIDWithBlock DEVICE PROC" (PROC 0 when none),
// "deviceStart DEVICE PROC", "deviceStop DEVICE PROC", "destroyIOProcID DEVICE PROC".

#include "platform/fake/fake_devices.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/devices.h"
#include "platform/fake/scenario.h"

namespace fake {
namespace {

using nlohmann::json;
using namespace platform;
using Clock = std::chrono::steady_clock;

// Created ids count up from 2 and this one is in none of the world's sets, so it never shows in
// liveHardwareObjects().
constexpr AudioObjectID kSpeakers = 1000;   // the default output; a device of the system, not ours
// At 48000 frames a second a cycle lasts 512 / 48000 s, about 10.7 ms.
constexpr uint32_t kCycleFrames = 512;      // one IO cycle of the tap
constexpr OSStatus kBadObject = 560947818;  // '!obj'

struct Scenario : ScenarioValues {
  // "outputUID": absent for the default UID, null for none.
  std::optional<std::string> outputUID() const {
    const auto found = values.find("outputUID");
    if (found == values.end()) return std::string("fake-speakers");
    if (found->is_null()) return std::nullopt;
    return found->get<std::string>();
  }
};

// With exceptions turned off, malformed text parses to a discarded value, which is not an object.
// It therefore ends up like an array or a bare number: as an empty scenario in which each setting
// takes its default.
Scenario parse(const std::string& text) {
  json values = json::parse(text, nullptr, false);
  return Scenario{{values.is_object() ? values : json::object()}};
}

class World {
 public:
  // Hands out a copy, so a caller can read several settings from one state without holding the
  // mutex. The environment variable is read on the first call only, and not at all if replace()
  // came first.
  Scenario scenario() {
    std::lock_guard lock(mutex_);
    if (!scenario_) {
      const char* text = std::getenv("PELLIX_FAKE_DEVICES");
      scenario_ = parse(text ? text : "{}");
    }
    return *scenario_;
  }

  // Starts the journal afresh but leaves the live objects and the id counter alone: what was
  // created before still counts in live() and can still be destroyed.
  void replace(const std::string& text) {
    std::lock_guard lock(mutex_);
    scenario_ = parse(text);
    journal_.clear();
  }

  void note(std::string entry) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(entry));
  }

  std::vector<std::string> journal() {
    std::lock_guard lock(mutex_);
    return journal_;
  }

  // The three kinds share one counter and no id is given twice: a tap, an aggregate and a proc
  // made in turn get 2, 3 and 4. A journal entry's id thus names one object only.
  AudioObjectID add(std::set<AudioObjectID>& into) {
    std::lock_guard lock(mutex_);
    const AudioObjectID id = nextObject_++;
    into.insert(id);
    return id;
  }

  // False for an id that isn't there, which is how a second destroy of the same object comes to
  // report kBadObject.
  bool remove(std::set<AudioObjectID>& from, AudioObjectID id) {
    std::lock_guard lock(mutex_);
    return from.erase(id) > 0;
  }

  bool has(const std::set<AudioObjectID>& in, AudioObjectID id) {
    std::lock_guard lock(mutex_);
    return in.count(id) > 0;
  }

  int live() {
    std::lock_guard lock(mutex_);
    return int(taps.size() + aggregates.size() + procs.size());
  }

  std::set<AudioObjectID> taps, aggregates, procs;  // guarded by the mutex, through the calls above

 private:
  std::mutex mutex_;
  std::optional<Scenario> scenario_;
  std::vector<std::string> journal_;
  AudioObjectID nextObject_ = 2;  // 1 is the system object
};

World& world() {
  static World instance;
  return instance;
}

std::string selectorName(uint32_t selector) {
  std::string name(4, ' ');
  // The highest byte comes first: 0x644f7574 is shifted by 24, 16, 8 and 0 bits and gives "dOut".
  for (int i = 0; i < 4; ++i) name[size_t(i)] = char((selector >> (8 * (3 - i))) & 0xff);
  return name;
}

// A sound file played as `format`, then silence for as long as it is asked.
class FilePlayer {
 public:
  FilePlayer(const std::string& path, const AudioFormat& format)
      : reader_(openSoundFile(path)),
        converter_(makeConverter(reader_->processingFormat(), format)),
        slice_(PCMBuffer::make(reader_->processingFormat(), 4096)) {
    if (!converter_ || !slice_) throw AudioError("the sound file can't be played in this format");
    converter_->setDownmix(true);
  }

  // Fills the whole buffer.
  void next(PCMBuffer& out) {
    // Once the file has ended no conversion runs, so this zero length makes the fill below silence
    // the whole buffer rather than leave the last sound in it.
    out.setFrameLength(0);
    if (!ended_) {
      std::string error;
      const auto status = converter_->convert(out, error, [this](uint32_t wanted, ConverterInputStatus& status) {
        try {
          // The slice holds 4096 frames, so a request for 10000 is answered with 4096 at most.
          reader_->read(*slice_, std::min(wanted, slice_->frameCapacity()));
        } catch (const AudioError&) {
          // A read that fails part way counts as the end of the file: the empty slice becomes
          // endOfStream below, and the player goes on with silence instead of throwing on the
          // delivery thread.
          slice_->setFrameLength(0);
        }
        status = slice_->frameLength() > 0 ? ConverterInputStatus::haveData : ConverterInputStatus::endOfStream;
        return status == ConverterInputStatus::haveData ? slice_.get() : nullptr;
      });
      // Any other status, an error included, ends the file for good. The frames already converted
      // are still played: with 200 of 512 filled, the loop below zeroes the last 312.
      if (status != ConverterOutputStatus::haveData) ended_ = true;
    }
    for (uint32_t c = 0; c < out.format().channelCount; ++c) {
      float* plane = out.floatChannelData(c);
      std::fill(plane + out.frameLength(), plane + out.frameCapacity(), 0.0f);
    }
    out.setFrameLength(out.frameCapacity());
  }

 private:
  std::unique_ptr<SoundFileReader> reader_;
  std::unique_ptr<AudioConverter> converter_;
  std::unique_ptr<PCMBuffer> slice_;
  bool ended_ = false;
};

// Calls `cycle(n)` for n = 0, 1, … at `start + n × period`, until stopped.
void paced(std::stop_token stop, Clock::duration period, const std::function<void()>& cycle) {
  // Nobody notifies this condition variable. It serves as a sleep that the stop token can cut
  // short, so the mutex guards nothing shared.
  std::mutex mutex;
  std::condition_variable_any wake;
  const auto start = Clock::now();
  for (uint64_t n = 0; !stop.stop_requested(); ++n) {
    {
      std::unique_lock lock(mutex);
      // The deadline is counted from the start, not from the last cycle, so delays don't add up.
      // With a 10 ms period, if cycle 0 takes 35 ms, cycles 1 to 3 run at once and cycle 4 waits
      // for 40 ms. The predicate is false so that a spurious wake-up doesn't end the wait early.
      wake.wait_until(lock, stop, start + period * n, [] { return false; });
    }
    // The wait also returns when a stop is asked for; without this check one more cycle would run
    // before its time.
    if (stop.stop_requested()) return;
    cycle();
  }
}

// The rate must be above 0. The result is cut down to whole clock ticks.
Clock::duration periodOf(uint32_t frames, double rate) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frames / rate));
}

// Plays the scripted microphone from a thread of its own, which lives from start() to stop(). The
// tap's format and buffer size are taken over at start(), so a tap installed while it runs changes
// only the block that is called.
class FakeInputEngine final : public InputEngine {
 public:
  // The thread uses this object's mutex and block, so it has to be joined before they are
  // destroyed.
  ~FakeInputEngine() override { stop(); }

  AudioFormat inputFormat() override {
    const auto scenario = world().scenario();
    const double rate = scenario.get<double>("inputRate", 48000);
    // A scripted rate of 0 stands for a machine without an input device.
    if (!(rate > 0)) return {};
    return AudioFormat{rate, scenario.get<uint32_t>("inputChannels", 1)};
  }

  void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) override {
    std::lock_guard lock(mutex_);
    bufferSize_ = bufferSize > 0 ? bufferSize : 4096;
    format_ = format;
    // Held by shared pointer so that the delivery thread can copy it under the lock and call it
    // outside. A block may then replace or remove the tap, and lives on until its call returns.
    block_ = std::make_shared<const TapBlock>(std::move(block));
  }

  // Doesn't wait for a call in progress; stop() does that, by joining the thread.
  void removeTap() override {
    std::lock_guard lock(mutex_);
    block_.reset();
  }

  void prepare() override {}

  void start() override {
    if (thread_.joinable()) return;
    const auto scenario = world().scenario();
    if (scenario.get<bool>("inputStartFails", false)) throw AudioError("the scripted microphone refused to start");
    AudioFormat format;
    uint32_t frames = 0;
    {
      std::lock_guard lock(mutex_);
      // The tap's format wins over the device's. inputFormat() is called with mutex_ held, so it
      // must not lock mutex_ itself.
      format = format_.sampleRate > 0 && format_.channelCount > 0 ? format_ : inputFormat();
      frames = bufferSize_;
    }
    if (!(format.sampleRate > 0) || format.channelCount == 0) throw AudioError("there is no microphone");
    std::shared_ptr<FilePlayer> player;
    // Opened here rather than on the thread, so that a file that can't be played reaches the
    // caller as an AudioError.
    if (const auto file = scenario.get<std::string>("micFile", ""); !file.empty())
      player = std::make_shared<FilePlayer>(file, format);
    // The same buffer is refilled for each delivery, so a block must copy the sound it wants to
    // keep.
    auto buffer = std::shared_ptr<PCMBuffer>(PCMBuffer::make(format, frames));
    if (!buffer) throw AudioError("its format can't be recorded");
    // The last piece is written into the same buffer and so can't be longer than it: 6000 asked
    // for with a 4096-frame buffer gives 4096.
    const uint32_t stopFrames = std::min(scenario.get<uint32_t>("micStopFrames", 0), frames);
    thread_ = std::jthread([this, player, buffer, frames, stopFrames, rate = format.sampleRate](std::stop_token stop) {
      const auto handOver = [&] {
        std::shared_ptr<const TapBlock> block;
        {
          std::lock_guard lock(mutex_);
          block = block_;
        }
        // A scripted device holds nothing back: its sound was heard as it is handed over.
        buffer->setHeardUntil(Clock::now());
        if (block && *block) (*block)(*buffer);
      };
      paced(stop, periodOf(frames, rate), [&] {
        if (player) {
          player->next(*buffer);
        } else {
          for (uint32_t c = 0; c < buffer->format().channelCount; ++c)
            std::fill(buffer->floatChannelData(c), buffer->floatChannelData(c) + frames, 0.0f);
          buffer->setFrameLength(frames);
        }
        handOver();
      });
      // What a device heard since its last whole buffer: a 1 kHz tone at half scale, for a test to find.
      if (stopFrames == 0) return;
      // Reached only after a stop was requested, and still before stop() returns, since that joins
      // this thread. The tap must still be installed then to receive it. At 48000 a period is 48
      // samples, with the first peak of 0.5 at sample 12.
      for (uint32_t c = 0; c < buffer->format().channelCount; ++c)
        for (uint32_t i = 0; i < stopFrames; ++i)
          buffer->floatChannelData(c)[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 1000 * i / rate));
      buffer->setFrameLength(stopFrames);
      handOver();
    });
  }

  // Must not be called from the tap's block, where the thread would be joining itself. Afterwards
  // the engine can be started again, and the file then plays from its beginning.
  void stop() override {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  uint32_t bufferSize_ = 4096;
  AudioFormat format_;
  std::shared_ptr<const TapBlock> block_;
  std::jthread thread_;
};

// Answers the hardware calls from the scenario and notes them in the journal. Taps and aggregates
// exist only as ids in the world; a proc also has an entry here, with the thread that feeds its
// queue while the device is started.
class FakeHardware final : public AudioHardware {
 public:
  // The procs are halted outside the lock, as halting waits for queued blocks, which may call back
  // into this object. Their ids stay in the world's record, so a proc nobody destroyed still
  // counts as live.
  ~FakeHardware() override {
    std::map<AudioDeviceIOProcID, Proc> procs;
    {
      std::lock_guard lock(mutex_);
      procs.swap(procs_);
    }
    for (auto& [id, proc] : procs) halt(proc);
  }

  OSStatus createProcessTap(const TapDescription&, AudioObjectID& tap) override {
    const auto scenario = world().scenario();
    const OSStatus status = scenario.get<OSStatus>("tapCreateStatus", 0);
    // With "tapIdZero" the call succeeds but leaves `tap` as the caller set it, so a caller has to
    // check the id as well as the status.
    if (status == 0 && !scenario.get<bool>("tapIdZero", false)) tap = world().add(world().taps);
    world().note("createProcessTap " + std::to_string(status == 0 ? tap : 0));
    return status;
  }

  OSStatus destroyProcessTap(AudioObjectID tap) override {
    world().note("destroyProcessTap " + std::to_string(tap));
    return world().remove(world().taps, tap) ? 0 : kBadObject;
  }

  OSStatus createAggregateDevice(const json&, AudioObjectID& device) override {
    const auto scenario = world().scenario();
    const OSStatus status = scenario.get<OSStatus>("aggregateStatus", 0);
    if (status == 0 && !scenario.get<bool>("aggregateIdZero", false)) device = world().add(world().aggregates);
    world().note("createAggregateDevice " + std::to_string(status == 0 ? device : 0));
    return status;
  }

  OSStatus destroyAggregateDevice(AudioObjectID device) override {
    world().note("destroyAggregateDevice " + std::to_string(device));
    return world().remove(world().aggregates, device) ? 0 : kBadObject;
  }

  OSStatus getPropertyData(AudioObjectID object, const PropertyAddress& address, uint32_t& dataSize,
                           void* data) override {
    world().note("getPropertyData " + std::to_string(object) + " " + selectorName(address.selector));
    const auto scenario = world().scenario();
    if (address.selector == kSelectorTapFormat) {
      if (!world().has(world().taps, object)) return kBadObject;
      if (const auto status = scenario.get<OSStatus>("tapFormatStatus", 0); status != 0) return status;
      // The size must match exactly, since the whole struct is copied into the caller's memory
      // below.
      if (dataSize != sizeof(StreamBasicDescription)) return kBadObject;
      const uint32_t channels = scenario.get<uint32_t>("tapChannels", 2);
      const bool isFloat = scenario.get<bool>("tapFormatFloat", true);
      StreamBasicDescription format;
      format.sampleRate = scenario.get<double>("tapRate", 48000);
      format.formatID = kFormatLinearPCM;
      format.formatFlags = isFloat ? kFormatFlagIsFloat | kFormatFlagIsPacked : kFormatFlagIsPacked | (1u << 2);
      format.bitsPerChannel = isFloat ? 32 : 16;
      // Channels are interleaved, so a frame holds them all: stereo float takes 2 × 32 / 8 = 8
      // bytes, stereo 16-bit 4.
      format.bytesPerFrame = channels * format.bitsPerChannel / 8;
      format.bytesPerPacket = format.bytesPerFrame;
      format.framesPerPacket = 1;
      format.channelsPerFrame = channels;
      std::memcpy(data, &format, sizeof format);
      return 0;
    }
    if (address.selector == kSelectorDefaultOutputDevice && object == kAudioObjectSystemObject) {
      if (dataSize != sizeof(AudioObjectID)) return kBadObject;
      const AudioObjectID id = scenario.get<bool>("defaultOutput", true) ? kSpeakers : 0;
      std::memcpy(data, &id, sizeof id);
      return 0;
    }
    return kBadObject;
  }

  OSStatus getPropertyString(AudioObjectID object, const PropertyAddress& address,
                             std::optional<std::string>& value) override {
    world().note("getPropertyString " + std::to_string(object) + " " + selectorName(address.selector));
    if (address.selector != kSelectorDeviceUID || object != kSpeakers) return kBadObject;
    // A null "outputUID" gives no value yet still status 0, so the status alone doesn't tell
    // whether there is a UID.
    value = world().scenario().outputUID();
    return 0;
  }

  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID& proc, AudioObjectID device, std::shared_ptr<SerialQueue> queue,
                                   IOBlock block) override {
    const OSStatus status = world().scenario().get<OSStatus>("ioProcStatus", 0);
    const bool made = status == 0 && world().has(world().aggregates, device) && queue && block;
    if (made) {
      proc = world().add(world().procs);
      std::lock_guard lock(mutex_);
      procs_[proc] = Proc{device, std::move(queue), std::make_shared<const IOBlock>(std::move(block)), {}};
    }
    world().note("createIOProcIDWithBlock " + std::to_string(device) + " " + std::to_string(made ? proc : 0));
    // A scripted failure is passed on as it is; status 0 with an unknown device, no queue or no
    // block becomes kBadObject.
    return made || status != 0 ? status : kBadObject;
  }

  OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override {
    world().note("deviceStart " + std::to_string(device) + " " + std::to_string(procID));
    const auto scenario = world().scenario();
    if (const auto status = scenario.get<OSStatus>("startStatus", 0); status != 0) return status;
    std::lock_guard lock(mutex_);
    const auto found = procs_.find(procID);
    if (found == procs_.end() || found->second.device != device) return kBadObject;
    Proc& proc = found->second;
    // Starting a running device succeeds and changes nothing; a second thread would deliver the
    // sound twice.
    if (proc.thread.joinable()) return 0;
    const AudioFormat format{scenario.get<double>("tapRate", 48000), scenario.get<uint32_t>("tapChannels", 2)};
    std::shared_ptr<FilePlayer> player;
    try {
      if (const auto file = scenario.get<std::string>("callFile", ""); !file.empty())
        player = std::make_shared<FilePlayer>(file, format);
    } catch (const AudioError&) {
      // This interface reports failures by status, so the player's exception must not get out.
      return kBadObject;
    }
    auto cycle = std::shared_ptr<PCMBuffer>(PCMBuffer::make(format, kCycleFrames));
    if (!cycle) return kBadObject;
    // The thread has its own copies of the queue and the block and never looks at procs_, so it
    // needs no lock and can be joined whatever happens to the map.
    proc.thread = std::jthread([queue = proc.queue, block = proc.block, player, cycle](std::stop_token stop) {
      paced(stop, periodOf(kCycleFrames, cycle->format().sampleRate), [&] {
        const uint32_t channels = cycle->format().channelCount;
        // New for each cycle: the block runs later on the queue, when the thread may already be
        // refilling `cycle`.
        std::vector<float> samples(size_t(kCycleFrames) * channels, 0.0f);
        if (player) {
          player->next(*cycle);
          for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < kCycleFrames; ++i)
              samples[size_t(i) * channels + c] = cycle->floatChannelData(c)[i];
        }
        // The time is taken as the cycle is queued, not when the block runs, so a busy queue
        // doesn't make the sound seem later than it was.
        queue->async([block, samples = std::move(samples), channels, heard = Clock::now()] {
          (*block)(AudioBufferList{samples.data(), uint32_t(samples.size() / channels), channels, heard});
        });
      });
    });
    return 0;
  }

  OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override {
    world().note("deviceStop " + std::to_string(device) + " " + std::to_string(procID));
    std::jthread thread;
    std::shared_ptr<SerialQueue> queue;
    {
      std::lock_guard lock(mutex_);
      const auto found = procs_.find(procID);
      if (found == procs_.end() || found->second.device != device) return kBadObject;
      // Only the thread is taken out; the proc stays registered, so deviceStart can start it
      // again.
      thread = std::move(found->second.thread);
      queue = found->second.queue;
    }
    halt(Proc{device, queue, nullptr, std::move(thread)});
    return 0;
  }

  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override {
    world().note("destroyIOProcID " + std::to_string(device) + " " + std::to_string(procID));
    Proc proc;
    {
      std::lock_guard lock(mutex_);
      const auto found = procs_.find(procID);
      if (found == procs_.end() || found->second.device != device) return kBadObject;
      proc = std::move(found->second);
      // Taken out of the map before it is halted, so that no other call can start it meanwhile. A
      // proc still running is stopped here too, without a deviceStop.
      procs_.erase(found);
    }
    halt(proc);
    world().remove(world().procs, procID);
    return 0;
  }

 private:
  struct Proc {
    AudioObjectID device = 0;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<const IOBlock> block;
    std::jthread thread;  // while started
  };

  // Ends the delivery, then lets the cycles already queued run, as a stopped device does.
  static void halt(Proc& proc) {
    if (proc.thread.joinable()) {
      proc.thread.request_stop();
      proc.thread.join();
    }
    if (proc.queue) proc.queue->sync();
  }
  // Lets deviceStop pass a temporary. Inside, `proc` is an lvalue, so this calls the overload
  // above and not itself.
  static void halt(Proc&& proc) { halt(proc); }

  std::mutex mutex_;
  std::map<AudioDeviceIOProcID, Proc> procs_;
};

}  // namespace

// Devices already running keep the format and file they started with; the new values count from
// their next start.
void setDeviceScenario(const std::string& json) { world().replace(json); }
std::vector<std::string> hardwareJournal() { return world().journal(); }
int liveHardwareObjects() { return world().live(); }

}  // namespace fake

namespace platform {

CaptureAuthorization captureAuthorizationStatus() {
  const auto word = fake::world().scenario().get<std::string>("authorization", "authorized");
  if (word == "notDetermined") return CaptureAuthorization::notDetermined;
  if (word == "restricted") return CaptureAuthorization::restricted;
  if (word == "denied") return CaptureAuthorization::denied;
  // A missing or unknown word counts as authorized.
  return CaptureAuthorization::authorized;
}

// Answers at once and leaves the scenario alone, so captureAuthorizationStatus() says the same
// afterwards as before.
bool requestCaptureAccess() { return fake::world().scenario().get<bool>("grant", true); }

std::unique_ptr<InputEngine> makeInputEngine() { return std::make_unique<fake::FakeInputEngine>(); }

// Each call gives a separate object with its own procs, while taps and aggregates are shared
// through the world: a device created through one can be used through another, but a proc only
// through its maker.
std::shared_ptr<AudioHardware> connectAudioHardware() { return std::make_shared<fake::FakeHardware>(); }

}  // namespace platform
