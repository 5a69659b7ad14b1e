// The channel list: numbering, refusal, order and unlinking.
#include <gtest/gtest.h>

#include "streamcore/live/live_reader_list.h"

namespace {

// Checks the channel list with a stub channel whose destructor bumps a shared counter, so a test
// can tell a channel the list destroyed from one it handed back. The fixture's add() numbers a
// channel, offers it to the list and keeps a raw pointer, good only while the list holds the
// channel. The counter is declared before the list and so outlives it.
struct Counted : live::LiveChannel {
  explicit Counted(int* deletions) : deletions(deletions) {}
  ~Counted() override { ++*deletions; }
  streamcore::MediaDataRec& rec() override { return record; }
  void collectSockets(live::SocketSet&, live::SocketSet&, bool) override {}
  bool receive(const live::SocketSet&, const live::SocketSet&) override { return false; }
  int* deletions;
  streamcore::MediaDataRec record;
};

class LiveListTest : public ::testing::Test {
 protected:
  live::LiveChannel* add(int number, bool expectAdded = true) {
    std::unique_ptr<live::LiveChannel> c = std::make_unique<Counted>(&deletions);
    c->nListNumber = number;
    live::LiveChannel* raw = c.get();
    EXPECT_EQ(list.Add(c), expectAdded) << number;
    EXPECT_EQ(c == nullptr, expectAdded);  // a refused channel is handed back
    return expectAdded ? raw : nullptr;
  }
  int deletions = 0;
  live::LiveReaderList list;
};

TEST_F(LiveListTest, NumberZeroTakesTheFirstFreeNumber) {
  EXPECT_EQ(add(0)->nListNumber, 1);
  add(3);
  EXPECT_EQ(add(0)->nListNumber, 2);
  int free = 0;
  ASSERT_TRUE(list.GetFreeNumber(&free));
  EXPECT_EQ(free, 4);
  for (int bad : {-1, 257}) {
    int n = bad;
    EXPECT_FALSE(list.GetFreeNumber(&n));
  }
}

TEST_F(LiveListTest, RefusesTakenNumbersOutOfRangeAndThe257th) {
  add(7);
  add(7, false);
  add(257, false);
  add(-2, false);
  // With 7 taken, 255 automatic numbers fill the rest of 1 to 256.
  for (int i = 0; i < 255; ++i) add(0);
  EXPECT_EQ(list.total(), 256u);
  int n = 0;
  EXPECT_FALSE(list.GetFreeNumber(&n));
  add(0, false);
  // Refused were the second 7, 257, -2 and the add to the full list; each died with the unique_ptr
  // in add().
  EXPECT_EQ(deletions, 4);  // only the refused ones, which went back to their holder
}

TEST_F(LiveListTest, NewChannelsGoSecondAndRemovalRelinks) {
  live::LiveChannel* a = add(1);
  live::LiveChannel* b = add(2);
  live::LiveChannel* c = add(3);
  // Order: a (head), c, b.
  EXPECT_EQ(list.head(), a);
  EXPECT_EQ(a->pNext, c);
  EXPECT_EQ(c->pNext, b);
  EXPECT_EQ(b->pNext, nullptr);

  ASSERT_TRUE(list.Remove(a));
  EXPECT_EQ(list.head(), c);
  EXPECT_EQ(c->pPrev, nullptr);
  EXPECT_EQ(list.Find(1), nullptr);
  EXPECT_EQ(list.Find(3), c);
  EXPECT_EQ(deletions, 1);

  // b is the tail, so c, already the head, must end up with no neighbour on either side.
  ASSERT_TRUE(list.Remove(b));
  EXPECT_EQ(c->pNext, nullptr);
  EXPECT_EQ(list.total(), 1u);
  EXPECT_FALSE(list.Remove(nullptr));
  EXPECT_EQ(list.Find(0), nullptr);
  EXPECT_EQ(list.Find(300), nullptr);

  list.RemoveAll();
  EXPECT_EQ(list.total(), 0u);
  EXPECT_EQ(list.head(), nullptr);
  // a and b were destroyed by their removals, c by RemoveAll.
  EXPECT_EQ(deletions, 3);
}

}  // namespace
