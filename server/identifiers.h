// The identifiers of the server's one class, its interface and its type library, and the
// interface itself.
#pragma once

#include "platform/platform.h"

// NIVO_VELMOR, the class the server makes: {6D2C4A91-3B7E-4F05-9C18-2E7A5B0D4C63}.
extern const CLSID CLSID_NIVO_VELMOR;
// INIVO_VELMOR, the class's dual interface: {C49E2B07-81A6-4D3F-B2C5-7F1E09A6D258}.
extern const IID IID_INIVO_VELMOR;
// The type library that describes both, version 1.0: {2A6F9D3C-5E14-4B8A-8D07-C3B1E46F9A72}.
extern const GUID LIBID_Torvane_VELMOR;
constexpr WORD kTypeLibraryMajorVersion = 1;
constexpr WORD kTypeLibraryMinorVersion = 0;

// The dual interface declares no members of its own: a client reaches the class only
// through IDispatch, whose method table it shares slot for slot.
struct INIVO_VELMOR : IDispatch {
  // Its own methods go here, after IDispatch's, in the IDL's order.
};
