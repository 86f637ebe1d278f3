#pragma once

#include "decoder.h"
#include "encoder.h"
#include "mel.h"

#include <condition_variable>
#include <functional>
#include <memory>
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
// the others up. The results are those of stepping alone, bit for bit. The members share one
// front end and encoder as well, one at a time: on one core two would only take turns, at
// twice the memory.
class StepGroup {
 public:
  explicit StepGroup(std::shared_ptr<const Model> model);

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

  // The log-mel of `sound` (cut or padded to `frames` mel frames, as LogMel::compute does it)
  // encoded on the group's encoder, both made at the first call; hands the output to `use`,
  // with the room the encoder leaves free (Encoder::spare, Encoder::tile). `use` must copy what
  // it keeps: the next member's call overwrites it.
  void encode(std::span<const float> sound, int frames,
              const std::function<void(std::span<const float>, std::span<float>, kernels::Tile&)>& use);

  long long steps() const;   // run, counted once per decoder
  long long shared() const;  // of those, run together with another

 private:
  struct Request {
    Decoder::Step step;
    bool done = false;
  };

  std::shared_ptr<const Model> model_;
  std::mutex encoding_;          // held through encode
  std::unique_ptr<LogMel> mel_;  // guarded by encoding_, as the rest of the front end
  std::vector<float> melFrames_;
  std::unique_ptr<Encoder> encoder_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int members_ = 0;  // inside their token loop
  std::vector<Request*> waiting_;
  long long steps_ = 0, shared_ = 0;
};

}  // namespace whisper
