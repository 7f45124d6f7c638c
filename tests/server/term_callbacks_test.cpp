// The routines run at shutdown: newest first, each node once, duplicates included, after
// the cached class object has gone.
#include <vector>

#include "tests/server/module_fixture.h"

namespace velmor::test {
namespace {

std::vector<int> ran;
bool factoryGoneWhenRun = false;

void Record(void* argument) {
  ran.push_back(*static_cast<int*>(argument));
  factoryGoneWhenRun = objectMap[0].classObject == nullptr;
}

TEST_F(ModuleTest, TermCallbacksRunNewestFirstAndDuplicatesTwice) {
  static int one = 1, two = 2, three = 3;
  ran.clear();
  GetFactory()->Release();
  for (int* argument : {&one, &two, &three, &two}) {
    ASSERT_EQ(AddTermCallback(&serverModule, Record, argument), S_OK);
  }
  long live = velmor::host::test_hooks::LiveAllocations();
  Detach();
  EXPECT_EQ(ran, (std::vector<int>{2, 3, 2, 1}));
  EXPECT_TRUE(factoryGoneWhenRun);
  EXPECT_EQ(serverModule.termCallbacks, nullptr);
  // Four nodes and the factory.
  EXPECT_EQ(velmor::host::test_hooks::LiveAllocations(), live - 5);
}

}  // namespace
}  // namespace velmor::test
