/*
 * Feeds sound to PocketSphinx decoders and publishes the words they find to the result channels of
 * an analyzer's modules. Sound arrives as buffers or a whole file, is converted where needed to
 * the decoder's rate in mono 16-bit samples, and goes either to one decoder or to a PieceAnalysis
 * that shares it among several. The decoder is loaded at first use, and a failure caught on the
 * way is kept and reported again by later calls. Finalizing flushes the converter before the
 * decoder, then ends the results; cancelling ends them at once. Analyzers share their engine's
 * settings and load lock through a shared pointer, and a mutex in each analyzer guards its
 * decoding state.
 */
#include "platform/linux/pocketsphinx/pocketsphinx_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/cores.h"
#include "platform/linux/pocketsphinx/pocketsphinx_decoder.h"
#include "platform/linux/pocketsphinx/pocketsphinx_pieces.h"
#include "platform/locale.h"

namespace pocketsphinx {
namespace {

const platform::AudioFormat kFormat{Decoder::kSampleRate, 1};
// While an utterance goes on, its words are looked at once per this many samples (0.25 s).
constexpr int64_t kPartialStep = 4000;
// At 48 kHz this is about a third of a second of sound; analyzeSequence looks for a cancel between
// such reads.
constexpr uint32_t kReadFrames = 16384;
constexpr uint32_t kConvertFrames = 8192;

// Only the language is compared, so English of any region passes; supportedLocale then answers
// "en_US" for it.
bool english(const std::string& identifier) { return platform::parseLocale(identifier).language == "en"; }

// Scales to the 16-bit range and rounds to the nearest integer: 0.5 gives 16384, while 1.0 would
// give 32768 and is clamped to 32767. NaN is handled first because clamp would let it through and
// lrint has no defined result for it.
int16_t toInt16(float sample) {
  if (!(sample == sample)) return 0;  // NaN
  return int16_t(std::lrint(std::clamp(sample * 32768.0f, -32768.0f, 32767.0f)));
}

std::string describe(const platform::AudioFormat& format) {
  std::ostringstream out;
  out << "PocketSphinx can't take sound of " << format.sampleRate << " Hz with " << format.channelCount << " channel"
      << (format.channelCount == 1 ? "" : "s") << ".";
  return out.str();
}

// What the engine's analyzers share.
struct EngineState {
  ModelFiles files;
  int64_t streamRestartSamples = 0;
  PieceOptions pieces;
  // One mutex for all decoders of the engine, since loads may run at once on the threads of a
  // PieceAnalysis and in other analyzers.
  std::mutex loadLock;

  std::unique_ptr<Decoder> load(Decoder::Search search) {
    return std::make_unique<Decoder>(files, loadLock, streamRestartSamples, search);
  }
};

// Methods that touch the decoder or converter hold mutex_ while they do; cancelAndFinishNow and
// the destructor only end the results. Once ended_ is set no further sound is decoded, and the
// analyzer can't be started again.
class Analyzer final : public speech::Analyzer {
 public:
  Analyzer(std::shared_ptr<EngineState> engine, speech::Modules modules)
      : engine_(std::move(engine)), modules_(std::move(modules)) {
    for (const auto& module : modules_) {
      // One module asking for provisional words is enough: feed then stops every kPartialStep
      // samples, and analyzeSequence keeps to a single decoder.
      if (module && module->reportingOptions().volatileResults) anyVolatile_ = true;
    }
  }

  ~Analyzer() override { finishResults(); }

  void prepareToAnalyze(const platform::AudioFormat& format) override {
    std::lock_guard lock(mutex_);
    guarded([&] {
      ready();
      // Makes the converter ahead of the sound, so an unsupported format fails here and not at the
      // first buffer.
      if (!(format == kFormat)) converterFrom(format);
    });
  }

  void start(speech::InputSequence& input) override {
    {
      // Loading before the first buffer reports a wrong locale or a failed load even if no sound
      // ever comes. The lock is released before waiting for input, so that a finalize can run
      // between buffers.
      std::lock_guard lock(mutex_);
      if (ended_) return;
      guarded([&] { ready(); });
    }
    while (auto item = input.pop()) {
      if (ended_) return;
      if (!item->buffer) continue;
      std::lock_guard lock(mutex_);
      guarded([&] { take(*item->buffer); });
    }
  }

  std::optional<double> analyzeSequence(platform::SoundFileReader& file) override {
    std::lock_guard lock(mutex_);
    if (ended_) return std::nullopt;
    std::optional<double> analysed;
    guarded([&] {
      ready();
      auto buffer = platform::PCMBuffer::make(file.processingFormat(), kReadFrames);
      if (!buffer) throw speech::SpeechError(describe(file.processingFormat()));
      // A fresh analyzer shares a file out between its decoders, unless provisional words are
      // wanted: those come from one decoder following the sound.
      const double rate = file.processingFormat().sampleRate;
      // Converts the length from the file's rate to the decoder's: 480000 frames at 48 kHz are 10
      // s, so 160000 samples. A negative length counts as 0, which means unknown to PieceAnalysis.
      const auto expected = int64_t(double(std::max<int64_t>(file.length(), 0)) * Decoder::kSampleRate / rate);
      std::unique_ptr<PieceAnalysis> pieces;
      // With pieceSeconds at 0, one decoder is worth loading per 12 s of sound: 20 s gives 1 and
      // takes the single-decoder path, 30 s gives 2 if the options allow that many. Sound fed
      // earlier rules sharing out, because the pieces count from the file's start and need a fresh
      // first decoder.
      if (PieceAnalysis::decodersWorthLoading(engine_->pieces, expected) > 1 && !anyVolatile_ && !fed_) {
        // Runs on the decoders' threads while this thread holds mutex_, so it calls publish
        // directly: deliver would touch lastPartial_ and deliverBefore_, which that mutex guards.
        const auto publishFinal = [this](Hypothesis words) {
          publish({std::move(words.text), {words.start, words.end - words.start}, true});
        };
        // decoder_ is empty from here until finish hands back the last piece's decoder. The loader
        // holds its own reference to the engine state, which the decoders' threads use.
        pieces = std::make_unique<PieceAnalysis>(
            std::move(decoder_), [engine = engine_](Decoder::Search search) { return engine->load(search); },
            engine_->pieces, expected, publishFinal);
      }
      pieces_ = pieces.get();
      // Declared after `pieces`, so it is destroyed first, on exceptions too: pieces_ never points
      // to a destroyed PieceAnalysis.
      struct Detach {
        Analyzer& analyzer;
        ~Detach() { analyzer.pieces_ = nullptr; }
      } detach{*this};
      while (!ended_) {
        file.read(*buffer, kReadFrames);
        if (buffer->frameLength() == 0) break;
        take(*buffer);
      }
      // A cancelled file skips finish, which would wait for every piece; the destructor of
      // `pieces` stops the decoders instead.
      if (ended_) return;
      // Must come before finish: the converter's last samples still pass through feed into the
      // pieces.
      drainConverter();
      if (pieces) {
        // The count comes from the pieces, which saw the whole file; the decoder handed back may
        // have heard only a part.
        const int64_t taken = pieces->samplesTaken();
        decoder_ = pieces->finish();
        if (decoder_ && taken > 0) analysed = double(taken) / Decoder::kSampleRate;
      } else if (decoder_->samplesTaken() > 0) {
        analysed = double(decoder_->samplesTaken()) / Decoder::kSampleRate;
      }
    });
    if (ended_) return std::nullopt;
    return analysed;
  }

  void finalizeAndFinish(double seconds) override {
    // Every comparison with NaN is false, so deliver would drop all final words; infinity keeps
    // them all.
    finalize(std::isnan(seconds) ? std::numeric_limits<double>::infinity() : seconds);
  }

  void finalizeAndFinishThroughEndOfInput() override { finalize(std::numeric_limits<double>::infinity()); }

  // Takes no lock: it must not wait for the block being decoded.
  void cancelAndFinishNow() override { finishResults(); }

 private:
  // Runs `work`, remembering its failure so that later calls report the same one.
  template <class Work>
  void guarded(Work&& work) {
    try {
      work();
    } catch (const speech::SpeechError& error) {
      failure_ = error.what();
      throw;
    } catch (const platform::AudioError& error) {
      failure_ = error.what();
      throw speech::SpeechError(error.what());
    }
  }

  void ready() {
    // Checked before decoder_, which a failed shared-out file leaves empty: otherwise a new
    // decoder would be loaded and go on in the middle of the sound.
    if (failure_) throw speech::SpeechError(*failure_);
    if (decoder_) return;
    for (const auto& module : modules_) {
      if (module && !english(module->locale())) {
        throw speech::SpeechError("PocketSphinx transcribes English only, not \"" + module->locale() + "\".");
      }
    }
    decoder_ = std::make_unique<Decoder>(engine_->files, engine_->loadLock, engine_->streamRestartSamples);
    nextPartial_ = kPartialStep;
  }

  platform::AudioConverter& converterFrom(const platform::AudioFormat& format) {
    if (converter_ && converter_->inputFormat() == format) return *converter_;
    // The old converter may still hold sound that belongs before the new format's.
    drainConverter();
    converter_ = platform::makeConverter(format, kFormat);
    if (!converter_) throw speech::SpeechError(describe(format));
    converter_->setDownmix(true);
    if (!converted_) converted_ = platform::PCMBuffer::make(kFormat, kConvertFrames);
    if (!converted_) throw speech::SpeechError("PocketSphinx has no memory for its sound.");
    return *converter_;
  }

  void take(const platform::PCMBuffer& buffer) {
    fed_ = true;
    if (buffer.format() == kFormat) {
      drainConverter();  // sound of another format before this comes first
      feed(buffer.floatChannelData(0), buffer.frameLength());
      return;
    }
    converterFrom(buffer.format());
    // The callback hands the buffer over once, then answers noDataNow, which leaves the stream
    // open for the next buffer. The status must be set before the exchange clears `next`.
    const platform::PCMBuffer* next = &buffer;
    convert([&](uint32_t, platform::ConverterInputStatus& status) -> const platform::PCMBuffer* {
      status = next ? platform::ConverterInputStatus::haveData : platform::ConverterInputStatus::noDataNow;
      return std::exchange(next, nullptr);
    });
  }

  void drainConverter() {
    if (!converter_) return;
    convert([](uint32_t, platform::ConverterInputStatus& status) -> const platform::PCMBuffer* {
      status = platform::ConverterInputStatus::endOfStream;
      return nullptr;
    });
    // Its stream has ended, so later sound needs a new converter, even in the same format.
    converter_.reset();
  }

  void convert(const platform::AudioConverter::InputBlock& input) {
    for (;;) {
      std::string error;
      const auto status = converter_->convert(*converted_, error, input);
      if (status == platform::ConverterOutputStatus::error) {
        throw speech::SpeechError("The sound couldn't be converted for PocketSphinx: " + error);
      }
      // Fed before the status is looked at, because the last turn can bring samples along with a
      // status other than haveData.
      feed(converted_->floatChannelData(0), converted_->frameLength());
      if (status != platform::ConverterOutputStatus::haveData || converted_->frameLength() == 0) return;
    }
  }

  void feed(const float* samples, uint32_t count) {
    pcm_.resize(count);
    std::transform(samples, samples + count, pcm_.begin(), toInt16);
    if (pieces_) {
      pieces_->take(pcm_.data(), count);
      return;
    }
    const auto deliverFinal = [this](Hypothesis words) { deliver(std::move(words), true); };
    size_t done = 0;
    while (done < count && !ended_) {
      size_t piece = count - done;
      // Stops exactly at the next look for provisional words. With 3000 samples taken,
      // nextPartial_ at 4000 and 5000 samples coming, it processes 1000, looks, processes 4000 and
      // looks again at 8000. nextPartial_ moves on at each look, so a part is never empty.
      if (anyVolatile_) piece = std::min<size_t>(piece, size_t(nextPartial_ - decoder_->samplesTaken()));
      decoder_->process(pcm_.data() + done, piece, deliverFinal);
      done += piece;
      if (anyVolatile_ && decoder_->samplesTaken() >= nextPartial_) {
        nextPartial_ += kPartialStep;
        if (auto words = decoder_->partial(); words && words->text != lastPartial_) {
          lastPartial_ = words->text;
          deliver(std::move(*words), false);
        }
      }
    }
  }

  void deliver(Hypothesis words, bool isFinal) {
    if (isFinal) {
      // A new utterance may begin with the same words as the last partial, and they must be
      // reported again.
      lastPartial_.clear();
      // Only the start counts: with a limit of 2.5 s, words from 2.4 to 3.0 s pass whole and words
      // starting at 2.5 s are dropped. The limit is infinite until finalize sets it, so words
      // already out are not affected.
      if (!(words.start < deliverBefore_)) return;
    }
    publish({std::move(words.text), {words.start, words.end - words.start}, isFinal});
  }

  // Touches nothing but the modules' result channels, so decoders' threads may call it.
  void publish(const speech::Result& result) const {
    for (const auto& module : modules_) {
      if (module && (result.isFinal || module->reportingOptions().volatileResults)) module->results().push(result);
    }
  }

  void finalize(double through) {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    // The results end whatever happens here, or their reader would wait for ever.
    struct EndResults {
      // Destroyed before the lock is released, so a start waiting for mutex_ finds ended_ set. It
      // must not be set sooner: feed stops on ended_, and the converter's last samples would be
      // lost.
      Analyzer& analyzer;
      ~EndResults() { analyzer.finishResults(); }
    } endResults{*this};
    if (failure_) throw speech::SpeechError(*failure_);
    if (!decoder_) return;
    deliverBefore_ = through;
    guarded([&] {
      drainConverter();
      decoder_->finish([this](Hypothesis words) { deliver(std::move(words), true); });
    });
  }

  void finishResults() {
    // Set before the channels are closed, so that a feed under way stops at its next check.
    ended_ = true;
    for (const auto& module : modules_) {
      if (module) module->results().finish();
    }
  }

  const std::shared_ptr<EngineState> engine_;
  // Read without mutex_ by cancelAndFinishNow and, through publish, by decoders' threads; the list
  // must not change after construction.
  const speech::Modules modules_;
  bool anyVolatile_ = false;
  std::atomic<bool> ended_{false};  // the results are finished: by a finalize or a cancel

  std::mutex mutex_;                  // guards everything below
  std::unique_ptr<Decoder> decoder_;  // while a file is shared out, the last piece's once it's done
  PieceAnalysis* pieces_ = nullptr;   // the file being shared out, during analyzeSequence
  bool fed_ = false;                  // sound has come in: a file can't be shared out any more
  std::unique_ptr<platform::AudioConverter> converter_;
  std::unique_ptr<platform::PCMBuffer> converted_;
  std::vector<int16_t> pcm_;
  std::optional<std::string> failure_;
  int64_t nextPartial_ = kPartialStep;
  std::string lastPartial_;
  double deliverBefore_ = std::numeric_limits<double>::infinity();
};

class Engine final : public speech::SpeechEngine {
 public:
  explicit Engine(const Options& options) : state_(std::make_shared<EngineState>()) {
    state_->files = ModelFiles::inFolder(options.modelFolder);
    // The default of 3600 s becomes 57600000 samples.
    state_->streamRestartSamples = int64_t(options.streamRestartSeconds * Decoder::kSampleRate);
    state_->pieces.decoders = options.decoders > 0 ? options.decoders : size_t(platform::usableCores());
    state_->pieces.pieceSeconds = options.pieceSeconds;
    state_->pieces.pieceDecoded = options.pieceDecoded;
  }

  bool isAvailable() override { return true; }

  std::optional<std::string> supportedLocale(const std::string& identifier) override {
    if (english(identifier)) return "en_US";
    return std::nullopt;
  }

  std::shared_ptr<speech::Transcriber> makeTranscriber(const std::string& locale, speech::ReportingOptions reporting,
                                                       speech::AttributeOptions attributes) override {
    return std::make_shared<speech::Transcriber>(locale, reporting, attributes);
  }

  std::shared_ptr<speech::Transcriber> makePresetTranscriber(const std::string& locale) override {
    return std::make_shared<speech::Transcriber>(locale, speech::ReportingOptions{}, speech::AttributeOptions{true});
  }

  speech::AssetStatus status(const speech::Modules& modules) override {
    for (const auto& module : modules) {
      if (module && !english(module->locale())) return speech::AssetStatus::unsupported;
    }
    // Missing model files count as unsupported, not as installable, since assetInstallationRequest
    // has nothing to offer.
    return state_->files.present() ? speech::AssetStatus::installed : speech::AssetStatus::unsupported;
  }

  std::unique_ptr<speech::AssetInstallationRequest> assetInstallationRequest(const speech::Modules&) override {
    return nullptr;  // the model comes with its Debian package
  }

  // Sound in this format skips the converter in Analyzer::take.
  std::optional<platform::AudioFormat> bestAvailableAudioFormat(const speech::Modules&) override { return kFormat; }

  std::unique_ptr<speech::Analyzer> makeAnalyzer(const speech::Modules& modules) override {
    return std::make_unique<Analyzer>(state_, modules);
  }

 private:
  // Shared with each analyzer, so the model paths and load lock outlive the engine while an
  // analyzer still needs them.
  std::shared_ptr<EngineState> state_;
};

}  // namespace

std::unique_ptr<speech::SpeechEngine> makeEngine() { return makeEngine(Options{}); }

std::unique_ptr<speech::SpeechEngine> makeEngine(const Options& options) { return std::make_unique<Engine>(options); }

}  // namespace pocketsphinx
