// Class-object lookup through DllGetClassObject, the class factory's own interface, and
// the module lock count that decides DllCanUnloadNow.
#include "server/class_instance.h"
#include "tests/server/module_fixture.h"

namespace velmor::test {
namespace {

const CLSID foreignClsid = {0x6D2C4A91, 0x3B7E, 0x4F05, {0x9C, 0x18, 0x2E, 0x7A, 0x5B, 0x0D, 0x4C, 0x64}};

struct LookupCase {
  const char* what;
  const CLSID* clsid;
  const IID* iid;
  HRESULT expected;
  bool createsFactory;  // the factory is made and cached even when the IID is refused
};

class ClassObjectLookup : public ModuleTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(ClassObjectLookup, AnswersAndCaches) {
  const LookupCase& c = GetParam();
  void* object = untouched;
  EXPECT_EQ(DllGetClassObject(*c.clsid, *c.iid, &object), c.expected);
  EXPECT_EQ(object != nullptr, c.expected == S_OK);
  EXPECT_EQ(CachedClassObject() != nullptr, c.createsFactory);
  if (object != nullptr) {
    EXPECT_EQ(object, static_cast<void*>(CachedClassObject()));
    static_cast<IUnknown*>(object)->Release();
  }
  EXPECT_EQ(LockCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClassObjectLookup,
    ::testing::Values(LookupCase{"ClassFactory", &CLSID_NIVO_VELMOR, &IID_IClassFactory, S_OK, true},
                      LookupCase{"Unknown", &CLSID_NIVO_VELMOR, &IID_IUnknown, S_OK, true},
                      LookupCase{"UnsupportedIid", &CLSID_NIVO_VELMOR, &IID_IDispatch, E_NOINTERFACE, true},
                      LookupCase{"ForeignClsid", &foreignClsid, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE,
                                 false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ModuleTest, NullOutPointerIsRefusedBeforeAnythingIsMade) {
  EXPECT_EQ(DllGetClassObject(CLSID_NIVO_VELMOR, IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(CachedClassObject(), nullptr);
}

TEST_F(ModuleTest, SecondRequestGetsTheSameFactory) {
  IClassFactory* first = GetFactory();
  IClassFactory* second = GetFactory();
  EXPECT_EQ(first, second);
  // The cache's reference, ours and the one just taken.
  EXPECT_EQ(first->AddRef(), 4u);
  EXPECT_EQ(first->Release(), 3u);
  second->Release();
  first->Release();
}

TEST_F(ModuleTest, FactoryQueryInterface) {
  IClassFactory* factory = GetFactory();
  void* unknown = untouched;
  void* classFactory = untouched;
  void* dispatch = untouched;
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, &classFactory), S_OK);
  EXPECT_EQ(unknown, classFactory);
  EXPECT_EQ(factory->QueryInterface(IID_IDispatch, &dispatch), E_NOINTERFACE);
  EXPECT_EQ(dispatch, nullptr);
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  static_cast<IUnknown*>(unknown)->Release();
  static_cast<IUnknown*>(classFactory)->Release();
  factory->Release();
}

TEST_F(ModuleTest, CreateInstanceRefusals) {
  IClassFactory* factory = GetFactory();
  IUnknown* outer = factory;  // any IUnknown stands for an outer object that is never called
  void* object = untouched;
  EXPECT_EQ(factory->CreateInstance(outer, IID_IDispatch, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, nullptr), E_POINTER);
  object = untouched;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(LockCount(), 1);  // only our hold on the factory
  factory->Release();
  EXPECT_EQ(LockCount(), 0);
}

// One client's life with the module, checking the lock count and DllCanUnloadNow at
// every step.
TEST_F(ModuleTest, LockCountFollowsFactoryInstancesAndServerLocks) {
  auto expectLock = [](LONG count) {
    EXPECT_EQ(LockCount(), count);
    EXPECT_EQ(DllCanUnloadNow(), count == 0 ? S_OK : S_FALSE);
  };
  expectLock(0);

  IClassFactory* factory = GetFactory();  // cache 1 -> 2
  expectLock(1);
  EXPECT_EQ(factory->AddRef(), 3u);
  expectLock(1);
  EXPECT_EQ(factory->Release(), 2u);
  expectLock(1);

  void* instance = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &instance), S_OK);
  expectLock(2);
  void* failed = untouched;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &failed), E_NOINTERFACE);
  expectLock(2);

  EXPECT_EQ(factory->Release(), 1u);  // 2 -> 1: only the cache holds it now
  expectLock(1);
  EXPECT_EQ(static_cast<IUnknown*>(instance)->Release(), 0u);
  expectLock(0);  // the cached factory alone does not keep the module

  factory = GetFactory();
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  expectLock(1);
  EXPECT_EQ(CachedClassObject()->AddRef(), 2u);  // LockServer leaves the factory's count alone
  CachedClassObject()->Release();
  static_cast<IClassFactory*>(CachedClassObject())->LockServer(FALSE);
  expectLock(0);

  // The count is not clamped: an unmatched unlock takes it below zero.
  static_cast<IClassFactory*>(CachedClassObject())->LockServer(FALSE);
  expectLock(-1);
}

TEST_F(ModuleTest, DetachReleasesTheCachedFactory) {
  GetFactory()->Release();
  ASSERT_NE(CachedClassObject(), nullptr);
  long live = velmor::host::test_hooks::LiveAllocations();
  Detach();
  EXPECT_EQ(CachedClassObject(), nullptr);
  EXPECT_EQ(velmor::host::test_hooks::LiveAllocations(), live - 1);
}

}  // namespace
}  // namespace velmor::test
