// The registry a command works on: the hive file, locked for the command's whole run and
// loaded into the platform registry, and saved back when the command changed it.
#pragma once

#include <string>

#include "platform/host/hive_store.h"
#include "tools/command.h"

namespace velmor::tools {

// The hive named by a command's --registry option: "" when the option is absent (the
// default hive, or the demo's temporary one). An empty file name given with the option is a
// usage error: false with `error`, rather than quietly meaning the default hive.
bool HivePathOption(const Arguments& parsed, std::string& path, std::string& error);

class RegistrySession {
 public:
  // Locks the hive (`hivePath`, or the default one when empty) exclusively when the command
  // will change the registry, shared when it only reads, and loads it. False with `error`
  // when the hive cannot be locked or is refused; nothing is written then.
  bool Open(const std::string& hivePath, bool forChange, std::string& error);
  // Locks the hive (as Open does) for reading and reads it as it is, leaving the platform
  // registry alone: for commands that only print the registry.
  bool Read(const std::string& hivePath, host::hive::StoredRegistry& registry, std::string& error);
  // Writes the platform registry back to the hive.
  bool Save(std::string& error);
  const std::string& Path() const { return path; }

 private:
  host::hive::HiveLock lock;
  std::string path;
};

}  // namespace velmor::tools
