/*
 * Exercises device sync end to end, with whole computers set up inside one process that talk over
 * real loopback HTTP, and also drives single pieces alone: packet acceptance, key agreement,
 * admission of requests, rate limits and the HTTP client. The scenarios with peers create a group
 * on one computer, open a pairing window there and join the others with its code before they sync,
 * because group, peers and keys come out of that order. Outcomes are read from the JSON answers,
 * from rows in each computer's database and from files in its artifacts folder. The shared mDNS
 * fake and the settable source address let a test change what the LAN looks like. Two scenarios
 * fork: one runs this same binary as a peer that gets killed, the other enters a network namespace
 * of its own.
 */
#include "channels/collaboration/device_sync.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "channels/collaboration/device_store.h"
#include "channels/collaboration/device_sync_internal.h"
#include "channels/collaboration/markdown_folder.h"
#include "channels/collaboration/packets.h"
#include "channels/collaboration/device_sync_test_support.h"
#include "channels/collaboration/group_keys.h"
#include "channels/lan/http_framing.h"
#include "channels/collaboration/sealing.h"
#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/db_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qm::collaboration {
namespace {

using namespace qm::collaboration::testing;

// Turns an answer into JSON. A failed answer is recorded as a non-fatal failure with its error
// text and yields a JSON null, so the caller runs on. A successful answer has to be valid JSON, as
// the parse result is dereferenced directly.
core::Json ok_json(const DeviceSyncAnswer& a) {
    EXPECT_TRUE(a) << (a ? "" : a.error());
    if (!a) return nullptr;
    return *core::parse_json(*a);
}

// Gives the first column of the first row as an integer. The SQL has to yield a row: callers pass
// a count(*), which gives one even over an empty table, or a column of a row they know to exist.
std::int64_t count(const db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    auto st = (*conn)->query(sql);
    EXPECT_TRUE(st) << sql;
    auto row = st->step();
    return st->column_int64(0);
}

// A transport failure fails the test and yields a default result. An HTTP refusal is no failure
// here: it comes back with its status and body, which is what the refusal tests compare.
lan::PostResult post(std::uint16_t port, const std::string& path, const std::string& body) {
    auto r = lan::post_json("http://127.0.0.1:" + std::to_string(port) + path, body, std::chrono::seconds(5),
                            std::chrono::seconds(30));
    EXPECT_TRUE(r) << (r ? "" : r.error().client_text);
    return r ? *r : lan::PostResult{};
}

// Sends raw bytes and reads the whole answer until the peer closes.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Without MSG_NOSIGNAL a server that has already closed the connection would end the whole
    // test process with SIGPIPE instead of failing this check.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string out;
    char buf[4096];
    // Zero is the peer's orderly close and a negative value an error; both end the loop and what
    // arrived before is returned. No length is parsed, so this relies on the server closing after
    // its answer.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// Two computers of one user, the second joined to the first's group.
struct Pair {
    // Both computers hold this one network, so what one announces the other can discover. It is
    // declared first because the initializers of a and b read it.
    std::shared_ptr<FakeMdnsNetwork> net = std::make_shared<FakeMdnsNetwork>();
    Computer a{net};
    Computer b{net};
    std::string code;

    // An ASSERT in here returns from this function only, so a test that must stop with it wraps
    // the call in ASSERT_NO_FATAL_FAILURE. The code is kept in the member, which lets a test
    // present it again after the window has been used.
    void create_and_join() {
        auto created = ok_json(device_sync_create(*a.runtime));
        ASSERT_EQ(created["configured"], true);
        auto window = ok_json(device_sync_open_pairing(*a.runtime));
        code = window["oneTimeCode"].get<std::string>();
        auto joined = ok_json(device_sync_join(*b.runtime, a.id, code));
        ASSERT_EQ(joined["configured"], true);
    }
    // Read from A's database, so it works only while A has an active group. A test that makes A
    // forget the group has to take the id before that.
    std::string group_id() { return (*load_active_device_group(*a.database))->group_id; }
};

// What a computer announces on the LAN for its group.
std::optional<lan::MdnsService> announced_by(FakeMdnsNetwork& net, const std::string& device_id) {
    // The lock covers the search and the copy of the service, so the result stays as it was when
    // later announcements change the entries.
    std::lock_guard lock(net.mu);
    for (const auto& [id, entry] : net.entries)
        if (entry.service.instance == device_id) return entry.service;
    return std::nullopt;
}

// The value of the "join" text record: "1" while a pairing window is offered, "0" when none is. An
// announcement without the record gives an empty string, which equals neither.
std::string pairing_flag(const lan::MdnsService& service) {
    for (const auto& [key, value] : service.txt)
        if (key == "join") return value;
    return "";
}

// Opening a pairing window starts the listener again on the port peers
// know; once the window is used the announcement no longer offers it.
TEST(DeviceSync, APairingWindowKeepsThePortAndItsCloseIsAnnounced) {
    Pair p;
    (void)ok_json(device_sync_create(*p.a.runtime));
    // The port from the creation of the group is the reference for the whole test. Peers reach the
    // computer at the announced port, so opening, using and running out of a window must all leave
    // it unchanged.
    const std::uint16_t port = p.a.runtime->listener_port();
    ASSERT_NE(port, 0);
    ASSERT_EQ(pairing_flag(*announced_by(*p.net, p.a.id)), "0");
    auto window = ok_json(device_sync_open_pairing(*p.a.runtime));
    EXPECT_EQ(p.a.runtime->listener_port(), port);
    auto open = announced_by(*p.net, p.a.id);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->port, port);
    EXPECT_EQ(pairing_flag(*open), "1");

    // The join uses up A's window, so A has to announce itself anew with the flag at "0", although
    // no call is made on A's runtime here.
    auto joined = ok_json(device_sync_join(*p.b.runtime, p.a.id, window["oneTimeCode"].get<std::string>()));
    ASSERT_EQ(joined["configured"], true);
    auto closed = announced_by(*p.net, p.a.id);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->port, port);
    EXPECT_EQ(pairing_flag(*closed), "0");
    EXPECT_EQ(p.a.runtime->listener_port(), port);

    // A window that runs out closes too, at the next look.
    (void)ok_json(device_sync_open_pairing(*p.a.runtime));
    EXPECT_EQ(pairing_flag(*announced_by(*p.net, p.a.id)), "1");
    // Moves the expiry into the past instead of waiting for it. Only the pending session is
    // touched; the one used by the join keeps its time.
    exec_ok(*p.a.database,
            "UPDATE premium_device_pairing_sessions SET expires_at = '2000-01-01T00:00:00Z' WHERE session_state = 'pending'");
    // This call makes the look at once: it finds the session expired and the announcement goes
    // back to "0" on the same port.
    p.a.runtime->refresh_pairing_announcement();
    EXPECT_EQ(pairing_flag(*announced_by(*p.net, p.a.id)), "0");
    EXPECT_EQ(p.a.runtime->listener_port(), port);
}

// Follows one document along the whole path: group on A, pairing window, join by B, a note written
// on A, a round run by B, and the note read back out of B's inbox. The checks on the way pin what
// each step leaves in the views and the database.
TEST(DeviceSync, CreatePairJoinSyncAndRead) {
    Pair p;
    auto created = ok_json(device_sync_create(*p.a.runtime));
    EXPECT_EQ(created["group"]["name"], "我的设备组");
    EXPECT_EQ(created["localDevice"]["id"], p.a.id);
    EXPECT_EQ(created["peers"], core::Json::array());
    EXPECT_EQ(created["sync"]["completed"], 0);
    EXPECT_EQ(created["runtimeIssue"], nullptr);
    EXPECT_NE(p.a.runtime->listener_port(), 0);

    auto first = ok_json(device_sync_open_pairing(*p.a.runtime));
    // Opening again while a window is still open replaces it: the first session becomes revoked
    // and one stays pending, so a single code is valid at a time.
    auto second = ok_json(device_sync_open_pairing(*p.a.runtime));
    const std::string code = second["oneTimeCode"].get<std::string>();
    // Six groups of four characters and the five hyphens between them: 6 * 4 + 5 = 29.
    EXPECT_EQ(code.size(), 29u);
    const auto expires = core::parse_rfc3339(second["expiresAt"].get<std::string>());
    ASSERT_TRUE(expires);
    const auto window_left = core::unix_seconds(*expires) - core::unix_seconds(std::chrono::system_clock::now());
    // The window lasts 600 s from its opening. A little time passes before this check, so ten
    // seconds of slack are allowed below and none above.
    EXPECT_GE(window_left, 590);
    EXPECT_LE(window_left, 600);
    EXPECT_NE(code, first["oneTimeCode"].get<std::string>());
    EXPECT_EQ(count(*p.a.database, "SELECT count(*) FROM premium_device_pairing_sessions WHERE session_state = 'pending'"), 1);
    EXPECT_EQ(count(*p.a.database, "SELECT count(*) FROM premium_device_pairing_sessions WHERE session_state = 'revoked'"), 1);

    // The first code no longer opens the window.
    auto stale = device_sync_join(*p.b.runtime, p.a.id, first["oneTimeCode"].get<std::string>());
    // A revoked code fails in the same way as a wrong one. B is left without a group, which it
    // must be, or the join with the second code below would be refused as already configured.
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "device_sync:pairingAuth");
    EXPECT_FALSE(*load_active_device_group(*p.b.database));

    auto discovered = ok_json(device_sync_discover(*p.b.runtime));
    // A is offered because its second window is still open; a computer whose pairing is closed is
    // announced but left out of this list.
    ASSERT_EQ(discovered.size(), 1u);
    EXPECT_EQ(discovered[0]["id"], p.a.id);

    auto joined = ok_json(device_sync_join(*p.b.runtime, p.a.id, code));
    ASSERT_EQ(joined["peers"].size(), 1u);
    EXPECT_EQ(joined["peers"][0]["id"], p.a.id);
    auto a_view = ok_json(device_sync_status(*p.a.runtime));
    ASSERT_EQ(a_view["peers"].size(), 1u);
    EXPECT_EQ(a_view["peers"][0]["id"], p.b.id);
    // Both hold the same group; the pairing window is used up.
    EXPECT_EQ(p.group_id(), (*load_active_device_group(*p.b.database))->group_id);
    // B is turned away for its own state here: it already belongs to a group, and that is the
    // answer rather than one about the used-up code.
    auto again = device_sync_join(*p.b.runtime, p.a.id, code);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "device_sync:alreadyConfigured");

    p.a.write_note("notes/a.md", "# 起诉状\n正文");
    // B starts the round, yet A's note arrives at B: an exchange carries files both ways, B's in
    // the request and A's in the reply.
    auto synced = ok_json(device_sync_sync_now(*p.b.runtime));
    EXPECT_EQ(synced["synced"], 1);  // nothing sent, one file stored
    auto list = ok_json(device_sync_received_list(*p.b.database));
    ASSERT_EQ(list.size(), 1u);
    // The title is the file name without its folder and extension, so notes/a.md gives "a".
    EXPECT_EQ(list[0]["title"], "a");
    auto doc = ok_json(device_sync_read_received(*p.b.database, p.b.paths, list[0]["id"].get<std::string>()));
    EXPECT_EQ(doc["content"], "# 起诉状\n正文");

    auto second_round = ok_json(device_sync_sync_now(*p.b.runtime));
    // B has nothing to send and already holds A's note, so the sum of files sent and files newly
    // stored is 0 and the inbox keeps its single row.
    EXPECT_EQ(second_round["synced"], 0);
    EXPECT_EQ(count(*p.b.database, "SELECT count(*) FROM premium_device_inbox"), 1);
    auto b_view = ok_json(device_sync_status(*p.b.runtime));
    // Two rounds have run and this is still 1, so the figure is not a count of rounds.
    EXPECT_EQ(b_view["sync"]["completed"], 1);
    EXPECT_TRUE(b_view["sync"]["lastSyncedAt"].is_string());
}

// Sends malformed, misdirected, repeated and stale requests straight to A's listener, with one
// proper delivery among them, and checks that the refused ones change neither the pairing session,
// the inbox, the last-seen times nor the stored runtime state.
TEST(DeviceSync, InboundRefusalsLeaveStateUnchanged) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.create_and_join());
    // Opening a window restarts the listener on a new port.
    (void)ok_json(device_sync_open_pairing(*p.a.runtime));
    // Read after the window has been opened, so that the requests below go to the listener that
    // serves now.
    const std::uint16_t port = p.a.runtime->listener_port();
    const std::string group = p.group_id();

    // Not a POST, not a known path.
    const std::string get = raw_exchange(port, "GET /v2/device/sync HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    // "HTTP/1.1 400 Bad Request" is 24 characters long, so this compares the whole status line
    // without its line end.
    EXPECT_EQ(get.substr(0, 24), "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(get.ends_with("\r\n\r\n{\"error\":\"bad request\"}")) << get;
    // Paths are matched exactly: one trailing slash makes this path unknown. The body is no
    // envelope either, and the answer is still 404, so the path is judged before the body.
    auto bad = post(port, "/v2/device/join/", "{}");
    EXPECT_EQ(bad.status, 404);
    EXPECT_EQ(bad.body, R"({"error":"not found"})");

    // A join with a wrong code against an open window: the session stays pending.
    const std::string c_id = core::new_uuid_v4();
    // The route is right in every part and the code below has the proper form, so the wrong code
    // alone is what gets this join refused.
    const EnvelopeRoute join_route{group, c_id, p.a.id, std::string(kJoinEndpoint)};
    auto wrong = seal_device_sync_envelope(secret_of("0000-0000-0000-4000-8000-0000"), join_route,
                                           JoinRequest{c_id, "第三台", "linux"});
    auto refused = post(port, "/v2/device/join", write_encrypted_envelope(*wrong));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"error":"device_sync:pairingAuth"})");
    // This wrong try does not use up the window; the computer that has the right code can still
    // join.
    EXPECT_EQ(count(*p.a.database, "SELECT count(*) FROM premium_device_pairing_sessions WHERE session_state = 'pending'"), 1);

    // Text that is no envelope at all is answered with 400, whereas an envelope that does not open
    // is answered with 403.
    auto garbage = post(port, "/v2/device/join", "not json");
    EXPECT_EQ(garbage.status, 400);

    // Sync envelopes: tampered, redirected, replayed, from a retired peer.
    auto key = lease_device_sync_secret(*p.b.broker, (*load_active_device_group(*p.b.database))->credential_handle,
                                        (*load_active_device_group(*p.b.database))->credential_revision,
                                        kGroupKeyProvider);
    ASSERT_TRUE(key);
    const std::string body = "# b";
    // Digest, body and time are all genuine, so each refusal below comes from the one thing that
    // it alters.
    const SyncExchange exchange{p.b.id, "B", {{"x1", "notes/b.md", core::sha256_hex(body), 1, body}}, core::now_rfc3339()};
    auto sealed = seal_device_sync_envelope(key->bytes(), {group, p.b.id, p.a.id, std::string(kSyncEndpoint)}, exchange);
    ASSERT_TRUE(sealed);
    EncryptedEnvelope tampered = *sealed;
    std::string raw = *core::base64_decode(tampered.ciphertext);
    // One bit of the decoded ciphertext is flipped and the bytes are encoded again. The envelope
    // stays well formed, and only the authentication of the seal can notice the change.
    raw[5] = static_cast<char>(raw[5] ^ 1);
    tampered.ciphertext = core::base64_encode(raw);
    auto t = post(port, "/v2/device/sync", write_encrypted_envelope(tampered));
    EXPECT_EQ(t.status, 403);
    EXPECT_EQ(t.body, lan::error_body(kAuthenticationFailed));
    EncryptedEnvelope redirected = *sealed;
    // The envelope now names another receiver while its ciphertext is as before. The answer is the
    // one for a wrong target, not the one for a seal that fails to open.
    redirected.receiver_device_id = c_id;
    auto r = post(port, "/v2/device/sync", write_encrypted_envelope(redirected));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"sync target mismatch"})");
    // The packet itself is valid, so an empty inbox shows that both refusals came before anything
    // was stored.
    EXPECT_EQ(count(*p.a.database, "SELECT count(*) FROM premium_device_inbox"), 0);

    auto delivered = post(port, "/v2/device/sync", write_encrypted_envelope(*sealed));
    EXPECT_EQ(delivered.status, 200) << delivered.body;
    // Puts the last-seen times and the runtime state values into one text, so that a single
    // comparison shows a renewal. The coalesce calls are needed because group_concat skips nulls,
    // which would drop a peer without a time, and gives null over no rows, which would turn the
    // whole concatenation into null.
    const auto seen_state = [&] {
        return db::testing::scalar_text_on(*p.a.database,
                                           "SELECT (SELECT group_concat(coalesce(last_seen_at, '-'), ',') FROM premium_device_peers) || '|' || "
                                "(SELECT coalesce(group_concat(state_value_json, ','), '-') FROM premium_device_runtime_state)");
    };
    const auto synced_at = seen_state();
    // A captured request sent again, also from another address, is refused
    // and renews nothing; so is one sealed without a time or long ago.
    *p.a.source = "192.168.9.9";
    // This is the very envelope that was just taken, still fresh and correctly sealed, so only the
    // memory of requests already taken can refuse it.
    auto replayed = post(port, "/v2/device/sync", write_encrypted_envelope(*sealed));
    EXPECT_EQ(replayed.status, 403);
    EXPECT_EQ(replayed.body, R"({"error":"replayed or stale request"})");
    // Both requests are newly sealed with the right key, so neither is a repeat. They are refused
    // for the time inside the sealed exchange alone, and a request without a time is treated like
    // an old one.
    for (const std::optional<std::string>& sent :
         {std::optional<std::string>(), std::optional<std::string>("2026-01-01T00:00:00+00:00")}) {
        SyncExchange old = exchange;
        old.sent_at = sent;
        auto resealed = seal_device_sync_envelope(key->bytes(), {group, p.b.id, p.a.id, std::string(kSyncEndpoint)}, old);
        auto stale = post(port, "/v2/device/sync", write_encrypted_envelope(*resealed));
        EXPECT_EQ(stale.status, 403) << sent.value_or("none");
        EXPECT_EQ(stale.body, R"({"error":"replayed or stale request"})");
    }
    // After all these refusals the times and the state are still those the delivery set, and the
    // inbox holds the delivery's one row.
    EXPECT_EQ(seen_state(), synced_at);
    EXPECT_EQ(count(*p.a.database, "SELECT count(*) FROM premium_device_inbox"), 1);

    exec_ok(*p.a.database, "UPDATE premium_device_peers SET lifecycle_state = 'retired', retired_at = '2026-01-01T00:00:00+00:00' "
                           "WHERE peer_id = '" + p.b.id + "'");
    // The envelope is a repeat as well by now, yet the answer names the removal: the state of the
    // sender is judged before the replay check.
    auto retired = post(port, "/v2/device/sync", write_encrypted_envelope(*sealed));
    EXPECT_EQ(retired.status, 403);
    EXPECT_EQ(retired.body, lan::error_body(kDeviceRemoved));
}

// A join under the code of a window that was already used is told apart from one with a wrong
// code: the answer is pairingUsed, not pairingAuth.
TEST(DeviceSync, JoinReplayIsRefusedAsUsed) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.create_and_join());
    // Replays the join the way a recorder on the LAN would: same code,
    // same sealed request.
    const std::uint16_t port = p.a.runtime->listener_port();
    // C is not in the group and p.code is the genuine code, so only the used-up session stands in
    // its way.
    const std::string c_id = core::new_uuid_v4();
    auto sealed = seal_device_sync_envelope(secret_of(p.code), {p.group_id(), c_id, p.a.id, std::string(kJoinEndpoint)},
                                            JoinRequest{c_id, "C", "linux"});
    auto replay = post(port, "/v2/device/join", write_encrypted_envelope(*sealed));
    EXPECT_EQ(replay.status, 403);
    EXPECT_EQ(replay.body, R"({"error":"device_sync:pairingUsed"})");
    // Two active rows are what the one proper join left in A's table; a third would mean that C
    // got in.
    EXPECT_EQ(count(*p.a.database, "SELECT count(*) FROM premium_device_peers WHERE lifecycle_state = 'active'"), 2);
}

// Calls accept_received_packets directly, past the sealing, because a paired computer with the
// right key can still put whatever it likes into a packet.
TEST(DeviceSync, HostilePacketsStayInsideTheFolder) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.create_and_join());
    const std::string group = p.group_id();
    const std::string body = "x";
    struct Case {
        ArtifactPacket packet;
        std::string message;
    };
    // p1 and p3 climb out with "..", p3 only after entering a folder; p2 is not a Markdown name
    // and p4 is absolute. p5 and p6 would be plain file names on Linux, but a drive prefix or a
    // backslash changes the path on Windows, so they are refused here too.
    const Case cases[] = {
        {{"p1", "../x.md", core::sha256_hex(body), 1, body}, "远端 Markdown 路径无效"},
        {{"p2", "notes/x.txt", core::sha256_hex(body), 1, body}, "远端 Markdown 路径无效"},
        {{"p3", "a/../../x.md", core::sha256_hex(body), 1, body}, "远端 Markdown 路径无效"},
        {{"p4", "/etc/x.md", core::sha256_hex(body), 1, body}, "远端 Markdown 路径无效"},
        {{"p5", "c:x.md", core::sha256_hex(body), 1, body}, "远端 Markdown 路径无效"},
        {{"p6", "a\\x.md", core::sha256_hex(body), 1, body}, "远端 Markdown 路径无效"},
        {{"p7", "notes/x.md", [&] {
              // The digest is the right one written in upper case. Digests are compared as text in
              // lower case, so this counts as a mismatch.
              std::string h = core::sha256_hex(body);
              for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              return h;
          }(), 1, body}, "远端 Markdown 内容摘要不一致或超过大小限制"},
        {{"p8", "notes/x.md", core::sha256_hex(std::string(kMaxMarkdownBytes + 1, 'a')), 1,
          std::string(kMaxMarkdownBytes + 1, 'a')}, "远端 Markdown 内容摘要不一致或超过大小限制"},
    };
    // One packet goes into each call, so that a refusal belongs to its case. In p8 the digest
    // matches the body, which is one byte over the limit, so the size alone refuses it.
    for (const Case& c : cases) {
        auto r = accept_received_packets(*p.a.database, p.a.paths, group, p.b.id, {c.packet});
        ASSERT_FALSE(r) << c.packet.relative_locator;
        EXPECT_EQ(r.error(), c.message);
    }
    EXPECT_EQ(count(*p.a.database, "SELECT count(*) FROM premium_device_inbox"), 0);
    // Not even the folder for received files has been made, so the packets are judged before the
    // disk is touched.
    EXPECT_FALSE(std::filesystem::exists(p.a.paths.artifacts_dir / "device-sync"));
    EXPECT_FALSE(std::filesystem::exists(p.a.paths.artifacts_dir.parent_path() / "x.md"));
    // The largest allowed body is taken.
    const std::string largest(kMaxMarkdownBytes, 'b');
    // The extension is recognised in upper case too and is cut from the title, so Big.MD is listed
    // as "Big".
    auto ok = accept_received_packets(*p.a.database, p.a.paths, group, p.b.id,
                                      {{"p9", "notes/Big.MD", core::sha256_hex(largest), 1, largest}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->stored, 1u);
    auto list = ok_json(device_sync_received_list(*p.a.database));
    EXPECT_EQ(list[0]["title"], "Big");
}

TEST(DeviceSync, ConcurrentDeliveryOfOnePacketCountsAsSkipped) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.create_and_join());
    const std::string group = p.group_id();
    const std::string body = "# 同一份";
    const ArtifactPacket packet{"same", "notes/s.md", core::sha256_hex(body), 1, body};
    // The other exchange stores the same packet while this one writes its file.
    bool inserted = false;
    // The hook runs inside the outer call, before its file is put in place, and makes a complete
    // second delivery there. That inner delivery reaches the hook as well; the flag, set before
    // the nested call, ends the recursion.
    set_before_commit_hook_for_testing([&](const std::filesystem::path&) {
        if (inserted) return;
        inserted = true;
        auto other = accept_received_packets(*p.a.database, p.a.paths, group, p.b.id, {packet});
        EXPECT_TRUE(other && other->stored == 1);
    });
    auto mine = accept_received_packets(*p.a.database, p.a.paths, group, p.b.id, {packet});
    // The hook stays set until it is cleared. Left in place, it would run on writes in later tests
    // with captured references to variables that are gone.
    set_before_commit_hook_for_testing(nullptr);
    ASSERT_TRUE(mine) << mine.error();
    // The inner delivery already has the row, so the outer one meets its own packet when it comes
    // to store it. That counts as skipped and not as an error.
    EXPECT_EQ(mine->stored, 0u);
    EXPECT_EQ(mine->skipped, 1u);
    EXPECT_EQ(count(*p.a.database, "SELECT count(*) FROM premium_device_inbox"), 1);
}

// Packets are handled in order and the row of a written file is kept, so a failure in the middle
// costs only that file and the ones after it.
TEST(DeviceSync, AFileThatCannotBeWrittenKeepsTheRowsOfTheFilesBeforeIt) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.create_and_join());
    const std::string group = p.group_id();
    // The body is built from the id before the id is moved away. As it names the id, the reads at
    // the end can tell whether each row leads to its own file.
    const auto packet = [](std::string id, std::string locator) {
        const std::string body = "# " + id;
        return ArtifactPacket{std::move(id), std::move(locator), core::sha256_hex(body), 1, body};
    };
    const std::vector<ArtifactPacket> packets = {packet("first", "notes/1.md"), packet("second", "notes/2.md"),
                                                 packet("third", "notes/3.md"), packet("third", "notes/3.md")};
    // A folder stands where the second file goes.
    const auto blocker = p.a.paths.artifacts_dir / kReceivedFolder / group / p.b.id / "notes" / "2.md";
    // A file cannot be renamed over a folder, whoever runs the test; taking away write permission
    // would not stop root. The inner folder keeps the blocker from being empty.
    std::filesystem::create_directories(blocker / "inside");
    auto failed = accept_received_packets(*p.a.database, p.a.paths, group, p.b.id, packets);
    ASSERT_FALSE(failed);
    // One row stands for the first packet. The third did not get a row, so the call stops at the
    // file that fails.
    EXPECT_EQ(count(*p.a.database, "SELECT count(*) FROM premium_device_inbox"), 1);
    std::filesystem::remove_all(blocker);
    // The next delivery writes the rest; the packet carried twice is one row.
    auto again = accept_received_packets(*p.a.database, p.a.paths, group, p.b.id, packets);
    ASSERT_TRUE(again) << again.error();
    // Stored are "second" and "third"; skipped are "first", kept from the failed delivery, and the
    // repeat of "third". That accounts for all four packets, and 1 + 2 gives the three rows.
    EXPECT_EQ(again->stored, 2u);
    EXPECT_EQ(again->skipped, 2u);
    EXPECT_EQ(count(*p.a.database, "SELECT count(*) FROM premium_device_inbox"), 3);
    auto list = ok_json(device_sync_received_list(*p.a.database));
    ASSERT_EQ(list.size(), 3u);
    for (const auto& item : list) {
        auto read = ok_json(device_sync_read_received(*p.a.database, p.a.paths, item["id"].get<std::string>()));
        const std::string title = item["title"].get<std::string>();
        EXPECT_EQ(read["content"], title == "1" ? "# first" : title == "2" ? "# second" : "# third") << title;
    }
}

// Leases the key by the handle and revision that the computer's database names, so the result is
// the key in use now and not a former one. The bytes are copied because the returned text outlives
// the lease. The computer must have an active group.
std::string group_key_of(Computer& c) {
    auto g = *load_active_device_group(*c.database);
    auto key = lease_device_sync_secret(*c.broker, g->credential_handle, g->credential_revision, kGroupKeyProvider);
    EXPECT_TRUE(key) << (key ? "" : key.error());
    if (!key) return {};
    return std::string(reinterpret_cast<const char*>(key->bytes().data()), key->size());
}

// The number is 1 in a new group and goes up by one when a computer is removed. A computer that
// joins later starts with the group's present number.
std::int64_t generation_of(Computer& c) { return (*load_active_device_group(*c.database))->key_generation; }

// Joins `x` to the group of `host` through a pairing window of the host.
void join_through(Computer& host, Computer& x) {
    // A new window makes an earlier unused one invalid, so computers are joined one after another,
    // each with a code of its own.
    auto window = ok_json(device_sync_open_pairing(*host.runtime));
    auto joined = ok_json(device_sync_join(*x.runtime, host.id, window["oneTimeCode"].get<std::string>()));
    ASSERT_EQ(joined["configured"], true);
}

// A sync request sealed with `key` as `from` to `to`, naming a generation
// or not.
lan::PostResult post_sync_as(Computer& to, const std::string& group, const std::string& from, const std::string& key,
                             std::optional<std::uint64_t> generation) {
    // The exchange carries no files and the present time, so the sender, the key and the
    // generation alone decide about the answer.
    const SyncExchange exchange{from, "冒充", {}, core::now_rfc3339()};
    auto sealed = seal_device_sync_envelope(secret_of(key), {group, from, to.id, std::string(kSyncEndpoint)}, exchange);
    EXPECT_TRUE(sealed);
    // The number is put on the finished envelope, outside the sealed exchange, so a sender can
    // state it or leave it out. The receiver's answer depends on it: an old number brings
    // kGroupKeyChanged, none at all kAuthenticationFailed.
    sealed->key_generation = generation;
    return post(to.runtime->listener_port(), "/v2/device/sync", write_encrypted_envelope(*sealed));
}

// Each side combines its own key pair with the public text of the other. The flag says whether the
// caller is the joining side, while both sides pass the group and the two device ids in the same
// order.
TEST(DeviceSync, BothSidesOfAPairingAgreeOnAKeyNoOtherHolds) {
    const PairKeyPair joining, answering, other;
    const std::string g = core::new_uuid_v4(), j = core::new_uuid_v4(), a = core::new_uuid_v4();
    auto on_joining = agree_pair_key(joining, answering.public_text(), true, g, j, a);
    auto on_answering = agree_pair_key(answering, joining.public_text(), false, g, j, a);
    ASSERT_TRUE(on_joining && on_answering);
    EXPECT_EQ(on_joining->size(), 32u);
    EXPECT_EQ(*on_joining, *on_answering);
    // Another key pair against the same public text gives another key, and so does another group
    // id with the same two pairs: a pair key belongs to two computers in one group.
    EXPECT_NE(*agree_pair_key(other, answering.public_text(), true, g, j, a), *on_answering);
    EXPECT_NE(*agree_pair_key(answering, joining.public_text(), false, core::new_uuid_v4(), j, a), *on_answering);
    // The other side's public text is judged before it is used: neither one that decodes to zero
    // bytes only nor one that does not decode yields a key.
    EXPECT_FALSE(agree_pair_key(joining, core::base64_encode(std::string(32, '\0')), true, g, j, a));
    EXPECT_FALSE(agree_pair_key(joining, "not base64", true, g, j, a));
}

// What the receiving side of a key handoff takes: only a newer key, under
// the pair key, once, and the same key again only as a confirmation.
TEST(DeviceSync, AKeyHandoffIsTakenOnlyWhenNewFreshAndUnderThePairKey) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.create_and_join());
    const std::string group = p.group_id();
    const std::uint16_t port = p.b.runtime->listener_port();
    // The key that A and B agreed on when B joined. The dereference takes the outcome of the
    // lookup, and the check after it tells whether there is a key at all.
    auto pair = *lease_pair_key(*p.a.broker, group, p.b.id);
    ASSERT_TRUE(pair);
    const std::string pair_key(reinterpret_cast<const char*>(pair->bytes().data()), pair->size());
    const std::string key = new_group_key();
    // Each call seals anew with the present time, so two calls with the same key make two
    // different requests. Only sending the same returned text twice is a replay.
    auto handoff = [&](const std::string& seal_with, std::uint64_t generation, const std::string& group_key) {
        const KeyHandoff h{p.a.id, generation, core::base64_encode(group_key), core::now_rfc3339()};
        auto sealed =
            seal_device_sync_envelope(secret_of(seal_with), {group, p.a.id, p.b.id, std::string(kRekeyEndpoint)}, h);
        EXPECT_TRUE(sealed);
        return write_encrypted_envelope(*sealed);
    };
    // The whole group holds the group key, so a handoff sealed with it could come from a member
    // other than A. It is refused although generation 2 would be newer.
    EXPECT_EQ(post(port, "/v2/device/rekey", handoff(group_key_of(p.a), 2, key)).body,
              lan::error_body(kAuthenticationFailed));
    const std::string taken = handoff(pair_key, 2, key);
    auto first = post(port, "/v2/device/rekey", taken);
    ASSERT_EQ(first.status, 200) << first.body;
    auto ack = read_encrypted_envelope(first.body);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->endpoint, kRekeyResponseEndpoint);
    EXPECT_EQ(ack->key_generation, 2u);
    // The reply opens under the key that was just handed over, so it proves to the sender that B
    // has the key.
    EXPECT_TRUE(open_sync_exchange(secret_of(key), *ack));
    EXPECT_EQ(generation_of(p.b), 2);
    EXPECT_EQ(group_key_of(p.b), key);

    // The same text once more is refused as a repeat, whereas the line after it passes: a newly
    // sealed handoff of the key B already holds is only confirmed again.
    EXPECT_EQ(post(port, "/v2/device/rekey", taken).body, R"({"error":"replayed or stale request"})");
    EXPECT_EQ(post(port, "/v2/device/rekey", handoff(pair_key, 2, key)).status, 200);  // confirmed again
    // The same generation with a different key and a lower generation are both conflicts. If B
    // took either of them, its key would no longer match the one the rest of the group uses.
    for (auto [generation, other] : {std::pair<std::uint64_t, std::string>{2, new_group_key()}, {1, new_group_key()}}) {
        auto refused = post(port, "/v2/device/rekey", handoff(pair_key, generation, other));
        EXPECT_EQ(refused.status, 409) << generation;
    }
    EXPECT_EQ(group_key_of(p.b), key);
    // Generation 3 would be newer, but five bytes make no group key, so the request is malformed
    // and B stays at generation 2.
    EXPECT_EQ(post(port, "/v2/device/rekey", handoff(pair_key, 3, "short")).status, 400);
    EXPECT_EQ(generation_of(p.b), 2);
}

// Five computers in the group of A. A removes B: B's key stops working with A
// and with every computer that took the new key; C, online, gets the new key
// at once and goes on syncing; D, switched off at the time, is refused until
// A hands it the key at A's next round; E, paired without a pair key (as by
// an older program), cannot take the key and is told to pair again; F, which
// joins afterwards, receives the new key with the join.
TEST(DeviceSync, RemovingAComputerChangesTheGroupKeyForTheRest) {
    auto net = std::make_shared<FakeMdnsNetwork>();
    Computer a{net}, b{net}, c{net}, d{net}, e{net};
    (void)ok_json(device_sync_create(*a.runtime));
    // The computers all join through A, so each of them shares a pair key with A, which is what A
    // can later hand the new group key over with.
    for (Computer* x : {&b, &c, &d, &e}) ASSERT_NO_FATAL_FAILURE(join_through(a, *x));
    const std::string group = (*load_active_device_group(*a.database))->group_id;
    // Taking the pair key away at both ends leaves E in the state of a computer that was paired
    // without one.
    ASSERT_TRUE(revoke_pair_keys(*a.broker, group, e.id));
    ASSERT_TRUE(revoke_pair_keys(*e.broker, group, a.id));
    for (Computer* x : {&a, &b, &c, &d, &e}) EXPECT_EQ(generation_of(*x), 1);
    ASSERT_TRUE(device_sync_sync_now(*b.runtime));
    // Copied before the removal. This is the key B still has afterwards, and the requests sent in
    // other computers' names below are sealed with it.
    const std::string old_key = group_key_of(b);
    // D's data stays as it is and only its program stops, so the handoff made during the removal
    // cannot reach it.
    ASSERT_TRUE(d.runtime->shutdown(std::chrono::seconds(5)));
    // The names are set in A's database only, because the removal's answer names the computers as
    // A knows them.
    for (auto [x, name] : {std::pair{&b, "B"}, {&c, "C"}, {&d, "D"}, {&e, "E"}})
        exec_ok(*a.database, "UPDATE premium_device_peers SET display_name = '" + std::string(name) +
                                 "' WHERE peer_id = '" + x->id + "'");

    // The handoffs happen within this call, so its answer already sorts the rest: C was reached, D
    // is away, and E can be reached but shares no pair key with A.
    auto removed = ok_json(device_sync_remove_peer(*a.runtime, b.id));
    EXPECT_EQ(removed["keyChange"]["handedTo"], core::Json::array({"C"}));
    EXPECT_EQ(removed["keyChange"]["waiting"], core::Json::array({"D"}));
    EXPECT_EQ(removed["keyChange"]["needsPairing"], core::Json::array({"E"}));
    ASSERT_EQ(removed["peers"].size(), 3u);
    for (const auto& peer : removed["peers"]) EXPECT_NE(peer["id"], b.id);
    EXPECT_EQ(generation_of(a), 2);
    EXPECT_EQ(generation_of(c), 2);
    EXPECT_EQ(group_key_of(c), group_key_of(a));
    EXPECT_NE(group_key_of(a), old_key);
    // Removing it again, or a computer not in the group, changes nothing.
    auto again = device_sync_remove_peer(*a.runtime, b.id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "device_sync:unknown");
    EXPECT_EQ(generation_of(a), 2);

    // B itself is told it was removed; with the old key it can pass for no
    // one, neither to A nor to C, with or without naming the generation.
    auto refused = device_sync_sync_now(*b.runtime);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "device_sync:removed");
    // C is an active member in A's eyes, so the sender passes and the key decides. With generation
    // 1 named A answers that the group key changed; with none named the envelope just fails to
    // open.
    auto as_c = post_sync_as(a, group, c.id, old_key, 1);
    EXPECT_EQ(as_c.status, 403);
    EXPECT_EQ(as_c.body, lan::error_body(kGroupKeyChanged));
    EXPECT_EQ(post_sync_as(a, group, c.id, old_key, std::nullopt).body, lan::error_body(kAuthenticationFailed));
    // The same attempt towards C, this time in A's name. C has taken the new key and turns the old
    // one away as A does.
    EXPECT_EQ(post_sync_as(c, group, a.id, old_key, 1).status, 403);
    EXPECT_EQ(post_sync_as(c, group, a.id, old_key, std::nullopt).body, lan::error_body(kAuthenticationFailed));
    // Nor can it hand A a key of its own.
    auto b_group = *load_active_device_group(*b.database);
    // Generation 3 is above A's 2, so the number gives A no ground to refuse. The refusal comes
    // from the state of the sender, who was removed.
    b_group->key_generation = 3;
    auto pushed = hand_over_group_key(b.runtime->context(), *b_group, secret_of(new_group_key()),
                                      {group, a.id, "A", "127.0.0.1", a.runtime->listener_port(), false});
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().text, kDeviceRemoved);
    // The peer did not complain of a missing pair key, so the failure is not marked as one that
    // pairing again would solve.
    EXPECT_FALSE(pushed.error().needs_pairing);
    EXPECT_EQ(generation_of(a), 2);

    // A and C go on under the new key, both ways.
    a.write_note("notes/after.md", "# 移除之后");
    EXPECT_EQ(ok_json(device_sync_sync_now(*c.runtime))["synced"], 1);
    c.write_note("notes/from-c.md", "# C");
    // The round counts as a success because C is served; a peer that cannot be reached and one
    // that needs pairing do not fail it.
    ASSERT_TRUE(device_sync_sync_now(*a.runtime));  // D is still away, E is passed over
    EXPECT_EQ(count(*a.database, "SELECT count(*) FROM premium_device_inbox WHERE source_peer_id = '" + c.id + "'"), 1);
    EXPECT_EQ(count(*b.database, "SELECT count(*) FROM premium_device_inbox WHERE relative_locator LIKE '%after.md'"), 0);

    // D comes back: its own round is refused until A hands it the key.
    d.runtime = d.make_runtime(net, std::chrono::seconds(3600));
    d.runtime->install_restore_task();
    d.runtime->join_restore_task();
    // D goes first, with its old key. Asking does not get it the new one: the round is refused,
    // and the status view keeps the category for the user to see.
    auto stale = device_sync_sync_now(*d.runtime);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "device_sync:keyChanged");
    EXPECT_EQ(ok_json(device_sync_status(*d.runtime))["runtimeIssue"]["category"], "keyChanged");
    // D holds an older key than the one A seals with. Within this one round A hands the new key
    // over and the exchange still goes through.
    ASSERT_TRUE(device_sync_sync_now(*a.runtime));
    EXPECT_EQ(generation_of(d), 2);
    EXPECT_EQ(group_key_of(d), group_key_of(a));
    // A's round handed D the key and then its note; D's own round works now.
    EXPECT_EQ(count(*d.database, "SELECT count(*) FROM premium_device_inbox WHERE relative_locator LIKE '%after.md'"), 1);
    EXPECT_EQ(ok_json(device_sync_sync_now(*d.runtime))["synced"], 0);

    // E can only pair again.
    auto e_round = device_sync_sync_now(*e.runtime);
    ASSERT_FALSE(e_round);
    EXPECT_EQ(e_round.error(), "device_sync:repairNeeded");
    EXPECT_EQ(generation_of(e), 1);

    Computer f{net};
    ASSERT_NO_FATAL_FAILURE(join_through(a, f));
    EXPECT_EQ(generation_of(f), 2);
    EXPECT_EQ(group_key_of(f), group_key_of(a));
    EXPECT_TRUE(device_sync_sync_now(*f.runtime));
}

TEST(DeviceSync, SecondInstanceOnTheSameDataFolderIsBusy) {
    Pair p;
    auto created = ok_json(device_sync_create(*p.a.runtime));
    // Another runtime over A's own data plays a second copy of the program. The status call has to
    // claim the folder's instance lock, which the first runtime holds, and so it answers busy.
    auto twin = p.a.make_runtime(p.net, std::chrono::seconds(3600));
    auto busy = device_sync_status(*twin);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "device_sync:busy");
    // The first one keeps serving.
    EXPECT_TRUE(device_sync_status(*p.a.runtime));
    (void)created;
}

// Only A forgets the group. Its rows are retired rather than deleted, its keys go and its listener
// stops, while B still has the group and finds nobody to sync with.
TEST(DeviceSync, ForgetLeavesThePeerWithNobodyToFind) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.create_and_join());
    const std::string group = p.group_id();
    // Checked beforehand, so that the missing key after the forget means it was taken away and not
    // that it had never been there.
    ASSERT_TRUE(*lease_pair_key(*p.a.broker, group, p.b.id));
    auto forgotten = ok_json(device_sync_forget(*p.a.runtime));
    EXPECT_EQ(forgotten["configured"], false);
    // The pair key goes with the group key.
    EXPECT_FALSE(*lease_pair_key(*p.a.broker, group, p.b.id));
    // Port 0 means that nothing is listening any more.
    EXPECT_EQ(p.a.runtime->listener_port(), 0);
    EXPECT_EQ(count(*p.a.database, "SELECT count(*) FROM premium_device_groups WHERE lifecycle_state = 'retired'"), 1);
    EXPECT_EQ(count(*p.a.database, "SELECT count(*) FROM premium_device_peers WHERE lifecycle_state = 'active'"), 0);
    // B has not been told that A left. Its round ends at the search, before a connection is tried,
    // and the reason stays in B's status view.
    auto round = device_sync_sync_now(*p.b.runtime);
    ASSERT_FALSE(round);
    EXPECT_EQ(round.error(), "device_sync:discovery");
    auto view = ok_json(device_sync_status(*p.b.runtime));
    EXPECT_EQ(view["runtimeIssue"]["category"], "discovery");
    EXPECT_EQ(view["runtimeIssue"]["reason"], "noPeerFound");
    // Forgotten twice: nothing left to retire.
    EXPECT_EQ(ok_json(device_sync_forget(*p.a.runtime))["configured"], false);
}

// Only serving a group claims the data folder. A second copy of the program
// on the same data can look around the LAN, and once the group is forgotten
// it can take device sync over.
TEST(DeviceSync, OnlyServingAGroupHoldsTheDataFolder) {
    auto net = std::make_shared<FakeMdnsNetwork>();
    Computer a{net};
    (void)ok_json(device_sync_create(*a.runtime));
    (void)ok_json(device_sync_open_pairing(*a.runtime));
    ASSERT_TRUE(a.runtime->holds_instance_lock());
    auto twin = a.make_runtime(net, std::chrono::seconds(3600));
    auto found = ok_json(device_sync_discover(*twin));
    ASSERT_TRUE(found.is_array());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["id"], a.id);
    EXPECT_FALSE(twin->holds_instance_lock());
    auto busy = device_sync_status(*twin);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "device_sync:busy");

    EXPECT_EQ(ok_json(device_sync_forget(*a.runtime))["configured"], false);
    EXPECT_FALSE(a.runtime->holds_instance_lock());
    // The same call that was busy a moment ago now succeeds and takes the lock itself, although
    // there is no longer a group.
    EXPECT_EQ(ok_json(device_sync_status(*twin))["configured"], false);
    EXPECT_TRUE(twin->holds_instance_lock());
    EXPECT_TRUE(twin->shutdown(std::chrono::seconds(5)));
}

// What the mDNS daemon reports after the announcement is kept as the
// group's health: a failed announcement, or the daemon gone.
TEST(DeviceSync, TheDaemonsLaterReportsBecomeTheHealth) {
    for (const lan::MdnsEvent event : {lan::MdnsEvent::Failed, lan::MdnsEvent::Closed}) {
        SCOPED_TRACE(static_cast<int>(event));
        auto net = std::make_shared<FakeMdnsNetwork>();
        Computer a{net};
        ASSERT_EQ(ok_json(device_sync_create(*a.runtime))["runtimeIssue"], nullptr);
        // The report is sent after the group was made without an issue, so the issue seen below
        // can only come from this later event.
        net->tell_announcers(event);
        auto view = ok_json(device_sync_status(*a.runtime));
        EXPECT_EQ(view["runtimeIssue"]["category"], "listen");
        EXPECT_EQ(view["runtimeIssue"]["reason"], "mdnsFailed");
    }
    // Nothing is heard from a daemon once its events have ended.
    auto net = std::make_shared<FakeMdnsNetwork>();
    Computer a{net};
    (void)ok_json(device_sync_create(*a.runtime));
    // The revision goes up when the health is written, so an unchanged number shows that nothing
    // was written, not even the same value again.
    const auto health_revision = [&] {
        return count(*a.database,
                     "SELECT state_revision FROM premium_device_runtime_state WHERE state_kind = 'reconciliation'");
    };
    net->tell_announcers(lan::MdnsEvent::Closed);
    const std::int64_t after_close = health_revision();
    net->tell_announcers(lan::MdnsEvent::Failed);
    EXPECT_EQ(health_revision(), after_close);
}

// The other computer as a process of its own on the data folder named in the
// environment. It reports its port, then blocks in its first file write,
// after the new body is durable in a temporary file and before the rename,
// until the test kills it. Run only by the test below.
TEST(DeviceSyncPeerProcess, DISABLED_ServesUntilKilled) {
    const char* home = std::getenv("QM_PEER_HOME");
    const char* id = std::getenv("QM_PEER_ID");
    const char* fd_text = std::getenv("QM_PEER_FD");
    // The DISABLED_ prefix keeps this test out of ordinary runs. A run that includes disabled
    // tests lacks these variables and is skipped here instead of pausing for ever.
    if (!home || !id || !fd_text) GTEST_SKIP() << "runs only as the other computer's process";
    const int out = std::atoi(fd_text);
    const auto paths = base::build_v5_paths(
        std::filesystem::path(home) / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data",
        base::AppVariant::Stable);
    // Database and key store are opened from the disk, as at a program start; the group, its peers
    // and the key reach this process that way only.
    auto database = db::open_v5_pool(paths);
    ASSERT_TRUE(database);
    auto broker = credentials::open_credential_broker(paths);
    ASSERT_TRUE(broker);
    // The fake network lives in this process's memory, so the parent cannot see what is announced
    // on it and enters the announcement itself. The private address in place of loopback gets the
    // parent's requests past the check for LAN sources, and the one-hour intervals keep periodic
    // rounds from mixing in.
    DeviceSyncContext ctx{*database, std::make_shared<credentials::CredentialBroker>(std::move(*broker)), paths, id,
                          std::make_shared<FakeMdns>(std::make_shared<FakeMdnsNetwork>()), std::chrono::seconds(3600),
                          std::chrono::seconds(3600), stand_in_for_loopback(std::make_shared<std::string>("10.77.0.2"))};
    auto runtime = std::make_shared<DeviceSyncRuntime>(std::move(ctx));
    runtime->install_restore_task();
    runtime->join_restore_task();
    // Reports one byte through the pipe and does not return, which holds the write at the point
    // before the rename. If the byte is lost, the parent's time limit ends the wait.
    set_before_commit_hook_for_testing([out](const std::filesystem::path&) {
        (void)!::write(out, "w", 1);
        for (;;) ::pause();
    });
    // Sent last, so the parent learns a port only when the listener is up and the hook is in
    // place.
    const std::string port = std::to_string(runtime->listener_port()) + "\n";
    ASSERT_EQ(::write(out, port.data(), port.size()), static_cast<ssize_t>(port.size()));
    // Keeps the process alive, and with it the threads that serve requests, until the kill.
    for (;;) ::pause();
}

// The body of a file, or "<none>" when there is no file.
std::string read_text(const std::filesystem::path& path) {
    auto body = core::read_file(path);
    return body ? *body : std::string("<none>");
}

// Reads from `fd` until `stop` arrives or 60 s pass.
std::string read_until(int fd, char stop) {
    std::string got;
    // The result can hold more than the text up to `stop`, and can lack `stop` altogether after a
    // time-out or a close, so a caller that depends on it has to look for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.find(stop) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        // Waiting in steps of one second lets the loop look at the deadline even when nothing
        // arrives. A step that times out or is interrupted simply starts over.
        if (::poll(&pfd, 1, 1000) <= 0) continue;
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero bytes mean that the other process has closed its end, usually by ending; there is
        // nothing more to wait for.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// After the forget the received documents are gone from B's list, and the group comes back with
// the same id. Packets that B once had must then be stored again instead of being taken for
// duplicates.
TEST(DeviceSync, LeavingAndJoiningTheSameGroupAgainReceivesItsDocumentsAnew) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.create_and_join());
    p.a.write_note("notes/a.md", "# A");
    ASSERT_EQ(ok_json(device_sync_sync_now(*p.b.runtime))["synced"], 1);
    EXPECT_EQ(ok_json(device_sync_forget(*p.b.runtime))["configured"], false);
    EXPECT_EQ(ok_json(device_sync_received_list(*p.b.database)).size(), 0u);

    // A still has the group and opens it again; B joins it once more.
    auto window = ok_json(device_sync_open_pairing(*p.a.runtime));
    auto joined = ok_json(device_sync_join(*p.b.runtime, p.a.id, window["oneTimeCode"].get<std::string>()));
    EXPECT_EQ(joined["configured"], true);
    ASSERT_EQ(joined["peers"].size(), 1u);
    EXPECT_EQ(joined["peers"][0]["id"], p.a.id);
    EXPECT_EQ((*load_active_device_group(*p.b.database))->group_id, p.group_id());

    p.a.write_note("notes/c.md", "# C");
    // Two files are new to B now: a.md, which it had received before it left, and c.md, written
    // since.
    EXPECT_EQ(ok_json(device_sync_sync_now(*p.b.runtime))["synced"], 2);
    auto list = ok_json(device_sync_received_list(*p.b.database));
    ASSERT_EQ(list.size(), 2u);
    for (const auto& item : list) {
        auto doc = ok_json(device_sync_read_received(*p.b.database, p.b.paths, item["id"].get<std::string>()));
        EXPECT_EQ(doc["content"], "# " + std::string(item["title"] == "a" ? "A" : "C"));
    }
    EXPECT_EQ(ok_json(device_sync_sync_now(*p.b.runtime))["synced"], 0);
}

// Looks at both ends of a broken round. B keeps the whole old body, because the new one was still
// in a temporary file, and A records no progress, so that its next round delivers the note again.
TEST(DeviceSync, APeerKilledMidRoundFailsTheRoundAndKeepsItsOldFile) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.create_and_join());
    p.a.write_note("notes/a.md", "旧稿");
    ASSERT_TRUE(device_sync_sync_now(*p.a.runtime));
    // Received files lie under the group id and the sender's id, followed by the sender's own
    // relative path, so notes of the same name from two peers do not meet.
    const auto at_b = p.b.paths.artifacts_dir / "device-sync" / p.group_id() / p.a.id / "notes" / "a.md";
    ASSERT_EQ(read_text(at_b), "旧稿");
    const core::Json sync_before = ok_json(device_sync_status(*p.a.runtime))["sync"];

    // B's program is closed, then started again as a process of its own.
    ASSERT_TRUE(p.b.runtime->shutdown(std::chrono::seconds(5)));
    // The added entries come before the inherited ones, because getenv finds the first match. The
    // whole environment is built before the fork: this process has threads, so between fork and
    // exec the child may only make async-signal-safe calls.
    std::vector<std::string> env_texts{"QM_PEER_HOME=" + p.b.home.path().string(), "QM_PEER_ID=" + p.b.id,
                                       "QM_PEER_FD=100"};
    for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
    std::vector<char*> envp;
    // The pointers are taken after the last string was added. A growing vector moves its strings,
    // and short ones keep their text inside the object, so earlier pointers would dangle.
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    // execve takes pointers to non-const characters, hence the arrays. The filter selects the one
    // peer test, and the flag lets it run in spite of its prefix.
    char arg0[] = "peer", arg1[] = "--gtest_also_run_disabled_tests",
         arg2[] = "--gtest_filter=DeviceSyncPeerProcess.DISABLED_ServesUntilKilled";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    int pipe_fds[2];
    // Both ends close on exec, so the new program keeps only the copy made at descriptor 100. Once
    // the parent has closed its write end too, the child's death shows up as end of file.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipe_fds[1], 100);  // dup2 clears close-on-exec
        // The child is a gtest program as well; its report on standard output would otherwise mix
        // with that of the parent. Standard error stays connected.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(6);
    }
    ::close(pipe_fds[1]);
    // A failed ASSERT below returns early, and the destructor then kills and reaps the child and
    // closes the pipe. After the regular wait the pid is set to 0, since the system may give that
    // number to another process.
    struct Reaper {
        pid_t pid;
        int fd;
        ~Reaper() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            ::close(fd);
        }
    } reaper{child, pipe_fds[0]};
    const std::string port_line = read_until(pipe_fds[0], '\n');
    // An empty or broken line gives 0, which the next check treats as a peer that failed to start.
    const int port = std::atoi(port_line.c_str());
    ASSERT_GT(port, 0) << "peer process did not start: " << port_line;
    {
        // Its announcement as A's daemon would cache it.
        lan::MdnsService seen{std::string(kServiceType), p.b.id, static_cast<std::uint16_t>(port),
                              {{"gid", p.group_id()}, {"did", p.b.id}, {"dname", "B"}, {"join", "0"}}};
        std::lock_guard lock(p.net->mu);
        // The entry gets a fixed key so that it can be erased again once the process behind it is
        // gone.
        p.net->entries[999] = {seen};
    }

    p.a.write_note("notes/a.md", "新稿");
    DeviceSyncAnswer round;
    // The round blocks for as long as the peer hangs in its file write, so it needs a thread of
    // its own. `round` is read only after that thread has been joined.
    std::thread a_round([&] { round = device_sync_sync_now(*p.a.runtime); });
    // The byte arrives once the peer is inside its file write. A kill before that would test a
    // lost connection and say nothing about the file.
    const std::string waiting = read_until(pipe_fds[0], 'w');
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    reaper.pid = 0;
    a_round.join();
    // These checks wait until the thread has been joined: an ASSERT that returned earlier would
    // destroy a joinable std::thread, which ends the program.
    ASSERT_NE(waiting.find('w'), std::string::npos) << "the peer never reached its file write";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    ASSERT_FALSE(round);
    EXPECT_EQ(round.error(), "device_sync:network");
    auto view = ok_json(device_sync_status(*p.a.runtime));
    // The peer had been reached and died without a word of an answer; this is reported with the
    // same reason as a connection that fails.
    EXPECT_EQ(view["runtimeIssue"]["reason"], "connectFailed");
    EXPECT_EQ(view["sync"], sync_before);  // no cursor for the failed round
    EXPECT_EQ(read_text(at_b), "旧稿");   // the old body, not none
    {
        std::lock_guard lock(p.net->mu);
        // The dead process's announcement has to go before B returns, or A could still try the old
        // port.
        p.net->entries.erase(999);
    }

    // B starts again on the same data: the next round reaches it.
    p.b.runtime = p.b.make_runtime(p.net, std::chrono::seconds(3600));
    EXPECT_EQ(ok_json(device_sync_status(*p.b.runtime))["configured"], true);
    ASSERT_TRUE(ok_json(device_sync_sync_now(*p.a.runtime)).is_object());
    // A round that succeeds clears the issue that the failed one left.
    EXPECT_EQ(ok_json(device_sync_status(*p.a.runtime))["runtimeIssue"], nullptr);
    EXPECT_EQ(read_text(at_b), "新稿");
}

// Each computer is client and server at the same moment. If a round held something that the
// computer's own inbound handler waits for, the two would block each other until a time limit
// struck.
TEST(DeviceSync, RoundsBothWaysAtOnceBothSucceed) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.create_and_join());
    p.a.write_note("a.md", "A");
    p.b.write_note("b.md", "B");
    DeviceSyncAnswer from_a, from_b;
    std::thread ta([&] { from_a = device_sync_sync_now(*p.a.runtime); });
    std::thread tb([&] { from_b = device_sync_sync_now(*p.b.runtime); });
    ta.join();
    tb.join();
    EXPECT_TRUE(from_a) << from_a.error();
    EXPECT_TRUE(from_b) << from_b.error();
    // Both exchanges can carry the same two files. Whichever comes second finds the packet stored,
    // so each inbox ends with one row.
    EXPECT_EQ(count(*p.a.database, "SELECT count(*) FROM premium_device_inbox"), 1);
    EXPECT_EQ(count(*p.b.database, "SELECT count(*) FROM premium_device_inbox"), 1);
}

TEST(DeviceSync, ThePeriodicRoundBringsDocumentsUnasked) {
    auto net = std::make_shared<FakeMdnsNetwork>();
    Computer a{net};
    // B runs its periodic round every second. Nobody calls sync_now in this test, so the document
    // can only come through a round that started by itself.
    Computer b{net, std::chrono::seconds(1)};
    ASSERT_TRUE(device_sync_create(*a.runtime));
    auto window = ok_json(device_sync_open_pairing(*a.runtime));
    a.write_note("notes/a.md", "# 周期");
    ASSERT_TRUE(device_sync_join(*b.runtime, a.id, window["oneTimeCode"].get<std::string>()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The round stores what it received first and records its time after.
    core::Json list = core::Json::array();
    bool synced = false;
    while ((list.empty() || !synced) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        list = ok_json(device_sync_received_list(*b.database));
        synced = ok_json(device_sync_status(*b.runtime))["sync"]["lastSyncedAt"].is_string();
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["title"], "a");
    EXPECT_TRUE(synced);
}

TEST(DeviceSync, RestoreAtStartRunsOnceAndBringsTheListenerBack) {
    auto net = std::make_shared<FakeMdnsNetwork>();
    Computer a{net};
    ASSERT_TRUE(device_sync_create(*a.runtime));
    const auto health_revision = [&] {
        return count(*a.database, "SELECT state_revision FROM premium_device_runtime_state WHERE state_kind = 'reconciliation'");
    };
    // Taken before the shutdown, so the comparison below covers the stop, the new start and both
    // install calls: together they may write the health once.
    const std::int64_t before = health_revision();
    ASSERT_TRUE(a.runtime->shutdown(std::chrono::seconds(5)));
    // The program starts again on the same data.
    a.runtime = a.make_runtime(net, std::chrono::seconds(3600));
    a.runtime->install_restore_task();
    a.runtime->install_restore_task();  // refused: one restore per run
    // The restore runs in the background, and the checks below need its result.
    a.runtime->join_restore_task();
    EXPECT_NE(a.runtime->listener_port(), 0);
    EXPECT_TRUE(a.runtime->holds_instance_lock());
    EXPECT_EQ(health_revision(), before + 1);  // the restore cleared the health once
    ASSERT_TRUE(a.runtime->shutdown(std::chrono::seconds(5)));
    // The lock is given back at shutdown, so the next start on the same data does not find it
    // busy.
    EXPECT_FALSE(a.runtime->holds_instance_lock());
    auto closed = device_sync_status(*a.runtime);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "device_sync:unknown");  // "设备同步运行时已随应用关闭"
}

TEST(DeviceSync, NoGroupAndNoDaemon) {
    auto net = std::make_shared<FakeMdnsNetwork>();
    Computer a{net};
    // Having no group is a normal state for the status view, while the round and the pairing
    // window need a group and answer notPaired.
    auto view = ok_json(device_sync_status(*a.runtime));
    EXPECT_EQ(view["configured"], false);
    auto round = device_sync_sync_now(*a.runtime);
    ASSERT_FALSE(round);
    EXPECT_EQ(round.error(), "device_sync:notPaired");
    auto pairing = device_sync_open_pairing(*a.runtime);
    ASSERT_FALSE(pairing);
    EXPECT_EQ(pairing.error(), "device_sync:notPaired");
    // Without an mDNS daemon the group is made but nothing listens; status says why.
    net->daemon_running = false;
    // The group is stored before the listener is brought up, so a failed answer does not mean that
    // nothing was made; the status view below shows it as configured.
    auto created = device_sync_create(*a.runtime);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "device_sync:listen");
    auto after = ok_json(device_sync_status(*a.runtime));
    EXPECT_EQ(after["configured"], true);
    EXPECT_EQ(after["runtimeIssue"]["category"], "listen");
    EXPECT_EQ(after["runtimeIssue"]["reason"], "mdnsFailed");
}

// A private network of its own (a network namespace whose loopback also
// carries 10.77.0.1), where a manual join ticket can name a LAN address.
// Needs the right to make namespaces (CI runs as root); skipped without it.
TEST(DeviceSync, JoinByTicketOnAPrivateNetwork) {
    // The new namespace is entered in a child process, so the tests that follow keep the network
    // they had.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 77 says that the network cannot be set up here, and the parent turns it into a
        // skip. The codes 10 to 13 name the step of the test that failed.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) ::_exit(77);
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) ::_exit(77);
        ifreq alias{};
        std::strcpy(alias.ifr_name, "lo:1");
        auto* a = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, "10.77.0.1", &a->sin_addr);
        if (::ioctl(s, SIOCSIFADDR, &alias) != 0) ::_exit(77);
        ::close(s);
        // The child leaves through _exit, which runs no destructors, so the block below ends the
        // computers before that. Returning instead would let the child go on with the rest of the
        // test program.
        int code = 0;
        {
            auto net = std::make_shared<FakeMdnsNetwork>();
            Computer owner{net};
            Computer joiner{net};
            Computer third{net};
            auto created = device_sync_create(*owner.runtime);
            // Assertions made in the child would not reach the parent's report, so each failure is
            // handed back as an answer and ends up in the exit code.
            auto ticket_join = [&](Computer& who) -> DeviceSyncAnswer {
                auto window = device_sync_open_pairing(*owner.runtime);
                if (!window) return std::unexpected("window: " + window.error());
                const core::Json w = *core::parse_json(*window);
                if (!w["manualJoinTicket"].is_string()) return std::unexpected(std::string("no ticket"));
                if (!w["manualJoinTicket"].get<std::string>().starts_with("QM2."))
                    return std::unexpected(std::string("ticket form"));
                // Surrounding white space is trimmed off a pasted ticket.
                return device_sync_join_manual(*who.runtime, "  " + w["manualJoinTicket"].get<std::string>() + "\n",
                                               w["oneTimeCode"].get<std::string>());
            };
            // False when the computer has no group as well as when it has another one. The owner
            // itself must have a group.
            auto same_group = [&](Computer& who) {
                auto mine = load_active_device_group(*who.database);
                return mine && *mine && (*mine)->group_id == (*load_active_device_group(*owner.database))->group_id;
            };
            auto joined = created ? ticket_join(joiner) : DeviceSyncAnswer(std::unexpected(created.error()));
            if (!joined) {
                // The exit code tells only which step failed; the reason has to be printed from
                // here.
                std::fprintf(stderr, "join by ticket: %s\n", joined.error().c_str());
                code = 10;
            } else if (!same_group(joiner)) {
                code = 11;
            } else {
                // Without an mDNS daemon the ticket still joins; the joiner's
                // own listener cannot announce itself, which its answer says.
                auto window_first = device_sync_open_pairing(*owner.runtime);
                const core::Json w = *core::parse_json(*window_first);
                // The daemon goes away only after the owner has opened its window, so the third
                // computer's join is the one step that runs without it.
                net->daemon_running = false;
                auto lonely = device_sync_join_manual(*third.runtime, w["manualJoinTicket"].get<std::string>(),
                                                      w["oneTimeCode"].get<std::string>());
                if (lonely || lonely.error() != "device_sync:listen") code = 12;
                else if (!same_group(third)) code = 13;
            }
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Through the system's avahi-daemon (tests/lan/run-in-lan.sh gives it a
// LAN of its own); skipped where no daemon answers.
TEST(DeviceSync, DiscoveryThroughTheSystemDaemon) {
    // With no fake network given, these computers go through the system's own daemon.
    Computer a{nullptr};
    Computer b{nullptr};
    auto created = device_sync_create(*a.runtime);
    // Only a failure to listen is a reason to skip; another error has to fail the test on the next
    // line.
    if (!created && created.error() == "device_sync:listen") GTEST_SKIP() << "no mDNS daemon";
    ASSERT_TRUE(created) << created.error();
    // The daemon may still know computers of earlier tests: only A counts.
    auto offers_a = [&](const core::Json& found) {
        return std::ranges::count_if(found, [&](const core::Json& c) { return c["id"] == a.id; });
    };
    // Pairing closed: A is announced but not offered. The daemon now holds A's
    // records, which opening the pairing window replaces on a new port.
    EXPECT_EQ(offers_a(ok_json(device_sync_discover(*b.runtime))), 0);
    auto window = ok_json(device_sync_open_pairing(*a.runtime));
    // One look right after the window opens finds A on its new port.
    ASSERT_EQ(offers_a(ok_json(device_sync_discover(*b.runtime))), 1);
    auto joined = ok_json(device_sync_join(*b.runtime, a.id, window["oneTimeCode"].get<std::string>()));
    ASSERT_EQ(joined["peers"].size(), 1u);
    a.write_note("notes/a.md", "# A");
    auto synced = device_sync_sync_now(*b.runtime);
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(ok_json(device_sync_received_list(*b.database)).size(), 1u);

    // A third computer joins by the ticket of a new window; A's next round
    // finds it through the daemon and brings it A's document.
    Computer c{nullptr};
    auto second = ok_json(device_sync_open_pairing(*a.runtime));
    ASSERT_TRUE(second["manualJoinTicket"].is_string());
    // C joins without a search: the ticket tells it where A is, and the one-time code is still
    // needed beside it.
    auto by_ticket = ok_json(device_sync_join_manual(*c.runtime, second["manualJoinTicket"].get<std::string>(),
                                                     second["oneTimeCode"].get<std::string>()));
    ASSERT_EQ(by_ticket["peers"].size(), 1u);
    EXPECT_EQ(by_ticket["peers"][0]["id"], a.id);
    EXPECT_EQ(ok_json(device_sync_status(*a.runtime))["peers"].size(), 2u);
    // A runs this round and C calls nothing, so C's document comes in with A's request. In the
    // rounds that B started it came in with the reply.
    auto pushed = device_sync_sync_now(*a.runtime);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(ok_json(device_sync_received_list(*c.database)).size(), 1u);
    // B had the document from its own round, so A's round adds nothing there.
    EXPECT_EQ(ok_json(device_sync_received_list(*b.database)).size(), 1u);
}

TEST(DeviceSync, ManualTicketRefusals) {
    auto net = std::make_shared<FakeMdnsNetwork>();
    Computer b{net};
    const std::string record = write_manual_join_ticket_record(
        {core::new_uuid_v4(), core::new_uuid_v4(), "172.32.0.5:5000"});
    auto outside = device_sync_join_manual(*b.runtime, "QM2." + core::base64url_encode(record), "CODE");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "device_sync:ticketInvalid");
    auto lower = device_sync_join_manual(*b.runtime, "qm2.abc", "CODE");
    ASSERT_FALSE(lower);
    EXPECT_EQ(lower.error(), "device_sync:ticketInvalid");
}

// The listener is bound to every interface but answers only computers of
// the local network: public, carrier-grade NAT and loopback sources are
// refused before their request is read; private and link-local ones are
// served.
TEST(DeviceSync, OnlyLanSourcesAreAnswered) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.create_and_join());
    p.a.write_note("notes/a.md", "# a");
    const std::uint16_t port = p.a.runtime->listener_port();
    // A GET is enough to see how far a request gets: a source that is turned away reads 403, and
    // one that is let in reads 400 for the method.
    const std::string get = "GET /v2/device/sync HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    for (const char* refused : {"8.8.4.4", "100.64.1.1", "127.0.0.1", "172.32.0.1", "::1", "fe80::1"}) {
        *p.a.source = refused;
        const std::string answer = raw_exchange(port, get);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << refused << ": " << answer;
        EXPECT_TRUE(answer.ends_with(R"({"error":"拒绝非局域网来源"})")) << refused << ": " << answer;
    }
    *p.a.source = "8.8.4.4";
    // B's requests are sealed with the right key and still get nowhere, because the source is
    // judged first.
    auto round = device_sync_sync_now(*p.b.runtime);
    EXPECT_FALSE(round);
    EXPECT_EQ(count(*p.b.database, "SELECT count(*) FROM premium_device_inbox"), 0);
    for (const char* served : {"192.168.1.7", "169.254.3.4", "172.31.255.1"}) {
        *p.a.source = served;
        EXPECT_TRUE(raw_exchange(port, get).starts_with("HTTP/1.1 400")) << served;
    }
    *p.a.source = "10.1.2.3";
    EXPECT_EQ(ok_json(device_sync_sync_now(*p.b.runtime))["synced"], 1);
}

// Connections held open without a request hold no more than their share of
// slots: each one over the cap cuts the oldest idle connection, and a peer's
// sync is still served.
TEST(DeviceSync, IdleConnectionsDoNotCrowdOutASync) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.create_and_join());
    p.a.write_note("notes/a.md", "# a");
    const std::uint16_t port = p.a.runtime->listener_port();
    // Twelve hostile addresses with eight idle connections each.
    std::vector<int> idle;
    // No single address goes over its own cap, so what acts here is the cap on all connections
    // together.
    for (int i = 0; i < 12 * static_cast<int>(kMaxInboundConnectionsPerAddress); ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding to port 0 gives the socket a port before it connects. The address it is to
        // appear from can thus be entered under that port before the server accepts it.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        (*p.a.sources_by_port)[ntohs(addr.sin_port)] = "10.66.0." + std::to_string(i % 12 + 1);
        idle.push_back(fd);
    }
    // The sockets connect in the order of the list, so the front of `idle` holds the oldest
    // connections.
    for (int fd : idle) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    EXPECT_EQ(ok_json(device_sync_sync_now(*p.b.runtime))["synced"], 1);
    // The oldest were cut by the server without an answer: no more than the
    // slots stay open.
    for (std::size_t i = 0; i + kMaxInboundConnections < idle.size(); ++i) {
        // The loop covers exactly the surplus over the slots; its bound is written as a sum
        // because a difference of unsigned sizes would wrap if there were no surplus. A result of
        // 0 from recv is an orderly close, and it blocks until that has happened.
        char c = 0;
        EXPECT_EQ(::recv(idle[i], &c, 1, 0), 0) << i;
    }
    EXPECT_LE(p.a.runtime->connection_slots().in_use(), kMaxInboundConnections);
    for (int fd : idle) ::close(fd);
}

TEST(DeviceSync, TheTwentyFirstRequestInAMinuteIsRateLimited) {
    // No second computer is paired here, since its join request would count toward the twenty.
    auto net = std::make_shared<FakeMdnsNetwork>();
    Computer a{net};
    ASSERT_TRUE(device_sync_create(*a.runtime));
    const std::uint16_t port = a.runtime->listener_port();
    const std::string get = "GET /v2/device/sync HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    // The limit counts what arrives and not what succeeds: twenty requests that all end in 400 use
    // it up.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(raw_exchange(port, get).substr(0, 12), "HTTP/1.1 400") << i;
    const std::string limited = raw_exchange(port, get);
    EXPECT_EQ(limited.substr(0, 12), "HTTP/1.1 429") << limited;
}

TEST(DeviceSync, ARequestIsTakenOnceAndOnlyWhileFresh) {
    // The times are passed in, so nothing has to wait: the third argument is the time the request
    // states, the fourth the moment it is judged.
    SeenRequests seen;
    const auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
    using std::chrono::minutes;
    EXPECT_TRUE(admit_fresh_request(seen, "n1", now, now));
    EXPECT_FALSE(admit_fresh_request(seen, "n1", now, now + minutes(1)));  // the same request again
    // Four minutes of age pass and six do not, and six minutes ahead is refused as well, so the
    // window reaches both ways and its bound lies between the two.
    EXPECT_TRUE(admit_fresh_request(seen, "n2", now - minutes(4), now));
    EXPECT_FALSE(admit_fresh_request(seen, "n3", now - minutes(6), now));  // too old
    EXPECT_FALSE(admit_fresh_request(seen, "n4", now + minutes(6), now));  // from the future
    // Forgotten once it could no longer pass the window anyway.
    EXPECT_FALSE(admit_fresh_request(seen, "n1", now, now + minutes(6)));
    // Six minutes on, the request fails for its age alone, so its entry is no longer needed and is
    // dropped. This keeps the record from growing with each request ever taken.
    EXPECT_EQ(seen.until.count("n1"), 0u);
}

TEST(DeviceSync, RateLimitAndBackOff) {
    InboundLimits limits;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // Twenty requests at the seconds 0 to 19 fill this address's allowance. Another address has an
    // allowance of its own.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(check_inbound_rate(limits, "10.0.0.2", t0 + std::chrono::seconds(i)));
    EXPECT_FALSE(check_inbound_rate(limits, "10.0.0.2", t0 + std::chrono::seconds(30)));
    EXPECT_TRUE(check_inbound_rate(limits, "10.0.0.3", t0 + std::chrono::seconds(30)));
    // Once the oldest is more than 60 s old, one more is admitted.
    EXPECT_TRUE(check_inbound_rate(limits, "10.0.0.2", t0 + std::chrono::seconds(61)));
    // At second 61 only the request of second 0 is more than 60 s old, and the line before has
    // taken its place. The one of second 1 is exactly 60 s old and still counts, so this is
    // refused. The refused try at second 30 took no place, or that earlier line would have failed.
    EXPECT_FALSE(check_inbound_rate(limits, "10.0.0.2", t0 + std::chrono::seconds(61)));

    using std::chrono::seconds;
    std::vector<long> waits;
    seconds current{60};
    for (int i = 0; i < 6; ++i) {
        waits.push_back(current.count());
        // Each failure doubles the wait: 60, 120, 240, 480. The next would be 960, which is cut to
        // the ceiling of 900 and stays there. The value is recorded before the step, so the list
        // starts with the base.
        current = next_sync_interval(current, false, seconds(60), seconds(900));
    }
    EXPECT_EQ(waits, (std::vector<long>{60, 120, 240, 480, 900, 900}));
    // One success leads from the ceiling straight back to the base, without halving on the way.
    EXPECT_EQ(next_sync_interval(seconds(900), true, seconds(60), seconds(900)), seconds(60));
}

TEST(DeviceSync, OversizedExchangeIsRefusedBeforeSending) {
    // The ciphertext alone fills the bound, so together with the other fields the written envelope
    // is over it.
    EncryptedEnvelope huge{2, "g", "a", "b", std::string(kSyncEndpoint), "n", std::string(kMaxExchangeBytes, 'A')};
    // Nothing listens on this port: the refusal comes before any connection.
    auto r = post_envelope("http://127.0.0.1:9/v2/device/sync", huge, std::chrono::seconds(1), std::chrono::seconds(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "设备同步消息过大");
}

// Each note is within the limit for one file, but the four together are 14,000,000 bytes before
// sealing adds its share. The exchange fails as a whole: B stores none of the files and A writes
// no cursor, so neither side takes them for delivered.
TEST(DeviceSync, AReplyOverTheBoundIsRefusedByItsSender) {
    Pair p;
    p.create_and_join();
    // Four documents under the per-file limit whose sealed reply is over the bound.
    for (int i = 0; i < 4; ++i) p.a.write_note("notes/big" + std::to_string(i) + ".md", std::string(3'500'000, 'a'));
    const std::string cursors = "SELECT count(*) FROM premium_device_runtime_state WHERE state_kind = 'sync_cursor'";
    const std::int64_t a_cursors = count(*p.a.database, cursors);
    auto synced = device_sync_sync_now(*p.b.runtime);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), "device_sync:payload");
    EXPECT_EQ(count(*p.b.database, "SELECT count(*) FROM premium_device_inbox"), 0);
    EXPECT_EQ(count(*p.a.database, cursors), a_cursors);
}

// Answers one request with a 200 whose body is `size` bytes, then closes.
struct OneAnswerServer {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    std::thread worker;

    // `claimed`: a Content-Length larger than the body sent, 0 for the true one.
    OneAnswerServer(std::size_t size, bool with_length, std::size_t claimed = 0) {
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
        // Without a length the client learns the end of the body only from the close. It then
        // cannot refuse by the header and has to count what it reads.
        if (with_length) answer += "Content-Length: " + std::to_string(claimed ? claimed : size) + "\r\n";
        serve(answer + "\r\n" + std::string(size, 'x'));
    }
    // A refusal: `status` ("409 Conflict") with a JSON body.
    OneAnswerServer(std::string_view status, std::string_view body) {
        serve("HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nConnection: close\r\n" +
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
    }
    // The socket is bound and listening before the thread starts, and the port is set by then, so
    // a client may connect as soon as the constructor returns. One connection is served.
    void serve(std::string answer) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        // The text is moved into the thread, because serve returns, and its parameter is gone,
        // long before the answer is sent.
        worker = std::thread([this, answer = std::move(answer)] {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            // One send may take only a part of a large answer, so the rest follows from where it
            // stopped. A client that gives up early makes send fail, and that ends the loop
            // without failing the test.
            for (std::size_t sent = 0; sent < answer.size();) {
                const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(c);
        });
    }
    // The shutdown wakes a worker that is still waiting in accept because no client came. The
    // descriptor is closed only after the join, since its number could otherwise be reused while
    // the thread still works with it.
    ~OneAnswerServer() {
        ::shutdown(fd, SHUT_RDWR);
        worker.join();
        ::close(fd);
    }
};

// A body of exactly kMaxExchangeBytes is read whole and then fails as no envelope, since it is
// nothing but "x". One byte more is refused for its size, whether or not the header announced it.
TEST(DeviceSync, AnAnswerOverTheBoundIsNamedBySize) {
    struct Case {
        std::size_t size;
        bool with_length;
        const char* error;
    } cases[] = {
        {kMaxExchangeBytes, true, "设备响应格式无效"},
        {kMaxExchangeBytes + 1, true, "设备同步消息过大"},
        {kMaxExchangeBytes + 1, false, "设备同步消息过大"},
    };
    const EncryptedEnvelope small{2, "g", "a", "b", std::string(kSyncEndpoint), "n", "c"};
    for (const Case& c : cases) {
        OneAnswerServer server(c.size, c.with_length);
        auto r = post_envelope("http://127.0.0.1:" + std::to_string(server.port) + "/v2/device/sync", small,
                               std::chrono::seconds(5), std::chrono::seconds(30));
        ASSERT_FALSE(r) << c.size;
        EXPECT_EQ(r.error(), c.error) << c.size << " " << c.with_length;
    }
}

// The client's failures: no one listening, a peer that never answers, and
// an answer whose body breaks off, which is the client's own error, not a
// failure to connect.
TEST(DeviceSync, ExchangeFailuresAreNamedByWhatFailed) {
    const EncryptedEnvelope small{2, "g", "a", "b", std::string(kSyncEndpoint), "n", "c"};
    // On a listening socket the kernel completes connections even though nobody accepts them. On a
    // socket that is only bound they are refused, while the bind keeps another program from taking
    // the port.
    const auto listening = [](bool listen_too) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (listen_too) EXPECT_EQ(::listen(fd, 4), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return std::pair{fd, ntohs(addr.sin_port)};
    };
    const auto url = [](std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/v2/device/sync"; };

    const auto [closed_fd, closed_port] = listening(false);  // bound, not listening: refused
    auto refused = post_envelope(url(closed_port), small, std::chrono::seconds(2), std::chrono::seconds(2));
    ::close(closed_fd);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "连接设备失败：对方拒绝连接");

    const auto [silent_fd, silent_port] = listening(true);  // accepted by the kernel, never answered
    // The connection is made at once, so the limit for connecting does not matter. The total limit
    // of 600 ms ends the wait for the answer.
    auto silent = post_envelope(url(silent_port), small, std::chrono::seconds(1), std::chrono::milliseconds(600));
    ::close(silent_fd);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "连接设备失败：连接超时");

    // The server announces 5000 bytes, sends ten and closes.
    OneAnswerServer broken(10, true, 5000);
    auto cut = post_envelope(url(broken.port), small, std::chrono::seconds(5), std::chrono::seconds(30));
    ASSERT_FALSE(cut);
    // The wording is the client's own, so the test only fixes what the error must not be: neither
    // a failure to connect nor an answer of the wrong form.
    EXPECT_FALSE(cut.error().starts_with("连接设备失败")) << cut.error();
    EXPECT_NE(cut.error(), "设备响应格式无效");
    EXPECT_FALSE(cut.error().empty());
}

// A peer's refusal comes back with its status: a conflict asks for the new
// group key whatever its words, and the want of a pair key is the peer's
// own sentence under a refusal, never the same words from anywhere else.
TEST(DeviceSync, APeersRefusalIsReadByItsStatus) {
    const EncryptedEnvelope small{2, "g", "a", "b", std::string(kSyncEndpoint), "n", "c"};
    // The pairs cross words and status on purpose: kPeerKeyOlder under 403 does not ask for the
    // key, and kNoPairKey under 400 does not mean a missing pair key. For a conflict even an empty
    // body is enough.
    const struct {
        const char* status;
        std::string body;
        bool new_key, no_pair_key;
    } cases[] = {
        {"409 Conflict", lan::error_body(kPeerKeyOlder), true, false},
        {"409 Conflict", lan::error_body("密钥较旧"), true, false},
        {"409 Conflict", "", true, false},
        {"403 Forbidden", lan::error_body(kNoPairKey), false, true},
        {"403 Forbidden", lan::error_body(kPeerKeyOlder), false, false},
        {"400 Bad Request", lan::error_body(kNoPairKey), false, false},
        {"403 Forbidden", lan::error_body("sync sender mismatch"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.body);
        OneAnswerServer peer(c.status, c.body);
        auto r = exchange_envelope("http://127.0.0.1:" + std::to_string(peer.port) + "/v2/device/sync", small,
                                   std::chrono::seconds(5), std::chrono::seconds(30));
        ASSERT_FALSE(r);
        // atoi reads the leading digits and stops at the space, so "409 Conflict" gives 409.
        EXPECT_EQ(r.error().status, std::atoi(c.status));
        EXPECT_EQ(peer_asks_for_new_key(r.error()), c.new_key);
        EXPECT_EQ(peer_has_no_pair_key(r.error()), c.no_pair_key);
    }
    // Words the client itself says carry no status.
    for (const ExchangeFailure& local : {ExchangeFailure{std::string(kPeerKeyOlder)}, ExchangeFailure{std::string(kNoPairKey)}}) {
        // These failures keep the default status 0, so they are not taken for a peer's refusal
        // even though the text is the same word for word.
        EXPECT_FALSE(peer_asks_for_new_key(local));
        EXPECT_FALSE(peer_has_no_pair_key(local));
    }
}

}  // namespace
}  // namespace qm::collaboration
