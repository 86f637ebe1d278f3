#pragma once
// The speech engine: transcribers (the recognisers, one per analysis), analyzers that feed them
// sound, and the inventory of speech models.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/channel.h"

namespace speech {

// An error of the speech engine; what() is the description shown to the user.
class SpeechError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class AssetStatus { unsupported, supported, downloading, installed };

struct ReportingOptions {
  bool volatileResults = false;  // provisional results too
  bool fastResults = false;      // results early
  // Text in the language spoken, the locale's language only the likeliest (the locale is the
  // desktop's, not one asked for); an engine that can't tell keeps to the locale.
  bool spokenLanguage = false;
};
struct AttributeOptions {
  bool audioTimeRange = false;
};

// Seconds of the analysed sound; NaN for an invalid time.
struct TimeRange {
  double start = 0;
  double duration = 0;
  double end() const { return start + duration; }
};

struct Result {
  std::string text;
  TimeRange range;
  bool isFinal = false;
};

// What a transcriber recognises, in order; ends once its analyzer has finished, or throws.
using ResultSequence = platform::Channel<Result>;

// A recogniser for one locale. Its engine's analyzer delivers into `results`.
class Transcriber {
 public:
  Transcriber(std::string locale, ReportingOptions reporting, AttributeOptions attributes)
      : locale_(std::move(locale)), reporting_(reporting), attributes_(attributes) {}
  virtual ~Transcriber() = default;
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  const std::string& locale() const { return locale_; }
  const ReportingOptions& reportingOptions() const { return reporting_; }
  const AttributeOptions& attributeOptions() const { return attributes_; }
  ResultSequence& results() { return results_; }

 private:
  std::string locale_;
  ReportingOptions reporting_;
  AttributeOptions attributes_;
  ResultSequence results_;
};

using Modules = std::vector<std::shared_ptr<Transcriber>>;

// One buffer for an analyzer, in the analyzer's format.
struct AnalyzerInput {
  explicit AnalyzerInput(std::shared_ptr<const platform::PCMBuffer> b) : buffer(std::move(b)) {}
  std::shared_ptr<const platform::PCMBuffer> buffer;
};
using InputSequence = platform::Channel<AnalyzerInput>;

class Analyzer {
 public:
  virtual ~Analyzer() = default;
  // Throws SpeechError when analysis can't start.
  virtual void prepareToAnalyze(const platform::AudioFormat& format) = 0;
  // Analyses the inputs in order; returns once the sequence has ended and all of it was taken in.
  // Throws SpeechError.
  virtual void start(InputSequence& input) = 0;
  // Analyses a whole file; the time of the last sample analysed, or none. Throws SpeechError.
  virtual std::optional<double> analyzeSequence(platform::SoundFileReader& file) = 0;
  // Delivers the results up to `seconds` as final, then ends the results. Throws SpeechError.
  virtual void finalizeAndFinish(double seconds) = 0;
  // Delivers the results of all input as final, then ends the results. Throws SpeechError.
  virtual void finalizeAndFinishThroughEndOfInput() = 0;
  // Ends the analysis and the results at once.
  virtual void cancelAndFinishNow() = 0;
};

// How far a download has come, readable from any thread while it runs. An engine whose download
// keeps its own figure reads that one instead of copying it here.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual double fractionCompleted() const { return fraction_.load(std::memory_order_relaxed); }
  void setFractionCompleted(double fraction) { fraction_.store(fraction, std::memory_order_relaxed); }

 private:
  std::atomic<double> fraction_{0};
};

class AssetInstallationRequest {
 public:
  virtual ~AssetInstallationRequest() = default;
  virtual const Progress& progress() const = 0;
  // Returns once the model is installed. Throws SpeechError.
  virtual void downloadAndInstall() = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual bool isAvailable() = 0;
  // The supported locale equivalent to an identifier, in the engine's own form; none if there is none.
  virtual std::optional<std::string> supportedLocale(const std::string& identifier) = 0;
  virtual std::shared_ptr<Transcriber> makeTranscriber(const std::string& locale, ReportingOptions reporting,
                                                       AttributeOptions attributes) = 0;
  // A transcriber of the general transcription preset, used to ask for the model's state.
  virtual std::shared_ptr<Transcriber> makePresetTranscriber(const std::string& locale) = 0;
  virtual AssetStatus status(const Modules& modules) = 0;
  // None when there is nothing to install. Throws SpeechError.
  virtual std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(const Modules& modules) = 0;
  virtual std::optional<platform::AudioFormat> bestAvailableAudioFormat(const Modules& modules) = 0;
  virtual std::unique_ptr<Analyzer> makeAnalyzer(const Modules& modules) = 0;
};

// The process's speech engine, chosen once in one place. Throws SpeechError when the engine the
// settings name can't be had.
SpeechEngine& speechEngine();

// The folders where the engines keep the models they download, whichever engine is chosen: a file
// written into one would damage its models.
std::vector<std::filesystem::path> modelCaches();

}  // namespace speech
