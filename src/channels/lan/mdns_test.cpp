#include "channels/lan/mdns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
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

}  // namespace
}  // namespace qm::collaboration::lan
