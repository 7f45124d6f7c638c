// The replacement map: insertion order, look-up, growth, and what running out of memory
// leaves behind.
#include "script_test_support.h"

using namespace velmor::server;

namespace velmor::test {
namespace {

using ReplacementMapTest = ScriptTest;

TEST_F(ReplacementMapTest, LooksUpFirstMatchWithoutRegardToCaseAndGrowsPastTenPairs) {
  ReplacementMap map;
  ASSERT_EQ(map.InsertPair(u"Module", u"first"), S_OK);
  ASSERT_EQ(map.InsertPair(u"MODULE", u"second"), S_OK);
  for (int i = 0; i < 20; ++i) {
    std::u16string name = u"Name" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    ASSERT_EQ(map.InsertPair(name.c_str(), u"x"), S_OK);
  }
  EXPECT_EQ(map.Count(), 22);
  EXPECT_GE(map.Capacity(), 22);
  EXPECT_EQ(std::u16string(map.LookupValue("module")), u"first");
  EXPECT_EQ(std::u16string(map.LookupValue("nameT")), u"x");
  EXPECT_EQ(map.LookupValue("Modul"), nullptr);

  LONG capacity = map.Capacity();
  EXPECT_EQ(map.RemoveAllPairs(), S_OK);
  EXPECT_EQ(map.Count(), 0);
  EXPECT_EQ(map.Capacity(), capacity);
  EXPECT_EQ(map.LookupValue("Module"), nullptr);
  EXPECT_EQ(map.InsertPair(u"Module", u"again"), S_OK);
  EXPECT_EQ(std::u16string(map.LookupValue("MODULE")), u"again");
}

// Each allocation of an insertion (the pair, its two copies, the table's growth) fails in
// turn: the insertion reports it, the pairs held before stay and work, nothing leaks.
TEST_F(ReplacementMapTest, FailedInsertionKeepsTheMapUsable) {
  long before = hooks::LiveAllocations();
  {
    ReplacementMap map;
    for (int i = 0; i < 10; ++i) {
      std::u16string name = u"N" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      ASSERT_EQ(map.InsertPair(name.c_str(), u"v"), S_OK);
    }
    ASSERT_EQ(map.Count(), map.Capacity());  // the next insertion must grow the table
    for (long failAt = 1;; ++failAt) {
      hooks::FailAllocationAt(failAt);
      HRESULT hr = map.InsertPair(u"Grown", u"value");
      hooks::FailAllocationAt(0);
      if (hr == S_OK) {
        EXPECT_EQ(failAt, 5);  // pair, name, value, table: four points that can fail
        break;
      }
      ASSERT_EQ(hr, E_OUTOFMEMORY) << failAt;
      EXPECT_EQ(map.Count(), 10);
      EXPECT_EQ(map.Capacity(), 10);
      EXPECT_EQ(map.LookupValue("Grown"), nullptr);
      EXPECT_EQ(std::u16string(map.LookupValue("n9")), u"v");
    }
    EXPECT_EQ(std::u16string(map.LookupValue("grown")), u"value");
  }
  EXPECT_EQ(hooks::LiveAllocations(), before);
}

// A map whose table could not be made at construction holds nothing and takes nothing.
TEST_F(ReplacementMapTest, MapWithoutTableRefusesEveryInsertion) {
  long before = hooks::LiveAllocations();
  {
    hooks::FailAllocationAt(1);
    ReplacementMap map;
    hooks::FailAllocationAt(0);
    EXPECT_EQ(map.Capacity(), 0);
    EXPECT_EQ(map.InsertPair(u"Module", u"path"), E_OUTOFMEMORY);
    EXPECT_EQ(map.InsertPair(u"Module", u"path"), E_OUTOFMEMORY);
    EXPECT_EQ(map.Count(), 0);
    EXPECT_EQ(map.LookupValue("Module"), nullptr);
    EXPECT_EQ(map.RemoveAllPairs(), S_OK);
  }
  EXPECT_EQ(hooks::LiveAllocations(), before);
}

}  // namespace
}  // namespace velmor::test
