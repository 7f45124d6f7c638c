// A hive file's bytes in memory, as the registry reads and edits them: pages are read from the
// file as records reach them, so a command holds what it read and no more (a one-key query of
// a 300 MB hive reads a few dozen pages of it), and what the registry writes into the image
// stays in this process until a save writes it back. The pages that differ from the file are
// kept track of, so that a save can write back those pages alone. Host-internal.
//
// Whoever looks at bytes first has them loaded (Load, or through a reader given the image as
// its PageSource); writing through Write loads what it overwrites in part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/host_owners.h"
#include "platform/host/registry/hive_format.h"

namespace velmor::host::hive {

class HiveImage final : public PageSource {
 public:
  static constexpr size_t kPageBytes = 0x1000;

  HiveImage() = default;
  HiveImage(const HiveImage&) = delete;
  HiveImage& operator=(const HiveImage&) = delete;
  ~HiveImage();

  // Takes the regular file open as `file`, `size` bytes long, to read pages from as they are
  // needed; the descriptor is closed with the image. False with `error` when the address
  // space has no room for it.
  [[nodiscard]] bool Open(UniqueFd file, size_t size, std::string& error);
  // A copy of `bytes`, for an image that exists only in memory (a fuzzer's, a test's).
  void Assign(const unsigned char* bytes, size_t size);

  // The image's bytes: only those loaded are what the file holds.
  const unsigned char* data() const { return region_.Get(); }
  size_t size() const { return size_; }

  // Reads the pages holding [at, at + bytes) from the file, those not read yet.
  void Load(size_t at, size_t bytes) const override;
  // Reads every page, for whoever walks the whole image.
  void LoadAll() const { Load(0, size_); }
  // The bytes at [at, at + bytes) for writing: loaded first, then counted as differing from
  // the file.
  unsigned char* Write(size_t at, size_t bytes);
  // Grows (the new bytes are zero) or shrinks the image.
  void Resize(size_t size);

  // Whether any page differs from the file, and which: `use(offset, bytes)` for each run of
  // differing pages, in order.
  bool Changed() const { return changedPages_ != 0; }
  template <typename Use>
  void ForEachChangedRun(Use use) const {
    const size_t pages = changed_.size();
    for (size_t page = 0; page < pages;) {
      if (!changed_[page]) {
        ++page;
        continue;
      }
      size_t end = page;
      while (end < pages && changed_[end]) ++end;
      const size_t from = page * kPageBytes;
      const size_t to = end * kPageBytes < size_ ? end * kPageBytes : size_;
      if (from < to) use(from, to - from);
      page = end;
    }
  }
  // The file holds what the image holds now (a save wrote it back).
  void ChangesWritten();
  // Gives back the memory of pages read from the file and not changed since: they are read
  // again when next needed. For a reader that walks a large hive once.
  void ReleaseUnchanged();

 private:
  void Release();
  void MarkChanged(size_t at, size_t bytes);

  // The address space reserved for the image; growth within it moves nothing.
  UniqueMapping region_;
  size_t size_ = 0;
  UniqueFd fd_;
  size_t filePages_ = 0;              // pages the file has to give
  mutable std::vector<bool> loaded_;  // by page, of the file's pages
  std::vector<bool> changed_;         // by page
  size_t changedPages_ = 0;
};

}  // namespace velmor::host::hive
