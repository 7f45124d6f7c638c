// One reader for every binary format the host platform takes in from outside: PE images
// (as files and as mapped images), compiled resources, version information, ELF files and
// compiled type libraries.
//
// A ByteReader is a window on bytes with a name ("file", "section table", "name table") and
// a cursor. Every read is checked against the window's end; a window opened inside another
// is checked against the outer one once, so the reads inside it cannot stray. Fixed records
// are described as named layouts (a name, a size and typed fields at fixed offsets) and read
// whole, so a record that does not fit is refused before any of its fields is looked at.
//
// Nothing is thrown. A read that fails returns false and leaves in the shared ReadError which
// structure at which offset was damaged and how, e.g.
//   "section table at 0x178: runs past the end of the file"
// so that a tool can tell its user more than "bad format".
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

namespace velmor::host {

// How positions are shown: offsets in a file, or addresses relative to a mapped image.
enum class Addressing { kFileOffset, kRva };

// Why bytes were refused. Only the first failure is kept: what fails after it is a
// consequence. A caller that recovers from a failure (tries something else) clears it.
class ReadError {
 public:
  bool Failed() const { return !message_.empty(); }
  // "<structure> at 0x<offset>: <problem>".
  const std::string& Message() const { return message_; }

  [[gnu::cold]] void Set(const std::string& structure, uint64_t offset, Addressing addressing,
                         const std::string& problem) {
    if (Failed()) return;
    char where[32];
    std::snprintf(where, sizeof where, " at %s0x%llX: ", addressing == Addressing::kRva ? "RVA " : "",
                  static_cast<unsigned long long>(offset));
    message_ = structure + where + problem;
  }
  void Clear() { *this = ReadError{}; }

 private:
  std::string message_;
};

// A little-endian field of type T (an integer type) at a fixed offset in a record.
template <typename T, size_t Offset>
struct Field {
  static_assert(std::is_integral_v<T>);
  using Type = T;
  static constexpr size_t kOffset = Offset;
};

// Loads a little-endian integer from bytes known to hold it. On a little-endian host this is
// one plain load: readers that walk whole files (a hive's every cell) read fields in their
// innermost loops, where a byte-by-byte loop the compiler does not fold costs twice the walk.
template <typename T>
T LoadLittleEndian(const uint8_t* at) {
  using Unsigned = std::make_unsigned_t<T>;
  Unsigned value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, at, sizeof value);
  } else {
    for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<Unsigned>(value | Unsigned{at[i]} << (8 * i));
  }
  return static_cast<T>(value);
}

class ByteReader;

// A fixed record read whole. Layout is a struct with `static constexpr const char* kName`,
// `static constexpr size_t kSize` and Field members; every field is checked at compile time
// to lie inside the record, so getting one cannot fail. A layout names its fields as the
// record's members are named (`signature`, `cellSize`) and its constants with a k (`kName`,
// `kSize`).
template <typename Layout>
class Record {
 public:
  Record() = default;

  template <typename T, size_t Offset>
  T Get(Field<T, Offset>) const {
    static_assert(Offset + sizeof(T) <= Layout::kSize, "field outside its record");
    return LoadLittleEndian<T>(bytes_ + Offset);
  }
  template <typename T, size_t Offset>
  T operator[](Field<T, Offset> field) const {
    return Get(field);
  }

  const uint8_t* Bytes() const { return bytes_; }
  // Where the record lies, as messages show it.
  uint64_t Address() const { return address_; }

  // Refuses the record: "<Layout::kName> at <its address>: <problem>". Always false.
  bool Fail(const std::string& problem) const {
    if (error_ != nullptr) error_->Set(Layout::kName, address_, addressing_, problem);
    return false;
  }

 private:
  friend class ByteReader;
  const uint8_t* bytes_ = nullptr;
  uint64_t address_ = 0;
  Addressing addressing_ = Addressing::kFileOffset;
  ReadError* error_ = nullptr;
};

class ByteReader {
 public:
  ByteReader() = default;
  // The whole of `bytes`, called `name` in messages; `origin` is where they begin, so that
  // messages show positions in the file (or image) and not in the window.
  ByteReader(std::span<const uint8_t> bytes, ReadError& error, const char* name = "file", uint64_t origin = 0,
             Addressing addressing = Addressing::kFileOffset)
      : bytes_(bytes), error_(&error), name_(name), origin_(origin), addressing_(addressing) {}

  size_t Size() const { return bytes_.size(); }
  std::span<const uint8_t> Bytes() const { return bytes_; }
  const char* Name() const { return name_; }
  ReadError& Error() const { return *error_; }
  // The cursor, relative to the window's start, and what is left after it.
  size_t Offset() const { return cursor_; }
  size_t Remaining() const { return bytes_.size() - cursor_; }
  bool AtEnd() const { return cursor_ == bytes_.size(); }
  // What this window's end is, when it is not the structure's own end: a window that runs
  // to the end of whatever holds it says so when a read runs past it.
  void SetEndName(const char* what) { endName_ = what; }
  const char* EndName() const { return endName_ != nullptr ? endName_ : name_; }
  // The position of `offset` (relative to this window) as messages show it.
  uint64_t Address(uint64_t offset) const { return origin_ + offset; }

  // Whether [offset, offset + length) lies inside, without overflowing.
  bool Contains(uint64_t offset, uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }

  // Refuses this window as a whole, or a structure inside it at `offset`. Always false.
  bool Fail(const std::string& problem) const { return Fail(name_, 0, problem); }
  bool Fail(const std::string& structure, uint64_t offset, const std::string& problem) const {
    if (error_ != nullptr) error_->Set(structure, Address(offset), addressing_, problem);
    return false;
  }

  // Moves the cursor to `offset` (the end included).
  [[nodiscard]] bool Seek(uint64_t offset) {
    if (offset > bytes_.size()) return Fail(name_, 0, "position " + Hex(Address(offset)) + " lies past its end");
    cursor_ = static_cast<size_t>(offset);
    return true;
  }
  [[nodiscard]] bool Skip(uint64_t count) {
    if (count > Remaining()) return Overrun(cursor_, count);
    cursor_ += static_cast<size_t>(count);
    return true;
  }
  // Moves the cursor to the next multiple of `unit` from the window's start, or to the end
  // when that lies beyond it (padding a format allows to be cut off).
  void AlignTo(size_t unit) {
    const size_t aligned = (cursor_ + unit - 1) / unit * unit;
    cursor_ = aligned < bytes_.size() ? aligned : bytes_.size();
  }

  // A little-endian integer at the cursor, which moves past it.
  template <typename T>
  [[nodiscard]] bool Read(T& value) {
    if (!ReadAt(cursor_, value)) return false;
    cursor_ += sizeof(T);
    return true;
  }
  // The same at `offset`, leaving the cursor where it is.
  template <typename T>
  [[nodiscard]] bool ReadAt(uint64_t offset, T& value) const {
    static_assert(std::is_integral_v<T>);
    if (!Contains(offset, sizeof(T))) return Overrun(offset, sizeof(T));
    value = LoadLittleEndian<T>(bytes_.data() + offset);
    return true;
  }
  // `count` bytes at the cursor.
  [[nodiscard]] bool ReadBytes(uint64_t count, std::span<const uint8_t>& out) {
    if (!Contains(cursor_, count)) return Overrun(cursor_, count);
    out = bytes_.subspan(cursor_, static_cast<size_t>(count));
    cursor_ += static_cast<size_t>(count);
    return true;
  }
  // A NUL-terminated 8-bit string at the cursor (the cursor moves past its terminator), of
  // at most `maxLength` characters.
  [[nodiscard]] bool ReadCString(std::string& text, const char* what, size_t maxLength = 4096) {
    text.clear();
    for (size_t at = cursor_; at < bytes_.size(); ++at) {
      if (bytes_[at] == 0) {
        cursor_ = at + 1;
        return true;
      }
      if (text.size() == maxLength)
        return Fail(what, cursor_, "longer than " + std::to_string(maxLength) + " characters");
      text.push_back(static_cast<char>(bytes_[at]));
    }
    return Fail(what, cursor_, "has no terminator before the end of the " + std::string(EndName()));
  }
  // A NUL-terminated UTF-16 string at the cursor, the cursor moved past its terminator.
  [[nodiscard]] bool ReadU16CString(std::u16string& text, const char* what) {
    text.clear();
    const size_t start = cursor_;
    for (size_t at = cursor_; at + 2 <= bytes_.size(); at += 2) {
      const auto unit = LoadLittleEndian<uint16_t>(bytes_.data() + at);
      if (unit == 0) {
        cursor_ = at + 2;
        return true;
      }
      text.push_back(static_cast<char16_t>(unit));
    }
    return Fail(what, start, "has no terminator before the end of the " + std::string(EndName()));
  }
  // `count` UTF-16 units at the cursor.
  [[nodiscard]] bool ReadU16String(uint64_t count, std::u16string& text) {
    std::span<const uint8_t> units;
    if (count > bytes_.size() || !ReadBytes(count * 2, units)) return Overrun(cursor_, count * 2);
    text.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(LoadLittleEndian<uint16_t>(units.data() + 2 * i));
    return true;
  }

  // A window of `length` bytes at `offset` of this one, called `name`: refused with
  // "<name> at <where>: runs past the end of the <this window>" when it does not fit.
  [[nodiscard]] bool Window(uint64_t offset, uint64_t length, const char* name, ByteReader& out) const {
    if (!Contains(offset, length)) return Fail(name, offset, "runs past the end of the " + std::string(EndName()));
    out = ByteReader(bytes_.subspan(static_cast<size_t>(offset), static_cast<size_t>(length)), *error_, name,
                     Address(offset), addressing_);
    return true;
  }
  // Everything from `offset` to this window's end, called `name`.
  [[nodiscard]] bool Tail(uint64_t offset, const char* name, ByteReader& out) const {
    if (offset > bytes_.size()) return Fail(name, offset, "lies past the end of the " + std::string(EndName()));
    if (!Window(offset, bytes_.size() - offset, name, out)) return false;
    out.endName_ = EndName();
    return true;
  }

  // A fixed record at `offset`; refused as "<Layout::kName> at <where>: runs past the end
  // of the <this window>".
  template <typename Layout>
  [[nodiscard]] bool ReadRecord(uint64_t offset, Record<Layout>& record) const {
    if (!Contains(offset, Layout::kSize))
      return Fail(Layout::kName, offset, "runs past the end of the " + std::string(EndName()));
    record.bytes_ = bytes_.data() + offset;
    record.address_ = Address(offset);
    record.addressing_ = addressing_;
    record.error_ = error_;
    return true;
  }
  // The record at the cursor, which moves past it.
  template <typename Layout>
  [[nodiscard]] bool ReadRecord(Record<Layout>& record) {
    if (!ReadRecord(cursor_, record)) return false;
    cursor_ += Layout::kSize;
    return true;
  }

  // "0x1A2B", the way messages write positions and values.
  static std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
  }

 private:
  [[gnu::cold, gnu::noinline]] bool Overrun(uint64_t offset, uint64_t count) const {
    if (endName_ != nullptr) return Fail(name_, 0, "runs past the end of the " + std::string(endName_));
    return Fail(name_, 0, std::to_string(count) + " bytes at " + Hex(Address(offset)) + " run past its end");
  }

  std::span<const uint8_t> bytes_;
  ReadError* error_ = nullptr;
  const char* name_ = "file";
  const char* endName_ = nullptr;
  uint64_t origin_ = 0;
  Addressing addressing_ = Addressing::kFileOffset;
  size_t cursor_ = 0;
};

}  // namespace velmor::host
