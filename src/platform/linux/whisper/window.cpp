#include "window.h"

#include "transcript.h"

#include <algorithm>

namespace whisper {

namespace {

constexpr double kSecondsPerTimestamp = 0.02;
constexpr int kFramesPerTimestamp = 2;

}  // namespace

WindowTranscriber::WindowTranscriber(std::shared_ptr<const Model> model, int languageToken, StepGroup* group)
    : model_(std::move(model)),
      mel_(model_->config().melBins),
      group_(group),
      encoder_(group ? nullptr : std::make_unique<Encoder>(model_)),
      decoder_(model_, languageToken, group) {
    melFrames_.resize(static_cast<std::size_t>(model_->config().melBins) * kWindowFrames);
}

std::size_t WindowTranscriber::transcribe(std::span<const float> window, long long start, std::vector<Segment>& out) {
    const Tokenizer& tokenizer = model_->tokenizer();
    const int tb = tokenizer.special().timestampBegin;
    window = window.first(std::min<std::size_t>(window.size(), kWindowSamples));
    const int contentFrames = static_cast<int>(window.size() / kHop);
    const double offset = static_cast<double>(start) / kSampleRate;
    const double contentEnd = offset + static_cast<double>(window.size()) / kSampleRate;
    int seekFrames = contentFrames;

    if (contentFrames > 0) {
        ++windows_;
        mel_.compute(window, kWindowFrames, melFrames_);
        const auto setAudio = [this](std::span<const float> features) { decoder_.setAudio(features, kWindowFrames / 2); };
        if (group_)
            group_->encode(melFrames_, kWindowFrames, setAudio);
        else
            setAudio(encoder_->run(melFrames_, kWindowFrames));
        const DecodeResult result = decoder_.decodeWithFallback({});
        if (!WindowDecoder::isSilence(result)) {
            const std::vector<int>& tokens = result.tokens;
            auto add = [&](std::size_t from, std::size_t to, double begin, double end) {
                Segment s{std::min(begin, contentEnd), std::min(end, contentEnd),
                          segmentText(tokenizer, std::span(tokens).subspan(from, to - from))};
                if (s.end > s.start && s.text.find_first_not_of(' ') != std::string::npos) out.push_back(std::move(s));
            };
            const auto isTimestamp = [&](std::size_t i) { return tokens[i] >= tb; };
            const std::size_t n = tokens.size();
            const bool singleTimestampEnding = n >= 2 && !isTimestamp(n - 2) && isTimestamp(n - 1);
            // Segments end where a closing timestamp is followed by an opening one.
            std::size_t last = 0;
            bool cut = false;
            for (std::size_t i = 1; i <= n; ++i) {
                const bool end = i < n ? isTimestamp(i - 1) && isTimestamp(i) : cut && singleTimestampEnding;
                if (!end) continue;
                add(last, i, offset + (tokens[last] - tb) * kSecondsPerTimestamp,
                    offset + (tokens[i - 1] - tb) * kSecondsPerTimestamp);
                last = i;
                cut = true;
            }
            if (cut) {
                // Without a lone final timestamp the last segment is unfinished: start there.
                if (!singleTimestampEnding) seekFrames = (tokens[last - 1] - tb) * kFramesPerTimestamp;
            } else {
                double duration = contentFrames * static_cast<double>(kHop) / kSampleRate;
                const auto lastTimestamp = std::find_if(tokens.rbegin(), tokens.rend(), [&](int t) { return t >= tb; });
                if (lastTimestamp != tokens.rend() && *lastTimestamp != tb)
                    duration = (*lastTimestamp - tb) * kSecondsPerTimestamp;
                add(0, n, offset, offset + duration);
            }
        }
    }
    seekFrames = std::clamp(seekFrames, 1, std::max(contentFrames, 1));
    return std::min(window.size(), static_cast<std::size_t>(seekFrames) * kHop);
}

}  // namespace whisper
