#include "channels/lan/connection_slots.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace qm::collaboration::lan {
namespace {

// One end of a connected pair, standing for an accepted connection; the
// other end tells whether the connection was cut.
struct Conn {
    int fds[2] = {-1, -1};
    Conn() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~Conn() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int served() const { return fds[0]; }
    bool cut() const {
        char c = 0;
        return ::recv(fds[1], &c, 1, MSG_DONTWAIT) == 0;
    }
};

TEST(ConnectionSlots, IdleConnectionsMakeRoomWorkingOnesDoNot) {
    ConnectionSlots slots(4, 2);
    std::vector<Conn> conns(8);
    std::vector<std::optional<ConnectionSlots::Admission>> held;
    // Two from one address; a third from it cuts the older of its two.
    for (int i = 0; i < 3; ++i) {
        auto a = slots.try_admit("10.0.0.1", conns[i].served());
        ASSERT_TRUE(a) << i;
        held.emplace_back(std::move(*a));
    }
    EXPECT_TRUE(conns[0].cut());
    EXPECT_FALSE(conns[1].cut());
    EXPECT_EQ(slots.in_use(), 2);
    // Working connections are never cut: the address's share is full.
    held[1]->mark_working();
    held[2]->mark_working();
    EXPECT_FALSE(slots.try_admit("10.0.0.1", conns[3].served()));
    EXPECT_FALSE(conns[1].cut());
    EXPECT_FALSE(conns[2].cut());
    // All slots: the oldest idle one of any address goes.
    for (int i = 4; i < 7; ++i) {
        auto a = slots.try_admit("10.0.0." + std::to_string(i), conns[i].served());
        ASSERT_TRUE(a) << i;
        held.emplace_back(std::move(*a));
    }
    EXPECT_TRUE(conns[4].cut());
    EXPECT_FALSE(conns[5].cut());
    EXPECT_EQ(slots.in_use(), 4);
    held[4]->mark_working();
    held[5]->mark_working();
    EXPECT_FALSE(slots.try_admit("10.0.0.9", conns[7].served()));
    // A slot given back (the cut one's holder included) is free again.
    held[5].reset();
    EXPECT_EQ(slots.in_use(), 3);
    EXPECT_TRUE(slots.try_admit("10.0.0.9", conns[7].served()));
    // Without a descriptor a connection counts as working.
    ConnectionSlots plain(1, 1);
    auto first = plain.try_admit("10.0.0.1");
    ASSERT_TRUE(first);
    EXPECT_FALSE(plain.try_admit("10.0.0.2"));
}

}  // namespace
}  // namespace qm::collaboration::lan
