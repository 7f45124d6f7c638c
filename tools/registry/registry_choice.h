// Choosing and opening the hive a command works on, with the contract's messages: a reader
// given a hive that does not exist yet sees the fresh registry a writer would start it with
// and makes nothing, and a writer that has to create the hive's folder says that it did.
#pragma once

#include "tools/common/command.h"
#include "tools/registry/registry_session.h"

namespace velmor::tools {

// Opens the hive file of --hive FILE alone when the command was given one (see
// HiveKeyArgument), else the hive named by --registry (the command's own or the global one), else the
// default one. Says on standard error what opening found about the hives' transaction logs.
// kExitOk when open; otherwise the exit code, the line printed.
int OpenRegistry(const char* command, const Arguments& parsed, bool forChange, RegistrySession& session);

// After a command has read the registry: kExitOk when the hives showed no damage on the
// way, or, for a salvaging read (`salvaging`), once each damaged place is listed on standard
// error; otherwise the refusal's exit code, its line printed (what was read is not whole).
int CheckDamage(const char* command, bool salvaging);

// The key path a command was given, as the registry names it: with --hive FILE the path is
// inside that file and the file appears as HKEY_LOCAL_MACHINE\<its name> (HiveFileKeyName),
// so "Microsoft\Windows" of --hive SOFTWARE is HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows;
// a key given as velmor shows it (HKEY_LOCAL_MACHINE\SOFTWARE\..., HKLM\SOFTWARE\...) is taken
// as it stands. False with `error` for a key given from a root that is not the file's.
[[nodiscard]] bool HiveKeyArgument(const Arguments& parsed, const std::string& given, std::string& key,
                                   std::string& error);

// `path` made absolute and tidied (no "." or ".." parts), for files a table remembers.
std::string AbsoluteFile(const std::string& path);

}  // namespace velmor::tools
