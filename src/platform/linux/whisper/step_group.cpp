#include "step_group.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace whisper {

StepGroup::StepGroup(std::shared_ptr<const Model> model) : model_(std::move(model)) {
  waiting_.reserve(Decoder::kMaxTogether);  // no allocation once tokens are being stepped
}

// Never waits on a step: a member that holds the encoder is always making progress, so the
// steps waiting for it are never waiting for each other.
void StepGroup::encode(std::span<const float> sound, int frames,
                       const std::function<void(std::span<const float>, std::span<float>, kernels::Tile&)>& use) {
  const std::lock_guard lock(encoding_);
  if (!encoder_) {
    const int melBins = model_->config().melBins;
    mel_ = std::make_unique<LogMel>(melBins);
    melFrames_.resize(static_cast<std::size_t>(melBins) * static_cast<std::size_t>(frames));
    encoder_ = std::make_unique<Encoder>(model_);
  }
  const std::size_t size = static_cast<std::size_t>(model_->config().melBins) * static_cast<std::size_t>(frames);
  if (melFrames_.size() < size) melFrames_.resize(size);
  mel_->compute(sound, frames, melFrames_);
  const auto features = encoder_->run(std::span(melFrames_).first(size), frames);
  use(features, encoder_->spare(), encoder_->tile());
}

StepGroup::Member::Member(StepGroup* group) : group_(group) {
  if (!group_) return;
  const std::lock_guard lock(group_->mutex_);
  ++group_->members_;
}

StepGroup::Member::~Member() {
  if (!group_) return;
  const std::lock_guard lock(group_->mutex_);
  --group_->members_;
  // Whoever waits for this member's next step now has all the steps there will be.
  group_->changed_.notify_all();
}

void StepGroup::step(Decoder& decoder, int token, int position, std::span<float> logits) {
  if (logits.empty()) throw std::invalid_argument("logits row out of range");
  Request mine{{&decoder, token, position, logits}};
  decoder.checkStep(mine.step);  // a bad step throws here, on its own thread, before it is shared
  std::unique_lock lock(mutex_);
  waiting_.push_back(&mine);
  while (!mine.done) {
    // The last member to ask runs them all; one that left needs no waiting for.
    const auto asked = static_cast<int>(waiting_.size());
    if (asked >= members_ || asked == Decoder::kMaxTogether) {
      std::array<Request*, Decoder::kMaxTogether> batch{};
      std::array<Decoder::Step, Decoder::kMaxTogether> steps{};
      const std::size_t n = std::min<std::size_t>(waiting_.size(), batch.size());
      for (std::size_t i = 0; i < n; ++i) {
        batch[i] = waiting_[i];
        steps[i] = batch[i]->step;
      }
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
      lock.unlock();
      Decoder::step(std::span(steps).first(n));  // checked above: it does not throw
      lock.lock();
      for (std::size_t i = 0; i < n; ++i) batch[i]->done = true;
      steps_ += static_cast<long long>(n);
      if (n > 1) shared_ += static_cast<long long>(n);
      changed_.notify_all();
      continue;
    }
    changed_.wait(lock);
  }
}

long long StepGroup::steps() const {
  const std::lock_guard lock(mutex_);
  return steps_;
}

long long StepGroup::shared() const {
  const std::lock_guard lock(mutex_);
  return shared_;
}

}  // namespace whisper
