// The echo filter of the microphone path: how buffers of any length flow through a canceller that
// works on 10 ms frames (a scripted canceller shows every sample), where the echo's delay is found,
// and what WebRTC's canceller does with real speech, its echo, a reference that stops, one of
// silence, and a reference with no echo of it at all (a headset).
#include "record/echo_filter.h"

#include <cmath>
#include <numeric>
#include <optional>

#include <gtest/gtest.h>

#include "platform/echo_delay.h"
#include "platform/linux/speex/linear_canceller.h"
#include "platform/linux/webrtc/echo_canceller.h"
#include "process/globals.h"
#include "sound_files.h"

namespace {

using record_test::channel0;
using record_test::workBuffer;

const std::string kSpeech = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-";

// Keeps each frame it is given and leaves the microphone's samples as they are.
class ScriptedCanceller : public platform::EchoCanceller {
 public:
  explicit ScriptedCanceller(std::vector<std::vector<float>>* references) : references_(references) {}
  uint32_t frameLength() const override { return 160; }
  void process(const float* reference, float* capture) override {
    references_->emplace_back(reference, reference + 160);
    captures.emplace_back(capture, capture + 160);
  }
  std::vector<std::vector<float>> captures;

 private:
  std::vector<std::vector<float>>* references_;
};

std::vector<float> ramp(size_t n, float from) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + float(i);
  return v;
}

struct Split {
  const char* name;
  std::vector<uint32_t> sizes;
  uint32_t lookahead = 0;  // samples the microphone is held back
};
// Test names stay the same from one listing to the next.
void PrintTo(const Split& split, std::ostream* out) { *out << split.name; }

class Framing : public ::testing::TestWithParam<Split> {};

// Every microphone sample comes out once, in order, exactly one frame and the lookahead late; the
// canceller sees each sample once, as much later as the lookahead, beside the reference that came
// then; the drain gives back the last frame and what the lookahead held.
TEST_P(Framing, EverySampleOnceOneFrameLateWithItsReference) {
  const uint32_t lookahead = GetParam().lookahead;
  std::vector<std::vector<float>> references;
  auto scripted = std::make_unique<ScriptedCanceller>(&references);
  ScriptedCanceller& canceller = *scripted;
  record::EchoFilter filter(std::move(scripted), lookahead);
  ASSERT_EQ(filter.lag(), 160u + lookahead);

  std::vector<float> in, out, wantedReference;
  size_t at = 0;
  for (size_t i = 0; i < GetParam().sizes.size(); ++i) {
    const uint32_t n = GetParam().sizes[i];
    const auto mic = workBuffer(ramp(n, float(at)));
    // The reference: the call's samples, a short chunk now and then (the rest counts as
    // silence), or none at all.
    std::unique_ptr<platform::PCMBuffer> call;
    std::vector<float> far = ramp(n, float(at));
    for (float& x : far) x = -x - 1;
    if (i % 3 == 1) far.resize(n / 2);
    if (i % 3 != 2) call = workBuffer(far);
    for (uint32_t k = 0; k < n; ++k) wantedReference.push_back(call && k < far.size() ? far[k] : 0.0f);
    const auto cleaned = filter.process(*mic, call.get());
    ASSERT_TRUE(cleaned);
    ASSERT_EQ(cleaned->frameLength(), n);
    const auto samples = channel0(*cleaned);
    out.insert(out.end(), samples.begin(), samples.end());
    const auto given = channel0(*mic);
    in.insert(in.end(), given.begin(), given.end());
    at += n;
  }
  const auto tail = filter.drain();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->frameLength(), 160u + lookahead);
  const auto last = channel0(*tail);
  out.insert(out.end(), last.begin(), last.end());

  std::vector<float> wanted(160 + lookahead, 0.0f);
  wanted.insert(wanted.end(), in.begin(), in.end());
  EXPECT_EQ(out, wanted);

  // The frames the canceller saw: the microphone's samples (after the lookahead's silence) and the
  // reference's, side by side, the last frame padded with silence for the drain.
  std::vector<float> heard(lookahead, 0.0f);
  heard.insert(heard.end(), in.begin(), in.end());
  const size_t frames = (heard.size() + 159) / 160;
  ASSERT_EQ(canceller.captures.size(), frames);
  std::vector<float> seen, seenReference;
  for (size_t f = 0; f < frames; ++f) {
    seen.insert(seen.end(), canceller.captures[f].begin(), canceller.captures[f].end());
    seenReference.insert(seenReference.end(), references[f].begin(), references[f].end());
  }
  heard.resize(frames * 160, 0.0f);
  wantedReference.resize(frames * 160, 0.0f);
  EXPECT_EQ(seen, heard);
  EXPECT_EQ(seenReference, wantedReference);
}

INSTANTIATE_TEST_SUITE_P(Buffers, Framing,
                         ::testing::Values(Split{"WholeFrames", {1600, 1600, 160, 320}},
                                           Split{"MicrophoneAt48kHzIn4096", {1365, 1366, 1365, 1365, 1366, 1365}},
                                           Split{"OneSampleAtATime", std::vector<uint32_t>(500, 1)},
                                           Split{"AroundAFrame", {1, 159, 160, 161, 0, 319, 7, 4096, 153}},
                                           Split{"EmptyBuffers", {0, 0, 1600, 0}}, Split{"LessThanAFrameInAll", {100}},
                                           Split{"HeldBackByTheLiveLookahead",
                                                 {1365, 1366, 1365, 1365, 1366, 1365},
                                                 uint32_t(record::kLiveLookahead * 16000)},
                                           Split{"HeldBackLessThanAFrame", {1, 159, 160, 161, 0, 319, 7}, 100},
                                           Split{"HeldBackLongerThanAllThatCame", {100, 300}, 1600}),
                         [](const ::testing::TestParamInfo<Split>& info) { return info.param.name; });

// Gives each frame the next verdict of its script (clean once the script runs out).
class JudgingCanceller : public platform::EchoCanceller {
 public:
  explicit JudgingCanceller(std::string script) : script_(std::move(script)) {}
  uint32_t frameLength() const override { return 160; }
  void process(const float*, float*) override { ++frames_; }
  Verdict verdict() const override {
    const char c = frames_ <= script_.size() ? script_[frames_ - 1] : 'c';
    return c == 'u' ? Verdict::undecided : c == 'e' ? Verdict::echoed : Verdict::clean;
  }

 private:
  std::string script_;
  size_t frames_ = 0;
};

struct Hearing {
  const char* name;
  std::string verdicts;  // one a frame: c(lean), u(ndecided), e(choed)
  std::string heard;     // how the listener is to hear each frame: s(ame), z(ero); the same after
  size_t behind;         // the most samples by which the listener falls behind the output
};
void PrintTo(const Hearing& h, std::ostream* out) { *out << h.name; }
class Listening : public ::testing::TestWithParam<Hearing> {};

// The listener hears the output's very samples, in order and in all, but for the undecided frames:
// those wait until a verdict, and are then heard as they are or, where they held echo, as silence.
TEST_P(Listening, HearsWhatTheCancellerVouchesFor) {
  const Hearing& h = GetParam();
  record::EchoFilter filter(std::make_unique<JudgingCanceller>(h.verdicts), 480);
  std::vector<float> out, heard;
  size_t behind = 0;
  const auto hear = [&] {
    if (const auto part = filter.heard()) {
      const auto got = channel0(*part);
      heard.insert(heard.end(), got.begin(), got.end());
    }
  };
  for (size_t at = 0; at < 4000; at += 1000) {
    const auto cleaned = filter.process(*workBuffer(ramp(1000, float(at + 1))), nullptr);
    ASSERT_TRUE(cleaned);
    const auto samples = channel0(*cleaned);
    out.insert(out.end(), samples.begin(), samples.end());
    hear();
    ASSERT_LE(heard.size(), out.size()) << "heard before it was given out";
    behind = std::max(behind, out.size() - heard.size());
  }
  const auto tail = filter.drain();
  ASSERT_TRUE(tail);
  const auto last = channel0(*tail);
  out.insert(out.end(), last.begin(), last.end());
  hear();
  EXPECT_EQ(filter.heard(), nullptr);
  // The output's frame k is the canceller's frame k, a frame (of silence) in.
  std::vector<float> wanted = out;
  for (size_t k = 0; k < h.heard.size(); ++k)
    if (h.heard[k] == 'z') std::fill_n(wanted.begin() + long(160 + k * 160), 160, 0.0f);
  EXPECT_EQ(heard, wanted);
  EXPECT_EQ(behind, h.behind);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, Listening,
                         // Four buffers of 1000 samples: the first reaches the canceller's frame 5, the second
                         // frame 11. Frames 6 to 11 held: the listener has 1120 samples (a frame of silence and frames
                         // 0 to 5) where the output gave 2000.
                         ::testing::Values(Hearing{"AllClean", "", "", 0},
                                           Hearing{"UndecidedThenNoEcho", "ccccccuuuuuuc", "", 880},
                                           Hearing{"UndecidedThenEchoed", "ccccccuuuuuuec", "sssssszzzzzzss", 880},
                                           Hearing{"UndecidedThenEchoedTwiceOver", "uuecuuuec", "zzsszzzss", 200},
                                           Hearing{"UndecidedToTheEnd", std::string(40, 'u'), "", 3840}),
                         [](const ::testing::TestParamInfo<Hearing>& info) { return info.param.name; });

TEST(EchoFilter, DrainsNothingWhenNoBufferCame) {
  std::vector<std::vector<float>> references;
  record::EchoFilter filter(std::make_unique<ScriptedCanceller>(&references));
  EXPECT_EQ(filter.drain(), nullptr);
  EXPECT_TRUE(references.empty());
}

// --- WebRTC's canceller on real speech ---

std::vector<float> speech(const std::string& id) {
  const auto file = platform::openSoundFile(kSpeech + id + ".wav");
  EXPECT_EQ(file->processingFormat(), (platform::AudioFormat{16000, 1}));
  std::vector<float> out;
  auto buffer = platform::PCMBuffer::make(file->processingFormat(), 16000);
  for (file->read(*buffer, 16000); buffer->frameLength() > 0; file->read(*buffer, 16000)) {
    const auto part = channel0(*buffer);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The far end as the microphone hears it: through a made-up room (a direct path and a noise tail
// fading over 200 ms), `delayMs` late, 6 dB down.
std::vector<float> echoOf(const std::vector<float>& far, int delayMs) {
  std::vector<double> room(3200);
  uint32_t seed = 12345;
  double energy = 0;
  for (size_t i = 0; i < room.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = double(seed >> 8) / double(1u << 24) * 2 - 1;
    room[i] = i == 0 ? 1.0 : 0.5 * noise * std::exp(-6.9 * double(i) / double(room.size()));
    energy += room[i] * room[i];
  }
  const size_t delay = size_t(delayMs * 16);
  std::vector<float> out(far.size() + delay, 0.0f);
  for (size_t n = 0; n + delay < out.size(); ++n) {
    double sum = 0;
    for (size_t k = 0; k < room.size() && k <= n; ++k) sum += room[k] * far[n - k];
    out[n + delay] = float(0.5 * sum / std::sqrt(energy));
  }
  return out;
}

// The microphone through the filter in buffers of `size`, the reference beside it; the output
// lined up with the input again (the filter's frame and lookahead taken off).
std::vector<float> cleaned(const std::vector<float>& mic, const std::vector<float>& reference, uint32_t size = 1600,
                           std::unique_ptr<platform::EchoCanceller> canceller = platform::makeEchoCanceller(16000),
                           uint32_t lookahead = 0) {
  record::EchoFilter filter(std::move(canceller), lookahead);
  std::vector<float> out;
  for (size_t at = 0; at < mic.size(); at += size) {
    const size_t n = std::min<size_t>(size, mic.size() - at);
    const auto m = workBuffer(std::vector<float>(mic.begin() + long(at), mic.begin() + long(at + n)));
    std::vector<float> r(n, 0.0f);
    for (size_t i = 0; i < n && at + i < reference.size(); ++i) r[i] = reference[at + i];
    const auto part = channel0(*filter.process(*m, workBuffer(r).get()));
    out.insert(out.end(), part.begin(), part.end());
  }
  const auto tail = channel0(*filter.drain());
  out.insert(out.end(), tail.begin(), tail.end());
  return std::vector<float>(out.begin() + filter.lag(), out.end());
}

double energy(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) sum += double(x[i]) * x[i];
  return sum;
}

double dB(double ratio) { return 10 * std::log10(ratio); }

// How closely `out` follows `wanted` over a stretch, at the small delay the canceller itself adds
// (found, not assumed): the signal-to-difference ratio in dB.
double likeness(const std::vector<float>& out, const std::vector<float>& wanted, size_t from, size_t to) {
  double best = -100;
  for (size_t shift = 0; shift < 400; ++shift) {
    double diff = 0;
    for (size_t i = from; i < to; ++i) {
      const double d = (i + shift < out.size() ? out[i + shift] : 0.0) - (i < wanted.size() ? wanted[i] : 0.0);
      diff += d * d;
    }
    best = std::max(best, dB(energy(wanted, from, to) / std::max(diff, 1e-12)));
  }
  return best;
}

// Speex's filter alone, in 10 ms frames.
std::vector<float> linearlyCleaned(const std::vector<float>& mic, const std::vector<float>& reference) {
  speex_audio::LinearCanceller linear(16000, 300);
  std::vector<float> out(mic.size() / 160 * 160);
  for (size_t at = 0; at < out.size(); at += 160)
    linear.process(reference.data() + at, mic.data() + at, out.data() + at);
  return out;
}

class WebRtcCanceller : public ::testing::Test {
 protected:
  void SetUp() override {
    app::setGlobals(app::Globals{});
    far = speech("0870");   // 7.1 s
    near = speech("0880");  // 3.0 s
  }
  std::vector<float> far, near;
};

// The echo's delay: where the microphone's envelope follows the reference's, in 10 ms frames.
struct DelayCase {
  const char* name;
  int echoMs;             // the far end's echo in the microphone, this late; none below 0
  bool nearEndTalks;      // another voice at the microphone, from the start for 3 s
  bool referencePlays;    // the far end as the reference; silence otherwise
  uint32_t foundWithin;   // frames from the echo's first sound
  size_t quietFirst = 0;  // samples of silence on both sides before the far end starts
  size_t nearFrom = 0;    // the near end's start after the far end's, in samples
};
void PrintTo(const DelayCase& c, std::ostream* out) { *out << c.name; }

class Delays : public WebRtcCanceller, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(Delays, FoundWhereTheEchoIsAndOnlyThere) {
  const DelayCase& c = GetParam();
  std::vector<float> mic(far.size(), 0.0f);
  if (c.echoMs >= 0) mic = echoOf(far, c.echoMs), mic.resize(far.size());
  // Unrelated speech starting with the far end: two voices that start together are no echo.
  if (c.nearEndTalks)
    for (size_t i = 0; i + c.nearFrom < mic.size() && i < near.size(); ++i) mic[i + c.nearFrom] += near[i];
  std::vector<float> reference = c.referencePlays ? far : std::vector<float>(far.size(), 0.0f);
  mic.insert(mic.begin(), c.quietFirst, 0.0f);
  reference.insert(reference.begin(), c.quietFirst, 0.0f);
  platform::EchoDelay delay(160, 60, 300);
  std::optional<uint32_t> firstFound;
  std::vector<uint32_t> lags;
  for (size_t frame = 0; (frame + 1) * 160 <= mic.size(); ++frame) {
    delay.add(reference.data() + frame * 160, mic.data() + frame * 160);
    if (delay.lag()) {
      if (!firstFound) firstFound = uint32_t(frame);
      lags.push_back(*delay.lag());
    }
  }
  if (c.echoMs < 0 || !c.referencePlays) {
    EXPECT_FALSE(firstFound) << "found at frame " << *firstFound << ", lag " << lags.front();
    return;
  }
  ASSERT_TRUE(firstFound);
  EXPECT_LE(*firstFound, c.quietFirst / 160 + uint32_t(c.echoMs / 10) + c.foundWithin);
  for (const uint32_t lag : lags) EXPECT_NEAR(double(lag), c.echoMs / 10.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, Delays,
    // Within a second of the echo; under the near end's louder voice, within 2 s after it.
    ::testing::Values(DelayCase{"Echo40ms", 40, false, true, 100}, DelayCase{"Echo120ms", 120, false, true, 100},
                      DelayCase{"Echo250ms", 250, false, true, 100},
                      DelayCase{"Echo250msUnderTheNearEnd", 250, true, true, 500},
                      DelayCase{"NoEchoTheNearEndOverTheReference", -1, true, true, 0},
                      // Two onsets after silence are all a short look sees.
                      DelayCase{"NoEchoBothStartAfterSilence", -1, true, true, 0, 16000},
                      DelayCase{"NoEchoTheNearEndJustAfterSilence", -1, true, true, 0, 16000, 4000},
                      DelayCase{"Echo120msAfterSilence", 120, false, true, 100, 16000},
                      DelayCase{"AReferenceOfSilence", 120, true, false, 0}),
    [](const ::testing::TestParamInfo<DelayCase>& info) { return info.param.name; });

// The delay found is held a while (the user's voice over the echo blurs it): over a call that
// pauses (nothing plays, so nothing shows either way) for as long as it lasts, and over a call that
// plays on with no echo (a headset now) for ten seconds of its sound after the echo last showed.
TEST_F(WebRtcCanceller, ADelayFoundIsLetGoSomeSecondsOfSoundAfterTheEchoEnds) {
  const std::vector<float> mic = echoOf(far, 120);
  platform::EchoDelay delay(160, 60, 300);
  const std::vector<float> silence(160, 0.0f);
  for (size_t frame = 0; (frame + 1) * 160 <= far.size(); ++frame)
    delay.add(far.data() + frame * 160, mic.data() + frame * 160);
  ASSERT_TRUE(delay.lag());
  for (size_t i = 0; i < 3000; ++i) delay.add(silence.data(), silence.data());
  EXPECT_TRUE(delay.lag()) << "let go over a pause";
  const size_t frames = far.size() / 160;
  for (size_t i = 0; i < 600; ++i) delay.add(far.data() + i % frames * 160, silence.data());
  EXPECT_TRUE(delay.lag()) << "let go after 6 s of the call without echo";
  for (size_t i = 600; i < 2000; ++i) delay.add(far.data() + i % frames * 160, silence.data());
  EXPECT_FALSE(delay.lag()) << "held over 20 s of the call without echo";
}

// The echo moves while the call goes on (other speakers, a headset's buffering): the far end's next
// sentence comes back at another delay. The echo is taken out again within a second of that
// sentence's sound, where the estimate over its whole window, full of the old echo, found the new
// delay only after one and a half to two.
struct Move {
  const char* name;
  int fromMs, toMs;
};
void PrintTo(const Move& c, std::ostream* out) { *out << c.name; }
class EchoMoves : public WebRtcCanceller, public ::testing::WithParamInterface<Move> {};
TEST_P(EchoMoves, AreTakenOutAgainWithinASecond) {
  const Move& c = GetParam();
  const std::vector<float> later = speech("0890");
  // The next sentence after 0.6 s of pause; the echo moves in the middle of it.
  const size_t at = far.size() + 9600, moved = far.size() + 4800;
  std::vector<float> reference = far;
  reference.resize(at, 0.0f);
  reference.insert(reference.end(), later.begin(), later.end());
  reference.resize(reference.size() + 16000, 0.0f);
  std::vector<float> mic = echoOf(reference, c.fromMs);
  const std::vector<float> after = echoOf(reference, c.toMs);
  std::copy(after.begin() + long(moved), after.begin() + long(reference.size()), mic.begin() + long(moved));
  mic.resize(reference.size());
  const auto out = cleaned(mic, reference, 1365);
  ASSERT_EQ(out.size(), mic.size());
  const size_t from = at + size_t(c.toMs * 16) + 16000, to = at + later.size();
  EXPECT_GT(dB(energy(mic, from, to) / energy(out, from, to)), 20.0);
}

INSTANTIATE_TEST_SUITE_P(Echoes, EchoMoves,
                         ::testing::Values(Move{"From40To250ms", 40, 250}, Move{"From250To40ms", 250, 40},
                                           Move{"From20To150ms", 20, 150}, Move{"From150To250ms", 150, 250}),
                         [](const ::testing::TestParamInfo<Move>& info) { return info.param.name; });

// Live, the call's samples may reach the tool later than the microphone's echo of them (a monitor
// buffered more than a source; the very monitor read twice). Held back by the live lookahead, the
// microphone still meets each echo after its reference, and the echo is taken out.
struct LateReference {
  const char* name;
  int echoMs;       // the far end's echo in the microphone, this late after it played
  int referenceMs;  // the far end in the reference, this late after it played
};
void PrintTo(const LateReference& c, std::ostream* out) { *out << c.name; }
class LateReferences : public WebRtcCanceller, public ::testing::WithParamInterface<LateReference> {};
TEST_P(LateReferences, AreMetByTheLiveLookahead) {
  const LateReference& c = GetParam();
  const auto late = [](const std::vector<float>& x, int ms) {
    std::vector<float> out(size_t(ms * 16), 0.0f);
    out.insert(out.end(), x.begin(), x.end());
    return out;
  };
  std::vector<float> mic = c.echoMs > 0 ? echoOf(far, c.echoMs) : late(far, 0);
  std::vector<float> reference = late(far, c.referenceMs);
  mic.resize(reference.size(), 0.0f);
  const auto lookahead = uint32_t(std::lround(record::kLiveLookahead * 16000));
  const auto out = cleaned(mic, reference, 1365, platform::makeEchoCanceller(16000), lookahead);
  ASSERT_EQ(out.size(), mic.size());
  EXPECT_GT(dB(energy(mic, 32000, far.size()) / energy(out, 32000, far.size())), 20.0);
}

INSTANTIATE_TEST_SUITE_P(Echoes, LateReferences,
                         ::testing::Values(LateReference{"TheSameMonitorReadTwice", 0, 20},
                                           LateReference{"ANearbyMicrophone", 20, 60}, LateReference{"OnTime", 40, 0}),
                         [](const ::testing::TestParamInfo<LateReference>& info) { return info.param.name; });

class EchoDelays : public WebRtcCanceller, public ::testing::WithParamInterface<int> {};

// The far end alone for 7 s, then the near end alone.
TEST_P(EchoDelays, TakeTheEchoOutAndLeaveTheNearEndAlone) {
  std::vector<float> mic = echoOf(far, GetParam()), reference = far;
  const size_t nearAt = mic.size() + 8000;
  mic.resize(nearAt + near.size(), 0.0f);
  for (size_t i = 0; i < near.size(); ++i) mic[nearAt + i] += near[i];
  const auto out = cleaned(mic, reference);
  ASSERT_EQ(out.size(), mic.size());
  // After two seconds to find the delay and converge, the echo is far down (the bench measures
  // how far, and how soon).
  EXPECT_GT(dB(energy(mic, 32000, far.size()) / energy(out, 32000, far.size())), 20.0);
  std::vector<float> alone(mic.size(), 0.0f);
  std::copy(near.begin(), near.end(), alone.begin() + long(nearAt));
  EXPECT_GT(likeness(out, alone, nearAt, mic.size()), 30.0);
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, EchoDelays, ::testing::Values(0, 10, 40, 120, 250));

// The far end alone, through the call, with the residual suppressor (off by default) and the user
// told band by band: once the canceller has had a second and a half, every half second of it stays
// far down, not only most of them (Whisper makes words of an echo 20 dB down), at short delays and
// long, through a loudspeaker that clips, and live (held back by the lookahead, the very monitor
// read twice). Told by the module's output beside the microphone, 16 to 26 dB at the least.
struct FarEndAlone {
  const char* name;
  int echoMs;
  bool clipped = false;  // the loudspeaker softly clips (tanh) what it plays
  int referenceMs = -1;  // live: the reference this late, the microphone held back by the lookahead
};
void PrintTo(const FarEndAlone& c, std::ostream* out) { *out << c.name; }
class FarEndAloneCalls : public WebRtcCanceller, public ::testing::WithParamInterface<FarEndAlone> {};
TEST_P(FarEndAloneCalls, StayFarDownInEveryHalfSecond) {
  const FarEndAlone& c = GetParam();
  std::vector<float> played = far;
  played.insert(played.end(), far.begin(), far.end());
  if (c.clipped)
    for (float& x : played) x = std::tanh(4 * x) / 4;
  std::vector<float> mic = echoOf(played, c.echoMs), reference = played;
  uint32_t lookahead = 0;
  if (c.referenceMs >= 0) {
    reference.insert(reference.begin(), size_t(c.referenceMs * 16), 0.0f);
    lookahead = uint32_t(std::lround(record::kLiveLookahead * 16000));
  }
  mic.resize(played.size());
  reference.resize(played.size());
  webrtc_audio::Options options;
  options.suppressResidual = true;
  const auto out =
      cleaned(mic, reference, 1365, std::make_unique<webrtc_audio::EchoCanceller>(16000, options), lookahead);
  double least = 1000;
  for (size_t at = 24000; at + 8000 <= mic.size(); at += 8000)
    if (energy(mic, at, at + 8000) > 8000 * 1e-5)  // the echo plays: above -50 dBFS
      least = std::min(least, dB(energy(mic, at, at + 8000) / std::max(energy(out, at, at + 8000), 1e-20)));
  EXPECT_GT(least, 35.0);
}

INSTANTIATE_TEST_SUITE_P(Echoes, FarEndAloneCalls,
                         ::testing::Values(FarEndAlone{"Echo0ms", 0}, FarEndAlone{"Echo10ms", 10},
                                           FarEndAlone{"Echo40ms", 40}, FarEndAlone{"Echo120ms", 120},
                                           FarEndAlone{"Echo250ms", 250}, FarEndAlone{"AClippingLoudspeaker", 40, true},
                                           FarEndAlone{"TheSameMonitorReadTwice", 0, false, 20}),
                         [](const ::testing::TestParamInfo<FarEndAlone>& info) { return info.param.name; });

// The far end alone from a sound card whose clock runs 100 ppm fast beside the microphone's (a USB
// microphone beside the speakers' card), as the tool has it: Speex's filter can't follow the echo
// moving, so its output, however much of the echo it keeps, must not be taken for the user's voice
// and given out in place of the module's.
TEST_F(WebRtcCanceller, TheFarEndAloneThroughADriftingClockIsNotTakenForTheUser) {
  std::vector<float> played = far;
  played.insert(played.end(), far.begin(), far.end());
  const std::vector<float> heard = echoOf(played, 120);
  std::vector<float> mic(played.size(), 0.0f);
  for (size_t n = 0; n < mic.size(); ++n) {
    const double at = double(n) * 1.0001;
    const auto i = size_t(at);
    if (i + 1 < heard.size()) mic[n] = float(heard[i] + (at - double(i)) * (heard[i + 1] - heard[i]));
  }
  const auto out = cleaned(mic, played);
  double least = 1000;
  for (size_t at = 24000; at + 8000 <= mic.size(); at += 8000)
    if (energy(mic, at, at + 8000) > 8000 * 1e-5)  // the echo plays: above -50 dBFS
      least = std::min(least, dB(energy(mic, at, at + 8000) / std::max(energy(out, at, at + 8000), 1e-20)));
  // 18.1 dB here; 7.3 dB where the filter's output counted however far it had lost the echo.
  EXPECT_GT(least, 15.0);
}

// The residual suppressor (the bench's): where only the echo plays, what the module leaves of it
// is taken further down; the near end's voice alone is not.
TEST_F(WebRtcCanceller, TheResidualWhereOnlyTheEchoPlaysIsTakenFurtherDown) {
  std::vector<float> mic = echoOf(far, 40), reference = far;
  const size_t nearAt = mic.size() + 8000;
  mic.resize(nearAt + near.size(), 0.0f);
  reference.resize(mic.size(), 0.0f);
  for (size_t i = 0; i < near.size(); ++i) mic[nearAt + i] += near[i];
  const auto out = [&](bool suppress) {
    webrtc_audio::Options options;
    options.suppressResidual = suppress;
    return cleaned(mic, reference, 1600, std::make_unique<webrtc_audio::EchoCanceller>(16000, options));
  };
  const auto suppressed = out(true), left = out(false);
  const double down = dB(energy(mic, 32000, far.size()) / energy(suppressed, 32000, far.size())),
               before = dB(energy(mic, 32000, far.size()) / energy(left, 32000, far.size()));
  EXPECT_GT(down, before + 15) << "without: " << before << " dB";
  std::vector<float> alone(mic.size(), 0.0f);
  std::copy(near.begin(), near.end(), alone.begin() + long(nearAt));
  EXPECT_GT(likeness(suppressed, alone, nearAt, mic.size()), 30.0);
}

// What the listener hears of the call's start: where the call echoes, nothing of it until the echo
// is found and taken out; over a headset (no echo), the user's every sample, only later.
TEST_F(WebRtcCanceller, TheListenerHearsNoEchoFromTheCallsStart) {
  const auto listened = [](const std::vector<float>& mic, const std::vector<float>& reference) {
    record::EchoFilter filter(platform::makeEchoCanceller(16000));
    std::vector<float> heard;
    size_t behind = 0;
    for (size_t at = 0; at + 1600 <= mic.size(); at += 1600) {
      const auto m = workBuffer(std::vector<float>(mic.begin() + long(at), mic.begin() + long(at + 1600)));
      const auto r = workBuffer(std::vector<float>(reference.begin() + long(at), reference.begin() + long(at + 1600)));
      filter.process(*m, r.get());
      if (const auto part = filter.heard()) {
        const auto got = channel0(*part);
        heard.insert(heard.end(), got.begin(), got.end());
      }
      behind = std::max(behind, at + 1600 - heard.size());
    }
    filter.drain();
    if (const auto part = filter.heard()) {
      const auto got = channel0(*part);
      heard.insert(heard.end(), got.begin(), got.end());
    }
    return std::make_pair(std::vector<float>(heard.begin() + 160, heard.end()), behind);
  };
  std::vector<float> echo = echoOf(far, 120);
  echo.resize(far.size());
  const auto [echoed, heldEcho] = listened(echo, far);
  // The echo's first second heard as silence, then 25 dB down (the file keeps it as it came).
  EXPECT_EQ(energy(echoed, 0, 8000), 0.0);
  EXPECT_GT(dB(energy(echo, 16000, far.size()) / energy(echoed, 16000, far.size())), 25.0);
  EXPECT_GT(heldEcho, 0u);

  std::vector<float> user(far.size(), 0.0f);
  std::copy(near.begin(), near.end(), user.begin() + 4000);
  const auto [heard, heldUser] = listened(user, far);
  const size_t late = 112;  // the module's own blocks
  ASSERT_GE(heard.size(), user.size() - late);
  EXPECT_EQ(std::vector<float>(heard.begin() + late, heard.begin() + long(user.size())),
            std::vector<float>(user.begin(), user.end() - long(late)));
  EXPECT_GT(heldUser, 16000u) << "not held while undecided";
}

// Over the call's first second the envelopes can't tell this echo from two voices that start
// together; a linear filter shows it on the sound itself, so that it is taken out from 1 s into
// the call on (a 250 ms echo from 1.5 s on). Found on the envelopes alone, it was 0 to 3 dB down
// over the same half second.
struct EarlyEcho {
  int echoMs;
  size_t from;   // samples: the half second measured
  double least;  // dB
};
void PrintTo(const EarlyEcho& e, std::ostream* out) { *out << e.echoMs << " ms"; }
class EarlyEchoes : public WebRtcCanceller, public ::testing::WithParamInterface<EarlyEcho> {};
TEST_P(EarlyEchoes, AreTakenOutFromTheCallsFirstSeconds) {
  const EarlyEcho& e = GetParam();
  const std::vector<float> call = speech("0920");
  const std::vector<float> mic = echoOf(call, e.echoMs);
  const auto out = cleaned(mic, call);
  EXPECT_GT(dB(energy(mic, e.from, e.from + 8000) / energy(out, e.from, e.from + 8000)), e.least);
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, EarlyEchoes,
                         ::testing::Values(EarlyEcho{40, 16000, 20}, EarlyEcho{120, 16000, 20},
                                           EarlyEcho{250, 24000, 10}));

// Once the echo's delay is found, what was heard before it is learnt from at once: a 250 ms echo
// is taken out from 1 s into the call on, not half a second later.
TEST_F(WebRtcCanceller, WhatWasHeardBeforeTheDelayWasFoundIsLearntFrom) {
  const std::vector<float> mic = echoOf(far, 250);
  const auto out = [&](bool relearn) {
    webrtc_audio::Options options;
    options.relearn = relearn;
    return cleaned(mic, far, 1600, std::make_unique<webrtc_audio::EchoCanceller>(16000, options));
  };
  const auto learnt = out(true), unlearnt = out(false);
  const size_t from = 16000, to = 32000;  // 1 to 2 s
  const double gain = dB(energy(mic, from, to) / energy(learnt, from, to)),
               without = dB(energy(mic, from, to) / energy(unlearnt, from, to));
  // 17.0 dB here, 7.4 dB without learning again.
  EXPECT_GT(gain, 14.0);
  EXPECT_GT(gain, without + 6) << without;
}

// A headset: the call plays, the microphone hears none of it, and the user talks over it, from
// the call's first moment (before the canceller can know there is no echo), a moment after it, or
// from 1.5 s on; at the start of the recording, or after a second of silence on both sides (where
// two onsets alone once looked like an echo). Nothing is taken from the user: the microphone comes
// out sample for sample, only as late as the canceller's output always is.
struct Talk {
  size_t callFrom, userFrom;  // samples
};
void PrintTo(const Talk& t, std::ostream* out) { *out << "call from " << t.callFrom << ", user from " << t.userFrom; }
class NoEcho : public WebRtcCanceller, public ::testing::WithParamInterface<Talk> {};
TEST_P(NoEcho, OfTheReferenceLeavesTheMicrophoneAsItIs) {
  const Talk& t = GetParam();
  std::vector<float> reference(t.callFrom, 0.0f);
  reference.insert(reference.end(), far.begin(), far.end());
  std::vector<float> mic(std::max(reference.size(), t.userFrom + near.size()), 0.0f);
  reference.resize(mic.size(), 0.0f);
  std::copy(near.begin(), near.end(), mic.begin() + long(t.userFrom));
  const auto out = cleaned(mic, reference);
  ASSERT_EQ(out.size(), mic.size());
  const size_t late = 112;  // the module's own blocks
  std::vector<float> wanted(late, 0.0f);
  wanted.insert(wanted.end(), mic.begin(), mic.end() - long(late));
  EXPECT_EQ(out, wanted);
}

INSTANTIATE_TEST_SUITE_P(Starts, NoEcho,
                         ::testing::Values(Talk{0, 0}, Talk{0, 4000}, Talk{0, 24000}, Talk{16000, 16000},
                                           Talk{16000, 20000}, Talk{16000, 40000}));

// The user talking over the echo, once the canceller has converged: the voice comes through with
// less of the echo under it than the microphone heard (the linear filter's work), not taken apart
// by the module's suppressor; the echo alone after it is taken out again.
TEST_F(WebRtcCanceller, TheUserOverTheEchoComesThroughWithLessOfIt) {
  std::vector<float> reference = far;
  reference.insert(reference.end(), far.begin(), far.end());
  std::vector<float> mic = echoOf(reference, 120);
  mic.resize(reference.size());
  const size_t talk = far.size() + 8000;
  std::vector<float> alone(mic.size(), 0.0f);
  std::copy(near.begin(), near.end(), alone.begin() + long(talk));
  for (size_t i = 0; i < near.size(); ++i) mic[talk + i] += near[i];
  const auto heard = [&](bool linear) {
    webrtc_audio::Options options;
    options.linearWhileTheUserTalks = linear;
    return cleaned(mic, reference, 1600, std::make_unique<webrtc_audio::EchoCanceller>(16000, options));
  };
  const auto out = heard(true), asHeard = heard(false);
  const size_t end = talk + near.size();
  // The linear filter's output is set beside the voice with its lowest end taken off as the filter
  // takes it off (a shift in phase that waveforms feel and ears don't).
  const double voice = likeness(out, linearlyCleaned(alone, std::vector<float>(alone.size(), 0.0f)), talk, end),
               before = likeness(asHeard, alone, talk, end), microphone = likeness(mic, alone, talk, end);
  // 11.8 dB here against 3.4 dB as heard (the microphone: 2.3 dB).
  EXPECT_GT(voice, microphone + 4) << microphone;
  EXPECT_GT(voice, before + 4) << before;
  const size_t after = end + 8000;
  EXPECT_GT(dB(energy(mic, after, mic.size()) / energy(out, after, mic.size())), 20.0);
}

// The reference given at its echo's delay: the echo is taken down, and with no reference the voice
// keeps its sound (only the lowest end goes).
TEST_F(WebRtcCanceller, TheLinearFilterTakesOutTheEchoAndLeavesTheVoice) {
  const std::vector<float> mic = echoOf(far, 0);
  const auto out = linearlyCleaned(mic, far);
  // 18.7 dB here.
  EXPECT_GT(dB(energy(mic, 32000, out.size()) / energy(out, 32000, out.size())), 12.0);
  const auto voice = linearlyCleaned(near, std::vector<float>(near.size(), 0.0f));
  EXPECT_NEAR(dB(energy(voice, 0, voice.size()) / energy(near, 0, voice.size())), 0.0, 1.0);  // -0.65 dB
}

// With nothing to take out, what Speex gives is the microphone through its low-end notch, the
// notch a proof sets the filter's output beside: the two agree but for Speex's 16-bit rounding.
TEST_F(WebRtcCanceller, TheLowEndNotchIsSpeexsOwn) {
  const auto voice = linearlyCleaned(near, std::vector<float>(near.size(), 0.0f));
  std::vector<float> notched(voice.size());
  speex_audio::LowEndNotch notch(16000);
  for (size_t at = 0; at < notched.size(); at += 160) notch.process(near.data() + at, notched.data() + at, 160);
  EXPECT_GT(likeness(voice, notched, 0, voice.size()), 60.0);  // 73 dB
  EXPECT_LT(likeness(voice, near, 0, voice.size()), 10.0);     // 4.3 dB
}

// The canceller's frames lie where they lie whatever the buffers: the same sound comes out.
TEST_F(WebRtcCanceller, BuffersThatAreNoWholeFramesGiveTheSameSound) {
  const std::vector<float> mic = echoOf(far, 40);
  const auto whole = cleaned(mic, far, 1600);
  for (const uint32_t size : {1365u, 441u, 4096u, 97u}) EXPECT_EQ(cleaned(mic, far, size), whole) << size;
}

TEST_F(WebRtcCanceller, AReferenceOfSilenceLeavesTheMicrophoneAsItIs) {
  std::vector<float> mic(near);
  mic.insert(mic.end(), far.begin(), far.end());
  const auto out = cleaned(mic, std::vector<float>(mic.size(), 0.0f));
  EXPECT_GT(likeness(out, mic, 0, mic.size() - 400), 40.0);
}

// A call paused (nothing plays, so no echo) or a tap lost while the speakers go on (an echo with
// no reference): from the stop on, what the microphone hears comes through, the near end included.
TEST_F(WebRtcCanceller, AReferenceThatStopsLetsTheMicrophoneThrough) {
  const size_t stop = far.size() / 2;
  const std::vector<float> heard = echoOf(far, 120);
  for (const bool speakersGoOn : {false, true}) {
    std::vector<float> mic(heard.begin(), heard.begin() + long(stop)), reference(far.begin(), far.begin() + long(stop));
    if (speakersGoOn) mic.assign(heard.begin(), heard.end());
    mic.resize(std::max(mic.size(), stop + 8000 + near.size()), 0.0f);
    for (size_t i = 0; i < near.size(); ++i) mic[stop + 8000 + i] += near[i];
    const auto out = cleaned(mic, reference);
    // Half a second after the stop the canceller has let go of what it learnt.
    EXPECT_GT(likeness(out, mic, stop + 8000, mic.size() - 400), 20.0) << (speakersGoOn ? "tap lost" : "paused");
  }
}

}  // namespace
