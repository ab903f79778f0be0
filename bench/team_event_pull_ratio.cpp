// A team member pulling 2,000 signed events of the leader in one sync round
// on loopback, against the same work done bare: 2,000 libsodium Ed25519
// verifications, 2,000 autocommit inserts of the same rows into a WAL
// SQLite file of the same schema, and the same event bytes answered to 10
// loopback POSTs. One run each; the goal is a ratio of at most 2.
//
//   qm_team_event_pull_ratio
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "bare_posts.h"
#include "bare_sqlite.h"
#include "channels/lan/http_framing.h"
#include "channels/team/team_crypto.h"
#include "channels/team/team_events.h"
#include "channels/team/team_lan_test_support.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_pull.h"
#include "foundation/core/encoding.h"

namespace team = qm::collaboration::team;
using Clock = std::chrono::steady_clock;

namespace {

// Has to be a multiple of kPosts: 2000 / 10 puts 200 events in each answer, and a remainder would
// be left out of the answers.
constexpr int kEvents = 2000;
constexpr int kPosts = 10;

// The values are given by position, so they have to follow the field order of WireTeamEvent. The
// last one links each event to the one before it: seq 1 carries 0, seq 2000 carries 1999. The
// signature is left empty for store_signed_events to fill.
team::WireTeamEvent event_of(const std::string& project, const team::TeamMembership& m, int seq) {
    return {project,
            m.local_member_id,
            m.local_device_id,
            seq,
            "plan_item_checked",
            "plan_item",
            "item-" + std::to_string(seq),
            "勾选了计划项：核对工商登记 " + std::to_string(seq),
            "2027-01-01T08:00:00+00:00",
            std::nullopt,
            std::nullopt,
            seq - 1};
}

// The events as L stores them: signed and chained, in one transaction.
std::vector<team::WireTeamEvent> store_signed_events(team::testing::Node& l, const std::string& project,
                                                     const std::string& pkcs8) {
    const team::TeamMembership m = l.membership();
    std::vector<team::WireTeamEvent> out;
    auto txn = qm::db::begin_immediate_transaction(l.in.db().pool());
    if (!txn) qm::bench::die("cannot open the seeding transaction");
    for (int seq = 1; seq <= kEvents; ++seq) {
        auto e = event_of(project, m, seq);
        // Signed once event_of has set the other fields, and before the insert, so the row and the
        // returned copy carry the same signature.
        e.signature_hex = team::sign_team_event(pkcs8, m.team_id, e).value();
        if (!txn->conn().execute(
                "INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, "
                "event_type, object_kind, object_key, summary, occurred_at, received_at, origin, aligned, "
                "signature_hex, prev_project_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, 'local', 1, "
                "?11, ?12)",
                m.team_id, project, e.member_id, e.device_id, e.device_seq, e.event_type, e.object_kind,
                e.object_key, e.summary, e.occurred_at, *e.signature_hex, *e.prev_project_seq))
            qm::bench::die("cannot seed an event");
        // The move comes after the insert, which still reads the fields of e. The vector keeps seq
        // order, which bare_run relies on when it cuts the events into answers.
        out.push_back(std::move(e));
    }
    if (!txn->commit()) qm::bench::die("cannot commit the seeded events");
    return out;
}

double bare_run(const std::vector<team::WireTeamEvent>& events, const std::string& team_id,
                const std::string& pubkey_hex, const std::string& database_file) {
    // Prepared outside the timing: the signed bytes, the signatures and the
    // ten answers.
    std::vector<std::string> signed_bytes, signatures;
    // Both vectors run parallel to events, so one index picks an event, its signed bytes and its
    // raw signature in the timed loop.
    for (const auto& e : events) {
        signed_bytes.push_back(team::team_event_signing_bytes(team_id, e).value());
        signatures.push_back(qm::core::hex_decode(*e.signature_hex).value());
    }
    const std::string pub = qm::core::hex_decode(pubkey_hex).value();
    std::vector<std::string> answers;
    // Each answer takes a half-open slice: i = 3 covers events 600 to 799. The flag passed with it
    // is true for the first nine answers and false for the last.
    const std::size_t per_post = events.size() / kPosts;
    for (int i = 0; i < kPosts; ++i)
        answers.push_back(team::team_events_batch_json(
            {events.begin() + static_cast<std::ptrdiff_t>(i * per_post),
             events.begin() + static_cast<std::ptrdiff_t>((i + 1) * per_post)},
            i + 1 < kPosts));

    // The address is zero-initialised and its port never set, so the kernel picks a free one and
    // runs cannot clash over a fixed port.
    const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd, 16);
    // Reads the chosen port back into addr, in network byte order; the client call below converts
    // it with ntohs. The socket already listens, so a connection made before the thread reaches
    // accept waits in the queue.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Serves exactly kPosts connections, one after another, and closes each. Answers go out in
    // order of arrival, whatever the request holds. The thread borrows this function's locals by
    // reference, so it has to be joined before they go out of scope.
    std::thread peer([&] {
        for (int i = 0; i < kPosts; ++i) {
            const int c = ::accept(listen_fd, nullptr, nullptr);
            qm::collaboration::lan::RequestLimits limits;
            (void)qm::collaboration::lan::read_one_request(c, limits);
            (void)qm::collaboration::lan::write_response(c, 200, answers[static_cast<std::size_t>(i)],
                                                         Clock::now() + std::chrono::seconds(30));
            ::close(c);
        }
    });
    std::vector<qm::bench::BarePost> posts(kPosts, qm::bench::BarePost{"/v1/team/sync", "{\"after\":[]}"});

    // Opened before the clock starts, so opening the database is not counted against the bare
    // side.
    qm::bench::BareSqlite bare(database_file);
    const auto start = Clock::now();
    if (qm::bench::bare_posts(posts, true, ntohs(addr.sin_port)) < 0) qm::bench::die("bare POSTs failed");
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        // Returns 0 only for a valid signature. It works on the decoded bytes, not on hex, and the
        // check comes before the insert, so an event that fails is not stored.
        if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signatures[i].data()),
                                        reinterpret_cast<const unsigned char*>(signed_bytes[i].data()),
                                        signed_bytes[i].size(),
                                        reinterpret_cast<const unsigned char*>(pub.data())) != 0)
            qm::bench::die("a bare verification failed");
        const std::string seq = std::to_string(e.device_seq), prev = std::to_string(*e.prev_project_seq);
        // No transaction surrounds the loop, so each insert commits by itself; grouping them would
        // make the baseline far cheaper and the ratio mean something else.
        bare.run("INSERT INTO premium_team_events (team_id, team_project_id, member_id, device_id, device_seq, "
                 "event_type, object_kind, object_key, summary, occurred_at, received_at, origin, aligned, "
                 "signature_hex, prev_project_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, 'remote', "
                 "0, ?11, ?12)",
                 {team_id, e.team_project_id, e.member_id, e.device_id, seq, e.event_type, e.object_kind, e.object_key,
                  e.summary, e.occurred_at, *e.signature_hex, prev});
    }
    // Taken before the join, so waiting for the peer thread to end is not measured.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peer.join();
    ::close(listen_fd);
    return seconds;
}

}  // namespace

int main() {
    // A negative result is the only failure; 1 means that the library was already initialised.
    if (sodium_init() < 0) return 2;
    team::testing::TeamOnLan t;
    team::testing::Node m1{t.lan, "10.77.0.2"};
    t.join_and_meet(m1);
    auto shared = team::share_team_project(t.l.in.db().pool(), "case-1", "甲公司尽调");
    // The leader shares the project and runs a round before the events are stored, so this setup
    // stays out of the timed round. The project id it yields goes into every seeded event.
    if (!shared || !t.l.round()) qm::bench::die("cannot share the project");
    const team::TeamMembership lm = t.l.membership();
    // The key has to be the one behind lm.identity_pubkey_hex, because the bare run verifies the
    // signatures against that public key.
    auto key = team::load_team_secret(*t.l.in.broker, lm.identity_handle, lm.identity_revision,
                                      team::kIdentityKeyKind);
    if (!key) qm::bench::die("cannot read the leader's key");
    const auto events = store_signed_events(t.l, shared->team_project_id, *key);

    const auto start = Clock::now();
    // The timed part is this single call on the member's side; signing and seeding are already
    // done.
    auto round = m1.round();
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    if (!round) qm::bench::die("round failed: " + round.error());
    const std::string held =
        m1.in.scalar("SELECT count(*) FROM premium_team_events WHERE device_id = '" + t.l.device_id + "'")
            .value_or("?");
    // The count has to match exactly: one round must bring in the whole set, and no other event of
    // the leader's device may be among them. A query without a result gives "?", which also ends
    // the run.
    if (held != std::to_string(kEvents)) qm::bench::die("the round stored " + held + " events");

    // The bare side writes into a fresh copy of the same schema.
    team::testing::Installation fresh;
    // The rows go in under the same device and sequence numbers as before, so they need a database
    // that does not hold them yet. The installation stays in scope until the bare run is over.
    const std::string file = team::read_main_database_file(fresh.db().pool());
    const double bare = bare_run(events, lm.team_id, lm.identity_pubkey_hex, file);
    std::printf("team event pull of %d signed events in one round: %.3f s; bare: %.3f s; ratio %.2f (goal <= 2)\n",
                kEvents, ours, bare, ours / bare);
    return 0;
}
