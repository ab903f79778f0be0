/*
 * Checks the channel both with racing threads and with steps on a single thread. The first tests
 * use Channel directly for delivery, draining, refusal, cancellation and closing; the last two go
 * through make_channel to see that dropped handles close it. Blocking cases first bring the
 * channel into a state where the call has to wait, then end that wait from a helper thread or by a
 * short deadline.
 */
#include "foundation/core/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace qm::core {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
    // Four slots against 2000 values, so producers can run into a full channel and have to wait.
    Channel<int> ch(4);
    constexpr int kProducers = 4, kPerProducer = 500;
    std::vector<std::thread> threads;
    std::mutex m;
    std::vector<int> got;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            // Each producer sends its own range, for example producer 2 sends 1000 to 1499, so
            // together they cover 0 to 1999 with no value twice.
            for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send(p * kPerProducer + i, CancelToken::never()));
        });
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c)
        consumers.emplace_back([&] {
            for (;;) {
                // The deadline turns a lost wake-up into a failed check on the error, where an
                // endless wait would hang the test.
                auto v = ch.recv(CancelToken::never(), CancelToken::deadline_after(10s));
                if (!v) {
                    EXPECT_EQ(v.error(), WaitError::Closed);
                    return;
                }
                std::lock_guard g(m);
                got.push_back(*v);
            }
        });
    // The order matters: closing before the producers are joined could refuse values still being
    // sent, and joining the consumers before closing would leave them waiting for an end that has
    // not come.
    for (auto& t : threads) t.join();
    ch.close();
    for (auto& t : consumers) t.join();
    // Arrival order differs between runs, so the values are sorted first. Comparing with the full
    // sequence then shows lost values as well as duplicates.
    std::sort(got.begin(), got.end());
    std::vector<int> want(kProducers * kPerProducer);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want);
}

TEST(Channel, ReceiversDrainAfterClose) {
    // A move-only element type also proves that values pass through, and come back from a refused
    // send, without being copied.
    Channel<std::unique_ptr<int>> ch;
    ASSERT_TRUE(ch.try_send(std::make_unique<int>(1)));
    ASSERT_TRUE(ch.try_send(std::make_unique<int>(2)));
    ch.close();
    auto refused = ch.send(std::make_unique<int>(3), CancelToken::never());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SendErrorKind::Closed);
    EXPECT_EQ(*refused.error().value, 3);  // handed back
    EXPECT_EQ(**ch.recv(CancelToken::never()), 1);
    EXPECT_EQ(**ch.try_recv(), 2);
    EXPECT_EQ(ch.recv(CancelToken::never()).error(), WaitError::Closed);
}

TEST(Channel, TrySendOnAFullChannelReturnsTheValue) {
    Channel<std::string> ch(1);
    ASSERT_TRUE(ch.try_send("a"));
    auto r = ch.try_send("b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SendErrorKind::Full);
    EXPECT_EQ(r.error().value, "b");
    // The slot is still taken by "a", so this send can only wait out its 2 ms.
    auto timed = ch.send("c", CancelToken::never(), CancelToken::deadline_after(2ms));
    EXPECT_EQ(timed.error().kind, SendErrorKind::TimedOut);
    EXPECT_EQ(timed.error().value, "c");
}

TEST(Channel, BlockedSendAndRecvHonourCancellation) {
    Channel<int> ch(1);
    ASSERT_TRUE(ch.try_send(1));
    CancelToken t;
    std::thread c([&] {
        std::this_thread::sleep_for(3ms);
        t.cancel();
    });
    auto s = ch.send(2, t);
    c.join();
    EXPECT_EQ(s.error().kind, SendErrorKind::Cancelled);
    // Only 1 was queued, as the cancelled 2 never went in. Taking it empties the channel, so the
    // recv below has to wait as well.
    EXPECT_EQ(*ch.try_recv(), 1);

    CancelToken t2;
    std::thread c2([&] {
        std::this_thread::sleep_for(3ms);
        t2.cancel();
    });
    EXPECT_EQ(ch.recv(t2).error(), WaitError::Cancelled);
    c2.join();
    EXPECT_EQ(ch.recv(CancelToken::never(), CancelToken::deadline_after(2ms)).error(), WaitError::TimedOut);
}

TEST(Channel, CloseWakesBlockedSenders) {
    Channel<int> ch(1);
    ASSERT_TRUE(ch.try_send(1));
    std::thread closer([&] {
        std::this_thread::sleep_for(2ms);
        ch.close();
    });
    // The result is Closed whether close() comes during the wait or before send has started.
    auto r = ch.send(2, CancelToken::never());
    closer.join();
    EXPECT_EQ(r.error().kind, SendErrorKind::Closed);
}

TEST(Channel, DroppingTheLastSenderEndsTheReceiver) {
    // The sender is moved into the thread, so this scope keeps no live sending handle that would
    // hold the channel open.
    auto [tx, rx] = make_channel<int>(0);
    std::thread producer([tx = std::move(tx)]() mutable {
        Sender<int> copy = tx;
        ASSERT_TRUE(copy.send(1, CancelToken::never()));
        ASSERT_TRUE(tx.send(2, CancelToken::never()));
    });  // both handles die with the thread's lambda
    EXPECT_EQ(*rx.recv(CancelToken::never(), CancelToken::deadline_after(10s)), 1);
    EXPECT_EQ(*rx.recv(CancelToken::never(), CancelToken::deadline_after(10s)), 2);
    producer.join();
    // After the join both sending handles are gone and both items were taken, so the receiver sees
    // the closure and not a timeout.
    EXPECT_EQ(rx.recv(CancelToken::never(), CancelToken::deadline_after(10s)).error(), WaitError::Closed);
}

TEST(Channel, DroppingTheReceiverRefusesSenders) {
    auto pair = make_channel<int>(0);
    Sender<int> tx = pair.first;
    // Assigning empty handles drops the only receiver. tx still keeps the sending side alive, so
    // the closure must come from the receiving side.
    pair = {};
    auto r = tx.send(1, CancelToken::never());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SendErrorKind::Closed);
}

}  // namespace
}  // namespace qm::core
