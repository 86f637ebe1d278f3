/*
 * Runs a scripted hub as a child process and lets a test read back the requests that reached it.
 * FakeHub puts a request log in a TempDir, starts the script through Child with the log's path and
 * a JSON config as arguments, then waits for one line of JSON on the script's standard output,
 * which becomes the manifest. After that the log file is the channel: request queries parse it
 * afresh, so they show what was logged up to the call. The hash helpers work on files on disk, for
 * comparison with digests from the manifest.
 */
#pragma once
// What the hub tests share: temporary folders, child processes, the test hub server, file hashes.

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace hubtest {

namespace fs = std::filesystem;

// Sole owner of a uniquely named directory; a copy would remove the same tree a second time, so
// copying is deleted.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, hence a writable string.
    std::string pattern = (fs::temp_directory_path() / "pellix-hub-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A process the test started, with its standard input and output on pipes; killed and reaped on
// destruction if it still runs.
class Child {
 public:
  // `environment` holds NAME=value entries added to this process's own.
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {}) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of the child, which would otherwise hold the write
    // end of its own input and never see it end. The dup2 copies at 0 and 1 don't carry the flag
    // and survive exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> variables;
    for (const auto& variable : environment) variables.push_back(const_cast<char*>(variable.c_str()));
    for (char** variable = environ; *variable; ++variable) {
      const std::string_view name(*variable, std::strcspn(*variable, "="));
      const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const std::string& added) {
        // For the inherited name HOME, "HOME=/x" matches but "HOMEDIR=/x" does not, since its
        // character at index 4 is 'D'. A replaced variable is left out, so the child sees only the
        // added value.
        return added.starts_with(name) && added.size() > name.size() && added[name.size()] == '=';
      });
      if (!replaced) variables.push_back(*variable);
    }
    variables.push_back(nullptr);
    // No PATH search is done, so argv[0] must be a path. Failure comes back as the return value.
    const int failed = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), variables.data());
    // The parent also drops its copies of the child's ends: while it held out[1], reading would
    // not reach end of file after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (failed) {
      ::close(in[1]);
      ::close(out[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // it must not be signalled.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
    if (stdout_) std::fclose(stdout_);
  }

  // Blocks until a whole line or end of file; nullopt means the end, while a blank line gives an
  // empty string.
  std::optional<std::string> readLine() {
    char* line = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = ::getline(&line, &capacity, stdout_);
    std::optional<std::string> result;
    if (length >= 0) result = std::string(line, std::size_t(length));
    // getline allocates the buffer, which must be freed even when it returns -1.
    std::free(line);
    if (result && !result->empty() && result->back() == '\n') result->pop_back();
    return result;
  }

  std::string readAll() {
    std::string text;
    while (auto line = readLine()) text += *line + "\n";
    return text;
  }

  // The exit code, or -1 for a signal.
  int wait() {
    // A child can be reaped only once, so later calls answer from status_. Read large output
    // first: a child blocked on a full pipe never exits.
    if (!status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::FILE* stdout_ = nullptr;
  std::optional<int> status_;
};

struct Request {
  std::string method, path, host;
  std::optional<std::string> range, authorization;
};

// tests/hub/fake_hub.py on a free port of 127.0.0.1, logging every request.
class FakeHub {
 public:
  explicit FakeHub(const nlohmann::json& config = nlohmann::json::object())
      : log_(dir_.path() / "requests.log"), process_({PELLIX_PYTHON, PELLIX_FAKE_HUB, log_.string(), config.dump()}) {
    // Blocks until the hub has printed its manifest, so the port is known once construction ends.
    const auto line = process_.readLine();
    if (!line) throw std::runtime_error("the test hub did not start");
    manifest_ = nlohmann::json::parse(*line);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(manifest_["port"].get<int>()); }
  std::string commit() const { return manifest_["commit"]; }
  // Both keys must exist, as the const operator[] cannot insert them. The reference lives as long
  // as this object.
  const nlohmann::json& file(const std::string& model, const std::string& name) const {
    return manifest_["files"][model][name];
  }

  std::vector<Request> requests() const {
    std::vector<Request> requests;
    // A log that does not exist yet yields no lines and so an empty list.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      const auto entry = nlohmann::json::parse(line);
      Request request{entry["method"], entry["path"], entry["host"], std::nullopt, std::nullopt};
      if (entry["range"].is_string()) request.range = entry["range"].get<std::string>();
      if (entry["authorization"].is_string()) request.authorization = entry["authorization"].get<std::string>();
      requests.push_back(request);
    }
    return requests;
  }

  // GETs whose path holds `part`.
  std::vector<Request> gets(const std::string& part) const {
    std::vector<Request> found;
    for (const auto& request : requests())
      if (request.method == "GET" && request.path.find(part) != std::string::npos) found.push_back(request);
    return found;
  }

 private:
  // Order matters: the directory must exist before the process gets the log's path, and
  // destruction in reverse stops the process before the directory is removed.
  TempDir dir_;
  fs::path log_;
  Child process_;
  nlohmann::json manifest_;
};

// An address of 127.0.0.1 with nothing listening.
inline std::string deadEndpoint() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to pick a free one, which getsockname then reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

inline std::string hexDigest(const std::string& data, const EVP_MD* kind) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), hash, &length, kind, nullptr);
  std::string hex;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < length; ++i) {
    // High half first: 0xa3 gives index 10, 'a', then index 3, '3'.
    hex += kHex[hash[i] >> 4];
    hex += kHex[hash[i] & 15];
  }
  return hex;
}

inline std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string sha256Of(const fs::path& path) { return hexDigest(contentOf(path), EVP_sha256()); }

// The id git gives the file's content: SHA-1 of "blob {size}\0" and the content.
inline std::string gitBlobIdOf(const fs::path& path) {
  const std::string data = contentOf(path);
  // The NUL is built separately because a "\0" literal would append nothing. Content "hello" is
  // hashed as "blob 5", a NUL, then "hello".
  return hexDigest("blob " + std::to_string(data.size()) + std::string(1, '\0') + data, EVP_sha1());
}

// A file that is missing or empty gives an empty string.
inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace hubtest
