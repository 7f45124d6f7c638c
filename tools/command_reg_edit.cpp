/*
 * Provides reg query, add, delete and compare. Query prints from a snapshot of the session, laid
 * out as reg.exe shows keys and values. Add and delete each build one RegKeyChange and pass it
 * through ApplyAndSave, the same path a text import uses, before saving the session. Compare loads
 * each file either as a hive or as .reg text applied to a fresh empty in-process registry, then
 * snapshotted. When text was involved, both registries are cut down to the keys the text named
 * before DiffRegistry lists the differences.
 */
#include "tools/command_reg_edit.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/host/registry/hive_store.h"
#include "platform/host/text/text_unicode.h"
#include "tools/command.h"
#include "tools/diff_colour.h"
#include "tools/key_lookup.h"
#include "tools/name_text.h"
#include "tools/reg_import.h"
#include "tools/reg_text.h"
#include "tools/registry_choice.h"
#include "tools/registry_diff.h"

namespace velmor::tools {

namespace {

using host::registry::StoredValue;
using host::text::Utf16ToUtf8Lossy;

// Maps names to type numbers in both directions: TypeName uses it to print a type, and RegAdd
// matches --type against it exactly, case included.
const struct {
  const char* name;
  DWORD type;
} kTypes[] = {
    {"REG_NONE", REG_NONE},     {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY}, {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
};

// A type outside the table is printed by number, so 20 becomes "REG_TYPE_20".
std::string TypeName(DWORD type) {
  for (const auto& entry : kTypes)
    if (entry.type == type) return entry.name;
  return "REG_TYPE_" + std::to_string(type);
}

// Reads little-endian UTF-16 code units from bytes [from, to). A final odd byte is dropped, so 41
// 00 42 00 43 gives "AB".
std::string Utf16Bytes(const std::vector<BYTE>& data, size_t from, size_t to) {
  std::u16string text;
  for (size_t i = from; i + 1 < to; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  return Utf16ToUtf8Lossy(text);
}

// A value's data as reg.exe shows it: strings as text (the parts of a multi-string joined by
// "\0"), numbers in hexadecimal, other data as hex digits.
std::string DataText(const StoredValue& value) {
  // Both string cases drop trailing zeros and then show any zero left inside as a backslash and 0.
  // For example, REG_MULTI_SZ data "a", 0, "b", 0, 0 becomes a\0b.
  const std::vector<BYTE>& data = value.data;
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::string text = Utf16Bytes(data, 0, data.size());
      while (!text.empty() && text.back() == '\0') text.pop_back();
      // A zero inside the string (a hive can hold one) is shown, not written out raw.
      std::string shown;
      for (char c : text) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
      return shown;
    }
    case REG_MULTI_SZ: {
      std::string text = Utf16Bytes(data, 0, data.size());
      while (!text.empty() && text.back() == '\0') text.pop_back();
      std::string joined;
      for (char c : text) joined += c == '\0' ? std::string("\\0") : std::string(1, c);
      return joined;
    }
    case REG_DWORD:
      // Only a 4-byte DWORD is shown as a number, for example 03 00 00 00 as 0x3. Any other size
      // falls through to hex digits.
      if (data.size() == 4) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x",
                      data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24));
        return text;
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        unsigned long long number = 0;
        // Assembled from the last byte down, since the data is little-endian.
        for (int i = 7; i >= 0; --i) number = (number << 8) | data[i];
        char text[24];
        std::snprintf(text, sizeof text, "0x%llx", number);
        return text;
      }
      break;
  }
  // The fallback for every other case: two uppercase hex digits per byte, and an empty string for
  // empty data.
  std::string hex;
  for (BYTE b : data) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", b);
    hex += pair;
  }
  return hex;
}

// Prints the path, then each value indented four spaces with four spaces between its name, type
// and data, then a blank line. Subkeys are either printed in full below (with --recurse) or listed
// by path only.
void PrintKey(const StoredKey& key, const std::string& path, bool recurse, std::string& out) {
  out += path + "\n";
  for (const StoredValue& value : key.values)
    out += "    " + (value.name.empty() ? std::string("(Default)") : ShownName(value.name)) + "    " +
           TypeName(value.type) + "    " + DataText(value) + "\n";
  out += "\n";
  if (recurse)
    for (const StoredKey& sub : key.subkeys) PrintKey(sub, path + "\\" + ShownName(sub.name), true, out);
  else
    for (const StoredKey& sub : key.subkeys) out += path + "\\" + ShownName(sub.name) + "\n";
}

// The key path argument taken apart; false after printing the usage line.
bool KeyArgument(const char* command, const std::string& given, RootName& root, std::vector<std::u16string>& names,
                 int& code) {
  // Used by query, add and delete. A trailing backslash is trimmed before parsing, and on failure
  // `code` holds InputError's exit status.
  std::string error;
  if (!ParseKeyPath(TrimKeyPath(given), root, names, error)) {
    code = InputError(command, given, error);
    return false;
  }
  return true;
}

int NoKey(const char* command, const std::string& path) {
  return OperationFailed(command, "no key " + path, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// Value names match regardless of letter case. An empty name finds the unnamed default value.
StoredValue* FindValue(StoredKey& key, const std::u16string& name) {
  for (StoredValue& value : key.values)
    if (SameKeyName(value.name, name)) return &value;
  return nullptr;
}

// The key below `parent` named `name` (letter case aside), made when `create` and missing.
StoredKey* Child(StoredKey& parent, const std::u16string& name, bool create) {
  for (StoredKey& sub : parent.subkeys)
    if (SameKeyName(sub.name, name)) return &sub;
  if (!create) return nullptr;
  StoredKey key;
  key.name = name;
  parent.subkeys.push_back(std::move(key));
  return &parent.subkeys.back();
}

// Little-endian UTF-16 with a terminating zero unit: "ab" becomes 61 00 62 00 00 00.
void AppendUtf16(const std::string& utf8, std::vector<BYTE>& data) {
  std::u16string text;
  host::text::Utf8ToUtf16(utf8, text);
  for (char16_t c : text) {
    data.push_back(static_cast<BYTE>(c));
    data.push_back(static_cast<BYTE>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
}

// --data in the form the type asks for; false with `error` saying why not.
bool EncodeData(DWORD type, const std::string& text, std::vector<BYTE>& data, std::string& error) {
  data.clear();
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: AppendUtf16(text, data); return true;
    case REG_MULTI_SZ: {
      // The strings are separated by "\0", as reg.exe takes them.
      size_t start = 0;
      // Each part ends in its own zero unit and a final pair ends the list: a\0b gives "a" 00 00
      // "b" 00 00 00 00. Empty text skips the loop and leaves just the final 00 00.
      while (start <= text.size() && !text.empty()) {
        size_t end = text.find("\\0", start);
        AppendUtf16(text.substr(start, end == std::string::npos ? std::string::npos : end - start), data);
        if (end == std::string::npos) break;
        start = end + 2;
      }
      data.push_back(0);
      data.push_back(0);
      return true;
    }
    case REG_DWORD:
    case REG_QWORD: {
      char* end = nullptr;
      errno = 0;
      // Base 0 accepts decimal, 0x hex and, as strtoull does, a leading 0 as octal. The explicit
      // '-' test is needed because strtoull would wrap a negative number. For example, "0x10" as
      // REG_DWORD gives bytes 10 00 00 00, and "4294967296" exceeds the DWORD limit.
      unsigned long long number = std::strtoull(text.c_str(), &end, 0);
      const unsigned long long limit = type == REG_DWORD ? 0xFFFFFFFFull : ~0ull;
      if (text.empty() || *end != 0 || errno == ERANGE || number > limit || text[0] == '-') {
        error = "'" + text + "' is not a " + TypeName(type) + " number (decimal, or hex with 0x)";
        return false;
      }
      for (int i = 0; i < (type == REG_DWORD ? 4 : 8); ++i) data.push_back(static_cast<BYTE>(number >> (8 * i)));
      return true;
    }
    case REG_BINARY:
    case REG_NONE:
      if (text.size() % 2 != 0) {
        error = "binary data needs two hex digits per byte, got '" + text + "'";
        return false;
      }
      for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        std::string pair = text.substr(i, 2);
        long byte = std::strtol(pair.c_str(), &end, 16);
        // strtol would accept a sign or a space, so the first character must itself be a hex
        // digit: "-1" is refused while "0A0B" gives 0A 0B.
        if (*end != 0 || !std::isxdigit(static_cast<unsigned char>(pair[0]))) {
          error = "'" + text + "' is not hex digits";
          return false;
        }
        data.push_back(static_cast<BYTE>(byte));
      }
      return true;
  }
  // Any type outside the cases above cannot be written from --data.
  error = "cannot write data of type " + TypeName(type);
  return false;
}

// An edit made through the registry calls, as an import makes it (untouched keys keep their
// last-write times, and mounted hives see the change), then saved.
int ApplyAndSave(const char* command, const RegKeyChange& change, RegistrySession& session) {
  RegTextError failure;
  // A change the registry refuses exits as a failure with its message, and nothing is saved.
  if (!ApplyRegChanges({change}, failure)) return CommandError(command, kExitFailed, failure.message);
  std::string error;
  if (!session.Save(error)) return CommandError(command, kExitFailed, error);
  return kExitOk;
}

using KeyPath = std::vector<std::u16string>;  // the root's long name first

// The subtree at `path` of `from`, copied into `into` with its ancestors (their values left
// out); nothing when `from` lacks it.
void CopySubtree(const StoredKey& from, const KeyPath& path, StoredKey& into) {
  // Walks `path` one name at a time. When several subkeys match a name regardless of case, the
  // last one is taken. For example, {HKEY_CURRENT_USER, Software, Example} gives `into` a
  // value-less HKEY_CURRENT_USER and Software, and under them a full copy of Example.
  const StoredKey* source = &from;
  StoredKey* target = &into;
  for (size_t i = 0; i < path.size(); ++i) {
    const StoredKey* next = nullptr;
    for (const StoredKey& sub : source->subkeys)
      if (SameKeyName(sub.name, path[i])) next = &sub;
    if (!next) return;
    source = next;
    if (i + 1 == path.size()) {
      target->subkeys.push_back(*source);
      return;
    }
    // An ancestor already present in `into` is reused, so several scopes under one parent share a
    // single ancestor key.
    StoredKey* existing = Child(*target, source->name, false);
    if (!existing) {
      StoredKey ancestor;
      ancestor.name = source->name;
      target->subkeys.push_back(std::move(ancestor));
      existing = &target->subkeys.back();
    }
    target = existing;
  }
}

// A registry file for comparing: a hive, or .reg text (recognised by its first bytes) laid
// over an empty registry. For text, `scope` receives the outermost keys it names: a .reg file
// usually holds a part of a registry, and only that part is compared.
bool LoadForCompare(const std::string& path, UINT codePage, host::hive::StoredRegistry& registry,
                    std::vector<KeyPath>& scope, std::string& error) {
  std::string bytes;
  if (!ReadFile(path, bytes, error)) return false;
  // A hive is recognised by the "regf" signature in its first four bytes. Anything else is tried
  // as text.
  if (bytes.compare(0, 4, "regf") == 0) return host::hive::ReadHiveFile(path, registry, error);
  std::vector<RegKeyChange> changes;
  RegTextError textError;
  if (!ParseRegText(bytes, changes, textError, codePage)) {
    error = (textError.line ? path + ":" + std::to_string(textError.line) : path) + ": " +
            "neither a registry hive nor registry text: " + textError.message;
    return false;
  }
  host::hive::StoredRegistry empty;
  // Each stored root starts out as an empty key. Applying the text to this empty registry leaves
  // only what the text creates.
  for (const auto& root : host::registry::StoredRoots()) {
    StoredKey top;
    top.name = std::u16string(root.name, root.name + std::char_traits<char>::length(root.name));
    empty.subkeys.push_back(std::move(top));
  }
  // This replaces the in-process registry. The result is captured by SnapshotRegistry before the
  // next file is loaded.
  host::hive::RestoreRegistry(empty);
  if (!ApplyRegChanges(changes, textError)) {
    error = path + ":" + std::to_string(textError.line) + ": " + textError.message;
    return false;
  }
  registry = host::hive::SnapshotRegistry();
  // `scope` is shared by both files. A key below a path already recorded (letter case aside) is
  // not added again.
  for (const RegKeyChange& change : changes) {
    KeyPath key = {std::u16string(change.root.longName,
                                  change.root.longName + std::char_traits<char>::length(change.root.longName))};
    key.insert(key.end(), change.names.begin(), change.names.end());
    bool covered = false;
    for (const KeyPath& outer : scope)
      covered = covered ||
                (outer.size() <= key.size() &&
                 std::equal(outer.begin(), outer.end(), key.begin(),
                            [](const std::u16string& a, const std::u16string& b) { return SameKeyName(a, b); }));
    if (!covered) scope.push_back(key);
  }
  return true;
}

}  // namespace

int RegQuery(const std::vector<std::string>& args) {
  const char* command = "reg query";
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {"recurse"}, {"registry", "value", "hive"}, 0, 1, parsed, error))
    return UsageError(command, error);
  // Without --hive a KEY is required. With --hive an empty KEY means the file's root.
  if (parsed.positional.empty() && !parsed.Has("hive")) return UsageError(command, "missing KEY");
  const std::string given = parsed.positional.empty() ? std::string() : parsed.positional[0];
  RootName root{};
  std::vector<std::u16string> names;
  int code = kExitOk;
  if (!KeyArgument(command, HiveKeyArgument(parsed, given), root, names, code)) return code;
  RegistrySession session;
  if (int opened = OpenRegistry(command, parsed, false, session)) return opened;
  // Works on a copy. FindValue below takes a mutable key, but the value found is only read.
  host::hive::StoredRegistry registry = session.Snapshot();
  std::string path;
  const StoredKey* key = FindStoredKey(registry, root, names, path);
  if (!key) return NoKey(command, given);

  std::string out;
  if (parsed.Has("value")) {
    std::u16string name;
    host::text::Utf8ToUtf16(parsed.Value("value"), name);
    const StoredValue* value = FindValue(const_cast<StoredKey&>(*key), name);
    if (!value)
      return OperationFailed(command, "no value '" + parsed.Value("value") + "' in " + path,
                             HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // The same line PrintKey writes for a value, under the key's path, without the trailing blank
    // line.
    out = path + "\n    " + (value->name.empty() ? std::string("(Default)") : ShownName(value->name)) + "    " +
          TypeName(value->type) + "    " + DataText(*value) + "\n";
  } else {
    PrintKey(*key, path, parsed.Has("recurse"), out);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return FinishOutput();
}

int RegAdd(const std::vector<std::string>& args) {
  const char* command = "reg add";
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {}, {"registry", "value", "type", "data", "hive"}, 1, 1, parsed, error))
    return UsageError(command, error);
  // --type and --data only describe a value, so without --value they are a usage error.
  if (!parsed.Has("value") && (parsed.Has("type") || parsed.Has("data")))
    return UsageError(command, "--type and --data need --value NAME (\"\" for the default value)");
  DWORD type = REG_SZ;
  if (parsed.Has("type")) {
    bool known = false;
    for (const auto& entry : kTypes)
      if (parsed.Value("type") == entry.name) {
        type = entry.type;
        known = true;
      }
    if (!known)
      return UsageError(command,
                        "unknown --type '" + parsed.Value("type") +
                            "' (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE)");
  }
  std::vector<BYTE> data;
  // The data is encoded before the key is parsed and the registry opened, so bad data stops the
  // command before anything is touched.
  if (parsed.Has("value") && !EncodeData(type, parsed.Value("data"), data, error))
    return UsageError(command, "--data: " + error);
  RegKeyChange change;
  int code = kExitOk;
  if (!KeyArgument(command, HiveKeyArgument(parsed, parsed.positional[0]), change.root, change.names, code))
    return code;
  // Without --value the change carries no values and only creates the key and any missing keys
  // above it.
  if (parsed.Has("value")) {
    RegValueChange value;
    host::text::Utf8ToUtf16(parsed.Value("value"), value.name);
    value.type = type;
    value.data = std::move(data);
    change.values.push_back(std::move(value));
  }

  RegistrySession session;
  if (int opened = OpenRegistry(command, parsed, true, session)) return opened;
  return ApplyAndSave(command, change, session);
}

int RegDelete(const std::vector<std::string>& args) {
  const char* command = "reg delete";
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {}, {"registry", "value", "hive"}, 1, 1, parsed, error))
    return UsageError(command, error);
  const std::string& given = parsed.positional[0];
  RegKeyChange change;
  int code = kExitOk;
  if (!KeyArgument(command, HiveKeyArgument(parsed, given), change.root, change.names, code)) return code;
  // With --hive the file's own root is the first name; it goes only with the file.
  const size_t fixed = parsed.Has("hive") ? 1 : 0;
  // Without --hive, a bare root such as HKCU has no names. With --hive the file's root is the one
  // name. Either is refused unless only a value is being deleted.
  if (change.names.size() <= fixed && !parsed.Has("value"))
    return UsageError(command, "a root key cannot be deleted");

  RegistrySession session;
  if (int opened = OpenRegistry(command, parsed, true, session)) return opened;
  host::hive::StoredRegistry registry = session.Snapshot();
  std::string path;
  // A missing key or value is reported against the snapshot as a failed operation before any
  // change is made.
  const StoredKey* key = FindStoredKey(registry, change.root, change.names, path);
  if (!key) return NoKey(command, given);
  if (parsed.Has("value")) {
    RegValueChange value;
    host::text::Utf8ToUtf16(parsed.Value("value"), value.name);
    if (!FindValue(const_cast<StoredKey&>(*key), value.name))
      return OperationFailed(command, "no value '" + parsed.Value("value") + "' in " + given,
                             HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    value.remove = true;
    change.values.push_back(std::move(value));
  } else {
    change.remove = true;
  }
  return ApplyAndSave(command, change, session);
}

int RegCompare(const std::vector<std::string>& args) {
  const char* command = "reg compare";
  Arguments parsed;
  std::string error;
  if (!ParseArguments(args, {}, {"codepage"}, 2, 2, parsed, error)) return UsageError(command, error);
  UINT codePage = CP_ACP;
  if (!CodePageOption(parsed.Value("codepage"), parsed.Has("codepage"), codePage, error))
    return UsageError(command, error);
  host::hive::StoredRegistry first, second;
  std::vector<KeyPath> scope;
  for (int i = 0; i < 2; ++i) {
    // Both files go through LoadForCompare with the same code page and the same `scope`.
    if (!LoadForCompare(parsed.positional[i], codePage, i == 0 ? first : second, scope, error)) {
      return CommandError(command, kExitUsage, error);
    }
  }
  // Called once, after both files have been read.
  WarnOfHiveDefects();
  // `scope` stays empty only when both files are hives. Otherwise both registries are narrowed to
  // the same key paths, so keys the text never named do not show as differences.
  if (!scope.empty()) {
    host::hive::StoredRegistry firstPart, secondPart;
    for (const KeyPath& key : scope) {
      CopySubtree(first, key, firstPart);
      CopySubtree(second, key, secondPart);
    }
    first = std::move(firstPart);
    second = std::move(secondPart);
  }
  const bool colour = UseColour(stdout);
  std::string out;
  for (const std::string& line : DiffRegistry(first, second)) out += ColourDiffLine(line, colour) + "\n";
  // Identical input still prints a line, and the exit status does not depend on whether
  // differences were found.
  if (out.empty()) out = "no differences\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return FinishOutput();
}

}  // namespace velmor::tools
