/*
 * Maps a regular file read-only for the lifetime of an object and lets go of page ranges already
 * read. The constructor opens, checks and maps; the destructor unmaps. The descriptor is closed as
 * soon as the constructor ends, since a mapping does not need it.
 */
#include "mapped_file.h"

#include "error.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace whisper {

namespace {

struct Descriptor {
  int fd;
  // Runs on the throwing paths of the constructor too.
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path) {
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw ModelError("cannot open " + path.filename().string() + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
    throw ModelError(path.filename().string() + " is not a regular file");
  size_ = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of 0, so an empty file keeps a null data_ and the destructor has nothing
  // to unmap.
  if (size_ == 0) return;
  void* mapping = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (mapping == MAP_FAILED) throw ModelError("cannot map " + path.filename().string() + ": " + std::strerror(errno));
  data_ = static_cast<const std::byte*>(mapping);
}

void MappedFile::release(std::span<const std::byte> range) const {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounded inwards, because a page at either edge may hold a neighbour's bytes: with pages of
  // 4096, bytes 5000 to 13000 release 8192 to 12288.
  const auto begin = (reinterpret_cast<std::uintptr_t>(range.data()) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(range.data()) + range.size()) / page * page;
  // Advice only: a failure leaves the pages where they were.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace whisper
