// The instances of NIVO_VELMOR: a standalone object, or an object aggregated inside an
// outer object. Each holds the module lock count up by one while it lives.
#pragma once

#include "automation/dispatch_operations.h"
#include "server/server_module.h"

namespace velmor::server {

// Made without an outer object: one face, INIVO_VELMOR, which is also its IUnknown.
// Apartment-threaded, so its count is a plain counter.
struct StandaloneObject final : DispatchFace {
  LONG refCount;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
};

// The aggregated object's own face: the IUnknown the outer object holds, which alone
// counts the object's life.
struct AggregatedOwnFace : IUnknown {
  LONG refCount;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
};

// The aggregated object's delegating face: INIVO_VELMOR as the outer object's clients see
// it, whose IUnknown methods are the outer object's.
struct AggregatedDelegatingFace : DispatchFace {
  IUnknown* controllingUnknown;  // not counted: the outer object owns us, not we it

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
};

// Own face first, delegating face second, in one block.
struct AggregatedObject final : AggregatedOwnFace, AggregatedDelegatingFace {};

// The class's instanceCreator: a standalone object without `outer`, an aggregated one with.
[[nodiscard]] HRESULT CreateClassInstance(IUnknown* outer, REFIID iid, void** object);
[[nodiscard]] HRESULT CreateStandalone(IUnknown* outer, REFIID iid, void** object);
[[nodiscard]] HRESULT CreateAggregated(IUnknown* outer, REFIID iid, void** object);

// Where each interface lies inside an instance face; shared by both kinds.
struct InterfaceMapEntry;
extern const InterfaceMapEntry kInstanceInterfaces[];

}  // namespace velmor::server
