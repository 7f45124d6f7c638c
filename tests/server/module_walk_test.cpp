// The module operations over an object map of the test's own: which rows a class-object
// request passes over, what a failing creator leaves behind, and the order in which
// shutdown takes things down.
#include <string>
#include <vector>

#include "server/class_factory.h"
#include "tests/server/module_fixture.h"

namespace velmor::test {
namespace {

std::vector<std::string> events;

const CLSID wantedClsid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// A class object that records its last release.
struct RecordingObject : IUnknown {
  LONG refCount = 0;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refCount); }
  ULONG STDMETHODCALLTYPE Release() override {
    if (--refCount == 0) events.push_back("released");
    return static_cast<ULONG>(refCount);
  }
};

RecordingObject classObject;
HRESULT creatorResult = S_OK;

HRESULT RecordingCreator(CreatorRoutine, REFIID iid, void** object) {
  events.push_back("created");
  if (FAILED(creatorResult)) return creatorResult;
  return classObject.QueryInterface(iid, object);
}

void NotifyFirst(BOOL starting) { events.push_back(starting ? "first up" : "first down"); }
void NotifySecond(BOOL starting) { events.push_back(starting ? "second up" : "second down"); }
void NotifyEnd(BOOL) { events.push_back("end row notified"); }

TEST(ModuleWalk, RequestsStartAndShutdownFollowTheMap) {
  events.clear();
  creatorResult = E_OUTOFMEMORY;
  // The first row has the class's id but no class object: it is passed over for the second.
  ObjectMapEntry map[] = {
      {&wantedClsid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, NotifyFirst},
      {&wantedClsid, nullptr, RecordingCreator, nullptr, nullptr, nullptr, nullptr, NotifySecond},
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, NotifyEnd},
  };
  ServerModule module{};
  ASSERT_EQ(Initialize(&module, map, testInstance), S_OK);
  EXPECT_EQ(events, (std::vector<std::string>{"first up", "second up"}));
  events.clear();

  // A failing creator: its result, nothing cached, and the next request tries again.
  void* object = untouched;
  EXPECT_EQ(FindClassObject(&module, wantedClsid, IID_IUnknown, &object), E_OUTOFMEMORY);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(map[1].classObject, nullptr);
  creatorResult = S_OK;
  ASSERT_EQ(FindClassObject(&module, wantedClsid, IID_IUnknown, &object), S_OK);
  EXPECT_EQ(object, static_cast<void*>(&classObject));
  EXPECT_EQ(map[1].classObject, &classObject);
  EXPECT_EQ(events, (std::vector<std::string>{"created", "created"}));
  static_cast<IUnknown*>(object)->Release();

  events.clear();
  ASSERT_EQ(AddTermCallback(
                &module, [](void*) { events.push_back("term callback"); }, nullptr),
            S_OK);
  ASSERT_EQ(Shutdown(&module), S_OK);
  EXPECT_EQ(events, (std::vector<std::string>{"first down", "released", "second down", "term callback"}));
  EXPECT_EQ(map[1].classObject, nullptr);
  EXPECT_EQ(module.termCallbacks, nullptr);
}

// The creator reports success but hands out nothing: the class is still not available.
TEST(ModuleWalk, CreatorThatMakesNothingLeavesTheClassUnavailable) {
  ObjectMapEntry map[] = {
      {&wantedClsid, nullptr, [](CreatorRoutine, REFIID, void**) { return S_OK; }, nullptr, nullptr, nullptr, nullptr,
       [](BOOL) {}},
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  ServerModule module{};
  Initialize(&module, map, testInstance);
  void* object = untouched;
  EXPECT_EQ(FindClassObject(&module, wantedClsid, IID_IUnknown, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  Shutdown(&module);
}

}  // namespace
}  // namespace velmor::test
