// Another process needing a model: downloads it from ENDPOINT into CACHE and prints "ok SNAPSHOT" or
// "error MESSAGE". Used by the tests that need two processes at once.
//   hub_fetch ENDPOINT CACHE MODEL FILE...
#include <cstdio>

#include "platform/linux/hub/hub.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  hub::Settings settings;
  settings.endpoint = argv[1];
  settings.cache = argv[2];
  try {
    hub::ModelRepo repo(settings, argv[3], std::vector<std::string>(argv + 4, argv + argc));
    hub::Progress progress;
    const auto snapshot = repo.download(progress);
    std::printf("ok %s\n", snapshot.c_str());
    return 0;
  } catch (const hub::HubError& error) {
    std::printf("error %s\n", error.what());
    return 1;
  }
}
