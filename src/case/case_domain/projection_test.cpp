/*
 * Checks how a case's stored facts are resolved into one projection document, covering its text
 * form, its error messages and the rows it leaves behind. Facts arrive by two routes: commit_ok
 * sends a patch through the gateway, while raw_fact inserts rows directly. A refresh then turns
 * the claims into scalar fields, row cells, candidates and represented parties. Changes such as
 * unlinking a document are made between the write and the refresh, because staleness is judged
 * when the projection is built. The last test needs no database and works on document text and a
 * field target alone.
 */
#include "case/case_domain/projection.h"

#include <gtest/gtest.h>

#include "case/case_domain/gateway_test_support.h"

namespace qm::case_domain {
namespace {

using testing::GatewayFixture;

class ProjectionTest : public GatewayFixture {
protected:
    // Commits only when the projection succeeds; on an error the transaction goes out of scope
    // uncommitted and the error is handed to the test. The expected revision is read just before
    // the call, so tests that use this helper do not exercise the refusal of a stale revision.
    std::expected<CaseProjection, CaseProjectionError> refresh() {
        auto txn = begin();
        auto r = refresh_active_case_projection(txn->conn(), case_id, revision());
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r;
    }

    // A fact written straight into the tables under the case's latest
    // operation, for stored shapes the gateway would not write.
    void raw_fact(const std::string& id, const std::string& subject, const std::string& predicate,
                  const std::string& value_json, const std::string& status, const std::string& origin,
                  bool locked = false) {
        // The operation with the highest result_revision is picked, so a raw fact looks as if it
        // came from the last gateway commit.
        const auto op = text("SELECT id FROM domain_operations WHERE case_file_id = '" + case_id +
                             "' ORDER BY result_revision DESC LIMIT 1");
        // A raw fact adds no operation, so two calls in a row carry the same revision and their
        // tie has to be settled by something else, as with f1 and f2 in the ranking test.
        const auto rev = std::to_string(revision());
        // Writes the assertion together with an 'active' status event for it. The values are
        // joined into the SQL unescaped, so no argument may contain a single quote.
        exec("INSERT INTO fact_assertions (id, data_space_id, case_file_id, subject, predicate, value_json, "
             "assertion_status, origin, user_locked, created_operation_id, created_at) VALUES ('" + id + "', '" +
             space + "', '" + case_id + "', '" + subject + "', '" + predicate + "', '" + value_json + "', '" + status +
             "', '" + origin + "', " + (locked ? "1" : "0") + ", '" + op + "', '2026-01-01T00:00:00+00:00');"
             "INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, "
             "state, operation_id, result_revision, created_at) VALUES ('" + core::new_uuid_v4() + "', '" + space +
             "', '" + case_id + "', 'fact_assertion', '" + id + "', 'active', '" + op + "', " + rev +
             ", '2026-01-01T00:00:00+00:00')");
    }
};

// The whole text is compared, so member order matters as well as content. Byte order puts
// case.case_number before case.cause, because 's' sorts before 'u' at the first differing byte.
TEST_F(ProjectionTest, EmptyCaseHasTheFiveStandardFieldsInByteOrder) {
    auto doc = refresh();
    ASSERT_TRUE(doc) << doc.error().text();
    const auto json = case_projection_to_text(*doc);
    const std::string unknown = "{\"value\":null,\"state\":\"unknown\",\"provenance\":null}";
    EXPECT_EQ(json, "{\"schemaVersion\":1,\"caseId\":\"" + case_id +
                        "\",\"domainRevision\":1,\"title\":\"测试案件\",\"primaryClassification\":\"civil_commercial\","
                        "\"scalarFields\":{\"case.authority\":" + unknown + ",\"case.case_number\":" + unknown +
                        ",\"case.cause\":" + unknown + ",\"case.filed_at\":" + unknown + ",\"case.stage\":" + unknown +
                        "},\"rowTables\":{},\"candidates\":[],\"representedParties\":{\"basis\":\"unknown\","
                        "\"clients\":[],\"opponents\":[]}}");
    // Parsing the text back must give an equal document, which shows that null values and empty
    // collections survive the round trip.
    auto back = parse_case_projection(json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *doc);
}

TEST_F(ProjectionTest, RefreshComparesTheRevisionAndReusesAStoredOne) {
    auto txn = begin();
    // The case stands at revision 1 here, so expecting 0 is refused and both numbers appear in the
    // message.
    auto stale = refresh_active_case_projection(txn->conn(), case_id, 0);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), "案件领域 revision 已变化：期望 0，实际 1");
    auto missing = refresh_active_case_projection(txn->conn(), "no-case", 1);
    EXPECT_EQ(missing.error().text(), "案件不存在：no-case");
    // Without a pointer nothing is written, even at a stale revision.
    EXPECT_TRUE(refresh_active_case_projection_if_present(txn->conn(), case_id, 7));
    // Both calls expect revision 1 inside one transaction. The second must return an equal
    // document without adding a row, which the two counts after the commit confirm.
    auto first = refresh_active_case_projection(txn->conn(), case_id, 1);
    auto second = refresh_active_case_projection(txn->conn(), case_id, 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    ASSERT_TRUE(txn->commit());
    EXPECT_EQ(scalar("SELECT count(*) FROM case_projection_revisions WHERE case_file_id = '" + case_id + "'"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM active_case_projections WHERE case_file_id = '" + case_id + "'"), 1);
}

TEST_F(ProjectionTest, InvalidProvenanceFailsTheRefresh) {
    struct Case {
        std::string subject, predicate, origin, text;
    };
    // The first case fails because an ai claim needs an evidence anchor and raw_fact links none.
    // The others use the user origin, so only the malformed path or column can be the cause: a
    // leading space, an array index, a trailing space.
    for (const auto& c : {
             Case{"case", "case.cause", "ai", "AI 派生字段必须同时关联 FactAssertion 与 EvidenceAnchor"},
             Case{"case", " case.cause", "user", "field_path 必须是无首尾空白的非空标识"},
             Case{"case", "case.items[0]", "user", "禁止用数组下标寻址案件字段"},
             Case{"row:t:r1", "amount ", "user", "column 必须是无首尾空白的非空标识"},
         }) {
        // Without a new case the bad fact of the previous round would still be stored and could
        // decide the error.
        SetUp();  // a fresh case each time
        raw_fact(uid("f"), c.subject, c.predicate, "\"x\"", "confirmed", c.origin);
        auto doc = refresh();
        ASSERT_FALSE(doc) << c.predicate;
        EXPECT_EQ(doc.error().text(), "案件投影字段来源无效：" + c.text);
    }
}

// The unknown origin acts as a probe, since the refresh has to succeed although it could not be
// interpreted. "Case" differs in letter case, "row:" names no table or row, and "row::r1" has an
// empty table name.
TEST_F(ProjectionTest, UnusableSubjectsAreSkippedBeforeTheirStatusIsRead) {
    raw_fact(uid("f"), "Case", "case.cause", "\"x\"", "confirmed", "no_such_origin");
    raw_fact(uid("f"), "row:", "amount", "1", "confirmed", "no_such_origin");
    raw_fact(uid("f"), "row::r1", "amount", "1", "confirmed", "no_such_origin");
    auto doc = refresh();
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->scalar_fields.size(), 5u);
    EXPECT_TRUE(doc->row_tables.empty());
}

TEST_F(ProjectionTest, FieldResolutionRanksClaims) {
    raw_fact("f1", "case", "case.cause", "\"甲\"", "confirmed", "user");
    raw_fact("f2", "case", "case.cause", "\"乙\"", "confirmed", "user");  // same revision, greater id
    // The pair for case.stage sets status against origin: f3 has the stronger status, f4 the
    // better origin.
    raw_fact("f3", "case", "case.stage", "\"一审\"", "confirmed", "filename");
    raw_fact("f4", "case", "case.stage", "\"二审\"", "candidate", "formal_document");
    // A confirmed JSON null is a claim in its own right, so the field becomes confirmed with
    // provenance, unlike a field without claims.
    raw_fact("f5", "case", "case.filed_at", "null", "confirmed", "user");
    raw_fact("f6", "case", "case.authority", "\"法院\"", "observed", "user");
    // Only the first colon after the table name separates, so the table is fee_records and the row
    // id is "r1:x", colon included.
    raw_fact("f7", "row:fee_records:r1:x", "amount", "{\"b\":1,\"a\":2}", "candidate", "user");
    auto doc = refresh();
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->scalar_fields.at("case.cause").value, "乙");
    // A confirmed fact outranks a candidate of a better origin.
    EXPECT_EQ(doc->scalar_fields.at("case.stage").value, "一审");
    const auto& filed = doc->scalar_fields.at("case.filed_at");
    EXPECT_TRUE(filed.value.is_null());
    EXPECT_EQ(filed.state, ProjectedFieldState::confirmed);
    EXPECT_TRUE(filed.provenance);
    // An observed fact does not fill a field, so 法院 is not shown and the field stays unknown.
    EXPECT_EQ(doc->scalar_fields.at("case.authority").state, ProjectedFieldState::unknown);
    ASSERT_EQ(doc->row_tables.at("fee_records").size(), 1u);
    const auto& row = doc->row_tables.at("fee_records")[0];
    EXPECT_EQ(row.row_id, "r1:x");
    EXPECT_EQ(row.cells.at("amount").state, ProjectedFieldState::candidate);
    ASSERT_EQ(doc->candidates.size(), 2u);  // f7 and f4, by logical key
    // The key puts a length before each part: "r1:x" has 4 bytes and "amount" has 6, so a colon
    // inside an id cannot blur where a part ends.
    EXPECT_EQ(field_target_logical_key(doc->candidates[0].target), "v1|row_cell|4:r1:x|6:amount");
    // f4 lost case.stage to f3 but is still listed as a candidate.
    EXPECT_EQ(doc->candidates[1].provenance.fact_id, "f4");
}

TEST_F(ProjectionTest, StaleSourceLosesUnlessUserLocked) {
    const auto doc_id = add_document();
    const auto locked = uid("f"), confirmed = uid("f");
    auto locked_fact = fact(locked, "case.cause", "锁定值", AssertionStatus::confirmed);
    locked_fact.user_locked = true;
    commit_ok(patch({fact(confirmed, "case.case_number", "(2026)京01民初1号"), locked_fact},
                    ChangeOrigin::user, AuthorityGrant::User, {anchor(doc_id)}));
    // Unlinking after the commit makes the source stale for facts that were sound when written.
    exec("UPDATE document_links SET unlinked_at = '2026-03-01T00:00:00+00:00' WHERE document_id = '" + doc_id + "'");
    auto doc = refresh();
    ASSERT_TRUE(doc) << doc.error().text();
    // The unlocked fact drops out completely, whereas the locked one below keeps its value and
    // carries the stale mark on both the provenance and its anchor.
    EXPECT_EQ(doc->scalar_fields.at("case.case_number").state, ProjectedFieldState::unknown);
    const auto& cause = doc->scalar_fields.at("case.cause");
    EXPECT_EQ(cause.value, "锁定值");
    ASSERT_TRUE(cause.provenance);
    EXPECT_TRUE(cause.provenance->stale_source);
    EXPECT_TRUE(cause.provenance->anchors.at(0).stale_source);
}

TEST_F(ProjectionTest, LockedStaleCandidateBeatsAConfirmedUserFact) {
    const auto doc_id = add_document();
    auto a = anchor(doc_id);
    // This fact is committed to get the anchor stored, so that the raw ai fact below can be linked
    // to it.
    commit_ok(patch({fact(uid("f"), "case.stage", "一审")}, ChangeOrigin::user, AuthorityGrant::User, {a}));
    raw_fact("locked", "case", "case.cause", "\"锁定候选\"", "candidate", "ai", true);
    exec("INSERT INTO fact_assertion_evidence (data_space_id, case_file_id, fact_assertion_id, evidence_anchor_id) "
         "VALUES ('" + space + "', '" + case_id + "', 'locked', '" + a.id + "')");
    raw_fact("plain", "case", "case.cause", "\"用户确认\"", "confirmed", "user");
    exec("UPDATE document_links SET unlinked_at = '2026-03-01T00:00:00+00:00' WHERE document_id = '" + doc_id + "'");
    auto doc = refresh();
    ASSERT_TRUE(doc) << doc.error().text();
    const auto& cause = doc->scalar_fields.at("case.cause");
    // The lock outweighs status, origin and staleness together, yet the winner keeps its own
    // state: it is shown as a candidate, not promoted to confirmed.
    EXPECT_EQ(cause.value, "锁定候选");
    EXPECT_EQ(cause.state, ProjectedFieldState::candidate);
    ASSERT_EQ(doc->candidates.size(), 1u);
    EXPECT_TRUE(doc->candidates[0].provenance.stale_source);
}

TEST_F(ProjectionTest, RepresentedPartiesFollowLocksAndSides) {
    const auto e1 = uid("pe"), e2 = uid("pe"), p1 = uid("p");
    auto ours = party(uid("pp"), p1, e1);
    ours.representation = "委托代理";  // not locked: only its side counts
    auto theirs = party(uid("pp"), p1, e2);
    // A candidate party on the other side is not reported as an opponent, which is why the
    // opponents list is expected to be empty.
    theirs.assertion_status = AssertionStatus::candidate;
    theirs.is_our_side = false;
    commit_ok(patch({PartyEntity{e1, "甲", PartyEntityKind::natural_person},
                     PartyEntity{e2, "乙", PartyEntityKind::legal_person}, procedure(p1, {ours, theirs})}));
    auto doc = refresh();
    ASSERT_TRUE(doc) << doc.error().text();
    const auto& parties = doc->represented_parties;
    EXPECT_EQ(parties.basis, RepresentationBasis::side);
    ASSERT_EQ(parties.clients.size(), 1u);
    EXPECT_EQ(parties.clients[0].name, "甲");
    EXPECT_TRUE(parties.opponents.empty());
}

TEST_F(ProjectionTest, ContextReadsThroughTheActivePointer) {
    // The context is read through the active pointer, so a committed refresh has to come first.
    ASSERT_TRUE(refresh());
    auto conn = database().acquire();
    auto stale = load_case_context(**conn, case_id, space, 2);
    ASSERT_FALSE(stale);
    EXPECT_EQ(active_case_projection_read_error(stale.error()),
              "case_projection_stale: expected=2 actual=1: 读取 active CaseProjection 失败:"
              "案件领域 revision 已变化：期望 2，实际 1");
    EXPECT_TRUE(is_case_projection_stale(active_case_projection_read_error(stale.error())));
    // The stale marker is recognised behind another prefix too, so callers may wrap the message.
    EXPECT_TRUE(is_case_projection_stale("case_read_failed_load_case_detail: case_projection_stale: expected=2"));
    // A foreign data space is refused as a matter of scope and must not be taken for staleness.
    auto other = load_case_context(**conn, case_id, core::new_uuid_v4(), 1);
    EXPECT_EQ(other.error().text(), "当前作用域无权读取该案件投影");
    EXPECT_FALSE(is_case_projection_stale(active_case_projection_read_error(other.error())));
    auto ok = load_case_context(**conn, case_id, space, 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->domain_revision, 1);
}

TEST(ProjectionDocument, MissingMembersAreNotDefaulted) {
    // Every other top-level member is present, so the error must name representedParties.
    auto bad = parse_case_projection(
        "{\"schemaVersion\":1,\"caseId\":\"c\",\"domainRevision\":1,\"title\":\"t\",\"primaryClassification\":"
        "\"criminal\",\"scalarFields\":{},\"rowTables\":{},\"candidates\":[]}");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("representedParties"), std::string::npos);
    // A nullopt result would mean a valid target; the numeric segment "0" addresses an array
    // position and must yield an error.
    EXPECT_FALSE(validate_field_target(FieldTarget::scalar("case.parties.0")) == std::nullopt);
}

}  // namespace
}  // namespace qm::case_domain
