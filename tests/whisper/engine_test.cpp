// The tool's file mode on the Whisper engine cuts a file into pieces at its pauses, whatever the
// cores it may use: one core gives the words and times that two give.
#include "support.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

namespace whisper::test {
namespace {

void writeWav(const std::filesystem::path& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (const float s : samples)
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767))));
}

std::vector<Segment> toolSegments(const std::string& cpus, const std::filesystem::path& wav) {
  const auto out = std::filesystem::temp_directory_path() / ("whisper-tool-" + std::to_string(::getpid()) + ".jsonl");
  const std::string command =
      "PELLIX_LISTEN_ENGINE=whisper PELLIX_LISTEN_WEIGHTS=int8 PELLIX_LISTEN_MODEL=" + std::string(WHISPER_TEST_MODEL) +
      " taskset -c " + cpus + " " + PELLIX_LISTEN + " file " + wav.string() + " >" + out.string() +
      " 2>/dev/null </dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<Segment> segments;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto event = nlohmann::json::parse(line);
    if (event.value("event", "") == "text") segments.push_back({event["start"], event["end"], event["text"]});
  }
  std::filesystem::remove(out);
  return segments;
}

void expectSame(const std::vector<Segment>& tool, const std::vector<Segment>& library, const char* what) {
  ASSERT_EQ(tool.size(), library.size()) << what;
  for (std::size_t i = 0; i < tool.size(); ++i) {
    EXPECT_EQ(tool[i].text, library[i].text) << what << " " << i;
    // The tool writes times to the hundredth.
    EXPECT_NEAR(tool[i].start, library[i].start, 0.0051) << what << " " << i;
    EXPECT_NEAR(tool[i].end, library[i].end, 0.0051) << what << " " << i;
  }
}

TEST(Engine, FilesAreDecodedAtFloat16AndOnlyBaseAndSmallLiveAtInt8) {
  // int8 changes base's and small's words in other languages; live, their speed is needed.
  struct Case {
    int width;
    bool live;
    Precision precision;
  };
  const Case cases[] = {
      {384, false, Precision::f16},  {384, true, Precision::f16},   // tiny
      {512, false, Precision::f16},  {512, true, Precision::int8},  // base
      {768, false, Precision::f16},  {768, true, Precision::int8},  // small
      {1024, false, Precision::f16}, {1024, true, Precision::f16},  // medium
      {1280, false, Precision::f16}, {1280, true, Precision::f16},  // large-v3-turbo (and large)
  };
  for (const auto& c : cases)
    EXPECT_EQ(defaultPrecision(c.width, c.live), c.precision) << c.width << (c.live ? " live" : "");
}

TEST(Engine, OneCoreDecodesTheFileInPiecesAsTwoDo) {
  std::vector<float> sound;
  for (int round = 0; round < 2; ++round)
    for (const auto& r : librivox()) {
      const auto wav = readWav(r.wav);
      sound.insert(sound.end(), wav.samples.begin(), wav.samples.end());
      sound.insert(sound.end(), 16000, 0.0f);
    }
  const auto wav = std::filesystem::temp_directory_path() / ("whisper-engine-" + std::to_string(::getpid()) + ".wav");
  writeWav(wav, sound);
  sound = readWav(wav).samples;  // as the tool will read it

  std::vector<Segment> single, pieces;
  {
    // The tool's default weights, named for it as well.
    const auto model = Model::load(WHISPER_TEST_MODEL, Precision::int8);
    LongForm longForm(model, Options{"en", 1}, [&](const Segment& s) { single.push_back(s); });
    longForm.push(sound);
    longForm.finish();
    ParallelLongForm parallel(model, Options{"en", 1}, 2, [&](const Segment& s) { pieces.push_back(s); });
    parallel.push(sound);
    parallel.finish();
  }
  ASSERT_FALSE(single.empty());
  // The two ways differ, or this would not tell which one ran.
  bool differ = single.size() != pieces.size();
  for (std::size_t i = 0; !differ && i < single.size(); ++i) differ = single[i].start != pieces[i].start;
  ASSERT_TRUE(differ);

  expectSame(toolSegments("0", wav), pieces, "one core");
  expectSame(toolSegments("0,1", wav), pieces, "two cores");
  std::filesystem::remove(wav);
}

}  // namespace
}  // namespace whisper::test
