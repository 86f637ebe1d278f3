// Transcribes one sound file through the PocketSphinx backend alone, as the file mode drives it
// (FFmpeg reader, analyzeSequence, finalizeAndFinish), and prints the final texts, one a line.
// rtf.sh times it beside pocketsphinx_continuous and the tool itself.

#include <cstdio>
#include <exception>

#include "platform/audio.h"
#include "platform/linux/pocketsphinx/pocketsphinx_engine.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pocketsphinx_rtf SOUND-FILE\n");
    return 2;
  }
  try {
    auto file = platform::openSoundFile(argv[1]);
    auto engine = pocketsphinx::makeEngine();
    auto transcriber = engine->makeTranscriber("en_US", {}, {true});
    auto analyzer = engine->makeAnalyzer({transcriber});
    if (auto analysed = analyzer->analyzeSequence(*file)) {
      analyzer->finalizeAndFinish(*analysed);
    } else {
      analyzer->cancelAndFinishNow();
    }
    while (auto result = transcriber->results().pop()) std::printf("%s\n", result->text.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pocketsphinx_rtf: %s\n", error.what());
    return 1;
  }
  return 0;
}
