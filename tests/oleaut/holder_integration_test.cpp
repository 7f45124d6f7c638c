// The server's dispatch operations over real registered type libraries: the module's own
// library for the inherited members, and the test library (members with parameters) behind
// a holder pointed at it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "automation/type_info_holder.h"
#include "platform/host/testing.h"
#include "server/entry_points.h"
#include "server/identifiers.h"
#include "server/server_module.h"

using namespace velmor::server;

namespace velmor::test {
namespace {

// Only passed to DllMain as the module handle.
HINSTANCE const testInstance = reinterpret_cast<HINSTANCE>(0x7B220000);

// {5B0E2C10-...}: the test library, version 3.2; {5B0E2C11-...}: its dual interface ICalculator.
const GUID testLibraryId = {0x5B0E2C10, 0x7D3A, 0x4C6E, {0x9A, 0x21, 0x3F, 0x4D, 0x5E, 0x6A, 0x7B, 0x80}};
const GUID calculatorId = {0x5B0E2C11, 0x7D3A, 0x4C6E, {0x9A, 0x21, 0x3F, 0x4D, 0x5E, 0x6A, 0x7B, 0x80}};

// Counts every type-library load that goes through the holder, so the tests can check that the
// holder caches its load.
std::atomic<int> loads{0};
// SetUp installs this as the holder's loader. It counts the attempt and then defers to the
// registry.
HRESULT WINAPI CountingLoader(REFGUID id, WORD major, WORD minor, LCID locale, ITypeLib** library) {
  ++loads;
  return LoadRegTypeLib(id, major, minor, locale, library);
}

// Loads the library from a file and registers it with no help directory. Each char is widened on
// its own, so the path is expected to be ASCII.
HRESULT Register(const char* path) {
  std::u16string wide(path, path + std::char_traits<char>::length(path));
  ITypeLib* library = nullptr;
  HRESULT hr = LoadTypeLib(wide.c_str(), &library);
  if (FAILED(hr)) return hr;
  hr = RegisterTypeLib(library, wide.c_str(), nullptr);
  // The loaded library is released whether or not registration succeeded.
  library->Release();
  return hr;
}

// Counts the nodes on the server module's termination callback list.
int TermNodes() {
  int count = 0;
  for (TermCallbackNode* node = serverModule.termCallbacks; node; node = node->next) ++count;
  return count;
}

// An outer object that answers only IUnknown, so the aggregated instance's delegating face
// answers the dispatch interfaces itself.
struct Outer : IUnknown {
  // Starts at 1 for the test's own reference, so the final check of 1 means every reference taken
  // through the aggregate was returned.
  ULONG count = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
    *object = this;
    ++count;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count; }
  ULONG STDMETHODCALLTYPE Release() override { return --count; }
};

class HolderIntegrationTest : public ::testing::Test {
 protected:
  // The global holder is saved and its loader replaced before attaching the module, and TearDown
  // restores it after detaching, so no test leaks holder settings into the next.
  void SetUp() override {
    velmor::host::test_hooks::ResetRegistry();
    saved = typeInfoHolder;
    loads = 0;
    typeInfoHolder.loader = CountingLoader;
    ASSERT_TRUE(DllMain(testInstance, DLL_PROCESS_ATTACH, nullptr));
  }
  void TearDown() override {
    DllMain(testInstance, DLL_PROCESS_DETACH, nullptr);
    typeInfoHolder = saved;
  }

  static IClassFactory* Factory() {
    void* factory = nullptr;
    EXPECT_EQ(DllGetClassObject(CLSID_NIVO_VELMOR, IID_IClassFactory, &factory), S_OK);
    return static_cast<IClassFactory*>(factory);
  }
  static IDispatch* NewStandalone() {
    IClassFactory* factory = Factory();
    void* object = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &object), S_OK);
    factory->Release();
    return static_cast<IDispatch*>(object);
  }

  TypeInfoHolder saved{};
};

// GetTypeInfoCount through IDispatch::Invoke: one by-reference out argument.
HRESULT InvokeGetTypeInfoCount(IDispatch* dispatch, DISPID member, UINT* count) {
  VARIANT argument;
  VariantInit(&argument);
  argument.vt = VT_UINT | VT_BYREF;
  argument.puintVal = count;
  DISPPARAMS params{&argument, nullptr, 1, 0};
  UINT argumentError = 0;
  return dispatch->Invoke(member, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &argumentError);
}

TEST_F(HolderIntegrationTest, InheritedMembersAnswerOnStandaloneAndAggregatedInstances) {
  ASSERT_EQ(Register(VELMOR_TLB_FILE), S_OK);

  IDispatch* standalone = NewStandalone();
  ASSERT_NE(standalone, nullptr);

  Outer outer;
  IClassFactory* factory = Factory();
  void* own = nullptr;
  // When aggregating, COM requires asking for IID_IUnknown, which returns the inner object's own
  // unknown rather than its delegating face.
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &own), S_OK);
  factory->Release();
  void* delegating = nullptr;
  // The interface obtained from the inner unknown delegates its IUnknown methods to outer.
  ASSERT_EQ(static_cast<IUnknown*>(own)->QueryInterface(IID_IDispatch, &delegating), S_OK);
  IDispatch* aggregated = static_cast<IDispatch*>(delegating);

  for (IDispatch* dispatch : {standalone, aggregated}) {
    UINT count = 0;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);

    ITypeInfo* first = nullptr;
    ASSERT_EQ(dispatch->GetTypeInfo(0, 0, &first), S_OK);
    // Other type-info indices return the same cached object as index 0.
    for (UINT index : {1u, 7u}) {
      ITypeInfo* again = nullptr;
      EXPECT_EQ(dispatch->GetTypeInfo(index, 0, &again), S_OK);
      EXPECT_EQ(again, first);
      again->Release();
    }
    BSTR name = nullptr;
    // MEMBERID_NIL asks for the documentation of the type itself.
    ASSERT_EQ(first->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::u16string(name), u"INIVO_VELMOR");
    SysFreeString(name);
    first->Release();

    struct NameCase {
      const OLECHAR* name;
      HRESULT result;
      DISPID id;
    } names[] = {
        {OLESTR("GetTypeInfoCount"), S_OK, 0x60010000},  // from the cache
        {OLESTR("gettypeinfocount"), S_OK, 0x60010000},  // mapped by the type description
        {OLESTR("Invoke"), S_OK, 0x60010003},
        {OLESTR("NoSuchMember"), DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
    };
    for (const NameCase& c : names) {
      LPOLESTR one = const_cast<LPOLESTR>(c.name);
      DISPID id = 12345;
      EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &one, 1, 0, &id), c.result);
      if (c.result == S_OK) {
        EXPECT_EQ(id, c.id);
      }
    }

    UINT invoked = 0;
    EXPECT_EQ(InvokeGetTypeInfoCount(dispatch, 0x60010000, &invoked), S_OK);
    EXPECT_EQ(invoked, 1u);
    // 42 names no member.
    EXPECT_EQ(InvokeGetTypeInfoCount(dispatch, 42, &invoked), DISP_E_MEMBERNOTFOUND);
  }
  // Both instances and all their calls share a single load.
  EXPECT_EQ(loads.load(), 1);

  aggregated->Release();
  static_cast<IUnknown*>(own)->Release();
  standalone->Release();
  // The aggregated interface's references went to outer, and releasing them brings its count back
  // to 1.
  EXPECT_EQ(outer.count, 1u);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(HolderIntegrationTest, UnregisteredLibraryFailsEachCallAndLoadsOnceRegistered) {
  IDispatch* dispatch = NewStandalone();
  UINT count = 0;
  // The count is answered without loading the library, so it succeeds before registration.
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);

  int nodes = TermNodes();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // A non-null marker shows that a failed GetTypeInfo clears the out pointer.
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(0x1);
    EXPECT_EQ(dispatch->GetTypeInfo(0, 0, &info), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(TermNodes(), nodes + 1) << "one release node however many loads fail";
  }

  ASSERT_EQ(Register(VELMOR_TLB_FILE), S_OK);
  LPOLESTR name = const_cast<LPOLESTR>(OLESTR("Release"));
  DISPID id = 0;
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  // After registration the next call loads the library: three failed loads plus this one make 4,
  // so a failure is never cached.
  EXPECT_EQ(id, 0x60000002);
  EXPECT_EQ(loads.load(), 4);
  dispatch->Release();
}

// A holder pointed at a library whose members have parameters: the member comes from the
// cache, the parameter names from the type description's mapping of the whole request.
TEST_F(HolderIntegrationTest, MemberAndParameterNames) {
  ASSERT_EQ(Register(VELMOR_TEST_TLB_FILE), S_OK);
  // These holder fields are restored from saved in TearDown.
  typeInfoHolder.libraryId = &testLibraryId;
  typeInfoHolder.interfaceId = &calculatorId;
  typeInfoHolder.majorVersion = 3;
  typeInfoHolder.minorVersion = 2;

  IDispatch* dispatch = NewStandalone();
  struct Case {
    std::vector<const OLECHAR*> names;
    HRESULT result;
    std::vector<DISPID> ids;
  } cases[] = {
      {{OLESTR("Subtract")}, S_OK, {1}},
      {{OLESTR("Subtract"), OLESTR("b")}, S_OK, {1, 1}},
      {{OLESTR("Subtract"), OLESTR("a"), OLESTR("b")}, S_OK, {1, 0, 1}},
      {{OLESTR("SUBTRACT"), OLESTR("B")}, S_OK, {1, 1}},
      {{OLESTR("Subtract"), OLESTR("c")}, DISP_E_UNKNOWNNAME, {}},
      {{OLESTR("Name")}, S_OK, {2}},
  };
  for (const Case& c : cases) {
    std::vector<LPOLESTR> names;
    for (const OLECHAR* n : c.names) names.push_back(const_cast<LPOLESTR>(n));
    std::vector<DISPID> ids(names.size(), 777);
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()), 0, ids.data()),
              c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(ids, c.ids);
    }
  }
  dispatch->Release();
}

// Instances on many threads make their first dispatch call at once: one load, all succeed.
TEST_F(HolderIntegrationTest, RacingFirstCallsLoadOnce) {
  ASSERT_EQ(Register(VELMOR_TLB_FILE), S_OK);
  // Each of the eight instances gets its own thread.
  constexpr int threads = 8;
  std::vector<IDispatch*> instances;
  for (int i = 0; i < threads; ++i) instances.push_back(NewStandalone());
  std::atomic<int> ready{0};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> workers;
  for (IDispatch* dispatch : instances) {
    workers.emplace_back([&, dispatch] {
      // Spin barrier: every thread waits until all have arrived, so the first dispatch calls start
      // together.
      ++ready;
      while (ready.load() < threads) {
      }
      LPOLESTR name = const_cast<LPOLESTR>(OLESTR("GetIDsOfNames"));
      DISPID id = 0;
      // A thread counts as succeeded only if it got S_OK and the inherited GetIDsOfNames id.
      if (dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id) == S_OK && id == 0x60010002) ++succeeded;
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(succeeded.load(), threads);
  // However many threads race, the library is loaded once.
  EXPECT_EQ(loads.load(), 1);
  for (IDispatch* dispatch : instances) dispatch->Release();
}

}  // namespace
}  // namespace velmor::test
