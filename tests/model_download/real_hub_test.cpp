// The tool on the real hub: openai/whisper-tiny downloaded by `pellix-listen file` into an empty cache,
// and that cache read back by the hub's own Python client. The environment's HF_HUB_ETAG_TIMEOUT and
// HF_HUB_DOWNLOAD_TIMEOUT (and HF_ENDPOINT, if set) reach the tool as they are.
#include <openssl/evp.h>

#include "model_download/support.h"

namespace model_download {
namespace {

using hubtest::TempDir;

std::string hexDigest(const EVP_MD* kind, const std::string& data) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), hash, &length, kind, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += kHex[hash[i] >> 4];
    hex += kHex[hash[i] & 15];
  }
  return hex;
}

// A blob is named by the hub's ETag: the SHA-256 of a large file, the git blob id of a small one; so
// its content can be checked against its name without asking the hub.
void expectBlobMatchesItsName(const fs::path& link) {
  const std::string name = fs::read_symlink(link).filename().string();
  const std::string data = hubtest::readFile(link);
  if (name.size() == 64) {
    EXPECT_EQ(hexDigest(EVP_sha256(), data), name);
  } else {
    EXPECT_EQ(hexDigest(EVP_sha1(), "blob " + std::to_string(data.size()) + '\0' + data), name);
  }
}

TEST(RealHub, FileModeDownloadsWhisperTinyIntoACacheTheHubsOwnClientReads) {
  TempDir dir;
  const fs::path cache = dir.path() / "hub";
  std::map<std::string, std::string> env = {{"PELLIX_LISTEN_ENGINE", "whisper"},
                                            {"PELLIX_LISTEN_MODEL", kModel},
                                            {"LC_ALL", "en_US.UTF-8"},
                                            {"HF_HUB_CACHE", cache.string()},
                                            {"HF_HUB_OFFLINE", ""}};

  const auto start = std::chrono::steady_clock::now();
  const auto run = runTool({"file", kSpeech}, env);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  expectTranscribed(run);
  const auto seen = fractions(run);
  ASSERT_FALSE(seen.empty()) << "no downloading event for an empty cache";
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  std::printf("download and transcription: %.1f s, %zu downloading events, last %.2f\n", seconds, seen.size(),
              seen.back());

  const auto check = runTool({"check"}, env);
  EXPECT_EQ(check.lines, std::vector<std::string>{statusLine("installed")});

  const std::string commit = hubtest::readFile(cache / kModelFolder / "refs" / "main");
  ASSERT_FALSE(commit.empty());
  std::vector<std::string> command = {PELLIX_HUB_PYTHON, PELLIX_CHECK_CACHE, "lookup", cache.string(), kModel};
  command.insert(command.end(), kRequiredFiles.begin(), kRequiredFiles.end());
  hubtest::Child client(command, {"HF_HUB_OFFLINE=1"});
  const std::string output = client.readAll();
  ASSERT_EQ(client.wait(), 0) << output;
  const auto found = nlohmann::json::parse(output.substr(output.rfind('\n', output.size() - 2) + 1));
  for (const auto& file : kRequiredFiles) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(found[file].is_string()) << "the hub's client finds no complete " << file << ": " << output;
    EXPECT_EQ(fs::path(found[file].get<std::string>()), cache / kModelFolder / "snapshots" / commit / file);
    expectBlobMatchesItsName(cache / kModelFolder / "snapshots" / commit / file);
  }
  EXPECT_EQ(nlohmann::json::parse(hubtest::readFile(cache / kModelFolder / "snapshots" / commit / "config.json"))
                .value("d_model", 0),
            384);
}

}  // namespace
}  // namespace model_download
