/*
 * Gets a transcriber's model installed before it is used, and puts model states into words.
 * ensureAssets runs the download on the calling thread while a second thread polls its progress
 * and emits events. The two share only the request, held by shared_ptr, so the reporter can safely
 * outlast the call.
 */
#include "speech/model_assets.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "process/event_stream.h"

namespace speech {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(400);

// Reports the download's fraction whenever its rounded value changed, every 0.4 s, until stopped.
void reportProgress(std::stop_token stop, std::shared_ptr<AssetInstallationRequest> request) {
  std::mutex mutex;
  std::condition_variable_any wake;
  // No fraction is negative, so the first reading is reported even when it is 0.
  double lastReported = -1;
  while (!stop.stop_requested()) {
    const double fraction = app::round2(request->progress().fractionCompleted());
    if (fraction != lastReported) {
      app::emit({{"event", std::string("downloading")}, {"fraction", fraction}});
      lastReported = fraction;
    }
    std::unique_lock lock(mutex);
    // The predicate never holds, so the wait ends after 400 ms or as soon as a stop is requested.
    // The mutex guards no data; the wait just needs a lock.
    wake.wait_for(lock, stop, kPollInterval, [] { return false; });
  }
}

}  // namespace

std::string assetWord(AssetStatus status) {
  switch (status) {
    case AssetStatus::downloading: return "downloading";
    case AssetStatus::supported: return "supported";
    case AssetStatus::installed: return "installed";
    default: return "unsupported";
  }
}

void ensureAssets(const std::shared_ptr<Transcriber>& transcriber) {
  auto& engine = speechEngine();
  if (engine.status({transcriber}) == AssetStatus::installed) return;

  std::shared_ptr<AssetInstallationRequest> request;
  try {
    request = engine.assetInstallationRequest({transcriber});
  } catch (const std::exception& error) {
    app::fail(std::string("The speech model couldn't be downloaded: ") + error.what());
  }
  if (!request) return;

  // std::jthread passes its own stop token as the first argument, which is what request_stop below
  // acts on.
  std::jthread progress(reportProgress, request);
  try {
    request->downloadAndInstall();
  } catch (const std::exception& error) {
    app::fail(std::string("The speech model couldn't be downloaded: ") + error.what());
  }
  // Cancel the reporter without waiting for it: it holds the request it reads.
  progress.request_stop();
  // Without this the jthread's destructor would join and hold up the caller.
  progress.detach();
}

}  // namespace speech
