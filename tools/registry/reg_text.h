// The registry's text form, as regedit writes it ("Windows Registry Editor Version 5.00"):
// printing a part of the registry, and reading such text into the changes it asks for.
//
// The text is UTF-8; the registry's own names and strings are UTF-16 and are converted both
// ways. Printing and reading are pure: applying the changes to the registry
// is reg_import's job.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/registry/registry_snapshot.h"

namespace velmor::tools {

using host::registry::StoredKey;

// A root key as the text names it: the long name ("HKEY_CLASSES_ROOT") or the short one
// ("HKCR"), in any letter case. Only the roots that are stored are known.
struct RootName {
  const char* longName;
  HKEY key;
};
bool LookupRootName(std::string_view name, RootName& root);

// Registry names compare without regard to letter case, as the registry compares them.
bool SameKeyName(std::u16string_view a, std::u16string_view b);

// Splits "HKCR\CLSID\{...}" into its root and the key names below it (UTF-16, from UTF-8
// input). False with `error` for an unknown root, an empty name, malformed UTF-8 or a path
// deeper than the registry's 512 levels.
[[nodiscard]] bool ParseKeyPath(std::string_view utf8Path, RootName& root, std::vector<std::u16string>& names,
                                std::string& error);

// --- printing ---------------------------------------------------------------------------

constexpr std::string_view kRegTextHeader = "Windows Registry Editor Version 5.00";

// The header line and a blank line.
std::string RegTextHeader();
// `key` and its subtree: "[PATH]", its values, a blank line, then each subkey the same way.
// `path` is the key's full name as UTF-8 ("HKEY_CLASSES_ROOT\CLSID").
std::string PrintRegKey(const StoredKey& key, const std::string& path);
// The same appended to `out`, which is handed to `emit` whenever it has grown past a
// megabyte, at a line end: for printing a registry of any size a piece at a time. `emit`
// takes the text and leaves `out` as it wants it (emptied, usually); what is left at the end
// stays in `out`.
void PrintRegKey(const StoredKey& key, const std::string& path, std::string& out,
                 const std::function<void(std::string&)>& emit);
// A value's data as a value line of the text gives it after its '=', on one line:
// "text", dword:0000000a, hex(b):0a,00,..., hex:...
std::string RegDataText(const host::registry::StoredValue& value);
// One key alone, without its subkeys: "[PATH]", its values and a blank line, appended to
// `out`; for printing keys as a walk over the registry reaches them.
void PrintRegKeyAlone(const std::string& path, const std::vector<host::registry::StoredValue>& values,
                      std::string& out);
// `name` added to a key's path as the text names it: a backslash, then the name.
void AppendRegKeyName(std::string& path, std::u16string_view name);
// Printed text (UTF-8, LF line ends) as regedit writes its files: UTF-16LE with a byte-order
// mark (unless `byteOrderMark` is false, for the pieces after the first) and CR LF line ends.
std::string RegeditUtf16(std::string_view utf8, bool byteOrderMark = true);

// --- reading ----------------------------------------------------------------------------

struct RegValueChange {
  int line = 0;
  std::u16string name;  // u"" is the default value
  bool remove = false;  // "name"=-
  DWORD type = REG_NONE;
  std::vector<BYTE> data;  // as the registry keeps it: string types as UTF-16LE
};

struct RegKeyChange {
  int line = 0;
  RootName root{};
  std::vector<std::u16string> names;  // below the root; never empty when `remove`
  bool remove = false;                // [-PATH]
  std::vector<RegValueChange> values;
};

struct RegTextError {
  int line = 0;  // 1-based; 0 when the text as a whole is wrong
  std::string message;
};

// Where registry text comes from: fills `into` with up to `room` bytes, and returns how
// many (0 at the end, negative when reading failed).
using RegTextInput = std::function<long(char* into, size_t room)>;
// Takes each key the text names, with its values, as soon as its lines are read; false with
// `error` (its line included) stops the reading.
using RegTextSink = std::function<bool(RegKeyChange& change, RegTextError& error)>;

// Reads .reg text a piece at a time, as ParseRegText reads it, handing each key to `sink`
// in the order of the text, so that a text of any size is applied without being held
// whole. Keys before the first line that is not understood have reached `sink` by then.
bool ReadRegText(const RegTextInput& read, const RegTextSink& sink, RegTextError& error, UINT codePage = CP_ACP);

// Reads a whole .reg text: version 5.00 as UTF-8 (with or without a byte-order mark) or as
// UTF-16LE with one; REGEDIT4 as 8-bit text in `codePage` (CP_ACP: the active one), its
// string data in hex included. Either every line is understood and `changes` holds them in
// order, or false with the first line that is not (a byte the code page does not define is
// such a line).
bool ParseRegText(std::string_view text, std::vector<RegKeyChange>& changes, RegTextError& error,
                  UINT codePage = CP_ACP);

// A code page REGEDIT4 text can be read in: CP_UTF8, or one the platform converts.
bool KnownCodePage(UINT codePage);
// --codepage N as commands that read .reg text take it: false with `error` unless N is a
// known code page. Absent: CP_ACP.
[[nodiscard]] bool CodePageOption(const std::string& given, bool present, UINT& codePage, std::string& error);

}  // namespace velmor::tools
