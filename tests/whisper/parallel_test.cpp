// A long stream on several decoders at once: the same transcript whatever their number, in
// time order, close to the single pass in words and time ranges.
#include "support.h"

#include <gtest/gtest.h>
#include <random>

namespace whisper::test {
namespace {

// Four rounds of the five recordings with pauses of 0.6 to 1.8 s: two minutes, five pieces.
struct Stream {
  std::vector<float> sound;
  std::string reference;
};

const Stream& stream() {
  static const Stream s = [] {
    Stream s;
    std::mt19937 random(11);
    std::uniform_int_distribution<std::size_t> pause(9600, 28800);
    for (int round = 0; round < 4; ++round)
      for (const auto& r : librivox()) {
        const auto wav = readWav(r.wav);
        s.sound.insert(s.sound.end(), wav.samples.begin(), wav.samples.end());
        s.sound.insert(s.sound.end(), pause(random), 0.0f);
        s.reference += r.reference + " ";
      }
    return s;
  }();
  return s;
}

struct Delivered {
  std::vector<Segment> segments;
  std::size_t beforeFinish = 0;  // segments out before finish() was called
  int decoders = 0;              // started
  long long sharedSteps = 0;
  std::string text() const {
    std::string all;
    for (const auto& s : segments) all += s.text + " ";
    return all;
  }
};

Delivered inPieces(int decoders, const std::vector<float>& sound, int together = 1) {
  Delivered run;
  ParallelLongForm pieces(
      tinyModel(), Options{"en", 1}, decoders, [&](const Segment& s) { run.segments.push_back(s); }, together);
  for (std::size_t at = 0; at < sound.size(); at += 16000)
    pieces.push(std::span(sound).subspan(at, std::min<std::size_t>(16000, sound.size() - at)));
  run.beforeFinish = run.segments.size();
  pieces.finish();
  run.decoders = pieces.decoders();
  run.sharedSteps = pieces.sharedSteps();
  return run;
}

double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
  const auto ref = words(reference);
  return static_cast<double>(wordErrors(ref, words(hypothesis))) / static_cast<double>(ref.size());
}

// Seconds covered by the segments, on a 10 ms grid.
std::vector<bool> covered(const std::vector<Segment>& segments, double length) {
  std::vector<bool> grid(static_cast<std::size_t>(length * 100) + 1);
  for (const auto& s : segments)
    for (auto i = static_cast<std::size_t>(s.start * 100);
         i < std::min(grid.size(), static_cast<std::size_t>(s.end * 100)); ++i)
      grid[i] = true;
  return grid;
}

TEST(ParallelLongForm, TwoMinutesGiveTheSinglePassTranscriptInTimeOrderOnAnyNumberOfDecoders) {
  const Stream& s = stream();
  const double length = static_cast<double>(s.sound.size()) / 16000;
  const Transcript single = transcribe(s.sound, 16000);
  // Three decoders in groups of two, as the file mode runs them: the first and the third share
  // their steps and their encoder.
  const Delivered one = inPieces(1, s.sound), three = inPieces(3, s.sound, 2);
  ASSERT_GT(static_cast<double>(s.sound.size()), 16000.0 * 100);

  // The pieces do not depend on how many decode them, nor on which step together.
  ASSERT_EQ(one.segments.size(), three.segments.size());
  for (std::size_t i = 0; i < one.segments.size(); ++i) {
    EXPECT_EQ(one.segments[i].text, three.segments[i].text) << i;
    EXPECT_EQ(one.segments[i].start, three.segments[i].start) << i;
    EXPECT_EQ(one.segments[i].end, three.segments[i].end) << i;
  }
  EXPECT_EQ(one.sharedSteps, 0);
  if (three.decoders == 3) {
    EXPECT_GT(three.sharedSteps, 0);
  }
  // In time order, as they were delivered.
  ASSERT_FALSE(three.segments.empty());
  for (std::size_t i = 1; i < three.segments.size(); ++i) {
    EXPECT_GE(three.segments[i].start, three.segments[i - 1].end - 1e-9) << i;
    EXPECT_GT(three.segments[i].end, three.segments[i].start) << i;
  }
  EXPECT_LE(three.segments.back().end, length + 1e-9);
  // One decoder holds three pieces, fewer than the stream has: segments came while it was pushed.
  EXPECT_GT(one.beforeFinish, 0u);
  EXPECT_EQ(one.decoders, 1);
  EXPECT_GE(three.decoders, 2);
  EXPECT_LE(three.decoders, 3);

  // As good as the single pass, over the same stretches of sound.
  const double singleRate = wordErrorRate(s.reference, single.text()),
               piecesRate = wordErrorRate(s.reference, three.text());
  std::printf("word error rate: single pass %.2f %%, pieces %.2f %% (%zu and %zu segments)\n", 100 * singleRate,
              100 * piecesRate, single.segments.size(), three.segments.size());
  // Within a point: on 280 words that is three words, what a window cut elsewhere can
  // change in tiny's spelling of a name (the benchmark holds pieces to half a point on hours).
  EXPECT_LE(piecesRate, singleRate + 0.01);
  const auto a = covered(single.segments, length), b = covered(three.segments, length);
  std::size_t both = 0, either = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    both += a[i] && b[i];
    either += a[i] || b[i];
  }
  EXPECT_GE(static_cast<double>(both), 0.9 * static_cast<double>(either));
  EXPECT_NEAR(three.segments.front().start, single.segments.front().start, 0.5);
  EXPECT_NEAR(three.segments.back().end, single.segments.back().end, 0.5);
}

TEST(ParallelLongForm, SoundWithoutSpeechGivesNoSegments) {
  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> noise(16000 * 10);
  for (auto& s : noise) s = normal(random);
  const std::vector<std::pair<const char*, std::vector<float>>> cases = {
      {"silence past one window", silence(45)}, {"white noise", noise}, {"one sample", {0.25f}}, {"nothing", {}}};
  for (const auto& [name, sound] : cases) EXPECT_TRUE(inPieces(2, sound).segments.empty()) << name;
}

// Each decoder costs tens of megabytes: a stream of one piece loads one, however many may run.
TEST(ParallelLongForm, AShortStreamLoadsOneDecoder) {
  const auto sound = readWav(librivox()[0].wav).samples;
  const Delivered run = inPieces(8, sound);
  EXPECT_EQ(run.decoders, 1);
  EXPECT_FALSE(run.segments.empty());
  EXPECT_EQ(inPieces(8, {}).decoders, 0);
}

TEST(ParallelLongForm, WhatTheConsumerThrowsComesBackFromTheCaller) {
  const auto sound = readWav(librivox()[0].wav).samples;
  ParallelLongForm pieces(tinyModel(), Options{"en", 1}, 2, [](const Segment&) { throw std::runtime_error("full"); });
  pieces.push(sound);
  EXPECT_THROW(pieces.finish(), std::runtime_error);
  EXPECT_THROW(pieces.push(sound), std::runtime_error);
}

}  // namespace
}  // namespace whisper::test
