#include "tools/registry_session.h"

namespace velmor::tools {

bool RegistrySession::Open(const std::string& hivePath, bool forChange, std::string& error) {
  path = hivePath.empty() ? host::hive::DefaultHivePath() : hivePath;
  if (!lock.Acquire(path, forChange, error)) return false;
  return host::hive::LoadRegistry(path, error);
}

bool RegistrySession::Save(std::string& error) { return host::hive::SaveRegistry(path, error); }

}  // namespace velmor::tools
