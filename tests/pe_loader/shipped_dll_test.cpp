// The shipped Torvane_VELMOR.DLL of this process's bitness (the 32-bit one in the 32-bit
// build, the x64 one in the 64-bit builds) run through the loader, beside the host module
// of the same bitness built from the same sources: registration leaves the same registry
// apart from the module's path, dispatch answers the same, aggregation, locks and unloading
// behave the same, and eight threads can use the DLL at once, loaded by a thread that has ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/kernel/thread_block.h"
#include "platform/host/modules/resource_reader.h"
#include "platform/host/testing.h"
#include "tests/modules/module_files.h"

namespace velmor::test {
namespace {

typedef HRESULT(STDAPICALLTYPE* ExportRoutine)();
typedef HRESULT(STDAPICALLTYPE* GetClassObjectRoutine)(REFCLSID, REFIID, LPVOID*);

template <typename Function>
Function Export(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The DLL copied into a folder whose path has spaces and an apostrophe.
class CopiedDll {
 public:
  CopiedDll() {
    const std::string dll = velmor::test::NativeDll();
    if (dll.empty()) return;
    folder_ = scratch_ / "Program Files/Torvane's VELMOR";
    std::filesystem::create_directories(folder_);
    path_ = folder_ + "/Torvane_VELMOR.DLL";
    std::filesystem::copy_file(dll, path_);
  }
  const std::string& Path() const { return path_; }

 private:
  velmor::test::ScratchFolder scratch_;
  std::string folder_, path_;
};

void Replace(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Every key and value under a root, one line each, in enumeration order.
void Dump(HKEY key, const std::string& path, std::ostringstream& out) {
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD nameChars = sizeof name, type = 0;
    BYTE data[4096];
    DWORD dataSize = sizeof data;
    if (RegEnumValueA(key, i, name, &nameChars, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
    out << path << " [" << name << "] " << type << " "
        << (type == REG_SZ ? std::string(reinterpret_cast<char*>(data), dataSize ? dataSize - 1 : 0)
                           : std::to_string(dataSize) + " bytes")
        << "\n";
  }
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD nameChars = sizeof name;
    if (RegEnumKeyExA(key, i, name, &nameChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY child = nullptr;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    out << path << "\\" << name << "\n";
    Dump(child, path + "\\" + name, out);
    RegCloseKey(child);
  }
}

std::string Registry(const std::string& modulePath) {
  std::ostringstream out;
  Dump(HKEY_CLASSES_ROOT, "HKCR", out);
  Dump(HKEY_LOCAL_MACHINE, "HKLM", out);
  std::string text = out.str();
  Replace(text, modulePath, "<module>");
  Replace(text, std::filesystem::path(modulePath).parent_path().string(), "<folder>");
  return text;
}

// A controlling object for aggregation attempts: answers only IUnknown.
struct Outer : IUnknown {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    *object = IsEqualGUID(riid, IID_IUnknown) ? this : nullptr;
    return *object ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// What a module does, written down: registration, dispatch answers, aggregation, locks,
// unloading and unregistration, each as its results.
std::string Exercise(const std::string& modulePath) {
  velmor::host::test_hooks::ResetRegistry();
  std::ostringstream out;
  HMODULE module = LoadLibraryA(modulePath.c_str());
  if (module == nullptr) return "load failed " + std::to_string(GetLastError());
  auto canUnloadNow = Export<ExportRoutine>(module, "DllCanUnloadNow");
  auto getClassObject = Export<GetClassObjectRoutine>(module, "DllGetClassObject");
  out << "register " << std::hex << Export<ExportRoutine>(module, "DllRegisterServer")() << "\n";
  out << Registry(modulePath);

  CLSID classId{};
  out << "progid " << CLSIDFromProgID(OLESTR("Torvane_VELMOR.NIVO_VELMOR"), &classId) << "\n";
  IDispatch* dispatch = nullptr;
  out << "create " << CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&dispatch))
      << "\n";
  if (dispatch == nullptr) return out.str();
  UINT count = 0;
  out << "GetTypeInfoCount " << dispatch->GetTypeInfoCount(&count) << " " << count << "\n";
  ITypeInfo* typeInfo = nullptr;
  out << "GetTypeInfo " << dispatch->GetTypeInfo(0, 0, &typeInfo) << "\n";
  if (typeInfo) {
    TYPEATTR* attributes = nullptr;
    if (typeInfo->GetTypeAttr(&attributes) == S_OK) {
      OLECHAR guid[39];
      StringFromGUID2(attributes->guid, guid, 39);
      out << "  " << velmor::host::Utf8FromUtf16(guid) << " kind " << attributes->typekind << " functions "
          << attributes->cFuncs << " vtable " << attributes->cbSizeVft << "\n";
      typeInfo->ReleaseTypeAttr(attributes);
    }
    typeInfo->Release();
  }
  DISPID countId = 0;
  for (const char16_t* name : {u"QueryInterface", u"AddRef", u"Release", u"GetTypeInfoCount", u"GetTypeInfo",
                               u"GetIDsOfNames", u"Invoke", u"NoSuchName"}) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = -1;
    out << "GetIDsOfNames " << velmor::host::Utf8FromUtf16(name) << " "
        << dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id) << " " << id << "\n";
    if (std::u16string(name) == u"GetTypeInfoCount") countId = id;
  }
  // GetTypeInfoCount through Invoke: its one [out] argument by reference.
  UINT invokedCount = 0;
  VARIANTARG argument;
  VariantInit(&argument);
  argument.vt = VT_BYREF | VT_UINT;
  argument.puintVal = &invokedCount;
  DISPPARAMS oneArgument{&argument, nullptr, 1, 0};
  VARIANT result;
  VariantInit(&result);
  UINT argumentError = 0;
  out << "Invoke " << dispatch->Invoke(countId, IID_NULL, 0, DISPATCH_METHOD, &oneArgument, &result, nullptr, &argumentError);
  out << " count " << invokedCount << " vt " << result.vt << "\n";
  VariantClear(&result);

  Outer outer;
  IUnknown* inner = nullptr;
  out << "aggregate IDispatch " << CoCreateInstance(classId, &outer, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&inner))
      << "\n";
  const HRESULT aggregated = CoCreateInstance(classId, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                              reinterpret_cast<void**>(&inner));
  out << "aggregate IUnknown " << aggregated << "\n";
  if (SUCCEEDED(aggregated) && inner) inner->Release();

  IClassFactory* factory = nullptr;
  out << "class object " << getClassObject(classId, IID_IClassFactory, reinterpret_cast<void**>(&factory)) << "\n";
  if (factory) {
    out << "lock " << factory->LockServer(TRUE) << " unload " << canUnloadNow() << "\n";
    out << "unlock " << factory->LockServer(FALSE) << "\n";
    factory->Release();
  }
  out << "with instance: unload " << canUnloadNow() << "\n";
  dispatch->Release();
  out << "released: unload " << canUnloadNow() << "\n";
  CoFreeUnusedLibraries();
  out << "unregister " << Export<ExportRoutine>(module, "DllUnregisterServer")() << "\n";
  out << Registry(modulePath);
  FreeLibrary(module);
  return out.str();
}

TEST(ShippedDll, BehavesAsTheHostModuleDoes) {
  CopiedDll dll;
  if (dll.Path().empty()) GTEST_SKIP() << "the DLL of this bitness has not been built";
  const std::string fromDll = Exercise(dll.Path());
  const std::string fromHost = Exercise(VELMOR_HOST_MODULE);
  EXPECT_NE(fromDll.find("create 0\n"), std::string::npos) << fromDll;
  EXPECT_NE(fromDll.find("Invoke 0 count 1"), std::string::npos) << fromDll;
  EXPECT_EQ(fromDll, fromHost);
}

TEST(ShippedDll, EightThreadsCreateCallAndRelease) {
  CopiedDll dll;
  if (dll.Path().empty()) GTEST_SKIP() << "the DLL of this bitness has not been built";
  velmor::host::test_hooks::ResetRegistry();
  // Loaded and registered by a thread that ends before the others start: nothing the loader
  // gave that thread may be what the others rely on.
  HMODULE module = nullptr;
  DWORD loadError = 0;
  HRESULT registered = E_FAIL;
  std::thread([&] {
    module = LoadLibraryA(dll.Path().c_str());
    loadError = GetLastError();
    if (module) registered = Export<ExportRoutine>(module, "DllRegisterServer")();
  }).join();
  ASSERT_NE(module, nullptr) << loadError;
  ASSERT_EQ(registered, S_OK);
  CLSID classId{};
  ASSERT_EQ(CLSIDFromProgID(OLESTR("Torvane_VELMOR.NIVO_VELMOR"), &classId), S_OK);
#if defined(__SANITIZE_THREAD__)
  // The DLL's own code is not instrumented, so ThreadSanitizer cannot see the acquire with
  // which its threads read the class factory another thread published; it would report the
  // factory's first use as a race. Under it the factory is made before the threads start (the
  // host module's threads test, whose code it sees, races the first request itself).
  {
    IUnknown* first = nullptr;
    ASSERT_EQ(CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&first)),
              S_OK);
    first->Release();
  }
#endif
  const long blocks = velmor::host::LiveThreadBlocks();
  std::vector<std::thread> threads;
  std::vector<int> failures(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        IDispatch* dispatch = nullptr;
        if (CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&dispatch)) != S_OK) {
          ++failures[t];
          continue;
        }
        UINT count = 0;
        if (dispatch->GetTypeInfoCount(&count) != S_OK || count != 1) ++failures[t];
        dispatch->Release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
  EXPECT_EQ(velmor::host::LiveThreadBlocks(), blocks);
  EXPECT_EQ(Export<ExportRoutine>(module, "DllCanUnloadNow")(), S_OK);
  EXPECT_EQ(Export<ExportRoutine>(module, "DllUnregisterServer")(), S_OK);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
}  // namespace velmor::test
