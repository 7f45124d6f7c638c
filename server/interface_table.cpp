#include "server/interface_table.h"

namespace velmor::server {

HRESULT TableQueryInterface(void* objectStart, const InterfaceMapEntry* table, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  const InterfaceMapEntry* found = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown)) {
    found = table;
  } else {
    for (const InterfaceMapEntry* entry = table; entry->kind != 0; ++entry) {
      if (IsEqualGUID(*entry->iid, iid)) {
        found = entry;
        break;
      }
    }
  }
  if (found == nullptr) return E_NOINTERFACE;
  // The reference is taken through the interface found, which for a delegating face is
  // a reference on its outer object.
  IUnknown* answer = reinterpret_cast<IUnknown*>(static_cast<BYTE*>(objectStart) + found->offset);
  answer->AddRef();
  *object = answer;
  return S_OK;
}

}  // namespace velmor::server
