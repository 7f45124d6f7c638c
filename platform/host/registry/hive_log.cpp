// Transaction logs: finding a hive's logs, checking them, applying their entries (new format)
// or dirty pages (old format) to the image, and writing a log of one entry.
#include "platform/host/registry/hive_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/host/byte_reader.h"
#include "platform/host/registry/hive_layout.h"

namespace velmor::host::hive {
namespace {

using namespace layout;

// A log's copy of the base block: the part the checksum covers.
constexpr size_t kLogBaseBytes = 0x200;
// New-format entries and old-format pages come in units of this size.
constexpr size_t kLogUnit = 0x200;
constexpr uint32_t kNewLogType = 6;
constexpr size_t kBaseFlags = 0x90;

// New-format log entry ("HvLE"): its fixed part, then the page references (offset from the
// first bin, size), then the pages' bytes packed in the same order.
constexpr size_t kEntrySize = 0x04;
constexpr size_t kEntryFlags = 0x08;
constexpr size_t kEntrySequence = 0x0C;
constexpr size_t kEntryBinsSize = 0x10;
constexpr size_t kEntryPages = 0x14;
constexpr size_t kEntryHash1 = 0x18;
constexpr size_t kEntryHash2 = 0x20;
constexpr size_t kEntryFixed = 0x28;

// The logs a hive may have, in the order they are looked for.
constexpr const char* kLogSuffixes[] = {".LOG1", ".LOG2", ".LOG"};

std::string Hex(uint64_t value) { return ByteReader::Hex(value); }

struct Log {
  std::string name;  // as found beside the hive, or as looked for
  std::vector<unsigned char> bytes;
  std::string problem;  // why it is of no use; empty while it may be
  uint32_t type = 0;
  uint32_t sequence = 0;
};

struct Entry {
  uint32_t sequence = 0;
  uint32_t binsSize = 0;
  uint32_t flags = 0;
  uint32_t pages = 0;
  const unsigned char* references = nullptr;
  const unsigned char* data = nullptr;
};

// The file `name` in `folder`, whole; false with `err` when it cannot be read (EINVAL: not
// a regular file). A link there is not followed: a log is a file beside its hive.
bool ReadAll(int folder, const std::string& name, std::vector<unsigned char>& bytes, int& err) {
  const UniqueFd file(openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!file) {
    err = errno == ELOOP ? EINVAL : errno;
    return false;
  }
  struct stat st;
  if (fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err = EINVAL;
    return false;
  }
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(file.Get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  err = errno;
  bytes.resize(done);
  return true;
}

// Why a log's base block makes it of no use, or "" when it is sound.
std::string BaseProblem(const std::vector<unsigned char>& bytes) {
  if (bytes.empty()) return "empty";
  if (bytes.size() < kLogBaseBytes) return "shorter than a base block";
  const unsigned char* base = bytes.data();
  if (Get32(base) != kRegfSignature) return "no hive signature (regf)";
  const uint32_t type = Get32(base + kBaseFileType);
  if (type != 1 && type != 2 && type != kNewLogType)
    return "not a transaction log (file type " + std::to_string(type) + ")";
  if (Get32(base + kBaseSequence1) != Get32(base + kBaseSequence2)) return "its sequence numbers differ";
  if (Get32(base + kBaseChecksum) != BaseChecksum(base)) return "base block checksum does not match";
  return "";
}

// The logs beside the located hive: each name matched without regard to letter case, as a
// Windows volume names them, the exact name first.
std::vector<Log> FindLogs(const FileLocation& hive) {
  const std::string& base = hive.name;
  std::vector<std::string> names;
  UniqueFd listed(hive.folder ? openat(hive.folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  if (UniqueDirectory dir(listed ? fdopendir(listed.Get()) : nullptr); dir) {
    listed.Detach();  // the listing owns it now
    while (dirent* entry = readdir(dir.Get())) names.push_back(entry->d_name);
  }
  std::vector<Log> logs;
  for (const char* suffix : kLogSuffixes) {
    Log log;
    log.name = base + suffix;
    if (std::find(names.begin(), names.end(), log.name) == names.end()) {
      for (const std::string& name : names)
        if (strcasecmp(name.c_str(), log.name.c_str()) == 0) {
          log.name = name;
          break;
        }
    }
    int err = 0;
    if (!hive.folder || !ReadAll(hive.folder.Get(), log.name, log.bytes, err))
      log.problem = err == ENOENT ? "missing" : err == EINVAL ? "not a file" : std::strerror(err);
    else
      log.problem = BaseProblem(log.bytes);
    if (log.problem.empty()) {
      log.type = Get32(log.bytes.data() + kBaseFileType);
      log.sequence = Get32(log.bytes.data() + kBaseSequence1);
    }
    logs.push_back(std::move(log));
  }
  return logs;
}

// The entries of a new-format log in file order, up to the first that is not whole and
// sound; `stop` says what ended them early ("" when the written part simply ends).
std::vector<Entry> ReadEntries(const Log& log, std::string& stop) {
  std::vector<Entry> entries;
  const unsigned char* bytes = log.bytes.data();
  const size_t size = log.bytes.size();
  for (size_t at = kLogBaseBytes; size - at >= kEntryFixed; at += Get32(bytes + at + kEntrySize)) {
    const unsigned char* entry = bytes + at;
    if (std::memcmp(entry, "HvLE", 4) != 0) break;
    const uint32_t entryBytes = Get32(entry + kEntrySize);
    Entry e;
    e.sequence = Get32(entry + kEntrySequence);
    const std::string where = "entry at " + Hex(at) + " (sequence " + std::to_string(e.sequence) + "): ";
    if (entryBytes < kEntryFixed || entryBytes % kLogUnit != 0 || entryBytes > size - at) {
      stop = where + "size out of bounds";
      break;
    }
    if (LogHash(entry + kEntryFixed, entryBytes - kEntryFixed) != Get64(entry + kEntryHash1) ||
        LogHash(entry, kEntryHash2) != Get64(entry + kEntryHash2)) {
      stop = where + "hash does not match";
      break;
    }
    e.flags = Get32(entry + kEntryFlags);
    e.binsSize = Get32(entry + kEntryBinsSize);
    e.pages = Get32(entry + kEntryPages);
    if (e.binsSize == 0 || e.binsSize % kBinAlignment != 0) {
      stop = where + "bins size " + Hex(e.binsSize) + " not a multiple of 4 KiB";
      break;
    }
    uint64_t data = kEntryFixed + 8ull * e.pages;
    bool sound = data <= entryBytes;
    for (uint32_t i = 0; sound && i < e.pages; ++i) {
      const uint32_t offset = Get32(entry + kEntryFixed + 8 * i),
                     bytesOfPage = Get32(entry + kEntryFixed + 8 * i + 4);
      data += bytesOfPage;
      sound = data <= entryBytes && uint64_t{offset} + bytesOfPage <= e.binsSize;
    }
    if (!sound) {
      stop = where + "pages run past the entry or the bins";
      break;
    }
    e.references = entry + kEntryFixed;
    e.data = entry + kEntryFixed + 8ull * e.pages;
    entries.push_back(e);
  }
  return entries;
}

void SetBaseSequences(HiveImage& image, uint32_t sequence) {
  unsigned char* base = image.Write(0, kBaseBlockBytes);
  Put32(base + kBaseSequence1, sequence);
  Put32(base + kBaseSequence2, sequence);
  Put32(base + kBaseChecksum, BaseChecksum(base));
}

// A log's base block in place of a primary's whose checksum is wrong.
void TakeBaseBlock(const Log& log, HiveImage& image) {
  unsigned char* base = image.Write(0, kLogBaseBytes);
  std::memcpy(base, log.bytes.data(), kLogBaseBytes);
  Put32(base + kBaseFileType, 0);
}

std::string Range(size_t count, uint32_t first, uint32_t last, const std::string& name) {
  return std::to_string(count) + (count == 1 ? " log entry (" : " log entries (") + std::to_string(first) +
         (count == 1 ? "" : " to " + std::to_string(last)) + ") from " + name;
}

// New format: the usable logs in the order of their first entries, each taken up where the
// one before it left off. True when an entry applied.
bool ApplyEntries(std::vector<Log*> logs, HiveImage& image, bool baseBad, HiveRecovery& recovery) {
  std::stable_sort(logs.begin(), logs.end(), [](const Log* a, const Log* b) { return a->sequence < b->sequence; });
  const uint32_t primary = Get32(image.data() + kBaseSequence2);
  bool any = false;
  uint32_t next = 0, last = 0;
  for (Log* log : logs) {
    std::string stop;
    const std::vector<Entry> entries = ReadEntries(*log, stop);
    uint32_t expected = any ? next : std::max(log->sequence, primary);
    size_t applied = 0;
    uint32_t first = 0;
    for (const Entry& entry : entries) {
      // Entries older than what the hive holds already have reached it.
      if (applied == 0 && entry.sequence < expected) continue;
      if (entry.sequence != expected) break;
      if (!any && baseBad) TakeBaseBlock(*log, image);
      if (kBaseBlockBytes + size_t{entry.binsSize} > image.size()) image.Resize(kBaseBlockBytes + entry.binsSize);
      const unsigned char* data = entry.data;
      for (uint32_t i = 0; i < entry.pages; ++i) {
        const uint32_t offset = Get32(entry.references + 8 * i), bytes = Get32(entry.references + 8 * i + 4);
        std::memcpy(image.Write(kBaseBlockBytes + offset, bytes), data, bytes);
        data += bytes;
      }
      unsigned char* base = image.Write(0, kBaseBlockBytes);
      Put32(base + kBaseBinsSize, entry.binsSize);
      Put32(base + kBaseFlags, (Get32(base + kBaseFlags) & ~1u) | (entry.flags & 1u));
      if (applied++ == 0) first = entry.sequence;
      last = entry.sequence;
      expected = next = entry.sequence + 1;
      any = true;
    }
    if (applied != 0) {
      recovery.applied += (recovery.applied.empty() ? "" : ", ") + Range(applied, first, last, log->name);
      if (!stop.empty()) recovery.applied += " (" + stop + ")";
    } else {
      log->problem = stop.empty() ? "no entry from sequence " + std::to_string(expected) + " on" : stop;
    }
  }
  if (any) SetBaseSequences(image, last);
  return any;
}

bool SoundBinAt(const HiveImage& image, size_t binsSize, size_t at, size_t& bytes) {
  if (binsSize - at < kBinHeaderBytes) return false;
  image.Load(kBaseBlockBytes + at, kBinHeaderBytes);
  const unsigned char* bins = image.data() + kBaseBlockBytes;
  if (Get32(bins + at) != kHbinSignature || Get32(bins + at + kBinOffset) != at) return false;
  bytes = Get32(bins + at + kBinSize);
  return bytes != 0 && bytes % kBinAlignment == 0 && bytes <= binsSize - at;
}

// Old format: the dirty pages the log's bitmap lists, in order, as long as the bins before
// each page still chain soundly up to it and a page that starts a bin is a sound bin header.
bool ApplyDirtyPages(Log& log, HiveImage& image, HiveRecovery& recovery) {
  const unsigned char* bytes = log.bytes.data();
  const size_t size = log.bytes.size();
  const uint32_t binsSize = Get32(bytes + kBaseBinsSize);
  if (binsSize == 0 || binsSize % kBinAlignment != 0) {
    log.problem = "bins size " + Hex(binsSize) + " not a multiple of 4 KiB";
    return false;
  }
  const size_t bitmapBytes = binsSize / kLogUnit / 8;
  if (size - kLogBaseBytes < 4 + bitmapBytes || std::memcmp(bytes + kLogBaseBytes, "DIRT", 4) != 0) {
    log.problem = "no dirty page list (DIRT)";
    return false;
  }
  const unsigned char* bitmap = bytes + kLogBaseBytes + 4;
  size_t data = (kLogBaseBytes + 4 + bitmapBytes + kLogUnit - 1) / kLogUnit * kLogUnit;
  if (kBaseBlockBytes + size_t{binsSize} > image.size()) image.Resize(kBaseBlockBytes + binsSize);
  size_t nextBin = 0, applied = 0;
  std::string stop;
  for (size_t page = 0; page < binsSize / kLogUnit; ++page) {
    if (!(bitmap[page / 8] >> (page % 8) & 1)) continue;
    const size_t at = page * kLogUnit;
    size_t bytesOfBin = 0;
    while (nextBin < at && SoundBinAt(image, binsSize, nextBin, bytesOfBin)) nextBin += bytesOfBin;
    if (nextBin < at) {
      stop = "bin at " + Hex(nextBin) + " is not sound";
      break;
    }
    if (data > size || size - data < kLogUnit) {
      stop = "the log ends before its page for " + Hex(at);
      break;
    }
    if (nextBin == at && (Get32(bytes + data) != kHbinSignature || Get32(bytes + data + kBinOffset) != at)) {
      stop = "its page for the bin at " + Hex(at) + " is not a bin header";
      break;
    }
    std::memcpy(image.Write(kBaseBlockBytes + at, kLogUnit), bytes + data, kLogUnit);
    data += kLogUnit;
    ++applied;
  }
  TakeBaseBlock(log, image);
  SetBaseSequences(image, log.sequence);
  recovery.applied = std::to_string(applied) + (applied == 1 ? " dirty page" : " dirty pages") + " from " +
                     log.name + (stop.empty() ? "" : " (" + stop + ")");
  return true;
}

void Mix(uint32_t& lo, uint32_t& hi) {
  hi ^= lo;
  lo = std::rotl(lo, 20) + hi;
  hi = std::rotl(hi, 9) ^ lo;
  lo = std::rotl(lo, 27) + hi;
  hi = std::rotl(hi, 19);
}

}  // namespace

uint64_t LogHash(const unsigned char* bytes, size_t size) {
  uint32_t lo = 0x7A4E55C5, hi = 0x82EF4D88;  // the seed 0x82EF4D887A4E55C5
  size_t at = 0;
  for (; size - at >= 4; at += 4) {
    lo += Get32(bytes + at);
    Mix(lo, hi);
  }
  uint32_t last = 0x80;
  switch (size - at) {
    case 1: last = 0x8000u | bytes[at]; break;
    case 2: last = 0x800000u | uint32_t{bytes[at + 1]} << 8 | bytes[at]; break;
    case 3: last = 0x80000000u | uint32_t{bytes[at + 2]} << 16 | uint32_t{bytes[at + 1]} << 8 | bytes[at]; break;
  }
  lo += last;
  Mix(lo, hi);
  Mix(lo, hi);
  return uint64_t{hi} << 32 | lo;
}

namespace {

void Recover(std::vector<Log>& logs, HiveImage& image, bool baseBad, HiveRecovery& recovery) {
  const unsigned char* base = image.data();
  std::vector<Log*> newFormat;
  for (Log& log : logs) {
    if (!log.problem.empty()) continue;
    recovery.highestSequence = std::max(recovery.highestSequence, log.sequence);
    if (log.type != kNewLogType) continue;
    newFormat.push_back(&log);
    std::string stop;
    for (const Entry& entry : ReadEntries(log, stop))
      recovery.highestSequence = std::max(recovery.highestSequence, entry.sequence);
  }
  if (!newFormat.empty()) {
    recovery.recovered = ApplyEntries(newFormat, image, baseBad, recovery);
  } else {
    const uint64_t stamp = Get64(base + kBaseTimestamp);
    for (Log& log : logs) {
      if (!log.problem.empty()) continue;
      if (Get64(log.bytes.data() + kBaseTimestamp) != stamp) {
        log.problem = "its time stamp is not the hive's";
        continue;
      }
      if ((recovery.recovered = ApplyDirtyPages(log, image, recovery))) break;
    }
  }
  for (const Log& log : logs) {
    if (!recovery.looked.empty()) recovery.looked += ", ";
    recovery.looked += log.name + " (" + (log.problem.empty() ? std::string("used") : log.problem) + ")";
  }
}

// Whether the hive in `image` is dirty; `baseBad` whether its base block's checksum is wrong.
bool Dirty(const HiveImage& image, bool& baseBad) {
  const unsigned char* base = image.data();
  if (image.size() < kBaseBlockBytes) return false;
  baseBad = Get32(base + kBaseChecksum) != BaseChecksum(base);
  return baseBad || Get32(base + kBaseSequence1) != Get32(base + kBaseSequence2);
}

}  // namespace

void RecoverFromLogs(const FileLocation& hive, HiveImage& image, HiveRecovery& recovery) {
  recovery = HiveRecovery{};
  bool baseBad = false;
  if (!(recovery.dirty = Dirty(image, baseBad))) return;
  std::vector<Log> logs = FindLogs(hive);
  Recover(logs, image, baseBad, recovery);
}

void RecoverFromLogBytes(const std::vector<std::pair<std::string, std::vector<unsigned char>>>& files,
                         HiveImage& image, HiveRecovery& recovery) {
  recovery = HiveRecovery{};
  bool baseBad = false;
  if (!(recovery.dirty = Dirty(image, baseBad))) return;
  std::vector<Log> logs;
  for (const auto& [name, bytes] : files) {
    Log log;
    log.name = name;
    log.bytes = bytes;
    log.problem = BaseProblem(log.bytes);
    if (log.problem.empty()) {
      log.type = Get32(log.bytes.data() + kBaseFileType);
      log.sequence = Get32(log.bytes.data() + kBaseSequence1);
    }
    logs.push_back(std::move(log));
  }
  Recover(logs, image, baseBad, recovery);
}

uint32_t HighestLogSequence(const FileLocation& hive) {
  uint32_t highest = 0;
  for (const Log& log : FindLogs(hive)) {
    if (!log.problem.empty()) continue;
    highest = std::max(highest, log.sequence);
    if (log.type != kNewLogType) continue;
    std::string stop;
    for (const Entry& entry : ReadEntries(log, stop)) highest = std::max(highest, entry.sequence);
  }
  return highest;
}

std::vector<unsigned char> LayOutLog(const HiveImage& image, uint32_t sequence) {
  // The pages past the base block that differ from the file, as runs.
  std::vector<std::pair<size_t, size_t>> runs;
  size_t dataBytes = 0;
  image.ForEachChangedRun([&](size_t from, size_t bytes) {
    if (from < kBaseBlockBytes) {
      if (from + bytes <= kBaseBlockBytes) return;
      bytes -= kBaseBlockBytes - from;
      from = kBaseBlockBytes;
    }
    runs.push_back({from, bytes});
    dataBytes += bytes;
  });
  const size_t fixed = kEntryFixed + 8 * runs.size();
  const size_t entryBytes = (fixed + dataBytes + kLogUnit - 1) / kLogUnit * kLogUnit;
  std::vector<unsigned char> out(kLogBaseBytes + entryBytes, 0);
  unsigned char* base = out.data();
  std::memcpy(base, image.data(), kLogBaseBytes);
  Put32(base + kBaseSequence1, sequence);
  Put32(base + kBaseSequence2, sequence);
  Put32(base + kBaseFileType, kNewLogType);
  Put32(base + kBaseChecksum, BaseChecksum(base));
  unsigned char* entry = base + kLogBaseBytes;
  std::memcpy(entry, "HvLE", 4);
  Put32(entry + kEntrySize, static_cast<uint32_t>(entryBytes));
  Put32(entry + kEntryFlags, Get32(image.data() + kBaseFlags) & 1u);
  Put32(entry + kEntrySequence, sequence);
  Put32(entry + kEntryBinsSize, Get32(image.data() + kBaseBinsSize));
  Put32(entry + kEntryPages, static_cast<uint32_t>(runs.size()));
  unsigned char* data = entry + fixed;
  for (size_t i = 0; i < runs.size(); ++i) {
    Put32(entry + kEntryFixed + 8 * i, static_cast<uint32_t>(runs[i].first - kBaseBlockBytes));
    Put32(entry + kEntryFixed + 8 * i + 4, static_cast<uint32_t>(runs[i].second));
    std::memcpy(data, image.data() + runs[i].first, runs[i].second);
    data += runs[i].second;
  }
  Put64(entry + kEntryHash1, LogHash(entry + kEntryFixed, entryBytes - kEntryFixed));
  Put64(entry + kEntryHash2, LogHash(entry, kEntryHash2));

  return out;
}

}  // namespace velmor::host::hive
