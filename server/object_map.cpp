// The classes this module serves: NIVO_VELMOR, then the end row.
#include "registration/registration.h"
#include "server/class_factory.h"
#include "server/class_instance.h"
#include "server/identifiers.h"
#include "server/server_module.h"

namespace velmor::server {
namespace {

// The class is always registered and has no component categories.
const void* NoRegistrationFilter() { return nullptr; }
const CategoryMapEntry* NoCategories() { return nullptr; }
// The class keeps no state of its own to set up or tear down with the module.
void IgnoreModuleNotification(BOOL) {}

}  // namespace

ObjectMapEntry objectMap[] = {
    {&CLSID_NIVO_VELMOR, ApplyClassScript, CreateClassFactory, CreateClassInstance, nullptr, NoRegistrationFilter,
     NoCategories, IgnoreModuleNotification},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace velmor::server
