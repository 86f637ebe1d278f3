/*
 * Turns a stream of samples into timed segments, either window by window on the caller's thread or
 * piece by piece on several decoder threads. In the threaded form the pushing thread fills a
 * piece, cuts it at a pause, numbers it and queues it; a decoder thread takes the lowest number
 * queued, decodes it and hands out the pieces that are next in order. A piece's state says which
 * thread may touch its contents. mutex_ guards the states, the counters and the first error, and
 * one condition variable announces their changes.
 */
#include "long_form.h"

#include "kernels.h"
#include "transcript.h"

#include <algorithm>

namespace whisper {

namespace {

// A cut is looked for after this: a piece shorter than 20 s gives the model less of the speech
// around a sentence than a window has, and loses words (base, long readings with pauses: 26.0 %
// WER from 20 s on, 27.8 % from 10 s on).
constexpr std::size_t kShortestPiece = kSampleRate * 20;

}  // namespace

// The model is copied into transcriber_, not moved, because the same call also reads *model and
// the order in which arguments are evaluated is not fixed.
LongForm::LongForm(std::shared_ptr<const Model> model, Options options, std::function<void(const Segment&)> onSegment)
    : onSegment_(std::move(onSegment)),
      transcriber_(model, languageTokenOf(*model, options.language), nullptr, options.detectLanguage) {
  kernels::setBlasThreads(options.threads);
  window_.reserve(kWindowSamples);
}

// With 470000 samples held and 25000 pushed, 10000 fill the window, it is decoded, and the other
// 15000 follow what it left. The loop relies on a full window settling at least one sample:
// otherwise take stays 0 and it never ends.
void LongForm::push(std::span<const float> samples) {
  while (!samples.empty()) {
    const std::size_t take = std::min(samples.size(), kWindowSamples - window_.size());
    window_.insert(window_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    silenceNonFinite(std::span(window_).last(take));
    samples = samples.subspan(take);
    if (window_.size() == kWindowSamples) decodeWindow();
  }
}

// One decode may settle just a part of what is left, hence the loop; with nothing held it does
// nothing.
void LongForm::finish() {
  while (!window_.empty()) decodeWindow();
}

void LongForm::decodeWindow() {
  segments_.clear();
  const std::size_t drop = transcriber_.transcribe(window_, windowStart_, segments_);
  // Segments go out before the window moves on, so a callback that throws leaves window_ and
  // windowStart_ unchanged.
  for (const Segment& s : segments_) onSegment_(s);
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
  // Kept equal to the stream position of window_[0]: dropping 400000 of 480000 samples leaves 5 s
  // and moves the start 25 s on.
  windowStart_ += static_cast<long long>(drop);
}

ParallelLongForm::ParallelLongForm(std::shared_ptr<const Model> model, Options options, int decoders,
                                   std::function<void(const Segment&)> onSegment, int together)
    : onSegment_(std::move(onSegment)),
      model_(std::move(model)),
      language_(languageTokenOf(*model_, options.language)),
      detectLanguage_(options.detectLanguage) {
  kernels::setBlasThreads(options.threads);
  decoders = std::max(decoders, 1);
  together = std::clamp(together, 1, Decoder::kMaxTogether);
  // Rounded up, so that the last group may be smaller: 5 decoders, 2 together, make 3 groups.
  if (together > 1)
    for (int g = 0; g < (decoders + together - 1) / together; ++g)
      groups_.push_back(std::make_unique<StepGroup>(model_));
  // This size is the limit cut() checks before it starts another thread. A slot stays null until
  // its decoder has built its transcriber.
  transcribers_.resize(static_cast<std::size_t>(decoders));
  threads_.reserve(static_cast<std::size_t>(decoders));
  // One being filled, one waiting for each decoder, one decoding on each.
  for (int i = 0; i < 2 * decoders + 1; ++i) {
    auto piece = std::make_unique<Piece>();
    piece->samples.reserve(kWindowSamples);
    piece->segments.reserve(32);
    pieces_.push_back(std::move(piece));
  }
}

// Called with mutex_ held. The decoder counts as idle before its thread runs, so the next cut()
// does not start another for the same piece. The transcriber is built without the lock, and a
// failure there takes the count back.
void ParallelLongForm::startDecoder(std::size_t index) {
  ++idle_;
  StepGroup* group = groups_.empty() ? nullptr : groups_[index % groups_.size()].get();
  threads_.emplace_back([this, index, group](std::stop_token stop) {
    try {
      auto transcriber = std::make_unique<WindowTranscriber>(model_, language_, group, detectLanguage_);
      const std::lock_guard lock(mutex_);
      transcribers_[index] = std::move(transcriber);
    } catch (...) {
      const std::lock_guard lock(mutex_);
      --idle_;
      fail();
      return;
    }
    work(stop, *transcribers_[index], group);
  });
}

// Every thread is asked to stop before clear() joins the first. Queued pieces are left undecoded,
// but one being decoded is finished and may still reach onSegment_ while the destructor waits.
ParallelLongForm::~ParallelLongForm() {
  for (auto& t : threads_) t.request_stop();
  changed_.notify_all();
  threads_.clear();
}

void ParallelLongForm::fail() {
  if (!error_) error_ = std::current_exception();
  changed_.notify_all();
}

// error_ is never cleared, so after a failure every later push() and finish() throws it again.
void ParallelLongForm::rethrow() {
  if (error_) std::rethrow_exception(error_);
}

// Needs mutex_ held through lock, which is released during the wait so that decoders can finish
// and free a piece.
ParallelLongForm::Piece* ParallelLongForm::freePiece(std::unique_lock<std::mutex>& lock) {
  Piece* found = nullptr;
  changed_.wait(lock, [&] {
    if (error_) return true;
    for (auto& p : pieces_)
      if (p->state == Piece::State::free) return (found = p.get()) != nullptr;
    return false;
  });
  // An error ends the wait with found still null; throwing here keeps the lines below from using
  // it.
  rethrow();
  found->state = Piece::State::filling;
  found->samples.clear();
  found->segments.clear();
  return found;
}

void ParallelLongForm::push(std::span<const float> samples) {
  std::unique_lock lock(mutex_);
  rethrow();
  while (!samples.empty()) {
    if (filling_ == nullptr) {
      filling_ = freePiece(lock);
      filling_->start = streamPosition_;
    }
    const std::size_t take = std::min(samples.size(), kWindowSamples - filling_->samples.size());
    filling_->samples.insert(filling_->samples.end(), samples.begin(),
                             samples.begin() + static_cast<std::ptrdiff_t>(take));
    silenceNonFinite(std::span(filling_->samples).last(take));
    samples = samples.subspan(take);
    streamPosition_ += static_cast<long long>(take);
    if (filling_->samples.size() == kWindowSamples) {
      // cut() locks mutex_ itself, so holding it here would deadlock. Afterwards filling_ is null
      // or already holds the sound after the cut, and the loop takes either.
      lock.unlock();
      cut(false);
      lock.lock();
    }
  }
}

void ParallelLongForm::cut(bool all) {
  std::unique_lock lock(mutex_);
  Piece* piece = filling_;
  filling_ = nullptr;
  if (piece == nullptr) return;
  if (!all) {
    // The sound after the cut begins the next piece.
    lock.unlock();
    // Analysed without the lock so that decoders go on meanwhile; no other thread touches a piece
    // in state filling.
    cutter_.analyse(piece->samples);
    const std::size_t at = pauseCut(cutter_, kShortestPiece, piece->samples.size());
    lock.lock();
    if (at < piece->samples.size()) {
      filling_ = freePiece(lock);
      filling_->start = piece->start + static_cast<long long>(at);
      // Copied out before the resize below drops it. A cut at 400000 of 480000 leaves 25 s here
      // and starts the next piece with 80000 samples.
      filling_->samples.assign(piece->samples.begin() + static_cast<std::ptrdiff_t>(at), piece->samples.end());
      piece->samples.resize(at);
    }
  }
  // An empty piece takes no sequence number, as deliver() and finish() count on each number being
  // delivered.
  if (piece->samples.empty()) {
    piece->state = Piece::State::free;
    return;
  }
  piece->sequence = nextSequence_++;
  piece->state = Piece::State::queued;
  const auto queued = static_cast<std::size_t>(
      std::count_if(pieces_.begin(), pieces_.end(), [](const auto& p) { return p->state == Piece::State::queued; }));
  // The count includes the piece just queued: 2 queued with 1 decoder idle start another, 1 queued
  // with 1 idle does not.
  if (queued > idle_ && threads_.size() < transcribers_.size()) startDecoder(threads_.size());
  changed_.notify_all();
}

void ParallelLongForm::finish() {
  cut(true);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return error_ || nextDelivery_ == nextSequence_; });
  rethrow();
}

int ParallelLongForm::windows() const {
  const std::lock_guard lock(mutex_);
  int total = 0;
  for (const auto& t : transcribers_) total += t ? t->windows() : 0;
  return total;
}

int ParallelLongForm::decoders() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(threads_.size());
}

// Needs no mutex_ to walk groups_, which is filled in the constructor and not changed after.
long long ParallelLongForm::sharedSteps() const {
  long long shared = 0;
  for (const auto& g : groups_) shared += g->shared();
  return shared;
}

long long ParallelLongForm::pieces() const {
  const std::lock_guard lock(mutex_);
  return nextSequence_;
}

void ParallelLongForm::work(std::stop_token stop, WindowTranscriber& transcriber, StepGroup* group) {
  std::unique_lock lock(mutex_);
  while (true) {
    Piece* piece = nullptr;
    // The oldest piece goes first: a later one finished early would keep its buffer until the
    // earlier ones are out.
    changed_.wait(lock, stop, [&] {
      for (auto& p : pieces_)
        if (p->state == Piece::State::queued && (piece == nullptr || p->sequence < piece->sequence)) piece = p.get();
      return piece != nullptr;
    });
    if (stop.stop_requested()) return;
    --idle_;
    piece->state = Piece::State::decoding;
    lock.unlock();
    try {
      // While it holds a piece the decoder is waited for by the others of its group:
      // it is encoding or stepping on their core, never idle.
      const StepGroup::Member member(group);
      const std::span<const float> sound(piece->samples);
      // As a one-pass transcription of this piece alone: what the decoder's pieces before said
      // would make the text depend on which decoder took which piece.
      transcriber.restart();
      // Each call returns how much it settled and the next starts there, with the piece's own
      // start added so that times count from the start of the stream.
      for (std::size_t at = 0; at < sound.size();)
        at += transcriber.transcribe(sound.subspan(at), piece->start + static_cast<long long>(at), piece->segments);
    } catch (...) {
      lock.lock();
      fail();
      return;
    }
    lock.lock();
    piece->state = Piece::State::done;
    ++idle_;
    deliver(lock);
  }
}

// A thread may hand out pieces others decoded. If piece 3 is done before 2, its thread finds
// nothing to deliver and leaves; the one that finishes 2 delivers 2 and then 3.
void ParallelLongForm::deliver(std::unique_lock<std::mutex>& lock) {
  // Taking the delivery lock first keeps two threads from handing out pieces out of order.
  lock.unlock();
  const std::lock_guard delivering(delivery_);
  lock.lock();
  while (true) {
    Piece* next = nullptr;
    for (auto& p : pieces_)
      if (p->state == Piece::State::done && p->sequence == nextDelivery_) next = p.get();
    if (next == nullptr) return;
    lock.unlock();
    try {
      for (const Segment& s : next->segments) onSegment_(s);
    } catch (...) {
      lock.lock();
      fail();
      return;
    }
    lock.lock();
    next->segments.clear();
    next->state = Piece::State::free;
    // Moved on after the callbacks have returned, so finish() can't return while a segment is
    // still being handed out.
    ++nextDelivery_;
    changed_.notify_all();
  }
}

}  // namespace whisper
