// The one header through which the server reaches its platform.
//
// On win32 it is the toolchain's Windows headers; on the host it is our own declarations
// of the same names, signatures, constants and interface slot orders, implemented by the
// Linux stand-in in platform/host/. Code above this seam calls the platform by its Windows
// names and never asks which build it is in.
#pragma once

#if defined(_WIN32)
#include <ole2.h>
#include <oleauto.h>
#include <windows.h>
#else
#include "platform/host/com/com.h"
#include "platform/host/kernel/kernel.h"
#include "platform/host/modules/modules.h"
#include "platform/host/oleaut/oleauto.h"
#include "platform/host/registry/registry.h"
#include "platform/host/text/text.h"
#include "platform/host/windows_types.h"
#endif
