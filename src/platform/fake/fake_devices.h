#pragma once
// Scripted sound devices for tests: a microphone and a system-sound tap that do what the scenario
// says, delivering from their own threads as real devices do.
//
// The scenario is read once, from the JSON object in the environment variable PELLIX_FAKE_DEVICES
// (the fake build of the tool) or set by a test before the first device call. Keys, all optional:
//   "authorization": "notDetermined" | "restricted" | "denied" | "authorized"   (authorized)
//   "grant": bool — the answer to a request for access                          (true)
//   "inputRate", "inputChannels": the microphone's format; a rate of 0 means none (48000, 1)
//   "inputStartFails": bool                                                      (false)
//   "micFile": a sound file the microphone plays in real time, in the tap's buffers; silence without
//   "micStopFrames": frames of a 1 kHz tone the stop hands the tap, as what was heard since the
//       last whole buffer (0: none; at most a buffer)
//   "tapCreateStatus", "tapFormatStatus", "aggregateStatus", "ioProcStatus", "startStatus": the
//       status each hardware call returns (0); "tapIdZero", "aggregateIdZero": succeed with ID 0
//   "tapRate", "tapChannels": the tap's format (48000, 2); "tapFormatFloat": false for a format
//       that isn't 32-bit float
//   "defaultOutput": bool (true); "outputUID": the default output's UID, null for none ("fake-speakers")
//   "callFile": a sound file the tap plays in real time; silence without

#include <string>
#include <vector>

namespace fake {

// Replaces the scenario (JSON text as above); for tests that run in-process.
void setDeviceScenario(const std::string& json);

// Every hardware call made so far, in order, e.g. "createProcessTap 0", "destroyAggregateDevice 2".
std::vector<std::string> hardwareJournal();
// How many taps, aggregate devices and IO procs exist now.
int liveHardwareObjects();

}  // namespace fake
