/*
 * Pins down the hub's delivery rules: who receives an event, in what order, and how changes to the
 * listener list act while an emit is under way. Listeners mostly append to local vectors, so a run
 * can be compared as one ordered log; the threaded test counts with an atomic instead. Tests that
 * subscribe use a hub of their own, which keeps the process-wide one free of their listeners.
 */
#include "foundation/commands/event_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qm::commands {
namespace {

TEST(EventHubTest, EveryListenerGetsNameAndPayloadUntilItUnsubscribes) {
    EventHub hub;
    std::vector<std::string> a, b;
    const auto ida = hub.subscribe([&](const std::string& name, const core::Json& p) { a.push_back(name + p.dump()); });
    hub.subscribe([&](const std::string& name, const core::Json& p) { b.push_back(name + p.dump()); });
    hub.emit("sticky-note-updated", core::Json{{"id", 1}});
    hub.unsubscribe(ida);
    hub.unsubscribe(ida);  // a second time is harmless
    hub.unsubscribe(12345);
    hub.emit("updater://predownload-progress", core::Json{{"downloaded", 2}});
    EXPECT_EQ(a, (std::vector<std::string>{R"(sticky-note-updated{"id":1})"}));
    EXPECT_EQ(b, (std::vector<std::string>{R"(sticky-note-updated{"id":1})",
                                           R"(updater://predownload-progress{"downloaded":2})"}));
    EXPECT_EQ(hub.listener_count(), 1u);
}

TEST(EventHubTest, ListenersMayReenterTheHubAndAThrowingOneDoesNotStopTheOthers) {
    EventHub hub;
    std::vector<std::string> seen;
    // Declared before the call so the lambda can capture it by reference; it holds the real id by
    // the time an event arrives.
    std::uint64_t self = 0;
    self = hub.subscribe([&](const std::string& name, const core::Json&) {
        seen.push_back("first:" + name);
        if (name == "outer") {
            hub.emit("inner", nullptr);   // emit from a listener
            hub.unsubscribe(self);        // and leave
            // The outer emit walks a list copied earlier, so this listener misses "outer" and
            // first hears "again".
            hub.subscribe([&](const std::string& n, const core::Json&) { seen.push_back("late:" + n); });
        }
    });
    hub.subscribe([](const std::string&, const core::Json&) { throw std::runtime_error("broken transport"); });
    hub.subscribe([&](const std::string& name, const core::Json&) { seen.push_back("last:" + name); });

    EXPECT_EQ(hub.emit("outer", nullptr), "broken transport");
    EXPECT_EQ(hub.emit("again", nullptr), "broken transport");
    // Both "inner" entries precede "last:outer" because the nested emit finishes inside the first
    // listener's call. "first:again" is absent since that listener has left.
    EXPECT_EQ(seen, (std::vector<std::string>{"first:outer", "first:inner", "last:inner", "last:outer",
                                              "last:again", "late:again"}));
}

TEST(EventHubTest, EmitsFromManyThreadsAllArrive) {
    EventHub hub;
    std::atomic<int> count{0};
    hub.subscribe([&](const std::string&, const core::Json&) { count.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) hub.emit("tick", i);
        });
    }
    // Subscribing and unsubscribing meanwhile must not disturb them.
    for (int i = 0; i < 200; ++i) hub.unsubscribe(hub.subscribe([](const std::string&, const core::Json&) {}));
    for (auto& t : threads) t.join();
    // Four threads with 500 emits each give 2000; the joins come first, so the total is final.
    EXPECT_EQ(count.load(), 2000);
}

TEST(EventHubTest, TheProcessHubIsOneInstance) { EXPECT_EQ(&event_hub(), &event_hub()); }

}  // namespace
}  // namespace qm::commands
