// The shared owners: a resource handed from owner to owner is let go exactly once, by
// whichever owner holds it last.
#include <gtest/gtest.h>

#include <utility>

#include "platform/host/testing.h"
#include "platform/owners.h"

namespace {

// Counts its references, so that a release too many or too few shows.
struct CountedObject : IUnknown {
  LONG references = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++references); }
  ULONG STDMETHODCALLTYPE Release() override { return ULONG(--references); }
};

HKEY OpenedKey() {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "OwnersTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  return key;
}

// A handle already closed is refused by the registry, which tells a closed key from an open one.
bool IsOpen(HKEY key) {
  DWORD subKeys = 0;
  return RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr) == ERROR_SUCCESS;
}

TEST(Owners, AKeyMovedBetweenOwnersIsClosedOnceByTheLastOwner) {
  velmor::host::test_hooks::ResetRegistry();
  HKEY raw = OpenedKey();
  {
    velmor::UniqueKey first(raw);
    velmor::UniqueKey second(std::move(first));
    EXPECT_FALSE(first);
    velmor::UniqueKey third;
    third = std::move(second);
    EXPECT_EQ(third.Get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  // An explicit close reports the platform's answer, and then the owner holds nothing.
  velmor::UniqueKey key(OpenedKey());
  EXPECT_EQ(key.Close(), ERROR_SUCCESS);
  EXPECT_EQ(key.Close(), ERROR_SUCCESS);
  EXPECT_FALSE(key);
}

TEST(Owners, AnInterfaceReferenceIsReleasedOnceWhateverPathItTakes) {
  struct Case {
    const char* name;
    void (*use)(CountedObject& object);
    LONG referencesLeft;
  };
  const Case cases[] = {
      {"dropped at scope end", [](CountedObject& o) { velmor::ComPtr<IUnknown> p(&o); }, 0},
      {"moved by construction",
       [](CountedObject& o) {
         velmor::ComPtr<IUnknown> p(&o);
         velmor::ComPtr<IUnknown> q(std::move(p));
       },
       0},
      {"moved onto an owner holding another",
       [](CountedObject& o) {
         CountedObject other;
         velmor::ComPtr<IUnknown> p(&o);
         velmor::ComPtr<IUnknown> q(&other);
         q = std::move(p);
         EXPECT_EQ(other.references, 0);
       },
       0},
      {"detached", [](CountedObject& o) { velmor::ComPtr<IUnknown> p(&o); (void)p.Detach(); }, 1},
      {"out parameter over a held one",
       [](CountedObject& o) {
         velmor::ComPtr<IUnknown> p(&o);
         *p.Out() = nullptr;
       },
       0},
  };
  for (const Case& c : cases) {
    CountedObject object;
    c.use(object);
    EXPECT_EQ(object.references, c.referencesLeft) << c.name;
  }
}

// A VARIANT's interface is released by the owner that holds it last, and not by one whose
// content was handed on.
TEST(Owners, AVariantLetsGoOfWhatItHoldsOnce) {
  CountedObject object;  // its one reference is the VARIANT's
  {
    velmor::UniqueVariant held;
    V_VT(held.Get()) = VT_UNKNOWN;
    V_UNKNOWN(held.Get()) = &object;
    velmor::UniqueVariant moved(std::move(held));
    EXPECT_EQ(V_VT(held.Get()), VT_EMPTY);
    velmor::UniqueVariant other;
    other = std::move(moved);
    EXPECT_EQ(object.references, 1);
  }
  EXPECT_EQ(object.references, 0);

  CountedObject handedOn;
  velmor::UniqueVariant kept;
  V_VT(kept.Get()) = VT_UNKNOWN;
  V_UNKNOWN(kept.Get()) = &handedOn;
  VARIANT handed = kept.Detach();
  kept.Reset();
  EXPECT_EQ(handedOn.references, 1);
  EXPECT_EQ(VariantClear(&handed), S_OK);
  EXPECT_EQ(handedOn.references, 0);
}

TEST(Owners, TaskMemoryIsFreedByItsLastOwner) {
  const long before = velmor::host::test_hooks::LiveAllocations();
  {
    velmor::UniqueTaskMemory<char> block = velmor::AllocateTaskMemory<char>(16);
    ASSERT_TRUE(block);
    velmor::UniqueTaskMemory<char> moved(std::move(block));
    EXPECT_EQ(velmor::host::test_hooks::LiveAllocations(), before + 1);
  }
  EXPECT_EQ(velmor::host::test_hooks::LiveAllocations(), before);
}

// Custom data as GetAllCustData fills it: an array from the task allocator whose values may
// hold references of their own.
TEST(Owners, CustomDataGivesBackItsValuesAndItsArray) {
  const long before = velmor::host::test_hooks::LiveAllocations();
  CountedObject object;  // its one reference is the item's
  {
    velmor::CustDataHolder custom;
    CUSTDATA* data = custom.Get();
    data->prgCustData = static_cast<CUSTDATAITEM*>(CoTaskMemAlloc(sizeof(CUSTDATAITEM)));
    ASSERT_NE(data->prgCustData, nullptr);
    data->cCustData = 1;
    VariantInit(&data->prgCustData[0].varValue);
    V_VT(&data->prgCustData[0].varValue) = VT_UNKNOWN;
    V_UNKNOWN(&data->prgCustData[0].varValue) = &object;
    EXPECT_EQ((*custom).cCustData, 1u);
  }
  EXPECT_EQ(object.references, 0);
  EXPECT_EQ(velmor::host::test_hooks::LiveAllocations(), before);
}

}  // namespace
