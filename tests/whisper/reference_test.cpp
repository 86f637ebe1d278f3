// Our front end, encoder and decoder against the independent NumPy reference (reference.py)
// on the same recording.
#include "decoder.h"
#include "encoder.h"
#include "mel.h"
#include "support.h"

#include <cmath>
#include <gtest/gtest.h>

namespace whisper::test {
namespace {

std::vector<float> readFloats(const std::string& name) {
    std::ifstream in(std::string(WHISPER_TEST_REFERENCE) + "/" + name, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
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
    EXPECT_LT(maxDifference(ours, expected), 1e-3f);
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
    Decoder decoder(model);
    decoder.setAudio(encoder.run(mel_, kWindowFrames), kWindowFrames / 2);
    const int prompt[] = {50258, 50259, 50359, 50363};
    decoder.forward(prompt, 0);
    std::vector<float> logits(static_cast<std::size_t>(model->config().vocabSize));
    decoder.logits(3, logits);
    std::vector<int> ours;
    for (int position = 4; ours.size() < expected.size(); ++position) {
        const int token = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        ours.push_back(token);
        if (token == model->tokenizer().special().endOfText) break;
        decoder.forward({&token, 1}, position);
        decoder.logits(0, logits);
    }
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(model->tokenizer().decode(ours).substr(0, 20), " And Mr. John Dashwo");
}

}  // namespace
}  // namespace whisper::test
