// Reads a hive by following its cells from the root key, each cell at most once: a cell
// reached a second time (a loop, or lists sharing records) makes the hive damaged, so the
// work and the memory are bounded by the file's size whatever its contents. The walk keeps
// its own stack; nothing recurses on the depth of the keys.
//
// Every cell is read through a ByteReader window that starts at the cell's size field and
// carries the cell's offset as its origin, so a refusal names the record the way the hive's
// own fields address it: "value (vk) at 0x1F20: no signature".
#include <span>

#include "platform/host/byte_reader.h"
#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_layout.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::hive {
namespace {

using namespace layout;

std::string Hex(uint64_t value) { return ByteReader::Hex(value); }

class HiveView {
 public:
  HiveView(const unsigned char* bytes, size_t size, ReadError& error) : file_({bytes, size}, error) {}

  // Damage that a strict reader refuses but that does not keep this one from reading the
  // hive (a bin whose offset field is wrong, a key whose parent field is, a cell inside
  // another): with `defects` given, a walk goes on and tells it there; without, it refuses
  // the hive.
  void TolerateDefects(DefectSink* defects) { defects_ = defects; }

  // A hive whose base block was checked when it was opened: single records are read from it
  // with every offset kept inside the bins and, given `binMap`, each cell inside a sound bin,
  // but without a walk's bookkeeping. With `salvage`, what is damaged below a key record is
  // described there and left out.
  bool OpenChecked(const RecordReading& how = {}) {
    pages_ = how.pages;
    binMap_ = how.bins;
    salvage_ = how.salvage;
    defects_ = how.defects;
    Record<BaseBlock> base;
    if (!ReadBase(base)) return false;
    checked_ = true;
    return true;
  }

  // The base block alone, checked as a walk checks it but for its checksum: a wrong checksum
  // makes a hive dirty, which its logs may mend.
  bool OpenBase() {
    ignoreChecksum_ = true;
    Record<BaseBlock> base;
    return ReadBase(base);
  }

  // In a salvaging read: the failure just met is described and forgotten, so that the read
  // goes on (true); otherwise false, the failure standing.
  bool Salvaged() {
    if (salvage_ == nullptr) return false;
    ReadError& error = bins_.Error();
    salvage_->push_back(error.Failed() ? error.Message() : "hive damaged");
    error.Clear();
    return true;
  }
  bool Salvaging() const { return salvage_ != nullptr; }

  // The base block and the chain of bins.
  bool Open() {
    Record<BaseBlock> base;
    if (!ReadBase(base)) return false;
    const size_t binsSize = bins_.Size();
    pageBin_.resize(binsSize / kBinAlignment);
    slots_.assign((binsSize / 4 + 31) / 32, 0);
    for (size_t at = 0; at < binsSize;) {
      Record<BinHeader> bin;
      if (!bins_.ReadRecord(at, bin)) return false;
      if (bin[BinHeader::signature] != kHbinSignature) return bin.Fail("no signature (hbin)");
      const uint32_t binBytes = bin[BinHeader::bytes];
      if (binBytes == 0 || binBytes % kBinAlignment != 0 || binBytes > binsSize - at)
        return bin.Fail("size " + Hex(binBytes) + " out of bounds");
      if (bin[BinHeader::offset] != at && !Defect(BinHeader::kName, static_cast<uint32_t>(at),
                                                  "its offset field says " + Hex(bin[BinHeader::offset])))
        return false;
      for (size_t page = 0; page < binBytes / kBinAlignment; ++page)
        pageBin_[at / kBinAlignment + page] = static_cast<uint32_t>(at);
      if (!WalkCells(at, binBytes)) return false;
      at += binBytes;
    }
    return true;
  }

  // A bin's cells one after the other, each starting where the one before ends, as any
  // reader that walks a bin finds them: the places where cells start.
  bool WalkCells(size_t bin, size_t binBytes) {
    const uint8_t* bytes = bins_.Bytes().data();
    const size_t end = bin + binBytes;
    for (size_t at = bin + BinHeader::kSize; at < end;) {
      // Each cell's place depends on the one before: the loads are fetched ahead of the chain.
      __builtin_prefetch(bytes + at + 256);
      const uint32_t raw = LoadLittleEndian<uint32_t>(bytes + at);
      const size_t cellBytes = raw >= 0x80000000u ? size_t{0u - raw} : size_t{raw};
      if (cellBytes < 8 || cellBytes % 4 != 0 || cellBytes > end - at) {
        // The rest of the bin cannot be told apart into cells: any place in it may start one.
        for (size_t slot = at / 4; slot < end / 4; ++slot) MarkCellStart(slot);
        return Defect(
            "cell", static_cast<uint32_t>(at),
            "size " + Hex(cellBytes) +
                (cellBytes > end - at ? " runs past its bin" : " is not a cell's size (a multiple of 4)"));
      }
      MarkCellStart(at / 4);
      at += cellBytes;
    }
    return true;
  }

  // The cell at `offset`, in use, inside one bin, with at least `need` bytes after its size,
  // and not reached before: `cell` is then a window on it, its size field included, called
  // `what` in refusals.
  // Inlined into the walk, which claims every cell of the file: the window then stays in
  // registers.
  [[gnu::always_inline]] bool Claim(uint32_t offset, uint64_t need, const char* what, ByteReader& cell) {
    const size_t binsSize = bins_.Size();
    if (offset % 4 != 0 || offset >= binsSize) return Refuse(what, offset, "offset out of bounds");
    // Where the cell must end: its bin's end, or only the bins' end in a hive checked before
    // (whose size need not be a whole number of bins).
    size_t end = binsSize;
    if (checked_) {
      if (binsSize - offset < 4) return Refuse(what, offset, "offset out of bounds");
      if (pages_ != nullptr) pages_->Load(BaseBlock::kSize + offset, 4);
      if (binMap_ != nullptr) {
        uint32_t bin = 0, binBytes = 0;
        std::string problem;
        if (binMap_->Find(bins_.Bytes().data(), binsSize, offset, bin, binBytes, problem, pages_, defects_)) {
          end = size_t{bin} + binBytes;
          if (offset < bin + BinHeader::kSize) return Refuse(what, offset, "offset out of bounds");
        } else if (!(bins_.Fail(BinHeader::kName, bin, problem) || Salvaged())) {
          // A salvaging read takes the cells of a damaged bin as far as they stand up alone.
          return false;
        }
      }
    } else {
      const uint32_t bin = pageBin_[offset / kBinAlignment];
      end = bin + LoadLittleEndian<uint32_t>(bins_.Bytes().data() + bin + BinHeader::bytes.kOffset);
      if (offset < bin + BinHeader::kSize || offset + 4 > end) return Refuse(what, offset, "offset out of bounds");
    }
    const uint32_t raw = LoadLittleEndian<uint32_t>(bins_.Bytes().data() + offset);
    if (raw < 0x80000000u) return Refuse(what, offset, "cell is not in use");
    const size_t cellBytes = 0u - raw;
    if (cellBytes < 4 || cellBytes > end - offset)
      return Refuse(
          what, offset,
          checked_ && binMap_ == nullptr ? "cell size runs past the bins" : "cell size runs past its bin");
    if (cellBytes - 4 < need) return Refuse(what, offset, "cell too small");
    if (pages_ != nullptr) pages_->Load(BaseBlock::kSize + offset, cellBytes);
    if (!checked_) {
      // One word holds both marks of a place, so a claim costs one memory access.
      uint64_t& word = slots_[offset / 4 / 32];
      const unsigned shift = 2 * (offset / 4 % 32);
      if (word >> shift & kReached) return Refuse(what, offset, "reached twice");
      word |= uint64_t{kReached} << shift;
      if (!(word >> shift & kCellStart) && !Defect(what, offset, "starts inside another cell")) return false;
    }
    cell = ByteReader(bins_.Bytes().subspan(offset, cellBytes), bins_.Error(), what, offset);
    return true;
  }

  void MarkCellStart(size_t slot) { slots_[slot / 32] |= uint64_t{kCellStart} << (2 * (slot % 32)); }

  // A defect: told when defects are tolerated (true: read on), else a refusal (false).
  [[gnu::cold, gnu::noinline]] bool Defect(const char* structure, uint32_t offset, const std::string& problem) {
    if (defects_ == nullptr) return bins_.Fail(structure, offset, problem);
    defects_->Defect(std::string(structure) + " at " + Hex(offset) + ": " + problem);
    return true;
  }

  // Kept out of line: Claim runs once for every cell of the file.
  [[gnu::cold, gnu::noinline]] bool Refuse(const char* what, uint32_t offset, const char* problem) const {
    return bins_.Fail(what, offset, problem);
  }

  // A cell holding a fixed record, read whole; `cell` is the window on the cell.
  template <typename Layout>
  [[gnu::always_inline]] bool ClaimRecord(uint32_t offset, ByteReader& cell, Record<Layout>& record) {
    return Claim(offset, Layout::kSize - 4, Layout::kName, cell) && cell.ReadRecord(0, record);
  }
  // A cell holding a key node ("nk"), read whole.
  [[gnu::always_inline]] bool ClaimKeyNode(uint32_t offset, ByteReader& cell, Record<KeyNode>& node) {
    if (!ClaimRecord(offset, cell, node)) return false;
    return node[KeyNode::signature] == Signature("nk") || node.Fail("no signature");
  }

  // Refuses a structure named by its cell offset.
  bool Fail(const char* structure, uint32_t offset, const std::string& problem) const {
    return bins_.Fail(structure, offset, problem);
  }

  uint32_t root = kNoCell;
  uint32_t minor = 0;
  bool keep = true;  // false: records are checked, their names and data not copied

 private:
  // The base block, and the bins it announces as a window addressed by cell offset.
  bool ReadBase(Record<BaseBlock>& base) {
    if (pages_ != nullptr) pages_->Load(0, BaseBlock::kSize);
    if (file_.Size() < BaseBlock::kSize)
      return file_.Fail(BaseBlock::kName, 0, "the file is shorter than a hive's base block (4 KiB)");
    if (!file_.ReadRecord(0, base)) return false;
    if (!checked_) {
      if (base[BaseBlock::signature] != kRegfSignature) return base.Fail("no hive signature (regf)");
      if (!ignoreChecksum_ && base[BaseBlock::checksum] != BaseChecksum(base.Bytes()))
        return base.Fail("checksum does not match");
      if (base[BaseBlock::majorVersion] != kMajorVersion)
        return base.Fail("format version " + std::to_string(base[BaseBlock::majorVersion]) + " unknown");
      if (base[BaseBlock::fileType] != 0) return base.Fail("not a primary hive file (a transaction log?)");
    }
    minor = base[BaseBlock::minorVersion];
    root = base[BaseBlock::rootCell];
    const uint32_t binsSize = base[BaseBlock::binsSize];
    if (!checked_ && (binsSize == 0 || binsSize % kBinAlignment != 0))
      return base.Fail("bins size " + Hex(binsSize) + " not a multiple of 4 KiB");
    if (binsSize > file_.Size() - BaseBlock::kSize)
      return base.Fail("bins size " + Hex(binsSize) + " runs past the end of the file (truncated)");
    bins_ = ByteReader(file_.Bytes().subspan(BaseBlock::kSize, binsSize), file_.Error(), "bins");
    return true;
  }

  ByteReader file_;
  ByteReader bins_;                // addressed by cell offset
  std::vector<uint32_t> pageBin_;  // the offset of the bin holding each 4 KiB page
  // Two marks for each place a cell may start (offset / 4): a bin's walk finds a cell there,
  // and the walk of the keys has reached it.
  static constexpr unsigned kCellStart = 1, kReached = 2;
  std::vector<uint64_t> slots_;
  bool checked_ = false;         // opened with OpenChecked
  bool ignoreChecksum_ = false;  // opened with OpenBase
  const PageSource* pages_ = nullptr;
  BinMap* binMap_ = nullptr;
  std::vector<std::string>* salvage_ = nullptr;
  DefectSink* defects_ = nullptr;  // see TolerateDefects and RecordReading
};

// A key or value name of `bytes` bytes at `at` in `cell`, Latin-1 when `compressed`, else
// UTF-16 (an odd last byte is dropped). The caller has checked that it fits.
void ReadName(const ByteReader& cell, size_t at, size_t bytes, bool compressed, std::u16string& name) {
  const uint8_t* text = cell.Bytes().data() + at;
  if (compressed) {
    name.assign(bytes, u'\0');  // filled in place: the walk reuses one name's storage
    for (size_t i = 0; i < bytes; ++i) name[i] = text[i];
  } else {
    name.assign(bytes / 2, u'\0');
    for (size_t i = 0; i < bytes / 2; ++i)
      name[i] = static_cast<char16_t>(LoadLittleEndian<uint16_t>(text + 2 * i));
  }
}

// Big data: a "db" record listing segments that together hold the value's `size` bytes.
bool ReadBigData(HiveView& view, const Record<BigData>& db, size_t size, std::vector<BYTE>& data) {
  const size_t segments = db[BigData::count];
  ByteReader list;
  if (!view.Claim(db[BigData::list], 4ull * segments, "big data segment list", list) || !list.Skip(4))
    return false;
  data.clear();
  if (view.keep) data.reserve(size);
  size_t have = 0;
  for (size_t s = 0; s < segments && have < size; ++s) {
    uint32_t segmentOffset = 0;
    ByteReader segment;
    if (!list.Read(segmentOffset) || !view.Claim(segmentOffset, 0, "big data segment", segment)) return false;
    size_t take = size - have;
    if (take > kSegmentBytes) take = kSegmentBytes;
    if (take > segment.Size() - 4) take = segment.Size() - 4;
    if (view.keep) data.insert(data.end(), segment.Bytes().data() + 4, segment.Bytes().data() + 4 + take);
    have += take;
  }
  if (have != size) return db.Fail("segments hold less than the value's " + std::to_string(size) + " bytes");
  return true;
}

bool ReadData(HiveView& view, const Record<ValueKey>& vk, std::vector<BYTE>& data) {
  const uint32_t sizeField = vk[ValueKey::dataSize];
  const uint32_t dataField = vk[ValueKey::data];
  if (sizeField & kDataInline) {
    const uint32_t size = sizeField & ~kDataInline;
    if (size > 4) return vk.Fail("inline data of " + std::to_string(size) + " bytes");
    if (view.keep) data.assign(vk.Bytes() + ValueKey::data.kOffset, vk.Bytes() + ValueKey::data.kOffset + size);
    return true;
  }
  const size_t size = sizeField;
  if (size == 0) {
    data.clear();
    return true;
  }
  ByteReader cell;
  if (!view.Claim(dataField, 0, "value data", cell)) return false;
  const size_t payload = cell.Size() - 4;
  if (payload >= size) {
    if (view.keep) data.assign(cell.Bytes().data() + 4, cell.Bytes().data() + 4 + size);
    return true;
  }
  Record<BigData> db;
  if (view.minor < 4 || size <= kSegmentBytes || payload < BigData::kSize - 4 || !cell.ReadRecord(0, db) ||
      db[BigData::signature] != Signature("db"))
    return view.Fail("value data", dataField, "cell smaller than the value's " + std::to_string(size) + " bytes");
  return ReadBigData(view, db, size, data);
}

// One value of a list: its record, name and data.
bool ReadValue(HiveView& view, uint32_t vkOffset, StoredValue& value) {
  ByteReader cell;
  Record<ValueKey> vk;
  if (!view.ClaimRecord(vkOffset, cell, vk)) return false;
  if (vk[ValueKey::signature] != Signature("vk")) return vk.Fail("no signature");
  const uint16_t nameBytes = vk[ValueKey::nameLength];
  if (!cell.Contains(ValueKey::kSize, nameBytes)) return vk.Fail("name runs past its cell");
  const bool compressed = vk[ValueKey::flags] & kValueCompressedName;
  if (!compressed && nameBytes % 2 != 0) return vk.Fail("UTF-16 name of odd length");
  if (view.keep) ReadName(cell, ValueKey::kSize, nameBytes, compressed, value.name);
  value.type = vk[ValueKey::type];
  return ReadData(view, vk, value.data);
}

bool ReadValues(HiveView& view, const Record<KeyNode>& nk, StoredKey& key, KeyCells* cells) {
  const uint32_t count = nk[KeyNode::valueCount];
  if (count == 0) return true;
  ByteReader list;
  if (!view.Claim(nk[KeyNode::valueList], 4ull * count, "value list", list)) return view.Salvaged();
  // The claim has checked that the list holds `count` entries.
  const uint8_t* entries = list.Bytes().data() + 4;
  key.values.resize(count);
  if (cells) cells->values.resize(count);
  size_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t vkOffset = LoadLittleEndian<uint32_t>(entries + 4 * i);
    if (!ReadValue(view, vkOffset, key.values[kept])) {
      if (!view.Salvaged()) return false;
      continue;
    }
    if (cells) cells->values[kept] = vkOffset;
    ++kept;
  }
  key.values.resize(kept);
  if (cells) cells->values.resize(kept);
  return true;
}

// Appends the subkey nodes a leaf ("lf", "lh" or "li") lists, at most up to `expected` in all.
bool ReadLeaf(const ByteReader& cell, const Record<SubkeyList>& leaf, uint32_t expected,
              std::vector<uint32_t>& children) {
  const uint16_t signature = leaf[SubkeyList::signature];
  const bool withHashes = signature == Signature("lh") || signature == Signature("lf");
  if (!withHashes && signature != Signature("li")) return leaf.Fail("unknown kind");
  const size_t entryBytes = withHashes ? 8 : 4;
  const uint16_t count = leaf[SubkeyList::count];
  if (!cell.Contains(SubkeyList::kSize, entryBytes * count)) return leaf.Fail("entries run past its cell");
  if (children.size() + count > expected)
    return leaf.Fail("more entries than the key's " + std::to_string(expected) + " subkeys");
  const uint8_t* entries = cell.Bytes().data() + SubkeyList::kSize;
  for (size_t i = 0; i < count; ++i) children.push_back(LoadLittleEndian<uint32_t>(entries + entryBytes * i));
  return true;
}

// The leaves an "ri" root lists, each read in turn.
bool ReadLeaves(HiveView& view, const ByteReader& cell, uint32_t indexOffset, uint32_t expected,
                std::vector<uint32_t>& children) {
  const uint16_t count = LoadLittleEndian<uint16_t>(cell.Bytes().data() + SubkeyList::count.kOffset);
  if (!cell.Contains(SubkeyList::kSize, 4ull * count))
    return view.Fail("subkey index root (ri)", indexOffset, "entries run past its cell");
  const uint8_t* entries = cell.Bytes().data() + SubkeyList::kSize;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t leafOffset = LoadLittleEndian<uint32_t>(entries + 4 * i);
    ByteReader leafCell;
    Record<SubkeyList> leaf;
    bool read = view.Claim(leafOffset, SubkeyList::kSize - 4, "subkey index leaf", leafCell) &&
                leafCell.ReadRecord(0, leaf);
    if (read && leaf[SubkeyList::signature] == Signature("ri"))
      read = view.Fail("subkey index leaf", leafOffset, "a root inside a root");
    if (read) read = ReadLeaf(leafCell, leaf, expected, children);
    if (!read && !view.Salvaged()) return false;
  }
  return true;
}

// The offsets of a key's subkeys, in index order, from a leaf or a root over leaves.
bool ReadIndex(HiveView& view, uint32_t indexOffset, uint32_t expected, std::vector<uint32_t>& children) {
  children.clear();
  ByteReader cell;
  Record<SubkeyList> index;
  if (!view.ClaimRecord(indexOffset, cell, index)) return view.Salvaged();
  const bool read = index[SubkeyList::signature] == Signature("ri")
                        ? ReadLeaves(view, cell, indexOffset, expected, children)
                        : ReadLeaf(cell, index, expected, children);
  if (!read) return view.Salvaged();
  if (children.size() != expected)
    return index.Fail(std::to_string(children.size()) + " entries for the key's " + std::to_string(expected) +
                      " subkeys") ||
           view.Salvaged();
  return true;
}

// A key node's fixed part and name; `depth` is its depth below the root (0 for the root,
// whose name may be empty).
bool ReadKeyNode(HiveView& view, uint32_t offset, size_t depth, ByteReader& cell, Record<KeyNode>& nk,
                 StoredKey& key) {
  if (!view.ClaimKeyNode(offset, cell, nk)) return false;
  const uint16_t nameBytes = nk[KeyNode::nameLength];
  if (!cell.Contains(KeyNode::kSize, nameBytes)) return nk.Fail("name runs past its cell");
  const bool compressed = nk[KeyNode::flags] & kKeyCompressedName;
  if (!compressed && nameBytes % 2 != 0) return nk.Fail("UTF-16 name of odd length");
  ReadName(cell, KeyNode::kSize, nameBytes, compressed, key.name);
  if (key.name.empty() && depth > 0) return nk.Fail("a key with an empty name, which Windows cannot hold");
  key.lastWriteTime = nk[KeyNode::lastWrite];
  return true;
}

struct Pending {
  uint32_t offset;
  uint32_t parent;  // the node of the key that lists it; kNoCell for the root
  StoredKey* key;
  KeyCells* cells;  // null when the caller does not ask where keys sit
  size_t depth;
};

// With `top` null the walk only checks the hive, keeping nothing (one scratch key serves).
bool ReadTree(const unsigned char* bytes, size_t size, size_t maxDepth, StoredKey* top, KeyCells* cells,
              ReadError& error, uint32_t* root = nullptr, DefectSink* defects = nullptr) {
  StoredKey scratch;
  if (top) *top = StoredKey{};
  HiveView view(bytes, size, error);
  view.TolerateDefects(defects);
  if (!view.Open()) return false;
  view.keep = top != nullptr;
  std::vector<Pending> stack{{view.root, kNoCell, top ? top : &scratch, cells, 0}};
  std::vector<uint32_t> children;
  while (!stack.empty()) {
    const Pending pending = stack.back();
    stack.pop_back();
    if (pending.depth > maxDepth)
      return view.Fail(KeyNode::kName, pending.offset,
                       "nested deeper than " + std::to_string(maxDepth) + " levels");
    ByteReader cell;
    Record<KeyNode> nk;
    StoredKey& key = *pending.key;
    if (!ReadKeyNode(view, pending.offset, pending.depth, cell, nk, key)) return false;
    if (pending.parent != kNoCell && nk[KeyNode::parent] != pending.parent &&
        !view.Defect(KeyNode::kName, pending.offset,
                     "its parent field says " + Hex(nk[KeyNode::parent]) + ", but the key listing it is at " +
                         Hex(pending.parent)))
      return false;
    if (pending.cells) pending.cells->nk = pending.offset;
    if (!ReadValues(view, nk, key, pending.cells)) return false;

    const uint32_t subkeys = nk[KeyNode::subkeyCount];
    if (subkeys == 0) continue;
    if (!ReadIndex(view, nk[KeyNode::subkeyList], subkeys, children)) return false;
    if (!top) {
      for (size_t i = children.size(); i-- > 0;)
        stack.push_back({children[i], pending.offset, &scratch, nullptr, pending.depth + 1});
      continue;
    }
    key.subkeys.resize(children.size());
    if (pending.cells) pending.cells->subkeys.resize(children.size());
    // Taken from the back of the stack: the first child is read first.
    for (size_t i = children.size(); i-- > 0;)
      stack.push_back({children[i], pending.offset, &key.subkeys[i],
                       pending.cells ? &pending.cells->subkeys[i] : nullptr, pending.depth + 1});
  }
  if (root) *root = view.root;
  return true;
}

// The first defect a walk tells of, for callers that are told one.
struct FirstDefect final : DefectSink {
  std::string what;
  void Defect(const std::string& defect) override {
    if (what.empty()) what = defect;
  }
};

// Runs `read` with a fresh ReadError and hands its message to the string callers keep.
template <typename Read>
bool Reporting(std::string& error, Read read) {
  ReadError why;
  if (read(why)) return true;
  error = why.Failed() ? why.Message() : "hive damaged";
  return false;
}

}  // namespace

namespace {

// What is wrong with the header of the bin that should start at `at` (from the first bin),
// or null when it is sound: its signature and a size in whole pages that stays inside the
// bins. An offset field that does not name the bin's own offset is `strayOffset`: a strict
// reader refuses it, though the bin can be read.
const char* BinHeaderProblem(const unsigned char* bins, size_t binsSize, size_t at, uint32_t& offsetField) {
  if (at >= binsSize || binsSize - at < BinHeader::kSize) return "offset out of bounds";
  const unsigned char* header = bins + at;
  if (LoadLittleEndian<uint32_t>(header) != kHbinSignature) return "no signature (hbin)";
  offsetField = LoadLittleEndian<uint32_t>(header + BinHeader::offset.kOffset);
  const uint32_t bytes = LoadLittleEndian<uint32_t>(header + BinHeader::bytes.kOffset);
  if (bytes == 0 || bytes % kBinAlignment != 0 || bytes > binsSize - at) return "size out of bounds";
  return nullptr;
}

}  // namespace

bool BinMap::Find(const unsigned char* bins, size_t binsSize, uint32_t offset, uint32_t& start, uint32_t& bytes,
                  std::string& error, const PageSource* pages, DefectSink* defects) {
  uint32_t offsetField = 0;
  auto header = [&](size_t at) {
    if (pages != nullptr) pages->Load(BaseBlock::kSize + at, BinHeader::kSize);
    offsetField = static_cast<uint32_t>(at);
    return BinHeaderProblem(bins, binsSize, at, offsetField);
  };
  // A header sound in every field, its offset naming itself: only such a one is taken for a
  // bin's start when looking back from a cell, where any page may begin with bytes that look
  // like one.
  auto sound = [&](size_t at) { return header(at) == nullptr && offsetField == at; };
  const size_t page = offset / kBinAlignment;
  if (start_.size() <= page) start_.resize(binsSize / kBinAlignment + 1, 0);
  if (start_[page] != 0) {
    start = start_[page] - 1;
    header(start);  // read again if its page was given back since
    bytes = LoadLittleEndian<uint32_t>(bins + start + BinHeader::bytes.kOffset);
    return true;
  }
  // Back from the cell's page to a bin learnt before or the nearest sound header (the first
  // bin starts at 0 whatever its header says), then along the chain of bins to the one that
  // holds the cell: a bin on the way whose offset field is not its own is a defect (said
  // once, as it is learnt), one whose header is otherwise wrong ends the chain there.
  size_t at = page * kBinAlignment;
  while (at > 0 && start_[at / kBinAlignment] == 0 && !sound(at)) at -= kBinAlignment;
  for (size_t known = start_[at / kBinAlignment];; known = at < binsSize ? start_[at / kBinAlignment] : 0) {
    if (known != 0) {
      at = known - 1;
      header(at);
    } else if (const char* wrong = header(at)) {
      start = static_cast<uint32_t>(at);
      error = wrong;
      return false;
    } else if (offsetField != at && defects != nullptr) {
      defects->Defect(std::string(BinHeader::kName) + " at " + Hex(at) + ": its offset field says " +
                      Hex(offsetField));
    }
    bytes = LoadLittleEndian<uint32_t>(bins + at + BinHeader::bytes.kOffset);
    for (size_t inside = at / kBinAlignment; inside < (at + bytes) / kBinAlignment; ++inside)
      start_[inside] = static_cast<uint32_t>(at + 1);
    if (at + bytes > offset) {
      start = static_cast<uint32_t>(at);
      return true;
    }
    at += bytes;
  }
}

bool ReadHive(const unsigned char* bytes, size_t size, size_t maxDepth, StoredKey& top, std::string& error,
              std::string* defect) {
  FirstDefect first;
  const bool read = Reporting(error, [&](ReadError& why) {
    return ReadTree(bytes, size, maxDepth, &top, nullptr, why, nullptr, defect ? &first : nullptr);
  });
  if (defect) *defect = read ? first.what : std::string();
  return read;
}

bool CheckBaseBlock(const unsigned char* bytes, size_t size, std::string& error) {
  return Reporting(error, [&](ReadError& why) { return HiveView(bytes, size, why).OpenBase(); });
}

bool CheckHive(const unsigned char* bytes, size_t size, size_t maxDepth, uint32_t& root, std::string& error,
               std::string* defect) {
  FirstDefect first;
  const bool read = Reporting(error, [&](ReadError& why) {
    return ReadTree(bytes, size, maxDepth, nullptr, nullptr, why, &root, defect ? &first : nullptr);
  });
  if (defect) *defect = read ? first.what : std::string();
  return read;
}

bool ReadKeyRecord(const unsigned char* bytes, size_t size, uint32_t nk, bool whole, KeyRecord& record,
                   std::string& error, const RecordReading& how) {
  return Reporting(error, [&](ReadError& why) {
    HiveView view(bytes, size, why);
    if (!view.OpenChecked(how)) return false;
    ByteReader cell;
    Record<KeyNode> node;
    if (!view.ClaimKeyNode(nk, cell, node)) return false;
    const uint16_t nameBytes = node[KeyNode::nameLength];
    if (!cell.Contains(KeyNode::kSize, nameBytes)) return node.Fail("name runs past its cell");
    const bool compressed = node[KeyNode::flags] & kKeyCompressedName;
    ReadName(cell, KeyNode::kSize, nameBytes, compressed, record.key.name);
    record.key.lastWriteTime = node[KeyNode::lastWrite];
    record.parent = node[KeyNode::parent];
    record.key.values.clear();
    record.cells.values.clear();
    record.cells.nk = nk;
    record.subkeys.clear();
    if (!whole) return true;
    if (!ReadValues(view, node, record.key, &record.cells)) return false;
    const uint32_t subkeys = node[KeyNode::subkeyCount];
    return subkeys == 0 || ReadIndex(view, node[KeyNode::subkeyList], subkeys, record.subkeys);
  });
}

bool FindSubkeyCandidates(const unsigned char* bytes, size_t size, uint32_t nk, std::u16string_view name,
                          std::vector<uint32_t>& nodes, std::string& error, const RecordReading& how) {
  nodes.clear();
  const uint32_t hash = NameHash(name);
  // What an "lf" leaf keeps: the first four characters, compared without regard to case.
  auto hintMatches = [&](const uint8_t* hint) {
    for (size_t c = 0; c < 4 && c < name.size(); ++c)
      if (text::UpperUnit(name[c]) != text::UpperUnit(hint[c])) return false;
    return true;
  };
  return Reporting(error, [&](ReadError& why) {
    HiveView view(bytes, size, why);
    if (!view.OpenChecked(how)) return false;
    ByteReader cell;
    Record<KeyNode> node;
    if (!view.ClaimKeyNode(nk, cell, node)) return false;
    const uint32_t count = node[KeyNode::subkeyCount];
    if (count == 0) return true;
    const uint32_t indexOffset = node[KeyNode::subkeyList];
    Record<SubkeyList> index;
    if (!view.ClaimRecord(indexOffset, cell, index)) return false;
    std::vector<uint32_t> leaves{indexOffset};
    if (index[SubkeyList::signature] == Signature("ri")) {
      const uint16_t leafCount = index[SubkeyList::count];
      if (!cell.Contains(SubkeyList::kSize, 4ull * leafCount))
        return view.Fail("subkey index root (ri)", indexOffset, "entries run past its cell");
      leaves.clear();
      for (size_t i = 0; i < leafCount; ++i)
        leaves.push_back(LoadLittleEndian<uint32_t>(cell.Bytes().data() + SubkeyList::kSize + 4 * i));
    }
    for (uint32_t leafOffset : leaves) {
      ByteReader leafCell;
      Record<SubkeyList> leaf;
      if (!view.ClaimRecord(leafOffset, leafCell, leaf)) return false;
      const uint16_t signature = leaf[SubkeyList::signature];
      const bool lh = signature == Signature("lh"), lf = signature == Signature("lf");
      if (!lh && !lf && signature != Signature("li")) return leaf.Fail("unknown kind");
      const size_t entryBytes = lh || lf ? 8 : 4;
      const uint16_t entries = leaf[SubkeyList::count];
      if (!leafCell.Contains(SubkeyList::kSize, entryBytes * entries))
        return leaf.Fail("entries run past its cell");
      const uint8_t* entry = leafCell.Bytes().data() + SubkeyList::kSize;
      for (size_t i = 0; i < entries; ++i, entry += entryBytes) {
        if (lh && LoadLittleEndian<uint32_t>(entry + 4) != hash) continue;
        if (lf && !hintMatches(entry + 4)) continue;
        nodes.push_back(LoadLittleEndian<uint32_t>(entry));
      }
    }
    return true;
  });
}

bool ReadHive(const unsigned char* bytes, size_t size, size_t maxDepth, StoredKey& top, KeyCells& cells,
              std::string& error) {
  cells = KeyCells{};
  return Reporting(error, [&](ReadError& why) { return ReadTree(bytes, size, maxDepth, &top, &cells, why); });
}

}  // namespace velmor::host::hive
