// Edits a hive image in place, as Windows does, so that a hive keeps its own layout and a
// small change costs little: only the cells of what changed are replaced. The registry's
// keys are compared with the image's by name (ignoring case), values likewise; a key never
// filled from the image has not changed and is passed by; a key whose values or subkeys did
// not change keeps its node, lists and index untouched. New cells go into free cells large
// enough, else into a bin appended at the end; cells given up are marked free where they
// are. Every walk keeps its own stack.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "platform/host/registry/hive_edit.h"
#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_layout.h"
#include "platform/host/registry/hive_live_tree.h"
#include "platform/host/registry/hive_records.h"
#include "platform/host/registry/hive_source.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::hive {
namespace {

using namespace layout;

// A leaf lists at most this many subkeys; a key with more gets an "ri" root over leaves.
constexpr size_t kLeafEntries = 500;

bool SameValue(const StoredValue& a, const StoredValue& b) {
  return a.name == b.name && a.type == b.type && a.data == b.data;
}

bool SameValues(const StoredKey& a, const StoredKey& b) {
  if (a.values.size() != b.values.size()) return false;
  for (size_t i = 0; i < a.values.size(); ++i)
    if (!SameValue(a.values[i], b.values[i])) return false;
  return true;
}

std::string Utf8(std::u16string_view name) { return text::Utf16ToUtf8Lossy(name); }

// A hive up to this size has every bin looked through for free space on its first edit.
constexpr size_t kScanEveryBinUpTo = size_t{8} << 20;
// In a larger one, besides the bins an edit touches, the last bins up to this size: where
// the cells of recent edits, and the space they freed, are.
constexpr size_t kScanLastBins = size_t{1} << 20;

class Editor {
 public:
  Editor(HiveSource& source, uint64_t time) : source(source), image(source.image), time(time) {
    minor = LoadLittleEndian<uint32_t>(image.data() + BaseBlock::minorVersion.kOffset);
    binsEnd = kBaseBlockBytes + LoadLittleEndian<uint32_t>(image.data() + BaseBlock::binsSize.kOffset);
    openedEnd = binsEnd;
    everyBin = source.checkedWhole || binsEnd - kBaseBlockBytes <= kScanEveryBinUpTo;
  }

  // A cell to be read: its bytes brought in from the file first (the whole cell, when the
  // offset names one in use, else its size field alone).
  const unsigned char* Cell(uint32_t offset) const {
    const size_t at = kBaseBlockBytes + offset;
    image.Load(at, 4);
    const uint32_t raw = Get32(image.data() + at);
    if (raw & 0x80000000u) image.Load(at, 0u - raw);
    return image.data() + at;
  }
  // A cell in use, to be written: it counts as changed, and its bin is one to look through
  // for free space.
  unsigned char* Writable(uint32_t offset) {
    const uint32_t raw = Get32(Cell(offset));
    Touched(offset);
    return image.Write(kBaseBlockBytes + offset, raw & 0x80000000u ? 0u - raw : 4);
  }

  // A cell of the hive as it was opened that this edit reads or writes: its bin is one to
  // look through for free space. Bins this edit added are never looked through: their free
  // rest is where the next new cell goes.
  void Touched(uint32_t offset) {
    if (everyBin || kBaseBlockBytes + size_t{offset} >= openedEnd) return;
    if (!touched.empty() && touched.back() / kBinAlignment == offset / kBinAlignment) return;
    touched.push_back(offset);
  }

  // A field of the record in the cell at `offset`: a cell the reader followed, or one InUse
  // has vouched for.
  template <typename T, size_t Offset>
  T Read(uint32_t offset, Field<T, Offset>) const {
    return LoadLittleEndian<T>(Cell(offset) + Offset);
  }

  // Whether `offset` names a cell in use inside the bins: offsets read from records the
  // reader did not follow (class names, security) are checked before they are touched.
  bool InUse(uint32_t offset) const {
    if (offset == kNoCell || offset % 4 != 0 || kBaseBlockBytes + offset + 4 > binsEnd) return false;
    return Get32(Cell(offset)) & 0x80000000u;
  }

  // A new cell with room for `payload` bytes, zeroed: in a free cell large enough (split
  // when the rest can stand as a cell of its own), else in the last bin this editor added.
  uint32_t Allocate(size_t payload) {
    const size_t cellBytes = (4 + payload + kCellAlignment - 1) & ~(kCellAlignment - 1);
    auto fit = freeCells.lower_bound(cellBytes);
    if (fit == freeCells.end() && FindFreeSpace()) fit = freeCells.lower_bound(cellBytes);
    if (fit != freeCells.end()) {
      const size_t have = fit->first;
      const size_t at = fit->second;
      freeCells.erase(fit);
      if (have - cellBytes >= kCellAlignment) {
        Put32(image.Write(at + cellBytes, 4), static_cast<uint32_t>(have - cellBytes));
        freeCells.emplace(have - cellBytes, at + cellBytes);
      }
      const size_t taken = have - cellBytes >= kCellAlignment ? cellBytes : have;
      unsigned char* cell = image.Write(at, taken);
      std::memset(cell, 0, taken);
      Put32(cell, static_cast<uint32_t>(-static_cast<int32_t>(taken)));
      return static_cast<uint32_t>(at - kBaseBlockBytes);
    }
    if (tail + cellBytes > tailEnd) {
      // Bytes after the bins are not part of the hive; the new bin takes their place.
      image.Resize(binsEnd);
      const size_t start = binsEnd;
      const size_t binBytes = (kBinHeaderBytes + cellBytes + kBinAlignment - 1) & ~(kBinAlignment - 1);
      image.Resize(start + binBytes);
      unsigned char* bin = image.Write(start, kBinHeaderBytes);
      std::memcpy(bin, "hbin", 4);
      Put32(bin + kBinOffset, static_cast<uint32_t>(start - kBaseBlockBytes));
      Put32(bin + kBinSize, static_cast<uint32_t>(binBytes));
      binsEnd = start + binBytes;
      tail = start + kBinHeaderBytes;
      tailEnd = binsEnd;
    }
    const size_t at = tail;
    unsigned char* cell = image.Write(at, cellBytes);
    std::memset(cell, 0, cellBytes);
    Put32(cell, static_cast<uint32_t>(-static_cast<int32_t>(cellBytes)));
    tail += cellBytes;
    // The rest of the bin stays one free cell, so the bin is always whole.
    if (tail < tailEnd) Put32(image.Write(tail, 4), static_cast<uint32_t>(tailEnd - tail));
    return static_cast<uint32_t>(at - kBaseBlockBytes);
  }

  void Free(uint32_t offset) {
    if (!InUse(offset)) return;
    const uint32_t cellBytes = 0u - Get32(Cell(offset));
    Put32(image.Write(kBaseBlockBytes + offset, 4), cellBytes);
    Touched(offset);
  }

  // Adds the free cells of bins not yet looked through to `freeCells`: every bin of a small
  // hive or one checked whole, else the bins of the cells this edit has touched and the last
  // bins of the hive. False when there were none left to look through.
  bool FindFreeSpace() {
    bool found = false;
    if (everyBin) {
      if (scannedAll) return false;
      scannedAll = true;
      image.Load(kBaseBlockBytes, openedEnd - kBaseBlockBytes);
      for (size_t bin = kBaseBlockBytes; bin + kBinHeaderBytes <= openedEnd;) {
        const size_t binBytes = LoadLittleEndian<uint32_t>(image.data() + bin + BinHeader::bytes.kOffset);
        if (LoadLittleEndian<uint32_t>(image.data() + bin) != kHbinSignature || binBytes == 0 ||
            binBytes % kBinAlignment || binBytes > openedEnd - bin)
          break;
        ScanBin(bin, binBytes);
        bin += binBytes;
      }
      return true;
    }
    const size_t binsSize = openedEnd - kBaseBlockBytes;
    auto scan = [&](uint32_t offset) -> uint32_t {
      uint32_t start = 0, bytes = 0;
      std::string ignored;
      if (offset >= binsSize ||
          !source.bins.Find(image.data() + kBaseBlockBytes, binsSize, offset, start, bytes, ignored, &image))
        return kNoCell;
      if (scannedBins.insert(start).second) {
        ScanBin(kBaseBlockBytes + start, bytes);
        found = true;
      }
      return start;
    };
    for (uint32_t offset : touched) scan(offset);
    touched.clear();
    if (!scannedLast) {
      scannedLast = true;
      // Back from the end, bin by bin.
      for (uint32_t offset = static_cast<uint32_t>(binsSize - 1); binsSize - offset <= kScanLastBins;) {
        const uint32_t start = scan(offset);
        if (start == kNoCell || start == 0) break;
        offset = start - 1;
      }
    }
    return found;
  }

  // Adds the free cells of the bin at `bin` (an absolute offset) to `freeCells`, by size;
  // free cells side by side are joined into one, so space freed piece by piece serves larger
  // cells later. A bin whose cells do not add up is left alone from the first cell that
  // does not fit.
  void ScanBin(size_t bin, size_t binBytes) {
    image.Load(bin, binBytes);
    size_t run = 0, runBytes = 0;  // the free cells just passed
    auto endRun = [&] {
      if (runBytes == 0) return;
      if (Get32(image.data() + run) != runBytes) Put32(image.Write(run, 4), static_cast<uint32_t>(runBytes));
      freeCells.emplace(runBytes, run);
      runBytes = 0;
    };
    for (size_t at = bin + kBinHeaderBytes; at + 4 <= bin + binBytes;) {
      const uint32_t raw = Get32(image.data() + at);
      const size_t cellBytes = raw & 0x80000000u ? 0u - raw : raw;
      if (cellBytes < kCellAlignment || cellBytes % kCellAlignment || cellBytes > bin + binBytes - at) break;
      if (raw & 0x80000000u) {
        endRun();
      } else {
        if (runBytes == 0) run = at;
        runBytes += cellBytes;
      }
      at += cellBytes;
    }
    endRun();
  }

  size_t Payload(uint32_t offset) { return (0u - Get32(Cell(offset))) - 4; }

  // A value's data in the form the hive's version has: up to 4 bytes in the record itself,
  // one cell up to a segment (or of any size before big data existed), else segments.
  // `reuse` is a data cell of the value's that may be overwritten if large enough.
  bool PlaceData(const BYTE* data, size_t size, uint32_t reuse, uint32_t& sizeField, uint32_t& dataField,
                 std::string& error) {
    if (size > 0x7FFFFFFF || (minor >= 4 && size > 0xFFFF * kSegmentBytes))
      return Refuse(error, "value data too large for a hive");
    sizeField = static_cast<uint32_t>(size);
    if (size <= 4) {
      unsigned char inlineBytes[4] = {0, 0, 0, 0};
      if (size) std::memcpy(inlineBytes, data, size);
      dataField = Get32(inlineBytes);
      sizeField |= kDataInline;
    } else if (size <= kSegmentBytes || minor < 4) {
      dataField = reuse != kNoCell && Payload(reuse) >= size ? reuse : Allocate(size);
      std::memcpy(Writable(dataField) + 4, data, size);
    } else {
      const size_t segments = (size + kSegmentBytes - 1) / kSegmentBytes;
      dataField = Allocate(kDbRecordBytes - 4);
      const uint32_t list = Allocate(4 * segments);
      std::memcpy(Writable(dataField) + 4, "db", 2);
      Put16(Writable(dataField) + kDbCount, static_cast<uint16_t>(segments));
      Put32(Writable(dataField) + kDbList, list);
      for (size_t s = 0; s < segments; ++s) {
        const size_t from = s * kSegmentBytes;
        const size_t bytes = std::min(kSegmentBytes, size - from);
        // Readers take a segment's data to be its cell less 8 bytes.
        const uint32_t segment = Allocate(bytes + 4);
        std::memcpy(Writable(segment) + 4, data + from, bytes);
        Put32(Writable(list) + 4 + 4 * s, segment);
      }
    }
    return true;
  }

  bool PlaceValue(const HiveTree::ValueView& value, uint32_t& vk, std::string& error) {
    const size_t nameBytes = StoredNameBytes(value.name);
    if (nameBytes > 0xFFFF) return Refuse(error, "value name too long for a hive");
    uint32_t sizeField = 0, dataField = 0;
    if (!PlaceData(value.data, value.size, kNoCell, sizeField, dataField, error)) return false;
    vk = Allocate(kVkName - 4 + nameBytes);
    PutValueKey(Writable(vk), value, sizeField, dataField);
    return true;
  }

  // The cell holding a value's data when it is one plain cell, else kNoCell.
  uint32_t PlainDataCell(uint32_t vk) {
    const uint32_t sizeField = Read(vk, ValueKey::dataSize);
    const uint32_t data = Read(vk, ValueKey::data);
    if ((sizeField & kDataInline) || sizeField == 0 || !InUse(data)) return kNoCell;
    if (sizeField > Payload(data)) return kNoCell;  // big data
    return data;
  }

  void FreeData(uint32_t vk, uint32_t keep = kNoCell) {
    const uint32_t sizeField = Read(vk, ValueKey::dataSize);
    const uint32_t data = Read(vk, ValueKey::data);
    if ((sizeField & kDataInline) || sizeField == 0 || !InUse(data) || data == keep) return;
    if (sizeField > Payload(data) && minor >= 4 && Payload(data) >= BigData::kSize - 4 &&
        Read(data, BigData::signature) == Signature("db")) {
      const uint32_t list = Read(data, BigData::list);
      if (InUse(list)) {
        const size_t segments = std::min<size_t>(Read(data, BigData::count), Payload(list) / 4);
        for (size_t s = 0; s < segments; ++s) Free(Get32(Cell(list) + 4 + 4 * s));
        Free(list);
      }
    }
    Free(data);
  }

  void FreeValue(uint32_t vk) {
    FreeData(vk);
    Free(vk);
  }

  // A value whose name stays gets its new type and data in its own record, the data in its
  // old cell when that is large enough, as Windows does.
  bool RewriteValue(uint32_t vk, const StoredValue& value, std::string& error) {
    const uint32_t old = PlainDataCell(vk);
    uint32_t sizeField = 0, dataField = 0;
    if (!PlaceData(value.data.data(), value.data.size(), old, sizeField, dataField, error)) return false;
    FreeData(vk, dataField);
    Put32(Writable(vk) + kVkDataSize, sizeField);
    Put32(Writable(vk) + kVkData, dataField);
    Put32(Writable(vk) + kVkType, value.type);
    return true;
  }

  void FreeIndex(uint32_t index) {
    if (!InUse(index)) return;
    if (Read(index, SubkeyList::signature) == Signature("ri")) {
      const size_t leaves = std::min<size_t>(Read(index, SubkeyList::count), (Payload(index) - 4) / 4);
      for (size_t i = 0; i < leaves; ++i) Free(Get32(Cell(index) + kIndexEntries + 4 * i));
    }
    Free(index);
  }

  void AddSecurityReference(uint32_t sk, int delta) {
    if (!InUse(sk) || Payload(sk) < SecurityCell::kSize - 4 ||
        Read(sk, SecurityCell::signature) != Signature("sk"))
      return;
    const uint32_t references = Read(sk, SecurityCell::references);
    if (delta < 0 && references == 0) return;
    Put32(Writable(sk) + kSkReferences, references + delta);
  }

  // Frees a key and everything below it, as the image lists them.
  bool FreeKey(uint32_t top, std::string& error) {
    std::vector<uint32_t> pending{top};
    KeyRecord record;
    while (!pending.empty()) {
      const uint32_t nk = pending.back();
      pending.pop_back();
      if (!ReadKeyRecord(image.data(), image.size(), nk, true, record, error, source.Reading())) return false;
      for (uint32_t vk : record.cells.values) FreeValue(vk);
      if (!record.cells.values.empty()) Free(Read(nk, KeyNode::valueList));
      if (!record.subkeys.empty()) FreeIndex(Read(nk, KeyNode::subkeyList));
      if (Read(nk, KeyNode::classLength) != 0) Free(Read(nk, KeyNode::classCell));
      AddSecurityReference(Read(nk, KeyNode::security), -1);
      Free(nk);
      pending.insert(pending.end(), record.subkeys.begin(), record.subkeys.end());
    }
    return true;
  }

  // An index for subkeys named `names` (sorted as the hive sorts them): "lh" leaves with
  // name hashes from version 1.5, "lf" leaves with each name's first four characters before
  // it, an "ri" root over leaves past one leaf's worth. `slots` gets the cell and position
  // where each subkey's node offset goes.
  uint32_t PlaceIndex(const std::vector<std::u16string_view>& names,
                      std::vector<std::pair<uint32_t, uint32_t>>& slots) {
    const size_t children = names.size();
    const size_t leaves = (children + kLeafEntries - 1) / kLeafEntries;
    uint32_t index = kNoCell;
    if (leaves > 1) {
      index = Allocate(4 + 4 * leaves);
      std::memcpy(Writable(index) + 4, "ri", 2);
      Put16(Writable(index) + kIndexCount, static_cast<uint16_t>(leaves));
    }
    slots.resize(children);
    for (size_t leafNumber = 0; leafNumber < leaves; ++leafNumber) {
      const size_t from = leafNumber * kLeafEntries;
      const size_t count = std::min(kLeafEntries, children - from);
      const uint32_t leaf = Allocate(4 + 8 * count);
      if (leaves > 1)
        Put32(Writable(index) + kIndexEntries + 4 * leafNumber, leaf);
      else
        index = leaf;
      unsigned char* cell = Writable(leaf);
      std::memcpy(cell + 4, minor >= 5 ? "lh" : "lf", 2);
      Put16(cell + kIndexCount, static_cast<uint16_t>(count));
      for (size_t i = 0; i < count; ++i) {
        const uint32_t slotAt = static_cast<uint32_t>(kIndexEntries + 8 * i);
        const std::u16string_view name = names[from + i];
        if (minor >= 5) {
          Put32(cell + slotAt + 4, NameHash(name));
        } else {
          for (size_t c = 0; c < 4 && c < name.size(); ++c)
            cell[slotAt + 4 + c] = static_cast<unsigned char>(name[c]);
        }
        slots[from + i] = {leaf, slotAt};
      }
    }
    return index;
  }

  // A key placed new, waiting on the stack: its parent's node and where its own node's
  // offset goes.
  struct NewKey {
    HiveTree::Node key;
    uint32_t parent;
    uint32_t slotCell;  // kNoCell for the top
    uint32_t slotAt;
  };

  // The buffers of one placing walk, kept from key to key.
  struct PlaceWalk {
    std::vector<NewKey> stack;
    std::vector<HiveTree::Node> subkeys;
    std::vector<size_t> order;
    std::vector<std::u16string_view> names;
    std::vector<std::pair<uint32_t, uint32_t>> slots;
  };

  // Places the top of `tree` and everything below it as new keys under the node `parentNk`,
  // sharing its security; the new node's offset.
  bool PlaceTree(const HiveTree& tree, uint32_t parentNk, uint32_t& placed, std::string& error) {
    const uint32_t security = Read(parentNk, KeyNode::security);
    PlaceWalk walk;
    walk.stack.push_back({tree.Top(), parentNk, kNoCell, 0});
    while (!walk.stack.empty()) {
      const NewKey pending = walk.stack.back();
      walk.stack.pop_back();
      const std::u16string_view keyName = tree.Name(pending.key);
      const size_t nameBytes = StoredNameBytes(keyName);
      if (keyName.empty() || nameBytes > 0xFFFF) {
        error = "cannot store key '" + Utf8(keyName) + "': " + (keyName.empty() ? "empty name" : "name too long");
        return false;
      }
      const uint32_t nk = Allocate(kNkName - 4 + nameBytes);
      if (pending.slotCell == kNoCell)
        placed = nk;
      else
        Put32(Writable(pending.slotCell) + pending.slotAt, nk);

      KeyLists lists;
      if (!PlaceNewValues(tree, pending.key, lists, error)) return false;
      if (!PlaceNewSubkeys(tree, pending.key, nk, walk, lists, error)) return false;
      FillNewNode(tree, pending, nk, security, lists);
      AddSecurityReference(security, 1);
    }
    return tree.Complete(error);
  }

  // A new key's values, their list before them.
  bool PlaceNewValues(const HiveTree& tree, HiveTree::Node key, KeyLists& lists, std::string& error) {
    lists.values = tree.ValueCount(key);
    if (lists.values == 0) return true;
    lists.valueList = Allocate(4 * lists.values);
    for (size_t i = 0; i < lists.values; ++i) {
      const HiveTree::ValueView value = tree.ValueAt(key, i);
      uint32_t vk;
      std::string reason;
      if (!PlaceValue(value, vk, reason)) {
        error = "cannot store value '" + Utf8(value.name) + "' of key '" + Utf8(tree.Name(key)) + "': " + reason;
        return false;
      }
      Put32(Writable(lists.valueList) + 4 + 4 * i, vk);
      lists.maxValueName = std::max<uint32_t>(lists.maxValueName, static_cast<uint32_t>(2 * value.name.size()));
      lists.maxValueData = std::max<uint32_t>(lists.maxValueData, static_cast<uint32_t>(value.size));
    }
    return true;
  }

  // A new key's subkey index, its subkeys in the order the hive sorts names, each queued on
  // the walk's stack to fill its slot, the first in order to be placed first.
  bool PlaceNewSubkeys(const HiveTree& tree, HiveTree::Node key, uint32_t nk, PlaceWalk& walk, KeyLists& lists,
                       std::string& error) {
    const size_t children = tree.SubkeyCount(key);
    lists.children = children;
    if (children == 0) return true;
    walk.subkeys.resize(children);
    walk.order.resize(children);
    for (size_t i = 0; i < children; ++i) {
      walk.subkeys[i] = tree.SubkeyAt(key, i);
      walk.order[i] = i;
    }
    auto before = [&](size_t a, size_t b) {
      return CompareNames(tree.Name(walk.subkeys[a]), tree.Name(walk.subkeys[b])) < 0;
    };
    // The live registry hands its subkeys over in this order already.
    if (!std::is_sorted(walk.order.begin(), walk.order.end(), before))
      std::sort(walk.order.begin(), walk.order.end(), before);
    walk.names.clear();
    for (size_t i : walk.order) {
      walk.names.push_back(tree.Name(walk.subkeys[i]));
      lists.maxSubkeyName =
          std::max<uint32_t>(lists.maxSubkeyName, static_cast<uint32_t>(2 * walk.names.back().size()));
    }
    if (walk.names.size() / kLeafEntries > 0xFFFF) {
      error = "cannot store key '" + Utf8(tree.Name(key)) + "': too many subkeys";
      return false;
    }
    lists.index = PlaceIndex(walk.names, walk.slots);
    for (size_t i = walk.order.size(); i-- > 0;)
      walk.stack.push_back({walk.subkeys[walk.order[i]], nk, walk.slots[i].first, walk.slots[i].second});
    return true;
  }

  // A new key's node record, once its lists are placed.
  void FillNewNode(const HiveTree& tree, const NewKey& pending, uint32_t nk, uint32_t security,
                   const KeyLists& lists) {
    const uint64_t lastWrite = tree.LastWriteTime(pending.key);
    PutKeyNode(Writable(nk), tree.Name(pending.key), 0, lastWrite ? lastWrite : time, pending.parent, security,
               lists);
  }

  // Brings one key's values to `now`'s; `changed` says whether they did.
  bool EditValues(const StoredKey& was, const KeyCells& cells, const StoredKey& now, bool& changed,
                  std::string& error) {
    changed = false;
    if (SameValues(was, now)) return true;
    changed = true;
    const uint32_t nk = cells.nk;
    std::map<std::u16string, size_t> before;
    for (size_t i = 0; i < was.values.size(); ++i) before.emplace(text::UpperName(was.values[i].name), i);
    std::vector<bool> kept(was.values.size(), false);
    std::vector<uint32_t> list(now.values.size());
    uint32_t maxValueName = 0, maxValueData = 0;
    for (size_t i = 0; i < now.values.size(); ++i) {
      const StoredValue& value = now.values[i];
      auto found = before.find(text::UpperName(value.name));
      if (found != before.end() && !kept[found->second] && was.values[found->second].name == value.name) {
        kept[found->second] = true;
        list[i] = cells.values[found->second];
        std::string reason;
        if (!SameValue(was.values[found->second], value) && !RewriteValue(list[i], value, reason)) {
          error = "cannot store value '" + Utf8(value.name) + "': " + reason;
          return false;
        }
      } else {
        std::string reason;
        if (!PlaceValue({value.name, value.type, value.data.data(), value.data.size()}, list[i], reason)) {
          error = "cannot store value '" + Utf8(value.name) + "': " + reason;
          return false;
        }
      }
      maxValueName = std::max<uint32_t>(maxValueName, static_cast<uint32_t>(2 * value.name.size()));
      maxValueData = std::max<uint32_t>(maxValueData, static_cast<uint32_t>(value.data.size()));
    }
    for (size_t i = 0; i < was.values.size(); ++i)
      if (!kept[i]) FreeValue(cells.values[i]);
    uint32_t listCell = Read(nk, KeyNode::valueList);
    if (was.values.size() != now.values.size() || was.values.empty()) {
      if (!was.values.empty()) Free(listCell);
      listCell = now.values.empty() ? kNoCell : Allocate(4 * now.values.size());
    }
    for (size_t i = 0; i < list.size(); ++i) Put32(Writable(listCell) + 4 + 4 * i, list[i]);
    unsigned char* cell = Writable(nk);
    Put32(cell + kNkValueCount, static_cast<uint32_t>(now.values.size()));
    Put32(cell + kNkValueList, listCell);
    Put32(cell + kNkMaxValueName, maxValueName);
    Put32(cell + kNkMaxValueData, maxValueData);
    return true;
  }

  // A key of the image to bring to its live key's contents, waiting on the edit's stack.
  struct EditKey {
    registry::Key* live;
    uint32_t nk;
  };

  // The buffers of one edit, kept from key to key.
  struct EditWalk {
    std::vector<EditKey> stack;
    KeyRecord record, child;
    StoredKey now;
    std::vector<std::pair<std::u16string, uint32_t>> children;  // a key's subkeys: name, node
    std::vector<std::u16string_view> names;
    std::vector<std::pair<uint32_t, uint32_t>> slots;
  };

  // Brings the key whose node is `topNk` to what `liveTop` holds.
  bool Edit(HiveSource& source, registry::Key& liveTop, uint32_t topNk, bool& changed, std::string& error) {
    EditWalk walk;
    walk.stack.push_back({&liveTop, topNk});
    while (!walk.stack.empty()) {
      const EditKey pending = walk.stack.back();
      walk.stack.pop_back();
      registry::Key& live = *pending.live;
      const uint32_t nk = pending.nk;
      // Never filled from this image (no subkey looked up in it either): as the image has it.
      if (live.lazy && live.source.get() == &source && live.cell == nk && live.children.empty()) continue;
      registry::Filled(live);
      if (!ReadKeyRecord(image.data(), image.size(), nk, true, walk.record, error, source.Reading())) return false;

      LiveValues(live, walk.now);
      bool dirty = false;
      if (!EditValues(walk.record.key, walk.record.cells, walk.now, dirty, error)) return false;

      bool listChanged = false;
      if (!MatchSubkeys(live, nk, walk, listChanged, error)) return false;
      if (listChanged) {
        dirty = true;
        if (!RewriteIndex(live, nk, walk, error)) return false;
      }
      // A key whose time moved without a change (a value set to what it held) is stamped too.
      if (dirty || live.lastWriteTime != walk.record.key.lastWriteTime) {
        Put64(Writable(nk) + kNkLastWrite, live.lastWriteTime ? live.lastWriteTime : time);
        changed = true;
      }
    }
    return true;
  }

  // A live key's values in the form the image's are compared with.
  static void LiveValues(const registry::Key& live, StoredKey& now) {
    now.values.clear();
    for (const registry::Value& value : live.values)
      now.values.push_back({std::u16string(value.Name()), value.Type(),
                            std::vector<BYTE>(value.Data(), value.Data() + value.Size())});
  }

  // Subkeys, matched by name: a live subkey the image holds is queued to be edited, one it
  // does not is placed new, and those of the image not matched are gone. A mounted hive's
  // key hides one of the same name, which stays as it is. `walk.children` gets the subkeys
  // the node lists now; `listChanged` whether they differ from the image's.
  bool MatchSubkeys(registry::Key& live, uint32_t nk, EditWalk& walk, bool& listChanged, std::string& error) {
    std::map<std::u16string, size_t> before;
    std::vector<uint32_t> imageChildren = walk.record.subkeys;
    std::vector<std::u16string> imageNames(imageChildren.size());
    for (size_t i = 0; i < imageChildren.size(); ++i) {
      if (!ReadKeyRecord(image.data(), image.size(), imageChildren[i], false, walk.child, error, source.Reading()))
        return false;
      imageNames[i] = walk.child.key.name;
      before.emplace(text::UpperName(walk.child.key.name), i);
    }
    std::vector<bool> kept(imageChildren.size(), false);
    walk.children.clear();
    for (const registry::KeyRef& liveChild : live.children.Sorted()) {
      auto found = before.find(text::UpperName(liveChild->Name()));
      if (liveChild->mountPoint) {
        if (found != before.end()) {
          kept[found->second] = true;
          walk.children.push_back({imageNames[found->second], imageChildren[found->second]});
        }
        continue;
      }
      if (found != before.end() && !kept[found->second]) {
        kept[found->second] = true;
        walk.children.push_back({imageNames[found->second], imageChildren[found->second]});
        walk.stack.push_back({liveChild.get(), imageChildren[found->second]});
      } else {
        uint32_t placed = kNoCell;
        if (!PlaceTree(LiveTree(*liveChild), nk, placed, error)) return false;
        walk.children.push_back({std::u16string(liveChild->Name()), placed});
        listChanged = true;
      }
    }
    for (size_t i = 0; i < imageChildren.size(); ++i) {
      if (kept[i]) continue;
      if (!FreeKey(imageChildren[i], error)) return false;
      listChanged = true;
    }
    return true;
  }

  // A new subkey index for the node `nk`, listing `walk.children` in the hive's order, in
  // place of the image's.
  bool RewriteIndex(const registry::Key& live, uint32_t nk, EditWalk& walk, std::string& error) {
    auto& children = walk.children;
    if (!walk.record.subkeys.empty()) FreeIndex(Read(nk, KeyNode::subkeyList));
    std::sort(children.begin(), children.end(),
              [](const auto& a, const auto& b) { return CompareNames(a.first, b.first) < 0; });
    walk.names.clear();
    uint32_t maxSubkeyName = 0;
    for (const auto& [name, offset] : children) {
      walk.names.push_back(name);
      maxSubkeyName = std::max<uint32_t>(maxSubkeyName, static_cast<uint32_t>(2 * name.size()));
    }
    if (children.size() / kLeafEntries > 0xFFFF) {
      error = "cannot store key '" + Utf8(live.Name()) + "': too many subkeys";
      return false;
    }
    const uint32_t index = children.empty() ? kNoCell : PlaceIndex(walk.names, walk.slots);
    for (size_t i = 0; i < children.size(); ++i)
      Put32(Writable(walk.slots[i].first) + walk.slots[i].second, children[i].second);
    Put32(Writable(nk) + kNkSubkeyCount, static_cast<uint32_t>(children.size()));
    Put32(Writable(nk) + kNkSubkeyList, index);
    Put32(Writable(nk) + kNkMaxSubkeyName, maxSubkeyName);
    return true;
  }

  // The base block after a change: both sequence numbers moved on together (the file is
  // consistent) past `logged`, the highest a log of the hive holds, the time of the change,
  // the bins' new size and the checksum.
  void Seal(uint32_t logged) {
    unsigned char* base = image.Write(0, kBaseBlockBytes);
    const uint32_t sequence =
        std::max(LoadLittleEndian<uint32_t>(base + BaseBlock::sequence1.kOffset), logged) + 1;
    Put32(base + kBaseSequence1, sequence);
    Put32(base + kBaseSequence2, sequence);
    Put64(base + kBaseTimestamp, time);
    Put32(base + kBaseBinsSize, static_cast<uint32_t>(binsEnd - kBaseBlockBytes));
    Put32(base + kBaseChecksum, BaseChecksum(base));
  }

 private:
  static bool Refuse(std::string& error, const char* text) {
    error = text;
    return false;
  }

  HiveSource& source;
  HiveImage& image;
  uint64_t time;
  uint32_t minor = 0;
  bool everyBin = false;                    // free space is looked for in every bin
  bool scannedAll = false;                  // it has been
  bool scannedLast = false;                 // the last bins have been looked through
  std::vector<uint32_t> touched;            // cells whose bins are still to be looked through
  std::set<uint32_t> scannedBins;           // bins looked through, by offset
  std::multimap<size_t, size_t> freeCells;  // size -> absolute offset
  size_t openedEnd = 0;                     // absolute end of the bins when the edit began
  size_t binsEnd = 0;                       // absolute end of the bins
  size_t tail = 0;                          // absolute start of the free rest of the last added bin
  size_t tailEnd = 0;                       // absolute end of that bin
};

}  // namespace

bool EditInPlace(HiveSource& source, registry::Key& top, uint32_t nk, uint64_t time, bool& changed,
                 std::string& error) {
  changed = false;
  if (!source.damage.empty()) {
    error = "damaged registry hive: " + source.damage;
    return false;
  }
  if (source.editFailed) {
    error = "an earlier save failed halfway; the hive must be mounted again";
    return false;
  }
  Editor editor(source, time);
  // Cells freed by an edit may be taken again by it, so one that fails halfway leaves an
  // image no save may write: it is marked damaged.
  if (!editor.Edit(source, top, nk, changed, error)) {
    source.editFailed = true;
    return false;
  }
  // A hive whose logs were applied is written sealed even when nothing else changed.
  if (changed || source.unwritten) editor.Seal(source.recovery.highestSequence);
  return true;
}

}  // namespace velmor::host::hive
