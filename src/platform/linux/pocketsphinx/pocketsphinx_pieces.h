#pragma once
// A sound file decoded by several PocketSphinx decoders at once. A front-end-only decoder follows
// the stream on the reader's thread and finds the ends of utterances exactly where a single pass
// would; the sound is cut there into pieces, and each piece is decoded on a decoder of its own
// that first hears the seconds before it (for the noise its front end learns) and starts from the
// normalisation the single pass had there. So each piece is heard as the single pass hears it,
// and the words come out in time order, each as soon as everything before it is out.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/pocketsphinx/pocketsphinx_decoder.h"

namespace pocketsphinx {

struct PieceOptions {
  size_t decoders = 2;
  // How long a piece grows before it ends at the next end of an utterance; 0 chooses from the
  // sound's length, so that pieces shrink towards its end and the decoders finish together.
  double pieceSeconds = 0;
  // Called on a decoder's thread once a piece's words are all out of its decoder, before they are
  // passed on; tests hold a piece back with it.
  std::function<void(size_t piece)> pieceDecoded;
};

class PieceAnalysis {
 public:
  using LoadDecoder = std::function<std::unique_ptr<Decoder>(Decoder::Search)>;
  // Called one at a time, in time order, from any thread.
  using Delivery = std::function<void(Hypothesis)>;

  // How many decoders a sound of `expectedSamples` (0: unknown) is worth: loading one costs about
  // as much as decoding a few seconds, so a short sound gets fewer than `options` allows.
  static size_t decodersWorthLoading(const PieceOptions& options, int64_t expectedSamples);

  // `first` is a fresh decoder with words; `load` makes the others (on their own threads) and the
  // front-end follower (here). `expectedSamples` is the sound's length, 0 when unknown. Throws
  // speech::SpeechError.
  PieceAnalysis(std::unique_ptr<Decoder> first, LoadDecoder load, PieceOptions options, int64_t expectedSamples,
                Delivery deliver);
  // Stops the decoders and waits for them.
  ~PieceAnalysis();
  PieceAnalysis(const PieceAnalysis&) = delete;
  PieceAnalysis& operator=(const PieceAnalysis&) = delete;

  // The next samples of the sound; waits while enough pieces are ahead of the decoders. Throws the
  // first failure of a decoder (speech::SpeechError).
  void take(const int16_t* samples, size_t count);
  // The sound has ended: waits for every piece and returns the decoder of the last one, whose
  // final utterance is still open (its finish() delivers it). Throws speech::SpeechError.
  std::unique_ptr<Decoder> finish();

  int64_t samplesTaken() const { return position_; }

 private:
  struct Piece {
    size_t index = 0;
    int64_t origin = 0;  // the sound's sample where warmUp, or else samples, begins
    std::vector<int16_t> warmUp;
    std::vector<int16_t> samples;
    Normalisation normalisation;  // the single pass's where samples begin
    bool last = false;
  };

  // Passes words on in the order of their pieces.
  class InOrder {
   public:
    explicit InOrder(Delivery deliver) : deliver_(std::move(deliver)) {}
    void deliver(size_t piece, Hypothesis words);
    // The piece has all its words; returns how many pieces are now passed on entirely.
    size_t complete(size_t piece);

   private:
    struct Held {
      std::vector<Hypothesis> words;
      bool complete = false;
    };
    std::mutex mutex_;
    Delivery deliver_;
    size_t next_ = 0;  // the earliest piece not passed on entirely
    std::map<size_t, Held> held_;
  };

  void followBlock();
  void cut(int64_t at, const Normalisation& normalisation, bool freshStream);
  void push(Piece piece);
  void work(std::unique_ptr<Decoder> decoder);
  void decode(Decoder& decoder, Piece& piece);
  void fail(std::exception_ptr failure);
  void stopAll();
  int64_t pieceTarget() const;

  const LoadDecoder load_;
  const PieceOptions options_;
  const int64_t expectedSamples_;
  const size_t decoders_;  // at most options_.decoders: as many as the sound's length is worth
  InOrder inOrder_;

  // The reader's side.
  std::unique_ptr<Decoder> follower_;
  std::vector<int16_t> history_;  // the sound from historyStart_ to position_
  int64_t historyStart_ = 0;
  int64_t position_ = 0;
  int64_t followed_ = 0;       // the samples the follower has had, in whole blocks
  int64_t pieceStart_ = 0;     // where the piece being gathered begins
  int64_t warmUpStart_ = 0;    // and where its warm-up does
  int64_t freshStreamAt_ = 0;  // where the single pass last started a stream: no warm-up before it
  Normalisation pieceNormalisation_;
  size_t pieces_ = 0;
  // The quietest place to cut a piece that finds no end of an utterance.
  struct Quiet {
    int64_t at = -1;
    double score = 0;
    Normalisation normalisation;
  };
  Quiet quietest_;
  double previousEnergy_ = 0;
  Normalisation previousNormalisation_;
  std::unique_ptr<Decoder> first_;  // until a decoder's thread takes it
  std::vector<std::jthread> threads_;

  // Shared with the decoders' threads.
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<Piece> queue_;
  size_t inFlight_ = 0;  // queued, being decoded, or holding words back
  size_t idle_ = 0;
  bool closed_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::unique_ptr<Decoder> last_;
};

}  // namespace pocketsphinx
