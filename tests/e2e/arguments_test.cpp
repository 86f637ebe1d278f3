// The command line: modes, options and the argument errors.
#include <gtest/gtest.h>

#include <regex>

#include "support/child_process.h"

using testing_support::runTool;

namespace {

// These tests run the built tool as a child process and compare its output lines, exit status and
// standard error with what each command line should give. Most go through runTool, which collects
// the lines of the run; help and version are plain text, so they go through plainRun. The map here
// sets the child's locale, so the expected messages don't depend on the machine's own settings.
const std::map<std::string, std::string> kEnglish{{"LC_ALL", "en_US.UTF-8"}};

TEST(Arguments, ErrorsAreOneLineAndStatus1) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // An option in the place of the path or of the --out value doesn't count as one, so these rows
  // end in the question for it. Mode names are compared with their case, and an empty argument is
  // an unknown mode, not a missing one.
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
    // The count has to stop the test on failure, because the next line indexes the first element.
    ASSERT_EQ(run.lines.size(), 1u) << c.line;
    EXPECT_EQ(run.lines[0], c.line);
    EXPECT_EQ(run.exitStatus, 1) << c.line;
    EXPECT_EQ(run.standardError, "");
  }
}

TEST(Arguments, BytesThatAreNotUtf8StillGiveTheirLine) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;  // of the one error line, or the status line's locale
    // The status also picks the fields to compare: 0 means a status event whose locale is checked,
    // anything else an error event whose message is checked.
    int status = 1;
  };
  const std::string speech = TEST_DATA "/sense_and_sensibility_01_austen_64kb-0880.wav";
  const std::map<std::string, std::string> whisper{{"PELLIX_LISTEN_ENGINE", "whisper"}};
  // Since insert keeps keys that are already there, a row's own settings win over the engine
  // setting added here.
  auto with = [&](std::map<std::string, std::string> env) {
    env.insert(whisper.begin(), whisper.end());
    return env;
  };
  // The first literal is split because a hex escape takes in every hex digit after it, and the "a"
  // of "anscribe" is one. The number of replacement characters matters: ff and fe can't begin a
  // character and give one each, while ed a0 80 and c0 af give one for the whole sequence.
  const Case cases[] = {
      {{"tr\xff"
        "anscribe"},
       {},
       "Unknown mode tr\uFFFDanscribe."},
      {{"file", speech, "--locale", "de\xc3"}, {}, "The speech model can't transcribe de\uFFFD."},
      {{"check", "--locale", "\xed\xa0\x80"}, {}, "\uFFFD", 0},
      {{"file", speech},
       with({{"PELLIX_LISTEN_MODEL", "/nonexistent/m\xff\xfe"}}),
       "The speech model folder /nonexistent/m\uFFFD\uFFFD doesn't exist."},
      {{"file", speech},
       with({{"HF_HUB_OFFLINE", "1"}, {"HF_HUB_CACHE", ""}, {"HF_HOME", "/nonexistent/c\xc0\xaf"}}),
       "The speech model couldn't be downloaded: openai/whisper-base is not in the model cache at "
       "/nonexistent/c\uFFFD/hub, and HF_HUB_OFFLINE forbids downloading it; unset HF_HUB_OFFLINE to download it"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env.insert(kEnglish.begin(), kEnglish.end());
    const auto run = runTool(PELLIX_LISTEN, c.args, env);
    ASSERT_EQ(run.lines.size(), 1u) << c.message;
    // Parsing is part of the test: bytes that aren't UTF-8 would make the line invalid JSON, and
    // parse would throw.
    const auto event = nlohmann::json::parse(run.lines[0]);
    if (c.status == 0) {
      EXPECT_EQ(event["event"], "status");
      EXPECT_EQ(event["locale"], c.message);
    } else {
      EXPECT_EQ(event["event"], "error");
      EXPECT_EQ(event["message"], c.message);
    }
    EXPECT_EQ(run.exitStatus, c.status) << c.message;
    EXPECT_EQ(run.standardError, "");
  }
}

// A hub name that is no Whisper model this tool reads is refused before the hub is asked, in
// every mode: the check can't learn it later, and a misspelt name is no matter of tokens.
TEST(Arguments, AModelNameOfNoKnownWhisperModelIsRefusedInEveryMode) {
  const std::string speech = TEST_DATA "/sense_and_sensibility_01_austen_64kb-0880.wav";
  // Each mode gets the arguments it needs, so that the model name is the one thing left to refuse.
  // The recording goes to /dev/null, so no file is left behind even if a run got that far.
  const std::vector<std::vector<std::string>> modes{{"check"}, {"file", speech}, {"record", "--out", "/dev/null"}};
  // This makes 215 characters, 15 of prefix and 200 of filling, well over the 100 that the message
  // shows.
  const std::string longName = "openai/whisper-" + std::string(200, 'x');
  for (const std::string& name : std::vector<std::string>{"openai/whisper-tni", "openai/whisper-tiny.en-typo",
                                                          "someone/whisper-base", longName}) {
    // A long value is shown by its first 100 characters, as every setting's is.
    const std::string shown = name == longName ? name.substr(0, 100) + "\u2026" : name;
    const std::string message = "PELLIX_LISTEN_MODEL names no Whisper model of the hub that this tool reads: \"" +
                                shown +
                                "\" (it takes openai/whisper-tiny, -base, -small, -medium, -large, -large-v2, "
                                "-large-v3 or -large-v3-turbo, or a folder holding a model's files).";
    for (const auto& args : modes) {
      auto env = kEnglish;
      // The hub's address points at the local machine, so a run that asked the hub wouldn't reach
      // the real one. Its error would then be about the download, and the comparison with the
      // exact message would fail.
      env.insert(
          {{"PELLIX_LISTEN_ENGINE", "whisper"}, {"PELLIX_LISTEN_MODEL", name}, {"HF_ENDPOINT", "http://127.0.0.1:9"}});
      const auto run = runTool(PELLIX_LISTEN, args, env);
      ASSERT_EQ(run.lines.size(), 1u) << name << " " << args[0];
      EXPECT_EQ(nlohmann::json::parse(run.lines[0]), (nlohmann::json{{"event", "error"}, {"message", message}}))
          << args[0];
      EXPECT_EQ(run.exitStatus, 1) << name << " " << args[0];
    }
  }
}

// What a run wrote on standard output as it is, for the plain text of help and version.
testing_support::ChildProcess::End plainRun(const std::vector<std::string>& args, std::string& text) {
  // The lines are read to the end before the wait, so the child can't get stuck on a full pipe
  // while this side waits for it to exit. The line break is put back because nextLine returns the
  // line without it.
  testing_support::ChildProcess child(testing_support::commandLine(PELLIX_LISTEN, args), kEnglish);
  child.closeInput();
  while (auto line = child.nextLine()) text += *line + "\n";
  return child.wait();
}

TEST(Arguments, HelpIsAShortUsageOnStandardOutputAndStatus0) {
  std::string first;
  ASSERT_EQ(plainRun({"--help"}, first).exitStatus, 0);
  // Searching backwards from position 0 can match only at the start, so this asks whether the text
  // begins with the usage line.
  EXPECT_EQ(first.rfind("Usage: pellix-listen [MODE] [OPTION]...\n", 0), 0u) << first;
  for (const char* word : {"check", "file PATH", "record --out FILE", "tap-check", "--locale", "--input", "--call",
                           "--call-input", "stop", "Ctrl-D", "SIGTERM", "Ctrl-C", "PELLIX_LISTEN_MODEL"})
    EXPECT_NE(first.find(word), std::string::npos) << word;
  // The other two spellings must give the same text as --help to the byte, so the words looked for
  // above needn't be searched again.
  for (const char* same : {"-h", "help"}) {
    std::string text;
    const auto end = plainRun({same}, text);
    EXPECT_EQ(end.exitStatus, 0) << same;
    EXPECT_EQ(text, first) << same;
    EXPECT_EQ(end.standardError, "");
  }
}

TEST(Arguments, VersionIsSemantic) {
  std::string text;
  const auto end = plainRun({"--version"}, text);
  EXPECT_EQ(end.exitStatus, 0);
  // regex_match has to cover the whole text, so a second line or a suffix after the third number
  // fails. Each number is 0 or starts with 1 to 9: 1.10.0 passes and 1.02.0 doesn't.
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(pellix-listen (0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\n)")))
      << text;
}

TEST(Arguments, OtherWordsNearHelpStayUnknownModes) {
  // Only the exact spellings are taken: another case, one dash for two, a missing dash or an added
  // value makes the word a mode name, which the error repeats as it was typed.
  for (const std::string word : {"-help", "--Help", "HELP", "-v", "version", "--version=1"}) {
    const auto run = runTool(PELLIX_LISTEN, {word}, kEnglish);
    EXPECT_EQ(run.lines, std::vector<std::string>{R"({"event":"error","message":"Unknown mode )" + word + R"(."})"});
    EXPECT_EQ(run.exitStatus, 1);
  }
}

TEST(Arguments, NoArgumentsIsCheck) {
  const auto bare = runTool(PELLIX_LISTEN, {}, kEnglish);
  const auto check = runTool(PELLIX_LISTEN, {"check"}, kEnglish);
  ASSERT_EQ(bare.lines.size(), 1u);
  // The two runs are compared first, then the line is spelled out, so that both giving the same
  // wrong answer can't pass.
  EXPECT_EQ(bare.lines, check.lines);
  EXPECT_EQ(bare.lines[0], R"({"assets":"installed","available":true,"event":"status","locale":"en_US"})");
  EXPECT_EQ(bare.exitStatus, 0);
  EXPECT_EQ(bare.standardError, "");
}

TEST(Arguments, TheFilePathIsTheFirstArgumentNotAnOption) {
  // The value of an option is not skipped: here "en_US" is taken as the path.
  const auto localeFirst = runTool(PELLIX_LISTEN, {"file", "--locale", "en_US", "missing.wav"}, kEnglish);
  // One event shows that the tool stopped at the first path it took and didn't go on to
  // missing.wav.
  ASSERT_EQ(localeFirst.events.size(), 1u);
  EXPECT_EQ(localeFirst.events[0]["message"].get<std::string>().rfind("This sound file can't be read: ", 0), 0u);
  EXPECT_EQ(localeFirst.exitStatus, 1);
}

}  // namespace
