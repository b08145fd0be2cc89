/*
 * Tests CEvent, an event in manual-reset or auto-reset mode. Set signals it, Reset clears it, Wait
 * reports within a timeout whether it was signalled, and WaitAny waits on a list of events. A
 * successful wait consumes an auto-reset event, while a manual-reset event stays set until Reset.
 */
#include "platform/CEvent.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace vornique;
using namespace std::chrono_literals;

TEST(CEvent, ManualResetStaysSignalledUntilReset) {
    CEvent e(CEvent::Mode::ManualReset);
    // A zero timeout turns Wait into a poll.
    EXPECT_FALSE(e.Wait(0ms));
    e.Set();
    EXPECT_TRUE(e.Wait(0ms));
    EXPECT_TRUE(e.Wait(0ms));
    e.Reset();
    EXPECT_FALSE(e.Wait(0ms));
}

TEST(CEvent, AutoResetReleasesOneWaiter) {
    CEvent e(CEvent::Mode::AutoReset);
    e.Set();
    EXPECT_TRUE(e.Wait(0ms));
    EXPECT_FALSE(e.Wait(0ms));
}

TEST(CEvent, PulseLeavesNotSignalled) {
    // The second argument starts the event signalled; after Pulse it is unsignalled even though
    // nothing waited.
    CEvent e(CEvent::Mode::ManualReset, true);
    e.Pulse();
    EXPECT_FALSE(e.IsSet());
}

TEST(CEvent, WaitAnyReturnsFirstSignalledIndex) {
    CEvent a(CEvent::Mode::AutoReset), b(CEvent::Mode::ManualReset), c(CEvent::Mode::AutoReset);
    EXPECT_EQ(CEvent::WaitAny({&a, &b, &c}, 1ms), -1);
    c.Set();
    b.Set();
    // c was set before b, yet the result is 1: the index follows list position, not the order of
    // Set. The call consumes c's signal.
    EXPECT_EQ(CEvent::WaitAny({&a, &b, &c}, 0ms), 1);
    EXPECT_EQ(CEvent::WaitAny({&a, &c}, 0ms), 1);  // c consumed now
    EXPECT_EQ(CEvent::WaitAny({&a, &c}, 0ms), -1);
}

TEST(CEvent, WaitAnyWakesWhenAnotherThreadSets) {
    CEvent a(CEvent::Mode::AutoReset), b(CEvent::Mode::AutoReset);
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        b.Set();
    });
    // Without a timeout this blocks until the other thread sets b about 20 ms later.
    EXPECT_EQ(CEvent::WaitAny({&a, &b}), 1);
    t.join();
}

TEST(CEvent, ManyThreadsSetAndWaitWithoutLosingSignals) {
    CEvent e(CEvent::Mode::AutoReset);
    std::atomic<int> received{0};
    constexpr int kSignals = 2000;
    std::thread waiter([&] {
        while (received < kSignals) {
            if (e.Wait(100ms)) ++received;
            else break;
        }
    });
    for (int i = 0; i < kSignals; ++i) {
        while (e.IsSet()) std::this_thread::yield();
        e.Set();
    }
    waiter.join();
    EXPECT_EQ(received.load(), kSignals);
}
