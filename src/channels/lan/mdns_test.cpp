#include "channels/lan/mdns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <condition_variable>
#include <memory>
#include <vector>
#include <mutex>

#include "foundation/core/ids.h"

namespace qm::collaboration::lan {
namespace {

// Against the system's avahi-daemon; tests/lan/run-in-lan.sh gives it a LAN
// of its own. Skipped where no daemon answers.
TEST(AvahiMdns, AnnouncesAndBrowsesTheServiceType) {
    auto backend = avahi_mdns_backend();
    const std::string instance = core::new_uuid_v4();
    std::mutex mu;
    std::condition_variable cv;
    bool announced = false, failed = false;
    auto a = backend->announce({"_qm-self-v2._tcp", instance, 4321, {{"did", instance}, {"join", "1"}}},
                               [&](MdnsEvent e) {
                                   std::lock_guard lock(mu);
                                   (e == MdnsEvent::Announced ? announced : failed) = true;
                                   cv.notify_all();
                               });
    if (!a && a.error().stage == MdnsError::Stage::Start) GTEST_SKIP() << "no mDNS daemon: " << a.error().text;
    ASSERT_TRUE(a) << a.error().text;
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return announced || failed; }));
        ASSERT_TRUE(announced);
    }
    auto found = backend->browse("_qm-self-v2._tcp", std::chrono::milliseconds(2500));
    ASSERT_TRUE(found) << found.error().text;
    const MdnsResolved* mine = nullptr;
    for (const auto& r : *found)
        if (r.instance == instance) mine = &r;
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->port, 4321);
    EXPECT_EQ(mine->txt.at("did"), instance);
    EXPECT_EQ(mine->txt.at("join"), "1");
    EXPECT_FALSE(mine->address.empty());
}

// Two announcements of one name on one daemon (two members of a team on
// one computer): without leave to rename the second fails as before; with
// it the second takes an alternative name and both are found by their TXT.
TEST(AvahiMdns, ASecondAnnouncementOfOneNameTakesAnAlternative) {
    auto backend = avahi_mdns_backend();
    const std::string name = core::new_uuid_v4().substr(0, 16);
    const std::string type = "_quillmark-team-v5._tcp";
    std::mutex mu;
    std::condition_variable cv;
    int announced = 0, failed = 0;
    auto watch = [&](MdnsEvent e) {
        std::lock_guard lock(mu);
        ++(e == MdnsEvent::Announced ? announced : failed);
        cv.notify_all();
    };
    auto first = backend->announce({type, name, 4321, {{"th", name}, {"v", "1"}}, true}, watch);
    if (!first && first.error().stage == MdnsError::Stage::Start) GTEST_SKIP() << "no mDNS daemon: " << first.error().text;
    ASSERT_TRUE(first) << first.error().text;
    auto strict = backend->announce({type, name, 4322, {{"th", name}, {"v", "1"}}}, nullptr);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().stage, MdnsError::Stage::Register);
    auto second = backend->announce({type, name, 4323, {{"th", name}, {"v", "1"}}, true}, watch);
    ASSERT_TRUE(second) << second.error().text;
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return announced + failed == 2; }));
        ASSERT_EQ(failed, 0);
    }
    auto found = backend->browse(type, std::chrono::milliseconds(2500));
    ASSERT_TRUE(found) << found.error().text;
    std::vector<std::uint16_t> ports;
    for (const auto& r : *found)
        if (r.txt.contains("th") && r.txt.at("th") == name) ports.push_back(r.port);
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{4321, 4323}));
}

// A computer that restarts its listener announces its instance anew, at
// once, and changes its entries while browsers watch. The daemon can hear
// the withdrawn records back as a conflict; the instance must stay found
// with its latest port and entries, never drop off the network.
TEST(AvahiMdns, AnInstanceAnnouncedAgainAndUpdatedStaysFoundWithItsLatestEntries) {
    auto backend = avahi_mdns_backend();
    const std::string instance = core::new_uuid_v4();
    const std::string type = "_qm-self-v2._tcp";
    std::mutex mu;
    std::condition_variable cv;
    int settled = 0, failed = 0;
    auto watch = [&](MdnsEvent e) {
        std::lock_guard lock(mu);
        ++settled;
        if (e == MdnsEvent::Failed) ++failed;
        cv.notify_all();
    };
    // Another computer browsing all along, as a joining one does.
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) (void)backend->browse(type, std::chrono::milliseconds(700));
    });
    struct Stop {
        std::atomic<bool>& done;
        std::thread& t;
        ~Stop() {
            done = true;
            t.join();
        }
    } stop{done, watcher};
    std::unique_ptr<MdnsAnnouncement> current;
    std::uint16_t port = 0;
    std::string join;
    int waits = 0;
    for (int round = 0; round < 6; ++round) {
        current.reset();
        port = 5000;
        join = round % 2 ? "1" : "0";
        auto a = backend->announce({type, instance, port, {{"did", instance}, {"join", join}}, true}, watch);
        if (!a && a.error().stage == MdnsError::Stage::Start) GTEST_SKIP() << "no mDNS daemon: " << a.error().text;
        ASSERT_TRUE(a) << a.error().text;
        current = std::move(*a);
        // Half the rounds change the entries in place before the daemon has
        // settled the announcement, the others once it has.
        if (round % 2) {
            join = "0";
            ASSERT_TRUE(current->update_txt({{"did", instance}, {"join", join}}));
        }
        // Every third announcement is withdrawn while still probing.
        if (round % 3 == 1) continue;
        {
            std::unique_lock lock(mu);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return settled >= waits + 1; }));
            ++waits;
        }
        if (round % 2 == 0) {
            join = "1";
            ASSERT_TRUE(current->update_txt({{"did", instance}, {"join", join}}));
        }
    }
    EXPECT_EQ(failed, 0);
    auto found = backend->browse(type, std::chrono::milliseconds(3000));
    ASSERT_TRUE(found) << found.error().text;
    std::vector<const MdnsResolved*> mine;
    for (const auto& r : *found)
        if (r.txt.contains("did") && r.txt.at("did") == instance) mine.push_back(&r);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]->port, port);
    EXPECT_EQ(mine[0]->txt.at("join"), join);
}

}  // namespace
}  // namespace qm::collaboration::lan
