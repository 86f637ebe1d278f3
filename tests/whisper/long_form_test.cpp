// Long-form transcription of real recorded speech, silence and noise.
#include "support.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

namespace whisper::test {
namespace {

// Where the sound is: the first and last 20 ms frame within 25 dB of the loudest.
std::pair<double, double> soundBounds(const std::vector<float>& samples) {
  std::vector<double> levels;
  for (std::size_t at = 0; at + 320 <= samples.size(); at += 320) {
    double energy = 0;
    for (std::size_t i = at; i < at + 320; ++i) energy += samples[i] * samples[i];
    levels.push_back(10 * std::log10(energy / 320 + 1e-12));
  }
  const double top = *std::max_element(levels.begin(), levels.end());
  std::size_t first = 0, last = levels.size() - 1;
  while (levels[first] < top - 25) ++first;
  while (levels[last] < top - 25) --last;
  return {first * 0.02, (last + 1) * 0.02};
}

void expectPlausibleTimes(const Transcript& t, double length) {
  double previous = 0;
  for (const auto& s : t.segments) {
    EXPECT_GE(s.start, previous - 1e-9) << s.text;
    EXPECT_GT(s.end, s.start) << s.text;
    EXPECT_LE(s.end, length + 0.5) << s.text;
    previous = s.start;
  }
}

// PocketSphinx's own transcripts of the recordings (its batch decoder, default en-us model).
std::map<std::string, std::string> pocketSphinx() {
  const auto out = std::filesystem::temp_directory_path() / ("whisper-ps-" + std::to_string(::getpid()) + ".txt");
  const std::string command = std::string("pocketsphinx_batch -adcin yes -cepext .wav -logfn /dev/null -cepdir ") +
                              LIBRIVOX + " -ctl " + LIBRIVOX + "/fileids -hyp " + out.string() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::map<std::string, std::string> hypotheses;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto open = line.rfind('(');
    if (open == std::string::npos) continue;
    const std::string id = line.substr(open + 1, line.find(' ', open) - open - 1);
    hypotheses[id] = line.substr(0, open);
  }
  std::filesystem::remove(out);
  return hypotheses;
}

// Words of `text` that are words of `sentence`.
std::size_t wordsOf(const std::string& sentence, const std::string& text) {
  const auto said = words(sentence);
  std::size_t found = 0;
  for (const auto& w : words(text)) found += std::find(said.begin(), said.end(), w) != said.end();
  return found;
}

TEST(LongForm, EachWindowIsInTheLanguageSpokenWhenItIsDetected) {
  // English, then German in a window of its own; either language the likeliest.
  const auto english = librivox()[0];
  const std::string sentence = "Der alte Mann ging jeden Morgen mit seinem Hund im Park spazieren.";
  auto sound = readWav(english.wav).samples;
  const double germanStart = static_cast<double>(sound.size()) / 16000 + 25;
  const auto pause = silence(25), german = speech("de", sentence);
  ASSERT_FALSE(german.empty());
  sound.insert(sound.end(), pause.begin(), pause.end());
  sound.insert(sound.end(), german.begin(), german.end());
  for (const char* prior : {"de", "en"}) {
    Transcript t;
    LongForm longForm(tinyModel(), Options{prior, 2, true}, [&](const Segment& s) { t.segments.push_back(s); });
    longForm.push(sound);
    longForm.finish();
    std::string first, second;
    for (const auto& s : t.segments) (s.start < germanStart - 1 ? first : second) += s.text + " ";
    EXPECT_LE(wordErrors(words(english.reference), words(first)), 3u) << prior << ": " << first;
    EXPECT_GE(wordsOf(sentence, second), 3u) << prior << ": " << second;
  }
}

TEST(LongForm, LibriVoxWordErrorRateIsAThirdOfPocketSphinxs) {
  const auto sphinx = pocketSphinx();
  std::size_t errors = 0, sphinxErrors = 0, total = 0;
  for (const auto& r : librivox()) {
    const auto wav = readWav(r.wav);
    ASSERT_EQ(wav.rate, 16000);
    const Transcript t = transcribe(wav.samples);
    const auto reference = words(r.reference), hypothesis = words(t.text());
    errors += wordErrors(reference, hypothesis);
    total += reference.size();
    ASSERT_EQ(sphinx.count(r.id), 1u) << r.id;
    sphinxErrors += wordErrors(reference, words(sphinx.at(r.id)));
    std::printf("%s\n  ref: %s\n  hyp: %s\n", r.id.c_str(), r.reference.c_str(), t.text().c_str());

    // The segments cover where the words are.
    expectPlausibleTimes(t, wav.seconds());
    ASSERT_FALSE(t.segments.empty());
    const auto [onset, offset] = soundBounds(wav.samples);
    EXPECT_NEAR(t.segments.front().start, onset, 0.5) << r.id;
    EXPECT_NEAR(t.segments.back().end, offset, 0.5) << r.id;
  }
  const double rate = static_cast<double>(errors) / static_cast<double>(total);
  const double sphinxRate = static_cast<double>(sphinxErrors) / static_cast<double>(total);
  std::printf("word error rate %.1f %% (%zu of %zu words), PocketSphinx %.1f %%\n", 100 * rate, errors, total,
              100 * sphinxRate);
  EXPECT_GT(sphinxRate, 0.1);  // PocketSphinx worked, and the comparison means something
  EXPECT_LE(rate, sphinxRate / 3);
  EXPECT_LE(rate, 0.1);
}

// Readings one after another with 0.3 s of silence between: the segments reach the edges of
// each stretch of sound (10 ms frames over -50 dBFS, gaps under 0.25 s closed), a word's soft
// onset and fading end included. An end used to stop at the next segment's timestamp, before
// that segment was moved on to its speech, and a start at the detector's first frame.
TEST(LongForm, ReadingsWithShortPausesAreCoveredToTheirEdges) {
  std::vector<float> sound;
  for (const auto& r : librivox()) {
    const auto wav = readWav(r.wav);
    sound.insert(sound.end(), wav.samples.begin(), wav.samples.end());
    sound.insert(sound.end(), 4800, 0.0f);
  }
  std::vector<std::pair<double, double>> stretches;
  for (std::size_t at = 0, last = 0; at + 160 <= sound.size(); at += 160) {
    double energy = 0;
    for (std::size_t i = at; i < at + 160; ++i) energy += sound[i] * sound[i];
    if (10 * std::log10(energy / 160 + 1e-12) <= -50) continue;
    const double t = static_cast<double>(at) / 16000;
    if (stretches.empty() || at - last > 16000 / 4) stretches.emplace_back(t, t + 0.01);
    stretches.back().second = t + 0.01;
    last = at;
  }
  const Transcript t = transcribe(sound);
  double uncovered = 0;
  for (const auto& [a, b] : stretches) {
    double covered = 0;
    for (const auto& s : t.segments) covered += std::max(0.0, std::min(b, s.end) - std::max(a, s.start));
    uncovered += std::max(0.0, b - a - covered);
  }
  std::printf("%.2f s of %zu stretches of sound uncovered\n", uncovered, stretches.size());
  expectPlausibleTimes(t, static_cast<double>(sound.size()) / 16000);
  EXPECT_LE(uncovered, 0.02 * static_cast<double>(stretches.size()));
}

// Each reading after a second of white noise, 10 dB under the speech: its segment starts where
// its words do (the clean recording's first 10 ms over -50 dBFS), not in the noise before them.
// A start used to take in 0.2 s of any sound before the detector's first frame, and so of the
// noise before every onset.
TEST(LongForm, InNoiseASegmentStartsWithItsSpeech) {
  std::mt19937 random(5);
  std::normal_distribution<float> gauss;
  for (const auto& r : librivox()) {
    std::vector<float> clean(16000, 0.0f);
    const auto wav = readWav(r.wav);
    clean.insert(clean.end(), wav.samples.begin(), wav.samples.end());
    double energy = 0;
    for (const float v : wav.samples) energy += v * v;
    const auto noise = static_cast<float>(std::sqrt(energy / static_cast<double>(wav.samples.size()) / 10));
    std::vector<float> noisy(clean);
    for (float& v : noisy) v += noise * gauss(random);
    const double onset = soundBounds(clean).first;
    const Transcript t = transcribe(noisy);
    ASSERT_FALSE(t.segments.empty()) << r.id;
    std::printf("%s: speech from %.2f s, first segment from %.2f s\n", r.id.c_str(), onset, t.segments.front().start);
    EXPECT_GE(t.segments.front().start, onset - 0.1) << r.id;
    EXPECT_LE(t.segments.front().start, onset + 0.3) << r.id;
  }
}

TEST(LongForm, SoundWithoutSpeechGivesNoText) {
  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> noise(16000 * 10), quietNoise(16000 * 10);
  for (auto& s : noise) s = normal(random);
  for (auto& s : quietNoise) s = normal(random) * 0.05f;
  const std::vector<std::pair<const char*, std::vector<float>>> cases = {
      {"silence", silence(10)}, {"silence past one window", silence(45)},
      {"white noise", noise},   {"quiet white noise", quietNoise},
      {"one sample", {0.25f}},  {"nothing", {}},
  };
  for (const auto& [name, sound] : cases) {
    const Transcript t = transcribe(sound);
    EXPECT_TRUE(t.segments.empty()) << name << ": " << t.text();
  }
}

TEST(LongForm, NonFiniteSamplesAreHeardAsSilence) {
  // A few NaN and infinite samples before the speech (as a damaged float file has them) give the
  // text that silence there gives, on one decoder and on several.
  auto silent = readWav(librivox()[0].wav).samples;
  auto damaged = silent;
  for (std::size_t i = 0; i < 16; ++i) {
    silent[i] = 0.0f;
    damaged[i] = i % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  }
  const std::string expected = transcribe(silent).text();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(transcribe(damaged).text(), expected);
  std::string pieces;
  ParallelLongForm form(tinyModel(), Options{"en", 1}, 2,
                        [&](const Segment& s) { pieces += (pieces.empty() ? "" : " ") + s.text; });
  form.push(damaged);
  form.finish();
  EXPECT_EQ(pieces, expected);
}

TEST(LongForm, ThreeMinutesOfSpeechGiveEveryPhraseOnceInOrder) {
  // Seven rounds of the five recordings with a second of silence between: ~3 minutes.
  std::vector<float> sound;
  std::string reference;
  const auto recordings = librivox();
  for (int round = 0; round < 7; ++round)
    for (const auto& r : recordings) {
      const auto wav = readWav(r.wav);
      sound.insert(sound.end(), wav.samples.begin(), wav.samples.end());
      sound.insert(sound.end(), 16000, 0.0f);
      reference += r.reference + " ";
    }
  ASSERT_GT(sound.size(), 16000u * 170);

  // Pushed in ragged blocks, as a file reader delivers them.
  Transcript t;
  LongForm longForm(tinyModel(), Options{"en", 2}, [&](const Segment& s) { t.segments.push_back(s); });
  const std::size_t blocks[] = {1, 4095, 16000, 333333, 160};
  for (std::size_t at = 0, i = 0; at < sound.size(); ++i) {
    const std::size_t n = std::min(blocks[i % 5], sound.size() - at);
    longForm.push(std::span(sound).subspan(at, n));
    at += n;
  }
  longForm.finish();

  expectPlausibleTimes(t, static_cast<double>(sound.size()) / 16000);
  const auto ref = words(reference), hyp = words(t.text());
  const double rate = static_cast<double>(wordErrors(ref, hyp)) / static_cast<double>(ref.size());
  std::printf("word error rate over %zu words: %.1f %%, %zu segments\n", ref.size(), 100 * rate, t.segments.size());
  EXPECT_LE(rate, 0.10);
  EXPECT_NEAR(static_cast<double>(hyp.size()), static_cast<double>(ref.size()), 0.05 * static_cast<double>(ref.size()));
  // No phrase of four or more words comes twice in a row.
  for (std::size_t n = 4; n <= 12; ++n)
    for (std::size_t i = 0; i + 2 * n <= hyp.size(); ++i)
      EXPECT_FALSE(std::equal(hyp.begin() + i, hyp.begin() + i + n, hyp.begin() + i + n)) << "repeated at word " << i;
  // The last round is transcribed where it was spoken, at the end.
  ASSERT_FALSE(t.segments.empty());
  EXPECT_GT(t.segments.back().end, static_cast<double>(sound.size()) / 16000 - 5);
}

// Which reference word each hypothesis word stands for (equal or substituted), by the edit path
// between them; hypothesis.size() marks a word the reference does not have.
std::vector<std::size_t> alignedWords(const std::vector<std::string>& reference,
                                      const std::vector<std::string>& hypothesis) {
  const std::size_t n = reference.size(), m = hypothesis.size();
  std::vector<std::vector<std::size_t>> cost(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) cost[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) cost[0][j] = j;
  const auto differ = [&](std::size_t i, std::size_t j) { return reference[i - 1] == hypothesis[j - 1] ? 0u : 1u; };
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j)
      cost[i][j] = std::min({cost[i - 1][j] + 1, cost[i][j - 1] + 1, cost[i - 1][j - 1] + differ(i, j)});
  std::vector<std::size_t> of(m, m);
  for (std::size_t i = n, j = m; i > 0 || j > 0;) {
    if (i > 0 && j > 0 && cost[i][j] == cost[i - 1][j - 1] + differ(i, j))
      of[--j] = --i;
    else if (j > 0 && cost[i][j] == cost[i][j - 1] + 1)
      --j;
    else
      --i;
  }
  return of;
}

// Readings with pauses of 0.3 to 8 s between them: every segment lies within 0.5 s of the
// speech its words were read in, on one decoder and on several. After a long pause a segment's
// timestamps often run late: the last words before the pause were stamped at the next reading's
// onset, and a segment ended (and the next began) a moment into the reading after a short pause.
TEST(LongForm, SegmentsStayWithinTheSpeechTheirWordsCameFrom) {
  constexpr double kPauses[] = {0.3, 0.8, 1.5, 2.5, 5.0, 8.0};
  std::vector<float> sound;
  std::vector<std::string> reference;
  std::vector<std::size_t> readingOf;                // of each reference word
  std::vector<std::pair<double, double>> readingAt;  // where each reading's sound is
  const auto recordings = librivox();
  for (std::size_t i = 0; i < 2 * recordings.size(); ++i) {
    const auto& r = recordings[i % recordings.size()];
    const auto wav = readWav(r.wav);
    // Its first and last 10 ms over -50 dBFS, as the quality bench finds a reading's speech.
    std::vector<double> loud;
    for (std::size_t f = 0; f + 160 <= wav.samples.size(); f += 160) {
      double energy = 0;
      for (std::size_t k = f; k < f + 160; ++k) energy += wav.samples[k] * wav.samples[k];
      if (10 * std::log10(energy / 160 + 1e-12) > -50) loud.push_back(static_cast<double>(f) / 16000);
    }
    ASSERT_FALSE(loud.empty()) << r.id;
    const double at = static_cast<double>(sound.size()) / 16000;
    readingAt.emplace_back(at + loud.front(), at + loud.back() + 0.01);
    for (const auto& w : words(r.reference)) {
      reference.push_back(w);
      readingOf.push_back(i);
    }
    sound.insert(sound.end(), wav.samples.begin(), wav.samples.end());
    const auto pause = silence(kPauses[i % std::size(kPauses)]);
    sound.insert(sound.end(), pause.begin(), pause.end());
  }
  const auto check = [&](const std::vector<Segment>& segments, const char* form) {
    std::vector<std::string> hypothesis;
    std::vector<std::size_t> segmentOf;
    for (std::size_t k = 0; k < segments.size(); ++k)
      for (const auto& w : words(segments[k].text)) {
        hypothesis.push_back(w);
        segmentOf.push_back(k);
      }
    const auto of = alignedWords(reference, hypothesis);
    std::vector<std::pair<std::size_t, std::size_t>> readings(segments.size(), {readingAt.size(), 0});
    for (std::size_t j = 0; j < hypothesis.size(); ++j) {
      if (of[j] == hypothesis.size()) continue;
      auto& [first, last] = readings[segmentOf[j]];
      first = std::min(first, readingOf[of[j]]);
      last = std::max(last, readingOf[of[j]]);
    }
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const auto [first, last] = readings[k];
      if (first > last) continue;
      const Segment& s = segments[k];
      EXPECT_GE(s.start, readingAt[first].first - 0.5) << form << ": " << s.text << " at " << s.start;
      EXPECT_LE(s.end, readingAt[last].second + 0.5) << form << ": " << s.text << " to " << s.end;
    }
  };
  check(transcribe(sound).segments, "one pass");
  std::vector<Segment> pieces;
  ParallelLongForm form(tinyModel(), Options{"en", 1}, 2, [&](const Segment& s) { pieces.push_back(s); });
  form.push(sound);
  form.finish();
  check(pieces, "pieces");
}

// The model's timestamps against the voice detector's frames, in a window of two stretches
// of speech: where each segment's start and end go. Times are the window's seconds.
TEST(FollowSpeech, SegmentsGoToTheSpeechTheirTextCameFrom) {
  using Span = std::pair<double, double>;
  struct Raw {
    double start, end;
    const char* text;
  };
  struct Case {
    const char* name;
    Span first, second;  // the stretches of speech
    std::vector<Raw> segments;
    std::size_t checked;  // the segment whose times are checked
    Span start, end;      // where they must lie
  };
  const std::vector<Case> cases = {
      // The last words before a pause used to go to the next stretch's onset.
      {"the last words before a long pause",
       {10.0, 15.7},
       {17.56, 20.5},
       {{5.0, 14.96, "Had he married, he might have been made still more respectable than"},
        {14.96, 17.72, "he was."},
        {17.72, 20.24, "He might even have been made amiable himself."}},
       1,
       {14.9, 15.0},
       {15.6, 16.2}},
      // An end a moment into the next stretch used to stay there.
      {"a sentence ending a moment into the next",
       {0.5, 3.15},
       {3.79, 8.74},
       {{0.0, 4.0, "He was not an ill-disposed young man."}, {4.0, 10.16, "Unless to be rather cold-hearted"}},
       0,
       {0.4, 0.6},
       {3.1, 3.65}},
      {"the next sentence starting where the one before ended",
       {0.5, 3.15},
       {3.79, 8.74},
       {{0.0, 4.0, "He was not an ill-disposed young man."}, {4.0, 10.16, "Unless to be rather cold-hearted"}},
       1,
       {3.6, 4.29},
       {8.7, 9.15}},
      {"words after a pause that continue the sentence",
       {0.5, 5.24},
       {6.38, 12.07},
       {{0.46, 7.14, "Unless to be rather cold-hearted and rather selfish is to be ill-disposed, had he married"},
        {7.14, 14.06, "a more amiable woman he might have been made still more respectable than he was."}},
       0,
       {0.4, 0.6},
       {7.1, 7.2}},
      {"words after a pause that begin the next sentence",
       {0.5, 6.2},
       {7.76, 10.68},
       {{0.0, 8.22, "a more amiable woman he might have been made still more respectable than he was. He might"},
        {8.22, 16.7, "even have been made amiable himself."}},
       0,
       {0.4, 0.6},
       {8.2, 8.3}},
      {"a text going on that ends a moment into the next stretch",
       {0.5, 5.45},
       {7.39, 13.08},
       {{0.0, 7.6, "Unless to be rather cold-hearted and rather selfish is to be ill-disposed,"},
        {7.6, 12.32, "had he married a more amiable woman"}},
       0,
       {0.4, 0.6},
       {5.4, 5.8}},
      {"a pause the model did not hear, where the next segment begins later",
       {0.5, 1.98},
       {2.5, 7.0},
       {{0.46, 2.67, "It is easy to tell the depth of a well."}, {3.0, 5.05, "These days a chicken leg"}},
       0,
       {0.4, 0.5},
       {2.6, 2.7}},
      {"a gap in the speech too short to be a pause",
       {0.5, 1.78},
       {1.95, 2.47},
       {{0.0, 2.44, "They immediately prepare the help of a whale."}, {2.44, 4.94, "They may not fit in there"}},
       0,
       {0.4, 0.5},
       {2.4, 2.5}},
      {"a start early into the speech before a long pause",
       {0.5, 3.0},
       {4.5, 8.0},
       {{0.0, 2.1, "First."}, {2.1, 8.2, "Then a longer sentence after it."}},
       1,
       {4.3, 4.5},
       {7.9, 8.3}},
      {"a segment holding much of the speech before a pause",
       {0.5, 8.0},
       {9.5, 11.5},
       {{0.0, 5.38, "a more amiable woman he might have been made"}, {5.38, 11.5, "still more respectable. He might"}},
       1,
       {5.3, 5.4},
       {11.4, 11.8}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> flags(3000, 0);
    std::vector<float> levels(3000, -100.0f);
    for (const auto& [from, to] : {c.first, c.second})
      for (auto f = static_cast<std::size_t>(from * 100 + 0.5); f < static_cast<std::size_t>(to * 100 + 0.5); ++f) {
        flags[f] = 1;
        levels[f] = -20.0f;
      }
    std::vector<Segment> segments;
    for (const auto& r : c.segments) segments.push_back({r.start, r.end, r.text});
    followSpeech(segments, 0, flags, levels, 0.0);
    const Segment& s = segments[c.checked];
    EXPECT_GE(s.start, c.start.first) << c.name;
    EXPECT_LE(s.start, c.start.second) << c.name;
    EXPECT_GE(s.end, c.end.first) << c.name;
    EXPECT_LE(s.end, c.end.second) << c.name;
  }
}

TEST(LongForm, SegmentsComeAsSoonAsTheirWindowIsDecoded) {
  // 40 s of speech: the first window's segments arrive before finish().
  std::vector<float> sound;
  for (int round = 0; round < 2; ++round)
    for (const auto& r : librivox()) {
      const auto wav = readWav(r.wav);
      sound.insert(sound.end(), wav.samples.begin(), wav.samples.end());
    }
  std::vector<Segment> segments;
  LongForm longForm(tinyModel(), Options{"en", 2}, [&](const Segment& s) { segments.push_back(s); });
  longForm.push(sound);
  const std::size_t beforeFinish = segments.size();
  EXPECT_GT(beforeFinish, 0u);
  for (const auto& s : segments) EXPECT_LE(s.end, 30.0);
  longForm.finish();
  EXPECT_GT(segments.size(), beforeFinish);
}

}  // namespace
}  // namespace whisper::test

namespace whisper::test {
namespace {

TEST(LongForm, TranscribersOnManyThreadsShareOneModel) {
  // Four transcribers at once on one loaded model give what one alone gives.
  const auto recordings = librivox();
  std::vector<std::string> alone;
  for (std::size_t i = 0; i < 4; ++i) alone.push_back(transcribe(readWav(recordings[i].wav).samples).text());
  std::vector<std::string> together(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        const auto sound = readWav(recordings[i].wav).samples;
        LongForm longForm(tinyModel(), Options{"en", 1}, [&](const Segment& s) { together[i] += s.text; });
        longForm.push(sound);
        longForm.finish();
      });
  }
  EXPECT_EQ(together, alone);
}

}  // namespace
}  // namespace whisper::test
