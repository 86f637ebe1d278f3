// One model in the hub's cache: reading what is installed, and fetching what is missing, blob by blob
// under the blob's lock, checked before it is linked into the snapshot and refs/main written last.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/linux/hub/handles.h"
#include "platform/linux/hub/http.h"
#include "platform/linux/hub/hub.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using detail::Digest;
using detail::FileLock;
using detail::UniqueFd;

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The hub's rules for an owner or a name: letters, digits, '-', '_' and '.', neither starting nor
// ending with '-' or '.', at most 96 characters.
bool isValidNamePart(std::string_view part) {
  if (part.empty() || part.size() > 96) return false;
  if (!std::all_of(part.begin(), part.end(),
                   [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_' || c == '.'; }))
    return false;
  return part.front() != '-' && part.front() != '.' && part.back() != '-' && part.back() != '.';
}

// "owner/name"; "--" is the cache's own separator and ".." never reaches a path.
bool isValidModel(std::string_view model) {
  // Exactly one '/' is allowed: "owner/name" passes, "name" and "a/b/c" don't.
  const auto slash = model.find('/');
  if (slash == std::string_view::npos || model.find('/', slash + 1) != std::string_view::npos) return false;
  // Without the "--" rule, a--b/c and a/b--c would both map to the folder models--a--b--c in
  // repoFolder().
  return isValidNamePart(model.substr(0, slash)) && isValidNamePart(model.substr(slash + 1)) &&
         model.find("--") == std::string_view::npos && model.find("..") == std::string_view::npos &&
         !model.ends_with(".git");
}

// A relative path inside the model: no empty, "." or ".." parts, no control characters.
bool isValidFile(const std::string& file) {
  if (file.empty() || file.size() > 1024) return false;
  if (std::any_of(file.begin(), file.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\\'; }))
    return false;
  // Takes one part per turn: "a//b" fails on its empty second part, "/a" on its empty first and
  // "a/" on its empty last, while "a/b.json" returns true at the part with no slash after it. This
  // keeps snapshot / file inside the snapshot folder.
  std::string_view rest = file;
  while (true) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// A commit or an etag from the server becomes a file name: letters, digits, '-' and '_' only.
bool isSafeFileName(const std::string& text) {
  // Without '/' or '.', the text can't climb out of blobs/ or snapshots/ when joined to a path.
  // Empty text is refused because it would name the folder itself.
  return !text.empty() && text.size() <= 128 &&
         std::all_of(text.begin(), text.end(), [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_'; });
}

// Both cases pass, which is why fetch() lowers the ETag before comparing it with a computed hash.
bool isHex(const std::string& text, std::size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// How the hub names a file's content by its ETag: the SHA-256 of a large (LFS) file, 64 hex digits;
// the git blob id of the others, 40 hex digits. Nothing else can be checked, so nothing else is taken.
enum class Naming { sha256, gitBlob };

std::optional<Naming> namingOf(const std::string& etag) {
  if (isHex(etag, 64)) return Naming::sha256;
  if (isHex(etag, 40)) return Naming::gitBlob;
  return std::nullopt;
}

// W/"abc" becomes abc: the weak mark goes first, then one pair of quotes. The size check keeps a
// lone '"' from counting as both quotes.
std::string normaliseEtag(std::string etag) {
  if (etag.starts_with("W/")) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

// The digit check comes first because strtoull would accept a sign and turn "-1" into a huge
// number. A value beyond 64 bits, such as 18446744073709551616, sets ERANGE and gives nothing;
// errno is cleared before, as strtoull leaves it alone on success.
std::optional<std::uint64_t> parseSize(const std::optional<std::string>& text) {
  if (!text || text->empty() || !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  errno = 0;
  const unsigned long long size = std::strtoull(text->c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return size;
}

std::string lowerHex(const unsigned char* bytes, unsigned length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

std::string lowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// Rounded up, so that a need isn't shown as too small: 1 byte gives 1 MB, 1,500,000 bytes give 2
// MB.
std::string megabytes(std::uint64_t bytes) { return std::to_string((bytes + 999'999) / 1'000'000) + " MB"; }

// A path as the user knows it, with ~ for the home folder.
std::string shown(const fs::path& path, const fs::path& home) {
  std::string text = path.lexically_normal().string();
  std::string prefix = home.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // The added '/' keeps /home/user2 from matching the home /home/user. A home that is empty or "/"
  // replaces nothing.
  if (prefix.size() > 1 && (text == prefix || text.starts_with(prefix + "/"))) return "~" + text.substr(prefix.size());
  return text;
}

// A name for a temporary file beside `path`, unique to this thread of this process.
fs::path temporaryBeside(const fs::path& path, const std::string& suffix) {
  // The same folder keeps the later rename() on one file system, where it replaces its target
  // atomically. For refs/main, process 12 and thread hash 34 with suffix .tmp give
  // refs/.main.12-34.tmp.
  const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return path.parent_path() /
         ("." + path.filename().string() + "." + std::to_string(::getpid()) + "-" + std::to_string(thread) + suffix);
}

std::string readSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!text.empty() && isSpace(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  return text.substr(start);
}

// What the hub says about one file.
struct FileMeta {
  std::string file;
  std::string url;  // the file's address, after relative redirects
  std::string commit;
  std::string etag;
  Naming naming = Naming::sha256;
  // The exact length the blob must have; blobPresent(), BlobWriter and the git blob header all
  // rest on it.
  std::uint64_t size = 0;
};

// The hash of a blob's content as it arrives, in the form its ETag names it: a git blob id hashes
// "blob {size}\0" before the content.
class BlobHash {
 public:
  // The context may be null when memory is short; restart() reports that, so it must succeed
  // before update() or hex() is called.
  BlobHash(Naming naming, std::uint64_t size) : naming_(naming), size_(size), context_(EVP_MD_CTX_new()) {}

  const char* name() const { return naming_ == Naming::sha256 ? "SHA-256" : "git blob id"; }

  // Back to the start of the content; false when the hash can't be had (out of memory).
  bool restart() {
    if (!context_) return false;
    if (naming_ == Naming::sha256) return EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
    // For 5 bytes of content this is "blob 5" and a zero byte, 7 bytes in all. The size is the
    // announced one, since the header is hashed before the content is known.
    const std::string header = "blob " + std::to_string(size_) + std::string(1, '\0');
    return EVP_DigestInit_ex(context_.get(), EVP_sha1(), nullptr) == 1 &&
           EVP_DigestUpdate(context_.get(), header.data(), header.size()) == 1;
  }
  bool update(const char* data, std::size_t size) { return EVP_DigestUpdate(context_.get(), data, size) == 1; }
  // Lower-case hex; empty when the hash can't be had.
  std::string hex() {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context_.get(), hash, &length) != 1) return {};
    return lowerHex(hash, length);
  }

 private:
  Naming naming_;
  std::uint64_t size_;
  Digest context_;
};

// Writes a GET's body into a partial blob at the right offset, hashing it on the way.
class BlobWriter : public detail::Receiver {
 public:
  // Expects the hash to hold the first `offset` bytes already, and fd and hash to outlive the
  // transfer. `received` is given amounts to add up, not positions.
  BlobWriter(int fd, std::uint64_t offset, std::uint64_t size, BlobHash& hash,
             std::function<void(std::uint64_t)> received)
      : fd_(fd), offset_(offset), position_(offset), size_(size), hash_(hash), received_(std::move(received)) {}

  // A 206 is taken only when it starts at the very byte asked for; the bytes kept from an earlier
  // run are credited then. A 200 resets position and hash and credits nothing, since those bytes
  // come again. Any other status, or a 206 without a readable Content-Range, sets rangeMismatch_,
  // on which fetch() may start again from zero.
  bool begin(long status, std::optional<std::uint64_t> rangeStart) override {
    if (status == 206 && rangeStart == offset_) {
      received_(offset_);
      return true;
    }
    if (status == 200) {
      // The server sends the whole file again: start over.
      if (offset_ > 0 && ::ftruncate(fd_, 0) != 0) return fail(errno);
      position_ = 0;
      if (!hash_.restart()) return fail(ENOMEM);
      return true;
    }
    rangeMismatch_ = true;
    return false;
  }

  bool write(const char* data, std::size_t size) override {
    // Checked before hashing or writing, so the file can't grow beyond the announced size: at
    // position 90 of 100, a piece of 20 bytes is refused whole.
    if (position_ + size > size_) {
      tooLong_ = true;
      return false;
    }
    if (!hash_.update(data, size)) return fail(ENOMEM);
    // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. position_
    // moves with each part written and stays true if a later part fails.
    for (std::size_t done = 0; done < size;) {
      const ssize_t written = ::pwrite(fd_, data + done, size - done, off_t(position_));
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += std::size_t(written);
      position_ += std::uint64_t(written);
    }
    received_(size);
    return true;
  }

  std::uint64_t position() const { return position_; }
  int error() const { return error_; }
  bool rangeMismatch() const { return rangeMismatch_; }
  bool tooLong() const { return tooLong_; }

 private:
  // The false stops the transfer; fetch() then finds the cause in error(), where libcurl would
  // report a mere write error.
  bool fail(int error) {
    error_ = error;
    return false;
  }

  int fd_;
  std::uint64_t offset_;
  std::uint64_t position_;
  std::uint64_t size_;
  BlobHash& hash_;
  std::function<void(std::uint64_t)> received_;
  int error_ = 0;
  bool rangeMismatch_ = false;
  bool tooLong_ = false;
};

// One run of ModelRepo::download.
class Download {
 public:
  // Keeps references to settings, model and files, which must outlive the object. It serves one
  // run(), since total_ and done_ aren't reset.
  Download(const Settings& settings, const std::string& model, const std::vector<std::string>& files, fs::path repo,
           fs::path locks, std::function<void(double)> report)
      : settings_(settings),
        model_(model),
        files_(files),
        repo_(std::move(repo)),
        locks_(std::move(locks)),
        report_(std::move(report)) {}

  // The order keeps a reader from seeing half a model: metadata of every file, then blobs, then
  // links, then refs/main. A failure on the way throws before writeRef(), so the ref still names
  // the earlier commit.
  fs::path run() {
    makeFolder(repo_ / "blobs");
    makeFolder(repo_ / "snapshots");
    makeFolder(repo_ / "refs");
    makeFolder(locks_);

    detail::Http http(settings_);
    std::vector<FileMeta> metas;
    for (const auto& file : files_) metas.push_back(metadata(http, file));
    // front() needs at least one file, which the ModelRepo constructor ensures. Each HEAD asks for
    // main on its own, so a change between two of them would mix two commits without the check
    // below.
    const std::string commit = metas.front().commit;
    for (const auto& meta : metas)
      if (meta.commit != commit) fail(model_ + " changed on " + settings_.endpoint + " during the download; run again");

    std::set<std::string> missing;  // two files with one content share a blob
    // insert().second is true for the first file with an ETag, so a 10 MB blob shared by two files
    // adds 10 MB to total_, not 20.
    for (const auto& meta : metas)
      if (!blobPresent(meta) && missing.insert(meta.etag).second) total_ += meta.size;
    // Looks at the disk again: the second of two files sharing a blob finds it there once the
    // first has fetched it.
    for (const auto& meta : metas)
      if (!blobPresent(meta)) fetch(http, meta);

    const fs::path snapshot = repo_ / "snapshots" / commit;
    for (const auto& meta : metas) link(meta, snapshot);
    writeRef(commit);
    // received() may have stopped short of 1.0, for instance when no blob was missing and total_
    // is 0.
    report_(1.0);
    return snapshot;
  }

 private:
  [[noreturn]] void fail(std::string message) const {
    // The token never reaches a message, whatever a library put into one.
    if (settings_.token && settings_.token->size() >= 4) {
      // The search goes on behind the inserted text: if the token were the word "token", looking
      // inside "(token)" again would never end.
      constexpr std::string_view kHidden = "(token)";
      for (auto at = message.find(*settings_.token); at != std::string::npos;
           at = message.find(*settings_.token, at + kHidden.size()))
        message.replace(at, settings_.token->size(), kHidden);
    }
    throw HubError(message);
  }

  [[noreturn]] void failWrite(int error) const {
    const std::string cache = shown(settings_.cache, settings_.home);
    if (error == ENOSPC || error == EDQUOT) {
      std::string message = "no space left on the disk holding " + cache;
      // The difference is unsigned, hence the comparison. With 5,000,000 bytes to fetch and
      // 3,200,000 done, the message asks for 2 MB more; before anything is counted it names no
      // figure.
      if (total_ > done_) message += ": " + model_ + " needs " + megabytes(total_ - done_) + " more";
      fail(message + "; free some space and run again");
    }
    fail("cannot write to the model cache at " + cache + " (" + std::generic_category().message(error) +
         "); set HF_HUB_CACHE to a folder you can write");
  }

  void makeFolder(const fs::path& folder) const {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) failWrite(error.value());
  }

  // Order matters: exact error codes are tried before bare statuses. A 401 with RepoNotFound is
  // reported as a missing model, a 401 without a code as a login request. An empty errorCode, as
  // fetch() passes, equals none of the codes and leaves the status to decide.
  [[noreturn]] void failStatus(long status, const std::optional<std::string>& errorCode,
                               const std::string& file) const {
    const std::string& endpoint = settings_.endpoint;
    if (status == 404 && errorCode == "EntryNotFound") fail(model_ + " on " + endpoint + " has no file " + file);
    if (status == 404 && errorCode == "RevisionNotFound") fail(model_ + " on " + endpoint + " has no main revision");
    // A token is named only where one would help: a gated model, or a hub that asks for a login.
    if (errorCode == "GatedRepo")
      fail(model_ + " on " + endpoint + " is gated: " +
           (settings_.token ? "HF_TOKEN's account has not been granted it; ask for access on the model's page"
                            : "ask for access on the model's page, then set HF_TOKEN to a token of that account"));
    if (errorCode == "RepoNotFound" || status == 404)
      fail(model_ + " was not found on " + endpoint + ": the hub has no model of that name" +
           (settings_.token ? " that HF_TOKEN may read" : "; check its spelling"));
    if (status == 401)
      fail(model_ + " was not found on " + endpoint + ": the hub asks for a login" +
           (settings_.token ? ", and HF_TOKEN gives no access to it" : "; set HF_TOKEN to a token that may read it"));
    if (status == 403)
      fail(model_ + " on " + endpoint + " refused access (HTTP 403): " +
           (settings_.token ? "HF_TOKEN may not read it"
                            : "the hub, or a proxy on the way to it, does not serve this model to this machine"));
    fail(endpoint + " answered HTTP " + std::to_string(status) + " for " + file + " of " + model_ +
         (status >= 500 ? "; try again later" : "; check HF_ENDPOINT"));
  }

  [[noreturn]] void failUnlikeHub(const std::string& file, const std::string& missing) const {
    fail(settings_.endpoint + " did not answer like the model hub for " + file + " of " + model_ + " (" + missing +
         "); check HF_ENDPOINT");
  }

  [[noreturn]] void failUnreachable(const detail::HttpResult& result) const {
    fail("cannot reach " + settings_.endpoint + " (" + result.message +
         "); check the network connection or HF_ENDPOINT");
  }

  static bool isUnreachable(CURLcode code) {
    return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT;
  }

  // Asks with a HEAD and returns a FileMeta whose fields are all filled and checked; each gap
  // throws. A redirect status counts as an answer, because head() stops at an absolute redirect
  // and returns its headers.
  FileMeta metadata(detail::Http& http, const std::string& file) const {
    FileMeta meta;
    meta.file = file;
    const auto response =
        http.head(settings_.endpoint + "/" + detail::encodePath(model_) + "/resolve/main/" + detail::encodePath(file));
    if (isUnreachable(response.code)) failUnreachable(response);
    if (response.code == CURLE_OPERATION_TIMEDOUT)
      fail(settings_.endpoint + " did not answer within " + std::to_string(settings_.etagTimeout.count()) +
           " s (HF_HUB_ETAG_TIMEOUT); try again later");
    if (response.code != CURLE_OK)
      fail("the request to " + settings_.endpoint + " for " + file + " of " + model_ + " failed (" + response.message +
           "); try again later");
    if (response.status >= 400) failStatus(response.status, response.header("x-error-code"), file);

    // The address in front of a redirect to storage, not the storage's own; get() follows that
    // redirect anew for each request.
    meta.url = response.url;
    meta.commit = response.header("x-repo-commit").value_or("");
    // The linked headers come first, because on a redirect ETag and Content-Length may describe
    // the redirect answer and not the file.
    meta.etag = normaliseEtag(response.header("x-linked-etag").value_or(response.header("etag").value_or("")));
    const auto size = parseSize(response.header("x-linked-size") ? response.header("x-linked-size")
                                                                 : response.header("content-length"));
    if (meta.commit.empty()) failUnlikeHub(file, "no X-Repo-Commit");
    if (meta.etag.empty()) failUnlikeHub(file, "no ETag");
    if (!size) failUnlikeHub(file, "no size");
    // Has to pass before either text becomes part of a path in run(), blobPath() or lock().
    if (!isSafeFileName(meta.commit) || !isSafeFileName(meta.etag)) failUnlikeHub(file, "an unusable commit or ETag");
    const auto naming = namingOf(meta.etag);
    if (!naming) failUnlikeHub(file, "an ETag that is neither a SHA-256 nor a git blob id");
    meta.naming = *naming;
    meta.size = *size;
    return meta;
  }

  fs::path blobPath(const FileMeta& meta) const { return repo_ / "blobs" / meta.etag; }

  // Compares the size and doesn't hash; fetch() gives a blob its name after checking the content.
  // A blob of another length counts as missing.
  bool blobPresent(const FileMeta& meta) const {
    struct stat status {};
    return ::stat(blobPath(meta).c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           std::uint64_t(status.st_size) == meta.size;
  }

  // Takes amounts, not totals: with total_ 200 and done_ 50, another 50 reports 0.5. The test for
  // 0 prevents a division by zero.
  void received(std::uint64_t bytes) {
    done_ += bytes;
    if (total_ > 0) report_(std::min(1.0, double(done_) / double(total_)));
  }

  // Waits without a limit. The lock file is left in place afterwards: flock belongs to the opened
  // file, so after a deletion a second process could create and lock a new file of that name while
  // the first still holds the old one.
  FileLock lock(const std::string& etag) const {
    const fs::path path = locks_ / (etag + ".lock");
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) failWrite(errno);
    while (::flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) failWrite(errno);
    return FileLock(std::move(fd));
  }

  // Fetches one blob into blobs/{etag}.incomplete, resuming what an earlier run left, then checks it
  // and renames it into place.
  void fetch(detail::Http& http, const FileMeta& meta) {
    // Declared first and so destroyed last: the lock covers the check, the rename and every throw.
    const FileLock held = lock(meta.etag);  // waits while another process fetches this blob
    const fs::path blob = blobPath(meta);
    // Asked again under the lock, since the process waited for may have just finished this blob;
    // its size still counts towards total_.
    if (blobPresent(meta)) {
      received(meta.size);
      return;
    }
    ::unlink(blob.c_str());  // a blob of the wrong size
    const fs::path partial = blob.string() + ".incomplete";
    // No O_TRUNC, as the bytes of an earlier run must survive to be resumed.
    UniqueFd fd(::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) failWrite(errno);

    BlobHash hash(meta.naming, meta.size);
    if (!hash.restart()) failNoHash(hash);
    // restart() has to come first, because this feeds the kept bytes into the hash. With 40 of 100
    // bytes on disk the offset is 40, and get() asks for "40-".
    std::uint64_t offset = resumable(fd.get(), meta.size, hash);

    std::uint64_t position = offset;
    // A partial file that is already complete, or a file of 0 bytes, skips the loop and goes
    // straight to the hash check. Its bytes are credited here because no begin() will do it.
    if (offset == meta.size) received(offset);
    // At most two requests: the sole `continue` needs attempt 0, and the other ways through the
    // body break or throw.
    for (int attempt = 0; offset < meta.size; ++attempt) {
      BlobWriter writer(fd.get(), offset, meta.size, hash, [this](std::uint64_t bytes) { received(bytes); });
      const auto result = http.get(meta.url, offset, writer);
      position = writer.position();
      if (result.code == CURLE_OK) break;
      // The writer's own notes come first, since libcurl reports each stop by the receiver as the
      // same write error.
      if (writer.error()) failWrite(writer.error());
      if (writer.tooLong()) {
        ::unlink(partial.c_str());
        fail(settings_.endpoint + " sent more of " + meta.file + " of " + model_ + " than the " +
             std::to_string(meta.size) + " bytes it announced; the copy was deleted, run again");
      }
      // A 416 refuses the Range before any body arrives, so begin() can't have noticed it.
      const bool rangeRefused =
          writer.rangeMismatch() || (result.code == CURLE_HTTP_RETURNED_ERROR && result.status == 416);
      if (rangeRefused && attempt == 0) {
        // The server cannot continue this partial file: fetch it whole.
        if (::ftruncate(fd.get(), 0) != 0) failWrite(errno);
        if (!hash.restart()) failNoHash(hash);
        offset = 0;
        continue;
      }
      if (result.code == CURLE_HTTP_RETURNED_ERROR) failStatus(result.status, std::nullopt, meta.file);
      if (isUnreachable(result.code)) failUnreachable(result);
      if (result.code == CURLE_OPERATION_TIMEDOUT)
        fail("the download of " + meta.file + " for " + model_ + " stalled for " +
             std::to_string(settings_.downloadTimeout.count()) + " s (HF_HUB_DOWNLOAD_TIMEOUT); run again to resume");
      failCutShort(meta, position, result.message);
    }
    // libcurl can report success for a short body, for instance when the server sent fewer bytes
    // than the HEAD announced but a matching Content-Length.
    if (position != meta.size) failCutShort(meta, position, "the server closed the transfer");

    const std::string got = hash.hex();
    if (got.empty()) failNoHash(hash);
    // The ETag may have upper-case digits, `got` has none. A mismatch deletes the partial file,
    // because resuming it would end in the same mismatch.
    if (got != lowerCase(meta.etag)) {
      ::unlink(partial.c_str());
      fail("the download of " + meta.file + " for " + model_ + " was corrupted (its " + hash.name() +
           " does not match the hub's); the damaged copy was deleted, run again to retry");
    }
    // Flushed before the rename, so that after a crash the final name doesn't stand for content
    // that never reached the disk.
    if (::fsync(fd.get()) != 0) failWrite(errno);
    if (::rename(partial.c_str(), blob.c_str()) != 0) failWrite(errno);
  }

  [[noreturn]] void failNoHash(const BlobHash& hash) const {
    fail(std::string(hash.name()) + " is unavailable (out of memory)");
  }

  [[noreturn]] void failCutShort(const FileMeta& meta, std::uint64_t position, const std::string& why) const {
    fail("the download of " + meta.file + " for " + model_ + " was cut short after " + std::to_string(position) +
         " of " + std::to_string(meta.size) + " bytes (" + why + "); run again to resume");
  }

  // How much of a partial blob an earlier run left that can be kept, hashed into `hash`.
  std::uint64_t resumable(int fd, std::uint64_t size, BlobHash& hash) const {
    struct stat status {};
    if (::fstat(fd, &status) != 0) failWrite(errno);
    std::uint64_t kept = std::uint64_t(status.st_size);
    // More bytes than the file should have can't be its beginning, so 120 bytes for a size of 100
    // keep nothing.
    if (kept > size) kept = 0;
    if (kept > 0) {
      std::vector<char> buffer(1 << 20);
      for (std::uint64_t at = 0; at < kept;) {
        const ssize_t got = ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), kept - at), off_t(at));
        if (got < 0 && errno == EINTR) continue;
        // After a read error or an early end the kept bytes can't be vouched for: the download
        // starts from zero, with the hash emptied of what was added.
        if (got <= 0) {
          kept = 0;
          if (!hash.restart()) failNoHash(hash);
          break;
        }
        if (!hash.update(buffer.data(), std::size_t(got))) failNoHash(hash);
        at += std::uint64_t(got);
      }
    }
    // Cuts off what isn't kept, so that file length, offset and hash agree when the download
    // continues.
    if (kept < std::uint64_t(status.st_size) && ::ftruncate(fd, off_t(kept)) != 0) failWrite(errno);
    return kept;
  }

  // snapshots/{commit}/{file} → ../../blobs/{etag} (one more ../ per folder inside the model),
  // replaced atomically.
  void link(const FileMeta& meta, const fs::path& snapshot) const {
    const fs::path path = snapshot / meta.file;
    makeFolder(path.parent_path());
    // A relative link resolves from its own folder: for config.json, ../../ climbs from
    // snapshots/{commit} to the repository folder; for a/b.json the loop makes it
    // ../../../blobs/{etag}.
    std::string target = "../../blobs/" + meta.etag;
    for (char c : meta.file)
      if (c == '/') target = "../" + target;
    std::error_code error;
    if (fs::is_symlink(path, error) && fs::read_symlink(path, error) == target) return;

    const fs::path temporary = temporaryBeside(path, ".link");
    ::unlink(temporary.c_str());
    // symlink() refuses an existing name, hence the unlink of a leftover before it and the rename
    // after it, which does replace.
    if (::symlink(target.c_str(), temporary.c_str()) != 0) failWrite(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      // Saved first, as unlink() may change errno.
      const int cause = errno;
      ::unlink(temporary.c_str());
      failWrite(cause);
    }
  }

  // refs/main last, by rename, so a reader sees the old commit or the complete new one. No newline:
  // the hub's client reads the file as it is.
  void writeRef(const std::string& commit) const {
    const fs::path ref = repo_ / "refs" / "main";
    // Compared untrimmed, so a ref that ends in a newline is rewritten without it.
    if (readSmallFile(ref) == commit) return;
    const fs::path temporary = temporaryBeside(ref, ".tmp");
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) failWrite(errno);
    const bool written =
        ::write(fd.get(), commit.data(), commit.size()) == ssize_t(commit.size()) && ::fsync(fd.get()) == 0;
    // Saved because the close in reset() can overwrite errno.
    const int cause = errno;
    fd.reset();
    if (!written || ::rename(temporary.c_str(), ref.c_str()) != 0) {
      const int renameCause = written ? errno : cause;
      ::unlink(temporary.c_str());
      failWrite(renameCause);
    }
  }

  const Settings& settings_;
  const std::string& model_;
  const std::vector<std::string>& files_;
  const fs::path repo_;
  const fs::path locks_;
  std::function<void(double)> report_;
  // Bytes of the distinct blobs missing when run() counted them.
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
};

}  // namespace

ModelRepo::ModelRepo(Settings settings, std::string model, std::vector<std::string> requiredFiles)
    : settings_(std::move(settings)), model_(std::move(model)) {
  if (!isValidModel(model_))
    throw HubError("\"" + model_ + "\" is not a model name of the hub: it takes the form owner/name, " +
                   "with letters, digits, '-', '_' and '.'");
  for (auto& file : requiredFiles) {
    if (!isValidFile(file)) throw HubError("\"" + file + "\" is not a file name inside model " + model_);
    // Drops repeated names, keeping the first, so each file is asked for once. The methods that
    // build paths rely on these checks and don't repeat them.
    if (std::find(files_.begin(), files_.end(), file) == files_.end()) files_.push_back(std::move(file));
  }
  if (files_.empty()) throw HubError("no files of model " + model_ + " were asked for");
  if (settings_.cache.empty()) throw HubError("no folder is set for the model cache (HF_HUB_CACHE)");
}

std::filesystem::path ModelRepo::repoFolder() const {
  const auto slash = model_.find('/');
  return settings_.cache / ("models--" + model_.substr(0, slash) + "--" + model_.substr(slash + 1));
}

std::filesystem::path ModelRepo::lockFolder() const { return settings_.cache / ".locks" / repoFolder().filename(); }

std::optional<std::filesystem::path> ModelRepo::installedSnapshot() const {
  // A missing ref reads as empty text, which isSafeFileName() refuses, so a model never fetched
  // ends here. trimmed() accepts a ref written with a newline.
  const std::string commit = trimmed(readSmallFile(repoFolder() / "refs" / "main"));
  if (!isSafeFileName(commit)) return std::nullopt;
  const auto snapshot = repoFolder() / "snapshots" / commit;
  for (const auto& file : files_) {
    std::error_code error;
    // Follows the link to its blob, so a link whose blob is gone counts as missing. Sizes and
    // hashes aren't looked at.
    if (!fs::is_regular_file(snapshot / file, error)) return std::nullopt;
  }
  return snapshot;
}

bool ModelRepo::downloading() const {
  std::error_code error;
  // A lock folder that doesn't exist sets the error and yields the end iterator, so the answer is
  // false.
  for (fs::directory_iterator entry(lockFolder(), error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().extension() != ".lock") continue;
    UniqueFd fd(::open(entry->path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    // The lock belongs to this separate open(), so one held by this same process conflicts too.
    // LOCK_SH lets several such checks run side by side, LOCK_NB returns at once, and a lock
    // gained here goes when fd closes at the end of the turn.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return true;
  }
  return false;
}

std::filesystem::path ModelRepo::download(Progress& progress) {
  // Comes before the offline test, so an installed model works without a network.
  if (auto snapshot = installedSnapshot()) {
    progress.advance(1.0);
    return *snapshot;
  }
  if (settings_.offline)
    throw HubError(model_ + " is not in the model cache at " + shown(settings_.cache, settings_.home) +
                   ", and HF_HUB_OFFLINE forbids downloading it; unset HF_HUB_OFFLINE to download it");
  // Progress opens advance() to ModelRepo alone, so Download reports through this lambda. Its
  // reference to `progress` holds, as the run ends before this call returns.
  Download run(settings_, model_, files_, repoFolder(), lockFolder(),
               [&progress](double fraction) { progress.advance(fraction); });
  return run.run();
}

}  // namespace hub
