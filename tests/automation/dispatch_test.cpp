// The dispatch operations of the class's instances and the type-information holder behind
// them, over a stand-in type library.
#include <barrier>
#include <thread>

#include "automation/type_info_holder.h"
#include "server/class_instance.h"
#include "tests/automation/fake_type_library.h"
#include "tests/server/module_fixture.h"

using namespace velmor::server;

namespace velmor::test {
namespace {

using velmor::host::test_hooks::AllocationCount;
using velmor::host::test_hooks::FailAllocationAt;
using velmor::host::test_hooks::LiveAllocations;

// No fake member or parameter id takes this value (members are 10 to 60, parameters 101 and up),
// so a slot still holding it was never written by the server.
constexpr DISPID notWritten = -7;

// Each test starts with one instance made through the class factory and a type description of six
// functions; TearDown checks that every reference and block taken along the way came back.
class DispatchTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // Dup appears at positions 2 and 4 with different ids, and Hidden's name cannot be read back
    // through GetDocumentation, so these two show how the name cache is built.
    info.functions = {{u"Alpha", 10}, {u"Beta", 20}, {u"Dup", 30}, {u"Gamma", 40}, {u"Dup", 50}, {u"Hidden", 60, false}};
    library.info = &info;
    FakeRegistration::library = &library;
    FakeRegistration::loadResult = S_OK;
    FakeRegistration::loads = 0;
    FakeRegistration::wrongRequests = 0;
    FakeRegistration::delay = std::chrono::milliseconds(0);
    // Every load the holder makes goes to FakeRegistration::Load, which counts it and can be made
    // to fail or to stall.
    typeInfoHolder.loader = FakeRegistration::Load;
    // Taken before the factory and instance are made, so TearDown, after releasing both, can
    // demand the same number of live blocks.
    liveAtStart = LiveAllocations();
    factory = GetFactory();
    void* created = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &created), S_OK);
    dispatch = static_cast<IDispatch*>(created);
  }
  void TearDown() override {
    if (dispatch != nullptr) dispatch->Release();
    if (factory != nullptr) factory->Release();
    Detach();
    typeInfoHolder.loader = nullptr;
    // After Detach the holder must be empty again; a count of 1 on the type description and the
    // library is the test's own reference alone.
    EXPECT_EQ(typeInfoHolder.typeInfo, nullptr);
    EXPECT_EQ(typeInfoHolder.nameCache, nullptr);
    EXPECT_EQ(info.refCount, 1) << "the type description was not released exactly once";
    EXPECT_EQ(library.refCount, 1) << "the library was not released";
    EXPECT_EQ(LiveAllocations(), liveAtStart) << "a block was left behind";
    EXPECT_EQ(FakeRegistration::wrongRequests, 0);
    ModuleTest::TearDown();
  }

  // Maps `names` through the instance; ids start out as notWritten.
  HRESULT Map(const std::vector<std::u16string>& names, std::vector<DISPID>& ids, IDispatch* through = nullptr) {
    std::vector<LPOLESTR> pointers;
    for (const auto& name : names) pointers.push_back(const_cast<LPOLESTR>(name.c_str()));
    ids.assign(names.size(), notWritten);
    LPOLESTR none = nullptr;
    DISPID noId = notWritten;
    // An empty vector may give a null data(), so the address of a local is passed instead: a
    // request of zero names then reaches the server rather than being refused as a null array.
    return (through ? through : dispatch)
        ->GetIDsOfNames(IID_NULL, pointers.empty() ? &none : pointers.data(), static_cast<UINT>(names.size()),
                        LOCALE_USER_DEFAULT, ids.empty() ? &noId : ids.data());
  }

  FakeTypeInfo info;
  FakeTypeLib library;
  IClassFactory* factory = nullptr;
  IDispatch* dispatch = nullptr;
  long liveAtStart = 0;
};

TEST_F(DispatchTest, TypeInfoCountIsOneWithoutLoading) {
  FakeRegistration::loadResult = TYPE_E_LIBNOTREGISTERED;
  UINT count = 0;
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(dispatch->GetTypeInfoCount(nullptr), E_POINTER);
  EXPECT_EQ(FakeRegistration::loads, 0);
  EXPECT_EQ(TermCallbackCount(), 0);
}

TEST_F(DispatchTest, EveryIndexGivesTheOneTypeInfoWithAReference) {
  EXPECT_EQ(dispatch->GetTypeInfo(0, 0, nullptr), E_POINTER);
  EXPECT_EQ(FakeRegistration::loads, 0);
  std::vector<ITypeInfo*> got;
  // Indexes past 0 are not refused: each gives the same type description and one more reference to
  // it.
  for (UINT index : {0u, 1u, 7u}) {
    ITypeInfo* typeInfo = nullptr;
    EXPECT_EQ(dispatch->GetTypeInfo(index, LOCALE_USER_DEFAULT, &typeInfo), S_OK);
    EXPECT_EQ(typeInfo, static_cast<ITypeInfo*>(&info));
    got.push_back(typeInfo);
  }
  EXPECT_EQ(info.refCount, 1 + 1 + 3);  // the test's, the holder's, the caller's three
  EXPECT_EQ(FakeRegistration::loads, 1);
  for (ITypeInfo* typeInfo : got) typeInfo->Release();
}

// One row of the name-mapping table: the names sent, the result and ids expected, and how many
// times the type description's own GetIDsOfNames is called in one pass.
struct NamesCase {
  const char* what;
  std::vector<std::u16string> names;
  HRESULT expected;
  std::vector<DISPID> ids;
  int typeInfoCalls;  // each of them with the whole request
};

class NameMapping : public DispatchTest, public ::testing::WithParamInterface<NamesCase> {};

TEST_P(NameMapping, FromTheCacheOrTheWholeRequestFromTheTypeInfo) {
  const NamesCase& c = GetParam();
  // Twice: on the first call the load happens, the second finds it done.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    info.idsOfNamesCalls = 0;
    info.idsOfNamesCounts.clear();
    std::vector<DISPID> ids;
    EXPECT_EQ(Map(c.names, ids), c.expected);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(info.idsOfNamesCalls, c.typeInfoCalls);
    for (UINT count : info.idsOfNamesCounts) EXPECT_EQ(count, c.names.size());
  }
  // Both passes share one load: once filled, the holder is kept for the second pass.
  EXPECT_EQ(FakeRegistration::loads, 1);
}

// Each name the cache lacks costs one type-description call with the whole request, so {Alpha, p,
// q} costs 2 and {alpha, Beta} costs 1, with Beta's id still 20 rather than the 101 the whole
// request would give it. The cache matches with letter case, so ALPHA misses it; for Dup it holds
// 50, the later entry, where the type description would answer 30; Hidden is absent because its
// name cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameMapping,
    ::testing::Values(
        NamesCase{"CachedMember", {u"Alpha"}, S_OK, {10}, 0},
        NamesCase{"CaseVariantGoesToTypeInfo", {u"ALPHA"}, S_OK, {10}, 1},
        NamesCase{"UnknownName", {u"Nope"}, DISP_E_UNKNOWNNAME, {notWritten}, 1},
        NamesCase{"NoNames", {}, S_OK, {}, 0},
        NamesCase{"MemberAndParameter", {u"Alpha", u"p"}, S_OK, {10, 101}, 1},
        NamesCase{"MemberAndTwoParameters", {u"Alpha", u"p", u"q"}, S_OK, {10, 101, 102}, 2},
        NamesCase{"LaterNameFoundInCache", {u"alpha", u"Beta"}, S_OK, {10, 20}, 1},
        NamesCase{"DuplicateHighestIndexWins", {u"Dup"}, S_OK, {50}, 0},
        NamesCase{"UnreadableNameGoesToTypeInfo", {u"Hidden"}, S_OK, {60}, 1},
        NamesCase{"EmptyNameMatchesNoEmptyEntry", {u""}, DISP_E_UNKNOWNNAME, {notWritten}, 1}),
    [](const auto& info) { return std::string(info.param.what); });

// Null name or id arrays are refused before the holder tries to load, and the id is left as it
// was.
TEST_F(DispatchTest, NullNamesOrIdsAreRefusedBeforeLoading) {
  LPOLESTR name = const_cast<LPOLESTR>(OLESTR("Alpha"));
  DISPID id = notWritten;
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, nullptr, 1, 0, &id), E_POINTER);
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, nullptr), E_POINTER);
  EXPECT_EQ(id, notWritten);
  EXPECT_EQ(FakeRegistration::loads, 0);
}

// A null name among the names is refused as a null array is, with no id written, whether
// the holder is still empty or loaded (where the names before it would come from the cache).
TEST_F(DispatchTest, NullNameIsRefusedBeforeAnythingIsWritten) {
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "empty holder" : "loaded holder");
    for (int nullAt = 0; nullAt < 2; ++nullAt) {
      LPOLESTR names[2] = {const_cast<LPOLESTR>(OLESTR("Alpha")), const_cast<LPOLESTR>(OLESTR("Beta"))};
      names[nullAt] = nullptr;
      DISPID ids[2] = {notWritten, notWritten};
      EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 2, 0, ids), E_POINTER);
      EXPECT_EQ(ids[0], notWritten);
      EXPECT_EQ(ids[1], notWritten);
    }
    // The first pass must refuse without loading; the Map below then loads once, so the second
    // pass sees exactly one load.
    EXPECT_EQ(FakeRegistration::loads, pass);
    EXPECT_EQ(info.idsOfNamesCalls, 0);
    std::vector<DISPID> ids;
    ASSERT_EQ(Map({u"Alpha"}, ids), S_OK);
  }
}

// Each kind of failure to load leaves the holder empty; every dispatch call tries again,
// and the holder's release node goes on the shutdown list once, however many calls fail:
// a client retrying in a loop does not grow the module's memory.
TEST_F(DispatchTest, FailedLoadsAreRetried) {
  // The two ways a load fails: the library is not registered, or it is registered but does not
  // describe the interface.
  struct Failure {
    const char* what;
    HRESULT loadResult, typeInfoResult, expected;
  };
  int tries = 0;
  for (const Failure& failure : {Failure{"not registered", TYPE_E_LIBNOTREGISTERED, S_OK, TYPE_E_LIBNOTREGISTERED},
                                 Failure{"interface not described", S_OK, TYPE_E_ELEMENTNOTFOUND,
                                         TYPE_E_ELEMENTNOTFOUND}}) {
    SCOPED_TRACE(failure.what);
    FakeRegistration::loadResult = failure.loadResult;
    library.typeInfoResult = failure.typeInfoResult;

    std::vector<DISPID> ids;
    EXPECT_EQ(Map({u"Alpha"}, ids), failure.expected);
    EXPECT_EQ(ids[0], notWritten);
    ITypeInfo* typeInfo = reinterpret_cast<ITypeInfo*>(untouched);
    EXPECT_EQ(dispatch->GetTypeInfo(0, 0, &typeInfo), failure.expected);
    EXPECT_EQ(typeInfo, nullptr);
    EXPECT_EQ(dispatch->Invoke(10, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
              failure.expected);
    // Map, GetTypeInfo and Invoke each tried a load of their own, since none of them left the
    // holder filled.
    tries += 3;
    EXPECT_EQ(FakeRegistration::loads, tries);
    EXPECT_EQ(TermCallbackCount(), 1);
    const long live = LiveAllocations();
    for (int retry = 0; retry < 100; ++retry) EXPECT_EQ(Map({u"Alpha"}, ids), failure.expected);
    tries += 100;
    EXPECT_EQ(FakeRegistration::loads, tries);
    EXPECT_EQ(TermCallbackCount(), 1);
    EXPECT_EQ(LiveAllocations(), live);
    EXPECT_EQ(typeInfoHolder.typeInfo, nullptr);
    // The library handed out by a load whose interface lookup failed was released each time.
    EXPECT_EQ(library.refCount, 1);
  }
  FakeRegistration::loadResult = S_OK;
  library.typeInfoResult = S_OK;
  std::vector<DISPID> ids;
  // With both failures cleared the next call loads and maps, and the node the failed tries added
  // serves the successful load as well.
  EXPECT_EQ(Map({u"Alpha"}, ids), S_OK);
  EXPECT_EQ(ids[0], 10);
  EXPECT_EQ(TermCallbackCount(), 1);
  EXPECT_EQ(Map({u"Beta"}, ids), S_OK);
  EXPECT_EQ(TermCallbackCount(), 1) << "a loaded holder takes no lock and adds no node";
}

class TypeInfoReference : public DispatchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TypeInfoReference, HolderKeepsExactlyOne) {
  // Whether or not the description also answers for ITypeInfo2, the holder must end with one
  // reference to it, making 2 with the test's, and none to the library.
  info.offersTypeInfo2 = GetParam();
  std::vector<DISPID> ids;
  ASSERT_EQ(Map({u"Gamma"}, ids), S_OK);
  EXPECT_EQ(info.refCount, 2);
  EXPECT_EQ(library.refCount, 1);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTypeInfo2, TypeInfoReference, ::testing::Bool());

TEST_F(DispatchTest, UnreadableAttributesLeaveNoCache) {
  // GetTypeAttr fails, so no cache can be built: the name is still mapped, by the type
  // description, and the cache stays null.
  info.attributesFail = true;
  std::vector<DISPID> ids;
  EXPECT_EQ(Map({u"Beta"}, ids), S_OK);
  EXPECT_EQ(ids[0], 20);
  EXPECT_EQ(info.idsOfNamesCalls, 1);
  EXPECT_EQ(typeInfoHolder.nameCache, nullptr);
}

// Each allocation of the first load fails in turn (the cache, a name, the shutdown node):
// names are still mapped, by the type description where the cache lacks them, and
// nothing leaks.
TEST_F(DispatchTest, FirstLoadUnderFailingAllocations) {
  // Round n fails the nth allocation the first Map makes; every round must still map both names
  // and leak nothing.
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    info.idsOfNamesCalls = 0;
    FailAllocationAt(n);
    std::vector<DISPID> alpha, beta;
    HRESULT result = Map({u"Alpha"}, alpha);
    // Read before the failure is switched off: fewer than n allocations means the nth never came,
    // so this round ran with every allocation granted and is the last.
    bool reachedTheEnd = AllocationCount() < n;
    FailAllocationAt(0);
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(Map({u"Beta"}, beta), S_OK);
    EXPECT_EQ(alpha[0], 10);
    EXPECT_EQ(beta[0], 20);
    if (TermCallbackCount() == 0) {
      // No node to release it at shutdown: the holder stays loaded until the process
      // ends. Drop it here so the next round starts empty.
      ReleaseTypeInfo(&typeInfoHolder);
    }
    // The round's instance and factory are released and the module detached by hand, so the next
    // round's first Map loads a fresh holder.
    dispatch->Release();
    dispatch = nullptr;
    factory->Release();
    factory = nullptr;
    Detach();
    EXPECT_EQ(info.refCount, 1);
    EXPECT_EQ(LiveAllocations(), liveAtStart);
    if (reachedTheEnd) {
      EXPECT_EQ(info.idsOfNamesCalls, 0) << "with memory to spare both names come from the cache";
      Attach();
      break;
    }
    Attach();
    liveAtStart = LiveAllocations();
    factory = GetFactory();
    void* created = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &created), S_OK);
    dispatch = static_cast<IDispatch*>(created);
  }
  // Set again after the last Attach so that TearDown, which releases this factory, compares
  // against the state the loop left.
  liveAtStart = LiveAllocations();
  factory = GetFactory();
}

TEST_F(DispatchTest, RacingFirstCallsLoadOnce) {
  constexpr int threadCount = 8;
  // A 30 ms pause inside each load keeps the first loader busy while the other threads arrive, so
  // that they meet it.
  FakeRegistration::delay = std::chrono::milliseconds(30);
  std::vector<IDispatch*> instances;
  for (int i = 0; i < threadCount; ++i) {
    void* created = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &created), S_OK);
    instances.push_back(static_cast<IDispatch*>(created));
  }
  std::barrier start(threadCount);
  std::vector<HRESULT> results(threadCount, E_FAIL);
  std::vector<DISPID> ids(threadCount, notWritten);
  std::vector<std::thread> threads;
  for (int i = 0; i < threadCount; ++i) {
    threads.emplace_back([&, i] {
      LPOLESTR name = const_cast<LPOLESTR>(OLESTR("Beta"));
      start.arrive_and_wait();
      results[i] = instances[i]->GetIDsOfNames(IID_NULL, &name, 1, 0, &ids[i]);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < threadCount; ++i) {
    EXPECT_EQ(results[i], S_OK);
    EXPECT_EQ(ids[i], 20);
  }
  EXPECT_EQ(FakeRegistration::loads, 1);
  // However many threads reached the lock before the load was published, one node.
  EXPECT_EQ(TermCallbackCount(), 1);
  for (IDispatch* instance : instances) instance->Release();
}

// An outer object that answers no interface and never frees itself; its count starts at 1 so each
// reference the aggregated instance takes or drops on it can be seen.
struct PassiveOuter : IUnknown {
  LONG refCount = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refCount); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refCount); }
};

// The member runs on the very interface pointer Invoke was called through, with every
// argument passed on as it came and the type description's result returned unchanged.
TEST_F(DispatchTest, InvokeRunsOnTheCallingFace) {
  PassiveOuter outer;
  void* own = nullptr;
  // The aggregated instance is asked for IID_IUnknown and answers with its own face, the one an
  // outer object keeps.
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &own), S_OK);
  void* delegating = nullptr;
  // IDispatch from the own face is the delegating face, whose reference lands on outer rather than
  // on the instance.
  ASSERT_EQ(static_cast<IUnknown*>(own)->QueryInterface(IID_IDispatch, &delegating), S_OK);

  for (IDispatch* face : {dispatch, static_cast<IDispatch*>(delegating)}) {
    DISPPARAMS params{};
    VARIANT result{};
    EXCEPINFO exception{};
    UINT argumentError = 0;
    EXPECT_EQ(face->Invoke(20, IID_NULL, 0, DISPATCH_PROPERTYGET, &params, &result, &exception, &argumentError),
              S_OK);
    EXPECT_EQ(info.invokedInstance, static_cast<void*>(face));
    EXPECT_EQ(info.invokedMember, 20);
    EXPECT_EQ(info.invokedFlags, DISPATCH_PROPERTYGET);
    EXPECT_EQ(info.invokedParams, &params);
    EXPECT_EQ(info.invokedResult, &result);
    EXPECT_EQ(info.invokedException, &exception);
    EXPECT_EQ(info.invokedArgumentError, &argumentError);
    // Member 99 is none of the description's, and its DISP_E_MEMBERNOTFOUND must come back
    // unchanged.
    EXPECT_EQ(face->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
  }
  EXPECT_NE(info.invokedInstance, own) << "an aggregated instance runs with its outer object's identity";
  EXPECT_EQ(FakeRegistration::loads, 1);

  static_cast<IUnknown*>(delegating)->Release();
  static_cast<IUnknown*>(own)->Release();
  // Releasing the delegating face gave back the reference it took on outer, and the own face's
  // release freed the instance.
  EXPECT_EQ(outer.refCount, 1);
}

}  // namespace
}  // namespace velmor::test
