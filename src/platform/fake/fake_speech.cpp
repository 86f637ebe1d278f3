/*
 * Plays a speech engine from a JSON script, so callers meet chosen results, delays and errors
 * without a model. One engine, built on first use, holds the script and the asset status; the
 * requests and analyzers it makes keep references to that script. An analyzer pushes results into
 * the result stream of each module it was given, and finalizing or cancelling ends those streams.
 * A request that finishes its download sets the engine's status to installed, which later status
 * calls report.
 */
#include "platform/fake/fake_speech.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fake/scenario.h"
#include "platform/locale.h"
#include "platform/speech.h"

namespace fake {
namespace {

using nlohmann::json;
using namespace speech;

struct Scenario : ScenarioValues {
  // An absent, null or empty text gives an empty string, which callers take as no error.
  std::string error(const char* key) const { return get<std::string>(key, ""); }
};

// Strings become NaN whatever they say, because JSON has no NaN of its own; other values must be
// numbers, or get throws.
double number(const json& value) {
  if (value.is_string()) return std::numeric_limits<double>::quiet_NaN();
  return value.get<double>();
}

class FakeEngine;

class FakeRequest : public AssetInstallationRequest {
 public:
  FakeRequest(FakeEngine& engine, const Scenario& scenario) : engine_(engine), scenario_(scenario) {}
  const Progress& progress() const override { return progress_; }
  // Defined below FakeEngine, since it calls a member of that class, which is only declared here.
  void downloadAndInstall() override;

 private:
  FakeEngine& engine_;
  const Scenario& scenario_;
  Progress progress_;
};

class FakeAnalyzer : public Analyzer {
 public:
  FakeAnalyzer(const Scenario& scenario, Modules modules) : scenario_(scenario), modules_(std::move(modules)) {}

  void prepareToAnalyze(const platform::AudioFormat&) override {
    if (const auto e = scenario_.error("prepareError"); !e.empty()) throw SpeechError(e);
  }

  void start(InputSequence& input) override {
    const auto startError = scenario_.error("startError");
    const long errorAfter = scenario_.get<long>("startErrorAfter", 0);
    // With no count the error comes before any buffer is taken; with a count of 3 the loop below
    // throws on the third buffer, before its sound is counted.
    if (!startError.empty() && errorAfter <= 0) throw SpeechError(startError);
    const double every = scenario_.get<double>("liveEvery", 1.0);
    double heard = 0, lastResult = 0;
    long taken = 0;
    while (auto item = input.pop()) {
      if (!startError.empty() && ++taken == errorAfter) throw SpeechError(startError);
      const auto& buffer = *item->buffer;
      heard += double(buffer.frameLength()) / buffer.format().sampleRate;
      // One buffer can complete several steps: 2.5 s of sound with a step of 1 gives two pairs of
      // results, and the remaining 0.5 s counts towards the next.
      while (heard - lastResult >= every) {
        const TimeRange range{lastResult, every};
        // The number is the end of the range in hundredths of a second: a step of 0.5 gives "heard
        // 50", then "heard 100". Rounding keeps a product just under a whole number from losing
        // one.
        const std::string text = "heard " + std::to_string(int(std::lround((lastResult + every) * 100)));
        deliver({text, range, false});
        deliver({text, range, true});
        lastResult += every;
      }
    }
  }

  std::optional<double> analyzeSequence(platform::SoundFileReader& file) override {
    if (const auto e = scenario_.error("analyzeError"); !e.empty()) throw SpeechError(e);
    // Read the whole file, as a real engine would.
    auto buffer = platform::PCMBuffer::make(file.processingFormat(), 4096);
    int64_t frames = 0;
    if (buffer) {
      do {
        file.read(*buffer, 4096);
        frames += buffer->frameLength();
      } while (buffer->frameLength() > 0);
    }
    const auto results = scenario_.get<json>("results", json::array());
    // The default of -1 never equals the count delivered, so the results end without an error.
    const long errorAfter = scenario_.get<long>("resultsErrorAfter", -1);
    long delivered = 0;
    for (const auto& r : results) {
      if (delivered == errorAfter) break;
      deliver({r.value("text", ""),
               {number(r.value("start", json(0.0))), number(r.value("duration", json(0.0)))},
               r.value("final", true)});
      ++delivered;
    }
    // With 2, two results go out and the streams then finish with the error, while this call still
    // returns normally. A count equal to the number of results fails after the last one; a larger
    // count never fails.
    if (delivered == errorAfter) {
      for (const auto& m : modules_)
        m->results().finish(std::make_exception_ptr(SpeechError(scenario_.error("resultsError"))));
    }
    if (scenario_.get<bool>("noLastSampleTime", false)) return std::nullopt;
    // Frames over rate gives seconds: 48000 frames at 48000 Hz return 1.0.
    return double(frames) / file.processingFormat().sampleRate;
  }

  void finalizeAndFinish(double) override { finalize(); }
  void finalizeAndFinishThroughEndOfInput() override { finalize(); }
  // Skips the scripted finalize error, so cancelling just ends the streams.
  void cancelAndFinishNow() override { end(); }

 private:
  void finalize() {
    if (const auto e = scenario_.error("finalizeError"); !e.empty()) {
      // The streams end before the throw, so a reader waiting on results is released even when
      // finalizing fails.
      end();
      throw SpeechError(e);
    }
    end();
  }
  void deliver(const Result& result) {
    for (const auto& m : modules_) m->results().push(result);
  }
  void end() {
    for (const auto& m : modules_) m->results().finish();
  }

  const Scenario& scenario_;
  Modules modules_;
};

class FakeEngine : public SpeechEngine {
 public:
  FakeEngine() {
    if (const char* text = std::getenv("PELLIX_FAKE_SPEECH"); text != nullptr && *text != '\0')
      scenario_.values = json::parse(text);
    status_ = parseStatus(scenario_.get<std::string>("status", "installed"));
  }

  // Parsing comes first, so malformed text throws and leaves the old script in place. The status
  // is set afresh, which undoes an earlier installation.
  void replace(const std::string& text) {
    std::lock_guard lock(mutex_);
    scenario_.values = json::parse(text);
    status_ = parseStatus(scenario_.get<std::string>("status", "installed"));
  }

  bool isAvailable() override { return scenario_.get<bool>("available", true); }

  std::optional<std::string> supportedLocale(const std::string& identifier) override {
    const auto locales = scenario_.get<json>("locales", json{{"en", "en_US"}});
    const auto parts = platform::parseLocale(identifier);
    if (parts.language.empty()) return std::nullopt;
    // The exact language and region win over the language alone: with the default table, "en_GB"
    // misses, then "en" gives "en_US".
    for (const auto& key : {parts.language + "_" + parts.region, parts.language}) {
      if (const auto found = locales.find(key); found != locales.end()) return found->get<std::string>();
    }
    return std::nullopt;
  }

  std::shared_ptr<Transcriber> makeTranscriber(const std::string& locale, ReportingOptions reporting,
                                               AttributeOptions attributes) override {
    return std::make_shared<Transcriber>(locale, reporting, attributes);
  }
  std::shared_ptr<Transcriber> makePresetTranscriber(const std::string& locale) override {
    return std::make_shared<Transcriber>(locale, ReportingOptions{}, AttributeOptions{});
  }

  AssetStatus status(const Modules&) override {
    std::lock_guard lock(mutex_);
    return status_;
  }

  std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(const Modules&) override {
    if (const auto e = scenario_.error("requestError"); !e.empty()) throw SpeechError(e);
    if (!scenario_.get<bool>("request", true)) return nullptr;
    return std::make_unique<FakeRequest>(*this, scenario_);
  }

  std::optional<platform::AudioFormat> bestAvailableAudioFormat(const Modules&) override {
    const auto format = scenario_.get<json>("bestFormat", json{{"rate", 16000}, {"channels", 1}});
    if (format.is_null()) return std::nullopt;
    return platform::AudioFormat{format.value("rate", 16000.0), format.value("channels", 1u)};
  }

  std::unique_ptr<Analyzer> makeAnalyzer(const Modules& modules) override {
    return std::make_unique<FakeAnalyzer>(scenario_, modules);
  }

  void installed() {
    std::lock_guard lock(mutex_);
    status_ = AssetStatus::installed;
  }

 private:
  static AssetStatus parseStatus(const std::string& word) {
    if (word == "installed") return AssetStatus::installed;
    if (word == "supported") return AssetStatus::supported;
    if (word == "downloading") return AssetStatus::downloading;
    // Any other word, misspelt ones included, counts as unsupported.
    return AssetStatus::unsupported;
  }

  // Guards the status, which a download may change on one thread while another asks for it.
  std::mutex mutex_;
  Scenario scenario_;
  AssetStatus status_ = AssetStatus::installed;
};

void FakeRequest::downloadAndInstall() {
  // The default two fractions take 0.9 s in all. A download error is thrown after them and before
  // the engine is told, so the status stays as it was.
  for (const auto& fraction : scenario_.get<json>("progress", json{0.0, 1.0})) {
    progress_.setFractionCompleted(number(fraction));
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
  }
  if (const auto e = scenario_.error("downloadError"); !e.empty()) throw SpeechError(e);
  engine_.installed();
}

FakeEngine& engine() {
  // Built on the first call, so the environment is read then, even when that call is a test
  // setting its own script.
  static FakeEngine instance;
  return instance;
}

}  // namespace

void setSpeechScenario(const std::string& json) { engine().replace(json); }

}  // namespace fake

namespace speech {

SpeechEngine& speechEngine() { return fake::engine(); }

// The scripted engine downloads nothing.
std::vector<std::filesystem::path> modelCaches() { return {}; }

}  // namespace speech
