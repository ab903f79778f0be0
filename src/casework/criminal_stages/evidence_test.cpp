/*
 * Tests the choice of criminal evidence against a seeded database, and the labels made from
 * document paths. The fixture's helpers insert rows directly, so a test can set up states such as
 * an unlinked document, an old source view or a stale anchor. The tests go from no material
 * through documents and live anchors to a governing fact, checking which source wins and what the
 * read set then holds.
 */
#include "casework/criminal_stages/evidence.h"

#include <gtest/gtest.h>

#include "casework/criminal_stages/bootstrap.h"
#include "case/home_board/home_board_test_support.h"

namespace qm::criminal_stages {
namespace {

// Each is 64 characters long. kSha is the content of document d1, and kOther is a content that
// none of the seeded documents has.
const std::string kSha(64, 'a'), kText(64, 'b'), kOther(64, 'c');

class CriminalEvidenceTest : public home_board::testing::HomeBoardFixture {
protected:
    void SetUp() override {
        // The base fixture is set up first because adding the case relies on what it prepares.
        HomeBoardFixture::SetUp();
        add_case("case-1", "张三涉嫌盗窃案", case_domain::CaseClassification::criminal);
    }
    // The case id has to be the "case-1" written into the helpers' SQL, or the queries would find
    // none of the seeded rows.
    CriminalWriteBinding binding() const { return {space_, "case-1", "run", "turn", "session", principal_}; }
    // A document linked at `linked_at` whose newest source view carries
    // `view_sha` (the document's own content unless told otherwise).
    void document(const std::string& id, const std::string& path, const std::string& linked_at,
                  const std::string& view_sha, const char* unlinked = nullptr) {
        // Every document gets two source views. Revision 1 carries kOther and plays the outdated
        // view; revision 2 is the newest and carries view_sha, or the document's own hash when
        // that is empty.
        const std::string ds = s(space_);
        // Documents other than d1 get 62 letters plus their id as hash, so a two-character id such
        // as d2 keeps the length at 64 and the hashes differ.
        seed("INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES (" +
             s(id) + ", " + ds + ", " + s(id == "d1" ? kSha : kSha.substr(0, 62) + id) + ", " + s(kText) + ", 'x');"
             "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
             "file_identity, linked_at, unlinked_at) VALUES (" + s("l-" + id) + ", " + ds + ", " + s(id) +
             ", 'case-1', '/src/x', " + s(path) + ", " + s("fi-" + id) + ", " + s(linked_at) + ", " + (unlinked ? s(unlinked) : "NULL") +
             ");"
             "INSERT INTO source_view_revisions (data_space_id, case_file_id, document_id, source_view_revision, "
             "source_sha256, extracted_text_sha256, activated_at) VALUES (" + ds + ", 'case-1', " + s(id) + ", 1, " +
             s(kOther) + ", " + s(kText) + ", 'x'), (" + ds + ", 'case-1', " + s(id) + ", 2, " +
             s(view_sha.empty() ? (id == "d1" ? kSha : kSha.substr(0, 62) + id) : view_sha) + ", " + s(kText) + ", 'x')");
    }
    // The anchors share one created_at, so their ids decide the order in which they are read. The
    // source hash is that of d1, the document these tests attach them to.
    void anchor(const std::string& id, const std::string& doc, int revision, int stale = 0,
                const std::string& fragment = "张三于2026年9月20日被刑事拘留") {
        seed("INSERT INTO evidence_anchors (id, data_space_id, case_file_id, document_id, source_sha256, "
             "extracted_text_sha256, source_view_revision, page_number, line_start, line_end, matched_fragment, "
             "extractor_kind, extractor_id, extracted_at, stale_source_at_commit, created_at) VALUES (" + s(id) + ", " +
             s(space_) + ", 'case-1', " + s(doc) + ", " + s(kSha) + ", " + s(kText) + ", " + std::to_string(revision) +
             ", 3, 4, 5, " + s(fragment) + ", 'pi', 'ex', '2026-09-21T00:00:00+00:00', " +
             std::to_string(stale) + ", '2026-09-21T00:00:00+00:00')");
    }
    // Inserts the operation before the fact that refers to it, then links the fact to its anchor.
    // The fact is confirmed and user-locked, and its revision is the operation's result_revision.
    void fact(const std::string& id, const std::string& anchor_id, int revision) {
        const std::string ds = s(space_), op = s("op-" + id);
        seed("INSERT INTO domain_operations (id, data_space_id, case_file_id, base_revision, result_revision, "
             "operation_kind, principal_id, created_at) VALUES (" + op + ", " + ds + ", 'case-1', " +
             std::to_string(revision - 1) + ", " + std::to_string(revision) + ", 'commit', " + s(principal_) +
             ", 'x');"
             "INSERT INTO fact_assertions (id, data_space_id, case_file_id, subject, predicate, value_json, "
             "assertion_status, origin, user_locked, created_operation_id, created_at) VALUES (" + s(id) + ", " + ds +
             ", 'case-1', 'case', 'custody', '{}', 'confirmed', 'user', 1, " + op + ", 'x');"
             "INSERT INTO fact_assertion_evidence (data_space_id, case_file_id, fact_assertion_id, evidence_anchor_id) "
             "VALUES (" + ds + ", 'case-1', " + s(id) + ", " + s(anchor_id) + ")");
    }
    // The default base of 7 is higher than the revision 5 given to the seeded fact, so a test can
    // tell whether a read set field came from the caller or from the fact.
    host_tools::ToolResult<CriminalEvidenceBasis> choose(int64_t base = 7) {
        auto conn = db_->acquire();
        EXPECT_TRUE(conn);
        return choose_criminal_evidence(conn->get(), binding(), base, core::parse_rfc3339("2026-10-01T00:00:00Z").value());
    }
};

// The one document has an unlink date, so the search for current documents passes over it and all
// three sources come up empty.
TEST_F(CriminalEvidenceTest, NoRecognisedMaterialIsRefused) {
    document("d9", "/案卷/旧材料.pdf", "2026-01-01", "", "2026-02-01");  // unlinked
    auto r = choose();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "内部错误:当前案件没有可溯材料（尚无已导入且识别完成的来源视图）。请先导入拘留 / 逮捕等文书，再在助手里确认日期。");
}

TEST_F(CriminalEvidenceTest, CurrentDocumentsBecomeHostAnchors) {
    document("d2", "/案卷/拘留通知书.pdf", "2026-01-02", "");
    // Seeded after d2 but linked a day earlier, so d1 coming first shows that the link date sets
    // the order. Its path ends in a separator, which makes the whole path its label.
    document("d1", "/案卷/材料/", "2026-01-01", "");
    // The newest view carries kOther while the document has its own hash, so d3 is left out and
    // two anchors remain.
    document("d3", "/案卷/逮捕决定书.pdf", "2026-01-03", kOther);  // newest view is not the document's own
    auto r = choose();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->anchors.size(), 2u);
    const auto& first = r->anchors[0];
    EXPECT_EQ(first.document_id, "d1");
    EXPECT_EQ(first.matched_fragment, "/案卷/材料/");
    // The "2" is the newest view revision seeded for d1, not the older revision 1.
    EXPECT_EQ(first.id, criminal_stable_id("case-1", "d1:2", "source-evidence"));
    EXPECT_EQ(first.page_number, 1u);
    EXPECT_EQ(first.line_range, (case_domain::AnchorRange{1, 1}));
    EXPECT_EQ(first.extractor_kind, case_domain::EvidenceExtractorKind::user);
    EXPECT_EQ(first.extractor_id, "criminal-write:host-source-view");
    EXPECT_EQ(r->anchors[1].matched_fragment, "拘留通知书.pdf");
    EXPECT_EQ(r->read_set.domain_revision, 7);
    EXPECT_EQ(r->read_set.field_revision, 7);
    EXPECT_TRUE(r->read_set.fact_ids.empty());
    EXPECT_EQ(r->read_set.source_view_revisions, (std::vector<std::string>{"d1:2", "d2:2"}));
    EXPECT_FALSE(r->read_set.user_lock_revision);
}

TEST_F(CriminalEvidenceTest, LabelsOfDocumentPaths) {
    EXPECT_EQ(host_evidence_label(" C:\\案卷\\起诉意见书.docx "), "起诉意见书.docx");
    EXPECT_EQ(host_evidence_label("/案卷/材料/ "), "/案卷/材料/");
    // The name has 205 characters. Cutting at 200 removes the last x together with the extension.
    EXPECT_EQ(host_evidence_label(std::string(201, 'x') + ".pdf"), std::string(200, 'x'));
    EXPECT_EQ(host_evidence_label("  "), "本案当前来源视图");
}

// Runs the choice twice on the same rows, before and after a fact is added, so the second result
// shows that the fact takes precedence over the live anchors.
TEST_F(CriminalEvidenceTest, LiveAnchorsThenTheGoverningFact) {
    document("d1", "/案卷/拘留通知书.pdf", "2026-01-01", "");
    anchor("a-old", "d1", 1);       // on an older source view
    anchor("a-stale", "d1", 2, 1);  // stale at commit
    anchor("a-live", "d1", 2);
    auto live = choose();
    ASSERT_TRUE(live) << live.error().text();
    ASSERT_EQ(live->anchors.size(), 1u);
    EXPECT_EQ(live->anchors[0].id, "a-live");
    EXPECT_EQ(live->anchors[0].line_range, (case_domain::AnchorRange{4, 5}));
    EXPECT_TRUE(live->read_set.fact_ids.empty());

    // The fact rests on the very anchor chosen before, so what changes is the read set: it now
    // names the fact, and its field revision drops from 7 to 5.
    fact("fact-1", "a-live", 5);
    auto governed = choose();
    ASSERT_TRUE(governed) << governed.error().text();
    EXPECT_EQ(governed->read_set.fact_ids, (std::vector<std::string>{"fact-1"}));
    EXPECT_EQ(governed->read_set.domain_revision, 7);
    EXPECT_EQ(governed->read_set.field_revision, 5);
    // The helper locks its facts, so the lock revision equals the fact's own revision.
    EXPECT_EQ(governed->read_set.user_lock_revision, std::optional<int64_t>(5));
    EXPECT_EQ(governed->read_set.source_view_revisions, (std::vector<std::string>{"d1:2"}));
    ASSERT_FALSE(governed->anchors.empty());
    EXPECT_EQ(governed->anchors[0].id, "a-live");
}

TEST_F(CriminalEvidenceTest, BlankFragmentsTakeNoneOfTheEightPlaces) {
    document("d1", "/案卷/拘留通知书.pdf", "2026-01-01", "");
    // Eight anchors whose fragments are white space only (ideographic space,
    // tab and line feed, which SQL's trim keeps), then real ones.
    for (int i = 1; i <= 8; ++i) anchor("a-blank-" + std::to_string(i), "d1", 2, 0, i % 2 ? "\u3000\u3000" : "\t\n");
    // With equal times, "a-blank-…" sorts ahead of "a-text-1". If the limit counted rows as SQL
    // returns them, the eight blanks would use it up and this anchor would never be reached.
    anchor("a-text-1", "d1", 2);
    auto one = choose();
    ASSERT_TRUE(one) << one.error().text();
    ASSERT_EQ(one->anchors.size(), 1u);
    EXPECT_EQ(one->anchors[0].id, "a-text-1");
    EXPECT_EQ(one->anchors[0].document_id, "d1");

    // Still at most eight, oldest first.
    for (int i = 2; i <= 9; ++i) anchor("a-text-" + std::to_string(i), "d1", 2);
    // Nine anchors with text are now present. The ids break the tie in time, so a-text-1 to
    // a-text-8 are kept and a-text-9 is left out.
    auto eight = choose();
    ASSERT_TRUE(eight) << eight.error().text();
    ASSERT_EQ(eight->anchors.size(), 8u);
    EXPECT_EQ(eight->anchors.front().id, "a-text-1");
    EXPECT_EQ(eight->anchors.back().id, "a-text-8");
}

}  // namespace
}  // namespace qm::criminal_stages
