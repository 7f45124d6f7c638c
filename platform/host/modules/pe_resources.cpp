// The resource directory: three levels of directories (type, name, language), each a
// header and its entries, named by an integer id or a counted UTF-16 string; the leaves are
// data entries giving where a resource's bytes lie and how many there are.
#include "platform/host/modules/pe_directories.h"
#include "platform/host/modules/resource_formats.h"

namespace velmor::host {
namespace {

// Walks the resource tree depth first from the directory's RVA, carrying the type and name chosen
// so far down to each leaf and appending one ResourceEntry per data entry to the caller's vector.
class ResourceWalk {
 public:
  ResourceWalk(const PeView& view, std::vector<ResourceEntry>& entries) : view_(view), entries_(entries) {}

  bool Run(uint32_t rva) {
    // Every offset inside the tree counts from the directory's start, so `section_` begins there
    // and runs to the end of what the view gives.
    if (!view_.At(rva, "resource section", section_)) return false;
    section_.SetEndName("resource section");
    ResourceEntry path;
    return ReadDirectory(0, 0, path);
  }

 private:
  // `level` is 0 for types, 1 for names, 2 for languages; `path` is overwritten as siblings are
  // walked, so each leaf copies it rather than keeping a reference.
  bool ReadDirectory(size_t directoryOffset, int level, ResourceEntry& path) {
    Record<pe::ResourceDirectory> directory;
    if (!section_.ReadRecord(directoryOffset, directory)) return false;
    // Named and id entries sit together right after the header: 2 named plus 3 id entries make one
    // window of 5 entry records.
    const size_t count =
        size_t{directory[pe::ResourceDirectory::namedCount]} + directory[pe::ResourceDirectory::idCount];
    ByteReader entries;
    if (!section_.Window(directoryOffset + pe::ResourceDirectory::kSize, count * pe::ResourceDirectoryEntry::kSize,
                         "resource directory entries", entries))
      return false;
    while (!entries.AtEnd()) {
      Record<pe::ResourceDirectoryEntry> record;
      if (!entries.ReadRecord(record)) return false;
      // Directories may share subdirectories, so count every entry walked, not only leaves.
      if (++entriesWalked_ > 4 * kMaxResources) return record.Fail("more resource entries than any module has");
      ResourceName name;
      if (!ReadName(record, name)) return false;
      const uint32_t data = record[pe::ResourceDirectoryEntry::data];
      // High bit set: the low 31 bits are a subdirectory's offset in the section, so 0x80000018
      // leads to a directory at 0x18.
      const bool isDirectory = (data & 0x80000000u) != 0;
      const size_t target = data & 0x7FFFFFFFu;
      // Types and names must lead to subdirectories; only languages lead to data, and they must be
      // integer ids.
      if (level < 2) {
        if (!isDirectory) return record.Fail("a resource where a subdirectory belongs");
        (level == 0 ? path.type : path.name) = name;
        if (!ReadDirectory(target, level + 1, path)) return false;
      } else {
        if (isDirectory) return record.Fail("a subdirectory where a resource belongs");
        if (name.isString) return record.Fail("a language given by name");
        path.language = name.id;
        if (!ReadDataEntry(target, path)) return false;
      }
    }
    return true;
  }

  bool ReadName(const Record<pe::ResourceDirectoryEntry>& record, ResourceName& name) const {
    const uint32_t field = record[pe::ResourceDirectoryEntry::name];
    // High bit clear: an integer id that must fit a WORD, so 0x10000 is refused.
    if ((field & 0x80000000u) == 0) {
      if (field > 0xFFFF) return record.Fail("id " + ByteReader::Hex(field) + " is out of range");
      name.isString = false;
      name.id = static_cast<WORD>(field);
      return true;
    }
    ByteReader text;
    uint16_t length = 0;
    // High bit set: the low 31 bits locate a 16-bit length followed by that many UTF-16 code
    // units.
    if (!section_.Tail(field & 0x7FFFFFFFu, "resource name", text) || !text.Read(length) ||
        !text.ReadU16String(length, name.text))
      return false;
    name.isString = true;
    return true;
  }

  bool ReadDataEntry(size_t at, const ResourceEntry& path) {
    Record<pe::ResourceDataEntry> record;
    if (!section_.ReadRecord(at, record)) return false;
    // Checked before adding, so the vector never holds more than kMaxResources entries.
    if (entries_.size() >= kMaxResources) return record.Fail("more resources than any module has");
    const uint32_t rva = record[pe::ResourceDataEntry::rva], size = record[pe::ResourceDataEntry::size];
    ByteReader data;
    if (!view_.At(rva, "resource data", data)) return false;
    // The size is checked against the bytes from the data's RVA to the end of the view.
    if (size > data.Size())
      return record.Fail("its " + std::to_string(size) + " bytes at RVA " + ByteReader::Hex(rva) +
                         " run past the end of " + view_.EndName());
    ResourceEntry entry = path;
    entry.offset = static_cast<size_t>(data.Address(0));
    entry.size = size;
    entries_.push_back(std::move(entry));
    return true;
  }

  const PeView& view_;
  std::vector<ResourceEntry>& entries_;
  ByteReader section_;
  size_t entriesWalked_ = 0;
};

}  // namespace

bool ReadPeResources(const PeView& view, std::vector<ResourceEntry>& entries) {
  // Emptied first, so a module without resources yields an empty list rather than a caller's old
  // contents.
  entries.clear();
  const PeDirectory& directory = view.Headers().Directory(kPeResourceDirectory);
  if (directory.rva == 0) return true;  // no resources at all
  return ResourceWalk(view, entries).Run(directory.rva);
}

}  // namespace velmor::host
