#include "whisper_engine.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/cores.h"
#include "platform/linux/hub/hub.h"
#include "platform/locale.h"
#include "platform/settings.h"
#include "whisper.h"

namespace whisper_engine {
namespace {

namespace fs = std::filesystem;
using namespace speech;

const platform::AudioFormat kModelFormat{16000, 1};

// Whisper's languages, for a model that isn't in the cache yet: every multilingual model has them.
const std::vector<std::string> kWhisperLanguages = {
    "af", "am", "ar", "as", "az", "ba", "be", "bg", "bn", "bo", "br", "bs",  "ca", "cs", "cy", "da", "de",
    "el", "en", "es", "et", "eu", "fa", "fi", "fo", "fr", "gl", "gu", "haw", "ha", "he", "hi", "hr", "ht",
    "hu", "hy", "id", "is", "it", "ja", "jw", "ka", "kk", "km", "kn", "ko",  "la", "lb", "ln", "lo", "lt",
    "lv", "mg", "mi", "mk", "ml", "mn", "mr", "ms", "mt", "my", "ne", "nl",  "nn", "no", "oc", "pa", "pl",
    "ps", "pt", "ro", "ru", "sa", "sd", "si", "sk", "sl", "sn", "so", "sq",  "sr", "su", "sv", "sw", "ta",
    "te", "tg", "th", "tk", "tl", "tr", "tt", "uk", "ur", "uz", "vi", "yi",  "yo", "zh"};

// How many live analyses run at once. OpenBLAS has one thread count for the whole process,
// so it is set to share the cores among them: each gets cores / running threads, at most two
// at f32 and f16 and one at int8. A live decode is a few seconds of sound: on 2 minutes of
// speech decoded as fast as it goes (tiny), at f32 two threads took 0.76 of one thread's time,
// four 0.93 and eight 1.65, at 1.5, 2.7 and 6 times its CPU; at int8, whose encoder products
// run on the calling thread alone, two threads took 1.33 of one thread's time at 2.4 times
// its CPU.
class LiveAnalyses {
 public:
  // `model` is the engine's one model.
  void enter(const whisper::Model& model) { change(+1, model.precision() == whisper::Precision::int8 ? 1 : 2); }
  void leave() { change(-1, mostThreads_); }

 private:
  void change(int by, int mostThreads) {
    std::lock_guard lock(mutex_);
    running_ += by;
    mostThreads_ = mostThreads;
    whisper::setThreads(std::clamp(platform::usableCores() / std::max(1, running_), 1, mostThreads_));
  }

  int mostThreads_ = 2;
  std::mutex mutex_;
  int running_ = 0;
};

class WhisperTranscriber : public Transcriber {
 public:
  WhisperTranscriber(std::string locale, std::string language, ReportingOptions reporting, AttributeOptions attributes)
      : Transcriber(std::move(locale), reporting, attributes), language_(std::move(language)) {}
  const std::string& language() const { return language_; }

 private:
  std::string language_;
};

const WhisperTranscriber& whisperTranscriber(const Modules& modules) {
  if (modules.empty() || !modules.front()) throw SpeechError("no transcriber was given to the analyzer");
  const auto* t = dynamic_cast<const WhisperTranscriber*>(modules.front().get());
  if (t == nullptr) throw SpeechError("the transcriber belongs to another speech engine");
  return *t;
}

// Pulls a file through a converter to the model's format, in slices of a second.
class FileFeed {
 public:
  explicit FileFeed(platform::SoundFileReader& file) : file_(file) {
    const auto& format = file.processingFormat();
    // The converter first: a format it refuses (too many channels) gets no second of buffer.
    converter_ = platform::makeConverter(format, kModelFormat);
    slice_ = uint32_t(std::max(1.0, format.sampleRate));
    if (converter_) input_ = platform::PCMBuffer::make(format, slice_);
    if (!input_ || !converter_) throw SpeechError("this sound can't be converted for the speech model");
    converter_->setDownmix(true);
    output_ = platform::PCMBuffer::make(kModelFormat, uint32_t(16000.0 * slice_ / format.sampleRate) + 256);
    if (!output_) throw SpeechError("there is not enough memory for the sound");
  }

  // Calls `take` with each converted stretch; the number of frames read from the file.
  template <class Take>
  int64_t run(Take&& take) {
    int64_t frames = 0;
    bool ended = false;
    while (!ended) {
      std::string error;
      const auto status = converter_->convert(
          *output_, error, [&](uint32_t, platform::ConverterInputStatus& s) -> const platform::PCMBuffer* {
            if (ended) {
              s = platform::ConverterInputStatus::endOfStream;
              return nullptr;
            }
            file_.read(*input_, slice_);
            if (input_->frameLength() == 0) {
              ended = true;
              s = platform::ConverterInputStatus::endOfStream;
              return nullptr;
            }
            frames += input_->frameLength();
            s = platform::ConverterInputStatus::haveData;
            return input_.get();
          });
      if (status == platform::ConverterOutputStatus::error)
        throw SpeechError("the sound couldn't be converted: " + error);
      take(std::span<const float>(output_->floatChannelData(0), output_->frameLength()));
      if (status == platform::ConverterOutputStatus::endOfStream) break;
    }
    return frames;
  }

 private:
  platform::SoundFileReader& file_;
  uint32_t slice_ = 0;
  std::unique_ptr<platform::PCMBuffer> input_, output_;
  std::unique_ptr<platform::AudioConverter> converter_;
};

class WhisperAnalyzer : public Analyzer {
 public:
  WhisperAnalyzer(std::shared_ptr<const whisper::Model> model, Modules modules, std::shared_ptr<LiveAnalyses> live)
      : model_(std::move(model)),
        modules_(std::move(modules)),
        transcriber_(whisperTranscriber(modules_)),
        liveAnalyses_(std::move(live)) {}

  void prepareToAnalyze(const platform::AudioFormat& format) override {
    if (format != kModelFormat) throw SpeechError("the speech model takes 16 kHz mono sound");
  }

  void start(InputSequence& input) override {
    const bool provisional = transcriber_.reportingOptions().volatileResults;
    // A microphone and a call each get their share of the cores while both run; the count is
    // the process's, so it is set there alone (0 here), never by one listener over the other.
    struct Running {
      LiveAnalyses& analyses;
      Running(LiveAnalyses& a, const whisper::Model& model) : analyses(a) { analyses.enter(model); }
      ~Running() { analyses.leave(); }
    } running{*liveAnalyses_, *model_};
    live_ = std::make_unique<whisper::Live>(model_, options(0), [this, provisional](const whisper::LiveResult& r) {
      if (!r.isFinal && !provisional) return;
      deliver({r.text, {r.start, r.end - r.start}, r.isFinal});
    });
    std::vector<float> samples;
    while (auto first = input.pop()) {
      // Take everything that is waiting at once: a listener that fell behind decodes larger steps.
      bool finished = false;
      auto more = input.drain(finished);
      samples.clear();
      append(samples, *first->buffer);
      for (const auto& item : more) append(samples, *item.buffer);
      live_->push(samples);
    }
  }

  std::optional<double> analyzeSequence(platform::SoundFileReader& file) override {
    const auto onSegment = [this](const whisper::Segment& s) { deliver({s.text, {s.start, s.end - s.start}, true}); };
    // Two decoders per core, each on one OpenBLAS thread, that step their tokens together (a
    // step costs its read of the weights, which then serves both).
    constexpr int kPerCore = 2;
    pieces_ = std::make_unique<whisper::ParallelLongForm>(model_, options(1), kPerCore * platform::usableCores(),
                                                          onSegment, kPerCore);
    try {
      FileFeed feed(file);
      const int64_t frames = feed.run([&](std::span<const float> samples) { pieces_->push(samples); });
      return double(frames) / file.processingFormat().sampleRate;
    } catch (const platform::AudioError& error) {
      throw SpeechError(error.what());
    }
  }

  void finalizeAndFinish(double) override { finishThroughEnd(); }
  void finalizeAndFinishThroughEndOfInput() override { finishThroughEnd(); }
  void cancelAndFinishNow() override { end(); }

 private:
  whisper::Options options(int threads) const {
    return {transcriber_.language(), threads, transcriber_.reportingOptions().spokenLanguage};
  }

  static void append(std::vector<float>& samples, const platform::PCMBuffer& buffer) {
    const float* data = buffer.floatChannelData(0);
    if (data != nullptr) samples.insert(samples.end(), data, data + buffer.frameLength());
  }

  void finishThroughEnd() {
    try {
      if (live_) live_->finish();
      if (pieces_) pieces_->finish();
    } catch (...) {
      end();
      throw;
    }
    end();
  }

  void deliver(const Result& result) {
    for (const auto& m : modules_) m->results().push(result);
  }
  void end() {
    for (const auto& m : modules_) m->results().finish();
  }

  std::shared_ptr<const whisper::Model> model_;
  Modules modules_;
  const WhisperTranscriber& transcriber_;
  std::unique_ptr<whisper::Live> live_;
  std::unique_ptr<whisper::ParallelLongForm> pieces_;
  std::shared_ptr<LiveAnalyses> liveAnalyses_;
};

// The hub's own figure, read when asked for.
class HubProgress : public Progress {
 public:
  double fractionCompleted() const override { return hub.fractionCompleted(); }
  hub::Progress hub;
};

class HubRequest : public AssetInstallationRequest {
 public:
  explicit HubRequest(hub::ModelRepo& repo) : repo_(repo) {}
  const Progress& progress() const override { return progress_; }
  void downloadAndInstall() override {
    try {
      repo_.download(progress_.hub);
    } catch (const hub::HubError& error) {
      throw SpeechError(error.what());
    }
  }

 private:
  hub::ModelRepo& repo_;
  HubProgress progress_;
};

// The hub's Whisper models this engine reads: OpenAI's multilingual ones. Any other hub name is
// refused before anything is asked of the hub, so that a misspelt name is told as such.
constexpr std::array<std::string_view, 8> kHubModels = {
    "openai/whisper-tiny",  "openai/whisper-base",     "openai/whisper-small",    "openai/whisper-medium",
    "openai/whisper-large", "openai/whisper-large-v2", "openai/whisper-large-v3", "openai/whisper-large-v3-turbo",
};

void requireKnownHubModel(const std::string& name) {
  if (std::find(kHubModels.begin(), kHubModels.end(), name) != kHubModels.end()) return;
  throw SpeechError("PELLIX_LISTEN_MODEL names no Whisper model of the hub that this tool reads: \"" +
                    platform::shortened(name) +
                    "\" (it takes openai/whisper-tiny, -base, -small, -medium, -large, -large-v2, -large-v3 or "
                    "-large-v3-turbo, or a folder holding a model's files).");
}

class WhisperEngine : public SpeechEngine {
 public:
  WhisperEngine(const std::string& setting, std::optional<whisper::Precision> precision)
      : shown_(platform::shortened(setting)), precision_(precision) {
    std::error_code ec;
    if (looksLikeFolder(setting)) {
      folder_ = fs::path(setting);
      if (!fs::is_directory(folder_, ec)) throw SpeechError("The speech model folder " + shown_ + " doesn't exist.");
      for (const auto& file : whisper::Model::requiredFiles()) {
        if (!fs::exists(folder_ / file, ec))
          throw SpeechError("The speech model folder " + shown_ + " has no " + file + ".");
      }
      return;
    }
    requireKnownHubModel(setting);
    try {
      repo_.emplace(hub::Settings::fromEnvironment(), setting, whisper::Model::requiredFiles());
    } catch (const hub::HubError& error) {
      throw SpeechError(error.what());
    }
  }

  bool isAvailable() override { return true; }

  std::optional<std::string> supportedLocale(const std::string& identifier) override {
    const auto parts = platform::parseLocale(identifier);
    if (parts.language.empty()) return std::nullopt;
    if (!hasLanguage(parts.language)) return std::nullopt;
    return platform::canonicalLocale(identifier);
  }

  std::shared_ptr<Transcriber> makeTranscriber(const std::string& locale, ReportingOptions reporting,
                                               AttributeOptions attributes) override {
    // A model that is there is loaded before anything else is done with it, so that one that
    // can't be loaded is reported here; `check` asks for none.
    if (modelFolder()) model(reporting.volatileResults);
    return std::make_shared<WhisperTranscriber>(locale, platform::parseLocale(locale).language, reporting, attributes);
  }
  std::shared_ptr<Transcriber> makePresetTranscriber(const std::string& locale) override {
    return std::make_shared<WhisperTranscriber>(locale, platform::parseLocale(locale).language, ReportingOptions{},
                                                AttributeOptions{});
  }

  AssetStatus status(const Modules&) override {
    if (!repo_) return AssetStatus::installed;
    if (repo_->installedSnapshot()) return AssetStatus::installed;
    if (repo_->downloading()) return AssetStatus::downloading;
    return AssetStatus::supported;
  }

  std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(const Modules& modules) override {
    if (status(modules) == AssetStatus::installed) return nullptr;
    if (repo_->settings().offline) {
      // Offline only the cache can serve, so the request itself fails when it can't: no download starts
      // and no progress is reported.
      hub::Progress unused;
      try {
        repo_->download(unused);
      } catch (const hub::HubError& error) {
        throw SpeechError(error.what());
      }
      return nullptr;
    }
    return std::make_unique<HubRequest>(*repo_);
  }

  std::optional<platform::AudioFormat> bestAvailableAudioFormat(const Modules&) override { return kModelFormat; }

  std::unique_ptr<Analyzer> makeAnalyzer(const Modules& modules) override {
    return std::make_unique<WhisperAnalyzer>(model(), modules, liveAnalyses_);
  }

 private:
  static bool looksLikeFolder(const std::string& setting) {
    std::error_code ec;
    return setting.find('/') == std::string::npos || setting.front() == '/' || setting.front() == '.' ||
           setting.front() == '~' || fs::is_directory(setting, ec);
  }

  std::optional<fs::path> modelFolder() const {
    if (!repo_) return folder_;
    return repo_->installedSnapshot();
  }

  bool hasLanguage(const std::string& language) {
    // An installed model names its own languages, read without loading it.
    const auto& languages = modelFolder() ? installedLanguages() : kWhisperLanguages;
    return std::find(languages.begin(), languages.end(), language) != languages.end();
  }

  const std::vector<std::string>& installedLanguages() {
    std::lock_guard lock(mutex_);
    if (!languages_) {
      try {
        languages_ = whisper::Model::inspect(*modelFolder());
      } catch (const whisper::ModelError& error) {
        throw SpeechError("The speech model " + shown_ + " can't be used: " + error.what());
      }
    }
    return *languages_;
  }

  // Loaded once, shared read-only by every analyzer; `live` for the record mode's listeners.
  std::shared_ptr<const whisper::Model> model(bool live = false) {
    std::lock_guard lock(mutex_);
    if (model_) return model_;
    const auto folder = modelFolder();
    if (!folder) throw SpeechError("the speech model " + shown_ + " is not installed");
    try {
      model_ = whisper::Model::load(
          *folder,
          precision_ ? *precision_ : whisper::defaultPrecision(whisper::Model::readConfig(*folder).width, live));
    } catch (const whisper::ModelError& error) {
      throw SpeechError("The speech model " + shown_ + " can't be used: " + error.what());
    }
    return model_;
  }

  std::string shown_;                            // in errors
  std::optional<whisper::Precision> precision_;  // PELLIX_LISTEN_WEIGHTS, when set
  fs::path folder_;
  std::optional<hub::ModelRepo> repo_;
  std::mutex mutex_;
  std::shared_ptr<const whisper::Model> model_;
  std::optional<std::vector<std::string>> languages_;  // of the installed model
  std::shared_ptr<LiveAnalyses> liveAnalyses_ = std::make_shared<LiveAnalyses>();
};

}  // namespace

std::unique_ptr<speech::SpeechEngine> makeEngine(const std::string& model,
                                                 std::optional<whisper::Precision> precision) {
  return std::make_unique<WhisperEngine>(model, precision);
}

}  // namespace whisper_engine
