/*
 * Tests undo by committing patches, undoing them, undoing the undo, and reading the outcome back
 * with SQL or from the error text. The fixture helpers take a snapshot of object states, read the
 * focus and count dangling references, to show that an undo leaves a consistent case or is refused
 * with a fixed message. Rows and revisions build up within a test, so the order of commits
 * matters. Two tests at the end cover the stored payload text and the read set without the
 * fixture.
 */
#include <gtest/gtest.h>

#include "case/case_domain/gateway.h"
#include "case/case_domain/projection.h"
#include "case/case_domain/gateway_test_support.h"

namespace qm::case_domain {
namespace {

using testing::GatewayFixture;

class UndoTest : public GatewayFixture {
protected:
    DomainCommitOutcome undo(const std::string& operation_id) { return commit_ok(undo_patch(operation_id)); }
    DomainPatch undo_patch(const std::string& operation_id) { return patch({UndoOperation{operation_id}}); }

    // Every status event of the case with its latest state, as one text.
    std::string current_state() {
        // Gives type:id=state items joined by commas. The inner query sorts them by type and id,
        // so two snapshots can be compared as strings.
        return text("SELECT coalesce(group_concat(object_type || ':' || object_id || '=' || state, ','), '') FROM ("
                    "SELECT s.object_type, s.object_id, s.state FROM domain_object_status_events s "
                    "WHERE s.case_file_id = '" + case_id + "' AND s.result_revision = (SELECT max(result_revision) "
                    "FROM domain_object_status_events t WHERE t.case_file_id = s.case_file_id AND "
                    "t.object_type = s.object_type AND t.object_id = s.object_id) ORDER BY 1, 2)");
    }
    // Current rows that point at a retracted object: relations, parties and the focus.
    int64_t dangling() {
        // Template for a scalar subquery with the newest state of one object, NULL when it has no
        // status event. {T} and {ID} are filled in by the lambda below.
        const std::string latest =
            "(SELECT state FROM domain_object_status_events s WHERE s.case_file_id = '" + case_id +
            "' AND s.object_type = '{T}' AND s.object_id = {ID} ORDER BY result_revision DESC LIMIT 1)";
        auto of = [&](const std::string& type, const std::string& id) {
            std::string q = latest;
            q.replace(q.find("{T}"), 3, type);
            q.replace(q.find("{ID}"), 4, id);
            return q;
        };
        const auto relations = scalar("SELECT count(*) FROM procedure_relations r WHERE r.case_file_id = '" + case_id +
                                      "' AND " + of("procedure_relation", "r.id") + " = 'active' AND (" +
                                      of("procedure", "r.from_procedure_id") + " = 'retracted' OR " +
                                      of("procedure", "r.to_procedure_id") + " = 'retracted')");
        // Parties written together with their procedure have no status event, so a missing party
        // state is read as active.
        const auto parties = scalar("SELECT count(*) FROM procedure_parties p WHERE p.case_file_id = '" + case_id +
                                    "' AND " + of("procedure", "p.procedure_id") + " = 'active' AND coalesce(" +
                                    of("procedure_party", "p.id") + ", 'active') = 'active' AND " +
                                    of("party_entity", "p.party_entity_id") + " = 'retracted'");
        const auto focused = focus() == "<none>" ? 0 : (state("procedure", focus()) == "retracted" ? 1 : 0);
        return relations + parties + focused;
    }
    std::string focus() {
        return text("SELECT coalesce((SELECT procedure_id FROM case_focus_events WHERE case_file_id = '" + case_id +
                    "' ORDER BY result_revision DESC LIMIT 1), '<none>')");
    }
};

// The entity is committed on its own, so it must stay active while the procedure, fact and focus
// of the second operation come and go.
TEST_F(UndoTest, UndoRestoresPriorStateAndUndoOfUndoRestoresItAgain) {
    const auto e = uid("pe"), p1 = uid("p"), f = uid("f");
    commit_ok(patch({PartyEntity{e, "甲公司", PartyEntityKind::legal_person}}));
    const auto before = current_state();
    // Creates and focuses p1 in one operation, so the inverse changes include the focus and the
    // undo passes the focus check.
    const auto op = commit_ok(patch({procedure(p1, {party(uid("pp"), p1, e)}), fact(f, "case.cause", "买卖合同纠纷"),
                                     SetFocus{p1}}));
    const auto after = current_state();
    ASSERT_EQ(focus(), p1);

    const auto u1 = undo(op.operation_id);
    EXPECT_EQ(text("SELECT operation_kind FROM domain_operations WHERE id = '" + u1.operation_id + "'"),
              "domain_operation_undone");
    EXPECT_EQ(text("SELECT event_kind FROM domain_audit_events WHERE operation_id = '" + u1.operation_id + "'"),
              "domain_patch_committed");
    EXPECT_EQ(state("procedure", p1), "retracted");
    EXPECT_EQ(state("fact_assertion", f), "retracted");
    EXPECT_EQ(focus(), "<none>");
    EXPECT_EQ(state("party_entity", e), "active");
    EXPECT_NE(current_state(), before);  // the undone objects stay, retracted
    EXPECT_EQ(dangling(), 0);

    const auto u2 = undo(u1.operation_id);
    // The undo stored the states it replaced as its own inverse, so undoing it brings back the
    // snapshot taken after the second commit.
    EXPECT_EQ(current_state(), after);
    EXPECT_EQ(focus(), p1);
    EXPECT_EQ(dangling(), 0);
    // And once more: undoing the undo of the undo retracts again.
    undo(u2.operation_id);
    EXPECT_EQ(state("procedure", p1), "retracted");
    EXPECT_EQ(focus(), "<none>");
    EXPECT_EQ(dangling(), 0);
    // A new case starts at revision 1; two patches and three undos raise it to 6.
    EXPECT_EQ(revision(), 6);
}

TEST_F(UndoTest, FocusedProcedureCannotBeRetractedUnlessTheUndoRestoresFocus) {
    const auto p1 = uid("p"), p2 = uid("p");
    const auto created = commit_ok(patch({procedure(p1)}));
    commit_ok(patch({SetFocus{p1}}));
    // The creating operation has no focus change among its inverses, so its undo would leave the
    // focus on a retracted procedure.
    auto refused = commit(undo_patch(created.operation_id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "领域 patch 无效：Procedure 仍是当前焦点，必须先变更焦点后再撤回");
    // An operation that both created and focused a procedure undoes both.
    const auto both = commit_ok(patch({procedure(p2), SetFocus{p2}}));
    // The inverse recorded p1 as the earlier focus, so the focus returns there and p2 is free to
    // be retracted.
    undo(both.operation_id);
    EXPECT_EQ(focus(), p1);
    EXPECT_EQ(state("procedure", p2), "retracted");
}

// Dependent operations have to be undone in reverse: the entity cannot leave while an active
// procedure has it as a party.
TEST_F(UndoTest, PartyEntityUsedByALaterProcedureStays) {
    const auto e = uid("pe"), p1 = uid("p");
    const auto entity_op = commit_ok(patch({PartyEntity{e, "乙", PartyEntityKind::natural_person}}));
    const auto proc_op = commit_ok(patch({procedure(p1, {party(uid("pp"), p1, e)})}));
    auto refused = commit(undo_patch(entity_op.operation_id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "领域 patch 无效：PartyEntity 仍被 active ProcedureParty 引用，不能产生悬空当前态");
    // Once p1 is retracted, the check no longer finds its party row, so the undo refused above now
    // goes through.
    undo(proc_op.operation_id);
    undo(entity_op.operation_id);
    EXPECT_EQ(state("party_entity", e), "retracted");
}

// Covers a party added to a procedure from an earlier operation: two refusals, then the addition,
// its undo and the undo of that.
TEST_F(UndoTest, APartyJoinsAStandingProcedureAndLeavesWithItsUndo) {
    const auto p1 = uid("p"), gone = uid("p"), e = uid("pe"), pp = uid("pp");
    commit_ok(patch({procedure(p1)}));
    const auto gone_op = commit_ok(patch({procedure(gone)}));
    undo(gone_op.operation_id);
    // The party names the procedure it joins; one that is not there, or was
    // taken back, refuses the whole patch.
    struct Refusal {
        std::string name, procedure, error;
    };
    for (const auto& r : {Refusal{"no such procedure", "p-missing", "领域 patch 无效：ProcedureParty 引用的 Procedure 不存在"},
                          Refusal{"a retracted procedure", gone, "领域 patch 无效：不能向已撤回 Procedure 添加当事人"}}) {
        SCOPED_TRACE(r.name);
        // A fresh entity for each case lets the last check show that nothing of a refused patch is
        // written, not even the valid entity placed before the bad party.
        const auto e2 = uid("pe");
        auto refused = commit(patch({PartyEntity{e2, "丙", PartyEntityKind::natural_person},
                                     AddProcedureParty{party(uid("pp"), r.procedure, e2)}}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), r.error);
        EXPECT_EQ(text("SELECT coalesce((SELECT id FROM party_entities WHERE id = '" + e2 + "'), '<none>')"), "<none>");
    }

    // Rebuilds the projection at the current revision and lists its clients as name/role pairs, so
    // the test also sees the effect beyond the status rows.
    const auto parties = [&] {
        auto txn = begin();
        auto built = refresh_active_case_projection(txn->conn(), case_id, revision());
        EXPECT_TRUE(built) << built.error().text();
        std::string names;
        if (built)
            for (const auto& c : built->represented_parties.clients) names += c.name + "/" + c.legal_role + ";";
        EXPECT_TRUE(txn->commit());
        return names;
    };
    // Both objects come from one operation, so on undo the party is in the set to retract and does
    // not hold its entity back.
    const auto op = commit_ok(patch({PartyEntity{e, "甲", PartyEntityKind::natural_person},
                                     AddProcedureParty{party(pp, p1, e)}}));
    EXPECT_EQ(text("SELECT procedure_id FROM procedure_parties WHERE id = '" + pp + "'"), p1);
    EXPECT_EQ(parties(), "甲/原告;");
    // Undone, the party leaves the procedure and the person goes with it;
    // the procedure stays.
    const auto u = undo(op.operation_id);
    EXPECT_EQ(state("procedure_party", pp), "retracted");
    EXPECT_EQ(state("party_entity", e), "retracted");
    EXPECT_EQ(state("procedure", p1), "active");
    EXPECT_EQ(dangling(), 0);
    EXPECT_EQ(parties(), "");
    // The party needs p1, which is active, and its entity, which still reads as retracted but
    // returns in the same undo.
    undo(u.operation_id);
    EXPECT_EQ(parties(), "甲/原告;");
}

TEST_F(UndoTest, RelationsKeepTheirProceduresCurrent) {
    const auto older = uid("p"), newer = uid("p"), rel = uid("r");
    commit_ok(patch({procedure(older)}));
    const auto newer_op = commit_ok(patch({procedure(newer)}));
    commit_ok(patch({ProcedureRelation{rel, newer, older, "appeal_of", AssertionStatus::confirmed, false}}));
    // The relation is not part of the operation being undone, so it would stay active with a
    // retracted end.
    auto refused = commit(undo_patch(newer_op.operation_id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "领域 patch 无效：Procedure 仍被 active ProcedureRelation 引用，不能产生悬空当前态");
    EXPECT_EQ(state("procedure", newer), "active");
}

// Unlike in the test before, relation and procedure come from one operation, so both are in the
// set to retract and can go together, whatever their order in the patch.
TEST_F(UndoTest, RelationAndItsProcedureGoInOneUndo) {
    const auto older = uid("p"), newer = uid("p"), rel = uid("r");
    commit_ok(patch({procedure(older)}));
    const auto op = commit_ok(
        patch({procedure(newer), ProcedureRelation{rel, newer, older, "appeal_of", AssertionStatus::confirmed, false}}));
    undo(op.operation_id);
    EXPECT_EQ(state("procedure_relation", rel), "retracted");
    EXPECT_EQ(state("procedure", newer), "retracted");
    EXPECT_EQ(state("procedure", older), "active");
}

TEST_F(UndoTest, RestoringARelationWhoseEndStaysRetractedIsRefused) {
    const auto a = uid("p"), b = uid("p"), rel = uid("r");
    const auto procedures_op = commit_ok(patch({procedure(a), procedure(b)}));
    const auto relation_op =
        commit_ok(patch({ProcedureRelation{rel, a, b, "related", AssertionStatus::confirmed, false}}));
    const auto relation_undone = undo(relation_op.operation_id);
    // Allowed because the relation is already retracted and no longer counts as a reference to a
    // and b.
    undo(procedures_op.operation_id);
    // This would make the relation active again while a and b stay retracted, as neither is
    // restored by the same undo.
    auto refused = commit(undo_patch(relation_undone.operation_id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "领域 patch 无效：恢复 procedure_relation 会引用已撤回的 procedure，不能产生悬空当前态");
    EXPECT_EQ(state("procedure_relation", rel), "retracted");
}

// The second refusal concerns the origin: the operation exists, but an undo of AI origin is turned
// down even with an AiConfirmed authority.
TEST_F(UndoTest, UnknownOperationAndNonUserUndoAreRefused) {
    auto missing = commit(undo_patch("no-such-operation"));
    EXPECT_EQ(missing.error().text(), "领域 patch 无效：待撤回 operation 不存在");
    const auto op = commit_ok(patch({PartyEntity{uid("pe"), "丙", PartyEntityKind::other}}));
    auto ai = patch({UndoOperation{op.operation_id}}, ChangeOrigin::ai, AuthorityGrant::AiConfirmed);
    EXPECT_EQ(commit(ai).error().text(), "领域 patch 无效：撤回 operation 必须来自用户动作");
}

TEST_F(UndoTest, ClassificationUndoWritesTheOldValueBack) {
    auto change = user_classification_change(scope(), case_id, 1, CaseClassification::enforcement);
    const auto op = commit_ok(DomainPatch{case_id, 1, {*change}, {}, ChangeOrigin::user});
    EXPECT_EQ(text("SELECT scenario FROM case_files WHERE id = '" + case_id + "'"), "enforcement");
    // The inverse holds the classification loaded before the change; the write-back is checked in
    // both columns.
    undo(op.operation_id);
    EXPECT_EQ(text("SELECT primary_classification || '/' || scenario FROM case_files WHERE id = '" + case_id + "'"),
              "civil_commercial/litigation");
}

// Commits one fact id three times under the same staging binding: as new, with equal content, and
// with a different value. Expected are a write, a dropped replay and a refusal.
TEST_F(UndoTest, StagedAiCandidatesReplayOnce) {
    const auto doc = add_document();
    const StagingBinding staging{"staging-1", 3};
    auto candidate = fact(uid("f"), "case.cause", core::parse_json("{\"b\":1,\"a\":2}").value(),
                          AssertionStatus::candidate);
    // Captures candidate by reference and reads revision() at each call, so every patch carries
    // the present value and revision. The authority is built from the change as it stands, so a
    // new value gets a new authority.
    auto make = [&] {
        DomainPatch p;
        p.target_case_id = case_id;
        p.expected_revision = revision();
        p.origin = ChangeOrigin::ai;
        p.evidence = {anchor(doc, "anchor-" + candidate.id)};
        DomainChange change{candidate, std::nullopt};
        AuthorityRequest request{staging, std::chrono::system_clock::now() + std::chrono::minutes(5),
                                 AuthorityGrant::AiCandidate};
        auto a = build_write_authority(scope(), case_id, p.expected_revision, ChangeOrigin::ai, change, request);
        EXPECT_TRUE(a) << a.error().text();
        p.changes.push_back(attach_write_authority(change, *a));
        return p;
    };
    // Commits the transaction only on success; after a refusal it goes out of scope uncommitted.
    auto commit_staged = [&](const DomainPatch& p) {
        auto txn = begin();
        auto r = commit_domain_patch(*txn, scope(), p, staging);
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r;
    };
    ASSERT_TRUE(commit_staged(make()));
    // The same candidate again (value members in another order) is dropped.
    candidate.value = core::parse_json("{\"a\":2,\"b\":1}").value();
    auto replay = commit_staged(make());
    ASSERT_TRUE(replay) << replay.error().text();
    // The replay still records an operation, but without kinds or inverses, so undoing it would
    // not retract the fact from the first commit.
    EXPECT_EQ(text("SELECT payload_json FROM domain_operations WHERE id = '" + replay->operation_id + "'"),
              "{\"schema_version\":1,\"forward_kinds\":[],\"inverse_changes\":[],\"undo_of_operation_id\":null}");
    candidate.value = "other";
    auto differs = commit_staged(make());
    ASSERT_FALSE(differs);
    EXPECT_EQ(differs.error().text(),
              "领域 patch 无效：AI candidate FactAssertion id " + candidate.id + " 已存在但内容不一致");
    // Without the staging binding an AiCandidate authority does not bind.
    auto txn = begin();
    EXPECT_EQ(commit_domain_patch(*txn, scope(), make()).error().kind, DomainChangeError::Kind::AuthorityRejected);
}

TEST_F(UndoTest, FocusReadsAfterClearing) {
    const auto p1 = uid("p");
    commit_ok(patch({procedure(p1), SetFocus{p1}}));
    {
        auto conn = database().acquire();
        auto f = load_latest_case_focus(**conn, space, case_id);
        ASSERT_TRUE(f && *f);
        EXPECT_EQ((*f)->procedure_id, p1);
    }
    // Focusing the procedure already in focus is accepted, and p1 is recorded as the earlier
    // focus.
    const auto cleared = commit_ok(patch({SetFocus{p1}}));
    undo(cleared.operation_id);  // back to the focus before: p1 again
    const auto first = text("SELECT operation_id FROM case_focus_events WHERE case_file_id = '" + case_id +
                            "' ORDER BY result_revision LIMIT 1");
    // This operation created p1 and it is in focus again, yet the undo passes because its inverses
    // also change the focus.
    undo(first);  // the first operation's inverse clears the focus
    auto conn2 = database().acquire();
    auto none = load_latest_case_focus(**conn2, space, case_id);
    // A cleared focus has to read as a success with an empty value, not as an error, in both
    // loaders.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto id = load_latest_focus_procedure_id(**conn2, space, case_id);
    ASSERT_TRUE(id);
    EXPECT_FALSE(*id);
}

TEST(StoredPayload, RoundTripsAndReadsTheShortForms) {
    StoredOperationPayload p;
    p.forward_kinds = {"set_focus"};
    p.inverse_changes = {StoredSetFocus{std::nullopt}};
    const auto text = stored_payload_to_text(p);
    // The text is compared exactly, so field order counts, and empty classification_changes are
    // left out.
    EXPECT_EQ(text, "{\"schema_version\":1,\"forward_kinds\":[\"set_focus\"],\"inverse_changes\":[{\"kind\":"
                    "\"set_focus\",\"procedure_id\":null}],\"undo_of_operation_id\":null}");
    auto back = parse_stored_payload(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
    // The array form gives the fields by position: schema version, kinds, inverse changes, undone
    // operation, then from/to pairs of classifications. In the pair here, enforcement is the to
    // value.
    auto array = parse_stored_payload(
        "[1,[\"set_case_classification\"],[{\"kind\":\"set_case_classification\",\"classification\":\"criminal\"}],"
        "\"op\",[[\"criminal\",\"enforcement\"]]]");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->undo_of_operation_id, "op");
    EXPECT_EQ(array->classification_changes.at(0).to, CaseClassification::enforcement);
    // A payload without inverse_changes fails to parse and is not read as having nothing to undo.
    EXPECT_EQ(parse_stored_payload("{\"schema_version\":1,\"forward_kinds\":[]}").error(),
              "missing field `inverse_changes`");
}

// Decoding checks which fields are present, validation checks their values and returns a message
// or nothing. The lock revision may be absent.
TEST(ReadSet, ShapeAndDecoding) {
    auto decoded = read_set_from_json(core::parse_json(
        "{\"domainRevision\":3,\"fieldRevision\":1,\"factIds\":[],\"sourceViewRevisions\":[]}").value());
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->user_lock_revision);
    EXPECT_FALSE(validate_read_set(*decoded));
    // factIds is missing here, which fails although an empty list was accepted above; an unknown
    // field fails as well.
    EXPECT_FALSE(read_set_from_json(core::parse_json("{\"domainRevision\":3,\"fieldRevision\":1,"
                                                     "\"sourceViewRevisions\":[]}").value()));
    EXPECT_FALSE(read_set_from_json(core::parse_json("{\"domainRevision\":3,\"fieldRevision\":1,\"factIds\":[],"
                                                     "\"sourceViewRevisions\":[],\"extra\":1}").value()));
    // Revisions start at 1, so the 0 is refused; in the next check the trailing blank makes the
    // source view id invalid.
    EXPECT_EQ(validate_read_set(FieldReadSet{0, 1, {}, {}, {}}), "read_set revision 必须大于等于 1");
    EXPECT_EQ(validate_read_set(FieldReadSet{1, 1, {}, {"sv "}, {}}), "read_set SourceView 绑定无效");
}

}  // namespace
}  // namespace qm::case_domain
