/*
 * Reads and writes the mount table, a text file beside a hive with one mount per line, and checks
 * the key names that mounts use. ReadTable is shared by both directions. ReadMountTable turns the
 * lines it could not parse into numbered warnings. WriteMountTable reads the table first so that
 * those lines survive a rewrite, written after the new mounts. ParseMountKey checks both a key the
 * user types and the key half of each table line, so stored lines are held to the same rules as
 * typed ones.
 */
#include "tools/registry/hive_mounts.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/host/registry/hive_file.h"
#include "platform/host/registry/hive_location.h"
#include "platform/host/registry/hive_persistence.h"
#include "platform/host/text/one_line.h"
#include "platform/host/text/text_unicode.h"
#include "tools/common/command.h"
#include "tools/registry/key_lookup.h"
#include "tools/registry/reg_text.h"

namespace velmor::tools {

namespace {

// Any parent other than HKEY_USERS is written as HKEY_LOCAL_MACHINE; ParseMountKey admits only
// these two roots.
const char* ParentName(HKEY parent) { return parent == HKEY_USERS ? "HKEY_USERS" : "HKEY_LOCAL_MACHINE"; }

}  // namespace

std::string MountKeyText(const HiveMount& mount) {
  return std::string(ParentName(mount.parent)) + "\\" + host::text::Utf16ToUtf8Lossy(mount.name);
}

std::string MountTablePath(const std::string& hivePath) { return hivePath + ".mounts"; }

bool ParseMountKey(const std::string& given, HKEY& parent, std::u16string& name, std::string& error) {
  RootName root{};
  std::vector<std::u16string> names;
  // Trailing backslashes are dropped first, so "HKLM\NAME\" is accepted; ParseKeyPath's error is
  // prefixed with the text as given.
  if (!ParseKeyPath(TrimKeyPath(given), root, names, error)) {
    error = given + ": " + error;
    return false;
  }
  // Exactly one name below the root is allowed: "HKLM" alone and "HKLM\A\B" are both refused.
  if ((root.key != HKEY_LOCAL_MACHINE && root.key != HKEY_USERS) || names.size() != 1) {
    error = given + ": a hive is loaded as a key directly under HKLM or HKU (HKLM\\NAME, HKU\\NAME)";
    return false;
  }
  if (host::text::HasControlCharacter(given)) {
    error = given + ": a key name with a control character";
    return false;
  }
  parent = root.key;
  name = names[0];
  return true;
}

namespace {

// The lines of the table: the mounts, and each line that is not one, numbered.
bool ReadTable(const std::string& path, std::vector<HiveMount>& mounts,
               std::vector<std::pair<int, std::string>>& damaged, std::string& error) {
  mounts.clear();
  damaged.clear();
  std::string text;
  bool exists = false;
  if (!host::hive::ReadLocatedFile(path, text, exists, error)) return false;
  size_t start = 0;
  // Blank lines are skipped but still counted, so a warning's number matches the line in the file.
  // A last line without '\n' is still taken, because `end` falls back to the text's size.
  for (int number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const size_t tab = line.find('\t');
    HiveMount mount;
    std::string reason;
    // The file part is everything after the first tab, unescaped. A line with no tab, an empty or
    // relative file, or a key that ParseMountKey refuses goes into `damaged` with its number; it
    // is never an error.
    if (tab != std::string::npos) mount.file = host::text::UnescapeField(std::string_view(line).substr(tab + 1));
    if (tab == std::string::npos || mount.file.empty() || mount.file[0] != '/' ||
        !ParseMountKey(line.substr(0, tab), mount.parent, mount.name, reason)) {
      damaged.emplace_back(number, line);
      continue;
    }
    mounts.push_back(std::move(mount));
  }
  return true;
}

}  // namespace

bool ReadMountTable(const std::string& hivePath, std::vector<HiveMount>& mounts, std::vector<std::string>& damaged,
                    std::string& error) {
  const std::string path = MountTablePath(hivePath);
  std::vector<std::pair<int, std::string>> lines;
  if (!ReadTable(path, mounts, lines, error)) return false;
  damaged.clear();
  for (const auto& [number, line] : lines)
    damaged.push_back(path + ":" + std::to_string(number) +
                      ": damaged mount table line skipped (expected KEY<tab>/FILE): " + line);
  return true;
}

bool WriteMountTable(const std::string& hivePath, const std::vector<HiveMount>& mounts, std::string& error) {
  const std::string path = MountTablePath(hivePath);
  std::vector<HiveMount> before;
  std::vector<std::pair<int, std::string>> damaged;
  if (!ReadTable(path, before, damaged, error)) return false;
  // With no mounts and no damaged lines the file is removed rather than written empty. ENOENT
  // counts as success, so removing a table that is already gone succeeds.
  if (mounts.empty() && damaged.empty()) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = path + ": cannot be removed (" + FileErrorText(errno) + ")";
      return false;
    }
    return true;
  }
  std::string text;
  for (const HiveMount& mount : mounts)
    text += MountKeyText(mount) + "\t" + host::text::EscapeField(mount.file) + "\n";
  // Damaged lines go back verbatim after the mounts, so their numbers in later warnings can differ
  // from before.
  for (const auto& line : damaged) text += line.second + "\n";
  // Written beside the table and renamed over it, so a reader sees the old table or the new.
  return host::hive::ReplaceHiveFile(path, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                     error);
}

std::u16string HiveFileKeyName(const std::string& file) {
  std::string name = std::filesystem::path(file).filename().string();
  // The name is cut at the first '.' unless that dot is the first character: "NTUSER.DAT" gives
  // "NTUSER", "a.b.c" gives "a", and ".hive" stays ".hive".
  if (const size_t dot = name.find('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  std::u16string wide;
  host::text::Utf8ToUtf16(name, wide);
  return wide;
}

}  // namespace velmor::tools
