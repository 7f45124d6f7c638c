/*
 * Keeps a small text table beside a hive file, named HIVE.mounts, that records which other hive
 * files are loaded as keys directly below HKEY_LOCAL_MACHINE or HKEY_USERS. Each line holds the
 * key as text, a tab and the file's absolute path. WriteMountTable spells keys with MountKeyText,
 * and ReadMountTable parses them back through ParseMountKey, the same parser used for keys a user
 * types, so a written key reads back as the same parent and name. A missing table reads as empty,
 * and writing an empty list removes the table file.
 */
#include "tools/hive_mounts.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/host/text/text_unicode.h"
#include "tools/command.h"
#include "tools/key_lookup.h"
#include "tools/reg_text.h"

namespace velmor::tools {

namespace {

// Any parent other than HKEY_USERS is spelled HKEY_LOCAL_MACHINE; ParseMountKey admits only these
// two roots.
const char* ParentName(HKEY parent) { return parent == HKEY_USERS ? "HKEY_USERS" : "HKEY_LOCAL_MACHINE"; }

}  // namespace

std::string MountKeyText(const HiveMount& mount) {
  // The long root name keeps the text parseable by ParseMountKey: parent HKEY_USERS with name
  // u"Test" gives "HKEY_USERS\Test".
  return std::string(ParentName(mount.parent)) + "\\" + host::text::Utf16ToUtf8Lossy(mount.name);
}

std::string MountTablePath(const std::string& hivePath) { return hivePath + ".mounts"; }

bool ParseMountKey(const std::string& given, HKEY& parent, std::u16string& name, std::string& error) {
  RootName root{};
  std::vector<std::u16string> names;
  // Trailing backslashes are dropped first, so "HKLM\Extra\" is accepted like "HKLM\Extra".
  if (!ParseKeyPath(TrimKeyPath(given), root, names, error)) {
    error = given + ": " + error;
    return false;
  }
  // Exactly one name below HKLM or HKU: both "HKLM\A\B" and a bare "HKLM" are refused.
  if ((root.key != HKEY_LOCAL_MACHINE && root.key != HKEY_USERS) || names.size() != 1) {
    error = given + ": a hive is loaded as a key directly under HKLM or HKU (HKLM\\NAME, HKU\\NAME)";
    return false;
  }
  parent = root.key;
  name = names[0];
  return true;
}

bool ReadMountTable(const std::string& hivePath, std::vector<HiveMount>& mounts, std::string& error) {
  mounts.clear();
  const std::string path = MountTablePath(hivePath);
  std::ifstream in(path);
  if (!in) {
    std::error_code ignored;
    // A table that does not exist means no mounts; only a file that is there but cannot be opened
    // is an error.
    if (!std::filesystem::exists(path, ignored)) return true;
    error = path + ": cannot be read";
    return false;
  }
  std::string line;
  // Lines are counted from 1 for the error message; blank lines are skipped but still counted.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    const size_t tab = line.find('\t');
    HiveMount mount;
    std::string reason;
    // The first tab splits the line and the file part must start with '/'. Any damaged line fails
    // the whole read, leaving the lines before it in mounts.
    if (tab == std::string::npos || tab + 1 == line.size() || line[tab + 1] != '/' ||
        !ParseMountKey(line.substr(0, tab), mount.parent, mount.name, reason)) {
      error = path + ":" + std::to_string(number) + ": damaged mount table (expected KEY<tab>/FILE)";
      return false;
    }
    mount.file = line.substr(tab + 1);
    mounts.push_back(std::move(mount));
  }
  return true;
}

bool WriteMountTable(const std::string& hivePath, const std::vector<HiveMount>& mounts, std::string& error) {
  const std::string path = MountTablePath(hivePath);
  // With no mounts the table file is removed rather than left empty; a table that is already
  // absent (ENOENT) counts as success.
  if (mounts.empty()) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = path + ": cannot be removed (" + FileErrorText(errno) + ")";
      return false;
    }
    return true;
  }
  std::string text;
  for (const HiveMount& mount : mounts) text += MountKeyText(mount) + "\t" + mount.file + "\n";
  // Written beside the table and renamed over it, so a reader sees the old table or the new.
  std::error_code ignored;
  // A folder that cannot be created is not reported here; it surfaces as the fopen error below.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  const std::string temp = path + ".new";
  FILE* file = std::fopen(temp.c_str(), "wb");
  if (!file) {
    error = temp + ": cannot be written (" + FileErrorText(errno) + ")";
    return false;
  }
  // fflush then fsync puts the bytes on disk before the rename, so the table the rename installs
  // is complete.
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0 &&
                       fsync(fileno(file)) == 0;
  // fclose runs whatever `written` says, so the FILE is always closed; on any failure the
  // temporary file is removed and the old table stays as it was.
  if (std::fclose(file) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
    error = path + ": cannot be written (" + FileErrorText(errno) + ")";
    unlink(temp.c_str());
    return false;
  }
  return true;
}

std::u16string HiveFileKeyName(const std::string& file) {
  std::string name = std::filesystem::path(file).filename().string();
  // Everything from the first dot on is cut: "/a/b/user.dat.hiv" gives "user". A leading dot is
  // kept, so ".hive" stays ".hive".
  if (const size_t dot = name.find('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  std::u16string wide;
  host::text::Utf8ToUtf16(name, wide);
  return wide;
}

}  // namespace velmor::tools
