// Reads a hive by following its cells from the root key, each cell at most once: a cell
// reached a second time (a loop, or lists sharing records) makes the hive damaged, so the
// work and the memory are bounded by the file's size whatever its contents. The walk keeps
// its own stack; nothing recurses on the depth of the keys.
#include <cstdio>
#include <cstring>

#include "platform/host/hive_format.h"
#include "platform/host/hive_layout.h"

namespace velmor::host::hive {
namespace {

using namespace layout;

// Formats an offset or size for messages, such as 0x1A20; 16 chars hold "0x", eight hex digits and
// the terminator.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// Bounds-checked reads of a hive image in memory. Open or OpenChecked must run before Claim hands
// out cells. After Open, each cell is kept inside its own bin and can be claimed once only, so a
// loop or a shared record is refused.
class HiveView {
 public:
  HiveView(const unsigned char* bytes, size_t size, std::string& error) : bytes(bytes), size(size), error(error) {}

  // A hive checked whole before (by a walk through Open): single records are read from it
  // with every offset still kept inside the bins, but without the walk's bookkeeping.
  bool OpenChecked() {
    if (size < kBaseBlockBytes) return Fail("file shorter than a hive's base block");
    minor = Get32(bytes + kBaseMinor);
    const uint32_t binsSize = Get32(bytes + kBaseBinsSize);
    // Of the base block, only the bins' total is tested here; the signature, the checksum and the
    // chain of bins are not.
    if (binsSize > size - kBaseBlockBytes) return Fail("file shorter than its bins (truncated)");
    binsEnd = kBaseBlockBytes + binsSize;
    // With checked set, Claim bounds a cell by the end of all bins instead of its own bin and
    // records no reached cells, since pageBin and claimed stay empty.
    checked = true;
    root = Get32(bytes + kBaseRootCell);
    return true;
  }

  // The base block and the chain of bins.
  bool Open() {
    if (size < kBaseBlockBytes) return Fail("file shorter than a hive's base block");
    if (std::memcmp(bytes, "regf", 4) != 0) return Fail("no hive signature (regf)");
    // BaseChecksum reads only the first 0x1FC bytes, so the stored sum at kBaseChecksum is not
    // part of its own computation.
    if (Get32(bytes + kBaseChecksum) != BaseChecksum(bytes)) return Fail("base block checksum does not match");
    if (Get32(bytes + kBaseMajor) != 1) return Fail("format version " + std::to_string(Get32(bytes + kBaseMajor)) + " unknown");
    minor = Get32(bytes + kBaseMinor);
    if (Get32(bytes + kBaseFileType) != 0) return Fail("not a primary hive file (a transaction log?)");
    const uint32_t binsSize = Get32(bytes + kBaseBinsSize);
    // A zero size is refused too, so pageBin and claimed are never empty.
    if (binsSize == 0 || binsSize % kBinAlignment != 0) return Fail("bins size " + Hex(binsSize) + " not a multiple of 4 KiB");
    if (binsSize > size - kBaseBlockBytes) return Fail("file shorter than its bins (truncated)");
    binsEnd = kBaseBlockBytes + binsSize;
    pageBin.resize(binsSize / kBinAlignment);
    // Each bin's size is a nonzero multiple of 4 KiB ending no later than binsEnd, so every step
    // advances and the walk stops exactly at binsEnd.
    for (size_t at = kBaseBlockBytes; at < binsEnd;) {
      const uint32_t offset = static_cast<uint32_t>(at - kBaseBlockBytes);
      if (std::memcmp(bytes + at, "hbin", 4) != 0) return Fail("bin at " + Hex(offset) + ": no signature (hbin)");
      const uint32_t binBytes = Get32(bytes + at + kBinSize);
      if (binBytes == 0 || binBytes % kBinAlignment != 0 || binBytes > binsEnd - at)
        return Fail("bin at " + Hex(offset) + ": size " + Hex(binBytes) + " out of bounds");
      // Every page of a bin records the bin's start: a 0x2000-byte bin at offset 0x1000 sets
      // pageBin[1] and pageBin[2] to 0x1000.
      for (size_t page = 0; page < binBytes / kBinAlignment; ++page) pageBin[offset / kBinAlignment + page] = offset;
      at += binBytes;
    }
    claimed.assign(binsSize / 4, false);
    root = Get32(bytes + kBaseRootCell);
    return true;
  }

  // The cell at `offset`, in use, inside one bin, with at least `need` bytes after its size,
  // and not reached before. `what` names it in a refusal.
  const unsigned char* Claim(uint32_t offset, size_t need, const char* what, size_t* payload = nullptr) {
    // Offsets count from the first bin, not the file. One not a multiple of 4, or at or past the
    // bins' end (kNoCell among them), is refused before any read.
    if (offset % 4 != 0 || offset >= binsEnd - kBaseBlockBytes) return Refuse(what, offset, "offset out of bounds");
    if (checked) {
      const unsigned char* cell = bytes + kBaseBlockBytes + offset;
      if (offset + 4 > binsEnd - kBaseBlockBytes) return Refuse(what, offset, "offset out of bounds");
      const uint32_t raw = Get32(cell);
      if (raw < 0x80000000u) return Refuse(what, offset, "cell is not in use");
      // A cell in use stores its size negated: a raw 0xFFFFFFE0 gives 0x20, a 32-byte cell with 28
      // bytes of payload.
      const size_t cellBytes = 0u - raw;
      if (cellBytes < 4 || cellBytes > binsEnd - kBaseBlockBytes - offset) return Refuse(what, offset, "cell size runs past the bins");
      if (cellBytes - 4 < need) return Refuse(what, offset, "cell too small");
      if (payload) *payload = cellBytes - 4;
      return cell;
    }
    const uint32_t bin = pageBin[offset / kBinAlignment];
    const size_t binEnd = bin + Get32(bytes + kBaseBlockBytes + bin + kBinSize);
    // The bin comes from pageBin, so a cell may not start in its bin's 32-byte header nor have its
    // size field cross the bin's end.
    if (offset < bin + kBinHeaderBytes || offset + 4 > binEnd) return Refuse(what, offset, "offset out of bounds");
    const unsigned char* cell = bytes + kBaseBlockBytes + offset;
    const uint32_t raw = Get32(cell);
    if (raw < 0x80000000u) return Refuse(what, offset, "cell is not in use");
    const size_t cellBytes = 0u - raw;
    if (cellBytes < 4 || cellBytes > binEnd - offset) return Refuse(what, offset, "cell size runs past its bin");
    if (cellBytes - 4 < need) return Refuse(what, offset, "cell too small");
    // Tested after the bounds, so a refused offset is never marked; any second path to this cell
    // fails.
    if (claimed[offset / 4]) return Refuse(what, offset, "reached twice");
    claimed[offset / 4] = true;
    if (payload) *payload = cellBytes - 4;
    return cell;
  }

  const unsigned char* Refuse(const char* what, uint32_t offset, const char* why) {
    error = std::string(what) + " at " + Hex(offset) + ": " + why;
    return nullptr;
  }

  bool Fail(const std::string& why) {
    error = why;
    return false;
  }

  uint32_t root = kNoCell;
  uint32_t minor = 0;
  // Cleared for a check-only walk, where everything is still tested but value names and data are
  // not copied.
  bool keep = true;  // false: records are checked, their names and data not copied

 private:
  const unsigned char* bytes;
  size_t size;
  std::string& error;
  size_t binsEnd = 0;
  std::vector<uint32_t> pageBin;  // the offset of the bin holding each 4 KiB page
  std::vector<bool> claimed;      // cells already reached, by offset / 4
  bool checked = false;           // opened with OpenChecked
};

// Compressed names store one byte per character, each widened to the char16_t of equal value.
// Otherwise two little-endian bytes make one character.
void ReadName(const unsigned char* at, size_t bytes, bool compressed, std::u16string& name) {
  if (compressed) {
    name.assign(bytes, u'\0');
    for (size_t i = 0; i < bytes; ++i) name[i] = at[i];
  } else {
    name.assign(bytes / 2, u'\0');
    for (size_t i = 0; i < bytes / 2; ++i) name[i] = Get16(at + 2 * i);
  }
}

// The size field chooses among three ways to read the data: inline in the record, one cell, or
// big-data segments. With keep false, cells are still claimed and checked.
bool ReadData(HiveView& view, uint32_t vkOffset, const unsigned char* vk, std::vector<BYTE>& data) {
  const uint32_t sizeField = Get32(vk + kVkDataSize);
  const uint32_t dataField = Get32(vk + kVkData);
  // A DWORD kept inline has the size field 0x80000004: the flag is masked off and the bytes are
  // taken from the data offset field itself.
  if (sizeField & kDataInline) {
    const uint32_t size = sizeField & ~kDataInline;
    if (size > 4) return view.Fail("value (vk) at " + Hex(vkOffset) + ": inline data of " + std::to_string(size) + " bytes");
    if (view.keep) data.assign(vk + kVkData, vk + kVkData + size);
    return true;
  }
  const size_t size = sizeField;
  // Empty data claims no cell, so whatever the data offset field holds is never followed.
  if (size == 0) {
    data.clear();
    return true;
  }
  size_t payload = 0;
  const unsigned char* cell = view.Claim(dataField, 0, "value data", &payload);
  if (!cell) return false;
  // A cell at least as large as the data holds it directly; any bytes past `size` are slack and
  // ignored.
  if (payload >= size) {
    if (view.keep) data.assign(cell + 4, cell + 4 + size);
    return true;
  }
  // Big data: a "db" record listing segments that together hold the value.
  if (view.minor < 4 || size <= kSegmentBytes || payload < kDbRecordBytes - 4 || std::memcmp(cell + 4, "db", 2) != 0)
    return view.Fail("value data at " + Hex(dataField) + ": cell smaller than the value's " + std::to_string(size) + " bytes");
  const size_t segments = Get16(cell + kDbCount);
  const uint32_t listOffset = Get32(cell + kDbList);
  // The list holds one 4-byte cell offset per segment, read from list + 4, just past the size
  // field.
  const unsigned char* list = view.Claim(listOffset, 4 * segments, "big data segment list");
  if (!list) return false;
  data.clear();
  if (view.keep) data.reserve(size);
  size_t have = 0;
  // Each segment gives at most kSegmentBytes and at most its own payload: 40000 bytes take 16344,
  // 16344 and 7312. Segments past the value's end are never claimed.
  for (size_t s = 0; s < segments && have < size; ++s) {
    const uint32_t segmentOffset = Get32(list + 4 + 4 * s);
    size_t segmentBytes = 0;
    const unsigned char* segment = view.Claim(segmentOffset, 0, "big data segment", &segmentBytes);
    if (!segment) return false;
    size_t take = size - have;
    if (take > kSegmentBytes) take = kSegmentBytes;
    if (take > segmentBytes) take = segmentBytes;
    if (view.keep) data.insert(data.end(), segment + 4, segment + 4 + take);
    have += take;
  }
  if (have != size)
    return view.Fail("big data (db) at " + Hex(dataField) + ": segments hold less than the value's " + std::to_string(size) + " bytes");
  return true;
}

// The value list is a cell of `count` 4-byte vk offsets; the output vectors are sized before any
// record is read, so a failure can leave them partly filled.
bool ReadValues(HiveView& view, const unsigned char* nk, StoredKey& key, KeyCells* cells) {
  const uint32_t count = Get32(nk + kNkValueCount);
  if (count == 0) return true;
  const uint32_t listOffset = Get32(nk + kNkValueList);
  const unsigned char* list = view.Claim(listOffset, 4ull * count, "value list");
  if (!list) return false;
  key.values.resize(count);
  if (cells) cells->values.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t vkOffset = Get32(list + 4 + 4 * i);
    const unsigned char* vk = view.Claim(vkOffset, kVkName - 4, "value (vk)");
    if (!vk) return false;
    if (cells) cells->values[i] = vkOffset;
    if (std::memcmp(vk + 4, "vk", 2) != 0) return view.Fail("value (vk) at " + Hex(vkOffset) + ": no signature");
    const uint16_t nameBytes = Get16(vk + kVkNameLength);
    const size_t payload = 0u - Get32(vk) - 4;
    // The name starts after the record's 0x14 fixed payload bytes and must end within the cell.
    if (kVkName - 4 + nameBytes > payload) return view.Fail("value (vk) at " + Hex(vkOffset) + ": name runs past its cell");
    const bool compressed = Get16(vk + kVkFlags) & kValueCompressedName;
    if (!compressed && nameBytes % 2 != 0) return view.Fail("value (vk) at " + Hex(vkOffset) + ": UTF-16 name of odd length");
    StoredValue& value = key.values[i];
    if (view.keep) ReadName(vk + kVkName, nameBytes, compressed, value.name);
    value.type = Get32(vk + kVkType);
    if (!ReadData(view, vkOffset, vk, value.data)) return false;
  }
  return true;
}

// The offsets of a key's subkeys, in index order, from a leaf or a root over leaves.
bool ReadIndex(HiveView& view, uint32_t indexOffset, uint32_t expected, std::vector<uint32_t>& children) {
  children.clear();
  const unsigned char* index = view.Claim(indexOffset, 4, "subkey index");
  if (!index) return false;
  // lh and lf leaves pair each offset with a 4-byte hash, which is skipped; li leaves hold bare
  // offsets.
  auto readLeaf = [&](uint32_t offset, const unsigned char* leaf) {
    const size_t payload = 0u - Get32(leaf) - 4;
    const uint16_t count = Get16(leaf + kIndexCount);
    const bool withHashes = std::memcmp(leaf + 4, "lh", 2) == 0 || std::memcmp(leaf + 4, "lf", 2) == 0;
    const size_t entryBytes = withHashes ? 8 : 4;
    if (!withHashes && std::memcmp(leaf + 4, "li", 2) != 0)
      return view.Fail("subkey index at " + Hex(offset) + ": unknown kind");
    if (4 + entryBytes * count > payload) return view.Fail("subkey index at " + Hex(offset) + ": entries run past its cell");
    // Tested per leaf, so `children` never grows past the key's declared subkey count.
    if (children.size() + count > expected)
      return view.Fail("subkey index at " + Hex(offset) + ": more entries than the key's " + std::to_string(expected) + " subkeys");
    for (size_t i = 0; i < count; ++i) children.push_back(Get32(leaf + kIndexEntries + entryBytes * i));
    return true;
  };
  // An ri root lists leaves, one level only; a root found inside a root is refused below.
  if (std::memcmp(index + 4, "ri", 2) == 0) {
    const size_t payload = 0u - Get32(index) - 4;
    const uint16_t count = Get16(index + kIndexCount);
    if (4 + 4ull * count > payload) return view.Fail("subkey index root (ri) at " + Hex(indexOffset) + ": entries run past its cell");
    for (size_t i = 0; i < count; ++i) {
      const uint32_t leafOffset = Get32(index + kIndexEntries + 4 * i);
      const unsigned char* leaf = view.Claim(leafOffset, 4, "subkey index leaf");
      if (!leaf) return false;
      if (std::memcmp(leaf + 4, "ri", 2) == 0) return view.Fail("subkey index leaf at " + Hex(leafOffset) + ": a root inside a root");
      if (!readLeaf(leafOffset, leaf)) return false;
    }
  } else if (!readLeaf(indexOffset, index)) {
    return false;
  }
  // The leaves together must give exactly the key's subkey count, no fewer.
  if (children.size() != expected)
    return view.Fail("subkey index at " + Hex(indexOffset) + ": " + std::to_string(children.size()) +
                     " entries for the key's " + std::to_string(expected) + " subkeys");
  return true;
}

// One key waiting to be read: its nk offset, the StoredKey to fill, where its cells go, and its
// depth, 0 for the root.
struct Pending {
  uint32_t offset;
  StoredKey* key;
  KeyCells* cells;  // null when the caller does not ask where keys sit
  size_t depth;
};

// With `top` null the walk only checks the hive, keeping nothing (one scratch key serves).
bool ReadTree(const unsigned char* bytes, size_t size, size_t maxDepth, StoredKey* top, KeyCells* cells,
              std::string& error) {
  // With top null, every key is read into scratch in turn, so a check holds one key's fields at a
  // time.
  StoredKey scratch;
  if (top) *top = StoredKey{};
  HiveView view(bytes, size, error);
  if (!view.Open()) return false;
  view.keep = top != nullptr;
  // The walk starts at the base block's root offset at depth 0; Claim tests that offset like any
  // other.
  std::vector<Pending> stack{{view.root, top ? top : &scratch, cells, 0}};
  std::vector<uint32_t> children;
  while (!stack.empty()) {
    const Pending pending = stack.back();
    stack.pop_back();
    auto fail = [&](const std::string& why) { return view.Fail("key (nk) at " + Hex(pending.offset) + ": " + why); };
    // Tested before the claim: with maxDepth 2, keys at depths 0 to 2 are read and a key at depth
    // 3 is refused.
    if (pending.depth > maxDepth) return fail("nested deeper than " + std::to_string(maxDepth) + " levels");
    const unsigned char* nk = view.Claim(pending.offset, kNkName - 4, "key (nk)");
    if (!nk) return false;
    if (std::memcmp(nk + 4, "nk", 2) != 0) return fail("no signature");
    const uint16_t nameBytes = Get16(nk + kNkNameLength);
    const size_t payload = 0u - Get32(nk) - 4;
    if (kNkName - 4 + nameBytes > payload) return fail("name runs past its cell");
    const bool compressed = Get16(nk + kNkFlags) & kKeyCompressedName;
    if (!compressed && nameBytes % 2 != 0) return fail("UTF-16 name of odd length");
    StoredKey& key = *pending.key;
    ReadName(nk + kNkName, nameBytes, compressed, key.name);
    if (key.name.empty() && pending.depth > 0)
      return fail("a key with an empty name, which Windows cannot hold");
    key.lastWriteTime = Get64(nk + kNkLastWrite);
    if (pending.cells) pending.cells->nk = pending.offset;
    if (!ReadValues(view, nk, key, pending.cells)) return false;

    const uint32_t subkeys = Get32(nk + kNkSubkeyCount);
    if (subkeys == 0) continue;
    if (!ReadIndex(view, Get32(nk + kNkSubkeyList), subkeys, children)) return false;
    if (!top) {
      // The check-only walk pushes children with scratch and no cells, in reverse so the first is
      // read first.
      for (size_t i = children.size(); i-- > 0;) stack.push_back({children[i], &scratch, nullptr, pending.depth + 1});
      continue;
    }
    // Each nk is claimed once only, so no subkeys vector is resized after pointers into it are
    // pushed.
    key.subkeys.resize(children.size());
    if (pending.cells) pending.cells->subkeys.resize(children.size());
    // Taken from the back of the stack: the first child is read first.
    for (size_t i = children.size(); i-- > 0;)
      stack.push_back({children[i], &key.subkeys[i], pending.cells ? &pending.cells->subkeys[i] : nullptr,
                       pending.depth + 1});
  }
  return true;
}

}  // namespace

bool ReadHive(const unsigned char* bytes, size_t size, size_t maxDepth, StoredKey& top, std::string& error) {
  return ReadTree(bytes, size, maxDepth, &top, nullptr, error);
}

// Walks the hive with copying off, then reports its root offset. Success means the base block was
// present whole, so this read stays in bounds.
bool CheckHive(const unsigned char* bytes, size_t size, size_t maxDepth, uint32_t& root, std::string& error) {
  if (!ReadTree(bytes, size, maxDepth, nullptr, nullptr, error)) return false;
  root = Get32(bytes + kBaseRootCell);
  return true;
}

// Reads one key from an image a full walk has accepted. With whole false it reads only the name
// and last-write time; with whole true it also reads values, their cells and subkey offsets.
// Claims leave no mark here, so a key may be read again.
bool ReadKeyRecord(const unsigned char* bytes, size_t size, uint32_t nk, bool whole, KeyRecord& record,
                   std::string& error) {
  HiveView view(bytes, size, error);
  if (!view.OpenChecked()) return false;
  auto fail = [&](const std::string& why) { return view.Fail("key (nk) at " + Hex(nk) + ": " + why); };
  const unsigned char* cell = view.Claim(nk, kNkName - 4, "key (nk)");
  if (!cell) return false;
  if (std::memcmp(cell + 4, "nk", 2) != 0) return fail("no signature");
  const uint16_t nameBytes = Get16(cell + kNkNameLength);
  if (kNkName - 4 + nameBytes > (0u - Get32(cell)) - 4) return fail("name runs past its cell");
  const bool compressed = Get16(cell + kNkFlags) & kKeyCompressedName;
  // A UTF-16 name of odd length is not refused here; its last byte is dropped, so 7 bytes give 3
  // characters.
  ReadName(cell + kNkName, compressed ? nameBytes : nameBytes & ~1u, compressed, record.key.name);
  record.key.lastWriteTime = Get64(cell + kNkLastWrite);
  record.key.values.clear();
  record.cells.values.clear();
  record.cells.nk = nk;
  // Cleared before the early return, so a read with whole false leaves no values, cells or subkeys
  // from a previous record.
  record.subkeys.clear();
  if (!whole) return true;
  if (!ReadValues(view, cell, record.key, &record.cells)) return false;
  const uint32_t subkeys = Get32(cell + kNkSubkeyCount);
  return subkeys == 0 || ReadIndex(view, Get32(cell + kNkSubkeyList), subkeys, record.subkeys);
}

// Also records, in the shape of the tree, each key's nk offset and each value's vk offset,
// starting from an emptied `cells`.
bool ReadHive(const unsigned char* bytes, size_t size, size_t maxDepth, StoredKey& top, KeyCells& cells,
              std::string& error) {
  cells = KeyCells{};
  return ReadTree(bytes, size, maxDepth, &top, &cells, error);
}

}  // namespace velmor::host::hive
