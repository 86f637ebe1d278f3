#pragma once

#include <string>

namespace whisper {

struct Options {
  // A language code the model has (Model::languages()); decoding is forced to it and to
  // transcription, never translation.
  std::string language = "en";
  // OpenBLAS threads; 0 leaves OpenBLAS's own choice. OpenBLAS keeps one thread count for
  // the whole process, so the last transcriber constructed sets it for every other.
  int threads = 0;
  // When set, each window (live: each decode of an utterance) is decoded in the language it is
  // spoken in, and `language` is only the likeliest: a close call goes to it.
  bool detectLanguage = false;
};

// Sets OpenBLAS's thread count for the whole process (0 leaves it), for a caller that runs
// several transcribers and changes how many run at once.
void setThreads(int threads);

}  // namespace whisper
