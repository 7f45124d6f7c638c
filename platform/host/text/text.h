// Host declarations of the text services: ANSI code page conversions, character stepping
// and the lead-byte test, and the lstr* family.
#pragma once

#include "platform/host/windows_types.h"

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008

EXTERN_C UINT WINAPI GetACP(void);
EXTERN_C int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH text, int textBytes, LPWSTR wide,
                                        int wideChars);
EXTERN_C int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideChars, LPSTR text,
                                        int textBytes, LPCCH defaultChar, LPBOOL usedDefaultChar);
EXTERN_C BOOL WINAPI IsDBCSLeadByte(BYTE byte);
EXTERN_C LPSTR WINAPI CharNextA(LPCSTR position);
EXTERN_C int WINAPI lstrlenA(LPCSTR text);
EXTERN_C int WINAPI lstrlenW(LPCWSTR text);
EXTERN_C int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b);
EXTERN_C LPSTR WINAPI lstrcpynA(LPSTR target, LPCSTR source, int size);
EXTERN_C LPSTR WINAPI lstrcpyA(LPSTR target, LPCSTR source);
EXTERN_C LPSTR WINAPI lstrcatA(LPSTR target, LPCSTR source);
