#pragma once
// Test helper: a tmpfs of 64 KiB of our own, mounted over a folder while alive, so that a disk can
// fill up (and free again) on demand. Mounting needs root; a test that can't mount says why.

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace testing_support {

class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& at) : at_(at) {
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k") == 0;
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

}  // namespace testing_support
