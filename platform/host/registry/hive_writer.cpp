// Writes a whole tree as a hive in one pass over its keys, each cell appended once: a key's
// node, its values and its subkey index, then its children in index order. The index is
// laid out before the children, so each child's node fills in its slot in the parent's
// leaf as it is placed. No cell is ever freed, so the file holds no free space beyond the
// padding of cells to the end of a bin.
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/host/registry/hive_format.h"
#include "platform/host/registry/hive_layout.h"
#include "platform/host/registry/hive_records.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::hive {
namespace {

using namespace layout;

// A leaf lists at most this many subkeys; a key with more gets an "ri" root over leaves.
constexpr size_t kLeafEntries = 500;

// A self-relative security descriptor: owner Administrators, group SYSTEM, one inheritable
// ACE granting KEY_ALL_ACCESS to Everyone. Every key shares it.
const unsigned char kSecurityDescriptor[76] = {
    0x01, 0x00, 0x04, 0x80, 48, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
    // DACL: revision 2, size 28, one ACE
    0x02, 0x00, 28, 0, 1, 0, 0, 0,
    // ACCESS_ALLOWED_ACE, CONTAINER_INHERIT_ACE, size 20, KEY_ALL_ACCESS, S-1-1-0
    0x00, 0x02, 20, 0, 0x3F, 0x00, 0x0F, 0x00, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
    // owner S-1-5-32-544
    1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0,
    // group S-1-5-18
    1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0};

// The hive under construction: the base block, then bins filled cell by cell.
class HiveImage {
 public:
  HiveImage(std::vector<unsigned char>& bytes, uint64_t now, size_t expectedBytes) : out(bytes), now(now) {
    out.clear();
    out.reserve(kBaseBlockBytes + expectedBytes);
    out.resize(kBaseBlockBytes, 0);
  }

  // A new zeroed cell with room for `payload` bytes after its size; its offset.
  uint32_t Allocate(size_t payload) {
    size_t cellBytes = (4 + payload + kCellAlignment - 1) & ~(kCellAlignment - 1);
    if (used + cellBytes > binEnd) StartBin(cellBytes);
    size_t at = used;
    used += cellBytes;
    lastCell = at;
    Put32(&out[at], static_cast<uint32_t>(-static_cast<int32_t>(cellBytes)));
    return static_cast<uint32_t>(at - kBaseBlockBytes);
  }

  unsigned char* Cell(uint32_t offset) { return &out[kBaseBlockBytes + offset]; }

  // Pads the last cell to the end of its bin and fills in the base block.
  void Finish(uint32_t rootCell) {
    if (binEnd == 0) StartBin(0);
    CloseBin();
    unsigned char* base = out.data();
    std::memcpy(base, "regf", 4);
    Put32(base + kBaseSequence1, 1);  // equal sequence numbers: the file is consistent
    Put32(base + kBaseSequence2, 1);
    Put64(base + kBaseTimestamp, now);
    Put32(base + kBaseMajor, kMajorVersion);
    Put32(base + kBaseMinor, kMinorVersion);
    Put32(base + kBaseFileType, 0);  // primary file
    Put32(base + kBaseFormat, 1);    // direct memory load
    Put32(base + kBaseRootCell, rootCell);
    Put32(base + kBaseBinsSize, static_cast<uint32_t>(out.size() - kBaseBlockBytes));
    Put32(base + kBaseClustering, 1);
    const char* fileName = "velmor registry";
    for (size_t i = 0; fileName[i]; ++i) Put16(base + kBaseFileName + 2 * i, fileName[i]);
    Put32(base + kBaseChecksum, BaseChecksum(base));
  }

 private:
  // The last cell of a bin takes up whatever is left of it, so no free cell remains.
  void CloseBin() {
    if (lastCell != 0) Put32(&out[lastCell], static_cast<uint32_t>(-static_cast<int32_t>(binEnd - lastCell)));
  }

  void StartBin(size_t cellBytes) {
    if (binEnd != 0) CloseBin();
    size_t start = binEnd == 0 ? kBaseBlockBytes : binEnd;
    size_t binBytes = (kBinHeaderBytes + cellBytes + kBinAlignment - 1) & ~(kBinAlignment - 1);
    out.resize(start + binBytes, 0);
    unsigned char* bin = &out[start];
    std::memcpy(bin, "hbin", 4);
    Put32(bin + kBinOffset, static_cast<uint32_t>(start - kBaseBlockBytes));
    Put32(bin + kBinSize, static_cast<uint32_t>(binBytes));
    if (start == kBaseBlockBytes) Put64(bin + kBinTimestamp, now);
    binEnd = start + binBytes;
    used = start + kBinHeaderBytes;
    lastCell = 0;
  }

  std::vector<unsigned char>& out;
  uint64_t now;
  size_t binEnd = 0;    // absolute end of the current bin
  size_t used = 0;      // absolute end of the cells placed in it
  size_t lastCell = 0;  // absolute start of its last cell; 0 while it has none
};

// A key waiting to be placed: its parent's node and where its own node's offset goes.
struct Pending {
  HiveTree::Node key;
  uint32_t parentCell;
  uint32_t slotCell;  // the leaf holding its slot (kNoCell for the root)
  uint32_t slotAt;    // the slot's position in that leaf
  size_t depth;
};

// Names in messages, as UTF-8.
std::string Utf8Name(std::u16string_view name) { return text::Utf16ToUtf8Lossy(name); }

// The path of the key being placed, for messages: its ancestors are the last keys placed at
// each lower depth, ending with the key itself (the top, which has no name, left out).
std::string PathOf(const HiveTree& tree, const std::vector<HiveTree::Node>& ancestors) {
  std::string path;
  for (size_t i = 1; i < ancestors.size(); ++i) path += (i > 1 ? "\\" : "") + Utf8Name(tree.Name(ancestors[i]));
  return path;
}

// Places one value and its data; the vk cell's offset.
bool PlaceValue(HiveImage& image, const HiveTree::ValueView& value, uint32_t& vk, std::string& error) {
  const size_t nameBytes = StoredNameBytes(value.name);
  const size_t size = value.size;
  if (nameBytes > 0xFFFF) {
    error = "value name too long for a hive";
    return false;
  }
  if (size > 0xFFFF * kSegmentBytes) {
    error = "value data too large for a hive";
    return false;
  }
  vk = image.Allocate(kVkName - 4 + nameBytes);
  uint32_t dataField = 0;
  uint32_t sizeField = static_cast<uint32_t>(size);
  if (size <= 4) {
    unsigned char inlineBytes[4] = {0, 0, 0, 0};
    if (size) std::memcpy(inlineBytes, value.data, size);
    dataField = Get32(inlineBytes);
    sizeField |= kDataInline;
  } else if (size <= kSegmentBytes) {
    dataField = image.Allocate(size);
    std::memcpy(image.Cell(dataField) + 4, value.data, size);
  } else {
    const size_t segments = (size + kSegmentBytes - 1) / kSegmentBytes;
    dataField = image.Allocate(kDbRecordBytes - 4);
    uint32_t list = image.Allocate(4 * segments);
    std::memcpy(image.Cell(dataField) + 4, "db", 2);
    Put16(image.Cell(dataField) + kDbCount, static_cast<uint16_t>(segments));
    Put32(image.Cell(dataField) + kDbList, list);
    for (size_t s = 0; s < segments; ++s) {
      size_t from = s * kSegmentBytes;
      size_t bytes = std::min(kSegmentBytes, size - from);
      // A full segment's cell is 8 bytes larger than its data, and some readers take every
      // segment's data to be its cell less those 8 bytes; a short last one is sized alike.
      uint32_t segment = image.Allocate(bytes + 4);
      std::memcpy(image.Cell(segment) + 4, value.data + from, bytes);
      Put32(image.Cell(list) + 4 + 4 * s, segment);
    }
  }
  PutValueKey(image.Cell(vk), value, sizeField, dataField);
  return true;
}

// About how many bytes the cells of `top` take, a little more rather than less, so that the
// image is allocated once instead of being copied as it grows.
size_t ExpectedBytes(const HiveTree& tree) {
  size_t total = 0;
  std::vector<HiveTree::Node> pending{tree.Top()};
  while (!pending.empty()) {
    HiveTree::Node key = pending.back();
    pending.pop_back();
    // Node, its slot in the parent's leaf, its value list.
    const size_t values = tree.ValueCount(key);
    total += kNkName + 2 * tree.Name(key).size() + 8 + 8 + 4 * values + 16;
    for (size_t i = 0; i < values; ++i) {
      const HiveTree::ValueView value = tree.ValueAt(key, i);
      total += kVkName + 2 * value.name.size() + 8;
      if (value.size > 4) total += value.size + 16 + value.size / kSegmentBytes * 16;
    }
    for (size_t i = 0, n = tree.SubkeyCount(key); i < n; ++i) pending.push_back(tree.SubkeyAt(key, i));
  }
  return total + total / 16 + kBinAlignment;
}

// A StoredKey tree seen through the writer's view.
class StoredTree final : public HiveTree {
 public:
  explicit StoredTree(const StoredKey& top) : top(top) {}
  Node Top() const override { return &top; }
  std::u16string_view Name(Node key) const override { return Of(key).name; }
  uint64_t LastWriteTime(Node key) const override { return Of(key).lastWriteTime; }
  size_t ValueCount(Node key) const override { return Of(key).values.size(); }
  ValueView ValueAt(Node key, size_t index) const override {
    const StoredValue& value = Of(key).values[index];
    return {value.name, value.type, value.data.data(), value.data.size()};
  }
  size_t SubkeyCount(Node key) const override { return Of(key).subkeys.size(); }
  Node SubkeyAt(Node key, size_t index) const override { return &Of(key).subkeys[index]; }

 private:
  static const StoredKey& Of(Node key) { return *static_cast<const StoredKey*>(key); }
  const StoredKey& top;
};

// Lays out a tree's keys one after another, each parent before its children, walking with
// its own stack; the buffers it sorts and tracks with are kept from key to key.
class TreeWriter {
 public:
  TreeWriter(const HiveTree& tree, HiveImage& image, uint64_t now, size_t maxDepth, uint32_t security)
      : tree(tree), image(image), now(now), maxDepth(maxDepth), security(security) {}

  // Places every key; on failure `error` names the key and says why.
  bool PlaceKeys(std::string& error) {
    std::vector<Pending> start{{tree.Top(), kNoCell, kNoCell, 0, 0}};
    stack.swap(start);
    while (!stack.empty()) {
      const Pending pending = stack.back();
      stack.pop_back();
      ancestors.resize(pending.depth);
      ancestors.push_back(pending.key);
      std::string why;
      if (!PlaceKey(pending, why)) {
        error = "cannot store key '" + PathOf(tree, ancestors) + "': " + why;
        return false;
      }
    }
    return true;
  }

  uint32_t RootCell() const { return rootCell; }
  uint32_t KeyCount() const { return keyCount; }

 private:
  static bool Refuse(std::string& error, std::string text) {
    error = std::move(text);
    return false;
  }

  // One key: its node, its values, its subkey index with the children queued to fill it.
  bool PlaceKey(const Pending& pending, std::string& error) {
    const bool isRoot = pending.slotCell == kNoCell;
    const std::u16string_view keyName = tree.Name(pending.key);
    const std::u16string_view name = isRoot && keyName.empty() ? std::u16string_view(u"ROOT") : keyName;
    if (pending.depth > maxDepth)
      return Refuse(error, "nested deeper than " + std::to_string(maxDepth) + " levels");
    const size_t nameBytes = StoredNameBytes(name);
    if (nameBytes > 0xFFFF) return Refuse(error, "name too long for a hive");

    // The node itself; its lists are filled in once placed.
    const uint32_t nk = image.Allocate(kNkName - 4 + nameBytes);
    ++keyCount;
    if (isRoot)
      rootCell = nk;
    else
      Put32(image.Cell(pending.slotCell) + pending.slotAt, nk);

    KeyLists lists;
    if (!PlaceValues(pending.key, lists, error)) return false;
    lists.children = tree.SubkeyCount(pending.key);
    if (lists.children > 0) {
      if (!OrderSubkeys(pending.key, lists, error)) return false;
      lists.index = PlaceIndex(nk, pending.depth + 1, lists.children);
    }
    FillNode(pending, nk, name, lists);
    return true;
  }

  // A key's values, their list before them.
  bool PlaceValues(HiveTree::Node key, KeyLists& lists, std::string& error) {
    lists.values = tree.ValueCount(key);
    if (lists.values == 0) return true;
    lists.valueList = image.Allocate(4 * lists.values);
    for (size_t i = 0; i < lists.values; ++i) {
      const HiveTree::ValueView value = tree.ValueAt(key, i);
      uint32_t vk;
      std::string reason;
      if (!PlaceValue(image, value, vk, reason))
        return Refuse(error, reason + " ('" + Utf8Name(value.name) + "')");
      Put32(image.Cell(lists.valueList) + 4 + 4 * i, vk);
      lists.maxValueName = std::max<uint32_t>(lists.maxValueName, static_cast<uint32_t>(2 * value.name.size()));
      lists.maxValueData = std::max<uint32_t>(lists.maxValueData, static_cast<uint32_t>(value.size));
    }
    return true;
  }

  // A key's subkeys in `order` as Windows sorts names, refused when a hive cannot hold them
  // (an empty name, two alike, more than an index can list).
  bool OrderSubkeys(HiveTree::Node key, KeyLists& lists, std::string& error) {
    const size_t children = lists.children;
    subkeys.resize(children);
    order.resize(children);
    for (size_t i = 0; i < children; ++i) {
      subkeys[i] = tree.SubkeyAt(key, i);
      order[i] = static_cast<uint32_t>(i);
    }
    auto before = [&](uint32_t a, uint32_t b) {
      return CompareNames(tree.Name(subkeys[a]), tree.Name(subkeys[b])) < 0;
    };
    // Trees mostly come sorted already (the live registry always does).
    if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
    for (size_t i = 0; i < children; ++i) {
      const std::u16string_view childName = tree.Name(subkeys[order[i]]);
      if (childName.empty()) return Refuse(error, "a subkey has an empty name, which Windows cannot hold");
      if (i > 0 && CompareNames(tree.Name(subkeys[order[i - 1]]), childName) == 0)
        return Refuse(error, "two subkeys named '" + Utf8Name(childName) + "'");
      lists.maxSubkeyName = std::max<uint32_t>(lists.maxSubkeyName, static_cast<uint32_t>(2 * childName.size()));
    }
    const size_t leaves = (children + kLeafEntries - 1) / kLeafEntries;
    if (leaves > 0xFFFF) return Refuse(error, "too many subkeys for a hive");
    return true;
  }

  // The subkey index of the node `nk`, "lh" leaves under an "ri" root past one leaf's worth,
  // with a slot for each ordered child; the children are queued to fill their slots, the
  // first in order to be placed first. The index's offset.
  uint32_t PlaceIndex(uint32_t nk, size_t childDepth, size_t children) {
    const size_t leaves = (children + kLeafEntries - 1) / kLeafEntries;
    uint32_t index = kNoCell;
    if (leaves > 1) {
      index = image.Allocate(4 + 4 * leaves);
      std::memcpy(image.Cell(index) + 4, "ri", 2);
      Put16(image.Cell(index) + kIndexCount, static_cast<uint16_t>(leaves));
    }
    const size_t firstPending = stack.size();
    stack.resize(firstPending + children);
    for (size_t leafNumber = 0; leafNumber < leaves; ++leafNumber) {
      const size_t from = leafNumber * kLeafEntries;
      const size_t count = std::min(kLeafEntries, children - from);
      const uint32_t leaf = image.Allocate(4 + 8 * count);
      if (leaves > 1)
        Put32(image.Cell(index) + kIndexEntries + 4 * leafNumber, leaf);
      else
        index = leaf;
      unsigned char* cell = image.Cell(leaf);
      std::memcpy(cell + 4, "lh", 2);
      Put16(cell + kIndexCount, static_cast<uint16_t>(count));
      for (size_t i = 0; i < count; ++i) {
        const HiveTree::Node child = subkeys[order[from + i]];
        const uint32_t slotAt = static_cast<uint32_t>(kIndexEntries + 8 * i);
        Put32(cell + slotAt + 4, NameHash(tree.Name(child)));
        // The stack is taken from the back: the first child in order goes last.
        stack[firstPending + children - 1 - (from + i)] = {child, nk, leaf, slotAt, childDepth};
      }
    }
    return index;
  }

  // The node's record, once its lists are placed.
  void FillNode(const Pending& pending, uint32_t nk, std::u16string_view name, const KeyLists& lists) {
    const bool isRoot = pending.slotCell == kNoCell;
    const uint64_t lastWrite = tree.LastWriteTime(pending.key);
    PutKeyNode(image.Cell(nk), name, isRoot ? kKeyHiveEntry | kKeyNoDelete : 0, lastWrite ? lastWrite : now,
               isRoot ? kNoCell : pending.parentCell, security, lists);
  }

  const HiveTree& tree;
  HiveImage& image;
  const uint64_t now;
  const size_t maxDepth;
  const uint32_t security;
  uint32_t rootCell = kNoCell;
  uint32_t keyCount = 0;
  std::vector<Pending> stack;
  std::vector<HiveTree::Node> ancestors;  // the last key placed at each depth
  std::vector<HiveTree::Node> subkeys;
  std::vector<uint32_t> order;
};

// The one security cell, linked to itself, referenced by every key.
void FillSecurity(HiveImage& image, uint32_t security, uint32_t keyCount) {
  unsigned char* sk = image.Cell(security);
  std::memcpy(sk + 4, "sk", 2);
  Put32(sk + kSkNext, security);
  Put32(sk + kSkPrevious, security);
  Put32(sk + kSkReferences, keyCount);
  Put32(sk + kSkSize, sizeof kSecurityDescriptor);
  std::memcpy(sk + kSkDescriptor, kSecurityDescriptor, sizeof kSecurityDescriptor);
}

}  // namespace

bool WriteHive(const StoredKey& top, uint64_t now, size_t maxDepth, std::vector<unsigned char>& out,
               std::string& error) {
  return WriteHive(StoredTree(top), now, maxDepth, out, error);
}

bool WriteHive(const HiveTree& tree, uint64_t now, size_t maxDepth, std::vector<unsigned char>& out,
               std::string& error) {
  HiveImage image(out, now, ExpectedBytes(tree));
  const uint32_t security = image.Allocate(kSkDescriptor - 4 + sizeof kSecurityDescriptor);
  TreeWriter writer(tree, image, now, maxDepth, security);
  if (!writer.PlaceKeys(error)) return false;
  FillSecurity(image, security, writer.KeyCount());
  if (!tree.Complete(error)) return false;
  image.Finish(writer.RootCell());
  return true;
}

}  // namespace velmor::host::hive
