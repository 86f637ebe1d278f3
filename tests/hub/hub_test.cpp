// The hub client against a test hub of its own on 127.0.0.1, with the cache in a temporary folder.
#include "platform/linux/hub/hub.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "support.h"

namespace {

using namespace hubtest;
using namespace std::chrono_literals;

const std::string kModel = "test-org/tiny-model";
const std::vector<std::string> kFiles = {"config.json", "sub/vocab.txt", "empty.txt", "weights.bin"};
// A distinctive text, so that finding it in a cache file or an error message can only mean that
// the token got there.
const std::string kToken = "hf_TestTokenThatMustNeverLeak1234";

// Explicit values keep this machine's environment out of the tests. The token is not touched;
// tests that need one, or a home folder that messages shorten to ~, set it afterwards.
hub::Settings settingsFor(const std::string& endpoint, const fs::path& cache) {
  hub::Settings settings;
  settings.endpoint = endpoint;
  settings.cache = cache;
  settings.home = "/nonexistent-home";
  settings.etagTimeout = 10s;
  settings.downloadTimeout = 10s;
  return settings;
}

// Turns "test-org/tiny-model" into "models--test-org--tiny-model", splitting at the first slash;
// the name must contain one.
fs::path modelFolder(const fs::path& cache, const std::string& model = kModel) {
  return cache / ("models--" + model.substr(0, model.find('/')) + "--" + model.substr(model.find('/') + 1));
}

// With the error_code overloads a missing root gives an empty list instead of an exception, so
// callers can ask about a cache that was never created.
std::vector<fs::path> filesEndingWith(const fs::path& root, const std::string& suffix) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error))
    if (entry->path().string().ends_with(suffix)) found.push_back(entry->path());
  return found;
}

// Looks at contents, not names. is_regular_file() follows links, so links are excluded separately;
// the blob behind a link is read where it lies.
bool anyFileHolds(const fs::path& root, const std::string& text) {
  std::error_code error;
  for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error))
    if (entry->is_regular_file() && !entry->is_symlink() && readFile(entry->path()).find(text) != std::string::npos)
      return true;
  return false;
}

// Every link in the model's snapshots leads to a whole, correct copy of the file it names.
void expectOnlyGoodLinks(const fs::path& cache, const FakeHub& hub) {
  // A missing snapshots folder ends the loop at once: having no links at all is a valid state
  // after a failed download.
  const fs::path snapshots = modelFolder(cache) / "snapshots";
  std::error_code error;
  for (fs::recursive_directory_iterator entry(snapshots, error), end; !error && entry != end; entry.increment(error)) {
    if (!entry->is_symlink()) continue;
    const auto relative = entry->path().lexically_relative(snapshots);  // {commit}/{file}
    fs::path file;
    // Skips the commit, the first part of the path, so "{commit}/sub/vocab.txt" becomes
    // "sub/vocab.txt", the name under which the test hub knows the file.
    for (auto part = std::next(relative.begin()); part != relative.end(); ++part) file /= *part;
    // exists() follows the link, so a dangling one fails here, before hashing. ASSERT leaves only
    // this helper; the calling test goes on.
    ASSERT_TRUE(fs::exists(entry->path())) << file << " links to a missing blob";
    EXPECT_EQ(sha256Of(entry->path()), hub.file(kModel, file.string())["sha256"]) << file;
  }
}

// Every whole blob in the cache holds the content its name, a SHA-256 or a git blob id, says.
void expectOnlyTrueBlobs(const fs::path& cache, const std::string& model) {
  std::error_code error;
  for (fs::directory_iterator entry(modelFolder(cache, model) / "blobs", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // A partial blob already bears the name of the content it will have, so its hash cannot match
    // yet.
    if (name.ends_with(".incomplete")) continue;
    // Either form will do because the name is the ETag the hub gave: a SHA-256 for large files, a
    // git blob id for small ones.
    EXPECT_TRUE(name == sha256Of(entry->path()) || name == gitBlobIdOf(entry->path())) << name;
  }
}

// The model is installed exactly as the hub's own tools lay it out.
void expectInstalled(const fs::path& cache, const FakeHub& hub, const fs::path& snapshot,
                     const std::vector<std::string>& files = kFiles) {
  const fs::path folder = modelFolder(cache);
  // The snapshot folder is named after the commit, which refs/main must name too.
  EXPECT_EQ(snapshot, folder / "snapshots" / hub.commit());
  EXPECT_EQ(readFile(folder / "refs" / "main"), hub.commit());  // no newline: the hub's client reads it raw
  for (const auto& file : files) {
    const auto& expected = hub.file(kModel, file);
    const fs::path link = snapshot / file;
    ASSERT_TRUE(fs::is_symlink(link)) << file;
    // Links are relative, so depth matters: config.json points to "../../blobs/...", while
    // sub/vocab.txt sits one folder deeper and needs "../../../blobs/...". This handles at most
    // one subfolder.
    const std::string up = file.find('/') == std::string::npos ? "" : "../";
    EXPECT_EQ(fs::read_symlink(link), up + "../../blobs/" + expected["etag"].get<std::string>()) << file;
    // Both file_size() and the hash follow the link, so they measure the blob.
    EXPECT_EQ(fs::file_size(link), expected["size"].get<std::uintmax_t>()) << file;
    EXPECT_EQ(sha256Of(link), expected["sha256"]) << file;
  }
  EXPECT_TRUE(filesEndingWith(cache, ".incomplete").empty());
}

TEST(HubSettings, ReadTheHubsEnvironment) {
  // One environment and the checks on the settings read from it. The cases also fix precedence:
  // HF_HUB_CACHE beats HF_HOME, which beats XDG_CACHE_HOME, and an empty variable counts as unset.
  struct Case {
    std::map<std::string, std::string> environment;
    std::function<void(const hub::Settings&)> check;
  };
  const std::vector<Case> cases = {
      {{},
       [](const hub::Settings& s) {
         EXPECT_EQ(s.cache, "/home/user/.cache/huggingface/hub");
         EXPECT_EQ(s.endpoint, "https://huggingface.co");
         EXPECT_FALSE(s.token);
         EXPECT_FALSE(s.offline);
         EXPECT_EQ(s.etagTimeout, 10s);
         EXPECT_EQ(s.downloadTimeout, 10s);
         EXPECT_EQ(s.home, "/home/user");
       }},
      {{{"XDG_CACHE_HOME", "/xdg"}}, [](const hub::Settings& s) { EXPECT_EQ(s.cache, "/xdg/huggingface/hub"); }},
      {{{"XDG_CACHE_HOME", "/xdg"}, {"HF_HOME", "/hf"}}, [](const hub::Settings& s) { EXPECT_EQ(s.cache, "/hf/hub"); }},
      {{{"HF_HOME", "~/models"}}, [](const hub::Settings& s) { EXPECT_EQ(s.cache, "/home/user/models/hub"); }},
      {{{"HF_HOME", "/hf"}, {"HF_HUB_CACHE", "/cache"}}, [](const hub::Settings& s) { EXPECT_EQ(s.cache, "/cache"); }},
      {{{"HF_HUB_CACHE", ""}, {"HF_HOME", "/hf"}}, [](const hub::Settings& s) { EXPECT_EQ(s.cache, "/hf/hub"); }},
      {{{"HF_ENDPOINT", "http://mirror.test:8080/"}},
       [](const hub::Settings& s) { EXPECT_EQ(s.endpoint, "http://mirror.test:8080"); }},
      {{{"HF_TOKEN", "hf_abc"}}, [](const hub::Settings& s) { EXPECT_EQ(s.token, "hf_abc"); }},
      {{{"HF_TOKEN", ""}}, [](const hub::Settings& s) { EXPECT_FALSE(s.token); }},
      {{{"HF_HUB_OFFLINE", "1"}}, [](const hub::Settings& s) { EXPECT_TRUE(s.offline); }},
      {{{"HF_HUB_OFFLINE", "yes"}}, [](const hub::Settings& s) { EXPECT_TRUE(s.offline); }},
      {{{"HF_HUB_OFFLINE", "0"}}, [](const hub::Settings& s) { EXPECT_FALSE(s.offline); }},
      {{{"HF_HUB_ETAG_TIMEOUT", "1500000000"}, {"HF_HUB_DOWNLOAD_TIMEOUT", "300"}},
       [](const hub::Settings& s) {
         // Timeouts are capped at 600 s; the 300 below is under the cap and stays as given.
         EXPECT_EQ(s.etagTimeout, 600s);
         EXPECT_EQ(s.downloadTimeout, 300s);
       }},
      {{{"HF_HUB_ETAG_TIMEOUT", "2.5"}, {"HF_HUB_DOWNLOAD_TIMEOUT", "soon"}},
       [](const hub::Settings& s) {
         // 2.5 comes out as 3 whole seconds, so a fraction is not cut off.
         EXPECT_EQ(s.etagTimeout, 3s);
         // Text that is no number gives the default of 10 s rather than an error.
         EXPECT_EQ(s.downloadTimeout, 10s);
       }},
      {{{"HF_HUB_ETAG_TIMEOUT", "-4"}, {"HF_HUB_DOWNLOAD_TIMEOUT", "0"}},
       [](const hub::Settings& s) {
         // Negative and zero timeouts also fall back to the default.
         EXPECT_EQ(s.etagTimeout, 10s);
         EXPECT_EQ(s.downloadTimeout, 10s);
       }},
      // Decimal only, as the hub's client reads them: no hexadecimal, no exponent, no "inf".
      {{{"HF_HUB_ETAG_TIMEOUT", "0x10"}, {"HF_HUB_DOWNLOAD_TIMEOUT", "1e2"}},
       [](const hub::Settings& s) {
         EXPECT_EQ(s.etagTimeout, 10s);
         EXPECT_EQ(s.downloadTimeout, 10s);
       }},
      {{{"HF_HUB_ETAG_TIMEOUT", "inf"}, {"HF_HUB_DOWNLOAD_TIMEOUT", "012"}},
       [](const hub::Settings& s) {
         EXPECT_EQ(s.etagTimeout, 10s);
         EXPECT_EQ(s.downloadTimeout, 12s);  // leading zeros are decimal too
       }},
      {{{"HF_HUB_ETAG_TIMEOUT", " +20\n"}, {"HF_HUB_DOWNLOAD_TIMEOUT", "1_200"}},
       [](const hub::Settings& s) {
         // Surrounding white space and a plus sign are accepted.
         EXPECT_EQ(s.etagTimeout, 20s);
         // A single underscore between digits is accepted, as in Python's number syntax; the next
         // case shows that a doubled or leading one rejects the whole value.
         EXPECT_EQ(s.downloadTimeout, 1200s);
       }},
      {{{"HF_HUB_ETAG_TIMEOUT", "1__2"}, {"HF_HUB_DOWNLOAD_TIMEOUT", "_5"}},
       [](const hub::Settings& s) {
         EXPECT_EQ(s.etagTimeout, 10s);
         EXPECT_EQ(s.downloadTimeout, 10s);
       }},
  };
  for (const auto& testCase : cases) {
    auto environment = testCase.environment;
    // emplace adds HOME only where the case has not set it, so a case could supply its own.
    environment.emplace("HOME", "/home/user");
    // A lookup function stands in for the process environment, so cases cannot affect each other.
    // It returns nullopt for an absent variable, which keeps that distinct from one set to an
    // empty string.
    const auto settings = hub::Settings::fromEnvironment([&](const char* name) -> std::optional<std::string> {
      if (auto found = environment.find(name); found != environment.end()) return found->second;
      return std::nullopt;
    });
    SCOPED_TRACE(nlohmann::json(testCase.environment).dump());
    testCase.check(settings);
  }
}

TEST(HubNames, OnlyNamesThatStayInsideTheCache) {
  // The names are judged by the constructor alone, so neither this endpoint nor this cache has to
  // exist.
  const auto anywhere = settingsFor("http://127.0.0.1:9", "/nonexistent-cache");
  // Each name is paired with whether it is accepted. "a--b/c" is refused although it has no path
  // trick in it: "--" is what joins the parts of the folder name, so it would share
  // "models--a--b--c" with other splits. The last entry is 99 characters long, 2 for "a/" and 97
  // more.
  const std::vector<std::pair<std::string, bool>> models = {
      {"openai/whisper-tiny", true},
      {"Org_1/model.v2-final", true},
      {"a/b", true},
      {"whisper-tiny", false},
      {"a/b/c", false},
      {"../b", false},
      {"a/..", false},
      {"a/.hidden", false},
      {"a/b-", false},
      {"a--b/c", false},
      {"a/b..c", false},
      {"a/b.git", false},
      {"a/b c", false},
      {"a/b\n", false},
      {"/b", false},
      {"a/", false},
      {"a/caf\xc3\xa9", false},
      {"a/" + std::string(97, 'x'), false},
  };
  for (const auto& [model, valid] : models) {
    SCOPED_TRACE(model);
    if (valid) {
      EXPECT_NO_THROW(hub::ModelRepo(anywhere, model, {"config.json"}));
    } else {
      EXPECT_THROW(hub::ModelRepo(anywhere, model, {"config.json"}), hub::HubError);
    }
  }
  // File names become paths below the snapshot folder, so absolute names, empty parts and "." or
  // ".." parts are refused, while a plain subfolder is allowed.
  const std::vector<std::pair<std::string, bool>> files = {
      {"config.json", true},
      {"sub/vocab.txt", true},
      {"../config.json", false},
      {"sub/../../x", false},
      {"/etc/passwd", false},
      {"a//b", false},
      {"./a", false},
      {"", false},
      {"a/", false},
      {"a\tb", false},
  };
  for (const auto& [file, valid] : files) {
    SCOPED_TRACE(file);
    if (valid) {
      EXPECT_NO_THROW(hub::ModelRepo(anywhere, kModel, {file}));
    } else {
      EXPECT_THROW(hub::ModelRepo(anywhere, kModel, {file}), hub::HubError);
    }
  }
  // An empty file list is refused as well; there would be nothing to find missing, so any snapshot
  // would count as complete.
  EXPECT_THROW(hub::ModelRepo(anywhere, kModel, {}), hub::HubError);
  EXPECT_THROW(hub::ModelRepo(hub::Settings{}, kModel, {"config.json"}), hub::HubError);  // no cache folder
}

TEST(HubDownload, InstallsInTheHubsLayoutWithTheTokenKeptToTheHub) {
  FakeHub hub;
  TempDir dir;
  auto settings = settingsFor(hub.endpoint(), dir.path() / "hub");
  settings.token = kToken;
  hub::ModelRepo repo(settings, kModel, kFiles);
  EXPECT_FALSE(repo.installedSnapshot());

  hub::Progress progress;
  const auto snapshot = repo.download(progress);
  expectInstalled(settings.cache, hub, snapshot);
  EXPECT_EQ(repo.installedSnapshot(), snapshot);
  EXPECT_EQ(progress.fractionCompleted(), 1.0);
  // Lock files stay behind after the download, one for each blob and named by its ETag, so their
  // mere presence does not mean that a download is running.
  for (const auto& file : kFiles)
    EXPECT_TRUE(fs::exists(settings.cache / ".locks" / "models--test-org--tiny-model" /
                           (hub.file(kModel, file)["etag"].get<std::string>() + ".lock")))
        << file;

  // The large file came from storage on another host, which never saw the token.
  const auto storage = hub.gets("/_storage/");
  // Asserted because the next line reads the first element.
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_TRUE(storage[0].host.starts_with("localhost:"));
  // Checks both sides for every request: none to storage may carry the token, and all the others
  // must.
  for (const auto& request : hub.requests()) {
    SCOPED_TRACE(request.method + " " + request.path);
    if (request.host.starts_with("localhost:")) {
      EXPECT_FALSE(request.authorization);
    } else {
      EXPECT_EQ(request.authorization, "Bearer " + kToken);
    }
  }
  EXPECT_FALSE(anyFileHolds(settings.cache, kToken));
  // The lock files checked above still exist, so this has to depend on a lock being held, not on a
  // file being there.
  EXPECT_FALSE(repo.downloading());
}

TEST(HubDownload, RenamedModelFollowsTheHubsRelativeRedirect) {
  FakeHub hub;
  TempDir dir;
  const auto settings = settingsFor(hub.endpoint(), dir.path());
  hub::ModelRepo repo(settings, "test-org/old-name", {"config.json", "weights.bin"});
  hub::Progress progress;
  const auto snapshot = repo.download(progress);
  // The folder keeps the name that was asked for, not the one redirected to; otherwise a later
  // lookup under the old name would miss it.
  EXPECT_EQ(snapshot, dir.path() / "models--test-org--old-name" / "snapshots" / hub.commit());
  EXPECT_EQ(sha256Of(snapshot / "weights.bin"), hub.file(kModel, "weights.bin")["sha256"]);
  EXPECT_EQ(sha256Of(snapshot / "config.json"), hub.file(kModel, "config.json")["sha256"]);
}

TEST(HubDownload, ProgressRisesToOneWhileTheTransferRuns) {
  // At this rate the 300000 bytes of weights.bin take about half a second, long enough for dozens
  // of readings 10 ms apart.
  FakeHub hub(nlohmann::json{{"throttle", 600'000}});
  TempDir dir;
  hub::ModelRepo repo(settingsFor(hub.endpoint(), dir.path()), kModel, kFiles);
  hub::Progress progress;
  std::atomic<bool> finished = false;
  std::jthread downloader([&] {
    // EXPECT_NO_THROW catches the exception, so finished is set and the loop below ends even when
    // the download fails.
    EXPECT_NO_THROW(repo.download(progress));
    finished = true;
  });
  std::vector<double> readings;
  while (!finished) {
    readings.push_back(progress.fractionCompleted());
    std::this_thread::sleep_for(10ms);
  }
  // Joined by hand so that the last reading is taken after the download has returned.
  downloader.join();
  readings.push_back(progress.fractionCompleted());

  EXPECT_TRUE(std::is_sorted(readings.begin(), readings.end()));
  // Collects readings strictly between 0 and 1 and drops repeats: 0, 0.2, 0.2, 0.5, 1 gives 0.2
  // and 0.5. A bar that jumped from 0 to 1 would leave this empty.
  std::vector<double> between;
  for (double reading : readings)
    if (reading > 0 && reading < 1 && (between.empty() || between.back() != reading)) between.push_back(reading);
  EXPECT_GE(between.size(), 5u) << "readings while running: " << between.size();
  EXPECT_EQ(readings.back(), 1.0);
}

TEST(HubDownload, AnInstalledModelNeedsNoRequestAndServesOfflineUse) {
  FakeHub hub;
  TempDir dir;
  auto settings = settingsFor(hub.endpoint(), dir.path());
  hub::Progress first;
  const auto snapshot = hub::ModelRepo(settings, kModel, kFiles).download(first);
  // The count to which every later step is compared: none of them may add a request.
  const auto requestsAfterFirst = hub.requests().size();

  hub::Progress second;
  // A new ModelRepo, so the answer must come from the cache on disk and not from the state of the
  // first object.
  EXPECT_EQ(hub::ModelRepo(settings, kModel, kFiles).download(second), snapshot);
  EXPECT_EQ(second.fractionCompleted(), 1.0);
  settings.offline = true;
  EXPECT_EQ(hub::ModelRepo(settings, kModel, kFiles).download(second), snapshot);
  EXPECT_EQ(hub.requests().size(), requestsAfterFirst);

  // Offline, a model that is not there is an error that says why, still without a request.
  settings.cache = dir.path() / "empty";
  // Written as try and catch because the message is checked too; the ADD_FAILURE covers a download
  // that returns.
  try {
    hub::ModelRepo(settings, kModel, kFiles).download(second);
    ADD_FAILURE() << "no error";
  } catch (const hub::HubError& error) {
    EXPECT_NE(std::string(error.what()).find("HF_HUB_OFFLINE"), std::string::npos) << error.what();
  }
  EXPECT_EQ(hub.requests().size(), requestsAfterFirst);
}

// Each failure throws one HubError that says what happened, leaves no link to a bad or partial file,
// and a later run recovers where recovery is possible.
struct Failure {
  std::string name;
  // Handed to the test hub, which misbehaves as it says; an empty object gives a well-behaved hub.
  nlohmann::json config;
  // A fragment that may stand anywhere in the error's text.
  std::string message;  // "{endpoint}" stands for the hub's address
  std::string model = kModel;
  std::vector<std::string> files = kFiles;
  // Uses an endpoint where nothing listens instead of the test hub's.
  bool down = false;
  // Exactly one .incomplete file must remain, and the retry must continue from it. Interrupted
  // transfers keep their part; corrupted ones do not, since continuing from wrong bytes could
  // never give a right file.
  bool keepsPartial = false;
  // A second download from the same hub must succeed. These cases limit the fault, for example
  // with a "times" of 1, or have a stall that does not come back.
  bool retrySucceeds = false;
  bool token = true;        // HF_TOKEN is set
  // Left empty, nothing is checked.
  std::string absent = "";  // what the message must not say
};

const Failure kFailures[] = {
    {.name = "corrupted", .config = {{"corrupt", 1}}, .message = "SHA-256 does not match", .retrySucceeds = true},
    {.name = "small_file_corrupted",
     .config = {{"corrupt_small", 1}},
     .message = "the download of config.json for test-org/tiny-model was corrupted (its git blob id does not match "
                "the hub's); the damaged copy was deleted",
     .retrySucceeds = true},
    {.name = "linked_etag_not_a_sha256",
     .config = {{"linked_etag", "git"}},
     .message = "the download of weights.bin for test-org/tiny-model was corrupted (its git blob id does not match"},
    {.name = "linked_etag_neither_form",
     .config = {{"linked_etag", "md5"}},
     .message = "{endpoint} did not answer like the model hub for weights.bin of test-org/tiny-model (an ETag that is "
                "neither a SHA-256 nor a git blob id); check HF_ENDPOINT"},
    {.name = "small_etag_neither_form",
     .config = {{"small_etag", "md5"}},
     .message = "{endpoint} did not answer like the model hub for config.json of test-org/tiny-model (an ETag that is "
                "neither a SHA-256 nor a git blob id); check HF_ENDPOINT"},
    {.name = "cut_short",
     .config = {{"cut", 1}},
     .message = "weights.bin for test-org/tiny-model was cut short after 150000 of 300000 bytes",
     .keepsPartial = true,
     .retrySucceeds = true},
    {.name = "cut_short_without_range",
     .config = {{"cut", 1}, {"no_range", true}},
     .message = "cut short",
     .keepsPartial = true,
     .retrySucceeds = true},
    {.name = "stalled",
     .config = {{"stall", 4}},
     .message = "stalled for 1 s (HF_HUB_DOWNLOAD_TIMEOUT)",
     .keepsPartial = true,
     .retrySucceeds = true},
    {.name = "slow_metadata",
     .config = {{"head_delay", 3}},
     .message = "{endpoint} did not answer within 1 s (HF_HUB_ETAG_TIMEOUT)"},
    {.name = "server_error",
     .config = {{"status", {{"code", 500}, {"times", 1}}}},
     .message = "{endpoint} answered HTTP 500 for config.json of test-org/tiny-model; try again later",
     .retrySucceeds = true},
    {.name = "unauthorised",
     .config = {{"status", {{"code", 401}, {"times", 1}}}},
     .message = "test-org/tiny-model was not found on {endpoint}",
     .retrySucceeds = true},
    {.name = "forbidden",
     .config = {{"status", {{"code", 403}, {"times", 1}}}},
     .message = "test-org/tiny-model on {endpoint} refused access",
     .retrySucceeds = true},
    {.name = "unknown_model",
     .config = nlohmann::json::object(),
     .message = "test-org/nope was not found on {endpoint}",
     .model = "test-org/nope"},
    // Without a token, a token is suggested only where one would help.
    {.name = "unknown_model_without_token",
     .config = nlohmann::json::object(),
     .message = "test-org/nope was not found on {endpoint}: the hub has no model of that name; check its spelling",
     .model = "test-org/nope",
     .token = false,
     .absent = "HF_TOKEN"},
    {.name = "forbidden_without_token",
     .config = {{"status", {{"code", 403}, {"times", 1}}}},
     .message = "test-org/tiny-model on {endpoint} refused access (HTTP 403): the hub, or a proxy on the way to it, "
                "does not serve this model to this machine",
     .retrySucceeds = true,
     .token = false,
     .absent = "HF_TOKEN"},
    {.name = "gated_without_token",
     .config = {{"status", {{"code", 401}, {"times", 1}, {"error_code", "GatedRepo"}}}},
     .message = "test-org/tiny-model on {endpoint} is gated: ask for access on the model's page, then set HF_TOKEN "
                "to a token of that account",
     .retrySucceeds = true,
     .token = false},
    {.name = "gated",
     .config = {{"status", {{"code", 403}, {"times", 1}, {"error_code", "GatedRepo"}}}},
     .message = "test-org/tiny-model on {endpoint} is gated: HF_TOKEN's account has not been granted it",
     .retrySucceeds = true},
    {.name = "missing_file",
     .config = nlohmann::json::object(),
     .message = "test-org/tiny-model on {endpoint} has no file missing.bin",
     .files = {"config.json", "missing.bin"}},
    {.name = "server_down", .config = nlohmann::json::object(), .message = "cannot reach {endpoint} (", .down = true},
};

// GoogleTest finds this by its name and argument types and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class HubFailure : public testing::TestWithParam<Failure> {};

TEST_P(HubFailure, LeavesNothingHalfInstalled) {
  const Failure& failure = GetParam();
  FakeHub hub(failure.config);
  TempDir dir;
  auto settings = settingsFor(failure.down ? deadEndpoint() : hub.endpoint(), dir.path());
  if (failure.token) settings.token = kToken;
  // Both limits are well below the delays in the table, a stall of 4 and a head_delay of 3, so
  // those cases time out quickly and surely.
  settings.downloadTimeout = 1s;
  settings.etagTimeout = 1s;
  hub::ModelRepo repo(settings, failure.model, failure.files);

  std::string expected = failure.message;
  // 10 is the length of "{endpoint}"; only its first occurrence is replaced. The address is known
  // only now, as each test has its own hub.
  if (auto at = expected.find("{endpoint}"); at != std::string::npos) expected.replace(at, 10, settings.endpoint);
  hub::Progress progress;
  // Counts caught errors, so a download that returns normally fails the check below instead of
  // passing unnoticed.
  int errors = 0;
  try {
    repo.download(progress);
  } catch (const hub::HubError& error) {
    ++errors;
    const std::string message = error.what();
    EXPECT_NE(message.find(expected), std::string::npos) << message;
    EXPECT_EQ(message.find(kToken), std::string::npos) << message;
    // The guard is needed because find() of an empty text succeeds at position 0 in any message.
    if (!failure.absent.empty()) {
      EXPECT_EQ(message.find(failure.absent), std::string::npos) << message;
    }
  }
  EXPECT_EQ(errors, 1);
  EXPECT_FALSE(repo.installedSnapshot());
  // refs/main is what marks a model as installed, so it must not exist before every file is in
  // place.
  EXPECT_FALSE(fs::exists(modelFolder(dir.path(), failure.model) / "refs" / "main"));
  expectOnlyGoodLinks(dir.path(), hub);
  expectOnlyTrueBlobs(dir.path(), failure.model);
  EXPECT_FALSE(anyFileHolds(dir.path(), kToken));
  const auto partials = filesEndingWith(dir.path(), ".incomplete");
  EXPECT_EQ(partials.size(), failure.keepsPartial ? 1u : 0u);
  if (!failure.retrySucceeds) return;

  // Measured before the retry, which finishes the partial blob and so takes this file away.
  const std::uintmax_t kept = partials.empty() ? 0 : fs::file_size(partials[0]);
  hub::Progress again;
  expectInstalled(dir.path(), hub, repo.download(again));
  EXPECT_EQ(again.fractionCompleted(), 1.0);
  if (failure.keepsPartial) {
    // The second attempt asked only for what was missing.
    EXPECT_GT(kept, 0u);
    const auto storage = hub.gets("/_storage/");
    ASSERT_EQ(storage.size(), 2u);
    // After "cut_short" kept is 150000, so the request must say "bytes=150000-". This holds for
    // the hub configured with no_range too, as the client asks in the same way.
    EXPECT_EQ(storage[1].range, "bytes=" + std::to_string(kept) + "-");
  }
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Each, HubFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<Failure>& info) { return info.param.name; });

TEST(HubDownload, APartialSmallFileIsResumedAndChecked) {
  struct Case {
    std::string name;
    bool damaged;  // the kept part differs from the hub's in one byte
  };
  for (const auto& testCase : {Case{"whole", false}, Case{"damaged", true}}) {
    SCOPED_TRACE(testCase.name);
    FakeHub hub;
    TempDir dir;
    const auto settings = settingsFor(hub.endpoint(), dir.path());
    // The ETag is the blob's name, so it also gives the name an earlier run would have left its
    // partial copy under.
    const std::string etag = hub.file(kModel, "sub/vocab.txt")["etag"];
    const std::uint64_t size = hub.file(kModel, "sub/vocab.txt")["size"];
    // What an earlier run left: the first half, from a first download of the same file.
    {
      // A separate cache obtains the file's real bytes; the cache under test gets only the half
      // planted below.
      TempDir first;
      hub::Progress progress;
      const auto snapshot =
          hub::ModelRepo(settingsFor(hub.endpoint(), first.path()), kModel, {"sub/vocab.txt"}).download(progress);
      std::string half = readFile(snapshot / "sub/vocab.txt").substr(0, size / 2);
      // Flips one bit and keeps the length, so no size check can notice it, only the hash of the
      // finished file.
      if (testCase.damaged) half[10] ^= 1;
      fs::create_directories(modelFolder(dir.path()) / "blobs");
      // The temporary stream is closed at the end of this statement, so the bytes are on file
      // before the client looks for them.
      std::ofstream(modelFolder(dir.path()) / "blobs" / (etag + ".incomplete"), std::ios::binary) << half;
    }
    hub::ModelRepo repo(settings, kModel, {"sub/vocab.txt"});
    hub::Progress progress;
    if (testCase.damaged) {
      // The first attempt completes the damaged half, finds that the whole does not match and
      // deletes it, which lets the attempt after this one start from nothing.
      EXPECT_THROW(repo.download(progress), hub::HubError);
      EXPECT_TRUE(filesEndingWith(dir.path(), ".incomplete").empty());  // the damaged copy was deleted
      EXPECT_FALSE(repo.installedSnapshot());
    }
    expectInstalled(dir.path(), hub, repo.download(progress), {"sub/vocab.txt"});
    const auto gets = hub.gets("/resolve/main/sub/vocab.txt");
    // The first GET belongs to the download that supplied the half; the one at index 1 is the
    // tested client's first. The damaged case adds a third, for the fresh start.
    ASSERT_GE(gets.size(), 2u);
    EXPECT_EQ(gets[1].range, "bytes=" + std::to_string(size / 2) + "-");  // it asked for the rest only
  }
}

// A tmpfs mount undone however the test ends.
class Mount {
 public:
  // Mounting needs privileges, so a refusal is recorded rather than thrown; callers ask mounted()
  // and use another obstacle if it is false.
  Mount(const fs::path& where, unsigned long flags, const std::string& options) : where_(where) {
    fs::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", flags, options.c_str()) == 0;
    // errno is saved at once because later calls may overwrite it.
    error_ = mounted_ ? 0 : errno;
  }
  // A copy would unmount the same folder a second time.
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount() {
    // MNT_DETACH takes the mount out of the tree even while something in it is still open, where a
    // plain unmount would fail as busy.
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string error() const { return std::strerror(error_); }
  bool resize(const std::string& size) {
    // A remount changes the size limit and keeps the files, so the partial download is still there
    // to resume.
    return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }

 private:
  fs::path where_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(HubDownload, AFullDiskIsNamedAndTheDownloadResumesOnceThereIsSpace) {
  FakeHub hub;
  TempDir dir;
  auto settings = settingsFor(hub.endpoint(), dir.path() / "disk" / "hub");
  // The temporary folder counts as home, so the message must show the cache as ~/disk/hub.
  settings.home = dir.path();
  const std::string blob = hub.file(kModel, "weights.bin")["etag"];
  const fs::path partial = modelFolder(settings.cache) / "blobs" / (blob + ".incomplete");

  // 160k is 163840 bytes, too few for the 300000 of weights.bin. Declared after dir, the mount is
  // undone before the folder below it is removed.
  Mount disk(dir.path() / "disk", 0, "size=160k");
  if (!disk.mounted()) {
    // Without the right to mount, a partial blob that is /dev/full gives the same ENOSPC.
    std::printf("a tmpfs cannot be mounted here (%s): the full disk is /dev/full\n", disk.error().c_str());
    fs::create_directories(partial.parent_path());
    fs::create_symlink("/dev/full", partial);
  }

  hub::ModelRepo repo(settings, kModel, kFiles);
  hub::Progress progress;
  try {
    repo.download(progress);
    ADD_FAILURE() << "no error";
  } catch (const hub::HubError& error) {
    EXPECT_TRUE(std::string(error.what())
                    .starts_with("no space left on the disk holding ~/disk/hub: test-org/tiny-model needs "))
        << error.what();
  }
  EXPECT_FALSE(repo.installedSnapshot());
  EXPECT_FALSE(fs::exists(modelFolder(settings.cache) / "refs" / "main"));
  expectOnlyGoodLinks(settings.cache, hub);

  if (disk.mounted()) {
    ASSERT_TRUE(disk.resize("4m"));
  } else {
    // Removes the link, not the device, so the retry writes to an ordinary file.
    fs::remove(partial);
  }
  hub::Progress again;
  expectInstalled(settings.cache, hub, repo.download(again));
  // Only the tmpfs can have kept a real part of the file; with /dev/full nothing was stored that
  // could be resumed.
  if (disk.mounted()) {
    const auto storage = hub.gets("/_storage/");
    ASSERT_EQ(storage.size(), 2u);
    EXPECT_TRUE(storage[1].range) << "the second run started over instead of resuming";
  }
}

TEST(HubDownload, ACacheThatCannotBeWrittenIsNamed) {
  struct Case {
    std::string name;
    // Makes the obstacle and gives the cache folder.
    std::function<fs::path(const fs::path& dir, const std::string& commit, std::optional<Mount>& mount)> prepare;
    // Tells whether the obstacle must be noticed before the network is used, or only once the
    // blobs have arrived.
    bool failsBeforeAnyRequest;
  };
  const std::vector<Case> cases = {
      {"a file in the way",
       [](const fs::path& dir, const std::string&, std::optional<Mount>&) {
         std::ofstream(dir / "file") << "not a folder";
         return dir / "file" / "hub";
       },
       true},
      {"a read-only disk",
       [](const fs::path& dir, const std::string&, std::optional<Mount>& mount) {
         // Built in place, since a Mount cannot be copied.
         mount.emplace(dir / "disk", MS_RDONLY, "size=1m");
         if (!mount->mounted()) {
           std::printf("a tmpfs cannot be mounted here (%s): the read-only folder is chmod 0555\n",
                       mount->error().c_str());
           fs::create_directories(dir / "disk");
           fs::permissions(dir / "disk", fs::perms::owner_read | fs::perms::owner_exec);
         }
         return dir / "disk" / "hub";
       },
       true},
      // Every blob arrives, but one link cannot be made: refs/main must not be written.
      {"a file in the way of a link",
       [](const fs::path& dir, const std::string& commit, std::optional<Mount>&) {
         // The commit is needed beforehand to put the obstacle exactly where the snapshot will go.
         const fs::path snapshot = modelFolder(dir / "hub") / "snapshots" / commit;
         fs::create_directories(snapshot);
         // A plain file named "sub" stops the folder that the link for sub/vocab.txt needs, while
         // links at the top level can still be made.
         std::ofstream(snapshot / "sub") << "not a folder";
         return dir / "hub";
       },
       false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    FakeHub hub;
    TempDir dir;
    // Declared after dir, so it is unmounted before the temporary folder is deleted.
    std::optional<Mount> mount;
    auto settings = settingsFor(hub.endpoint(), testCase.prepare(dir.path(), hub.commit(), mount));
    settings.home = dir.path();
    hub::ModelRepo repo(settings, kModel, kFiles);
    hub::Progress progress;
    try {
      repo.download(progress);
      ADD_FAILURE() << "no error";
    } catch (const hub::HubError& error) {
      EXPECT_TRUE(std::string(error.what())
                      .starts_with("cannot write to the model cache at ~/" +
                                   settings.cache.lexically_relative(dir.path()).string() + " ("))
          << error.what();
      EXPECT_NE(std::string(error.what()).find("HF_HUB_CACHE"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(repo.installedSnapshot());
    EXPECT_FALSE(fs::exists(modelFolder(settings.cache) / "refs" / "main"));
    EXPECT_EQ(hub.requests().empty(), testCase.failsBeforeAnyRequest);
    // Gives write permission back to the folder whose permissions were reduced; with a tmpfs
    // mounted nothing had been changed.
    if (fs::exists(dir.path() / "disk") && !(mount && mount->mounted()))
      fs::permissions(dir.path() / "disk", fs::perms::owner_all, fs::perm_options::add);  // so it can be removed
  }
}

TEST(HubConcurrency, TwoProcessesShareEachBlobDownload) {
  // weights.bin takes about 0.3 s at this rate, which gives the two processes time to overlap.
  FakeHub hub(nlohmann::json{{"throttle", 1'000'000}});
  TempDir dir;
  std::vector<std::string> command = {PELLIX_HUB_FETCH, hub.endpoint(), dir.path().string(), kModel};
  command.insert(command.end(), kFiles.begin(), kFiles.end());
  Child first(command);
  Child second(command);

  const std::string expected = "ok " + (modelFolder(dir.path()) / "snapshots" / hub.commit()).string() + "\n";
  EXPECT_EQ(first.readAll(), expected);
  EXPECT_EQ(second.readAll(), expected);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);

  // One GET for each file over both processes: whichever comes second must wait for the blob and
  // reuse it.
  EXPECT_EQ(hub.gets("/resolve/main/config.json").size(), 1u);
  EXPECT_EQ(hub.gets("/resolve/main/sub/vocab.txt").size(), 1u);
  // The large file costs two requests in all, one here that leads to storage and the one to
  // storage itself.
  EXPECT_EQ(hub.gets("/resolve/main/weights.bin").size(), 1u);
  EXPECT_EQ(hub.gets("/_storage/").size(), 1u);
  hub::ModelRepo repo(settingsFor(hub.endpoint(), dir.path()), kModel, kFiles);
  ASSERT_TRUE(repo.installedSnapshot());
  expectInstalled(dir.path(), hub, *repo.installedSnapshot());
}

TEST(HubConcurrency, DownloadingIsTrueWhileAnotherProcessHoldsALock) {
  FakeHub hub(nlohmann::json{{"throttle", 400'000}});
  TempDir dir;
  hub::ModelRepo repo(settingsFor(hub.endpoint(), dir.path()), kModel, kFiles);
  // Must also be false when no lock folder has been made yet.
  EXPECT_FALSE(repo.downloading());

  std::vector<std::string> command = {PELLIX_HUB_FETCH, hub.endpoint(), dir.path().string(), kModel};
  command.insert(command.end(), kFiles.begin(), kFiles.end());
  Child other(command);
  bool seen = false;
  // Polls every 5 ms and stops at the first sighting; the deadline bounds the wait if the other
  // process fails before it takes a lock.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !seen && std::chrono::steady_clock::now() < deadline;) {
    seen = repo.downloading();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(seen);
  // Reading to the end of the output waits for the other process, so the checks after it see the
  // state once its locks are gone.
  EXPECT_TRUE(other.readAll().starts_with("ok "));
  EXPECT_EQ(other.wait(), 0);
  EXPECT_FALSE(repo.downloading());
  EXPECT_TRUE(repo.installedSnapshot());

  // A lock held by any process counts, not only by this library.
  const fs::path lockFile = dir.path() / ".locks" / "models--test-org--tiny-model" / "held-elsewhere.lock";
  // flock holds the lock while the shell runs, and "read line" keeps the shell waiting for input.
  // The file is named after none of the model's blobs, so downloading() cannot look at the
  // expected ETags alone.
  Child holder({"/usr/bin/flock", lockFile.string(), "-c", "echo held; read line"});
  // "held" is printed only after the lock has been taken; without this wait the next check could
  // run too early.
  EXPECT_EQ(holder.readLine(), "held");
  EXPECT_TRUE(repo.downloading());
}

}  // namespace
