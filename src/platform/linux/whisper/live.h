#pragma once

#include "decoding.h"
#include "encoder.h"
#include "mel.h"
#include "model.h"
#include "options.h"
#include "voice_gate.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace whisper {

struct LiveResult {
    std::string text;
    double start = 0;  // seconds of the audio pushed so far
    double end = 0;
    bool isFinal = false;
};

// Live transcription. A voice gate cuts the stream into utterances; while one goes on it is
// decoded again after each second of new sound (provisional results, only when the text
// changed), and when it ends (0.7 s of silence) or reaches 25 s it is decoded once more for
// the final result. The encoder runs on the utterance's own length, not on 30 s.
// A push holding much sound (a listener that fell behind) gets at most one provisional
// decode, so decoding work per push stays bounded and the delay does not grow.
// Everything runs on the caller's thread.
class Live {
public:
    Live(std::shared_ptr<const Model> model, Options options, std::function<void(const LiveResult&)> onResult);

    // 16 kHz mono samples in [-1, 1].
    void push(std::span<const float> samples16kMono);
    // Ends the current utterance, if any, with its final result.
    void finish();

private:
    void frame(std::span<const float> samples);
    void finalise();
    // Decodes the utterance so far; empty when it holds no speech.
    std::string transcribe(bool final);

    std::shared_ptr<const Model> model_;
    std::function<void(const LiveResult&)> onResult_;
    LogMel mel_;
    Encoder encoder_;
    WindowDecoder decoder_;
    VoiceGate gate_;
    std::vector<float> melFrames_;
    std::vector<float> pending_;    // less than one gate frame
    std::vector<float> preroll_;    // sound just before an utterance, kept to catch its onset
    std::vector<float> utterance_;
    bool speaking_ = false;
    long long consumed_ = 0;        // samples that went through the gate
    long long utteranceStart_ = 0;  // sample of utterance_[0]
    std::size_t voicedLength_ = 0;  // utterance_ up to its last voiced frame
    int silentFrames_ = 0;
    std::size_t decodedLength_ = 0;  // utterance length at the last provisional decode
    std::string lastText_;
    bool sentProvisional_ = false;
};

}  // namespace whisper
