// The system-sound tap over the scripted hardware: the exact message of every failure, what the tap
// and the aggregate device are asked to be, the order of the clean-up, and that nothing remains.

#include "sources/call_tap.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <regex>
#include <thread>

#include "devices/hardware_spy.h"
#include "platform/fake/fake_devices.h"

namespace {

using sources::CallTap;
using sources::TapError;

// Capital hex digits only, in groups of 8-4-4-4-12. The tests use regex_match, which must cover
// the whole string, so extra text before or after the UUID fails.
const std::regex kUUID("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// The journal's entries from `from` on, each cut to its call's name.
std::vector<std::string> callsSince(size_t from) {
  const auto journal = fake::hardwareJournal();
  std::vector<std::string> names;
  // An entry such as "destroyProcessTap 7" becomes "destroyProcessTap". With no space in it, find
  // gives npos and the whole entry is kept. A start at or past the journal's end gives an empty
  // list.
  for (size_t i = from; i < journal.size(); ++i) names.push_back(journal[i].substr(0, journal[i].find(' ')));
  return names;
}

// True when the list holds one of the four calls that make, start, stop or destroy the device's
// callback.
bool touchesCallback(const std::vector<std::string>& calls) {
  return std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
    return call == "createIOProcIDWithBlock" || call == "deviceStart" || call == "deviceStop" ||
           call == "destroyIOProcID";
  });
}

// One way for open to fail: the JSON that scripts the hardware and the exact text expected from
// it.
struct OpenFailure {
  const char* scenario;
  const char* message;
  bool tapMade;  // the tap existed and had to be destroyed
};

class OpenFails : public testing::TestWithParam<OpenFailure> {};

// When open throws, the caller gets no CallTap to close, so open itself has to undo what it had
// made. The exact counts below need a journal that holds this case's calls alone.
TEST_P(OpenFails, WithItsMessageLeavingNothing) {
  fake::setDeviceScenario(GetParam().scenario);
  try {
    CallTap::open();
    FAIL() << "open succeeded";
  } catch (const TapError& error) {
    EXPECT_EQ(error.message, GetParam().message);
    EXPECT_STREQ(error.what(), GetParam().message);
  }
  EXPECT_EQ(fake::liveHardwareObjects(), 0);
  const auto calls = callsSince(0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "destroyProcessTap"), GetParam().tapMade ? 1 : 0);
  // In these cases the aggregate device is either not reached or refused, so there is none to
  // destroy.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "destroyAggregateDevice"), 0);
  EXPECT_FALSE(touchesCallback(calls));
}

// A refused creation puts its status in the message as a plain decimal, while a zero id with no
// error status gives the same sentence without a number. Every format problem shares one message,
// and even a failed format read (2003332927) doesn't show its code. The tap exists by the time its
// format is read, so from there on tapMade is true.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, OpenFails,
    testing::Values(
        OpenFailure{R"({"tapCreateStatus": -50})",
                    "The sound server (PulseAudio or PipeWire) didn't open the computer's sound: error -50.", false},
        OpenFailure{R"({"tapCreateStatus": 560947818})",
                    "The sound server (PulseAudio or PipeWire) didn't open the computer's sound: error 560947818.",
                    false},
        OpenFailure{R"({"tapIdZero": true})",
                    "The sound server (PulseAudio or PipeWire) didn't open the computer's sound.", false},
        OpenFailure{R"({"tapFormatStatus": 2003332927})", "The computer's sound comes in a form Pellix can't read.",
                    true},
        OpenFailure{R"({"tapRate": 0})", "The computer's sound comes in a form Pellix can't read.", true},
        OpenFailure{R"({"tapRate": -48000})", "The computer's sound comes in a form Pellix can't read.", true},
        OpenFailure{R"({"tapFormatFloat": false})", "The computer's sound comes in a form Pellix can't read.", true},
        OpenFailure{R"({"tapChannels": 0})", "The computer's sound comes in a form Pellix can't read.", true},
        OpenFailure{R"({"aggregateStatus": -1})",
                    "The sound server (PulseAudio or PipeWire) didn't open the computer's sound: error -1.", true},
        OpenFailure{R"({"aggregateStatus": 1852797029})",
                    "The sound server (PulseAudio or PipeWire) didn't open the computer's sound: error 1852797029.",
                    true},
        OpenFailure{R"({"aggregateIdZero": true})",
                    "The sound server (PulseAudio or PipeWire) didn't open the computer's sound.", true}));

// One way for start to fail after open has succeeded, which leaves the clean-up to close.
struct StartFailure {
  const char* scenario;
  const char* message;
  std::vector<std::string> closing;  // the calls of close, in order
};

class StartFails : public testing::TestWithParam<StartFailure> {};

TEST_P(StartFails, WithItsMessageAndCloseStillCleansUp) {
  fake::setDeviceScenario(GetParam().scenario);
  auto tap = CallTap::open();
  std::atomic<int> heard = 0;
  try {
    tap->start([&](const platform::PCMBuffer&) { ++heard; });
    FAIL() << "start succeeded";
  } catch (const TapError& error) {
    EXPECT_EQ(error.message, GetParam().message);
  }
  // Measured after the failed start, so that the comparison below sees the calls of close alone
  // and in their order.
  const size_t before = fake::hardwareJournal().size();
  tap->close();
  EXPECT_EQ(callsSince(before), GetParam().closing);
  EXPECT_EQ(fake::liveHardwareObjects(), 0);
  EXPECT_EQ(heard, 0);
}

// In the first case the callback was never made, so close goes straight to the device and the tap.
// In the second it was made but the device refused to start, and close still stops the device and
// destroys the callback. Both times the aggregate device goes before the tap it contains.
INSTANTIATE_TEST_SUITE_P(EveryStep, StartFails,
                         testing::Values(StartFailure{R"({"ioProcStatus": -66})",
                                                      "The computer's sound couldn't be read: error -66.",
                                                      {"destroyAggregateDevice", "destroyProcessTap"}},
                                         StartFailure{R"({"startStatus": 1937010544})",
                                                      "The computer's sound couldn't start: error 1937010544.",
                                                      {"deviceStop", "destroyIOProcID", "destroyAggregateDevice",
                                                       "destroyProcessTap"}}));

// Opens through the spy, because the journal check used elsewhere compares call names and not the
// descriptions passed with them.
TEST(CallTap, AsksForAPrivateStereoTapAndAnAggregateOnTheDefaultOutput) {
  fake::setDeviceScenario(R"({"outputUID": "BuiltInSpeakerDevice"})");
  auto spy = std::make_shared<HardwareSpy>();
  auto tap = CallTap::open(spy);
  ASSERT_EQ(spy->taps.size(), 1u);
  const auto& description = spy->taps[0];
  EXPECT_TRUE(description.stereoGlobal);
  EXPECT_TRUE(description.excludedProcesses.empty());
  EXPECT_TRUE(description.isPrivate);
  EXPECT_EQ(description.name, "Pellix meeting");
  EXPECT_TRUE(std::regex_match(description.uuid, kUUID)) << description.uuid;

  ASSERT_EQ(spy->aggregates.size(), 1u);
  const auto& aggregate = spy->aggregates[0];
  // Six fixed keys, plus "master" and "subdevices", which are there because this scenario has a
  // default output with a UID.
  EXPECT_EQ(aggregate.size(), 8u) << aggregate.dump();
  EXPECT_EQ(aggregate.at("name"), "Pellix meeting");
  const std::string uid = aggregate.at("uid");
  ASSERT_EQ(uid.rfind("pellix-meeting-", 0), 0u) << uid;
  // The prefix "pellix-meeting-" is 15 characters long, so what follows from index 15 must be the
  // UUID and nothing else.
  EXPECT_TRUE(std::regex_match(uid.substr(15), kUUID)) << uid;
  EXPECT_EQ(aggregate.at("private"), true);
  EXPECT_EQ(aggregate.at("stacked"), false);
  EXPECT_EQ(aggregate.at("tapautostart"), true);
  // The aggregate refers to the tap by the UUID from the tap's own description, so the two must
  // match exactly.
  EXPECT_EQ(aggregate.at("taps"), nlohmann::json::parse(R"([{"uid": ")" + description.uuid + R"(", "drift": true}])"));
  EXPECT_EQ(aggregate.at("master"), "BuiltInSpeakerDevice");
  EXPECT_EQ(aggregate.at("subdevices"), nlohmann::json::parse(R"([{"uid": "BuiltInSpeakerDevice"}])"));

  EXPECT_EQ(tap->format, (platform::AudioFormat{48000, 2}));
  EXPECT_NE(tap->tap, 0u);
  EXPECT_NE(tap->device, 0u);
  tap->close();
  EXPECT_EQ(fake::liveHardwareObjects(), 0);
}

class NoDefaultOutput : public testing::TestWithParam<const char*> {};

// Having no default output is not a failure: open leaves out "master" and "subdevices" and carries
// on.
TEST_P(NoDefaultOutput, GivesExactlyTheSixFixedKeysAndStillOpens) {
  fake::setDeviceScenario(GetParam());
  auto spy = std::make_shared<HardwareSpy>();
  auto tap = CallTap::open(spy);
  ASSERT_EQ(spy->aggregates.size(), 1u);
  std::vector<std::string> keys;
  // A json object gives its keys in alphabetical order, so the expected list is sorted and doesn't
  // show the order in which they were set.
  for (const auto& [key, value] : spy->aggregates[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "private", "stacked", "tapautostart", "taps", "uid"}));
  tap->close();
  EXPECT_EQ(fake::liveHardwareObjects(), 0);
}

// The two ways to have no output UID: no default device at all, or a device whose UID is null.
INSTANTIATE_TEST_SUITE_P(NoDeviceOrNoUID, NoDefaultOutput,
                         testing::Values(R"({"defaultOutput": false})", R"({"outputUID": null})"));

// Both taps stay open together, so their device ids have to differ as well as their UUIDs.
TEST(CallTap, EveryOpenHasFreshUUIDsAndTheDeviceAndTapDiffer) {
  fake::setDeviceScenario("{}");
  auto spy = std::make_shared<HardwareSpy>();
  auto first = CallTap::open(spy);
  auto second = CallTap::open(spy);
  ASSERT_EQ(spy->aggregates.size(), 2u);
  const std::string tap1 = spy->aggregates[0]["taps"][0]["uid"], tap2 = spy->aggregates[1]["taps"][0]["uid"];
  const std::string device1 = spy->aggregates[0]["uid"], device2 = spy->aggregates[1]["uid"];
  EXPECT_NE(tap1, tap2);
  EXPECT_NE(device1, device2);
  // With the prefix cut off, the device's UUID must not be the tap's, so each open needs two of
  // them.
  EXPECT_NE(device1.substr(15), tap1);
  EXPECT_NE(device2.substr(15), tap2);
  EXPECT_NE(first->device, second->device);
  first->close();
  second->close();
  EXPECT_EQ(fake::liveHardwareObjects(), 0);
}

TEST(CallTap, CloseOfANeverStartedTapTouchesNoCallback) {
  fake::setDeviceScenario("{}");
  auto tap = CallTap::open();
  const size_t opened = fake::hardwareJournal().size();
  EXPECT_FALSE(touchesCallback(callsSince(0)));
  tap->close();
  EXPECT_EQ(callsSince(opened), (std::vector<std::string>{"destroyAggregateDevice", "destroyProcessTap"}));
  const auto journal = fake::hardwareJournal();
  // The ids are read from the tap after close, so close has to leave both fields as they were for
  // this comparison to hold.
  EXPECT_EQ(journal[opened], "destroyAggregateDevice " + std::to_string(tap->device));
  EXPECT_EQ(journal[opened + 1], "destroyProcessTap " + std::to_string(tap->tap));
  EXPECT_EQ(fake::liveHardwareObjects(), 0);
}

// The sink runs on the tap's own serial queue with buffers in the tap's format that carry what the
// system played; once close returns it is not called again.
TEST(CallTap, DeliversWhatIsPlayedOnItsQueueUntilClosed) {
  // TEST_DATA is a string literal that the compiler joins with the raw strings on either side,
  // which puts the file's full path into the JSON.
  fake::setDeviceScenario(R"({"tapRate": 44100, "callFile": ")" TEST_DATA
                          R"(/sense_and_sensibility_01_austen_64kb-0880.wav"})");
  auto tap = CallTap::open();
  // The sink runs on another thread than the test. The list of names needs this lock, while the
  // single values are atomics.
  std::mutex mutex;
  std::vector<std::string> threads;
  std::atomic<long> frames = 0;
  std::atomic<bool> formatsMatch = true;
  std::atomic<float> loudest = 0;
  std::atomic<bool> closed = false;
  std::atomic<bool> afterClose = false;
  tap->start([&](const platform::PCMBuffer& buffer) {
    // The flag is set only once close has returned, so a call that sees it came too late.
    if (closed) afterClose = true;
    if (!(buffer.format() == platform::AudioFormat{44100, 2})) formatsMatch = false;
    // Linux allows a thread name 15 characters and a terminating zero, which fill these 16 bytes
    // exactly.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(mutex);
      // Each name is kept once, so the one-entry list expected below means that every call ran
      // under the same thread name.
      if (std::find(threads.begin(), threads.end(), name) == threads.end()) threads.push_back(name);
    }
    for (uint32_t i = 0; i < buffer.frameLength(); ++i)
      loudest = std::max(loudest.load(), std::fabs(buffer.floatChannelData(1)[i]));
    frames += buffer.frameLength();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  tap->close();
  closed = true;
  // Gives a late call time to show itself before afterClose is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(afterClose);
  EXPECT_TRUE(formatsMatch);
  EXPECT_EQ(threads, (std::vector<std::string>{"pellix-listen.c"}));  // Linux keeps 15 characters
  // One second of sound is 44100 frames, so 1.5 s is about 66150. The bounds of one and three
  // seconds leave room for a slow or busy machine.
  EXPECT_GT(frames, 44100);                                           // about 1.5 s in real time
  EXPECT_LT(frames, 44100 * 3);
  // Shows that real sound arrived in the second channel, as silent buffers would pass the checks
  // on format and frame count.
  EXPECT_GT(loudest, 0.05f);
  EXPECT_EQ(fake::liveHardwareObjects(), 0);
}

}  // namespace
