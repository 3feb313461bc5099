/*
 * Tests the EventStream contract. Events come out in the order they were sent. Send is refused
 * with ErrStreamClosed after Close. A full stream blocks Send until a Receive makes room, the
 * context is cancelled or the stream is closed. Receive drains what is queued and then returns
 * empty.
 */
#include "install/event.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velko::install {
namespace {

Event ev(const std::string& id) {
  Event e;
  e.ID = id;
  return e;
}

TEST(EventStream, KeepsOrderAndEndsAfterCloseAndDrain) {
  EventStream s(4);
  ASSERT_FALSE(s.Send(core::Background(), ev("a")));
  ASSERT_FALSE(s.Send(core::Background(), ev("b")));
  s.Close();
  // A refused send does not drop the events already queued.
  EXPECT_TRUE(core::Is(s.Send(core::Background(), ev("c")), ErrStreamClosed));
  EXPECT_EQ(s.Receive()->ID, "a");
  EXPECT_EQ(s.Receive()->ID, "b");
  EXPECT_FALSE(s.Receive().has_value());
}

TEST(EventStream, FullStreamBlocksTheSenderUntilRoomOrCancel) {
  EventStream s(1);
  ASSERT_FALSE(s.Send(core::Background(), ev("first")));

  // Room made by the consumer lets the blocked sender through.
  auto blocked = std::async(std::launch::async, [&] { return s.Send(core::Background(), ev("second")); });
  EXPECT_EQ(s.Receive()->ID, "first");
  EXPECT_FALSE(blocked.get());

  // A cancelled context releases a sender that waits for room.
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // The lambda holds its own copy of the context.
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return s.Send(c, ev("third")); });
  cancel();
  EXPECT_TRUE(core::Is(waiting.get(), core::ErrCanceled));
  // The cancelled "third" was never queued, so "second" comes next.
  EXPECT_EQ(s.Receive()->ID, "second");

  // So does closing the stream.
  ASSERT_FALSE(s.Send(core::Background(), ev("fourth")));
  auto closing = std::async(std::launch::async, [&] { return s.Send(core::Background(), ev("fifth")); });
  s.Close();
  EXPECT_TRUE(core::Is(closing.get(), ErrStreamClosed));
}

TEST(EventStream, NoRoomAtAll) {
  // With capacity 0, a cancelled context makes Send return ErrCanceled instead of blocking
  // forever.
  EventStream s(0);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  EXPECT_TRUE(core::Is(s.Send(ctx, ev("x")), core::ErrCanceled));
  s.Close();
  EXPECT_FALSE(s.Receive().has_value());
}

}  // namespace
}  // namespace velko::install
