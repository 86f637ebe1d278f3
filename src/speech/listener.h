#pragma once
// One live transcription of one stream of sound: buffers heard in the work format from any one
// thread are queued for the analyzer, and what it recognises comes out as "text" events tagged
// with the source.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/audio.h"
#include "platform/speech.h"

namespace speech {

class Listener {
 public:
  // Builds the transcriber (installing its model when missing), the analyzer, the converter to
  // the analyzer's format and the input queue. Ends the process with an error event when any of
  // them can't be had. The listener may hear from here on; buffers wait in the queue.
  static std::shared_ptr<Listener> make(std::optional<std::string> source);

  // Readies the analyzer and starts the results reader; ends the process when speech can't start.
  void prepare();
  // Starts analysing what has been and will be heard; returns at once. A failing analysis is an
  // error event and the process goes on; from then on what is heard is dropped.
  void start();
  // Converts and queues one buffer in the work format. Never waits; after `finish` began the buffer
  // is discarded. Called from one thread at a time.
  void hear(const platform::PCMBuffer& buffer);
  // Ends the input and returns once every text event of this listener has been written.
  void finish();
  // The buffers heard and not yet taken by the analyzer.
  std::size_t waiting() const { return queue->size(); }

  const std::optional<std::string> source;
  const std::string locale;

 private:
  Listener(std::optional<std::string> source, std::string locale, std::shared_ptr<Transcriber> transcriber,
           std::shared_ptr<Analyzer> analyzer, platform::AudioFormat format,
           std::unique_ptr<platform::AudioConverter> toAnalyzer);

  std::shared_ptr<Transcriber> transcriber;
  std::shared_ptr<Analyzer> analyzer;
  platform::AudioFormat format;
  std::unique_ptr<platform::AudioConverter> toAnalyzer;
  // Both ends of the unbounded input queue: `hear` pushes, the analyzer pops, `finish` ends it.
  std::shared_ptr<InputSequence> queue;
  std::optional<std::jthread> reader;
  std::optional<std::jthread> analyzing;
};

}  // namespace speech
