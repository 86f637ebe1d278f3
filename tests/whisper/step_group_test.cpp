// Decoders that step together: each one's logits are those of stepping alone, bit for bit, so
// how pieces happen to pair up never shows in a transcript.
#include "step_group.h"
#include "decoder.h"
#include "encoder.h"
#include "mel.h"
#include "support.h"
#include "window.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <latch>
#include <thread>

namespace whisper::test {
namespace {

// A decoder on the encoding of one utterance, after the prompt.
struct Stepper {
  explicit Stepper(const std::filesystem::path& wav) {
    LogMel mel(80);
    std::vector<float> frames(80 * kWindowFrames);
    mel.compute(readWav(wav).samples, kWindowFrames, frames);
    Encoder encoder(tinyModel());
    decoder.setAudio(encoder.run(frames, kWindowFrames), kWindowFrames / 2);
    const SpecialTokens& s = tinyModel()->tokenizer().special();
    const int prompt[] = {s.startOfTranscript, tinyModel()->languageToken("en"), s.transcribe};
    decoder.forward(prompt, 0);
    decoder.logits(2, logits);
  }
  int best() const { return static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin()); }

  Decoder decoder{tinyModel()};
  std::vector<float> logits = std::vector<float>(static_cast<std::size_t>(tinyModel()->config().vocabSize));
  int position = 3;
};

constexpr int kSteps = 12;

// The greedy run of one utterance stepped alone: the logits of each step.
std::vector<std::vector<float>> alone(const std::filesystem::path& wav) {
  Stepper s(wav);
  std::vector<std::vector<float>> out;
  for (int i = 0; i < kSteps; ++i) {
    s.decoder.step(s.best(), s.position++, s.logits);
    out.push_back(s.logits);
  }
  return out;
}

TEST(StepTogether, EachDecoderGetsWhatItGetsAlone) {
  const auto recordings = librivox();
  ASSERT_GE(recordings.size(), 3u);
  std::vector<std::vector<std::vector<float>>> expected;
  for (int i = 0; i < 3; ++i) expected.push_back(alone(recordings[static_cast<std::size_t>(i)].wav));

  // Three at once: one pair and one alone inside the call; then the first two as a pair.
  Stepper a(recordings[0].wav), b(recordings[1].wav), c(recordings[2].wav);
  for (int i = 0; i < kSteps; ++i) {
    std::vector<Decoder::Step> steps = {{&a.decoder, a.best(), a.position++, a.logits},
                                        {&b.decoder, b.best(), b.position++, b.logits}};
    if (i < kSteps / 2) steps.push_back({&c.decoder, c.best(), c.position++, c.logits});
    Decoder::step(steps);
    EXPECT_EQ(a.logits, expected[0][static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(b.logits, expected[1][static_cast<std::size_t>(i)]) << i;
    if (i < kSteps / 2) {
      EXPECT_EQ(c.logits, expected[2][static_cast<std::size_t>(i)]) << i;
    } else {
      // forward and logits(0) are a step too.
      const int token = c.best();
      c.decoder.forward({&token, 1}, c.position++);
      c.decoder.logits(0, c.logits);
      EXPECT_EQ(c.logits, expected[2][static_cast<std::size_t>(i)]) << i;
    }
  }

  // A step that can't be run is refused before anything runs.
  Decoder other(Model::load(WHISPER_TEST_MODEL));
  const int bad = tinyModel()->config().vocabSize;
  for (const auto& steps : std::vector<std::vector<Decoder::Step>>{
           {{&a.decoder, 0, a.position, a.logits}, {&b.decoder, bad, b.position, b.logits}},
           {{&a.decoder, 0, a.position, a.logits}, {&b.decoder, 0, tinyModel()->config().textPositions, b.logits}},
           {{&a.decoder, 0, a.position, a.logits}, {&other, 0, 0, b.logits}},
           {}})
    EXPECT_THROW(Decoder::step(steps), std::invalid_argument);
}

TEST(StepGroup, MembersStepTogetherAndOneThatLeftHoldsNoOneUp) {
  const auto recordings = librivox();
  const auto first = alone(recordings[0].wav), second = alone(recordings[1].wav);
  StepGroup group(tinyModel());
  Stepper a(recordings[0].wav), b(recordings[1].wav);
  std::vector<std::vector<float>> gotA, gotB;
  std::latch atWork(2);
  const auto run = [&](Stepper& s, int steps, std::vector<std::vector<float>>& got) {
    const StepGroup::Member member(&group);
    atWork.arrive_and_wait();
    for (int i = 0; i < steps; ++i) {
      group.step(s.decoder, s.best(), s.position++, s.logits);
      got.push_back(s.logits);
    }
  };
  {
    std::jthread shorter([&] { run(a, kSteps / 2, gotA); });
    std::jthread longer([&] { run(b, kSteps, gotB); });
  }
  EXPECT_EQ(gotA, std::vector(first.begin(), first.begin() + kSteps / 2));
  EXPECT_EQ(gotB, second);
  // While both were at work every step waited for the other's; then the longer went alone.
  EXPECT_EQ(group.steps(), kSteps / 2 + kSteps);
  EXPECT_EQ(group.shared(), kSteps);
}

// The heap in use, every thread's arena and the mapped blocks.
std::size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// What each extra core costs the file mode is its decoders' memory: a decoder that joins a group
// holds its own caches, and takes the front end, the encoder and its scratch from the group.
TEST(StepGroup, ASecondMemberAddsItsOwnCachesAndNothingTheGroupShares) {
  const auto model = Model::load(WHISPER_TEST_MODEL, Precision::f16);
  const Config& c = model->config();
  const auto sound = readWav(librivox()[0].wav).samples;
  StepGroup group(model);
  const auto transcribe = [&](WindowTranscriber& transcriber) {
    const StepGroup::Member member(&group);
    std::vector<Segment> segments;
    transcriber.transcribe(sound, 0, segments);
    return segments;
  };
  const auto d = static_cast<std::size_t>(c.width), layers = static_cast<std::size_t>(c.decoderLayers);
  const std::size_t audioCaches = layers * 2 * static_cast<std::size_t>(c.audioPositions) * d * sizeof(std::uint16_t);
  const std::size_t textCaches = layers * 2 * static_cast<std::size_t>(c.textPositions) * d * sizeof(float);

  const std::size_t empty = heapInUse();
  WindowTranscriber first(model, model->languageToken("en"), &group);
  const auto alone = transcribe(first);
  ASSERT_FALSE(alone.empty());
  const std::size_t before = heapInUse();
  if (before < empty + audioCaches) GTEST_SKIP() << "the heap is not glibc's (a sanitizer's allocator)";

  WindowTranscriber second(model, model->languageToken("en"), &group);
  const auto joined = transcribe(second);
  const std::size_t added = heapInUse() - before;
  // Beyond them a decoder's steps need a few rows of logits (1.7 MB on tiny) and activations.
  constexpr std::size_t kScratch = 4u << 20;
  std::printf("a second decoder added %.1f MB, its caches %.1f MB\n", static_cast<double>(added) / 1e6,
              static_cast<double>(audioCaches + textCaches) / 1e6);
  EXPECT_LE(added, audioCaches + textCaches + kScratch);
  ASSERT_EQ(joined.size(), alone.size());
  for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(joined[i].text, alone[i].text) << i;
}

}  // namespace
}  // namespace whisper::test
