#include <gtest/gtest.h>

#include <thread>

#include "base/channel.hpp"
#include "base/context.hpp"

using namespace pelorin::base;

TEST(Channel, TrySendNeverWaitsAndAPendingSignalAbsorbsNewOnes) {
    Channel<int> wake(1);
    EXPECT_TRUE(wake.trySend(1));
    EXPECT_FALSE(wake.trySend(2));
    EXPECT_FALSE(wake.trySend(3));
    EXPECT_EQ(wake.tryReceive(), 1);
    EXPECT_EQ(wake.tryReceive(), std::nullopt);
}

TEST(Channel, SendWaitsForRoomAndCloseEndsReceivers) {
    Channel<int> q(2);
    ASSERT_TRUE(q.send(1));
    ASSERT_TRUE(q.send(2));
    std::jthread sender([&] { EXPECT_TRUE(q.send(3)); });
    EXPECT_EQ(q.receive(), 1);
    sender.join();
    EXPECT_EQ(q.receive(), 2);
    EXPECT_EQ(q.receive(), 3);
    std::jthread closer([&] { q.close(); });
    EXPECT_EQ(q.receive(), std::nullopt);
    EXPECT_FALSE(q.trySend(4));
}

TEST(Channel, ReceiveStopsWithItsToken) {
    Channel<int> q(1);
    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_EQ(q.receive(stop.get_token()), std::nullopt);
}

TEST(Context, CancelWakesWaitersAndRunsCallbacksOnce) {
    Context ctx;
    int calls = 0;
    OnCancel cb(ctx.token(), [&] { ++calls; });
    EXPECT_FALSE(ctx.waitFor(std::chrono::milliseconds(1)));
    std::jthread t([ctx] { ctx.cancel(); });
    ctx.wait();
    t.join();
    ctx.cancel();
    EXPECT_TRUE(ctx.cancelled());
    EXPECT_EQ(calls, 1);
    // A callback registered after the cancel runs at once.
    OnCancel late(ctx.token(), [&] { ++calls; });
    EXPECT_EQ(calls, 2);
}
