// The class's instances: the standalone object's single face, and the aggregated object's
// own and delegating faces beside a small outer object.
#include "server/class_instance.h"
#include "tests/server/module_fixture.h"

namespace velmor::test {
namespace {

// An outer object that aggregates the class. It answers IUnknown with itself and, when
// `answersTypeLib` is set, stands in for one interface of its own (IID_ITypeLib); every
// other IID it refuses, as an outer object that leaves them to its inner object would.
// With `refusesAll` it refuses even IUnknown.
struct TestOuter : IUnknown {
  LONG refCount = 1;
  bool answersTypeLib = true;
  bool refusesAll = false;
  int queries = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    ++queries;
    *object = nullptr;
    if (!refusesAll && (IsEqualGUID(iid, IID_IUnknown) || (answersTypeLib && IsEqualGUID(iid, IID_ITypeLib)))) {
      *object = this;
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refCount); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refCount); }
};

class InstanceTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    factory = GetFactory();
  }
  void TearDown() override {
    if (factory != nullptr) factory->Release();
    EXPECT_EQ(LockCount(), 0) << "an instance was left alive";
    ModuleTest::TearDown();
  }
  IUnknown* CreateAggregated() {
    void* own = nullptr;
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &own), S_OK);
    return static_cast<IUnknown*>(own);
  }
  // The new count, read by a balanced AddRef/Release pair.
  static ULONG CountOf(IUnknown* face) {
    face->AddRef();
    return face->Release();
  }

  IClassFactory* factory = nullptr;
  TestOuter outer;
};

TEST_F(InstanceTest, StandaloneAnswersItsThreeInterfacesWithOnePointer) {
  void* created = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &created), S_OK);
  IUnknown* instance = static_cast<IUnknown*>(created);
  EXPECT_EQ(CountOf(instance), 1u);
  EXPECT_EQ(LockCount(), 2);

  for (const IID* iid : {&IID_IUnknown, &IID_INIVO_VELMOR, &IID_IDispatch}) {
    void* answer = untouched;
    EXPECT_EQ(instance->QueryInterface(*iid, &answer), S_OK);
    EXPECT_EQ(answer, created);
    EXPECT_EQ(CountOf(instance), 2u);
    instance->Release();
  }
  void* refused = untouched;
  EXPECT_EQ(instance->QueryInterface(IID_IClassFactory, &refused), E_NOINTERFACE);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(instance->QueryInterface(IID_IDispatch, nullptr), E_POINTER);

  EXPECT_EQ(instance->AddRef(), 2u);
  EXPECT_EQ(instance->Release(), 1u);
  EXPECT_EQ(instance->Release(), 0u);
  EXPECT_EQ(LockCount(), 1);
}

TEST_F(InstanceTest, AggregatedOwnFaceHandsOutTheDelegatingFace) {
  IUnknown* own = CreateAggregated();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(CountOf(own), 1u);
  EXPECT_EQ(outer.refCount, 1) << "the inner object holds no reference on its outer";
  EXPECT_EQ(LockCount(), 2);

  void* unknown = nullptr;
  EXPECT_EQ(own->QueryInterface(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(unknown, static_cast<void*>(own));
  EXPECT_EQ(own->Release(), 1u);

  void* delegating = nullptr;
  ASSERT_EQ(own->QueryInterface(IID_INIVO_VELMOR, &delegating), S_OK);
  EXPECT_NE(delegating, static_cast<void*>(own));
  EXPECT_EQ(outer.refCount, 2) << "the reference goes to the outer object";
  EXPECT_EQ(CountOf(own), 1u);
  void* dispatch = nullptr;
  ASSERT_EQ(own->QueryInterface(IID_IDispatch, &dispatch), S_OK);
  EXPECT_EQ(dispatch, delegating);
  void* refused = untouched;
  EXPECT_EQ(own->QueryInterface(IID_IClassFactory, &refused), E_NOINTERFACE);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(own->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  // The delegating face counts on the outer object and leaves the inner count alone.
  IUnknown* face = static_cast<IUnknown*>(delegating);
  EXPECT_EQ(face->AddRef(), 4u);
  EXPECT_EQ(face->Release(), 3u);
  EXPECT_EQ(CountOf(own), 1u);
  face->Release();
  face->Release();
  EXPECT_EQ(outer.refCount, 1);

  EXPECT_EQ(own->Release(), 0u);
  EXPECT_EQ(outer.refCount, 1) << "freeing the inner object must not release its outer";
  EXPECT_EQ(LockCount(), 1);
}

// A creation query that fails destroys the new object at once: its result comes back, the
// out pointer holds nothing, and the module lock count and the allocator are as before.
TEST_F(InstanceTest, FailedCreationQueryDestroysTheObject) {
  struct Case {
    const char* what;
    bool aggregated;
    const IID* iid;
    bool nullOut;
    HRESULT expected;
  } cases[] = {
      {"standalone, foreign IID", false, &IID_IClassFactory, false, E_NOINTERFACE},
      {"standalone, null out pointer", false, &IID_IDispatch, true, E_POINTER},
      {"aggregated, foreign IID", true, &IID_IClassFactory, false, E_NOINTERFACE},
      {"aggregated, null out pointer", true, &IID_IUnknown, true, E_POINTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LONG lockBefore = LockCount();
    long liveBefore = velmor::host::test_hooks::LiveAllocations();
    void* object = untouched;
    void** out = c.nullOut ? nullptr : &object;
    HRESULT result = c.aggregated ? ::CreateAggregated(&outer, *c.iid, out) : CreateStandalone(nullptr, *c.iid, out);
    EXPECT_EQ(result, c.expected);
    if (!c.nullOut) {
      EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(LockCount(), lockBefore);
    EXPECT_EQ(velmor::host::test_hooks::LiveAllocations(), liveBefore);
    EXPECT_EQ(outer.refCount, 1);
  }
}

struct DelegationCase {
  const char* what;
  bool outerRefusesAll;
  const IID* iid;
  HRESULT expected;
  enum { Outer,
         Delegating,
         None } answer;
};

class DelegatingQuery : public InstanceTest, public ::testing::WithParamInterface<DelegationCase> {};

// Whatever the outer object answers wins; what it refuses, the delegating face answers
// for the class's own interfaces.
TEST_P(DelegatingQuery, AsksTheOuterObjectFirst) {
  const DelegationCase& c = GetParam();
  IUnknown* own = CreateAggregated();
  void* delegating = nullptr;
  ASSERT_EQ(own->QueryInterface(IID_IDispatch, &delegating), S_OK);
  outer.refusesAll = c.outerRefusesAll;
  outer.queries = 0;
  LONG outerCount = outer.refCount;

  void* answer = untouched;
  EXPECT_EQ(static_cast<IUnknown*>(delegating)->QueryInterface(*c.iid, &answer), c.expected);
  EXPECT_EQ(outer.queries, 1);
  switch (c.answer) {
    case DelegationCase::Outer: EXPECT_EQ(answer, static_cast<void*>(&outer)); break;
    case DelegationCase::Delegating: EXPECT_EQ(answer, delegating); break;
    case DelegationCase::None: EXPECT_EQ(answer, nullptr); break;
  }
  EXPECT_EQ(outer.refCount, outerCount + (c.expected == S_OK ? 1 : 0));
  EXPECT_EQ(CountOf(own), 1u);

  if (answer != nullptr) static_cast<IUnknown*>(answer)->Release();
  static_cast<IUnknown*>(delegating)->Release();
  own->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DelegatingQuery,
    ::testing::Values(
        DelegationCase{"OuterUnknown", false, &IID_IUnknown, S_OK, DelegationCase::Outer},
        DelegationCase{"OuterOwnInterface", false, &IID_ITypeLib, S_OK, DelegationCase::Outer},
        DelegationCase{"DispatchLeftToInner", false, &IID_IDispatch, S_OK, DelegationCase::Delegating},
        DelegationCase{"InterfaceLeftToInner", false, &IID_INIVO_VELMOR, S_OK, DelegationCase::Delegating},
        DelegationCase{"NobodyOffersIt", false, &IID_IClassFactory, E_NOINTERFACE, DelegationCase::None},
        DelegationCase{"OuterRefusesUnknown", true, &IID_IUnknown, S_OK, DelegationCase::Delegating},
        DelegationCase{"OuterRefusesItsOwn", true, &IID_ITypeLib, E_NOINTERFACE, DelegationCase::None}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace velmor::test
