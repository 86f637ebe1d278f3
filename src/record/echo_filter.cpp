#include "record/echo_filter.h"

#include <algorithm>

#include "process/globals.h"

namespace record {

EchoFilter::EchoFilter(std::unique_ptr<platform::EchoCanceller> canceller, uint32_t lookahead)
    : canceller_(std::move(canceller)),
      frame_(canceller_->frameLength()),
      lookahead_(lookahead),
      heldMic_(lookahead, 0.0f),
      cleaned_(frame_, 0.0f),
      frameMic_(frame_),
      frameReference_(frame_),
      ready_(frame_, 0.0f) {
  pendingMic_.reserve(frame_);
  pendingReference_.reserve(frame_);
}

void EchoFilter::cleanWholeFrames() {
  size_t at = 0;
  for (; pendingMic_.size() - at >= frame_; at += frame_) {
    std::copy_n(pendingMic_.begin() + long(at), frame_, frameMic_.begin());
    std::copy_n(pendingReference_.begin() + long(at), frame_, frameReference_.begin());
    canceller_->process(frameReference_.data(), frameMic_.data());
    cleaned_.insert(cleaned_.end(), frameMic_.begin(), frameMic_.end());
    listen(frameMic_);
  }
  pendingMic_.erase(pendingMic_.begin(), pendingMic_.begin() + long(at));
  pendingReference_.erase(pendingReference_.begin(), pendingReference_.begin() + long(at));
}

void EchoFilter::listen(const std::vector<float>& frame) {
  switch (canceller_->verdict()) {
    case platform::EchoCanceller::Verdict::undecided:
      undecided_.insert(undecided_.end(), frame.begin(), frame.end());
      return;
    case platform::EchoCanceller::Verdict::echoed: std::fill(undecided_.begin(), undecided_.end(), 0.0f); break;
    case platform::EchoCanceller::Verdict::clean: break;
  }
  ready_.insert(ready_.end(), undecided_.begin(), undecided_.end());
  undecided_.clear();
  ready_.insert(ready_.end(), frame.begin(), frame.end());
}

std::unique_ptr<platform::PCMBuffer> EchoFilter::heard() {
  const auto n = uint32_t(std::min<uint64_t>(ready_.size(), given_ - listened_));
  if (n == 0) return nullptr;
  auto out = platform::PCMBuffer::make(app::workFormat(), n);
  if (!out || out->floatChannelData(0) == nullptr) return nullptr;
  out->setFrameLength(n);
  std::copy_n(ready_.begin(), n, out->floatChannelData(0));
  ready_.erase(ready_.begin(), ready_.begin() + n);
  listened_ += n;
  return out;
}

std::unique_ptr<platform::PCMBuffer> EchoFilter::process(const platform::PCMBuffer& mic,
                                                         const platform::PCMBuffer* reference) {
  const uint32_t n = mic.frameLength();
  auto out = platform::PCMBuffer::make(app::workFormat(), std::max<uint32_t>(n, 1));
  const float* samples = mic.floatChannelData(0);
  if (!out || out->floatChannelData(0) == nullptr || samples == nullptr) return nullptr;
  heard_ = true;

  heldMic_.insert(heldMic_.end(), samples, samples + n);
  pendingMic_.insert(pendingMic_.end(), heldMic_.begin(), heldMic_.begin() + n);
  heldMic_.erase(heldMic_.begin(), heldMic_.begin() + n);
  const float* far = reference != nullptr ? reference->floatChannelData(0) : nullptr;
  const uint32_t given = far != nullptr ? std::min(n, reference->frameLength()) : 0;
  if (given > 0) pendingReference_.insert(pendingReference_.end(), far, far + given);
  pendingReference_.resize(pendingMic_.size(), 0.0f);
  cleanWholeFrames();

  // One frame of lag always leaves at least n cleaned samples: what is held adds up to n + lag,
  // and less than a frame of it waits uncleaned.
  out->setFrameLength(n);
  std::copy_n(cleaned_.begin(), n, out->floatChannelData(0));
  cleaned_.erase(cleaned_.begin(), cleaned_.begin() + n);
  given_ += n;
  return out;
}

std::unique_ptr<platform::PCMBuffer> EchoFilter::drain() {
  if (!heard_) return nullptr;
  const uint32_t n = lag();
  auto out = platform::PCMBuffer::make(app::workFormat(), n);
  if (!out || out->floatChannelData(0) == nullptr) return nullptr;
  // What the lookahead held back meets silence: its call samples would have come later. The
  // samples that fill no frame are cleaned in one padded with silence.
  pendingMic_.insert(pendingMic_.end(), heldMic_.begin(), heldMic_.end());
  pendingReference_.resize(pendingMic_.size(), 0.0f);
  heldMic_.assign(lookahead_, 0.0f);
  cleanWholeFrames();
  size_t padding = 0;
  if (const size_t waiting = pendingMic_.size(); waiting > 0) {
    padding = frame_ - waiting;
    pendingMic_.resize(frame_, 0.0f);
    pendingReference_.resize(frame_, 0.0f);
    cleanWholeFrames();
    cleaned_.resize(cleaned_.size() - padding);
  }
  // The listener hears what is still undecided as it is, the padding of the last frame left out.
  ready_.insert(ready_.end(), undecided_.begin(), undecided_.end());
  undecided_.clear();
  ready_.resize(ready_.size() - padding);
  given_ += n;
  out->setFrameLength(n);
  std::copy_n(cleaned_.begin(), n, out->floatChannelData(0));
  // As new: the next buffer starts one frame and the lookahead late again.
  cleaned_.assign(frame_, 0.0f);
  ready_.insert(ready_.end(), frame_, 0.0f);
  heard_ = false;
  return out;
}

}  // namespace record
