// Choosing and opening the hive a command works on, with the contract's messages: a reader
// given a hive that does not exist yet sees the fresh registry a writer would start it with
// and makes nothing, and a writer that has to create the hive's folder says that it did.
#pragma once

#include "tools/command.h"
#include "tools/registry_session.h"

namespace velmor::tools {

// Opens the hive file of --hive FILE alone when the command was given one (see
// HiveKeyArgument), else the hive named by --registry (the command's own or the global one), else the
// default one. kExitOk when open; otherwise the exit code, the line printed.
int OpenRegistry(const char* command, const Arguments& parsed, bool forChange, RegistrySession& session);
// For commands that only print the registry: the same checks, then the hive read as it is,
// without loading it into the platform registry.
int ReadRegistry(const char* command, const Arguments& parsed, RegistrySession& session,
                 host::hive::StoredRegistry& registry);

// The key path a command was given, as the registry names it: with --hive FILE the path is
// inside that file and the file appears as HKEY_LOCAL_MACHINE\<its name> (HiveFileKeyName),
// so "Microsoft\Windows" of --hive SOFTWARE is HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows.
std::string HiveKeyArgument(const Arguments& parsed, const std::string& given);

// `path` made absolute and tidied (no "." or ".." parts), for files a table remembers.
std::string AbsoluteFile(const std::string& path);

}  // namespace velmor::tools
