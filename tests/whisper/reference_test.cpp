// Our front end, encoder and decoder against the independent NumPy reference (reference.py)
// on the same recording.
#include "decoder.h"
#include "encoder.h"
#include "mel.h"
#include "support.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>

namespace whisper::test {
namespace {

std::vector<float> readFloats(const std::string& name) {
  std::ifstream in(std::string(WHISPER_TEST_REFERENCE) + "/" + name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// √(Σ (a − b)² / Σ b²)
double relativeError(std::span<const float> a, std::span<const float> b) {
  double error = 0, size = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    error += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
    size += static_cast<double>(b[i]) * b[i];
  }
  return std::sqrt(error / size);
}

float maxDifference(std::span<const float> a, std::span<const float> b) {
  float worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

class Reference : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto wav = readWav(std::string(LIBRIVOX) + "/sense_and_sensibility_01_austen_64kb-0870.wav");
    LogMel front(80);
    mel_.resize(80 * kWindowFrames);
    front.compute(wav.samples, kWindowFrames, mel_);
  }
  std::vector<float> mel_;
};

TEST_F(Reference, LogMelSpectrogramMatches) {
  const auto expected = readFloats("mel.f32");
  ASSERT_EQ(expected.size(), mel_.size());
  EXPECT_LT(maxDifference(mel_, expected), 1e-3f);
}

TEST_F(Reference, EncoderOutputMatches) {
  Encoder encoder(tinyModel());
  const auto ours = encoder.run(mel_, kWindowFrames);
  const auto expected = readFloats("encoder.f32");
  ASSERT_EQ(expected.size(), ours.size());
  // Within float32's rounding of the largest output (17 here): the products' summing order is
  // the processor's kernels', and on one with AVX-512 tiny's four layers came to 1.01e-3 of it.
  float largest = 0;
  for (const float v : expected) largest = std::max(largest, std::abs(v));
  EXPECT_LT(maxDifference(ours, expected), 1e-4f * largest);
}

// Greedy tokens after the English transcription prompt, at most `count`.
std::vector<int> greedy(const std::shared_ptr<const Model>& model, std::span<const float> features, std::size_t count) {
  Decoder decoder(model);
  decoder.setAudio(features, kWindowFrames / 2);
  const int prompt[] = {50258, 50259, 50359, 50363};
  decoder.forward(prompt, 0);
  std::vector<float> logits(static_cast<std::size_t>(model->config().vocabSize));
  decoder.logits(3, logits);
  std::vector<int> tokens;
  for (int position = 4; tokens.size() < count; ++position) {
    const int token = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    tokens.push_back(token);
    if (token == model->tokenizer().special().endOfText) break;
    decoder.forward({&token, 1}, position);
    decoder.logits(0, logits);
  }
  return tokens;
}

TEST_F(Reference, GreedyTokensMatch) {
  std::istringstream in([] {
    std::ifstream file(std::string(WHISPER_TEST_REFERENCE) + "/tokens.txt");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }());
  std::vector<int> expected;
  for (int t; in >> t;) expected.push_back(t);
  ASSERT_GE(expected.size(), 10u);

  const auto model = tinyModel();
  Encoder encoder(model);
  const auto ours = greedy(model, encoder.run(mel_, kWindowFrames), expected.size());
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(model->tokenizer().decode(ours).substr(0, 20), " And Mr. John Dashwo");
}

// Weights at float16 and int8: the encoder's output stays near float32's, and each test
// recording's first tokens are float32's. Measured on this recording: at float16 no difference
// at all (the hub's float32 weights are float16 values widened), at int8 a largest difference
// of 0.47 of the output's largest value (17.3) and a relative error of 0.048 (0.51 and 0.103
// with the activations at 7 bits alone in the integer products, without their remainder).
TEST_F(Reference, ReducedPrecisionsStayCloseToFloat32) {
  setThreads(2);
  const auto f32 = tinyModel();
  Encoder encoder(f32);
  const auto out = encoder.run(mel_, kWindowFrames);
  const std::vector<float> expected(out.begin(), out.end());
  float largest = 0;
  for (const float v : expected) largest = std::max(largest, std::abs(v));

  struct Heard {
    std::string id;
    std::vector<float> mel;
    std::vector<int> tokens;
  };
  std::vector<Heard> heard;
  for (const auto& recording : librivox()) {
    Heard h{recording.id, std::vector<float>(80 * kWindowFrames), {}};
    LogMel(80).compute(readWav(recording.wav).samples, kWindowFrames, h.mel);
    h.tokens = greedy(f32, encoder.run(h.mel, kWindowFrames), 12);
    heard.push_back(std::move(h));
  }
  ASSERT_EQ(heard.size(), 5u);

  struct Bound {
    double largest, relative;
  };
  const std::pair<Precision, Bound> bounds[] = {{Precision::f16, {1e-6, 1e-6}}, {Precision::int8, {0.6, 0.06}}};
  for (const auto& [precision, bound] : bounds) {
    const auto model = Model::load(WHISPER_TEST_MODEL, precision);
    ASSERT_EQ(model->precision(), precision);
    Encoder reduced(model);
    const auto ours = reduced.run(mel_, kWindowFrames);
    const float difference = maxDifference(ours, expected) / largest;
    const double error = relativeError(ours, expected);
    std::printf(
        "precision %d: encoder output's largest difference %.3g of float32's largest value %.2f, "
        "relative error %.3g\n",
        static_cast<int>(precision), difference, largest, error);
    EXPECT_LT(difference, bound.largest);
    EXPECT_LT(error, bound.relative);
    for (const auto& h : heard)
      EXPECT_EQ(greedy(model, reduced.run(h.mel, kWindowFrames), 12), h.tokens)
          << h.id << " at precision " << static_cast<int>(precision);
  }
}

}  // namespace
}  // namespace whisper::test
