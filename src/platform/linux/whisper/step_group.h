#pragma once

#include "decoder.h"

#include <condition_variable>
#include <mutex>
#include <span>
#include <vector>

namespace whisper {

// Decoders of one model, each on its own thread, that share one core: a token's step reads
// every weight of the decoder once, and that read, not the arithmetic, is what a step costs,
// so steps asked for at about the same time run as one (Decoder::step), on the thread of the
// member that asked last, while the others wait. A decoder takes part while a Member of it is
// alive, and then its next step is waited for: it must be working on the group's core
// (encoding, or on its way to the step), never waiting for something else, or it would hold
// the others up. The results are those of stepping alone, bit for bit.
class StepGroup {
public:
    // A decoder at work, from construction to destruction.
    class Member {
    public:
        explicit Member(StepGroup* group);
        ~Member();
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

    private:
        StepGroup* group_;
    };

    // As Decoder::step(token, position, logits), with the steps of the other members. Called
    // only while a Member of this decoder is alive.
    void step(Decoder& decoder, int token, int position, std::span<float> logits);

    long long steps() const;   // run, counted once per decoder
    long long shared() const;  // of those, run together with another

private:
    struct Request {
        Decoder::Step step;
        bool done = false;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int members_ = 0;  // inside their token loop
    std::vector<Request*> waiting_;
    long long steps_ = 0, shared_ = 0;
};

}  // namespace whisper
