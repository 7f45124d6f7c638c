// Host declarations of the registry API: predefined roots, access rights, value types and
// the calls the server and the host's own services make.
#pragma once

#include "platform/host/windows_types.h"

// Predefined roots, sign-extended as on Windows.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
// The roots take consecutive values from HKEY_CLASSES_ROOT up to HKEY_DYN_DATA. RegCloseKey treats
// any handle in that range as a root and closes nothing, so a new root must keep inside the range.
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
#define HKEY_PERFORMANCE_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000004))
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)((LONG)0x80000005))
#define HKEY_DYN_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000006))

typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
// NormalizeAccess turns this into KEY_ALL_ACCESS. On a read-only key, a request for write rights
// is cut back to KEY_READ only when this bit is set; without it the call fails with
// ERROR_ACCESS_DENIED.
#define MAXIMUM_ALLOWED 0x02000000L
// The four generic bits are stripped and replaced by key rights: GENERIC_READ (0x80000000) becomes
// KEY_READ (0x20019).
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
// RegQueryValueEx, RegEnumValue and RegQueryInfoKeyA check this right; enumerating subkeys checks
// KEY_ENUMERATE_SUB_KEYS instead.
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
// When a key is created, this right is checked only on the handle's own key. A missing key deeper
// on the path needs a parent that is not read-only.
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
// 0x20019 is READ_CONTROL with query, enumerate and notify. 0x20006 is READ_CONTROL with set-value
// and create-subkey. 0xF003F is STANDARD_RIGHTS_REQUIRED with all six key rights.
#define KEY_READ 0x20019L
#define KEY_WRITE 0x20006L
#define KEY_EXECUTE KEY_READ
#define KEY_ALL_ACCESS 0xF003FL

#define REG_NONE 0
// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ are the string types, which the 8-bit calls convert
// through the code page. Data of every other type passes as raw bytes.
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_QWORD 11

#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
// CreateKey reports REG_CREATED_NEW_KEY when its walk had to make the final key, and
// REG_OPENED_EXISTING_KEY otherwise.
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
typedef FILETIME* PFILETIME;
// RegCreateKeyEx accepts this and does not read it. RegQueryInfoKeyA reports a security descriptor
// size of 0.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

EXTERN_C LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
EXTERN_C LSTATUS WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                                        REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                                        LPDWORD disposition);
// Handle values are never reused, so closing a handle a second time returns ERROR_INVALID_HANDLE.
EXTERN_C LSTATUS WINAPI RegCloseKey(HKEY key);
EXTERN_C LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey);
EXTERN_C LSTATUS WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName);
// A null data pointer with a nonzero size returns ERROR_NOACCESS. String data is stored byte for
// byte as converted, and no NUL is added.
EXTERN_C LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                                       DWORD dataBytes);
EXTERN_C LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                         LPDWORD dataBytes);
EXTERN_C LSTATUS WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved,
                                      LPSTR keyClass, LPDWORD keyClassChars, PFILETIME lastWriteTime);
EXTERN_C LSTATUS WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameChars,
                                      LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataBytes);
// The class is always empty, and the maximum name and data sizes are counted in code-page bytes.
EXTERN_C LSTATUS WINAPI RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD keyClassChars, LPDWORD reserved,
                                         LPDWORD subKeys, LPDWORD maxSubKeyChars, LPDWORD maxClassChars,
                                         LPDWORD values, LPDWORD maxValueNameChars, LPDWORD maxValueBytes,
                                         LPDWORD securityDescriptorBytes, PFILETIME lastWriteTime);

// The wide forms, for the host's own tools: names and string data as UTF-16, data as is.
EXTERN_C LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
EXTERN_C LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                                        REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                                        LPDWORD disposition);
EXTERN_C LSTATUS WINAPI RegDeleteKeyW(HKEY key, LPCWSTR subKey);
EXTERN_C LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName);
EXTERN_C LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                                       DWORD dataBytes);
EXTERN_C LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                         LPDWORD dataBytes);
EXTERN_C LSTATUS WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved,
                                      LPWSTR keyClass, LPDWORD keyClassChars, PFILETIME lastWriteTime);
EXTERN_C LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameChars,
                                      LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataBytes);
