#include "collaboration/lan/mdns.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/ids.h"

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

}  // namespace
}  // namespace qm::collaboration::lan
