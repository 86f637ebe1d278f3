#include "record/echo_filter.h"

#include <algorithm>

#include "process/globals.h"

namespace record {

EchoFilter::EchoFilter(std::unique_ptr<platform::EchoCanceller> canceller)
    : canceller_(std::move(canceller)),
      frame_(canceller_->frameLength()),
      cleaned_(frame_, 0.0f),
      frameMic_(frame_),
      frameReference_(frame_) {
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
  }
  pendingMic_.erase(pendingMic_.begin(), pendingMic_.begin() + long(at));
  pendingReference_.erase(pendingReference_.begin(), pendingReference_.begin() + long(at));
}

std::unique_ptr<platform::PCMBuffer> EchoFilter::process(const platform::PCMBuffer& mic,
                                                         const platform::PCMBuffer* reference) {
  const uint32_t n = mic.frameLength();
  auto out = platform::PCMBuffer::make(app::workFormat(), std::max<uint32_t>(n, 1));
  const float* samples = mic.floatChannelData(0);
  if (!out || out->floatChannelData(0) == nullptr || samples == nullptr) return nullptr;
  heard_ = true;

  pendingMic_.insert(pendingMic_.end(), samples, samples + n);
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
  return out;
}

std::unique_ptr<platform::PCMBuffer> EchoFilter::drain() {
  if (!heard_) return nullptr;
  auto out = platform::PCMBuffer::make(app::workFormat(), frame_);
  if (!out || out->floatChannelData(0) == nullptr) return nullptr;
  // The samples that fill no frame are cleaned in one padded with silence.
  const size_t waiting = pendingMic_.size();
  if (waiting > 0) {
    pendingMic_.resize(frame_, 0.0f);
    pendingReference_.resize(frame_, 0.0f);
    cleanWholeFrames();
    cleaned_.resize(cleaned_.size() - (frame_ - waiting));
  }
  out->setFrameLength(frame_);
  std::copy_n(cleaned_.begin(), frame_, out->floatChannelData(0));
  // As new: the next buffer starts one frame late again.
  cleaned_.assign(frame_, 0.0f);
  heard_ = false;
  return out;
}

}  // namespace record
