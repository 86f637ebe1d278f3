#include "long_form.h"

#include "kernels.h"
#include "transcript.h"

#include <algorithm>

namespace whisper {

namespace {

constexpr double kSecondsPerTimestamp = 0.02;
constexpr int kFramesPerTimestamp = 2;

}  // namespace

LongForm::LongForm(std::shared_ptr<const Model> model, Options options, std::function<void(const Segment&)> onSegment)
    : model_(std::move(model)),
      onSegment_(std::move(onSegment)),
      mel_(model_->config().melBins),
      encoder_(model_),
      decoder_(model_, languageTokenOf(*model_, options.language)) {
    kernels::setBlasThreads(options.threads);
    window_.reserve(kWindowSamples);
    melFrames_.resize(static_cast<std::size_t>(model_->config().melBins) * kWindowFrames);
}

void LongForm::push(std::span<const float> samples) {
    while (!samples.empty()) {
        const std::size_t take = std::min(samples.size(), kWindowSamples - window_.size());
        window_.insert(window_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
        samples = samples.subspan(take);
        if (window_.size() == kWindowSamples) decodeWindow();
    }
}

void LongForm::finish() {
    while (!window_.empty()) decodeWindow();
}

void LongForm::decodeWindow() {
    const Tokenizer& tokenizer = model_->tokenizer();
    const int tb = tokenizer.special().timestampBegin;
    const int contentFrames = static_cast<int>(window_.size() / kHop);
    const double offset = static_cast<double>(windowStart_) / kSampleRate;
    const double contentEnd = offset + static_cast<double>(window_.size()) / kSampleRate;
    int seekFrames = contentFrames;

    if (contentFrames > 0) {
        mel_.compute(window_, kWindowFrames, melFrames_);
        const auto features = encoder_.run(melFrames_, kWindowFrames);
        decoder_.setAudio(features, kWindowFrames / 2);
        const DecodeResult result = decoder_.decodeWithFallback({});
        if (!WindowDecoder::isSilence(result)) {
            const std::vector<int>& tokens = result.tokens;
            std::vector<Segment> segments;
            auto add = [&](std::size_t from, std::size_t to, double start, double end) {
                Segment s{std::min(start, contentEnd), std::min(end, contentEnd),
                          segmentText(tokenizer, std::span(tokens).subspan(from, to - from))};
                if (s.end > s.start && s.text.find_first_not_of(' ') != std::string::npos) segments.push_back(std::move(s));
            };
            const auto isTimestamp = [&](std::size_t i) { return tokens[i] >= tb; };
            const std::size_t n = tokens.size();
            const bool singleTimestampEnding = n >= 2 && !isTimestamp(n - 2) && isTimestamp(n - 1);
            std::vector<std::size_t> cuts;  // where a closing timestamp is followed by an opening one
            for (std::size_t i = 1; i < n; ++i)
                if (isTimestamp(i - 1) && isTimestamp(i)) cuts.push_back(i);
            if (!cuts.empty()) {
                if (singleTimestampEnding) cuts.push_back(n);
                std::size_t last = 0;
                for (const std::size_t cut : cuts) {
                    add(last, cut, offset + (tokens[last] - tb) * kSecondsPerTimestamp,
                        offset + (tokens[cut - 1] - tb) * kSecondsPerTimestamp);
                    last = cut;
                }
                // Without a lone final timestamp the last segment is unfinished: start there.
                if (!singleTimestampEnding) seekFrames = (tokens[last - 1] - tb) * kFramesPerTimestamp;
            } else {
                double duration = contentFrames * static_cast<double>(kHop) / kSampleRate;
                const auto lastTimestamp = std::find_if(tokens.rbegin(), tokens.rend(), [&](int t) { return t >= tb; });
                if (lastTimestamp != tokens.rend() && *lastTimestamp != tb)
                    duration = (*lastTimestamp - tb) * kSecondsPerTimestamp;
                add(0, n, offset, offset + duration);
            }
            for (const Segment& s : segments) onSegment_(s);
        }
    }
    seekFrames = std::clamp(seekFrames, 1, std::max(contentFrames, 1));
    const std::size_t drop = std::min(window_.size(), static_cast<std::size_t>(seekFrames) * kHop);
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
    windowStart_ += static_cast<long long>(drop);
}

}  // namespace whisper
