#pragma once
// The model hub client: makes sure a model's files are in the hub's local cache, laid out exactly as
// the hub's own tools lay it out, so a model fetched by either serves the other.
//
//   {cache}/models--{owner}--{name}/blobs/{etag}             the files' contents
//   {cache}/models--{owner}--{name}/snapshots/{commit}/{file} relative links to the blobs
//   {cache}/models--{owner}--{name}/refs/main                the commit, written last
//   {cache}/.locks/models--{owner}--{name}/{etag}.lock        flock'ed while a blob is fetched

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hub {

// Where the hub is and where its cache lives; fromEnvironment() reads the hub's own variables.
struct Settings {
  std::string endpoint = "https://huggingface.co";  // no trailing '/'
  std::optional<std::string> token;                 // sent as a bearer token, never stored or shown
  std::filesystem::path cache;
  bool offline = false;
  std::chrono::seconds etagTimeout{10};      // the whole metadata request
  std::chrono::seconds downloadTimeout{10};  // how long a download may receive nothing
  std::filesystem::path home;                // shown as ~ in messages

  // HF_ENDPOINT, HF_TOKEN, HF_HUB_CACHE / HF_HOME / XDG_CACHE_HOME / HOME, HF_HUB_OFFLINE,
  // HF_HUB_ETAG_TIMEOUT, HF_HUB_DOWNLOAD_TIMEOUT.
  static Settings fromEnvironment();
  using Lookup = std::function<std::optional<std::string>(const char* name)>;
  static Settings fromEnvironment(const Lookup& lookup);
};

// A failure of the hub client; what() is a description the user can act on. It never holds the token.
class HubError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How far a download has come: bytes received over the bytes of every file still to fetch. Written by
// the downloading thread, readable from any other.
class Progress {
 public:
  double fractionCompleted() const { return fraction_.load(std::memory_order_relaxed); }

 private:
  friend class ModelRepo;
  void advance(double fraction) {
    // Never backwards, so a reader sees a rising figure.
    double seen = fraction_.load(std::memory_order_relaxed);
    while (fraction > seen && !fraction_.compare_exchange_weak(seen, fraction, std::memory_order_relaxed)) {
    }
  }
  std::atomic<double> fraction_{0.0};
};

// One model of the hub ("owner/name", revision main) and the files the tool needs from it.
class ModelRepo {
 public:
  // Throws HubError when the model or a file name is not one the hub allows (no name can lead a path
  // out of the cache), or when no cache folder is set.
  ModelRepo(Settings settings, std::string model, std::vector<std::string> requiredFiles);

  const std::string& model() const { return model_; }
  const Settings& settings() const { return settings_; }

  // The snapshot folder refs/main names, when it holds every required file. Cache only, no network.
  std::optional<std::filesystem::path> installedSnapshot() const;

  // Whether a download of this model, by any process (this one's own included), holds one of its blob
  // locks right now. Cache only, no network.
  bool downloading() const;

  // Makes the model installed and returns its snapshot folder. Returns at once, without a request,
  // when it already is. Blocks while another process fetches a blob it needs, then uses that blob.
  // Throws HubError; a failure leaves the model as it was (at most a resumable partial blob).
  std::filesystem::path download(Progress& progress);

 private:
  std::filesystem::path repoFolder() const;
  std::filesystem::path lockFolder() const;

  Settings settings_;
  std::string model_;
  std::vector<std::string> files_;
};

}  // namespace hub
