#pragma once

#include "model.h"
#include "options.h"
#include "speech_frames.h"
#include "window.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace whisper {

// Transcribes a stream of any length in 30-second windows, in one pass. Sound is pushed as it
// comes and at most one window (plus nothing of the pushed block) is held, so memory does not
// grow with the length. Each window is decoded with timestamps; the next window starts where
// its last complete segment ended. Segments are handed to onSegment, on the caller's thread,
// as soon as their window is decoded.
class LongForm {
 public:
  LongForm(std::shared_ptr<const Model> model, Options options, std::function<void(const Segment&)> onSegment);

  // 16 kHz mono samples in [-1, 1]; NaN and ±inf are taken as silence.
  void push(std::span<const float> samples16kMono);
  // Decodes what is left; pushes after this start a new stretch at the time reached.
  void finish();

  int windows() const { return transcriber_.windows(); }  // decoded so far

 private:
  // Decodes the window at the head of the buffer and drops what it has settled.
  void decodeWindow();

  std::function<void(const Segment&)> onSegment_;
  WindowTranscriber transcriber_;
  std::vector<float> window_;  // at most 30 s, starting at sample windowStart_
  long long windowStart_ = 0;
  std::vector<Segment> segments_;
};

// Transcribes a stream of any length on several decoders at once. The stream is cut in its
// pauses into pieces of 20 to 30 s (in each 30 s, in the middle of the longest pause without
// speech after the first 20 s, or at its quietest 0.2 s when it has none); each piece is transcribed as a
// one-pass LongForm would transcribe that stretch alone, on one of `decoders` threads, each
// with its own encoder and decoder over the one shared model. Segments come out strictly in
// time order, each as soon as every earlier one is out, handed to onSegment one at a time
// from whichever thread completed the piece. A fixed number of pieces is held (two per
// decoder and one), so memory does not grow with the length: push waits while all are taken.
// A decoder costs tens of megabytes, so one is only made when a piece is queued and no decoder
// is free to take it: a short file loads one, however many cores there are.
// With `together` above 1 the decoders form groups of that many (decoder i in group i modulo
// the number of groups, so the first ones started are each in a group of their own) whose
// token steps run together (StepGroup): a group is meant for one core. The segments do not
// depend on it.
class ParallelLongForm {
 public:
  ParallelLongForm(std::shared_ptr<const Model> model, Options options, int decoders,
                   std::function<void(const Segment&)> onSegment, int together = 1);
  ~ParallelLongForm();
  ParallelLongForm(const ParallelLongForm&) = delete;
  ParallelLongForm& operator=(const ParallelLongForm&) = delete;

  // 16 kHz mono samples in [-1, 1]; NaN and ±inf are taken as silence. Rethrows what a decoder
  // thread threw.
  void push(std::span<const float> samples16kMono);
  // Decodes what is left and returns once every segment is out; pushes after this start a
  // new stretch at the time reached. Rethrows what a decoder thread threw.
  void finish();

  int windows() const;            // decoded so far, by all decoders
  long long pieces() const;       // cut so far
  int decoders() const;           // started so far
  long long sharedSteps() const;  // token steps run together with another decoder's

 private:
  struct Piece {
    std::vector<float> samples;  // capacity of one window, never reallocated
    long long start = 0;         // first sample in the stream
    long long sequence = 0;      // order of delivery
    std::vector<Segment> segments;
    enum class State { free, filling, queued, decoding, done } state = State::free;
  };

  // Starts decoder `index` on its own thread, its memory first touched there.
  void startDecoder(std::size_t index);
  void work(std::stop_token stop, WindowTranscriber& transcriber, StepGroup* group);
  // Cuts the piece being filled at its quietest stretch and queues the part before it.
  void cut(bool all);
  Piece* freePiece(std::unique_lock<std::mutex>& lock);
  void deliver(std::unique_lock<std::mutex>& lock);
  // Keeps the first error, from inside a catch block with mutex_ held, and wakes every waiter.
  void fail();
  void rethrow();

  std::function<void(const Segment&)> onSegment_;
  std::shared_ptr<const Model> model_;
  int language_;
  bool detectLanguage_;
  std::vector<std::unique_ptr<StepGroup>> groups_;                // none when decoders step alone
  std::vector<std::unique_ptr<WindowTranscriber>> transcribers_;  // sized once; filled as decoders start
  std::vector<std::unique_ptr<Piece>> pieces_;
  Piece* filling_ = nullptr;
  SpeechFrames cutter_;  // finds the pauses of the piece being filled, on the pushing thread
  long long streamPosition_ = 0;
  long long nextSequence_ = 0;
  long long nextDelivery_ = 0;
  std::size_t idle_ = 0;  // decoders starting or waiting for a piece
  mutable std::mutex mutex_;
  std::mutex delivery_;  // held while segments are handed out, so they come one at a time
  std::condition_variable_any changed_;
  std::exception_ptr error_;
  std::vector<std::jthread> threads_;  // last: stopped and joined before the rest goes
};

}  // namespace whisper
