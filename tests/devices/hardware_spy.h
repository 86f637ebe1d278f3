/*
 * Stands between the code under test and the scripted hardware. The two creating calls first
 * record their description, and every call is then passed on, with its status and results coming
 * back unchanged. A scenario therefore still decides what succeeds, while a test that keeps its
 * own pointer to the spy can read the recorded descriptions once open has returned.
 */
#pragma once
// Passes every hardware call on to the scripted devices, keeping what the tap asked for.

#include <memory>
#include <vector>

#include "platform/devices.h"

class HardwareSpy : public platform::AudioHardware {
 public:
  // Connects at once, and the tests set their scenario before they make a spy.
  HardwareSpy() : inner_(platform::connectAudioHardware()) {}

  // Copies in the order of the calls, so index 0 belongs to the first open. There is no lock, so
  // taps must not be opened from several threads at once.
  std::vector<platform::TapDescription> taps;
  std::vector<nlohmann::json> aggregates;

  platform::OSStatus createProcessTap(const platform::TapDescription& description,
                                      platform::AudioObjectID& tap) override {
    taps.push_back(description);
    return inner_->createProcessTap(description, tap);
  }
  platform::OSStatus destroyProcessTap(platform::AudioObjectID tap) override { return inner_->destroyProcessTap(tap); }
  platform::OSStatus createAggregateDevice(const nlohmann::json& description,
                                           platform::AudioObjectID& device) override {
    // Recorded before the call, so a description is kept even when the device is refused.
    aggregates.push_back(description);
    return inner_->createAggregateDevice(description, device);
  }
  platform::OSStatus destroyAggregateDevice(platform::AudioObjectID device) override {
    return inner_->destroyAggregateDevice(device);
  }
  platform::OSStatus getPropertyData(platform::AudioObjectID object, const platform::PropertyAddress& address,
                                     uint32_t& dataSize, void* data) override {
    return inner_->getPropertyData(object, address, dataSize, data);
  }
  platform::OSStatus getPropertyString(platform::AudioObjectID object, const platform::PropertyAddress& address,
                                       std::optional<std::string>& value) override {
    return inner_->getPropertyString(object, address, value);
  }
  platform::OSStatus createIOProcIDWithBlock(platform::AudioDeviceIOProcID& proc, platform::AudioObjectID device,
                                             std::shared_ptr<platform::SerialQueue> queue,
                                             platform::IOBlock block) override {
    // Queue and block are moved on, so the spy holds on to neither and doesn't prolong the life of
    // what the block captured.
    return inner_->createIOProcIDWithBlock(proc, device, std::move(queue), std::move(block));
  }
  platform::OSStatus deviceStart(platform::AudioObjectID device, platform::AudioDeviceIOProcID proc) override {
    return inner_->deviceStart(device, proc);
  }
  platform::OSStatus deviceStop(platform::AudioObjectID device, platform::AudioDeviceIOProcID proc) override {
    return inner_->deviceStop(device, proc);
  }
  platform::OSStatus destroyIOProcID(platform::AudioObjectID device, platform::AudioDeviceIOProcID proc) override {
    return inner_->destroyIOProcID(device, proc);
  }

 private:
  std::shared_ptr<platform::AudioHardware> inner_;
};
