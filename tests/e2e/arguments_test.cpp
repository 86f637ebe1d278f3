// The command line: modes, options and the argument errors.
#include <gtest/gtest.h>

#include "support/child_process.h"

using testing_support::runTool;

namespace {

const std::map<std::string, std::string> kEnglish{{"LC_ALL", "en_US.UTF-8"}};

TEST(Arguments, ErrorsAreOneLineAndStatus1) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"file"}, R"({"event":"error","message":"Which file?"})"},
      {{"file", "--locale"}, R"({"event":"error","message":"Which file?"})"},
      {{"file", "--locale", "--call"}, R"({"event":"error","message":"Which file?"})"},
      {{"record"}, R"({"event":"error","message":"Where should the recording go?"})"},
      {{"record", "--call", "--out"}, R"({"event":"error","message":"Where should the recording go?"})"},
      {{"--locale", "en_US"}, R"({"event":"error","message":"Unknown mode --locale."})"},
      {{"Check"}, R"({"event":"error","message":"Unknown mode Check."})"},
      {{"CHECK"}, R"({"event":"error","message":"Unknown mode CHECK."})"},
      {{""}, R"({"event":"error","message":"Unknown mode ."})"},
      {{"transcribe", "x.wav"}, R"({"event":"error","message":"Unknown mode transcribe."})"},
  };
  for (const auto& c : cases) {
    const auto run = runTool(PELLIX_LISTEN, c.args, kEnglish);
    ASSERT_EQ(run.lines.size(), 1u) << c.line;
    EXPECT_EQ(run.lines[0], c.line);
    EXPECT_EQ(run.exitStatus, 1) << c.line;
    EXPECT_EQ(run.standardError, "");
  }
}

TEST(Arguments, NoArgumentsIsCheck) {
  const auto bare = runTool(PELLIX_LISTEN, {}, kEnglish);
  const auto check = runTool(PELLIX_LISTEN, {"check"}, kEnglish);
  ASSERT_EQ(bare.lines.size(), 1u);
  EXPECT_EQ(bare.lines, check.lines);
  EXPECT_EQ(bare.lines[0], R"({"assets":"installed","available":true,"event":"status","locale":"en_US"})");
  EXPECT_EQ(bare.exitStatus, 0);
  EXPECT_EQ(bare.standardError, "");
}

TEST(Arguments, TheFilePathIsTheFirstArgumentNotAnOption) {
  // The value of an option is not skipped: here "en_US" is taken as the path.
  const auto localeFirst = runTool(PELLIX_LISTEN, {"file", "--locale", "en_US", "missing.wav"}, kEnglish);
  ASSERT_EQ(localeFirst.events.size(), 1u);
  EXPECT_EQ(localeFirst.events[0]["message"].get<std::string>().rfind("This sound file can't be read: ", 0), 0u);
  EXPECT_EQ(localeFirst.exitStatus, 1);
}

}  // namespace
