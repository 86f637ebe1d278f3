#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

namespace whisper {

// A whole file mapped read-only; the pages are shared with every other reader of the file.
class MappedFile {
 public:
  // Throws ModelError when the file cannot be opened or mapped.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::byte> bytes() const { return {data_, size_}; }
  // Drops this process's copy of the whole pages inside range, a part of bytes() that is read
  // no more (it was converted): they stay in the page cache but leave the resident set.
  void release(std::span<const std::byte> range) const;

 private:
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace whisper
