// The check mode on the real engine and the locale environment.
#include <gtest/gtest.h>

#include "support/child_process.h"

using testing_support::runTool;

namespace {

// Each case runs the tool with its own arguments and locale variables and expects exactly one
// line, so the table shows which locale wins and how it is written back. The loop fills in LC_ALL
// where a case leaves it out, which keeps the locale of the machine running the tests out of the
// result. The last case uses the file mode, to show that a locale from the environment is refused
// there too.
TEST(Check, LocalesFromTheOptionAndTheEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;
    int status = 0;
  };
  const std::string english = R"({"assets":"installed","available":true,"event":"status","locale":"en_US"})";
  // Any English asked for here, such as en or en-GB, is answered with en_US, the locale that is
  // installed. A locale that can't be served comes back by name and without the assets field. A
  // --locale with no value after it falls back to the environment, and LC_MESSAGES is preferred to
  // LANG.
  const Case cases[] = {
      {{"check", "--locale", "xx_YY"}, {}, R"({"available":false,"event":"status","locale":"xx_YY"})"},
      {{"check", "--locale", "de_DE"}, {}, R"({"available":false,"event":"status","locale":"de_DE"})"},
      {{"check", "--locale", "en"}, {}, english},
      {{"check", "--locale", "en-GB"}, {}, english},
      {{"check", "--locale"}, {{"LC_ALL", "fr_FR.UTF-8"}}, R"({"available":false,"event":"status","locale":"fr_FR"})"},
      {{"check"}, {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "C"}}, english},
      {{"check"}, {{"LC_ALL", ""}, {"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, english},
      // The current locale loses its codeset and modifier; an option is taken as given.
      {{"check"},
       {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "de_DE.UTF-8"}},
       R"({"available":false,"event":"status","locale":"de_DE"})"},
      {{"check"}, {{"LC_ALL", "sr_RS.UTF-8@latin"}}, R"({"available":false,"event":"status","locale":"sr_RS"})"},
      {{"check"}, {{"LC_ALL", "de_AT@euro"}}, R"({"available":false,"event":"status","locale":"de_AT"})"},
      {{"check"}, {{"LC_ALL", "en_GB.ISO-8859-1"}}, english},
      {{"check", "--locale", "de_DE.UTF-8"}, {}, R"({"available":false,"event":"status","locale":"de_DE.UTF-8"})"},
      {{"file", TEST_DATA "/sense_and_sensibility_01_austen_64kb-0880.wav"},
       {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "de_DE.UTF-8"}},
       R"({"event":"error","message":"The speech model can't transcribe de_DE."})",
       1},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    // The test is whether the key is present, not what it holds: a case that sets LC_ALL, even to
    // nothing, keeps its own value.
    if (!env.count("LC_ALL")) env["LC_ALL"] = "en_US.UTF-8";
    const auto run = runTool(PELLIX_LISTEN, c.args, env);
    ASSERT_EQ(run.lines.size(), 1u) << c.line;
    EXPECT_EQ(run.lines[0], c.line);
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_EQ(run.standardError, "");
  }
}

}  // namespace
