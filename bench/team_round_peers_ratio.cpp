// The leader's sync round against six teammates, against the same round
// against one teammate. Every request waits 20 ms before it goes out, as a
// stand-in for the LAN's round trip, so exchanges run one after another
// would take about six times as long; the peers of a round run at once, so
// the goal is a ratio of at most 1.5.
//
//   qm_team_round_peers_ratio
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "channels/team/team_lan_test_support.h"
#include "channels/team/team_projects.h"

namespace team = qm::collaboration::team;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRoundTrip = std::chrono::milliseconds(20);

// L with `teammates` members joined, one shared project announced and the
// pairwise keys agreed; then one round timed with the delayed requests.
double timed_round(int teammates) {
    team::testing::TeamOnLan t;
    std::vector<std::unique_ptr<team::testing::Node>> members;
    for (int i = 0; i < teammates; ++i) {
        members.push_back(std::make_unique<team::testing::Node>(t.lan, "10.77.0." + std::to_string(i + 2)));
        t.join_and_meet(*members.back());
    }
    auto shared = team::share_team_project(t.l.in.db().pool(), "case-1", "甲公司尽调");
    if (!shared) qm::bench::die("cannot share the project: " + shared.error());
    auto warm = t.l.round();
    if (!warm || warm->reached != teammates) qm::bench::die("the first round did not reach every teammate");

    const team::PostTeamRequest lan = t.l.post();
    const team::PostTeamRequest delayed = [&](std::string_view address, std::string_view path,
                                              std::string_view body, std::chrono::milliseconds limit) {
        std::this_thread::sleep_for(kRoundTrip);
        return lan(address, path, body, limit);
    };
    const auto start = Clock::now();
    auto round = team::run_team_sync_round(t.l.deps(), delayed);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!round) qm::bench::die("round failed: " + round.error());
    if (round->reached != teammates) qm::bench::die("the timed round did not reach every teammate");
    return seconds;
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 2;
    const double one = timed_round(1);
    const double six = timed_round(6);
    std::printf("team round: six teammates %.3f s; one teammate %.3f s; ratio %.2f (goal <= 1.5)\n", six, one,
                six / one);
    return 0;
}
