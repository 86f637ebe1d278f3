// This client beside the hub's own Python client: on the real hub, openai/whisper-tiny fetched by
// either serves the other; on the test hub, a download the Python client holds locked is waited for
// and reused, not fetched twice.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/linux/hub/hub.h"
#include "support.h"

namespace {

using namespace hubtest;
using namespace std::chrono_literals;

const std::string kWhisper = "openai/whisper-tiny";
const std::vector<std::string> kWhisperFiles = {
    "config.json", "generation_config.json", "model.safetensors",       "vocab.json",
    "merges.txt",  "added_tokens.json",      "preprocessor_config.json"};

// Runs tests/hub/check_cache.py with the hub's client; its last line of output is JSON.
nlohmann::json hubsOwnClient(const std::string& action, const fs::path& cache, const std::string& model,
                             const std::vector<std::string>& files) {
  std::vector<std::string> command = {PELLIX_HUB_PYTHON, PELLIX_CHECK_CACHE, action, cache.string(), model};
  command.insert(command.end(), files.begin(), files.end());
  Child client(command);
  // Output is read to its end before waiting, as a child blocked on a full pipe would never exit.
  const std::string output = client.readAll();
  EXPECT_EQ(client.wait(), 0) << output;
  // The search starts before the final newline, which would otherwise be found itself. For
  // "a\n{}\n", size 5, it starts at 3, finds the newline at 1 and keeps "{}\n"; with a single line
  // npos + 1 is 0, so the whole output is kept.
  const auto lastLine = output.substr(output.rfind('\n', output.size() - 2) + 1);
  return nlohmann::json::parse(lastLine);
}

hub::Settings realHub(const fs::path& cache) {
  auto settings = hub::Settings::fromEnvironment();  // the HF_HUB_* timeouts of this machine
  settings.cache = cache;
  // Overrides an HF_HUB_OFFLINE set on this machine, since these tests have to download.
  settings.offline = false;
  return settings;
}

TEST(RealHub, WhisperTinyDownloadedHereServesTheHubsOwnClient) {
  TempDir dir;
  hub::ModelRepo repo(realHub(dir.path() / "hub"), kWhisper, kWhisperFiles);
  // The cache must start empty, or the download below would prove nothing.
  ASSERT_FALSE(repo.installedSnapshot());

  hub::Progress progress;
  // Shared by both threads, hence atomic; snapshot is a plain path because it is read only after
  // the thread has been joined.
  std::atomic<bool> finished = false;
  std::vector<double> readings;
  const auto start = std::chrono::steady_clock::now();
  std::filesystem::path snapshot;
  {
    // The jthread joins at the end of this block, which is why the block exists.
    std::jthread downloader([&] {
      try {
        snapshot = repo.download(progress);
      } catch (const hub::HubError& error) {
        // Reported here because an exception that leaves a thread's function ends the whole test
        // program.
        ADD_FAILURE() << error.what();
      }
      // Set after the try block, so a HubError also ends the polling loop below.
      finished = true;
    });
    while (!finished) {
      readings.push_back(progress.fractionCompleted());
      std::this_thread::sleep_for(10ms);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The path stays empty if the download threw, and the file checks below need a real one.
  ASSERT_FALSE(snapshot.empty());
  EXPECT_EQ(repo.installedSnapshot(), snapshot);
  EXPECT_TRUE(std::is_sorted(readings.begin(), readings.end()));
  EXPECT_EQ(progress.fractionCompleted(), 1.0);
  const auto weights = fs::file_size(snapshot / "model.safetensors");
  std::printf("whisper-tiny: %.1f MB in %.2f s (%.0f MB/s), %zu progress readings\n", weights / 1e6, seconds,
              weights / 1e6 / seconds, readings.size());

  const auto config = nlohmann::json::parse(readFile(snapshot / "config.json"));
  EXPECT_EQ(config["d_model"], 384);
  // A lower bound rather than an exact size: it is enough to tell real weights from a short text
  // answer saved under their name.
  EXPECT_GT(weights, 100'000'000u);

  const auto found = hubsOwnClient("lookup", dir.path() / "hub", kWhisper, kWhisperFiles);
  for (const auto& file : kWhisperFiles) {
    // Stops here on a null, since get<std::string>() on the next line would throw.
    ASSERT_TRUE(found[file].is_string()) << file << " not found by the hub's client";
    // Both clients must arrive at the same path, not merely at equal content.
    EXPECT_EQ(fs::path(found[file].get<std::string>()), snapshot / file);
  }
}

TEST(RealHub, WhisperTinyDownloadedByTheHubsOwnClientServesThisOne) {
  TempDir dir;
  std::vector<std::string> files;  // the small ones, to keep the test quick
  for (const auto& file : kWhisperFiles)
    if (file != "model.safetensors") files.push_back(file);
  // The JSON result is not needed; a client that exits with an error fails the test inside the
  // helper.
  hubsOwnClient("fetch", dir.path() / "hub", kWhisper, files);

  // Nothing listens at this endpoint: the model must come from the cache alone.
  auto settings = realHub(dir.path() / "hub");
  settings.endpoint = deadEndpoint();
  hub::ModelRepo repo(settings, kWhisper, files);
  const auto snapshot = repo.installedSnapshot();
  ASSERT_TRUE(snapshot);
  hub::Progress progress;
  // With no server to ask, download() can only return the snapshot already found.
  EXPECT_EQ(repo.download(progress), *snapshot);
  EXPECT_EQ(nlohmann::json::parse(readFile(*snapshot / "config.json"))["d_model"], 384);
}

TEST(HubsOwnClient, ItsLockedDownloadIsWaitedForAndReused) {
  FakeHub hub(nlohmann::json{{"throttle", 300'000}});  // the large file takes a second
  TempDir dir;
  const fs::path cache = dir.path() / "hub";
  const std::string model = "test-org/tiny-model";
  // Python fetches weights.bin alone, so config.json is left for this client and the request
  // counts below can tell who fetched what.
  Child python({PELLIX_HUB_PYTHON, PELLIX_CHECK_CACHE, "fetch", cache.string(), model, "weights.bin"},
               {"HF_ENDPOINT=" + hub.endpoint(), "HF_HUB_OFFLINE=0", "HF_HUB_DISABLE_TELEMETRY=1"});

  hub::Settings settings;
  settings.endpoint = hub.endpoint();
  settings.cache = cache;
  hub::ModelRepo repo(settings, model, {"config.json", "weights.bin"});
  bool seen = false;
  // The download below may start only once the lock has been seen; started earlier, it could take
  // the lock first and never have to wait. The deadline keeps a client that fails at once from
  // hanging the test.
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !seen && std::chrono::steady_clock::now() < deadline;) {
    seen = repo.downloading();
    std::this_thread::sleep_for(5ms);
  }
  // The streamed part is evaluated only on failure, so Python's output is not consumed when the
  // lock was seen.
  ASSERT_TRUE(seen) << "the Python client never held a lock: " << python.readAll();

  hub::Progress progress;
  const auto snapshot = repo.download(progress);
  EXPECT_EQ(python.wait(), 0) << python.readAll();
  // Python's own GET is the single one allowed, so this client must have used the blob it waited
  // for.
  EXPECT_EQ(hub.gets("/_storage/").size(), 1u) << "the large file was fetched twice";
  EXPECT_EQ(hub.gets("/resolve/main/config.json").size(), 1u);
  EXPECT_EQ(sha256Of(snapshot / "weights.bin"), hub.file(model, "weights.bin")["sha256"]);
  EXPECT_EQ(sha256Of(snapshot / "config.json"), hub.file(model, "config.json")["sha256"]);
  EXPECT_EQ(repo.installedSnapshot(), snapshot);
}

}  // namespace
