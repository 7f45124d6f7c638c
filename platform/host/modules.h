// Host declarations of module loading, module file names and resources.
#pragma once

#include "platform/host/windows_types.h"

#define LOAD_LIBRARY_AS_DATAFILE 0x00000002

// True when every bit above the low 16 is zero: 6 is an integer id, while a string pointer such as
// 0x00401000 is not.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
// The value is cut to a WORD first, so 0x10005 becomes id 5.
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
// These are the standard Windows resource type numbers, for the type argument of FindResourceA.
#define RT_CURSOR MAKEINTRESOURCEA(1)
#define RT_BITMAP MAKEINTRESOURCEA(2)
#define RT_ICON MAKEINTRESOURCEA(3)
#define RT_MENU MAKEINTRESOURCEA(4)
#define RT_DIALOG MAKEINTRESOURCEA(5)
#define RT_STRING MAKEINTRESOURCEA(6)
#define RT_RCDATA MAKEINTRESOURCEA(10)
#define RT_VERSION MAKEINTRESOURCEA(16)
#define RT_HTML MAKEINTRESOURCEA(23)

EXTERN_C HMODULE WINAPI LoadLibraryA(LPCSTR fileName);
EXTERN_C HMODULE WINAPI LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags);
EXTERN_C BOOL WINAPI FreeLibrary(HMODULE module);
EXTERN_C FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);
EXTERN_C DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
// Under the Win32 contract, the HRSRC found here goes to LoadResource and SizeofResource, and
// LockResource then turns the HGLOBAL into a pointer to the bytes.
EXTERN_C HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
EXTERN_C HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource);
EXTERN_C DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource);
EXTERN_C LPVOID WINAPI LockResource(HGLOBAL data);
