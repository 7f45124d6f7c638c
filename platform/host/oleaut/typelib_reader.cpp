// Reader of the compiled type-library format (MSFT) that the IDL compiler writes.
//
// The file is a header, an array of type entries and a directory of segments (import
// tables, GUIDs, names, strings, type descriptions, array descriptions, custom data), each
// addressed by offsets. Every offset and count comes from outside, so each read is checked
// against the end of its segment, chains are followed a bounded number of times, and a
// type description may nest only so deep.
#include <algorithm>
#include <cstring>
#include <map>

#include "platform/host/byte_reader.h"
#include "platform/host/oleaut/typelib_data.h"
#include "platform/host/text/text_unicode.h"

namespace velmor::host::oleaut {
namespace {

constexpr DWORD kMagic = 0x5446534D;  // "MSFT"
constexpr DWORD kHeaderSize = 0x54;
constexpr DWORD kHasHelpDllFlag = 0x100;
constexpr int kMaxTypeDepth = 32;

enum Segment {
  kTypeInfoTable,
  kImportInfo,
  kImportFiles,
  kRefTable,
  kGuidHash,
  kGuidTable,
  kNameHash,
  kNameTable,
  kStringTable,
  kTypeDescTable,
  kArrayDescTable,
  kCustomData,
  kCustomDataGuids,
  kSegmentCount = 15
};

// The library header, up to the per-type offsets that follow it. Its first two fields, the
// signature and the format version, are checked before the header is read whole, so that a
// short foreign file is refused as foreign.
struct LibraryHeader {
  static constexpr const char* kName = "type library header";
  static constexpr size_t kSize = kHeaderSize;
  static constexpr Field<LONG, 0x08> guidOffset{};
  static constexpr Field<DWORD, 0x10> lcid{};
  static constexpr Field<DWORD, 0x14> varFlags{};
  static constexpr Field<DWORD, 0x18> version{};
  static constexpr Field<DWORD, 0x1C> flags{};
  static constexpr Field<DWORD, 0x20> typeCount{};
  static constexpr Field<LONG, 0x24> docOffset{};
  static constexpr Field<LONG, 0x28> helpStringContext{};
  static constexpr Field<LONG, 0x2C> helpContext{};
  static constexpr Field<DWORD, 0x30> nameCount{};
  static constexpr Field<DWORD, 0x34> nameChars{};
  static constexpr Field<LONG, 0x38> nameOffset{};
  static constexpr Field<LONG, 0x3C> helpFileOffset{};
  static constexpr Field<LONG, 0x40> customData{};
};

// One entry of the segment directory: where a segment lies and how long it is (-1: absent).
struct SegmentEntry {
  static constexpr const char* kName = "segment directory entry";
  static constexpr size_t kSize = 16;
  static constexpr Field<LONG, 0> offset{};
  static constexpr Field<DWORD, 4> length{};
};

// A type's entry of 100 bytes in the type-info table.
struct TypeInfoEntry {
  static constexpr const char* kName = "type entry";
  static constexpr size_t kSize = kTypeEntrySize;
  static constexpr Field<DWORD, 0x00> kindBits{};
  static constexpr Field<DWORD, 0x04> memberOffset{};
  static constexpr Field<DWORD, 0x18> elements{};  // functions (low half) and variables
  static constexpr Field<LONG, 0x2C> guidOffset{};
  static constexpr Field<DWORD, 0x30> flags{};
  static constexpr Field<LONG, 0x34> nameOffset{};
  static constexpr Field<DWORD, 0x38> version{};
  static constexpr Field<LONG, 0x3C> docOffset{};
  static constexpr Field<LONG, 0x40> helpStringContext{};
  static constexpr Field<LONG, 0x44> helpContext{};
  static constexpr Field<LONG, 0x48> customData{};
  static constexpr Field<WORD, 0x4C> implCount{};
  static constexpr Field<WORD, 0x4E> sizeVft{};
  static constexpr Field<DWORD, 0x50> sizeInstance{};
  static constexpr Field<LONG, 0x54> dataType1{};
  static constexpr Field<LONG, 0x58> dataType2{};
};

// What each segment is called in refusals.
const char* const kSegmentNames[kSegmentCount] = {"type-info table",
                                                  "import table",
                                                  "import-file table",
                                                  "reference table",
                                                  "GUID hash table",
                                                  "GUID table",
                                                  "name hash table",
                                                  "name table",
                                                  "string table",
                                                  "type-description table",
                                                  "array-description table",
                                                  "custom-data table",
                                                  "custom-data GUID table",
                                                  "reserved segment",
                                                  "reserved segment"};

// The file through one ByteReader, and its segments: every position the file gives is
// checked against the segment it points into, and a refusal names the structure, its
// offset in the file and the segment it ran out of.
class Reader {
 public:
  Reader(const unsigned char* bytes, size_t size, ReadError& error) : file_({bytes, size}, error) {}

  // Plain reads report nothing themselves: the caller names what it was reading, or has
  // checked the bytes' place in their segment already.
  bool Bytes(size_t offset, size_t count, const unsigned char*& out) const {
    if (!file_.Contains(offset, count)) return false;
    out = file_.Bytes().data() + offset;
    return true;
  }
  bool U32(size_t offset, DWORD& out) const { return Load(offset, out); }
  bool I32(size_t offset, LONG& out) const { return Load(offset, out); }
  bool U16(size_t offset, WORD& out) const { return Load(offset, out); }
  bool I16(size_t offset, SHORT& out) const { return Load(offset, out); }
  size_t Size() const { return file_.Size(); }
  const ByteReader& File() const { return file_; }

  // Refuses the structure `what` at file offset `offset`. Always false.
  bool Fail(const char* what, size_t offset, const std::string& problem) const {
    return file_.Fail(what, offset, problem);
  }

  struct Seg {
    DWORD offset = 0;
    DWORD length = 0;
    bool present = false;
  };
  Seg segments[kSegmentCount];

  // Absolute position of `count` bytes of `what` at `relative` inside a segment, if they fit.
  bool InSegment(int segment, const char* what, LONG relative, size_t count, size_t& absolute) const {
    const Seg& s = segments[segment];
    if (!s.present || relative < 0 || DWORD(relative) > s.length || count > s.length - DWORD(relative))
      return OutsideSegment(segment, what, relative);
    absolute = size_t(s.offset) + DWORD(relative);
    return true;
  }

 private:
  // Why `what` at `relative` does not fit its segment; kept out of the way of the reads.
  [[gnu::cold, gnu::noinline]] bool OutsideSegment(int segment, const char* what, LONG relative) const {
    const Seg& s = segments[segment];
    const std::string name = kSegmentNames[segment];
    if (!s.present) return Fail(what, 0, "lies in the " + name + ", which the library does not have");
    if (relative < 0)
      return Fail(what, s.offset, "offset " + std::to_string(relative) + " lies before the " + name);
    return Fail(what, size_t(s.offset) + DWORD(relative), "runs past the end of the " + name);
  }

  template <typename T>
  bool Load(size_t offset, T& out) const {
    if (!file_.Contains(offset, sizeof(T))) return false;
    out = LoadLittleEndian<T>(file_.Bytes().data() + offset);
    return true;
  }

  ByteReader file_;
};

// Hreftypes in the file are offsets into the type-info table or the import table; the
// top bit is this host's mark for references into another library that an inherited
// function brings, so a file value with it would resolve to an unrelated type.
bool IsFileHrefType(LONG value) { return value >= 0; }

// Names and strings are 8-bit text; each byte becomes one UTF-16 unit (Latin-1), which is
// what the compiler's ASCII identifiers and strings need.
std::u16string Widen(const unsigned char* text, size_t length) {
  return text::Latin1ToUtf16(std::string_view(reinterpret_cast<const char*>(text), length));
}

class LibraryParser {
 public:
  LibraryParser(const unsigned char* bytes, size_t size, LibraryData& library, ReadError& error)
      : r_(bytes, size, error), lib_(library) {}

  HRESULT Parse();

 private:
  HRESULT CheckSignature();
  bool ReadSegmentDirectory(size_t position);
  bool ReadLibraryAttributes(const Record<LibraryHeader>& header, LONG helpDllOffset);
  bool ReadGuid(LONG offset, GUID& out);
  bool ReadName(LONG offset, std::u16string& out);
  bool ReadString(LONG offset, std::u16string& out);
  bool ReadValue(LONG offset, StoredValue& out);
  // `fieldAt` is where the encoded field lies in the file, for refusals.
  bool ReadInlineOrStoredValue(LONG encoded, StoredValue& out, size_t fieldAt);
  bool ReadCustomData(LONG offset, CustomData& out);
  bool ReadTypeDesc(LONG encoded, TypeDescNode& out, int depth, size_t fieldAt);
  bool ReadSharedTypeDesc(LONG encoded, std::shared_ptr<const TypeDescNode>& out, int depth, size_t fieldAt);
  bool ReadTypeDescEntry(LONG offset, TypeDescNode& out, int depth);
  bool ReadBounds(LONG offset, WORD dims, std::shared_ptr<const std::vector<SAFEARRAYBOUND>>& out);
  bool ReadTypeEntry(UINT index, TypeEntry& type);
  bool ReadMembers(DWORD memberOffset, UINT funcCount, UINT varCount, TypeEntry& type);
  bool ReadFunc(size_t start, size_t end, FuncInfo& func);
  bool ReadVar(size_t start, size_t end, VarInfo& var);
  bool ReadImplTypes(LONG refOffset, UINT count, TypeEntry& type);
  bool ReadImports();
  bool TooDeep(LONG offset) const;
  bool TypeDescFail(LONG offset, const std::string& problem) const;
  // A table size or slot offset as this process counts it: a library compiled for the other
  // bitness counts in its own pointers (4 bytes for SYS_WIN32, 8 for SYS_WIN64), and is read
  // as if compiled for this one. A slot offset that no longer fits its field reads as -1, a
  // slot Invoke refuses.
  LONG InProcessPointers(LONG bytes) const;

  Reader r_;
  LibraryData& lib_;
  // What has been read, by offset: a file may point any number of owners at one custom-data
  // chain, type description or array description, and reading each once keeps the work
  // and the memory in proportion to the file.
  std::map<LONG, CustomData> customData_;
  struct SharedTypeDesc {
    std::shared_ptr<const TypeDescNode> node;
    int levels;  // the node and those nested in it
  };
  std::map<LONG, SharedTypeDesc> typeDescs_;
  std::map<LONG, std::shared_ptr<const std::vector<SAFEARRAYBOUND>>> bounds_;
};

bool LibraryParser::ReadGuid(LONG offset, GUID& out) {
  size_t at = 0;
  const unsigned char* p;
  if (!r_.InSegment(kGuidTable, "GUID", offset, sizeof(GUID), at) || !r_.Bytes(at, sizeof(GUID), p)) return false;
  std::memcpy(&out, p, sizeof(GUID));
  return true;
}

bool LibraryParser::ReadName(LONG offset, std::u16string& out) {
  size_t at = 0;
  DWORD lengthField;
  if (!r_.InSegment(kNameTable, "name entry", offset, 12, at) || !r_.U32(at + 8, lengthField)) return false;
  DWORD length = lengthField & 0xFF;
  const unsigned char* text;
  if (!r_.InSegment(kNameTable, "name text", offset + 12, length, at) || !r_.Bytes(at, length, text)) return false;
  out = Widen(text, length);
  return true;
}

bool LibraryParser::ReadString(LONG offset, std::u16string& out) {
  size_t at = 0;
  WORD length;
  if (!r_.InSegment(kStringTable, "string", offset, 2, at) || !r_.U16(at, length)) return false;
  const unsigned char* text;
  if (!r_.InSegment(kStringTable, "string text", offset + 2, length, at) || !r_.Bytes(at, length, text))
    return false;
  out = Widen(text, length);
  return true;
}

// A value in the custom-data segment: a 16-bit type, then the value in its natural size;
// a string is a 32-bit length (all ones for none) and its 8-bit characters.
bool LibraryParser::ReadValue(LONG offset, StoredValue& out) {
  size_t at = 0;
  WORD vt;
  if (!r_.InSegment(kCustomData, "stored value", offset, 2, at) || !r_.U16(at, vt)) return false;
  out.vt = vt;
  LONG payload = offset + 2;
  size_t width;
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: return true;
    case VT_I1:
    case VT_UI1: width = 1; break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: width = 2; break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_R4:
    case VT_HRESULT: width = 4; break;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
    case VT_CY: width = 8; break;
    case VT_BSTR: {
      DWORD length;
      if (!r_.InSegment(kCustomData, "stored string", payload, 4, at) || !r_.U32(at, length)) return false;
      if (length == 0xFFFFFFFF) {
        out.nullText = true;
        return true;
      }
      const unsigned char* text;
      if (!r_.InSegment(kCustomData, "stored string text", payload + 4, length, at) || !r_.Bytes(at, length, text))
        return false;
      out.text = Widen(text, length);
      return true;
    }
    default:
      return r_.Fail("stored value", size_t(r_.segments[kCustomData].offset) + DWORD(offset),
                     "of unknown type " + std::to_string(vt));
  }
  const unsigned char* p;
  if (!r_.InSegment(kCustomData, "stored value", payload, width, at) || !r_.Bytes(at, width, p)) return false;
  ULONGLONG bits = 0;
  std::memcpy(&bits, p, width);
  // Sign-extend the signed integer types; the rest keep their bits.
  switch (vt) {
    case VT_I1: out.integer = (signed char)bits; break;
    case VT_I2:
    case VT_BOOL: out.integer = (SHORT)bits; break;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_HRESULT: out.integer = (LONG)bits; break;
    default: out.integer = (LONGLONG)bits; break;
  }
  return true;
}

// Default values and constants are stored inline when small: the top bit set, the type in
// the next five bits and the value in the low 26 bits; otherwise the custom-data offset.
// Only the small integer types fit there, and a null interface (the compiler's encoding of
// a default of 0 for an interface pointer). Any other type would hand out bits from the
// file as a string or an interface pointer that a VariantClear then frees or releases.
bool LibraryParser::ReadInlineOrStoredValue(LONG encoded, StoredValue& out, size_t fieldAt) {
  if (encoded >= 0) return ReadValue(encoded, out);
  DWORD bits = DWORD(encoded);
  out.vt = (bits >> 26) & 0x1F;
  DWORD value = bits & 0x3FFFFFF;
  switch (out.vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      out.integer = 0;
      return value == 0 || r_.Fail("inline value", fieldAt, "of an empty or interface type carries bits");
    case VT_I1: out.integer = (signed char)value; return true;
    case VT_UI1: out.integer = BYTE(value); return true;
    case VT_I2:
    case VT_BOOL: out.integer = (SHORT)value; return true;
    case VT_UI2: out.integer = WORD(value); return true;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_HRESULT:
    case VT_R4: out.integer = value; return true;
    default:
      return r_.Fail("inline value", fieldAt,
                     "of type " + std::to_string(out.vt) + ", which cannot be stored inline");
  }
}

bool LibraryParser::ReadCustomData(LONG first, CustomData& out) {
  if (auto known = customData_.find(first); known != customData_.end()) {
    out = known->second;
    return true;
  }
  // Entries are three 32-bit fields (GUID offset, value or its offset, next); a chain can hold each
  // entry at most once.
  auto list = std::make_shared<CustomDataList>();
  size_t limit = r_.segments[kCustomDataGuids].length / 12 + 1;
  for (LONG offset = first; offset != -1;) {
    if (limit-- == 0)
      return r_.Fail("custom-data chain", size_t(r_.segments[kCustomDataGuids].offset) + DWORD(first),
                     "runs in a circle");
    size_t at = 0;
    LONG guidOffset, valueOffset, next;
    if (!r_.InSegment(kCustomDataGuids, "custom-data entry", offset, 12, at) || !r_.I32(at, guidOffset) ||
        !r_.I32(at + 4, valueOffset) || !r_.I32(at + 8, next))
      return false;
    std::pair<GUID, StoredValue> item;
    // Small values are stored inline here too, as defaults and constants are.
    if (!ReadGuid(guidOffset, item.first) || !ReadInlineOrStoredValue(valueOffset, item.second, at + 4))
      return false;
    list->push_back(std::move(item));
    offset = next;
  }
  out = list;
  customData_.emplace(first, out);
  return true;
}

// A type is either encoded inline (top bit set, the base type in the low 16 bits) or the
// offset of an 8-byte entry of the type-description table.
bool LibraryParser::ReadTypeDesc(LONG encoded, TypeDescNode& out, int depth, size_t fieldAt) {
  if (encoded < 0) {
    out.vt = DWORD(encoded) & VT_TYPEMASK;
    if (out.vt != VT_PTR && out.vt != VT_SAFEARRAY && out.vt != VT_CARRAY && out.vt != VT_USERDEFINED) return true;
    return r_.Fail("inline type", fieldAt,
                   "of kind " + std::to_string(out.vt) + ", which needs a type description");
  }
  std::shared_ptr<const TypeDescNode> node;
  if (!ReadSharedTypeDesc(encoded, node, depth, fieldAt)) return false;
  out = *node;  // its nested levels and bounds stay shared
  return true;
}

// An entry read once and shared. A chain that leads back to an entry still being read is
// not yet known here, so it runs into the depth limit as before; an entry met again
// counts its own levels against the limit at its new depth, so that no chain of shared
// entries nests deeper than one read afresh may.
bool LibraryParser::ReadSharedTypeDesc(LONG encoded, std::shared_ptr<const TypeDescNode>& out, int depth,
                                       size_t fieldAt) {
  if (encoded >= 0) {
    if (auto known = typeDescs_.find(encoded); known != typeDescs_.end()) {
      if (depth + known->second.levels > kMaxTypeDepth + 1) return TooDeep(encoded);
      out = known->second.node;
      return true;
    }
  }
  auto node = std::make_shared<TypeDescNode>();
  if (encoded < 0 ? !ReadTypeDesc(encoded, *node, depth, fieldAt) : !ReadTypeDescEntry(encoded, *node, depth))
    return false;
  if (encoded >= 0) {
    int levels = 1;
    for (const TypeDescNode* inner = node->inner.get(); inner; inner = inner->inner.get()) ++levels;
    typeDescs_.emplace(encoded, SharedTypeDesc{node, levels});
  }
  out = std::move(node);
  return true;
}

// Refusals of a type description, at its place in the type-description table.
bool LibraryParser::TypeDescFail(LONG offset, const std::string& problem) const {
  return r_.Fail("type description", size_t(r_.segments[kTypeDescTable].offset) + DWORD(offset), problem);
}

bool LibraryParser::TooDeep(LONG offset) const {
  return TypeDescFail(offset, "nests deeper than " + std::to_string(kMaxTypeDepth) + " levels");
}

bool LibraryParser::ReadBounds(LONG offset, WORD dims, std::shared_ptr<const std::vector<SAFEARRAYBOUND>>& out) {
  if (auto known = bounds_.find(offset); known != bounds_.end()) {
    out = known->second;
    return true;
  }
  auto bounds = std::make_shared<std::vector<SAFEARRAYBOUND>>();
  for (WORD d = 0; d < dims; ++d) {
    size_t at = 0;
    SAFEARRAYBOUND bound;
    LONG pos = offset + 8 + LONG(d) * 8;
    if (!r_.InSegment(kArrayDescTable, "array bound", pos, 8, at) || !r_.U32(at, bound.cElements) ||
        !r_.I32(at + 4, bound.lLbound))
      return false;
    bounds->push_back(bound);
  }
  out = bounds;
  bounds_.emplace(offset, out);
  return true;
}

bool LibraryParser::ReadTypeDescEntry(LONG offset, TypeDescNode& out, int depth) {
  if (depth > kMaxTypeDepth) return TooDeep(offset);
  size_t at = 0;
  WORD vt;
  LONG data;
  if (!r_.InSegment(kTypeDescTable, "type description", offset, 8, at) || !r_.U16(at, vt) || !r_.I32(at + 4, data))
    return false;
  out.vt = vt & (VT_TYPEMASK | VT_BYREF | VT_ARRAY | VT_VECTOR);
  switch (out.vt & VT_TYPEMASK) {
    case VT_PTR:
    case VT_SAFEARRAY: return ReadSharedTypeDesc(data, out.inner, depth + 1, at + 4);
    case VT_USERDEFINED:
      out.hrefType = HREFTYPE(data);
      return IsFileHrefType(data) || TypeDescFail(offset, "refers to a type by a negative reference");
    case VT_CARRAY: {
      LONG element;
      WORD dims;
      if (!r_.InSegment(kArrayDescTable, "array description", data, 8, at) || !r_.I32(at, element) ||
          !r_.U16(at + 4, dims))
        return false;
      return ReadSharedTypeDesc(element, out.inner, depth + 1, at) && ReadBounds(data, dims, out.bounds);
    }
    default: return true;
  }
}

LONG LibraryParser::InProcessPointers(LONG bytes) const {
  const LONG libraryPointer = lib_.sysKind == SYS_WIN64 ? 8 : 4;
  return bytes / libraryPointer * LONG(sizeof(void*)) + bytes % libraryPointer;
}

// A function record: a fixed part of six 32-bit fields, optional fields (help context, help
// string, entry, two reserved, help-string context, custom data, then one custom-data offset
// per parameter) as far as the record's size says, default values when flagged, and the
// parameters (type, name, flags) at its end.
bool LibraryParser::ReadFunc(size_t start, size_t end, FuncInfo& func) {
  DWORD info, kindBits;
  LONG dataType, flags;
  SHORT vtableOffset, paramCount, optionalCount;
  if (!r_.U32(start, info) || !r_.I32(start + 4, dataType) || !r_.I32(start + 8, flags) ||
      !r_.I16(start + 12, vtableOffset) || !r_.U32(start + 16, kindBits) || !r_.I16(start + 20, paramCount) ||
      !r_.I16(start + 22, optionalCount))
    return r_.Fail("function record", start, "runs past the end of the file");
  size_t size = info & 0xFFFF;
  if (size < 24 || size > end - start)
    return r_.Fail("function record", start,
                   "its size " + std::to_string(size) + " does not fit the member records");
  if (paramCount < 0) return r_.Fail("function record", start, "negative parameter count");
  bool hasDefaults = (kindBits & 0x1000) != 0;
  size_t paramBytes = size_t(paramCount) * (12 + (hasDefaults ? 4 : 0));
  if (paramBytes > size - 24)
    return r_.Fail(
        "function record", start,
        std::to_string(paramCount) + " parameters do not fit in its " + std::to_string(size) + " bytes");
  size_t optionalFields = (size - 24 - paramBytes) / 4;
  size_t paramsAt = start + size - size_t(paramCount) * 12;
  size_t defaultsAt = paramsAt - (hasDefaults ? size_t(paramCount) * 4 : 0);
  auto optional = [&](size_t i, LONG& out) { return i < optionalFields && r_.I32(start + 24 + 4 * i, out); };

  func.funcKind = FUNCKIND(kindBits & 0x7);
  func.invokeKind = INVOKEKIND((kindBits >> 3) & 0xF);
  func.callConv = CALLCONV((kindBits >> 8) & 0xF);
  const LONG slotOffset = vtableOffset < 0 ? vtableOffset : InProcessPointers(vtableOffset);
  func.vtableOffset = slotOffset <= 0x7FFF ? SHORT(slotOffset) : SHORT(-1);
  func.flags = WORD(flags);
  func.optionalParams = optionalCount;
  if (!ReadTypeDesc(dataType, func.returnType, 0, start + 4)) return false;
  LONG value;
  if (optional(0, value)) func.helpContext = value;
  if (optional(1, value) && value != -1) {
    if (!ReadString(value, func.docString)) return false;
    func.hasDocString = true;
  }
  if (optional(5, value)) func.helpStringContext = value;
  if (optional(6, value) && value != -1 && value != 0 && !ReadCustomData(value, func.customData)) return false;

  func.params.resize(paramCount);
  for (SHORT i = 0; i < paramCount; ++i) {
    ParamInfo& param = func.params[i];
    LONG type, name, paramFlags;
    size_t at = paramsAt + size_t(i) * 12;
    if (!r_.I32(at, type) || !r_.I32(at + 4, name) || !r_.I32(at + 8, paramFlags))
      return r_.Fail("parameter", at, "runs past the end of the file");
    if (!ReadTypeDesc(type, param.type, 0, at)) return false;
    if (name != -1) {
      if (!ReadName(name, param.name)) return false;
      param.hasName = true;
    }
    param.flags = USHORT(paramFlags);
    if (hasDefaults && (param.flags & PARAMFLAG_FHASDEFAULT)) {
      LONG encoded;
      if (!r_.I32(defaultsAt + size_t(i) * 4, encoded))
        return r_.Fail("default value", defaultsAt + size_t(i) * 4, "runs past the end of the file");
      if (encoded != -1) {
        if (!ReadInlineOrStoredValue(encoded, param.defaultValue, defaultsAt + size_t(i) * 4)) return false;
        param.hasDefault = true;
      }
    }
    if (optional(7 + i, value) && value != -1 && value != 0 && !ReadCustomData(value, param.customData))
      return false;
  }
  return true;
}

// A variable record: info, type, flags, kind, its offset or constant, then optional help
// context, help string, a reserved field, custom data and help-string context.
bool LibraryParser::ReadVar(size_t start, size_t end, VarInfo& var) {
  DWORD info;
  LONG dataType, flags, value;
  WORD kind;
  if (!r_.U32(start, info) || !r_.I32(start + 4, dataType) || !r_.I32(start + 8, flags) ||
      !r_.U16(start + 12, kind) || !r_.I32(start + 16, value))
    return r_.Fail("variable record", start, "runs past the end of the file");
  size_t size = info & 0xFFFF;
  if (size < 20 || size > end - start)
    return r_.Fail("variable record", start,
                   "its size " + std::to_string(size) + " does not fit the member records");
  size_t optionalFields = (size - 20) / 4;
  auto optional = [&](size_t i, LONG& out) { return i < optionalFields && r_.I32(start + 20 + 4 * i, out); };
  if ((kind & 0xF) > VAR_DISPATCH)
    return r_.Fail("variable record", start, "unknown kind " + std::to_string(kind & 0xF));
  var.varKind = VARKIND(kind & 0xF);
  var.flags = WORD(flags);
  if (!ReadTypeDesc(dataType, var.type, 0, start + 4)) return false;
  if (var.varKind == VAR_CONST) {
    if (!ReadInlineOrStoredValue(value, var.constantValue, start + 16)) return false;
  } else {
    var.instanceOffset = ULONG(value);
  }
  LONG field;
  if (optional(0, field)) var.helpContext = field;
  if (optional(1, field) && field != -1) {
    if (!ReadString(field, var.docString)) return false;
    var.hasDocString = true;
  }
  if (optional(3, field) && field != -1 && field != 0 && !ReadCustomData(field, var.customData)) return false;
  if (optional(4, field)) var.helpStringContext = field;
  return true;
}

// The members of a type: a 32-bit length, the records, then per member its member id, its
// name offset and its record offset (functions first, then variables).
bool LibraryParser::ReadMembers(DWORD memberOffset, UINT funcCount, UINT varCount, TypeEntry& type) {
  UINT count = funcCount + varCount;
  if (count == 0) return true;
  DWORD recordBytes;
  if (!r_.U32(memberOffset, recordBytes))
    return r_.Fail("member block", memberOffset, "runs past the end of the file");
  size_t records = size_t(memberOffset) + 4;
  if (recordBytes > r_.Size() || records > r_.Size() - recordBytes)
    return r_.Fail("member records", records,
                   "their " + std::to_string(recordBytes) + " bytes run past the end of the file");
  size_t recordsEnd = records + recordBytes;
  size_t ids = recordsEnd, names = ids + 4 * size_t(count), offsets = names + 4 * size_t(count);
  if (!r_.File().Contains(ids, 12 * size_t(count)))
    return r_.Fail("member index", ids, "its " + std::to_string(count) + " entries run past the end of the file");

  type.funcs.resize(funcCount);
  type.vars.resize(varCount);
  for (UINT i = 0; i < count; ++i) {
    LONG memberId, nameOffset;
    DWORD recordOffset;
    if (!r_.I32(ids + 4 * i, memberId) || !r_.I32(names + 4 * i, nameOffset) ||
        !r_.U32(offsets + 4 * i, recordOffset))
      return false;
    if (recordOffset >= recordBytes)
      return r_.Fail("member index", offsets + 4 * i,
                     "record offset " + ByteReader::Hex(recordOffset) + " lies past the member records");
    std::u16string name;
    if (nameOffset != -1 && !ReadName(nameOffset, name)) return false;
    if (i < funcCount) {
      FuncInfo& func = type.funcs[i];
      func.memberId = memberId;
      func.name = std::move(name);
      if (!ReadFunc(records + recordOffset, recordsEnd, func)) return false;
    } else {
      VarInfo& var = type.vars[i - funcCount];
      var.memberId = memberId;
      var.name = std::move(name);
      if (!ReadVar(records + recordOffset, recordsEnd, var)) return false;
    }
  }
  return true;
}

// A coclass's interfaces: a chain of reference records (hreftype, flags, custom data, next).
bool LibraryParser::ReadImplTypes(LONG refOffset, UINT count, TypeEntry& type) {
  // Each interface has a record of its own: a count beyond the records there are means a
  // chain that runs in a circle.
  if (size_t(count) * 16 > r_.segments[kRefTable].length)
    return r_.Fail("reference table", r_.segments[kRefTable].offset,
                   "too short for " + std::to_string(count) + " interfaces");
  for (UINT i = 0; i < count; ++i) {
    if (refOffset == -1)
      return r_.Fail("reference table", r_.segments[kRefTable].offset,
                     "the chain ends after " + std::to_string(i) + " of " + std::to_string(count) + " interfaces");
    size_t at = 0;
    LONG hrefType, flags, customData, next;
    if (!r_.InSegment(kRefTable, "interface reference", refOffset, 16, at) || !r_.I32(at, hrefType) ||
        !r_.I32(at + 4, flags) || !r_.I32(at + 8, customData) || !r_.I32(at + 12, next))
      return false;
    if (!IsFileHrefType(hrefType)) return r_.Fail("interface reference", at, "negative type reference");
    ImplInfo impl;
    impl.hrefType = HREFTYPE(hrefType);
    impl.flags = flags;
    if (customData != -1 && !ReadCustomData(customData, impl.customData)) return false;
    type.implTypes.push_back(std::move(impl));
    refOffset = next;
  }
  return true;
}

// A type entry of 100 bytes in the type-info table.
bool LibraryParser::ReadTypeEntry(UINT index, TypeEntry& type) {
  size_t at = 0;
  Record<TypeInfoEntry> entry;
  if (!r_.InSegment(kTypeInfoTable, TypeInfoEntry::kName, LONG(index * kTypeEntrySize), kTypeEntrySize, at) ||
      !r_.File().ReadRecord(at, entry))
    return false;
  const DWORD kindBits = entry[TypeInfoEntry::kindBits], memberOffset = entry[TypeInfoEntry::memberOffset];
  const DWORD elements = entry[TypeInfoEntry::elements], flags = entry[TypeInfoEntry::flags];
  const DWORD version = entry[TypeInfoEntry::version], sizeInstance = entry[TypeInfoEntry::sizeInstance];
  const LONG guidOffset = entry[TypeInfoEntry::guidOffset], nameOffset = entry[TypeInfoEntry::nameOffset];
  const LONG docOffset = entry[TypeInfoEntry::docOffset], customData = entry[TypeInfoEntry::customData];
  const LONG helpStringContext = entry[TypeInfoEntry::helpStringContext];
  const LONG helpContext = entry[TypeInfoEntry::helpContext];
  const LONG dataType1 = entry[TypeInfoEntry::dataType1], dataType2 = entry[TypeInfoEntry::dataType2];
  const WORD implCount = entry[TypeInfoEntry::implCount], sizeVft = entry[TypeInfoEntry::sizeVft];
  if ((kindBits & 0xF) >= TKIND_MAX) return entry.Fail("unknown kind " + std::to_string(kindBits & 0xF));
  type.kind = TYPEKIND(kindBits & 0xF);
  type.alignment = WORD((kindBits >> 11) & 0x1F);
  if (guidOffset != -1 && !ReadGuid(guidOffset, type.guid)) return false;
  if (!ReadName(nameOffset, type.name)) return false;
  if (docOffset != -1) {
    if (!ReadString(docOffset, type.docString)) return false;
    type.hasDocString = true;
  }
  type.flags = WORD(flags);
  type.majorVersion = WORD(version & 0xFFFF);
  type.minorVersion = WORD(version >> 16);
  type.helpContext = helpContext;
  type.helpStringContext = helpStringContext;
  type.sizeInstance = sizeInstance;
  type.sizeVft = WORD(std::min<LONG>(InProcessPointers(sizeVft), 0xFFFF));
  if (customData != -1 && !ReadCustomData(customData, type.customData)) return false;

  switch (type.kind) {
    case TKIND_COCLASS:
      if (!ReadImplTypes(dataType1, implCount, type)) return false;
      break;
    case TKIND_INTERFACE:
    case TKIND_DISPATCH:
      // The base interface's hreftype, and in the second field the number of functions
      // that the bases bring (high half).
      if (dataType1 != -1) {
        if (!IsFileHrefType(dataType1)) return entry.Fail("negative reference to its base interface");
        type.hasBase = true;
        type.baseType = HREFTYPE(dataType1);
        type.inheritedFuncs = WORD(DWORD(dataType2) >> 16);
      }
      break;
    case TKIND_ALIAS:
      if (!ReadTypeDesc(dataType1, type.aliasType, 0, at + TypeInfoEntry::dataType1.kOffset)) return false;
      break;
    case TKIND_MODULE:
      // The string that names the module's DLL.
      if (dataType1 != -1) {
        if (!ReadString(dataType1, type.dllName)) return false;
        type.hasDllName = true;
      }
      break;
    default: break;
  }
  return ReadMembers(memberOffset, elements & 0xFFFF, elements >> 16, type);
}

// Import table: 12-byte entries (flags with the GUID-or-index bit, import-file offset, the
// type's GUID offset or index); import files: GUID offset, locale, version, then the file
// name with its length in the upper bits of a 16-bit field.
bool LibraryParser::ReadImports() {
  const Reader::Seg& files = r_.segments[kImportFiles];
  std::vector<DWORD> fileOffsets;
  if (files.present) {
    for (DWORD offset = 0; offset + 14 <= files.length;) {
      size_t at = 0;
      LONG guidOffset;
      DWORD lcid, version;
      WORD nameField;
      if (!r_.InSegment(kImportFiles, "import file", offset, 14, at) || !r_.I32(at, guidOffset) ||
          !r_.U32(at + 4, lcid) || !r_.U32(at + 8, version) || !r_.U16(at + 12, nameField))
        return false;
      ImportFile file;
      if (!ReadGuid(guidOffset, file.libraryId)) return false;
      file.lcid = lcid;
      file.majorVersion = WORD(version & 0xFFFF);
      file.minorVersion = WORD(version >> 16);
      DWORD length = nameField >> 2;
      const unsigned char* text;
      if (!r_.InSegment(kImportFiles, "import file name", offset + 14, length, at) || !r_.Bytes(at, length, text))
        return false;
      file.fileName = Widen(text, length);
      fileOffsets.push_back(offset);
      lib_.importFiles.push_back(std::move(file));
      offset = (offset + 14 + length + 3) & ~3u;
    }
  }
  const Reader::Seg& infos = r_.segments[kImportInfo];
  if (infos.present) {
    for (DWORD offset = 0; offset + 12 <= infos.length; offset += 12) {
      size_t at = 0;
      DWORD flags, fileOffset;
      LONG target;
      if (!r_.InSegment(kImportInfo, "import entry", offset, 12, at) || !r_.U32(at, flags) ||
          !r_.U32(at + 4, fileOffset) || !r_.I32(at + 8, target))
        return false;
      ImportRef ref;
      size_t file = 0;
      while (file < fileOffsets.size() && fileOffsets[file] != fileOffset) ++file;
      if (file == fileOffsets.size())
        return r_.Fail("import entry", at, "names no import file (" + ByteReader::Hex(fileOffset) + ")");
      ref.file = file;
      ref.byGuid = (flags & 0x00010000) != 0;
      if (ref.byGuid) {
        if (!ReadGuid(target, ref.guid)) return false;
      } else {
        ref.index = UINT(target);
      }
      lib_.imports.emplace_back(offset, ref);
    }
  }
  return true;
}

// The MSFT signature and the one format version there is; TYPE_E_UNSUPFORMAT for anything
// else, so that a caller can tell a file of another kind from a damaged library.
HRESULT LibraryParser::CheckSignature() {
  DWORD magic = 0;
  if (!r_.U32(0, magic) || magic != kMagic) {
    r_.Fail("type library header", 0, "no MSFT signature");
    return TYPE_E_UNSUPFORMAT;
  }
  DWORD formatVersion = 0;
  if (!r_.U32(4, formatVersion) || formatVersion != 0x00010002) {
    r_.Fail("type library header", 0, "format version " + ByteReader::Hex(formatVersion) + " is not 0x10002");
    return TYPE_E_UNSUPFORMAT;
  }
  return S_OK;
}

// The segment directory at `position`: where each segment lies, each checked to lie inside
// the file. A segment at -1 is absent.
bool LibraryParser::ReadSegmentDirectory(size_t position) {
  for (int s = 0; s < kSegmentCount; ++s) {
    Record<SegmentEntry> entry;
    if (!r_.File().ReadRecord(position + SegmentEntry::kSize * s, entry)) return false;
    const LONG offset = entry[SegmentEntry::offset];
    const DWORD length = entry[SegmentEntry::length];
    Reader::Seg& seg = r_.segments[s];
    if (offset == -1) continue;
    if (offset < 0 || size_t(offset) > r_.Size() || length > r_.Size() - size_t(offset)) {
      entry.Fail(std::string("the ") + kSegmentNames[s] + " at " + ByteReader::Hex(DWORD(offset)) +
                 " runs past the end of the file");
      return false;
    }
    seg.offset = DWORD(offset);
    seg.length = length;
    seg.present = true;
  }
  return true;
}

// The library's own attributes from its header (the help DLL's name, which the header only
// points to, at `helpDllOffset`, -1 when there is none).
bool LibraryParser::ReadLibraryAttributes(const Record<LibraryHeader>& header, LONG helpDllOffset) {
  // The header has two locale fields: the first is the compiler's (0x409 for widl), the
  // second the library's own.
  const DWORD varFlags = header[LibraryHeader::varFlags], version = header[LibraryHeader::version];
  if ((varFlags & 0xF) > SYS_WIN64) {
    header.Fail("unknown system kind " + std::to_string(varFlags & 0xF));
    return false;
  }
  lib_.lcid = header[LibraryHeader::lcid];
  lib_.sysKind = SYSKIND(varFlags & 0xF);
  lib_.majorVersion = WORD(version & 0xFFFF);
  lib_.minorVersion = WORD(version >> 16);
  lib_.flags = WORD(header[LibraryHeader::flags]);
  lib_.helpContext = header[LibraryHeader::helpContext];
  lib_.helpStringContext = header[LibraryHeader::helpStringContext];
  lib_.nameCount = header[LibraryHeader::nameCount];
  lib_.nameChars = header[LibraryHeader::nameChars];
  if (!ReadGuid(header[LibraryHeader::guidOffset], lib_.guid) ||
      !ReadName(header[LibraryHeader::nameOffset], lib_.name))
    return false;
  // An optional string: read where the header points, and noted as present.
  auto optional = [&](LONG offset, std::u16string& text, bool& present) {
    if (offset == -1) return true;
    present = true;
    return ReadString(offset, text);
  };
  if (!optional(header[LibraryHeader::docOffset], lib_.docString, lib_.hasDocString) ||
      !optional(header[LibraryHeader::helpFileOffset], lib_.helpFile, lib_.hasHelpFile) ||
      !optional(helpDllOffset, lib_.helpStringDll, lib_.hasHelpStringDll))
    return false;
  const LONG customData = header[LibraryHeader::customData];
  return customData == -1 || ReadCustomData(customData, lib_.customData);
}

HRESULT LibraryParser::Parse() {
  if (HRESULT hr = CheckSignature(); FAILED(hr)) return hr;
  Record<LibraryHeader> header;
  if (!r_.File().ReadRecord(0, header)) return TYPE_E_INVDATAREAD;
  const DWORD typeCount = header[LibraryHeader::typeCount];
  size_t position = kHeaderSize;
  LONG helpDllOffset = -1;
  if (header[LibraryHeader::varFlags] & kHasHelpDllFlag) {
    if (!r_.I32(position, helpDllOffset)) return TYPE_E_INVDATAREAD;
    position += 4;
  }
  if (typeCount > 0xFFFF) {
    header.Fail("absurd type count " + std::to_string(typeCount));
    return TYPE_E_INVDATAREAD;
  }
  position += 4 * size_t(typeCount);  // per-type offsets; the table itself is indexed by position
  if (!ReadSegmentDirectory(position) || !ReadLibraryAttributes(header, helpDllOffset) || !ReadImports())
    return TYPE_E_INVDATAREAD;
  lib_.types.resize(typeCount);
  for (UINT i = 0; i < typeCount; ++i)
    if (!ReadTypeEntry(i, lib_.types[i])) return TYPE_E_INVDATAREAD;
  return S_OK;
}
}  // namespace

HRESULT ReadTypeLibrary(const unsigned char* bytes, size_t size, LibraryData& library, ReadError& error) {
  error.Clear();
  library = LibraryData{};
  HRESULT hr = LibraryParser(bytes, size, library, error).Parse();
  if (FAILED(hr)) {
    library = LibraryData{};
    if (!error.Failed()) error.Set("type library", 0, Addressing::kFileOffset, "is damaged");
  }
  return hr;
}

}  // namespace velmor::host::oleaut
