// The file mode on real recorded speech, in the formats people have, and on files that aren't sound.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/child_process.h"
#include "support/word_error_rate.h"

using testing_support::runTool;
namespace fs = std::filesystem;

namespace {

// One recorded sentence is the source for the speech tests: the tool transcribes it as it is and
// in formats that ffmpeg makes from it, and the result is measured against the words spoken. Other
// tests check the reported length of very short files and the single error line for things that
// aren't sound. The made files live in a directory that the fixture creates before the first test
// and removes after the last. The helper transcribe also checks the order of events, so each test
// using it checks the protocol too.
const std::string kSpeech = std::string(TEST_DATA) + "/sense_and_sensibility_01_austen_64kb-0870.wav";
const std::string kReference =
    "and mister john dashwood had then leisure to consider how much there might be prudently in his power to do for them";
const std::map<std::string, std::string> kEnglish{{"LC_ALL", "en_US.UTF-8"}};

class FileMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process number in the name keeps test programs that run at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("pellix-file-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The arguments come after the input, so ffmpeg applies them to the output, and the ending of
  // the name picks the container. A failure is only recorded, because the fatal assertions can't
  // be used in a function that returns a value.
  static std::string make(const std::string& name, const std::string& ffmpegArgs) {
    const auto path = (dir_ / name).string();
    const std::string command = "ffmpeg -nostdin -v error -y -i '" + kSpeech + "' " + ffmpegArgs + " '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  struct Transcript {
    std::string text;
    // No real length is negative, so -1 left in place fails every comparison with an expected
    // length.
    double done = -1;
    std::vector<nlohmann::json> texts;
  };

  static Transcript transcribe(const std::string& path) {
    const auto run = runTool(PELLIX_LISTEN, {"file", path}, kEnglish);
    EXPECT_EQ(run.exitStatus, 0) << path;
    EXPECT_EQ(run.standardError, "");
    Transcript t;
    EXPECT_FALSE(run.events.empty());
    // Without this return, front and back would be called on an empty list, which is undefined.
    if (run.events.empty()) return t;
    EXPECT_EQ(run.events.front(), nlohmann::json::parse(R"({"event":"ready","locale":"en_US"})"));
    EXPECT_EQ(run.events.back()["event"], "done");
    t.done = run.events.back().value("seconds", -1.0);
    // The loop leaves out the first and the last event, ready and done. With three events only
    // number 1 is looked at; with one or two, none is.
    for (size_t i = 1; i + 1 < run.events.size(); ++i) {
      const auto& e = run.events[i];
      EXPECT_EQ(e["event"], "text");
      EXPECT_TRUE(e["final"].get<bool>());
      // The source field tells a call from the microphone, and a file has neither.
      EXPECT_FALSE(e.contains("source"));
      t.texts.push_back(e);
      t.text += e["text"].get<std::string>() + " ";
    }
    return t;
  }

  static fs::path dir_;
};
fs::path FileMode::dir_;

TEST_F(FileMode, RealSpeechInTimeOrderWithTheFileLength) {
  const auto t = transcribe(kSpeech);
  EXPECT_DOUBLE_EQ(t.done, 7.1);
  // The reference has 22 words, so a rate below 0.45 allows at most 9 errors. The limit leaves
  // room for the model's mistakes but not for a wrong or empty text.
  EXPECT_LT(testing_support::wordErrorRate(kReference, t.text), 0.45) << t.text;
  double last = 0;
  for (const auto& e : t.texts) {
    const double start = e["start"], end = e["end"];
    // A hundredth of a second of overlap with the text before is allowed, and the last end may
    // pass the file's 7.1 seconds by as much.
    EXPECT_GE(start, last - 0.01);
    EXPECT_GT(end, start);
    EXPECT_LE(end, 7.11);
    last = end;
  }
}

TEST_F(FileMode, TheSameSpeechInEveryFormat) {
  const auto reference = transcribe(kSpeech);
  struct Case {
    std::string name, args;
  };
  const Case cases[] = {
      {"speech-44k-stereo.wav", "-ar 44100 -ac 2"},
      {"speech.flac", "-c:a flac"},
      {"speech.mp3", "-c:a libmp3lame -b:a 128k"},
      {"speech.m4a", "-c:a aac -b:a 96k"},
      {"speech.ogg", "-c:a libvorbis"},
  };
  for (const auto& c : cases) {
    const auto t = transcribe(make(c.name, c.args));
    // Lossy formats work in blocks and can add a little sound at the ends, so the length is
    // compared within 0.03 seconds, not exactly.
    EXPECT_NEAR(t.done, 7.1, 0.03) << c.name;
    // Within a word or two of what the original gives, against what was said.
    const auto said = testing_support::words(kReference);
    // Both transcripts are measured against the spoken words, not each other. If the original
    // gives 3 errors, another format may give up to 5.
    EXPECT_LE(testing_support::wordErrors(said, testing_support::words(t.text)),
              testing_support::wordErrors(said, testing_support::words(reference.text)) + 2)
        << c.name << ": " << t.text << " | " << reference.text;
  }
}

TEST_F(FileMode, ExactLengthsOfShortFiles) {
  struct Case {
    std::string name, args;
    double seconds;
  };
  // The lengths follow from frames and rate: 16000 frames at 16000 give 1 second, and 4000 at 8000
  // give 0.5. A single frame lasts 0.0000625 seconds and is reported as 0, yet the run still ends
  // well.
  const Case cases[] = {
      {"one-second.wav", "-t 1 -ar 16000", 1.0},
      {"half-rate.wav", "-t 0.5 -ar 8000", 0.5},
      {"one-frame.wav", "-af atrim=end_sample=1 -ar 16000", 0.0},
  };
  for (const auto& c : cases) {
    const auto run = runTool(PELLIX_LISTEN, {"file", make(c.name, c.args)}, kEnglish);
    EXPECT_EQ(run.exitStatus, 0);
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back()["event"], "done");
    EXPECT_DOUBLE_EQ(run.events.back()["seconds"].get<double>(), c.seconds) << c.name;
  }
}

TEST_F(FileMode, WhatIsNoSoundFileGivesOneLine) {
  const auto write = [&](const std::string& name, const std::string& bytes) {
    const auto path = (dir_ / name).string();
    // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
    // before the tool opens the path.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  std::string noise(4096, '\0');
  // The noise comes from a formula, so it is the same on every run: the first bytes are 13 and
  // 151.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919u + 13u) % 251u);
  std::string header;
  {
    std::ifstream in(kSpeech, std::ios::binary);
    // Thirty bytes are fewer than the 44 of a plain WAV header, so the file starts like sound and
    // breaks off before any samples.
    header.resize(30);
    in.read(header.data(), 30);
  }
  const std::string cases[] = {
      (dir_ / "no-such-file.wav").string(),
      dir_.string(),
      write("empty.wav", ""),
      write("notes.txt", "These are my meeting notes, not a sound.\n"),
      write("noise.m4a", noise),
      write("cut-header.wav", header),
  };
  for (const auto& path : cases) {
    const auto run = runTool(PELLIX_LISTEN, {"file", path}, kEnglish);
    ASSERT_EQ(run.lines.size(), 1u) << path;
    const auto message = run.events.at(0).value("message", "");
    EXPECT_EQ(run.events[0]["event"], "error");
    EXPECT_EQ(message.rfind("This sound file can't be read: ", 0), 0u) << message;
    // The message must go on after the fixed beginning, so that each case gives some reason.
    EXPECT_GT(message.size(), std::string("This sound file can't be read: ").size()) << path;
    EXPECT_EQ(run.exitStatus, 1) << path;
    EXPECT_EQ(run.standardError, "");
  }
}

}  // namespace
