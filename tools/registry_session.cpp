#include "tools/registry_session.h"

namespace velmor::tools {

bool HivePathOption(const Arguments& parsed, std::string& path, std::string& error) {
  path = parsed.Value("registry");
  if (parsed.Has("registry") && path.empty()) {
    error = "--registry needs a file name";
    return false;
  }
  return true;
}

bool RegistrySession::Open(const std::string& hivePath, bool forChange, std::string& error) {
  path = hivePath.empty() ? host::hive::DefaultHivePath() : hivePath;
  if (!lock.Acquire(path, forChange, error)) return false;
  return host::hive::LoadRegistry(path, error);
}

bool RegistrySession::Read(const std::string& hivePath, host::hive::StoredRegistry& registry,
                           std::string& error) {
  path = hivePath.empty() ? host::hive::DefaultHivePath() : hivePath;
  return lock.Acquire(path, false, error) && host::hive::ReadRegistry(path, registry, error);
}

bool RegistrySession::Save(std::string& error) { return host::hive::SaveRegistry(path, error); }

}  // namespace velmor::tools
