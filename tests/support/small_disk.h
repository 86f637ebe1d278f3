#pragma once
// Test helpers: a tmpfs of our own, mounted over a folder while alive, so that a disk can fill up
// (and free again) on demand; and a disk that is made full and given room again at any moment,
// either so or, where nothing can be mounted, by a limit on the size of the files a process writes
// (its writes past the limit then fail with EFBIG, as writes to a full disk fail with ENOSPC).
// Mounting needs root; a test that can't mount says why.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& at, const std::string& size = "64k") : at_(at) {
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!mounted_) reason_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  uint64_t freeBytes() const {
    struct statvfs info {};
    return ::statvfs(at_.c_str(), &info) == 0 ? uint64_t(info.f_bavail) * info.f_frsize : 0;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string reason_;
};

enum class FullnessKind { smallDisk, fileSizeLimit };

inline const char* nameOf(FullnessKind kind) { return kind == FullnessKind::smallDisk ? "smallDisk" : "fileSizeLimit"; }

// A folder that can be made full and given room again. With a small disk (1 MiB) a filler file
// takes all the room left; with a file-size limit the limit is set to the size a file has now, on
// this process or on another one (`process`); a limit on this process is lifted again at the end.
class FillableDisk {
 public:
  FillableDisk(const std::filesystem::path& at, FullnessKind kind) : at_(at), kind_(kind) {
    ::getrlimit(RLIMIT_FSIZE, &original_);
    if (kind_ == FullnessKind::smallDisk) {
      if (::geteuid() != 0) {
        reason_ = "mounting a small tmpfs needs root";
        return;
      }
      disk_.emplace(at, "1m");
      if (!disk_->mounted()) reason_ = "no tmpfs could be mounted: " + disk_->reason();
    } else {
      // Writes past the limit fail instead of ending the process.
      previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    }
  }
  ~FillableDisk() {
    if (kind_ == FullnessKind::fileSizeLimit) {
      ::setrlimit(RLIMIT_FSIZE, &original_);
      ::signal(SIGXFSZ, previousHandler_);
    }
  }
  FillableDisk(const FillableDisk&) = delete;
  FillableDisk& operator=(const FillableDisk&) = delete;

  // Empty when the disk can be used; else why not.
  const std::string& unusable() const { return reason_; }
  // What a writer says of a write that doesn't fit.
  std::string failure() const { return kind_ == FullnessKind::smallDisk ? "the disk is full" : "File too large"; }

  // No byte more fits: `file` (which may not exist yet) can't grow, and for a small disk nothing else can.
  void fill(const std::filesystem::path& file, pid_t process = 0) {
    if (kind_ == FullnessKind::smallDisk) {
      const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      const std::vector<char> block(4096, 'x');
      // Whole blocks, then what is left of the last page, until the disk takes nothing more.
      while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
      }
      while (fd >= 0 && ::write(fd, block.data(), 1) > 0) {
      }
      if (fd >= 0) ::close(fd);
      return;
    }
    std::error_code missing;
    const auto size = std::filesystem::file_size(file, missing);
    limit(missing ? 0 : rlim_t(size), process);
  }

  void makeRoom(pid_t process = 0) {
    if (kind_ == FullnessKind::smallDisk) {
      std::filesystem::remove(at_ / "filler");
      return;
    }
    limit(original_.rlim_cur, process);
  }

 private:
  void limit(rlim_t bytes, pid_t process) {
    struct rlimit value = original_;
    value.rlim_cur = bytes;
    ::prlimit(process, RLIMIT_FSIZE, &value, nullptr);
  }

  std::filesystem::path at_;
  FullnessKind kind_;
  std::optional<SmallDisk> disk_;
  struct rlimit original_ {};
  sighandler_t previousHandler_ = SIG_DFL;
  std::string reason_;
};

}  // namespace testing_support
