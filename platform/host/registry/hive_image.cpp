// The hive image as a private mapping of its file inside a larger reservation: pages are read
// from the file when first touched, pages written are this process's own copies (the file is
// never changed through the mapping), and bins added at the end land in the reservation's
// zero pages without moving what is there.
#include "platform/host/registry/hive_image.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmor::host::hive {
namespace {

size_t RoundUp(size_t bytes) { return (bytes + HiveImage::kPageBytes - 1) & ~(HiveImage::kPageBytes - 1); }

// Room for an image of `bytes` to grow by about as much again, and by at least 64 MiB, for
// the bins saves add. Address space only: nothing is committed until written.
size_t RoomFor(size_t bytes) { return RoundUp(bytes) + std::max<size_t>(RoundUp(bytes), size_t{64} << 20); }

unsigned char* Reserve(size_t room) {
  void* region = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return region == MAP_FAILED ? nullptr : static_cast<unsigned char*>(region);
}

}  // namespace

HiveImage::~HiveImage() { Release(); }

void HiveImage::Release() {
  if (base_ != nullptr) munmap(base_, room_);
  base_ = nullptr;
  size_ = room_ = fileBacked_ = changedPages_ = 0;
  changed_.clear();
}

bool HiveImage::Map(int fd, size_t size, std::string& error) {
  Release();
  // A 32-bit process may lack the room to double a large hive: less room will do, since
  // growing past it only costs a copy.
  size_t room = RoomFor(size);
  unsigned char* region = Reserve(room);
  if (region == nullptr) region = Reserve(room = RoundUp(size) + (size_t{4} << 20));
  if (region == nullptr) {
    error = std::string("cannot map the hive (") + std::strerror(errno) + ")";
    return false;
  }
  const size_t mapped = RoundUp(size);
  if (mapped != 0 && mmap(region, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
    error = std::string("cannot map the hive (") + std::strerror(errno) + ")";
    munmap(region, room);
    return false;
  }
  base_ = region;
  room_ = room;
  size_ = size;
  fileBacked_ = mapped;
  changed_.assign(mapped / kPageBytes, false);
  return true;
}

void HiveImage::Assign(const unsigned char* bytes, size_t size) {
  Release();
  room_ = RoomFor(size);
  base_ = Reserve(room_);
  if (base_ == nullptr) throw std::bad_alloc();
  if (size != 0) std::memcpy(base_, bytes, size);
  size_ = size;
  changed_.assign(RoundUp(size) / kPageBytes, false);
}

void HiveImage::MarkChanged(size_t at, size_t bytes) {
  if (bytes == 0) return;
  const size_t last = (at + bytes - 1) / kPageBytes;
  if (changed_.size() <= last) changed_.resize(last + 1, false);
  for (size_t page = at / kPageBytes; page <= last; ++page) {
    if (changed_[page]) continue;
    changed_[page] = true;
    ++changedPages_;
  }
}

unsigned char* HiveImage::Write(size_t at, size_t bytes) {
  MarkChanged(at, bytes);
  return base_ + at;
}

void HiveImage::Resize(size_t size) {
  if (size > room_) {
    // Past the reservation: the image moves to a larger one, its file pages copied.
    const size_t room = RoomFor(size);
    unsigned char* region = Reserve(room);
    if (region == nullptr) throw std::bad_alloc();
    if (size_ != 0) std::memcpy(region, base_, size_);
    munmap(base_, room_);
    base_ = region;
    room_ = room;
    fileBacked_ = 0;
  }
  if (size > size_) {
    std::memset(base_ + size_, 0, size - size_);
    MarkChanged(size_, size - size_);
  }
  size_ = size;
}

void HiveImage::ChangesWritten() {
  std::fill(changed_.begin(), changed_.end(), false);
  changedPages_ = 0;
}

void HiveImage::ReleaseUnchanged() {
  // Only pages still mapped from the file come back as they were; a page this process wrote
  // would be lost, so runs of unchanged pages are released one run at a time.
  const size_t pages = std::min(fileBacked_ / kPageBytes, changed_.size());
  for (size_t page = 0; page < pages;) {
    if (changed_[page]) {
      ++page;
      continue;
    }
    size_t end = page;
    while (end < pages && !changed_[end]) ++end;
    madvise(base_ + page * kPageBytes, (end - page) * kPageBytes, MADV_DONTNEED);
    page = end;
  }
}

}  // namespace velmor::host::hive
