// The queues between the UI and the service link: order across threads,
// closed ends and the wake-up of a sleeping receiver.
#include "dbus/dbus_channel.hh"
#include "test_support.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace murmel;

TEST(Channel, KeepsOrderAcrossThreads)
{
    auto [sender, receiver] = make_channel<int>();
    constexpr int count = 20'000;
    std::thread producer{[s = sender] {
        for (int i = 0; i < count; ++i)
            s.send(i);
    }};
    std::vector<int> received;
    // A lost value fails here rather than at meson's time-out.
    const auto deadline = std::chrono::steady_clock::now() + testing_support::scaled_limit(std::chrono::seconds{10});
    while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
        if (auto value = receiver.try_receive())
            received.push_back(*value);
        else
            std::this_thread::yield();
    }
    producer.join();
    ASSERT_EQ(received.size(), std::size_t{count});
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(received[i], i);
    EXPECT_FALSE(receiver.try_receive());
}

TEST(Channel, DisconnectedOnlyWhenEverySenderIsGoneAndDrained)
{
    auto [sender, receiver] = make_channel<std::string>();
    std::optional<Sender<std::string>> clone{sender};
    sender.send("a");
    { Sender<std::string> dropped = std::move(sender); }
    EXPECT_FALSE(receiver.disconnected());   // the clone is alive, and "a" waits
    clone.reset();
    EXPECT_FALSE(receiver.disconnected());   // "a" still waits
    EXPECT_EQ(receiver.try_receive(), "a");
    EXPECT_TRUE(receiver.disconnected());
}

TEST(Channel, SendAfterReceiverIsGoneIsDropped)
{
    auto [sender, receiver] = make_channel<int>();
    EXPECT_TRUE(sender.send(1));
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(2));
}

TEST(Channel, WakesOnSendAndOnLastSenderGone)
{
    auto [sender, receiver] = make_channel<int>();
    std::atomic<int> wakes{0};
    receiver.set_wake([&wakes] { ++wakes; });
    sender.send(1);
    sender.send(2);
    EXPECT_EQ(wakes, 2);
    { Sender<int> clone = sender; }
    EXPECT_EQ(wakes, 2);                     // another sender is still there
    { auto last = std::move(sender); }
    EXPECT_EQ(wakes, 3);
}

// Every way the last sender can go after the receiver: each one frees the
// queue, and must have let go of the queue's lock before it does. Run with a
// fixed MALLOC_PERTURB_ (see meson.build), so that an unlock of freed memory
// aborts every time, and under AddressSanitizer, which reports it.
TEST(ChannelRelease, LastSenderFreesTheQueueAfterUnlocking)
{
    using Release = void (*)(Sender<int>&&, const Sender<int>&);
    const struct {
        const char* how;
        Release release;
    } cases[] = {
        {"destroyed", [](Sender<int>&& last, const Sender<int>&) { Sender<int> gone = std::move(last); }},
        {"copy-assigned over",
         [](Sender<int>&& last, const Sender<int>& other) {
             Sender<int> gone = std::move(last);
             gone = other;
         }},
        {"move-assigned over",
         [](Sender<int>&& last, const Sender<int>& other) {
             Sender<int> gone = std::move(last);
             Sender<int> replacement = other;
             gone = std::move(replacement);
         }},
    };
    auto [other_sender, other_receiver] = make_channel<int>();
    for (const auto& each : cases) {
        SCOPED_TRACE(each.how);
        auto [sender, receiver] = make_channel<int>();
        std::atomic<int> wakes{0};
        receiver.set_wake([&wakes] { ++wakes; });
        sender.send(1);
        { auto gone = std::move(receiver); }
        each.release(std::move(sender), other_sender);
        EXPECT_EQ(wakes, 1);   // the wake went with the receiver
    }
}
