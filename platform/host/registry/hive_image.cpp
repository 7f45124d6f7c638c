// The hive image as a reservation of address space the file's pages are read into as they are
// needed, and bins added at the end land in without moving what is there. Pages are read with
// pread rather than mapped: a mapping would bring in a page's neighbours with every page
// touched, and a command that follows offsets all over a large hive would hold much of it.
#include "platform/host/registry/hive_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace velmor::host::hive {
namespace {

size_t RoundUp(size_t bytes) { return (bytes + HiveImage::kPageBytes - 1) & ~(HiveImage::kPageBytes - 1); }

// Room for an image of `bytes` to grow by about as much again, and by at least 64 MiB, for
// the bins saves add. Address space only: nothing is committed until written.
size_t RoomFor(size_t bytes) { return RoundUp(bytes) + std::max<size_t>(RoundUp(bytes), size_t{64} << 20); }

UniqueMapping Reserve(size_t room) {
  return UniqueMapping(
      mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0), room);
}

}  // namespace

HiveImage::~HiveImage() { Release(); }

void HiveImage::Release() {
  region_.Reset();
  fd_.Reset();
  size_ = filePages_ = changedPages_ = 0;
  loaded_.clear();
  changed_.clear();
}

bool HiveImage::Open(UniqueFd file, size_t size, std::string& error) {
  Release();
  // A 32-bit process may lack the room to double a large hive: less room will do, since
  // growing past it only costs a copy.
  UniqueMapping region = Reserve(RoomFor(size));
  if (!region) region = Reserve(RoundUp(size) + (size_t{4} << 20));
  if (!region) {
    const int err = errno;
    // Out of address space, as any allocation can be: said the way running out of memory is.
    if (err == ENOMEM) throw std::bad_alloc();
    error = std::string("cannot make room for the hive (") + std::strerror(err) + ")";
    return false;
  }
  region_ = std::move(region);
  size_ = size;
  fd_ = std::move(file);
  filePages_ = RoundUp(size) / kPageBytes;
  loaded_.assign(filePages_, false);
  changed_.assign(filePages_, false);
  return true;
}

void HiveImage::Assign(const unsigned char* bytes, size_t size) {
  Release();
  region_ = Reserve(RoomFor(size));
  if (!region_) throw std::bad_alloc();
  if (size != 0) std::memcpy(region_.Get(), bytes, size);
  size_ = size;
  changed_.assign(RoundUp(size) / kPageBytes, false);
}

void HiveImage::Load(size_t at, size_t bytes) const {
  if (!fd_ || bytes == 0 || at >= filePages_ * kPageBytes) return;
  const size_t last = std::min((at + bytes - 1) / kPageBytes, filePages_ - 1);
  for (size_t page = at / kPageBytes; page <= last;) {
    if (loaded_[page]) {
      ++page;
      continue;
    }
    // A run of pages not read yet, in one read. A page the file no longer holds (it was cut
    // short under us) reads as zeros, which no record passes for sound.
    size_t end = page;
    while (end <= last && !loaded_[end]) loaded_[end++] = true;
    unsigned char* into = region_.Get() + page * kPageBytes;
    size_t want = (end - page) * kPageBytes, done = 0;
    while (done < want) {
      const ssize_t got = pread(fd_.Get(), into + done, want - done, static_cast<off_t>(page * kPageBytes + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    page = end;
  }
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
  Load(at, bytes);
  MarkChanged(at, bytes);
  return region_.Get() + at;
}

void HiveImage::Resize(size_t size) {
  if (size > region_.Length()) {
    // Past the reservation: the image moves to a larger one, whole.
    LoadAll();
    UniqueMapping region = Reserve(RoomFor(size));
    if (!region) throw std::bad_alloc();
    if (size_ != 0) std::memcpy(region.Get(), region_.Get(), size_);
    region_ = std::move(region);
  }
  if (size > size_) {
    // What grows past the old end holds nothing of the file.
    Load(size_, size - size_);
    std::memset(region_.Get() + size_, 0, size - size_);
    MarkChanged(size_, size - size_);
  }
  size_ = size;
}

void HiveImage::ChangesWritten() {
  std::fill(changed_.begin(), changed_.end(), false);
  changedPages_ = 0;
}

void HiveImage::ReleaseUnchanged() {
  const size_t pages = std::min(filePages_, changed_.size());
  for (size_t page = 0; page < pages;) {
    if (!loaded_[page] || changed_[page]) {
      ++page;
      continue;
    }
    size_t end = page;
    while (end < pages && loaded_[end] && !changed_[end]) loaded_[end++] = false;
    madvise(region_.Get() + page * kPageBytes, (end - page) * kPageBytes, MADV_DONTNEED);
    page = end;
  }
}

}  // namespace velmor::host::hive
