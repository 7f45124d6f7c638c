#include "server/class_instance.h"

#include "server/interface_table.h"

namespace velmor::server {

// Both entries designate the face the table is read from, which is also its IUnknown.
const InterfaceMapEntry kInstanceInterfaces[] = {
    {&IID_INIVO_VELMOR, 0, 1},
    {&IID_IDispatch, 0, 1},
    {nullptr, 0, 0},
};

HRESULT CreateClassInstance(IUnknown* outer, REFIID iid, void** object) {
  if (outer == nullptr) return CreateStandalone(nullptr, iid, object);
  return CreateAggregated(outer, iid, object);
}

}  // namespace velmor::server
