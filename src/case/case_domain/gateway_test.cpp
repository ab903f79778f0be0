/*
 * Drives domain patches through authority issue and commit against the fixture's database, then
 * checks both the returned outcome and the rows left behind. Most tests get a patch from the
 * fixture, which stamps the case's current revision and attaches an authority to each change; many
 * then alter a patch to break one rule and compare the refusal. Revision and authority are fixed
 * when the patch is built, so the order of building and committing matters. Tests that need a
 * chosen clock, a rollback or an evidence map open a transaction themselves and call the
 * transaction-level functions. A case starts at revision 1, so an unchanged revision after a
 * refusal shows that the case did not advance.
 */
#include "case/case_domain/gateway.h"

#include <gtest/gtest.h>

#include <thread>

#include "case/case_domain/gateway_test_support.h"

namespace qm::case_domain {
namespace {

using testing::GatewayFixture;

class GatewayCommitTest : public GatewayFixture {};

TEST_F(GatewayCommitTest, CommitWritesOperationReceiptsAuditAndInvalidation) {
    const auto entity = uid("pe");
    // The name is padded on purpose: the stored display name is compared without the spaces
    // further down, so this also covers trimming.
    auto p = patch({PartyEntity{entity, " 张三 ", PartyEntityKind::natural_person}});
    const auto authority_id = p.changes[0].authority->id();
    auto out = commit_ok(p);
    EXPECT_EQ(out.base_revision, 1);
    EXPECT_EQ(out.result_revision, 2);
    EXPECT_EQ(revision(), 2);
    const std::string op = "'" + out.operation_id + "'";
    EXPECT_EQ(text("SELECT operation_kind FROM domain_operations WHERE id = " + op), "domain_patch_committed");
    // The payload is compared as exact text, so key order and spacing count. Creating an entity is
    // reversed by a status change to retracted, not by deleting the row, and the undo link is null
    // because this operation undoes nothing.
    EXPECT_EQ(text("SELECT payload_json FROM domain_operations WHERE id = " + op),
              "{\"schema_version\":1,\"forward_kinds\":[\"create_party_entity\"],\"inverse_changes\":[{\"kind\":"
              "\"set_object_status\",\"object_type\":\"party_entity\",\"object_id\":\"" + entity +
              "\",\"state\":\"retracted\"}],\"undo_of_operation_id\":null}");
    // The join finds a row only if the case's current revision is the one this operation produced.
    // Equal updated_at and created_at show that both rows carry the same commit time.
    EXPECT_EQ(scalar("SELECT count(*) FROM case_domain_revisions r JOIN domain_operations o ON o.case_file_id = "
                     "r.case_file_id AND o.result_revision = r.current_revision WHERE o.id = " + op +
                     " AND r.updated_at = o.created_at"),
              1);
    EXPECT_EQ(text("SELECT authority_id FROM domain_write_authority_receipts WHERE operation_id = " + op),
              authority_id);
    EXPECT_EQ(text("SELECT detail_json FROM domain_audit_events WHERE event_kind = 'domain_patch_committed' AND "
                   "operation_id = " + op),
              "{\"authority_ids\":[\"" + authority_id +
                  "\"],\"evidence_count\":0,\"origin\":\"user\",\"result_revision\":2}");
    EXPECT_EQ(scalar("SELECT count(*) FROM case_projection_invalidations WHERE operation_id = " + op +
                     " AND invalidated_revision = 2 AND reason = 'domain_change'"),
              1);
    EXPECT_EQ(text("SELECT display_name FROM party_entities WHERE id = '" + entity + "'"), "张三");
    EXPECT_EQ(state("party_entity", entity), "active");
}

TEST_F(GatewayCommitTest, StaleRevisionIsRefusedAndChangesNothing) {
    auto first = patch({PartyEntity{uid("pe"), "甲", PartyEntityKind::legal_person}});
    // Both patches must be built before either is committed, so that both expect revision 1. Built
    // after the first commit, this one would expect revision 2 and no longer be stale.
    auto stale = patch({PartyEntity{uid("pe"), "乙", PartyEntityKind::legal_person}});
    commit_ok(first);
    auto refused = commit(stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "expected revision 1 已过期，当前 revision 为 2");
    EXPECT_EQ(revision(), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM party_entities WHERE case_file_id = '" + case_id + "'"), 1);
    // A refused commit must leave no receipt, otherwise its authority would be recorded as used
    // without any change having been made.
    EXPECT_EQ(scalar("SELECT count(*) FROM domain_write_authority_receipts WHERE authority_id = '" +
                     stale.changes[0].authority->id() + "'"),
              0);
}

TEST_F(GatewayCommitTest, ConcurrentCommitsOnOneCaseHaveOneWinner) {
    std::vector<DomainPatch> patches;
    // Built one after another on the main thread, so all four expect revision 1 and compete for
    // the same step to revision 2.
    for (int i = 0; i < 4; ++i) patches.push_back(patch({PartyEntity{uid("pe"), "方", PartyEntityKind::other}}));
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never reallocates under them. The optional gives each slot an empty state until its result
    // arrives.
    std::vector<std::optional<DomainResult<DomainCommitOutcome>>> results(patches.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < patches.size(); ++i) {
        // The index is captured by value because the loop variable changes while threads run.
        // Everything else is captured by reference and outlives the threads, which are joined
        // below before any result is read.
        threads.emplace_back([&, i] { results[i] = commit_domain_patch_standalone(database(), scope(), patches[i]); });
    }
    for (auto& t : threads) t.join();
    int winners = 0;
    for (const auto& r : results) {
        if (*r) {
            ++winners;
        } else {
            // Losing is acceptable only as a revision conflict. A loser that failed for another
            // reason, such as a database lock error, would fail the test here.
            EXPECT_EQ(r->error().kind, DomainChangeError::Kind::RevisionConflict) << r->error().text();
        }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(revision(), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM party_entities WHERE case_file_id = '" + case_id + "'"), 1);
}

// The edits are made after the patch was authorized, so several of them also break the authority's
// binding. The shape message is still the one expected: an expected_revision of 0 no longer
// matches an authority issued for revision 1, yet the complaint is about the revision. The last
// two rows have a valid shape and so reach the authority error.
TEST_F(GatewayCommitTest, PatchShapeIsCheckedFirst) {
    struct Case {
        std::function<void(DomainPatch&)> edit;
        std::string text;
    };
    const std::vector<Case> cases = {
        {[](DomainPatch& p) { p.expected_revision = 0; }, "领域 patch 无效：expected_revision 必须大于等于 1"},
        {[](DomainPatch& p) { p.target_case_id = "  "; }, "领域 patch 无效：target_case_id 不能为空"},
        {[](DomainPatch& p) { p.changes.clear(); }, "领域 patch 无效：changes 不能为空"},
        {[](DomainPatch& p) { p.changes.push_back(DomainChange{UndoOperation{"x"}, std::nullopt}); },
         "领域 patch 无效：undo 必须作为单独的原子 operation 提交"},
        {[&](DomainPatch& p) { p.target_case_id = "no-such-case"; }, "领域 patch 无效：目标案件不存在或已归档"},
        {[](DomainPatch& p) { p.origin = ChangeOrigin::migration; },
         "领域写入缺少有效的一次性 Host authority，或 authority 已过期、复用、错绑"},
        {[](DomainPatch& p) { p.changes[0].authority.reset(); },
         "领域写入缺少有效的一次性 Host authority，或 authority 已过期、复用、错绑"},
    };
    for (const auto& c : cases) {
        // A new patch per row keeps the edits apart. Every row is refused, so each patch is still
        // built at revision 1.
        auto p = patch({PartyEntity{uid("pe"), "甲", PartyEntityKind::other}});
        c.edit(p);
        auto r = commit(p);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.text);
    }
    EXPECT_EQ(revision(), 1);
}

TEST_F(GatewayCommitTest, AuthoritiesAreOneTimeAndBound) {
    const auto entity = uid("pe");
    auto p = patch({PartyEntity{entity, "甲", PartyEntityKind::other}});
    commit_ok(p);
    // The same authority on a fresh patch at the new revision: consumed already.
    auto again = patch({PartyEntity{uid("pe"), "乙", PartyEntityKind::other}});
    again.changes[0].authority = p.changes[0].authority;
    EXPECT_EQ(commit(again).error().kind, DomainChangeError::Kind::AuthorityRejected);

    // An authority issued for another change (other target id).
    auto other = patch({PartyEntity{uid("pe"), "丙", PartyEntityKind::other}});
    auto swapped = patch({PartyEntity{uid("pe"), "丁", PartyEntityKind::other}});
    swapped.changes[0].authority = other.changes[0].authority;
    EXPECT_EQ(commit(swapped).error().kind, DomainChangeError::Kind::AuthorityRejected);

    // One authority for two changes.
    auto twice = patch({PartyEntity{"same", "戊", PartyEntityKind::other}, PartyEntity{"same", "戊", PartyEntityKind::other}});
    twice.changes[1].authority = twice.changes[0].authority;
    EXPECT_EQ(commit(twice).error().kind, DomainChangeError::Kind::AuthorityRejected);
    // Only the first commit counted; the three refusals left the revision at 2.
    EXPECT_EQ(revision(), 2);
}

TEST_F(GatewayCommitTest, ExpiredAuthorityIsRefused) {
    auto p = patch({PartyEntity{uid("pe"), "甲", PartyEntityKind::other}});
    // Starts at the real time, when the authority just issued is still valid, as the first attempt
    // below confirms.
    core::ManualClock clock(std::chrono::system_clock::now());
    {
        auto txn = begin();
        auto early = commit_domain_patch(*txn, scope(), p, std::nullopt, std::nullopt, clock);
        ASSERT_TRUE(early) << early.error().text();  // rolled back: the authority stays unconsumed
    }
    // The clock is the only thing that differs between the two attempts: the same patch passes at
    // the start and is refused 600 seconds later.
    clock.advance(std::chrono::seconds(600));
    auto txn = begin();
    auto r = commit_domain_patch(*txn, scope(), p, std::nullopt, std::nullopt, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DomainChangeError::Kind::AuthorityRejected);
}

TEST_F(GatewayCommitTest, NonUserOriginNeedsEvidence) {
    auto ai = patch({fact(uid("f"), "case.cause", "借款合同纠纷")}, ChangeOrigin::ai, AuthorityGrant::AiConfirmed);
    EXPECT_EQ(commit(ai).error().text(), "EvidenceAnchor 无效：非用户来源领域写入必须携带精确 EvidenceAnchor");
    // The legacy_user origin counts as a user source here, so the same kind of fact commits
    // without an anchor although its grant is System.
    auto legacy = patch({fact(uid("f"), "case.cause", "借款合同纠纷")}, ChangeOrigin::legacy_user,
                        AuthorityGrant::System);
    commit_ok(legacy);
}

TEST_F(GatewayCommitTest, AiFactWithAnchorIsLinkedAndProjected) {
    const auto doc = add_document();
    auto a = anchor(doc);
    const auto f = uid("f");
    auto p = patch({fact(f, "case.cause", "借款合同纠纷")}, ChangeOrigin::ai, AuthorityGrant::AiConfirmed, {a});
    {
        // Create the projection first so the commit refreshes it.
        auto txn = begin();
        // Written at revision 1 without advancing the case, so the patch built above stays
        // current. Finding revision 2 in the projection later therefore shows that the commit
        // updated it.
        ASSERT_TRUE(refresh_active_case_projection(txn->conn(), case_id, 1));
        ASSERT_TRUE(txn->commit());
    }
    auto out = commit_ok(p);
    ASSERT_EQ(out.evidence.size(), 1u);
    // The anchor quotes source-view revision 1 and the hashes the fixture registered for the
    // document, so it is not stale.
    EXPECT_FALSE(out.evidence[0].stale_source_at_commit);
    EXPECT_EQ(scalar("SELECT count(*) FROM fact_assertion_evidence WHERE fact_assertion_id = '" + f + "'"), 1);
    EXPECT_EQ(text("SELECT confirmed_by_principal_id FROM fact_assertions WHERE id = '" + f + "'"), principal);
    auto conn = database().acquire();
    auto projection = load_active_case_projection_json(**conn, case_id);
    // Two checks in one: the load succeeded, and a projection was actually found. Both are needed
    // before the double dereferences below.
    ASSERT_TRUE(projection && *projection);
    EXPECT_EQ((*projection)->domain_revision, 2);
    const auto& cause = (*projection)->scalar_fields.at("case.cause");
    EXPECT_EQ(cause.value, "借款合同纠纷");
    EXPECT_EQ(cause.state, ProjectedFieldState::confirmed);
    ASSERT_TRUE(cause.provenance);
    EXPECT_EQ(cause.provenance->anchors.size(), 1u);

    auto anchors = load_fact_evidence_anchors(**conn, space, case_id, f);
    ASSERT_TRUE(anchors) << anchors.error().text();
    ASSERT_EQ(anchors->size(), 1u);
    EXPECT_FALSE((*anchors)[0].stale);
    // The fixture gives the time as 08:00:00.5; storage writes the fraction with three digits and
    // keeps a numeric offset instead of Z.
    EXPECT_EQ(text("SELECT extracted_at FROM evidence_anchors WHERE id = '" + a.id + "'"),
              "2026-02-01T08:00:00.500+00:00");
}

TEST_F(GatewayCommitTest, ProcedureAuthorityTargetsKeepTheirOrder) {
    const auto e = uid("pe"), p = uid("p");
    auto proc = procedure(p, {party(uid("pp"), p, e)});
    proc.handlers = {ProcedureHandler{uid("h"), "李法官", "审判长", std::nullopt},
                     ProcedureHandler{uid("h"), "王书记员", "书记员", std::nullopt}};
    // The expected list is the procedure, then its handlers, then each party followed directly by
    // that party's entity. One procedure, two handlers and one party make 1 + 2 + 2 = 5 targets.
    auto targets = authority_targets(DomainChange{proc, std::nullopt});
    ASSERT_TRUE(targets);
    std::vector<AuthorityTargetKind> kinds;
    for (const auto& t : targets->second) kinds.push_back(t.kind);
    EXPECT_EQ(kinds, (std::vector<AuthorityTargetKind>{AuthorityTargetKind::procedure,
                                                       AuthorityTargetKind::procedure_handler,
                                                       AuthorityTargetKind::procedure_handler,
                                                       AuthorityTargetKind::procedure_party,
                                                       AuthorityTargetKind::party_entity_of_party}));
    // An authority issued for the handlers in the other order does not bind.
    auto swapped = proc;
    std::swap(swapped.handlers[0], swapped.handlers[1]);
    // The entity comes first because the procedure's party refers to it. Only the authority of the
    // second change is exchanged, so handler order is the sole difference between what was
    // authorized and what is committed.
    auto p1 = patch({PartyEntity{e, "甲", PartyEntityKind::natural_person}, proc});
    auto other = patch({PartyEntity{e, "甲", PartyEntityKind::natural_person}, swapped});
    p1.changes[1].authority = other.changes[1].authority;
    EXPECT_EQ(commit(p1).error().kind, DomainChangeError::Kind::AuthorityRejected);
    auto blank = proc;
    // One trailing space in a nested id is enough to refuse the issue itself. Target ids are
    // rejected rather than trimmed, unlike the display name and procedure domain in other tests.
    blank.parties[0].party_entity_id = e + " ";
    EXPECT_EQ(new_write_authority(scope(), case_id, 1, ChangeOrigin::user, DomainChange{blank, std::nullopt},
                                  AuthorityGrant::User)
                  .error()
                  .text(),
              "领域 patch 无效：authority 目标 id 必须非空且不得包含首尾空白");
}

TEST_F(GatewayCommitTest, AuthorityIssueChecksGrantAndBinding) {
    DomainChange change{PartyEntity{"e", "甲", PartyEntityKind::other}, std::nullopt};
    const auto in_ten = std::chrono::system_clock::now() + std::chrono::minutes(10);
    struct Case {
        ChangeOrigin origin;
        AuthorityGrant grant;
        bool staged;
        std::string case_file;
        int64_t revision;
        std::string text;
    };
    // Every row is a refusal. The staging message names AiCandidate but also serves other grants:
    // AiConfirmed may not carry a binding, formal_document with ExactEvidence lacks the one it
    // needs, and corroborated_materials carries one it may not have. Revision 0 and a padded case
    // id share the last message.
    const std::vector<Case> cases = {
        {ChangeOrigin::ai, AuthorityGrant::User, false, case_id, 1, "authority grant 与 origin 不匹配"},
        {ChangeOrigin::migration, AuthorityGrant::System, false, case_id, 1, "authority grant 与 origin 不匹配"},
        {ChangeOrigin::ai, AuthorityGrant::AiCandidate, false, case_id, 1,
         "AiCandidate authority 必须且只能携带 staging binding"},
        {ChangeOrigin::ai, AuthorityGrant::AiConfirmed, true, case_id, 1,
         "AiCandidate authority 必须且只能携带 staging binding"},
        // Exact evidence: formal documents come through staging, corroborated materials never do.
        {ChangeOrigin::user, AuthorityGrant::ExactEvidence, false, case_id, 1, "authority grant 与 origin 不匹配"},
        {ChangeOrigin::ai, AuthorityGrant::ExactEvidence, false, case_id, 1, "authority grant 与 origin 不匹配"},
        {ChangeOrigin::formal_document, AuthorityGrant::ExactEvidence, false, case_id, 1,
         "AiCandidate authority 必须且只能携带 staging binding"},
        {ChangeOrigin::corroborated_materials, AuthorityGrant::ExactEvidence, true, case_id, 1,
         "AiCandidate authority 必须且只能携带 staging binding"},
        {ChangeOrigin::user, AuthorityGrant::User, false, case_id, 0,
         "authority 必须绑定有效 CaseFile 与 expected revision"},
        {ChangeOrigin::user, AuthorityGrant::User, false, " " + case_id, 1,
         "authority 必须绑定有效 CaseFile 与 expected revision"},
    };
    for (const auto& c : cases) {
        AuthorityRequest request;
        request.grant = c.grant;
        request.expires_at = in_ten;
        if (c.staged) request.staging = StagingBinding{"s", 1};
        auto r = build_write_authority(scope(), c.case_file, c.revision, c.origin, change, request);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), "领域 patch 无效：" + c.text);
    }
    // An ai candidate fact under AiConfirmed is refused by the commit.
    const auto doc = add_document();
    // The fact carries a proper anchor and its authority is issued without error, so missing
    // evidence is not the cause. The refusal comes at commit, where candidate status does not fit
    // AiConfirmed.
    auto candidate = patch({fact(uid("f"), "case.cause", "x", AssertionStatus::candidate)}, ChangeOrigin::ai,
                           AuthorityGrant::AiConfirmed, {anchor(doc)});
    EXPECT_EQ(commit(candidate).error().kind, DomainChangeError::Kind::AuthorityRejected);
    // formal_document facts are not confirmed by the principal unless locked.
    const auto f = uid("f");
    commit_ok(patch({fact(f, "case.cause", "x")}, ChangeOrigin::formal_document, AuthorityGrant::System,
                    {anchor(doc)}));
    // A count of 1 shows both that the fact was stored and that its confirmer is NULL. An
    // AiConfirmed fact, by contrast, records the principal.
    EXPECT_EQ(scalar("SELECT count(*) FROM fact_assertions WHERE id = '" + f + "' AND confirmed_by_principal_id IS NULL"),
              1);
}

TEST_F(GatewayCommitTest, UserLockNeedsConfirmedObject) {
    auto f = fact(uid("f"), "case.cause", "x", AssertionStatus::candidate);
    f.user_locked = true;
    DomainChange change{f, std::nullopt};
    EXPECT_EQ(change_lock_flags(change).error().text(), "领域 patch 无效：user lock 只能用于 confirmed 领域对象");
    auto p = procedure("p", {party("pp", "p", "e")});
    p.assertion_status = AssertionStatus::observed;
    // The lock is on the party, which the helper creates as confirmed, so it is accepted although
    // the enclosing procedure is only observed. The status of the locked object itself decides.
    p.parties[0].user_locked = true;
    auto flags = change_lock_flags(DomainChange{p, std::nullopt});
    ASSERT_TRUE(flags);
    EXPECT_EQ(*flags, (ChangeLockFlags{true, true, false}));
}

TEST_F(GatewayCommitTest, UserConfirmedPatchAdmitsOnlyALockedConfirmedFact) {
    const auto doc = add_document();
    auto f = fact(uid("f"), "case.case_number", "(2026)京01民初1号");
    f.user_locked = true;
    f.edit_reason = "律师确认";
    // These values reappear in order in the stored JSON: domain revision 1, field revision 1, no
    // fact ids, one source view, and no lock revision, which is written as null.
    f.read_set = FieldReadSet{1, 1, {}, {"sv-1"}, std::nullopt};
    auto good = patch({f}, ChangeOrigin::ai, AuthorityGrant::AiConfirmed, {anchor(doc)});
    // The copy shares the good patch's authority and differs only by a leading space in the
    // reason. Its transaction ends uncommitted before the good patch is tried, so the authority is
    // still unused then.
    auto bad_reason = good;
    std::get<FactAssertion>(bad_reason.changes[0].body).edit_reason = " 律师确认";
    {
        auto txn = begin();
        EXPECT_EQ(commit_user_confirmed_patch(*txn, scope(), bad_reason).error().kind,
                  DomainChangeError::Kind::AuthorityRejected);
    }
    auto txn = begin();
    auto r = commit_user_confirmed_patch(*txn, scope(), good);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(txn->commit());
    EXPECT_EQ(text("SELECT read_set_json FROM fact_assertions WHERE id = '" + f.id + "'"),
              "{\"domainRevision\":1,\"fieldRevision\":1,\"factIds\":[],\"sourceViewRevisions\":[\"sv-1\"],"
              "\"userLockRevision\":null}");
}

TEST_F(GatewayCommitTest, ClassificationChangeFollowsScenarioAndRefusesSameValue) {
    auto change = user_classification_change(scope(), case_id, 1, CaseClassification::criminal);
    ASSERT_TRUE(change);
    // The patch is assembled by hand because the returned change already carries what the commit
    // needs; no separate authorizing step follows.
    DomainPatch p{case_id, 1, {*change}, {}, ChangeOrigin::user};
    auto out = commit_ok(p);
    EXPECT_EQ(text("SELECT scenario FROM case_files WHERE id = '" + case_id + "'"), "criminal");
    EXPECT_EQ(text("SELECT json_extract(payload_json, '$.classification_changes') FROM domain_operations WHERE id = '" +
                   out.operation_id + "'"),
              "[{\"from\":\"civil_commercial\",\"to\":\"criminal\"}]");
    // Issued for revision 2, the state after the first commit, so the patch is not stale. Building
    // the change succeeds even though the value is the same; the commit is what refuses it.
    auto same = user_classification_change(scope(), case_id, 2, CaseClassification::criminal);
    DomainPatch q{case_id, 2, {*same}, {}, ChangeOrigin::user};
    auto refused = commit(q);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DomainChangeError::Kind::ClassificationUnchanged);
    EXPECT_EQ(refused.error().text(), "领域 patch 无效：案件已经属于所选分类");
}

TEST_F(GatewayCommitTest, ProcedureChecksRegistryAndDomain) {
    auto unknown = procedure(uid("p"));
    unknown.procedure_type_id = "no_such_type";
    // Building the patch authorizes the unregistered type without complaint, so the registry is
    // consulted at commit. The refusals here leave the revision alone, and each later patch is
    // built fresh.
    EXPECT_EQ(commit(patch({unknown})).error().text(), "程序类型未注册：no_such_type");
    auto wrong = procedure(uid("p"));
    wrong.domain = "criminal";
    EXPECT_EQ(commit(patch({wrong})).error().text(), "领域 patch 无效：Procedure domain criminal 与注册表 civil 不一致");
    auto timed = procedure(uid("p"));
    timed.created_at = "2026-01-01T00:00:00+00:00";
    EXPECT_EQ(commit(patch({timed})).error().text(), "领域 patch 无效：legacy Procedure 时间只允许 Migration origin");
    auto spaced = procedure(uid("p"));
    // The padded domain is trimmed before it is compared with the registry and stored, so " civil
    // " is accepted and saved as "civil".
    spaced.domain = " civil ";
    commit_ok(patch({spaced}));
    EXPECT_EQ(text("SELECT domain FROM procedures WHERE id = '" + spaced.id + "'"), "civil");
}

TEST_F(GatewayCommitTest, MigratedProcedureKeepsItsOwnTimes) {
    auto txn = begin();
    auto& conn = txn->conn();
    // The commit refuses a migration origin, so this test advances the revision itself and applies
    // changes directly. All rows below share this one operation and transaction, which is never
    // committed.
    auto op = advance_case_domain_revision(conn, space, case_id, principal, "legacy_import", core::now_rfc3339(), 1);
    ASSERT_TRUE(op) << op.error().text();
    const std::vector<VerifiedEvidenceAnchor> none;
    const std::optional<ObjectEvidenceMap> no_map;
    const ChangeApplyContext ctx{conn, space, case_id, op->second, op->first, core::now_rfc3339(), principal,
                                 ChangeOrigin::migration, none, no_map};
    struct Case {
        std::optional<std::string> created, updated;
        std::string error;  // empty: accepted
    };
    // The second row gives the same instant twice, 00:00Z and 08:00+08:00, and equal times are
    // accepted. The third has updated_at one second before created_at and is refused, while the
    // fourth cannot be parsed.
    for (const auto& c : {Case{"2020-01-01T08:00:00+08:00", std::nullopt, ""},
                          Case{"2020-01-01T00:00:00Z", "2020-01-01T08:00:00+08:00", ""},
                          Case{"2020-01-01T00:00:01Z", "2020-01-01T00:00:00Z", "Procedure updated_at 早于 created_at"},
                          Case{"yesterday", std::nullopt, "Procedure created_at 无效"}}) {
        auto p = procedure(uid("p"));
        p.created_at = c.created;
        p.updated_at = c.updated;
        auto r = apply_domain_change(ctx, PlannedChange{p});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            // Read on the transaction's own connection because the row is uncommitted. With no
            // updated_at given, created_at is stored in its place, and the text keeps its original
            // offset instead of being converted to UTC.
            EXPECT_EQ(text_in(conn, "SELECT updated_at FROM procedures WHERE id = '" + p.id + "'"),
                      c.updated.value_or(*c.created));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "领域 patch 无效：" + c.error);
        }
    }
}

TEST_F(GatewayCommitTest, ObjectEvidenceMapGivesEachObjectItsAnchors) {
    const auto doc = add_document();
    auto a1 = anchor(doc);
    auto a2 = anchor(doc);
    const auto f1 = uid("f");
    struct Case {
        std::vector<std::string> listed;
        std::string error;  // empty: accepted
    };
    // The operation's evidence is a1 and a2. A repeated id, an empty list and an id outside that
    // pair are refused. The accepted row stands last because it commits, after which the fact id
    // f1 is taken.
    for (const auto& c : {Case{{a1.id, a1.id}, "EvidenceAnchor 无效：逐对象 evidence 必须非空且不得重复"},
                          Case{{}, "EvidenceAnchor 无效：逐对象 evidence 必须非空且不得重复"},
                          Case{{"other"}, "EvidenceAnchor 无效：逐对象 evidence 必须闭合于 operation evidence 并集"},
                          Case{{a2.id}, ""}}) {
        ObjectEvidenceMap map;
        map.fact_assertions[f1] = c.listed;
        auto p = patch({fact(f1, "case.stage", "一审")}, ChangeOrigin::formal_document, AuthorityGrant::System,
                       {a1, a2});
        // Opened anew for each row, so a refused attempt is dropped at the end of the iteration
        // and leaves the fact id and anchors free for the next.
        auto txn = begin();
        auto r = commit_domain_patch(*txn, scope(), p, std::nullopt, map);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            ASSERT_TRUE(txn->commit());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
    // Both anchors belong to the operation, but only a2 was mapped to this fact. Had a1 been
    // linked as well, the concatenation would hold two ids joined by a comma.
    EXPECT_EQ(text("SELECT group_concat(evidence_anchor_id) FROM fact_assertion_evidence WHERE fact_assertion_id = '" +
                   f1 + "'"),
              a2.id);
}

}  // namespace
}  // namespace qm::case_domain
