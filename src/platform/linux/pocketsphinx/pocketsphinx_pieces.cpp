#include "platform/linux/pocketsphinx/pocketsphinx_pieces.h"

#include <algorithm>
#include <span>
#include <utility>

#include "platform/speech.h"

namespace pocketsphinx {
namespace {

constexpr int64_t kBlock = int64_t(Decoder::kBlockSamples);
constexpr int64_t seconds(double s) { return int64_t(s * Decoder::kSampleRate); }

// The front end's noise estimate forgets its start within a few seconds; 15 s of the sound before
// a piece leave no trace of it in the words (10 s were enough on the librivox recordings).
constexpr int64_t kWarmUpBlocks = (seconds(15) + kBlock - 1) / kBlock;
// A piece grows to its target, then ends at the next end of an utterance.
constexpr int64_t kShortestTarget = seconds(4);
constexpr int64_t kLongestTarget = seconds(30);
// Speech or noise without a pause this long is cut at its quietest block boundary past kQuietFrom.
constexpr int64_t kQuietFrom = seconds(30);
constexpr int64_t kLongestPiece = seconds(60);
// Pieces gathered ahead of the decoders (waiting, decoding, or holding words back), per decoder:
// enough to keep them busy, few enough that memory doesn't grow with the sound.
constexpr size_t kPiecesAheadPerDecoder = 2;
// A decoder costs about 0.3 s to load: one is worth loading for every 12 s of sound (some 3 s of
// decoding), when the pieces' length is left to the sound's.
constexpr int64_t kSoundPerDecoder = seconds(12);
// A decoder looks whether to stop after this many samples.
constexpr size_t kStopCheckSamples = 8 * Decoder::kBlockSamples;

double energy(const int16_t* samples, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
  return sum;
}

}  // namespace

void PieceAnalysis::InOrder::deliver(size_t piece, Hypothesis words) {
  std::lock_guard lock(mutex_);
  if (piece == next_) {
    deliver_(std::move(words));
  } else {
    held_[piece].words.push_back(std::move(words));
  }
}

size_t PieceAnalysis::InOrder::complete(size_t piece) {
  std::lock_guard lock(mutex_);
  held_[piece].complete = true;
  size_t passed = 0;
  for (auto found = held_.find(next_); found != held_.end(); found = held_.find(next_)) {
    for (auto& words : found->second.words) deliver_(std::move(words));
    found->second.words.clear();
    if (!found->second.complete) break;  // its later words go straight through
    held_.erase(found);
    ++next_;
    ++passed;
  }
  return passed;
}

size_t PieceAnalysis::decodersWorthLoading(const PieceOptions& options, int64_t expectedSamples) {
  if (options.pieceSeconds > 0 || expectedSamples <= 0) return options.decoders;
  return std::clamp<size_t>(size_t(expectedSamples / kSoundPerDecoder), 1, std::max<size_t>(options.decoders, 1));
}

PieceAnalysis::PieceAnalysis(std::unique_ptr<Decoder> first, LoadDecoder load, PieceOptions options,
                             int64_t expectedSamples, Delivery deliver)
    : load_(std::move(load)),
      options_(std::move(options)),
      expectedSamples_(expectedSamples),
      decoders_(decodersWorthLoading(options_, expectedSamples)),
      inOrder_(std::move(deliver)),
      follower_(load_(Decoder::Search::frontEndOnly)),
      first_(std::move(first)) {
  pieceNormalisation_ = previousNormalisation_ = follower_->normalisation();
}

PieceAnalysis::~PieceAnalysis() { stopAll(); }

void PieceAnalysis::stopAll() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  room_.notify_all();
  threads_.clear();  // joins
}

void PieceAnalysis::take(const int16_t* samples, size_t count) {
  while (count > 0) {
    // Whole blocks of the sound go to the follower as they complete, as the single pass takes them.
    const size_t room = size_t(kBlock - (position_ - followed_));
    const size_t part = std::min(count, room);
    history_.insert(history_.end(), samples, samples + part);
    position_ += int64_t(part);
    samples += part;
    count -= part;
    if (position_ - followed_ == kBlock) followBlock();
  }
}

void PieceAnalysis::followBlock() {
  const int16_t* block = history_.data() + (followed_ - historyStart_);
  const int64_t ended = follower_->utterancesEnded(), restarts = follower_->streamRestarts();
  follower_->process(block, size_t(kBlock), [](Hypothesis) {});
  followed_ += kBlock;
  const int64_t at = followed_;
  const int64_t length = at - pieceStart_;
  const double blockEnergy = energy(block, size_t(kBlock));

  if (follower_->streamRestarts() != restarts) {
    cut(at, follower_->normalisation(), true);
  } else if (follower_->utterancesEnded() != ended && length >= pieceTarget()) {
    cut(at, follower_->normalisation(), false);
  } else if (length >= kLongestPiece) {
    if (quietest_.at > pieceStart_) {
      const Quiet quiet = std::move(quietest_);
      cut(quiet.at, quiet.normalisation, false);
    } else {
      cut(at, follower_->normalisation(), false);
    }
  } else if (length - kBlock >= kQuietFrom) {
    // The boundary before this block, between two blocks as quiet as can be.
    const double score = previousEnergy_ + blockEnergy;
    if (quietest_.at <= pieceStart_ || score < quietest_.score) {
      quietest_ = {at - kBlock, score, previousNormalisation_};
    }
  }
  previousEnergy_ = blockEnergy;
  previousNormalisation_ = follower_->normalisation();
}

int64_t PieceAnalysis::pieceTarget() const {
  if (options_.pieceSeconds > 0) return std::max<int64_t>(seconds(options_.pieceSeconds), 1);
  // Short first pieces set every decoder to work (and the first words out) soon after it loads.
  if (pieces_ < decoders_) return kShortestTarget;
  if (expectedSamples_ <= 0) return kLongestTarget;
  // Two pieces for each decoder in what remains, so that the last ones are short.
  const int64_t remaining = std::max<int64_t>(expectedSamples_ - pieceStart_, 0);
  return std::clamp<int64_t>(remaining / int64_t(2 * decoders_), kShortestTarget, kLongestTarget);
}

void PieceAnalysis::cut(int64_t at, const Normalisation& normalisation, bool freshStream) {
  if (freshStream) freshStreamAt_ = at;
  if (at == pieceStart_) {  // a stream restart right at a cut: nothing to pass on yet
    pieceNormalisation_ = normalisation;
    warmUpStart_ = at;
    return;
  }
  Piece piece;
  piece.index = pieces_++;
  piece.origin = warmUpStart_;
  const auto offset = [&](int64_t sample) { return history_.begin() + std::ptrdiff_t(sample - historyStart_); };
  piece.warmUp.assign(offset(warmUpStart_), offset(pieceStart_));
  piece.samples.assign(offset(pieceStart_), offset(at));
  piece.normalisation = std::move(pieceNormalisation_);
  push(std::move(piece));

  pieceStart_ = at;
  pieceNormalisation_ = normalisation;
  // Cuts fall on block boundaries, so whole blocks before one keep the single pass's framing.
  warmUpStart_ = std::max(freshStreamAt_, at - kWarmUpBlocks * kBlock);
  history_.erase(history_.begin(), offset(warmUpStart_));
  historyStart_ = warmUpStart_;
  quietest_ = {};
}

void PieceAnalysis::push(Piece piece) {
  std::unique_lock lock(mutex_);
  const size_t ahead = kPiecesAheadPerDecoder * decoders_;
  room_.wait(lock, [&] { return stop_ || inFlight_ < ahead; });
  if (failure_) std::rethrow_exception(failure_);
  if (stop_) return;
  queue_.push_back(std::move(piece));
  ++inFlight_;
  const bool another = queue_.size() > idle_ && threads_.size() < decoders_;
  lock.unlock();
  work_.notify_one();
  if (another) threads_.emplace_back([this, decoder = std::move(first_)]() mutable { work(std::move(decoder)); });
}

std::unique_ptr<Decoder> PieceAnalysis::finish() {
  // The rest is the last piece: its final utterance stays open for the analyzer's finalize.
  Piece last;
  last.index = pieces_++;
  last.origin = pieceStart_;
  last.samples.assign(history_.begin() + std::ptrdiff_t(pieceStart_ - historyStart_), history_.end());
  last.normalisation = std::move(pieceNormalisation_);
  last.last = true;
  // Its warm-up, as any piece's, unless there is nothing to decode after it.
  if (!last.samples.empty() && warmUpStart_ < pieceStart_) {
    last.origin = warmUpStart_;
    last.warmUp.assign(history_.begin(), history_.begin() + std::ptrdiff_t(pieceStart_ - historyStart_));
  }
  history_.clear();
  historyStart_ = position_;
  push(std::move(last));
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  work_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
  return std::move(last_);
}

void PieceAnalysis::work(std::unique_ptr<Decoder> decoder) {
  try {
    if (!decoder) decoder = load_(Decoder::Search::words);
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        work_.wait(lock, [&] { return stop_ || closed_ || !queue_.empty(); });
        --idle_;
        if (stop_ || queue_.empty()) return;
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      decode(*decoder, piece);
      if (piece.last) {
        std::lock_guard lock(mutex_);
        last_ = std::move(decoder);
        return;
      }
    }
  } catch (...) {
    fail(std::current_exception());
  }
}

void PieceAnalysis::decode(Decoder& decoder, Piece& piece) {
  decoder.startPiece(piece.origin, piece.warmUp, piece.normalisation);
  piece.warmUp = {};
  const Decoder::Delivery words = [&](Hypothesis said) { inOrder_.deliver(piece.index, std::move(said)); };
  const std::span<const int16_t> samples = piece.samples;
  for (size_t at = 0; at < samples.size(); at += kStopCheckSamples) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    const size_t count = std::min(kStopCheckSamples, samples.size() - at);
    decoder.process(samples.data() + at, count, words);
  }
  if (!piece.last) decoder.finish(words);
  if (options_.pieceDecoded) options_.pieceDecoded(piece.index);
  const size_t passed = inOrder_.complete(piece.index);
  if (passed > 0) {
    {
      std::lock_guard lock(mutex_);
      inFlight_ -= passed;
    }
    room_.notify_all();
  }
}

void PieceAnalysis::fail(std::exception_ptr failure) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(failure);
    stop_ = true;
  }
  work_.notify_all();
  room_.notify_all();
}

}  // namespace pocketsphinx
