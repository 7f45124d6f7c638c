// Choosing and opening the hive a command works on, with the contract's messages: a reader
// given a hive that does not exist says so rather than reading an empty registry (a mistyped
// path must not look like an empty one), and a writer that has to create the hive's folder
// says that it did.
#pragma once

#include "tools/command.h"
#include "tools/registry_session.h"

namespace velmor::tools {

// Opens the hive named by --registry (the command's own or the global one), else the
// default one. kExitOk when open; otherwise the exit code, the line printed.
int OpenRegistry(const char* command, const Arguments& parsed, bool forChange,
                 RegistrySession& session);
// For commands that only print the registry: the same checks, then the hive read as it is,
// without loading it into the platform registry.
int ReadRegistry(const char* command, const Arguments& parsed, RegistrySession& session,
                 host::hive::StoredRegistry& registry);

}  // namespace velmor::tools
