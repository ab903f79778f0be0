/*
 * Tests how artifact versions travel between team members on a test LAN: L publishes versions, M1
 * learns their signed headers in a sync round, and bodies move separately on request. A shared
 * fixture joins the computers, registers a signer for each and shares one project, so a test can
 * start at publishing. Some tests call the serving functions directly on L's database, others send
 * a request over the LAN or run whole rounds, and results are mostly read back by SQL from each
 * computer's own database. The fetch tests first link the project to a case on M1 and run a round
 * there.
 */
#include "channels/team/team_artifact_pull.h"

#include "channels/team/team_artifact_fetch.h"

#include <gtest/gtest.h>

#include "channels/team/team_crypto.h"
#include "channels/team/team_events.h"
#include "channels/team/team_lan_test_support.h"
#include "channels/team/team_project_access.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_pull.h"
#include "channels/team/team_sync.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"

namespace qm::collaboration::team {
namespace {

using testing::Node;

// Gives an empty string on success, so comparing the result with an expected message fails,
// instead of reading an error that is not there, when the call unexpectedly succeeds.
template <class T>
std::string err_text(const std::expected<T, std::string>& r) {
    return r ? std::string() : r.error();
}

// L and M1 on the LAN, each signing with its own key; L has shared
// "甲公司尽调" and M1 has heard of it.
struct SharedProject : testing::TeamOnLan {
    Node m1{lan, "10.77.0.2"};
    // Filled by the constructor with the id L's share returns; it stays empty if sharing fails,
    // because the constructor's checks are non-fatal.
    std::string project;
    // The artifact that publish() uses by default, so repeated calls add versions to one artifact
    // rather than creating new ones.
    std::string artifact = core::new_uuid_v4();

    SharedProject() {
        join_and_meet(m1);
        // Joining has to come first, because each signer is built from the identity handle and
        // revision in that computer's membership. Signers are registered under the main database
        // file, which keeps the two computers' keys apart although both run in one process.
        for (Node* n : {&l, &m1}) {
            const TeamMembership m = n->membership();
            register_local_team_signer(read_main_database_file(n->in.db().pool()),
                                       LocalTeamSigner{m.identity_handle, m.identity_revision, n->in.broker});
        }
        auto shared = share_team_project(l.in.db().pool(), "case-1", "甲公司尽调");
        EXPECT_TRUE(shared) << shared.error();
        project = shared.value_or(TeamProjectLinkRow{}).team_project_id;
        // M1 is on the project's member list.
        auto listed = set_team_project_members(l.in.db(), project,
                                               {{l.membership().local_member_id, "owner"},
                                                {m1.membership().local_member_id, "member"}});
        EXPECT_TRUE(listed) << listed.error();
        EXPECT_TRUE(l.round());  // announces the project to M1
    }
    // The destructor body runs before m1 and the base's l are destroyed, so both pools can still
    // name the database file under which the signer was registered.
    ~SharedProject() {
        for (Node* n : {&l, &m1}) unregister_local_team_signer(read_main_database_file(n->in.db().pool()));
    }
    // Publishes on L, under the fixture's artifact unless another id is given. A failure is
    // recorded without stopping the test and comes back as nullopt, so a caller that goes on to
    // call value() throws at that point.
    std::optional<ArtifactVersionHeader> publish(const std::string& body, std::string artifact_id = {}) {
        auto v = publish_local_artifact_version(
            l.in.db().pool(), {l.membership().team_id, project, artifact_id.empty() ? artifact : artifact_id,
                               "尽调报告", "", body});
        EXPECT_TRUE(v) << v.error();
        return v.value_or(std::nullopt);
    }
    TeamPeer l_peer() { return {l.membership().local_device_id, l.address()}; }
    TeamRoster roster_of(Node& n) { return load_verified_team_roster(n.in.db(), n.membership()).value().value(); }
    // L's index for M1.
    std::expected<ArtifactIndex, ArtifactServeRefusal> l_index(std::vector<ArtifactIndexCursor> after = {}) {
        // Calls the responder directly on L's database, with no envelope or network in between, so
        // tests see its own status and text. M1's device is passed as the sender, and an empty
        // cursor list asks from the beginning of every author stream.
        return serve_artifact_index_pull(l.in.db().pool(), l.membership().team_id, roster_of(l),
                                         m1.membership().local_device_id, {project, std::move(after), ""});
    }
    // Sends the request from M1 over the LAN, so a refusal by L arrives as a reason such as "http
    // 403" with the text beside it, not as the responder's own refusal struct. Requests are passed
    // with an empty signature, which the exchange fills in.
    std::expected<TeamMessage, TeamExchangeFailure> ask_l(TeamMessage request) {
        return exchange_team_message_classified(m1.deps(), m1.membership(), l_peer(), std::move(request),
                                                std::chrono::seconds(2), m1.post());
    }
    // A missing value becomes the text "NULL", so it can't be mistaken for an empty string in a
    // comparison.
    std::string q(Node& n, const std::string& sql) { return n.in.scalar(sql).value_or("NULL"); }
};

// The computer answers as before, except that an artifact body it sends is
// first changed by `change`, then signed and sealed again: a teammate that
// delivers something other than what was asked for.
void answer_with_changed_bodies(Node& n, std::function<void(ArtifactBody&)> change) {
    // The node's own servers must be down before the replacements at the end take over its
    // address. The route below keeps its own copies of the dependencies and of `change`, since it
    // runs long after this function has returned.
    n.stop();
    const TeamSyncDeps deps = n.deps();
    TeamRoutes routes = n.routes();
    routes.sync = [deps, change](const std::string& peer, const std::string& body) -> TeamRouteOutcome {
        TeamRouteOutcome out = answer_team_sync_request(deps, peer, body);
        // The real answer is produced first and refusals pass through untouched; only a successful
        // reply is opened.
        if (out.status != 200) return out;
        const TeamMembership m = load_team_membership(deps.database).value().value();
        const TeamEnvelope envelope = read_team_envelope(out.body_or_message).value();
        const std::string group =
            load_team_secret(*deps.broker, m.group_key_handle, m.group_key_revision, kGroupKeyKind).value();
        TeamMessage message = decode_team_message(open_team_envelope(group, envelope).value()).value();
        auto* reply = std::get_if<ArtifactBody>(&message);
        // Index and event replies share this route and must go out exactly as they were, otherwise
        // M1's rounds would fail before a body is ever asked for.
        if (!reply) return out;
        change(*reply);
        const std::string identity =
            load_team_secret(*deps.broker, m.identity_handle, m.identity_revision, kIdentityKeyKind).value();
        // The digest has to be taken after the change, because the signature covers it. The reply
        // then carries a valid signature from L, so the receiver has to reject it for its content
        // and not for a broken signature.
        const std::string digest = team_message_digest(message).value();
        team_message_signature(message) =
            sign_device_message(identity, {m.team_id, envelope.sender_device_id, envelope.receiver_device_id,
                                           static_cast<std::uint64_t>(m.group_epoch), envelope.seq, envelope.endpoint,
                                           team_message_kind(message), digest})
                .value();
        // Sealed with the sequence number, devices and endpoint of the envelope being replaced,
        // the same values that were just signed, so the changed reply still fits the request it
        // answers.
        return TeamRouteOutcome::ok(write_team_envelope(
            seal_team_envelope(group,
                               {m.team_id, envelope.sender_device_id, envelope.receiver_device_id, envelope.endpoint},
                               envelope.seq, encode_team_message(message))
                .value()));
    };
    // One server is started for each source address of the LAN, each with the changed routes, and
    // the LAN is pointed at its port, so the node is reachable from every computer again.
    for (const std::string& from : testing::Lan::sources()) {
        n.servers.push_back(std::make_unique<testing::LanStandIn>(from, routes));
        n.lan.listen(n.ip, from, n.servers.back()->port());
    }
}

TEST(TeamArtifactPull, HeadersArriveWithoutBodiesAndABodyIsFetchedOnRequest) {
    SharedProject t;
    const auto v = t.publish("第一版正文").value();
    auto round = t.m1.round();
    ASSERT_TRUE(round) << round.error();
    // The three conditions are joined into one SQL value, so "1" means that the author is L, the
    // row came from a remote and its body is still NULL.
    EXPECT_EQ(t.q(t.m1, "SELECT author_member_id = '" + t.l.membership().local_member_id +
                            "' AND origin = 'remote' AND body IS NULL FROM premium_team_artifact_versions"),
              "1");

    auto body = t.ask_l(ArtifactBodyPull{t.project, t.artifact, v.version_sha256, v.author_member_id,
                                         v.author_device_id, ""});
    ASSERT_TRUE(body) << body.error().text;
    const auto& got = std::get<ArtifactBody>(*body);
    EXPECT_EQ(got.body, "第一版正文");
    EXPECT_EQ(got.header, v);
    auto roster = load_verified_team_roster(t.m1.in.db(), t.m1.membership()).value().value();
    // Ingesting the fetched body under a header M1 already holds reports `stored` rather than a
    // duplicate, and the query after it shows the text now in the table.
    EXPECT_EQ(ingest_remote_artifact_version(t.m1.in.db().pool(), roster, t.l_peer().device_id, got.header, got.body),
              ArtifactIngestOutcome::stored);
    EXPECT_EQ(t.q(t.m1, "SELECT body FROM premium_team_artifact_versions"), "第一版正文");
}

TEST(TeamArtifactPull, BodyPullRefusals) {
    SharedProject t;
    const auto v = t.publish("正文").value();
    // A row whose body is past 1 MiB in bytes (400,000 three-byte characters).
    t.l.in.exec("UPDATE premium_team_artifact_versions SET body = replace(hex(zeroblob(400000)), '00', '字')");
    // Each of the first three cases changes one part of the key: the fingerprint, the author or
    // the project. Only the last names the stored row exactly and so reaches the size limit. That
    // body is 400,000 characters of three bytes, 1,200,000 bytes against 1,048,576, so a limit
    // counted in characters would let it through.
    struct Case {
        ArtifactBodyPull pull;
        std::string reason;
        std::string text;
    } cases[] = {
        {{t.project, t.artifact, std::string(64, 'a'), v.author_member_id, v.author_device_id, ""}, "http 404",
         "没有这份成果正文"},
        {{t.project, t.artifact, v.version_sha256, "someone-else", v.author_device_id, ""}, "http 404",
         "没有这份成果正文"},
        {{core::new_uuid_v4(), t.artifact, v.version_sha256, v.author_member_id, v.author_device_id, ""}, "http 403",
         "未关联该团队项目"},
        {{t.project, t.artifact, v.version_sha256, v.author_member_id, v.author_device_id, ""}, "http 413",
         std::string(kArtifactTooLargeToShare)},
    };
    for (const auto& c : cases) {
        auto reply = t.ask_l(c.pull);
        ASSERT_FALSE(reply) << c.text;
        EXPECT_EQ(reply.error().reason, c.reason);
        EXPECT_EQ(reply.error().text, c.text);
    }
}

TEST(TeamArtifactPull, OnlyADeviceWhoseMemberMaySeeTheProjectIsServed) {
    SharedProject t;
    const auto v = t.publish("正文").value();
    const ArtifactBodyPull body_pull{t.project, t.artifact, v.version_sha256, v.author_member_id, v.author_device_id,
                                     ""};
    // Turns both answers into short strings, "served" with the header count or the body, or else
    // the reason and text of the refusal. One comparison then shows that the index and the body
    // are decided alike.
    const auto asked = [&] {
        auto index = t.ask_l(ArtifactIndexPull{t.project, {}, ""});
        auto body = t.ask_l(body_pull);
        return std::pair{index ? "served " + std::to_string(std::get<ArtifactIndex>(*index).headers.size())
                               : index.error().reason + " " + index.error().text,
                         body ? "served " + std::get<ArtifactBody>(*body).body
                              : body.error().reason + " " + body.error().text};
    };
    const std::string refused = "http 403 " + std::string(kNotOnArtifactProject);
    // Listed: both answered.
    EXPECT_EQ(asked(), std::pair(std::string("served 1"), std::string("served 正文")));
    // Still on the team's roster, no longer on the project's list.
    ASSERT_TRUE(set_team_project_members(t.l.in.db(), t.project, {{t.l.membership().local_member_id, "owner"}}));
    // The list passed above replaces the whole member list, so leaving M1 out removes it. L
    // applies the change at the next request, without another sync round.
    EXPECT_EQ(asked(), std::pair(refused, refused));
    const std::string team = t.l.membership().team_id, m1_device = t.m1.membership().local_device_id;
    // Called directly, the responder gives the bare text; the "http 403 " in front of it in
    // `refused` is added on the asking side.
    EXPECT_EQ(serve_artifact_body_pull(t.l.in.db().pool(), team, t.roster_of(t.l), m1_device, body_pull).error().text,
              kNotOnArtifactProject);
    // A device the roster does not know is not served either.
    EXPECT_EQ(serve_artifact_index_pull(t.l.in.db().pool(), team, t.roster_of(t.l), core::new_uuid_v4(),
                                        {t.project, {}, ""})
                  .error()
                  .status,
              403);
    // A project without a member list is the whole roster's.
    t.l.in.exec("DELETE FROM premium_team_project_members");
    EXPECT_EQ(asked(), std::pair(std::string("served 1"), std::string("served 正文")));
}

TEST(TeamArtifactPull, AnIndexHoldsTwoHundredHeadersAndTheRoundAsksAgain) {
    SharedProject t;
    // Each body differs, so each publish yields a new version; all 201 belong to one author
    // stream, one more than an index may hold.
    for (int i = 0; i < 201; ++i) ASSERT_TRUE(t.publish("第" + std::to_string(i) + "版"));
    auto first = t.l_index();
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->headers.size(), 200u);
    EXPECT_TRUE(first->has_more);
    const auto& last = first->headers.back();
    // With a single stream, the last header carries the highest sequence sent. Used as the cursor,
    // it leaves just the one version after it.
    auto rest = t.l_index({{last.author_member_id, last.author_device_id, last.artifact_seq}});
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->headers.size(), 1u);
    EXPECT_FALSE(rest->has_more);

    // One round has to ask at least twice to store all 201, which stays well within the limit of
    // ten index rounds per project.
    ASSERT_TRUE(t.m1.round());
    EXPECT_EQ(t.q(t.m1, "SELECT count(*) FROM premium_team_artifact_versions"), "201");
}

TEST(TeamArtifactPull, TheIndexKeepsToItsByteBound) {
    SharedProject t;
    ASSERT_TRUE(t.publish("一"));
    // 200 headers with long titles, author ids and times (three-byte
    // characters) cannot all fit in 262,144 bytes.
    t.l.in.exec("WITH RECURSIVE k(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM k WHERE i < 200) INSERT INTO "
                "premium_team_artifact_versions SELECT team_id, team_project_id, team_artifact_id, printf('%064x', i), "
                "parent_sha256, replace(hex(zeroblob(80)), '00', '题'), kind, NULL, byte_size, "
                "replace(hex(zeroblob(120)), '00', '名') || i, replace(hex(zeroblob(125)), '00', '设'), "
                "replace(hex(zeroblob(60)), '00', '时'), received_at, signature_hex, origin, 1, 0 FROM "
                "premium_team_artifact_versions, k WHERE artifact_seq = 1");
    // An even share of 262,144 bytes among 200 headers is about 1,310 each. The padded fields
    // alone take 240 + 360 + 375 + 180 = 1,155 bytes, and ids, fingerprints, signature and JSON
    // keys push a header past that share. The lower bound of 100 guards against an index that
    // stops far too early.
    auto index = t.l_index();
    ASSERT_TRUE(index);
    EXPECT_LT(index->headers.size(), 200u);
    EXPECT_GT(index->headers.size(), 100u);
    EXPECT_TRUE(index->has_more);
    // The bound applies to the encoded JSON text, not to the sum of the fields, so the headers are
    // encoded again here with the same `hasMore` value.
    EXPECT_LE(artifact_index_text(index->headers, true).size(), kTeamSyncReplyMaxBytes);
}

TEST(TeamArtifactPull, AProjectThePeerDoesNotHoldIsReportedOnce) {
    SharedProject t;
    // Known here, never linked, so never announced.
    const std::string unknown = core::new_uuid_v4();
    t.m1.in.exec("INSERT INTO premium_team_project_links VALUES ('" + t.m1.membership().team_id + "', '" + unknown +
                 "', NULL, '别组项目', 'member-x', '2026-01-01T00:00:00Z')");
    // M1 now holds two projects, the shared one and this one, and L refuses only the second. The
    // exchange still counts as reached, and the shared project adds no failure of its own.
    auto outcome = sync_with_team_peer(t.m1.deps(), t.m1.membership(), t.l_peer(),
                                       std::chrono::steady_clock::now() + std::chrono::seconds(6), t.m1.post());
    EXPECT_TRUE(outcome.reached);
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0].team_project_id, unknown);
    EXPECT_EQ(outcome.failures[0].message, kArtifactIndexSyncFailed);
}

// An index request that never reaches the peer names the step that failed
// in its logged reason and reports nothing; the bare text stays for the
// other callers.
TEST(TeamArtifactPull, AnIndexRequestThatNeverLeavesNamesTheFailedStep) {
    SharedProject t;
    struct Case {
        std::string name;
        // Changes the keys or the peer just before sending. Each case spoils one thing and leaves
        // the rest usable, so the prefix of the reason can be tied to a single step.
        std::function<void(TeamRoundKeys&, TeamPeer&)> spoil;
        std::string reason_prefix;
    };
    const std::vector<Case> cases = {
        {"identity key unusable", [](TeamRoundKeys& k, TeamPeer&) { k.identity = "not a key"; }, "sign: "},
        {"group key unusable", [](TeamRoundKeys& k, TeamPeer&) { k.group.clear(); }, "encrypt: "},
        {"nobody at the address", [](TeamRoundKeys&, TeamPeer& p) { p.address = "10.77.0.9:4455"; }, "post: "},
        // Last: it takes the outbound numbers away from M1.
        {"no outbound number",
         [&t](TeamRoundKeys&, TeamPeer&) { t.m1.in.exec("DROP TABLE premium_team_outbound_seq"); },
         "outbound seq: "},
    };
    for (const Case& c : cases) {
        // Keys and peer are loaded afresh for each case, so a spoiled key does not carry over to
        // the next. They are handed to the exchange by pointer, which makes it use these changed
        // copies.
        TeamRoundKeys keys;
        ASSERT_TRUE(load_team_round_keys(*t.m1.in.broker, t.m1.membership(), keys)) << c.name;
        TeamPeer peer = t.l_peer();
        c.spoil(keys, peer);
        auto reply = exchange_team_message_classified(t.m1.deps(), t.m1.membership(), peer,
                                                      ArtifactIndexPull{t.project, {}, ""}, std::chrono::seconds(2),
                                                      t.m1.post(), &keys);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_TRUE(reply.error().reason.starts_with(c.reason_prefix)) << c.name << ": " << reply.error().reason;
        // The logged reason is exactly the prefix followed by the text, so other callers can show
        // the text without the step's name.
        EXPECT_EQ(reply.error().reason, c.reason_prefix + reply.error().text) << c.name;
        EXPECT_FALSE(reply.error().text.empty()) << c.name;
        EXPECT_FALSE(reply.error().reported) << c.name;
    }
}

// A link check that cannot read answers 400 with its own prefix, for each
// of the three pulls.
TEST(TeamArtifactPull, ALinkCheckThatCannotReadIsRefusedWithItsPrefix) {
    SharedProject t;
    const auto v = t.publish("正文").value();
    const TeamRoster roster = t.roster_of(t.l);
    const std::string team = t.l.membership().team_id;
    const std::string asker = t.m1.membership().local_device_id;
    // Renaming the table makes the query itself fail. An empty table would instead mean "not
    // linked", which is answered with 403, and the two must stay distinguishable. The version was
    // published and the roster loaded beforehand.
    t.l.in.exec("ALTER TABLE premium_team_project_links RENAME TO premium_team_project_links_away");
    constexpr std::string_view prefix = "核对本机团队项目失败: ";

    auto events = serve_team_events_pull(t.l.in.db().pool(), team, t.l.membership().local_device_id, t.project, {});
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().status, 400);
    EXPECT_TRUE(events.error().text.starts_with(prefix)) << events.error().text;
    auto index = t.l_index();
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().status, 400);
    EXPECT_TRUE(index.error().text.starts_with(prefix)) << index.error().text;
    auto body = serve_artifact_body_pull(
        t.l.in.db().pool(), team, roster, asker,
        {t.project, t.artifact, v.version_sha256, v.author_member_id, v.author_device_id, ""});
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().status, 400);
    EXPECT_TRUE(body.error().text.starts_with(prefix)) << body.error().text;
}

TEST(TeamArtifactPull, EveryRoundPublishesSharedDocumentsButNoMaterial) {
    SharedProject t;
    const std::string team = t.l.membership().team_id;
    const std::string space = core::new_uuid_v4(), workspace = core::new_uuid_v4();
    const std::string doc = core::new_uuid_v4(), material = core::new_uuid_v4();
    const std::string material_artifact = core::new_uuid_v4();
    t.l.in.exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', 't')");
    t.l.in.exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, "
                "updated_at) VALUES ('" + workspace + "', '" + space + "', 'case', 'case-1', 'w', 't', 't')");
    // Both documents get the same body and the same kind of link, so being a material document is
    // the only difference that can decide which one is published.
    for (const auto& [id, art] : {std::pair{doc, t.artifact}, std::pair{material, material_artifact}}) {
        t.l.in.exec("INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_body, "
                    "created_at, updated_at) VALUES ('" + id + "', '" + space + "', '" + workspace +
                    "', '文稿', '改过的正文', 't', 't')");
        t.l.in.exec("INSERT INTO premium_team_artifact_links VALUES ('" + team + "', '" + art + "', '" + t.project +
                    "', '" + id + "', 1, 't', 't')");
    }
    // The job and view named here have no rows, so foreign keys are switched off for the insert.
    // SQLite keeps that setting per connection, which is why all three statements go in one call
    // and the check is switched back on there.
    t.l.in.exec("PRAGMA foreign_keys = OFF; INSERT INTO material_workspace_documents VALUES ('" + space +
                "', 'job', 'view', '" + material + "', 'x', 't', 't'); PRAGMA foreign_keys = ON;");
    // A version of the material document published before it became one.
    ASSERT_TRUE(t.publish("旧的原件", material_artifact));

    ASSERT_TRUE(t.l.round());
    // Had the material document been published too, group_concat would return two entries instead
    // of this one.
    EXPECT_EQ(t.q(t.l, "SELECT group_concat(team_artifact_id || ':' || body) FROM premium_team_artifact_versions "
                       "WHERE body = '改过的正文'"),
              t.artifact + ":改过的正文");
    // The next round finds it published already.
    ASSERT_TRUE(t.l.round());
    // The two rows are the document's new version and the material's older one; a third would mean
    // the second round published the same body again.
    EXPECT_EQ(t.q(t.l, "SELECT count(*) FROM premium_team_artifact_versions"), "2");

    ASSERT_TRUE(t.m1.round());
    // L still stores the material's older version, but its index leaves it out, so only the
    // document's artifact reaches M1.
    EXPECT_EQ(t.q(t.m1, "SELECT group_concat(team_artifact_id) FROM premium_team_artifact_versions"), t.artifact);
}

TEST(TeamArtifactBodyFetch, FromTheStoreElseFromATeammateElseNothing) {
    SharedProject t;
    // M1 links the project to a case of its own (a project without a
    // member list is seen by the whole roster).
    t.m1.in.exec("DELETE FROM premium_team_project_members");
    auto linked = link_diligence_project(t.m1.in.db(), "m1-case", t.project);
    ASSERT_TRUE(linked) << linked.error();
    const auto v = t.publish("要取的正文").value();
    ASSERT_TRUE(t.m1.round());
    // A version is addressed by artifact, fingerprint, author member and author device together,
    // not by its fingerprint alone.
    const ArtifactVersionKey key{t.artifact, v.version_sha256, v.author_member_id, v.author_device_id};
    auto fetched = get_team_artifact_body(t.m1.deps(), t.m1.post(), "m1-case", key);
    ASSERT_TRUE(fetched) << fetched.error();
    ASSERT_TRUE(*fetched);
    EXPECT_EQ((*fetched)->body, "要取的正文");
    EXPECT_EQ((*fetched)->author_display_name, "张律师");
    EXPECT_FALSE((*fetched)->author_removed);
    EXPECT_EQ(team_artifact_version_view_json(**fetched),
              "{\"teamArtifactId\":\"" + t.artifact + "\",\"versionSha256\":\"" + v.version_sha256 +
                  "\",\"title\":\"尽调报告\",\"kind\":\"workbench_document\",\"body\":\"要取的正文\","
                  "\"authorMemberId\":\"" + v.author_member_id + "\",\"authorDisplayName\":\"张律师\","
                  "\"authorRemoved\":false}");

    // L away: the stored body still answers; a version no one can deliver is null.
    const auto w = t.publish("第二版").value();
    ASSERT_TRUE(t.m1.round());
    t.l.stop();
    // The first fetch stored the body on M1, so this one succeeds with L stopped. For the second
    // version M1 has only the header, and having no one to deliver the body gives an empty value,
    // not an error.
    EXPECT_TRUE(get_team_artifact_body(t.m1.deps(), t.m1.post(), "m1-case", key).value());
    auto missing = get_team_artifact_body(t.m1.deps(), t.m1.post(), "m1-case",
                                          {t.artifact, w.version_sha256, w.author_member_id, w.author_device_id});
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, std::nullopt);
    // A case with no linked project is an error, unlike a body that nobody could deliver.
    EXPECT_EQ(err_text(get_team_artifact_body(t.m1.deps(), t.m1.post(), "no-case", key)),
              "这个尽调项目还没有分享到团队");
}


// Keys the vault cannot give fail the fetch with the vault's text before any
// teammate is asked; they are not taken for "nobody had the body".
TEST(TeamArtifactBodyFetch, AKeyTheVaultCannotGiveIsTheFetchsError) {
    SharedProject t;
    t.m1.in.exec("DELETE FROM premium_team_project_members");
    ASSERT_TRUE(link_diligence_project(t.m1.in.db(), "m1-case", t.project));
    const auto v = t.publish("要取的正文").value();
    ASSERT_TRUE(t.m1.round());
    const ArtifactVersionKey key{t.artifact, v.version_sha256, v.author_member_id, v.author_device_id};
    for (const std::string column : {"group_key_revision", "identity_revision"}) {
        SCOPED_TRACE(column);
        // Shifting the stored revision by 7 makes the vault be asked for a revision it does not
        // hold. Subtracting 7 at the end of the loop restores it, so each pass breaks just one key
        // and the fetch after the loop can succeed.
        t.m1.in.exec("UPDATE premium_team_membership SET " + column + " = " + column + " + 7");
        auto fetched = get_team_artifact_body(t.m1.deps(), t.m1.post(), "m1-case", key);
        ASSERT_FALSE(fetched) << "answered without the key";
        EXPECT_FALSE(fetched.error().empty());
        EXPECT_EQ(t.q(t.m1, "SELECT count(*) FROM premium_team_artifact_versions WHERE body IS NOT NULL"), "0");
        t.m1.in.exec("UPDATE premium_team_membership SET " + column + " = " + column + " - 7");
    }
    auto fetched = get_team_artifact_body(t.m1.deps(), t.m1.post(), "m1-case", key);
    ASSERT_TRUE(fetched) << fetched.error();
    ASSERT_TRUE(*fetched);
    EXPECT_EQ((*fetched)->body, "要取的正文");
}

TEST(TeamArtifactBodyFetch, WithTheFirstTeammateAwayTheNextOneIsAsked) {
    SharedProject t;
    Node m2{t.lan, "10.77.0.3"};
    // After L's device in every order of M1's address list.
    m2.device_id = "ffffffff-ffff-4fff-bfff-fffffffffff2";
    t.join_and_meet(m2);
    const TeamMembership l = t.l.membership();
    // The list is replaced as a whole, so L and M1 are named again next to M2, which has to be on
    // it before L will serve it.
    ASSERT_TRUE(set_team_project_members(t.l.in.db(), t.project,
                                         {{l.local_member_id, "owner"},
                                          {t.m1.membership().local_member_id, "member"},
                                          {m2.membership().local_member_id, "member"}}));
    const auto v = t.publish("两人都可能有的正文").value();
    const auto w = t.publish("谁也没取过的正文").value();
    ASSERT_TRUE(t.l.round());  // announces the project to M2
    for (Node* n : {&m2, &t.m1}) ASSERT_TRUE(n->round());
    ASSERT_TRUE(link_diligence_project(m2.in.db(), "m2-case", t.project));
    ASSERT_TRUE(link_diligence_project(t.m1.in.db(), "m1-case", t.project));
    const auto key_of = [&](const ArtifactVersionHeader& h) {
        return ArtifactVersionKey{t.artifact, h.version_sha256, h.author_member_id, h.author_device_id};
    };
    // M2 takes the body from L; then L goes away.
    ASSERT_TRUE(get_team_artifact_body(m2.deps(), m2.post(), "m2-case", key_of(v)).value());
    // Removing whatever addresses M1 had learned for M2 and saving exactly one means M2 can appear
    // only once in the recorded order.
    t.m1.in.exec("DELETE FROM premium_team_peer_endpoints WHERE device_id = '" + m2.device_id + "'");
    const std::string m2_port = m2.address().substr(m2.address().rfind(':') + 1);
    ASSERT_TRUE(save_team_peer_endpoint(t.m1.in.db(), l.team_id, m2.device_id, m2.ip,
                                        static_cast<std::uint16_t>(std::stoi(m2_port))));
    t.l.stop();

    std::vector<std::string> asked;
    const PostTeamRequest lan = t.m1.post();
    // Records the host without its port and then forwards the request unchanged, so `asked` shows
    // which teammates were tried and in what order, including L, which no longer answers.
    const PostTeamRequest post = [&](std::string_view address, std::string_view path, std::string_view body,
                                     std::chrono::milliseconds limit) {
        asked.emplace_back(address.substr(0, address.rfind(':')));
        return lan(address, path, body, limit);
    };
    auto fetched = get_team_artifact_body(t.m1.deps(), post, "m1-case", key_of(v));
    ASSERT_TRUE(fetched) << fetched.error();
    ASSERT_TRUE(*fetched);
    EXPECT_EQ((*fetched)->body, "两人都可能有的正文");
    EXPECT_EQ((*fetched)->author_display_name, "张律师");
    EXPECT_EQ(asked, (std::vector<std::string>{t.l.ip, m2.ip}));

    // Neither has the other version: both are asked, and it is null.
    asked.clear();
    // M2 fetched only the first version, so for this one it has a header without a body. Its
    // refusal and L's silence both lead to the same empty result.
    auto missing = get_team_artifact_body(t.m1.deps(), post, "m1-case", key_of(w));
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, std::nullopt);
    EXPECT_EQ(asked, (std::vector<std::string>{t.l.ip, m2.ip}));
}

TEST(TeamArtifactBodyFetch, ABodyOtherThanTheOneAskedForIsRefusedAndCountedOnce) {
    SharedProject t;
    const auto v = t.publish("第一版").value();
    const auto w = t.publish("第二版").value();
    ASSERT_TRUE(t.m1.round());
    ASSERT_TRUE(link_diligence_project(t.m1.in.db(), "m1-case", t.project));
    // Asked for v, L sends v's body under w's signed header; asked for w,
    // a body one byte past 1 MiB.
    answer_with_changed_bodies(t.l, [&](ArtifactBody& b) {
        // For v, the substituted header is one L really signed, so it can be refused only because
        // it is not the version requested. For w, the body is 1,048,576 + 1 bytes, just over the
        // limit.
        if (b.header.version_sha256 == v.version_sha256)
            b.header = w;
        else
            b.body = std::string(1'048'577, 'a');
    });
    const auto fetch = [&](const ArtifactVersionHeader& h) {
        return get_team_artifact_body(t.m1.deps(), t.m1.post(), "m1-case",
                                      {t.artifact, h.version_sha256, h.author_member_id, h.author_device_id});
    };
    struct Case {
        const ArtifactVersionHeader& asked;
        // The running total of refusals: v brings it to 1, w to 2, and asking for v again leaves
        // it at 2, because the same refused version is not counted twice.
        std::string refused_count;
    } cases[] = {{v, "1"}, {w, "2"}, {v, "2"}};
    for (const auto& c : cases) {
        auto got = fetch(c.asked);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, std::nullopt) << c.asked.version_sha256;
        EXPECT_EQ(t.q(t.m1, "SELECT coalesce(sum(rejected_count), 0) FROM premium_team_rejected_counts"),
                  c.refused_count);
    }
    // Neither refused body may be stored, so M1 still holds both versions as headers only.
    EXPECT_EQ(t.q(t.m1, "SELECT count(*) FROM premium_team_artifact_versions WHERE body IS NOT NULL"), "0");
}

}  // namespace
}  // namespace qm::collaboration::team
