// The tool downloading its Whisper model as its parent sees it: pellix-listen against a hub of the
// test's own on 127.0.0.1 that serves the real whisper-tiny files, the cache in a temporary folder.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "model_download/support.h"

namespace model_download {
namespace {

using hubtest::FakeHub;
using hubtest::TempDir;
using testing_support::ChildProcess;
using namespace std::chrono_literals;

// The test hub serving whisper-tiny from the fixture's folder, with `knobs` of tests/hub/fake_hub.py.
nlohmann::json serving(nlohmann::json knobs = nlohmann::json::object()) {
  knobs["folders"] = {{kModel, WHISPER_TINY}};
  return knobs;
}

std::size_t getCount(const FakeHub& hub) { return hub.gets("").size(); }

std::string sha256Of(const FakeHub& hub, const std::string& file) { return hub.file(kModel, file)["sha256"]; }

// What the hub's cache must hold once the model is installed: refs/main naming the hub's commit, and
// each required file a relative link to a blob with the hub's content.
void expectInstalled(const fs::path& cache, const FakeHub& hub) {
  const fs::path repo = cache / kModelFolder;
  EXPECT_EQ(hubtest::readFile(repo / "refs" / "main"), hub.commit());
  for (const auto& file : kRequiredFiles) {
    SCOPED_TRACE(file);
    const fs::path link = repo / "snapshots" / hub.commit() / file;
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::read_symlink(link).is_relative());
    EXPECT_EQ(hubtest::sha256Of(link), sha256Of(hub, file));
  }
  // Nothing partial or temporary is left beside the blobs and links.
  std::error_code error;
  for (fs::recursive_directory_iterator entry(repo, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    EXPECT_FALSE(name.starts_with(".") || name.ends_with(".incomplete")) << entry->path();
  }
}

// No snapshot link leads to a partial or damaged file (each must hold what the fixture's file holds),
// and refs/main names no incomplete snapshot.
void expectNoBadLinks(const fs::path& cache) {
  const fs::path repo = cache / kModelFolder;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(repo / "snapshots", error), end; !error && entry != end;
       entry.increment(error)) {
    if (!entry->is_symlink()) continue;
    SCOPED_TRACE(entry->path().string());
    ASSERT_TRUE(fs::is_regular_file(entry->path())) << "a link to nothing";
    EXPECT_EQ(hubtest::sha256Of(entry->path()), hubtest::sha256Of(fs::path(WHISPER_TINY) / entry->path().filename()));
  }
  EXPECT_FALSE(fs::exists(repo / "refs" / "main"));
}

// A parent's first runs on a new machine: check, then a file that needs the model, then check and the
// file again.
TEST(ModelDownload, FileModeDownloadsWithRisingProgressAndLaterRunsUseTheCache) {
  // About 3 s for the 151 MB of weights, so several of the 0.4 s polls see the transfer.
  FakeHub hub(serving({{"throttle", 50'000'000}}));
  TempDir dir;
  const auto env = toolEnvironment(hub.endpoint(), dir.path() / "hub", dir.path());

  const auto before = runTool({"check"}, env);
  EXPECT_EQ(before.lines, std::vector<std::string>{statusLine("supported")});
  EXPECT_EQ(before.exitStatus, 0);
  EXPECT_EQ(getCount(hub), 0u) << "check started a download";
  EXPECT_FALSE(fs::exists(dir.path() / "hub")) << "check wrote to the cache";
  const std::size_t checkRequests = hub.requests().size();

  const auto first = runTool({"file", kSpeech}, env);
  expectTranscribed(first);
  const auto seen = fractions(first);
  ASSERT_GE(seen.size(), 4u) << "too few polls saw the transfer";
  EXPECT_LT(seen.front(), 0.5);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << "at " << i;
  for (double fraction : seen) {
    EXPECT_GE(fraction, 0.0);
    EXPECT_LE(fraction, 1.0);
  }
  // The last poll comes at most 0.4 s (and a little scheduling) before the end of a 3 s transfer; no
  // final 1 is forced when the installation ends.
  EXPECT_GE(seen.back(), 0.75);
  for (const auto& file : kRequiredFiles) EXPECT_EQ(hub.gets("/resolve/main/" + file).size(), 1u) << file;
  EXPECT_EQ(hub.gets("/_storage/" + sha256Of(hub, "model.safetensors")).size(), 1u);
  expectInstalled(dir.path() / "hub", hub);
  std::printf("downloading fractions:");
  for (double fraction : seen) std::printf(" %.2f", fraction);
  std::printf("\nrequests: %zu by check, %zu by the download\n", checkRequests, hub.requests().size() - checkRequests);

  const std::size_t afterDownload = hub.requests().size();
  const auto after = runTool({"check"}, env);
  EXPECT_EQ(after.lines, std::vector<std::string>{statusLine("installed")});
  const auto second = runTool({"file", kSpeech}, env);
  expectTranscribed(second);
  EXPECT_TRUE(fractions(second).empty());
  EXPECT_EQ(hub.requests().size(), afterDownload) << "an installed model needs no request";
}

// A tmpfs mount undone however the test ends.
class Mount {
 public:
  Mount(const fs::path& where, const std::string& options) : where_(where) {
    fs::create_directories(where);
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) error_ = std::strerror(errno);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount() {
    if (error_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }

 private:
  fs::path where_;
  std::string error_;
};

enum class Requests { any, noGet, none };

// One way the download fails: exactly one error line that says what to do, exit status 1, nothing
// half installed, and the check still saying "supported".
struct Failure {
  std::string name;
  nlohmann::json knobs = nlohmann::json::object();
  // Parts of the description; "{endpoint}" is the hub's address, "{cache}" the cache as shown, "{size}"
  // and "{half}" the weights' size and half of it.
  std::vector<std::string> says;
  bool servesModel = true;
  bool down = false;        // nothing listens at HF_ENDPOINT
  bool fullDisk = false;    // the cache on a tmpfs of 8 MB
  bool offline = false;     // HF_HUB_OFFLINE=1
  bool resumes = false;     // the next run completes with a Range request
  bool errorAlone = false;  // no download can start, so no progress line comes before the error
  Requests requests = Requests::any;
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

const Failure kFailures[] = {
    {.name = "wrong_sha256",
     .knobs = {{"corrupt", 1}},
     .says = {"model.safetensors for openai/whisper-tiny was corrupted (its SHA-256 does not match the hub's)",
              "run again"}},
    {.name = "cut_short",
     .knobs = {{"cut", 1}},
     .says = {"model.safetensors for openai/whisper-tiny was cut short after {half} of {size} bytes",
              "run again to resume"},
     .resumes = true},
    {.name = "server_down",
     .says = {"cannot reach {endpoint} (", "check the network connection or HF_ENDPOINT"},
     .servesModel = false,
     .down = true},
    {.name = "model_not_found",
     .says = {"openai/whisper-tiny was not found on {endpoint}"},
     .servesModel = false,
     .requests = Requests::noGet},
    {.name = "full_disk",
     .says = {"no space left on the disk holding {cache}: openai/whisper-tiny needs ", " MB more",
              "free some space and run again"},
     .fullDisk = true},
    {.name = "offline_with_empty_cache",
     .says = {"openai/whisper-tiny is not in the model cache at {cache}", "unset HF_HUB_OFFLINE to download it"},
     .offline = true,
     .errorAlone = true,
     .requests = Requests::none},
};

class DownloadFailure : public testing::TestWithParam<Failure> {};

TEST_P(DownloadFailure, GivesOneErrorLineAndLeavesNoBadLink) {
  const Failure& failure = GetParam();
  TempDir dir;
  std::optional<Mount> disk;
  fs::path cache = dir.path() / "hub";
  if (failure.fullDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "a full disk is a small tmpfs, and mounting one needs root";
    disk.emplace(dir.path() / "disk", "size=8m");
    if (!disk->error().empty()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << disk->error();
    cache = dir.path() / "disk" / "hub";
  }
  FakeHub hub(failure.servesModel ? serving(failure.knobs) : failure.knobs);
  const std::string endpoint = failure.down ? hubtest::deadEndpoint() : hub.endpoint();
  auto env = toolEnvironment(endpoint, cache, dir.path());
  if (failure.offline) env["HF_HUB_OFFLINE"] = "1";

  const auto run = runTool({"file", kSpeech}, env);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.standardError, "");
  std::vector<nlohmann::json> errors;
  for (const auto& event : run.events) {
    if (event.value("event", "") == "error") {
      errors.push_back(event);
    } else {
      EXPECT_EQ(event.value("event", ""), "downloading") << event.dump();
    }
  }
  ASSERT_EQ(errors.size(), 1u);
  if (failure.errorAlone) {
    EXPECT_EQ(run.lines.size(), 1u) << run.lines.front();
  }
  EXPECT_EQ(errors[0].size(), 2u) << errors[0].dump();
  const std::string message = errors[0].value("message", "");
  EXPECT_TRUE(message.starts_with(kErrorPrefix)) << message;
  const std::string shownCache = "~/" + fs::relative(cache, dir.path()).string();
  const std::uint64_t size =
      failure.servesModel ? hub.file(kModel, "model.safetensors")["size"].get<std::uint64_t>() : 0;
  const std::map<std::string, std::string> placeholders = {{"{endpoint}", endpoint},
                                                           {"{cache}", shownCache},
                                                           {"{size}", std::to_string(size)},
                                                           {"{half}", std::to_string(size / 2)}};
  for (std::string part : failure.says) {
    for (const auto& [name, value] : placeholders)
      if (auto at = part.find(name); at != std::string::npos) part.replace(at, name.size(), value);
    EXPECT_NE(message.find(part), std::string::npos) << "\"" << part << "\" not in: " << message;
  }
  std::printf("%s: %s\n", failure.name.c_str(), message.c_str());

  if (failure.requests == Requests::none) {
    EXPECT_EQ(hub.requests().size(), 0u);
  } else if (failure.requests == Requests::noGet) {
    EXPECT_EQ(getCount(hub), 0u);
  }
  expectNoBadLinks(cache);
  const auto check = runTool({"check"}, env);
  EXPECT_EQ(check.lines, std::vector<std::string>{statusLine("supported")});
  EXPECT_EQ(check.exitStatus, 0);

  if (!failure.resumes) return;
  const auto again = runTool({"file", kSpeech}, env);
  expectTranscribed(again);
  const auto weights = hub.gets("/_storage/" + sha256Of(hub, "model.safetensors"));
  ASSERT_EQ(weights.size(), 2u);
  EXPECT_EQ(weights[1].range, "bytes=" + std::to_string(size / 2) + "-") << "the second run did not resume";
  expectInstalled(cache, hub);
}

INSTANTIATE_TEST_SUITE_P(Each, DownloadFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<Failure>& info) { return info.param.name; });

TEST(ModelDownload, TwoProcessesShareOneDownloadWhileCheckSaysDownloading) {
  FakeHub hub(serving({{"throttle", 40'000'000}}));  // about 4 s for the weights
  TempDir dir;
  const auto env = toolEnvironment(hub.endpoint(), dir.path() / "hub", dir.path());
  ChildProcess one({PELLIX_LISTEN, "file", kSpeech}, env);
  ChildProcess two({PELLIX_LISTEN, "file", kSpeech}, env);
  one.closeInput();
  two.closeInput();

  const std::string weights = "/_storage/" + sha256Of(hub, "model.safetensors");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (hub.gets(weights).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(hub.gets(weights).empty()) << "the weights were never asked for";
  const auto during = runTool({"check"}, env);
  EXPECT_EQ(during.lines, std::vector<std::string>{statusLine("downloading")});
  EXPECT_EQ(during.exitStatus, 0);

  expectTranscribed(finished(one));
  expectTranscribed(finished(two));
  for (const auto& file : kRequiredFiles)
    EXPECT_EQ(hub.gets("/resolve/main/" + file).size(), 1u) << file << " was fetched more than once";
  EXPECT_EQ(hub.gets(weights).size(), 1u) << "the weights were fetched more than once";
  expectInstalled(dir.path() / "hub", hub);
}

// The downloading process is killed while another waits for the same weights: the other takes the
// lock the kernel released and goes on from where the dead one stopped.
TEST(ModelDownload, AKilledDownloadIsResumedByTheProcessWaitingForIt) {
  FakeHub hub(serving({{"throttle", 40'000'000}}));
  TempDir dir;
  const auto env = toolEnvironment(hub.endpoint(), dir.path() / "hub", dir.path());
  const std::string sha = sha256Of(hub, "model.safetensors");
  const fs::path partial = dir.path() / "hub" / kModelFolder / "blobs" / (sha + ".incomplete");
  const auto waitFor = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return condition();
  };

  ChildProcess killed({PELLIX_LISTEN, "file", kSpeech}, env);
  killed.closeInput();
  std::error_code ignored;
  ASSERT_TRUE(waitFor([&] { return fs::file_size(partial, ignored) > 10'000'000 && !ignored; }));
  ChildProcess waiting({PELLIX_LISTEN, "file", kSpeech}, env);
  waiting.closeInput();
  const auto headsOfLastFile = [&] {
    std::size_t heads = 0;
    for (const auto& request : hub.requests())
      heads += request.method == "HEAD" && request.path.ends_with("/" + kRequiredFiles.back());
    return heads;
  };
  ASSERT_TRUE(waitFor([&] { return headsOfLastFile() == 2; })) << "the second process asked nothing";
  std::this_thread::sleep_for(200ms);  // on its way to the weights' lock
  const auto kept = fs::file_size(partial);
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.wait(testing_support::kLongestRun).signal, SIGKILL);

  expectTranscribed(finished(waiting));
  const auto weights = hub.gets("/_storage/" + sha);
  ASSERT_EQ(weights.size(), 2u);
  ASSERT_TRUE(weights[1].range);
  EXPECT_GE(std::stoull(weights[1].range->substr(std::strlen("bytes="))), kept) << *weights[1].range;
  expectInstalled(dir.path() / "hub", hub);
}

TEST(ModelDownload, TheTokenReachesTheHubAsBearerAndNothingElse) {
  std::mt19937_64 random(std::random_device{}());
  const std::string token = "hf_pellixTest" + std::to_string(random());
  FakeHub hub(serving());
  TempDir dir;
  auto env = toolEnvironment(hub.endpoint(), dir.path() / "hub", dir.path());
  env["HF_TOKEN"] = token;

  const auto run = runTool({"file", kSpeech}, env);
  expectTranscribed(run);
  std::size_t toTheHub = 0;
  for (const auto& request : hub.requests()) {
    SCOPED_TRACE(request.method + " " + request.host + request.path);
    if (request.host.starts_with("localhost:")) {
      EXPECT_FALSE(request.authorization) << "storage on another host got the token";
    } else {
      EXPECT_EQ(request.authorization, "Bearer " + token);
      ++toTheHub;
    }
  }
  EXPECT_GE(toTheHub, 2 * kRequiredFiles.size());  // a HEAD and a GET per file
  for (const auto& line : run.lines) EXPECT_EQ(line.find(token), std::string::npos) << line;
  EXPECT_EQ(run.standardError.find(token), std::string::npos);
  EXPECT_EQ(filesHolding(dir.path(), token), std::vector<fs::path>{});

  // Nor in the error of a model the token may not read.
  env["PELLIX_LISTEN_MODEL"] = "openai/whisper-medium";  // known, but not on this hub
  const auto refused = runTool({"file", kSpeech}, env);
  EXPECT_EQ(refused.exitStatus, 1);
  ASSERT_FALSE(refused.events.empty());
  EXPECT_EQ(refused.events.back().value("event", ""), "error");
  EXPECT_NE(refused.lines.back().find("HF_TOKEN"), std::string::npos) << refused.lines.back();
  for (const auto& line : refused.lines) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

}  // namespace
}  // namespace model_download
