#pragma once

#include "decoding.h"
#include "encoder.h"
#include "mel.h"
#include "model.h"
#include "options.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace whisper {

struct Segment {
    double start = 0;  // seconds from the start of the stream
    double end = 0;
    std::string text;
};

// Transcribes a stream of any length in 30-second windows. Sound is pushed as it comes and
// at most one window (plus nothing of the pushed block) is held, so memory does not grow
// with the length. Each window is decoded with timestamps; the next window starts where
// its last complete segment ended. Segments are handed to onSegment, on the caller's
// thread, as soon as their window is decoded.
class LongForm {
public:
    LongForm(std::shared_ptr<const Model> model, Options options, std::function<void(const Segment&)> onSegment);

    // 16 kHz mono samples in [-1, 1].
    void push(std::span<const float> samples16kMono);
    // Decodes what is left; pushes after this start a new stretch at the time reached.
    void finish();

private:
    // Decodes the window at the head of the buffer and drops what it has settled.
    void decodeWindow();

    std::shared_ptr<const Model> model_;
    std::function<void(const Segment&)> onSegment_;
    LogMel mel_;
    Encoder encoder_;
    WindowDecoder decoder_;
    std::vector<float> window_;  // at most 30 s, starting at sample windowStart_
    long long windowStart_ = 0;
    std::vector<float> melFrames_;
};

}  // namespace whisper
