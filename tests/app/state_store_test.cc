/*
 * Checks that StateStore keeps the first record placed for each type, with a second place
 * returning false. Also checks that reading a type never placed, through CADRA_STATE, dies with a
 * message naming that type.
 */
#include "host/state_store.h"

#include <gtest/gtest.h>

namespace cadra::host {
namespace {

struct Placed {
  int value = 0;
};
struct NeverPlaced {};

TEST(StateStore, FirstPlacedRecordStays) {
  StateStore store;
  EXPECT_TRUE(store.place(std::make_shared<Placed>(Placed{1})));
  EXPECT_FALSE(store.place(std::make_shared<Placed>(Placed{2})));
  EXPECT_EQ(CADRA_STATE(store, Placed)->value, 1);
}

TEST(StateStoreDeathTest, ReadingARecordNeverPlacedIsAFatalStopNamingTheType) {
  StateStore store;
  EXPECT_DEATH(CADRA_STATE(store, NeverPlaced), "NeverPlaced");
}

}  // namespace
}  // namespace cadra::host
