// The event stream's schema: lines the tool writes are inside it, lines it never writes are not,
// and the tests' own validator reads it as python3-jsonschema does.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/event_schema.h"

namespace {

// One table of sample lines, each marked as inside the schema or not, is put to two validators:
// the tests' own EventSchema and python3-jsonschema, run through a shell. Both have to agree with
// the marks, so a rule that the tests' validator reads differently shows up as a failure in one of
// them. The last test shows that ChildProcess applies the schema to what a child writes, which the
// other end-to-end tests rely on.
struct Line {
  std::string json;
  bool inside;
};

// Most of the outside lines are one step from a good one, so each tries a single rule: a missing
// or extra field, a wrong type, or a value out of range such as a fraction of 1.2. A rate may be
// 44100.0, but channels can't be 2.5. The last line is valid JSON but an array, not an object.
const Line kLines[] = {
    {R"({"event":"error","message":"Which file?"})", true},
    {R"({"event":"warning","message":"The microphone was lost."})", true},
    {R"({"available":false,"event":"status"})", true},
    {R"({"available":false,"event":"status","locale":"xx_YY"})", true},
    {R"({"assets":"installed","available":true,"event":"status","locale":"en_US"})", true},
    {R"({"call":true,"channels":2,"event":"status","rate":48000})", true},
    {R"({"call":true,"channels":2,"event":"status","rate":44100.0})", true},
    {R"({"call":false,"event":"status","message":"The computer's sound couldn't start."})", true},
    {R"({"event":"ready","locale":"en_US"})", true},
    {R"({"call":true,"event":"ready","locale":"de_AT"})", true},
    {R"({"event":"downloading","fraction":0.37})", true},
    {R"({"end":1.5,"event":"text","final":true,"start":0,"text":"Hello."})", true},
    {R"({"end":1.5,"event":"text","final":false,"source":"call","start":0.2,"text":""})", true},
    {R"({"event":"level","seconds":2.4,"value":0.61})", true},
    {R"({"event":"done","seconds":7.12})", true},
    {R"({"callHeard":false,"event":"done","seconds":0})", true},
    // What the tool never writes.
    {R"({"event":"error"})", false},
    {R"({"event":"error","message":""})", false},
    {R"({"event":"error","message":"x","code":3})", false},
    {R"({"event":"notice","message":"x"})", false},
    {R"({"message":"x"})", false},
    {R"({"assets":"missing","available":true,"event":"status","locale":"en_US"})", false},
    {R"({"call":true,"event":"status","rate":48000})", false},
    {R"({"call":true,"channels":2,"event":"status","message":"x","rate":48000})", false},
    {R"({"call":true,"channels":2.5,"event":"status","rate":48000})", false},
    {R"({"call":false,"event":"status"})", false},
    {R"({"available":true,"call":false,"event":"status","message":"x"})", false},
    {R"({"event":"ready"})", false},
    {R"({"event":"downloading","fraction":1.2})", false},
    {R"({"end":1.5,"event":"text","final":"yes","start":0,"text":"Hi"})", false},
    {R"({"end":1.5,"event":"text","final":true,"source":"speakers","start":0,"text":"Hi"})", false},
    {R"({"end":1.5,"event":"text","final":true,"text":"Hi"})", false},
    {R"({"event":"level","seconds":2.4,"value":-0.1})", false},
    {R"({"event":"done","seconds":-1})", false},
    {R"({"event":"done","seconds":"7"})", false},
    {R"(["event","done"])", false},
};

TEST(EventSchema, TellsTheToolsLinesFromOthers) {
  const auto& schema = testing_support::EventSchema::events();
  for (const auto& line : kLines) {
    // The result is empty when the line fits the schema and otherwise holds the reason, which the
    // failure message shows.
    const auto why = schema.violation(nlohmann::json::parse(line.json));
    EXPECT_EQ(!why.has_value(), line.inside) << line.json << (why ? " : " + *why : "");
  }
}

// The same answers from python3-jsonschema, which checks the schema itself against its draft.
TEST(EventSchema, ReadsAsJsonSchemaReadsIt) {
  const std::string lines = testing::TempDir() + "event_schema_lines.jsonl";
  {
    // The stream is closed at the end of this block, so every line is on disk before Python opens
    // the file. One sample a line, in table order, lets the answers be matched by position.
    std::ofstream out(lines);
    for (const auto& line : kLines) out << line.json << '\n';
  }
  // The script goes to the shell between single quotes, so it may use only double quotes itself.
  // If check_schema finds the schema wrong it raises, and Python ends with a status other than 0.
  const std::string script =
      "import json, sys, jsonschema\n"
      "schema = json.load(open(sys.argv[1]))\n"
      "jsonschema.Draft202012Validator.check_schema(schema)\n"
      "v = jsonschema.Draft202012Validator(schema)\n"
      "for line in open(sys.argv[2]):\n"
      "    print(1 if v.is_valid(json.loads(line)) else 0)\n";
  // EVENT_SCHEMA is a string literal joined to its neighbours at compile time. The schema becomes
  // argv[1] of the script and the samples argv[2].
  const std::string command = "python3 -c '" + script + "' '" EVENT_SCHEMA "' '" + lines + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<bool> answers;
  // The character is kept as an int so that EOF differs from every byte. Line breaks are skipped,
  // and each 0 or 1 is one answer.
  for (int c; (c = std::fgetc(pipe)) != EOF;)
    if (c == '0' || c == '1') answers.push_back(c == '1');
  // The pipe has been read to its end by now, so pclose only waits for Python and returns its
  // status.
  ASSERT_EQ(pclose(pipe), 0) << "python3-jsonschema refused the schema";
  // Equal counts are needed before the loop, which uses one index for both lists.
  ASSERT_EQ(answers.size(), std::size(kLines));
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], kLines[i].inside) << kLines[i].json;
}

// Each line a test reads from a child is held to the schema, so a line outside it fails that test.
TEST(EventSchema, ALineOutsideItFailsTheTestThatReadsIt) {
  // Only failures raised inside this statement are caught, so the child is both started and waited
  // for here. The macro wants exactly one non-fatal failure containing the given text; the sample
  // breaks the schema by giving the seconds as a string.
  EXPECT_NONFATAL_FAILURE(
      {
        testing_support::ChildProcess child({"/bin/sh", "-c", R"(echo '{"event":"done","seconds":"7"}')"});
        child.wait();
      },
      "a line outside docs/events.schema.json");
}

}  // namespace
