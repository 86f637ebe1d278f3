// The tool on the Whisper engine: real speech, silence and noise, locales, a recording, and settings
// that name no usable model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <set>

#include "support/child_process.h"
#include "support/word_error_rate.h"

using nlohmann::json;
using testing_support::ChildProcess;
using testing_support::runTool;
namespace fs = std::filesystem;

namespace {

const std::string kData = TEST_DATA;
// Each id is both part of a speech file's name and a key of the map that references() builds, so
// refs.at(id) throws if the transcription has no line for one of them.
const std::vector<std::string> kIds = {"0870", "0880", "0890", "0920", "0930"};

std::string speechFile(const std::string& id) { return kData + "/sense_and_sensibility_01_austen_64kb-" + id + ".wav"; }

// Builds a map from file id to spoken text. The text is what stands before the last "(" of a line,
// with the sentence marks removed. Every line has to end in an id of four characters and a closing
// bracket.
std::map<std::string, std::string> references() {
  std::map<std::string, std::string> out;
  std::ifstream in(kData + "/transcription");
  for (std::string line; std::getline(in, line);) {
    const auto open = line.rfind('(');
    std::string text = line.substr(0, open);
    for (const char* tag : {"<s>", "</s>"})
      if (const auto at = text.find(tag); at != std::string::npos) text.erase(at, std::string(tag).size());
    // The four characters before the closing bracket are the key: a line that ends in "-0870)"
    // gives "0870". A space or carriage return after the bracket would shift the key by one.
    out[line.substr(line.size() - 5, 4)] = text;
  }
  return out;
}

// Gives the environment for a run on the Whisper engine. LC_ALL is fixed so that the expected
// en_US doesn't depend on the machine that runs the test. The map is returned by value, so a test
// can add or change settings without touching another test's run.
std::map<std::string, std::string> whisper(const std::string& model = WHISPER_MODEL) {
  return {{"PELLIX_LISTEN_ENGINE", "whisper"}, {"PELLIX_LISTEN_MODEL", model}, {"LC_ALL", "en_US.UTF-8"}};
}

// Joins the text of all text events, provisional ones included, with a space after each. A text
// event whose text is empty still adds a space, so a result of "" proves that there was no text
// event at all.
std::string transcript(const testing_support::ToolRun& run) {
  std::string text;
  for (const auto& e : run.events)
    if (e["event"] == "text") text += e["text"].get<std::string>() + " ";
  return text;
}

// Gives each test a folder of its own under the system's temporary directory. The process id in
// its name keeps test processes that run at the same time apart; within one process the tests
// follow each other, and TearDown removes the folder before the next one makes it again.
class WhisperTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pellix-whisper-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The arguments go to the shell as they are, so a caller has to quote paths and filter
  // expressions itself. A failed command marks the test as failed but still returns the path, and
  // the test goes on.
  std::string make(const std::string& name, const std::string& ffmpegArgs) {
    const auto path = (dir_ / name).string();
    const std::string command = "ffmpeg -nostdin -v error -y " + ffmpegArgs + " '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }
  // 16 kHz mono 16-bit PCM.
  std::string write(const std::string& name, const std::vector<float>& samples) {
    const auto path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // Two bytes a sample: 20 seconds at 16 kHz are 320000 samples and 640000 bytes. The RIFF size
    // leaves out its own first 8 bytes, so it is the data plus 36: 4 for "WAVE", 24 for the format
    // chunk and 8 for the data chunk's header.
    const auto bytes = uint32_t(samples.size() * 2);
    // The numbers are written in the machine's byte order, which has to be little-endian for a
    // RIFF file. The 32000 is the byte rate, 16000 frames of 2 bytes, and must change along with
    // the sample rate or width.
    out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(16000), u32(32000);
    u16(2), u16(16), out.write("data", 4), u32(bytes);
    // The clamp comes first because converting a float that doesn't fit an int16 is undefined.
    // With it, 1.5 becomes 32767 and -1.0 becomes -32767.
    for (const float s : samples) u16(uint16_t(int16_t(std::clamp(s, -1.0f, 1.0f) * 32767)));
    return path;
  }
  fs::path dir_;
};

// Keys at an uneven typing pace: a short noise burst with a ringing, some keys louder.
std::vector<float> typing(double seconds) {
  // The fixed seed makes the same key strokes on every run, so a failure can be repeated.
  std::mt19937 random(20261230);
  std::uniform_real_distribution<double> gap(0.08, 0.35), gain(0.1, 0.5), pitch(1500, 4000);
  std::normal_distribution<double> normal(0, 1);
  std::vector<float> out(size_t(seconds * 16000));
  // A stroke is 192 samples, 12 ms, and starts only if 20 ms are left, so the writes below stay
  // inside the vector. Gaps of at least 80 ms keep one stroke from running into the next.
  for (double t = 0; t + 0.02 < seconds; t += gap(random)) {
    const double g = gain(random), f = pitch(random);
    // The noise falls to 1/e in 48 samples (3 ms) and the ringing in 64 (4 ms), so both have
    // nearly died away when the stroke is cut off at 12 ms.
    for (int j = 0; j < 192; ++j)
      out[size_t(t * 16000) + size_t(j)] += float(
          g * (normal(random) * std::exp(-j / 48.0) + 0.5 * std::sin(2 * M_PI * f * j / 16000) * std::exp(-j / 64.0)));
  }
  return out;
}

TEST_F(WhisperTool, FarFewerWordErrorsThanPocketSphinxOnTheSameFiles) {
  const auto refs = references();
  // Words and errors are summed over all files before the division, so a long file counts for more
  // than a short one, and a single bad sentence doesn't swing the rate as it would in an average
  // of rates.
  size_t words = 0, whisperErrors = 0, sphinxErrors = 0;
  for (const auto& id : kIds) {
    const auto ours = runTool(PELLIX_LISTEN, {"file", speechFile(id)}, whisper());
    ASSERT_EQ(ours.exitStatus, 0);
    const auto sphinx = runTool(PELLIX_LISTEN, {"file", speechFile(id)}, {{"PELLIX_LISTEN_ENGINE", "pocketsphinx"}});
    const auto ref = testing_support::words(refs.at(id));
    words += ref.size();
    whisperErrors += testing_support::wordErrors(ref, testing_support::words(transcript(ours)));
    sphinxErrors += testing_support::wordErrors(ref, testing_support::words(transcript(sphinx)));

    // The file's whole length, and segments where the speech is.
    ASSERT_EQ(ours.events.back()["event"], "done");
    const double seconds = ours.events.back()["seconds"];
    // Holds the end of the previous segment. Each segment must start no earlier than that, give or
    // take 10 ms, which rules out overlaps and segments out of order. It stays 0 when no text
    // came, and the check after the loop then fails for a file longer than a second.
    double last = 0;
    for (const auto& e : ours.events) {
      if (e["event"] != "text") continue;
      EXPECT_TRUE(e["final"].get<bool>());
      EXPECT_GE(e["start"].get<double>(), last - 0.01);
      EXPECT_LE(e["end"].get<double>(), seconds + 0.5);
      last = e["end"];
    }
    EXPECT_GT(last, seconds - 1.0) << id << ": the last words end near the end of the file";
  }
  const double whisperRate = double(whisperErrors) / double(words), sphinxRate = double(sphinxErrors) / double(words);
  std::printf("word error rate: whisper %.3f, pocketsphinx %.3f over %zu words\n", whisperRate, sphinxRate, words);
  // The bound is relative to the other engine on the same audio: if PocketSphinx gets 0.30 of the
  // words wrong, Whisper may get at most 0.10 wrong.
  EXPECT_LE(whisperRate, sphinxRate / 3);
}

TEST_F(WhisperTool, SilenceNoiseTonesClicksAndOneFrameGiveNoText) {
  // Clicks: a short burst every quarter second. The tone and the typing gave text before.
  const std::string files[] = {
      make("silence.wav", "-f lavfi -i anullsrc=r=16000:cl=mono -t 8"),
      make("noise.wav", "-f lavfi -i anoisesrc=r=16000:a=0.3:c=white -t 8"),
      make("quiet-noise.wav", "-f lavfi -i anoisesrc=r=16000:a=0.001:c=white -t 8"),
      make("pink-noise.wav", "-f lavfi -i anoisesrc=r=16000:a=0.02:c=pink -t 8"),
      make("tone.wav", "-f lavfi -i aevalsrc='0.3*sin(2*PI*440*t)':s=16000 -t 20"),
      make("clicks.wav", "-f lavfi -i aevalsrc='0.6*exp(-mod(t\\,0.25)*1000)*lt(mod(t\\,0.25)\\,0.005)':s=16000 -t 8"),
      write("typing.wav", typing(20)),
      make("one-frame.wav", "-f lavfi -i sine=sample_rate=16000 -af atrim=end_sample=1"),
  };
  for (const auto& f : files) {
    const auto run = runTool(PELLIX_LISTEN, {"file", f}, whisper());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(transcript(run), "") << f;
    // This has to stop the test when there are no events, since back() on an empty list is
    // undefined.
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back()["event"], "done");
  }
}

TEST_F(WhisperTool, ACleanSentenceInAnotherLanguageGivesTextInThatLanguage) {
  // Synthetic voices the small model hears poorly: a weak transcript is still one, in the
  // sentence's language (words of it), where nothing would leave the user unaware.
  struct Case {
    std::string locale, voice, sentence;
  };
  const Case cases[] = {
      {"it", "it", "Il treno per Roma parte alle otto di mattina."},
      {"nl", "nl", "De fiets stond achter het huis, maar iemand had de band lek gestoken."},
      {"es", "es", "La ciudad estaba tranquila aquella noche."},
      {"de", "de", "Der Zug nach Berlin fährt um acht Uhr ab."},
  };
  for (const auto& c : cases) {
    const auto path = (dir_ / (c.locale + ".wav")).string();
    // The sentence stands in single quotes for the shell, so none of them may hold an apostrophe.
    // sox adds half a second of silence before the speech and one second after it.
    const std::string command =
        "espeak-ng -v " + c.voice + " --stdout '" + c.sentence + "' | sox -q - '" + path + "' pad 0.5 1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto run = runTool(PELLIX_LISTEN, {"file", path, "--locale", c.locale}, whisper());
    EXPECT_EQ(run.exitStatus, 0);
    const auto text = transcript(run);
    const auto said = testing_support::words(c.sentence);
    // A set, so that a word the model repeats over and over counts once: "il il il" is one word
    // heard, and two different ones are needed.
    std::set<std::string> heard;
    for (const auto& w : testing_support::words(text))
      if (std::find(said.begin(), said.end(), w) != said.end()) heard.insert(w);
    EXPECT_GE(heard.size(), 2u) << c.locale << ": " << text;
  }
}

TEST_F(WhisperTool, WithoutALocaleTheTextIsInTheLanguageSpokenNotTheDesktops) {
  // The desktop's locale is only the likeliest language; --locale still decides it.
  const auto spoken = [&](const std::string& voice, const std::string& words, const std::string& name) {
    const auto path = (dir_ / name).string();
    const std::string command = "espeak-ng " + voice + " --stdout '" + words + "' | sox -q - '" + path + "' pad 0.5 1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  };
  const std::string sentence = "Der alte Mann ging jeden Morgen mit seinem Hund im Park spazieren.";
  const auto german = spoken("-v de", sentence, "de.wav");
  // A voice the model hears as English a little likelier than French: a close call, which the
  // text decoded in French, surer than the English one, decides.
  const std::string french =
      "Le petit garçon a traversé la rue pour acheter du pain frais chez le boulanger du quartier.";
  const auto frenchFile = spoken("-v fr-fr+f2 -s 140", french, "fr.wav");
  const std::string english = speechFile("0870");
  const auto run = [&](const std::string& file, const std::string& lang, std::vector<std::string> options = {}) {
    // Locale settings rank LC_ALL first, then LC_MESSAGES, then LANG, and an empty one counts as
    // not set. Both higher ones are emptied so that LANG alone plays the desktop's locale;
    // otherwise the en_US from whisper() would win in every case.
    auto env = whisper();
    env["LC_ALL"] = "";
    env["LC_MESSAGES"] = "";
    env["LANG"] = lang;
    std::vector<std::string> args = {"file", file};
    args.insert(args.end(), options.begin(), options.end());
    return runTool(PELLIX_LISTEN, args, env);
  };
  struct Case {
    const char* what;
    std::string file, lang, readyLocale, said;
    std::size_t least = 0;  // words of the sentence the text must hold, when not half of them
  };
  const Case cases[] = {
      {"English on a German desktop", english, "de_DE.UTF-8", "de_DE", references().at("0870")},
      {"German on an English desktop", german, "en_US.UTF-8", "en_US", sentence},
      // The model writes this voice's French poorly: some of its words.
      {"French, a close call, on an English desktop", frenchFile, "en_US.UTF-8", "en_US", french, 5},
  };
  std::string detected;
  for (const auto& c : cases) {
    const auto heard = run(c.file, c.lang);
    EXPECT_EQ(heard.exitStatus, 0) << c.what;
    ASSERT_FALSE(heard.events.empty()) << c.what;
    // The ready line names the desktop's locale even when the speech turns out to be in another
    // language. Only the text shows which language was used.
    EXPECT_EQ(heard.events.front(), json({{"event", "ready"}, {"locale", c.readyLocale}})) << c.what;
    const auto text = transcript(heard);
    // Keeps the text of the first case, the English one, for the comparison with the forced German
    // run at the end, which uses the same file.
    if (detected.empty()) detected = text;
    // Half the words of the sentence at least: its language, not the desktop's.
    const auto said = testing_support::words(c.said);
    std::size_t found = 0;
    for (const auto& w : testing_support::words(text)) found += std::find(said.begin(), said.end(), w) != said.end();
    // The count is doubled instead of halving the size, because integer division would round the
    // demand down: of 13 words, 7 must be found, not 6.
    if (c.least > 0)
      EXPECT_GE(found, c.least) << c.what << ": " << text;
    else
      EXPECT_GE(2 * found, said.size()) << c.what << ": " << text;
  }
  // Asked for, German it is, on English speech and an English desktop alike.
  const auto forced = run(english, "en_US.UTF-8", {"--locale", "de"});
  EXPECT_EQ(forced.events.front(), json({{"event", "ready"}, {"locale", "de"}}));
  EXPECT_NE(transcript(forced), detected);
}

TEST_F(WhisperTool, LocalesAreTheModelsLanguagesInTheirCanonicalForm) {
  struct Case {
    std::string locale, line;
  };
  // A hyphen becomes an underscore and an encoding suffix is dropped. An unknown language keeps
  // its name but has no "assets" key. The lines are compared as text, so the order of the keys and
  // the spacing count too.
  const Case cases[] = {
      {"de", R"({"assets":"installed","available":true,"event":"status","locale":"de"})"},
      {"de-AT", R"({"assets":"installed","available":true,"event":"status","locale":"de_AT"})"},
      {"fr_FR.UTF-8", R"({"assets":"installed","available":true,"event":"status","locale":"fr_FR"})"},
      {"xx_YY", R"({"available":false,"event":"status","locale":"xx_YY"})"},
  };
  for (const auto& c : cases) {
    const auto run = runTool(PELLIX_LISTEN, {"check", "--locale", c.locale}, whisper());
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], c.line);
  }
  const auto run = runTool(PELLIX_LISTEN, {"file", speechFile("0880"), "--locale", "en-GB"}, whisper());
  EXPECT_EQ(run.events.front(), json::parse(R"({"event":"ready","locale":"en_GB"})"));
}

TEST_F(WhisperTool, SettingsThatNameNoUsableModelGiveOneLine) {
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "garbage");
  // Everything but the weights is copied from the real model, so the weights are the only thing
  // wrong with this folder.
  for (const auto& entry : fs::directory_iterator(WHISPER_MODEL))
    if (entry.path().filename() != "model.safetensors") fs::copy(entry.path(), dir_ / "garbage");
  std::ofstream(dir_ / "garbage" / "model.safetensors") << "this is not a model";

  struct Case {
    std::map<std::string, std::string> env;
    std::string prefix;
  };
  const Case cases[] = {
      {{{"PELLIX_LISTEN_ENGINE", "wav2vec"}}, "PELLIX_LISTEN_ENGINE names no speech engine"},
      {{{"PELLIX_LISTEN_WEIGHTS", "fp8"}}, "PELLIX_LISTEN_WEIGHTS names no weight precision"},
      {whisper((dir_ / "missing").string()), "The speech model folder"},
      {whisper((dir_ / "empty").string()), "The speech model folder"},
      {whisper((dir_ / "garbage").string()), "The speech model"},
  };
  for (const auto& c : cases) {
    const auto run = runTool(PELLIX_LISTEN, {"file", speechFile("0880")}, c.env);
    ASSERT_EQ(run.lines.size(), 1u) << c.prefix;
    EXPECT_EQ(run.events[0]["event"], "error");
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // message begins with the prefix without fixing the rest of its wording.
    EXPECT_EQ(run.events[0]["message"].get<std::string>().rfind(c.prefix, 0), 0u) << run.lines[0];
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, "");
  }
}

// A setting's value of any length is quoted in its error by its first 100 characters (not bytes)
// and "…": the line stays a line.
TEST_F(WhisperTool, ALongSettingIsShownByItsFirst100Characters) {
  // The accented value is 150 characters in 300 bytes. Cut after 100 bytes it would show only 50
  // characters, so this case tells a count of characters from a count of bytes.
  const std::string letters(100'000, 'x'), accents = [] {
    std::string a;
    for (int i = 0; i < 150; ++i) a += "\xc3\xa9";  // é
    return a;
  }();
  const std::string first100(100, 'x');
  std::string accents100;
  for (int i = 0; i < 100; ++i) accents100 += "\xc3\xa9";
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  };
  // The value of exactly 100 characters is the boundary: it is shown whole and without "…". In the
  // folder case the leading slash is one of the 100 characters, so 99 letters follow it. That path
  // is also longer than the system accepts as a file name, and still has to be reported as a
  // folder that doesn't exist.
  const Case cases[] = {
      {{{"PELLIX_LISTEN_ENGINE", letters}},
       "PELLIX_LISTEN_ENGINE names no speech engine of this tool: \"" + first100 +
           "\xe2\x80\xa6\" (it takes \"whisper\" or \"pocketsphinx\")."},
      {{{"PELLIX_LISTEN_ENGINE", accents}},
       "PELLIX_LISTEN_ENGINE names no speech engine of this tool: \"" + accents100 +
           "\xe2\x80\xa6\" (it takes \"whisper\" or \"pocketsphinx\")."},
      {{{"PELLIX_LISTEN_ENGINE", first100}},
       "PELLIX_LISTEN_ENGINE names no speech engine of this tool: \"" + first100 +
           "\" (it takes \"whisper\" or \"pocketsphinx\")."},
      {{{"PELLIX_LISTEN_WEIGHTS", letters}},
       "PELLIX_LISTEN_WEIGHTS names no weight precision of this tool: \"" + first100 +
           "\xe2\x80\xa6\" (it takes \"f32\", \"f16\" or \"int8\")."},
      {whisper("/" + letters), "The speech model folder /" + first100.substr(1) + "\xe2\x80\xa6 doesn't exist."},
  };
  for (const auto& c : cases) {
    const auto run = runTool(PELLIX_LISTEN, {"file", speechFile("0880")}, c.env);
    ASSERT_EQ(run.lines.size(), 1u);
    // The parentheses around the json value are needed: the preprocessor doesn't treat braces as
    // grouping, so the commas inside would split the macro's arguments.
    EXPECT_EQ(run.events[0], (json{{"event", "error"}, {"message", c.message}}));
    EXPECT_EQ(run.exitStatus, 1);
  }
}

// check reads what its status needs: the model's files, config, languages and the weights' header,
// not the vocabulary or the weights. A vocabulary that is none shows once a mode loads the model,
// before its ready line; weights that are no safetensors file show in check too.
TEST_F(WhisperTool, CheckReadsTheLanguagesAndTheFilesShapeButLoadsNoModel) {
  const fs::path badVocabulary = dir_ / "bad-vocabulary", badWeights = dir_ / "bad-weights";
  for (const auto& folder : {badVocabulary, badWeights}) {
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(WHISPER_MODEL)) {
      // The weights are linked instead of copied, which spares a copy of the largest file. The
      // model's path has to be absolute, since a relative link target would be looked up from the
      // new folder. The other files are real copies, so they can be overwritten below.
      if (entry.path().filename() == "model.safetensors")
        fs::create_symlink(entry.path(), folder / entry.path().filename());
      else
        fs::copy(entry.path(), folder / entry.path().filename());
    }
  }
  std::ofstream(badVocabulary / "vocab.json") << "not a vocabulary";
  // The link has to go before the file is written. Opening it for writing would follow it and
  // overwrite the weights of the real model, which the other tests use.
  fs::remove(badWeights / "model.safetensors");
  std::ofstream(badWeights / "model.safetensors") << "this is not a model";

  const auto check = runTool(PELLIX_LISTEN, {"check"}, whisper(badVocabulary.string()));
  ASSERT_EQ(check.lines.size(), 1u);
  EXPECT_EQ(check.lines[0], R"({"assets":"installed","available":true,"event":"status","locale":"en_US"})");
  EXPECT_EQ(check.exitStatus, 0);

  // The same folder that passed check above fails here in file mode. A single output line also
  // shows that no ready line came before the error.
  for (const auto& [folder, mode] : {std::pair{badVocabulary, "file"}, std::pair{badWeights, "check"}}) {
    const auto run = runTool(PELLIX_LISTEN,
                             mode == std::string("file") ? std::vector<std::string>{"file", speechFile("0880")}
                                                         : std::vector<std::string>{"check"},
                             whisper(folder.string()));
    ASSERT_EQ(run.lines.size(), 1u) << mode;
    EXPECT_EQ(run.events[0]["event"], "error");
    EXPECT_EQ(run.events[0]["message"].get<std::string>().rfind(
                  "The speech model " + folder.string() + " can't be used: ", 0),
              0u)
        << run.lines[0];
    EXPECT_EQ(run.exitStatus, 1);
  }
}

// The real model with one change to its weights' file: a header that lies about a tensor's type or
// shape is refused by check as by the modes, with the same line; a NaN among the weights (which
// check does not read) is refused by every mode as damage, at every precision, never a text of "!".
TEST_F(WhisperTool, DamagedWeightsAreOneErrorLineInCheckAndTheModes) {
  const fs::path model = dir_ / "damaged";
  fs::create_directories(model);
  for (const auto& entry : fs::directory_iterator(WHISPER_MODEL))
    if (entry.path().filename() != "model.safetensors") fs::copy(entry.path(), model / entry.path().filename());
  std::string original;
  {
    std::ifstream in(fs::path(WHISPER_MODEL) / "model.safetensors", std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A safetensors file starts with the length of its JSON header as a 64-bit little-endian number.
  // The header follows, then the tensors' data, whose offsets count from the end of the header.
  std::uint64_t headerSize = 0;
  std::memcpy(&headerSize, original.data(), 8);
  const std::string tensor = "\"model.decoder.layers.0.fc1.weight\"";
  const auto entry = original.find(tensor);
  ASSERT_LT(entry, 8 + headerSize);
  const auto header = json::parse(original.substr(8, headerSize));
  // With a header of 1000 bytes and a data offset of 400, for example, the tensor's first weight
  // is at byte 8 + 1000 + 400 = 1408 of the file.
  const auto firstWeight =
      8 + headerSize + header["model.decoder.layers.0.fc1.weight"]["data_offsets"][0].get<std::size_t>();
  // Changes the first match after the tensor's name and returns a changed copy; the original stays
  // as it is for the next case. The new text must be as long as the old one, as "F32" and "I32"
  // are, or the header's length and the place of all the data after it would no longer be right.
  const auto replace = [&](std::string bytes, const std::string& from, const std::string& to) {
    const auto at = bytes.find(from, entry);
    EXPECT_LT(at, 8 + headerSize) << from;
    return bytes.replace(at, from.size(), to);
  };
  std::string nan = original;
  const float notANumber = std::numeric_limits<float>::quiet_NaN();
  // Overwrites weight number 1000, counted from 0, which is 4000 bytes into the tensor. The matrix
  // has 1536 × 384 = 589824 weights, so this stays well inside it and leaves the header untouched.
  std::memcpy(nan.data() + firstWeight + 4 * 1000, &notANumber, 4);

  struct Case {
    const char* name;
    std::string weights;
    std::string message;  // after "The speech model … can't be used: "
    bool checkRefuses;
  };
  // The swapped shape has as many elements as the right one, so the tensor's size in bytes still
  // fits. Only a comparison of the shape itself can catch it.
  const Case cases[] = {
      {"int32 matrix", replace(original, "\"F32\"", "\"I32\""),
       "tensor model.decoder.layers.0.fc1.weight is I32; only F32, F16 and BF16 weights are supported", true},
      {"transposed matrix", replace(original, "[1536,384]", "[384,1536]"),
       "tensor model.decoder.layers.0.fc1.weight has shape [384, 1536], expected [1536, 384]", true},
      {"NaN weight", nan,
       "model.safetensors is damaged: tensor model.decoder.layers.0.fc1.weight holds a weight that is not finite or "
       "beyond float16's range",
       false},
  };
  const std::string prefix = "The speech model " + model.string() + " can't be used: ";
  for (const auto& c : cases) {
    // The stream is a temporary that closes at the end of this statement, so the whole file is on
    // disk before the tool starts. Each case replaces the file of the one before.
    std::ofstream(model / "model.safetensors", std::ios::binary | std::ios::trunc) << c.weights;
    const auto check = runTool(PELLIX_LISTEN, {"check"}, whisper(model.string()));
    ASSERT_EQ(check.lines.size(), 1u) << c.name;
    if (c.checkRefuses) {
      EXPECT_EQ(check.events[0], (json{{"event", "error"}, {"message", prefix + c.message}})) << c.name;
      EXPECT_EQ(check.exitStatus, 1) << c.name;
    } else {
      EXPECT_EQ(check.lines[0], R"({"assets":"installed","available":true,"event":"status","locale":"en_US"})");
    }
    for (const std::string precision : {"f32", "f16", "int8"}) {
      auto env = whisper(model.string());
      env["PELLIX_LISTEN_WEIGHTS"] = precision;
      const auto run = runTool(PELLIX_LISTEN, {"file", speechFile("0880")}, env);
      ASSERT_EQ(run.lines.size(), 1u) << c.name << " " << precision << ": " << run.lines.back();
      EXPECT_EQ(run.events[0], (json{{"event", "error"}, {"message", prefix + c.message}}))
          << c.name << " " << precision;
      EXPECT_EQ(run.exitStatus, 1) << c.name << " " << precision;
      EXPECT_EQ(run.standardError, "");
    }
  }
}

// A model file that someone else cuts short while the tool reads its weights from the mapping (at
// f32 they are read in place): one error line and status 1, not a death by SIGBUS without a word.
// Converted weights (int8, the default for tiny) no longer need the file once loaded.
TEST_F(WhisperTool, AModelFileCutShortWhileInUseIsOneErrorLine) {
  const fs::path model = dir_ / "model";
  fs::create_directories(model);
  // Longer than the tool takes to start on it, so that the cut comes while it transcribes.
  const std::string sound = make("long.wav", "-i '" + speechFile("0870") + "' -i '" + speechFile("0880") + "' -i '" +
                                                 speechFile("0890") + "' -filter_complex concat=n=3:v=0:a=1");
  for (const std::string weights : {"f32", "int8"}) {
    // The files are copied again for each precision because the previous turn cut the weights
    // short. They have to be real copies: resizing through a link would cut the real model.
    for (const auto& entry : fs::directory_iterator(WHISPER_MODEL))
      fs::copy_file(entry.path(), model / entry.path().filename(),
                    fs::copy_options::overwrite_existing);  // the links' targets, as files
    auto env = whisper(model.string());
    env["PELLIX_LISTEN_WEIGHTS"] = weights;
    ChildProcess tool(testing_support::commandLine(PELLIX_LISTEN, {"file", sound}), env);
    tool.closeInput();
    // The cut has to wait for the ready line. Made earlier, it would hit the model while it loads,
    // which is a different failure from the one tested here.
    const auto events = tool.eventsUntil("ready", std::chrono::minutes(5));
    ASSERT_FALSE(events.empty()) << weights;
    ASSERT_EQ(events.back()["event"], "ready") << weights;
    // Pages of a mapping that lie beyond the file's new end raise SIGBUS when they are touched.
    // With 4096 bytes left, nearly all of the weights are beyond it.
    fs::resize_file(model / "model.safetensors", 4096);
    const auto end = tool.wait(std::chrono::minutes(5));
    EXPECT_EQ(end.signal, 0) << weights;
    EXPECT_EQ(end.standardError, "") << weights;
    ASSERT_FALSE(end.events.empty()) << weights;
    if (weights == "f32") {
      EXPECT_EQ(end.exitStatus, 1);
      EXPECT_EQ(end.events.back(),
                (json{{"event", "error"},
                      {"message", "The speech model can't be read: its file was cut short while in use."}}));
    } else {
      EXPECT_EQ(end.exitStatus, 0);
      EXPECT_EQ(end.events.back()["event"], "done");
    }
  }
}

TEST_F(WhisperTool, ARecordingGivesProvisionalResultsBeforeEachFinalBySource) {
  const auto out = (dir_ / "meeting.m4a").string();
  ChildProcess tool(
      {PELLIX_LISTEN, "record", "--out", out, "--input", speechFile("0870"), "--call-input", speechFile("0920")},
      whisper());
  // Level events may come first: the sources start before the listeners do.
  const auto first = tool.eventsUntil("ready", std::chrono::seconds(120));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), json::parse(R"({"call":true,"event":"ready","locale":"en_US"})"));
  // Both files have ended and gone quiet by then.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  tool.send("stop\n");
  const auto events = tool.eventsUntil("done", std::chrono::seconds(120));
  EXPECT_EQ(tool.wait(testing_support::kLongestRun).exitStatus, 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "done");
  EXPECT_TRUE(events.back()["callHeard"].get<bool>());

  const auto refs = references();
  for (const std::string source : {"mic", "call"}) {
    // Set by a provisional result and cleared by a final one, so each final needs a provisional of
    // its own: provisional, final, final fails at the second final. It is kept per source, since
    // the events of microphone and call can be mixed.
    bool provisionalSinceFinal = false;
    int finals = 0;
    std::string text;
    for (const auto& e : events) {
      if (e["event"] != "text" || e["source"] != source) continue;
      if (!e["final"].get<bool>()) {
        provisionalSinceFinal = true;
        continue;
      }
      EXPECT_TRUE(provisionalSinceFinal) << source << ": a final without a provisional result before it";
      provisionalSinceFinal = false;
      ++finals;
      text += e["text"].get<std::string>() + " ";
    }
    EXPECT_GE(finals, 1) << source;
    const auto& ref = refs.at(source == "mic" ? "0870" : "0920");
    EXPECT_LT(testing_support::wordErrorRate(ref, text), 0.3) << source << ": " << text;
  }
}

// A call on laptop speakers: the microphone hears the near end and, through the room, 120 ms late,
// the far end, which is also the call audio. The canceller keeps the far end out of the
// microphone's text; turned off, the far end is transcribed there a second time.
TEST_F(WhisperTool, TheCallsEchoStaysOutOfTheMicrophonesText) {
  const std::string fixture = (dir_ / "echo").string();
  // ECHO_FIXTURE has to be a string literal, because it is joined to its neighbours when the code
  // is compiled. The script is asked for one delay, 120, and the recording below reads the
  // matching mic_120.wav.
  ASSERT_EQ(std::system(("/usr/bin/python3 " ECHO_FIXTURE " '" + fixture + "' --short --delays 120").c_str()), 0);
  const auto layout = json::parse(std::ifstream(fixture + "/layout.json"));
  const std::string farWords = layout["far"][0]["words"], nearWords = layout["near"][0]["words"];
  const double seconds = layout["seconds"];
  // The share of the reference's words that the text holds.
  const auto recall = [](const std::string& reference, const std::string& text) {
    const auto said = testing_support::words(text);
    const std::set<std::string> heard(said.begin(), said.end());
    const auto wanted = testing_support::words(reference);
    size_t found = 0;
    for (const auto& w : wanted) found += heard.count(w);
    return double(found) / double(wanted.size());
  };

  for (const std::string echo : {"on", "off"}) {
    auto env = whisper();
    env["PELLIX_LISTEN_ECHO"] = echo;
    ChildProcess tool({PELLIX_LISTEN, "record", "--out", (dir_ / ("echo-" + echo + ".m4a")).string(), "--input",
                       fixture + "/mic_120.wav", "--call-input", fixture + "/call.wav"},
                      env);
    ASSERT_FALSE(tool.eventsUntil("ready", std::chrono::seconds(120)).empty());
    // The recording doesn't end by itself here, so the test waits for the length of the sound and
    // one second more before it sends stop.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 1));
    tool.send("stop\n");
    const auto events = tool.eventsUntil("done", std::chrono::seconds(120));
    EXPECT_EQ(tool.wait(testing_support::kLongestRun).exitStatus, 0);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["event"], "done");
    // Only final results are collected, because provisional ones would bring the same words again
    // and could hold words that the final text drops.
    std::string mic, call;
    for (const auto& e : events)
      if (e["event"] == "text" && e["final"].get<bool>())
        (e["source"] == "mic" ? mic : call) += e["text"].get<std::string>() + " ";

    // These two bounds hold with the canceller on and off: it must leave the call's text alone and
    // must not remove the near speaker along with the echo. The run with it off also proves that
    // the fixture's echo is loud enough to be transcribed, without which the low bound for "on"
    // would mean nothing.
    EXPECT_GT(recall(farWords, call), 0.7) << echo << ": " << call;
    EXPECT_GE(recall(nearWords, mic), 0.5) << echo << ": " << mic;
    if (echo == "on")
      EXPECT_LT(recall(farWords, mic), 0.15) << "the far end in the microphone: " << mic;
    else
      EXPECT_GT(recall(farWords, mic), 0.5) << "no echo to cancel: " << mic;
  }
}

}  // namespace
