/*
 * Checks the criminal view against a database seeded with plain SQL. The fixture prepares one
 * criminal case with two persons, its helpers insert single records with fixed filler in columns
 * the view does not read, and the tests then call the loader and inspect the JSON. Where a test
 * compares dump() texts, an extra or missing key fails it as much as a wrong value. The last test
 * renames tables one at a time to make each read fail in turn.
 */
#include "casework/criminal_stages/stages_view.h"

#include <gtest/gtest.h>

#include "case/home_board/home_board_test_support.h"

namespace qm::criminal_stages {
namespace {

using core::Json;

class CriminalStagesViewTest : public home_board::testing::HomeBoardFixture {
protected:
    // The base set-up has to run first: the helpers work with `db_` and `space_`, which the base
    // fixture provides.
    void SetUp() override {
        HomeBoardFixture::SetUp();
        add_case("case-1", "张三涉嫌盗窃案", case_domain::CaseClassification::criminal);
        person("p-zhang", "张三");
        person("p-li", "李四");
    }
    // Puts the person into case-1 of the fixture's space. The view joins on person, space and case
    // together, so records of an id that was not added here drop out of its lists.
    void person(const std::string& id, const std::string& name) {
        seed("INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, "
             "created_operation_id, created_at) VALUES (" + s(id) + ", " + s(space_) + ", 'case-1', "
             "'natural_person', " + s(name) + ", 'op', 'x')");
    }
    // Does not check that `who` exists, which lets a test seed an occurrence for an unknown
    // person. Without `ended` the column is SQL NULL, not a text.
    void stage(const std::string& id, const std::string& who, const std::string& kind, const std::string& started,
               int revision, const char* ended = nullptr) {
        seed("INSERT INTO criminal_stage_occurrences (id, data_space_id, case_file_id, subject_party_entity_id, "
             "procedure_id, stage_kind, started_at, ended_at, assertion_status, fact_assertion_id, evidence_anchor_id, "
             "operation_id, source_revision, created_at) VALUES (" + s(id) + ", " + s(space_) + ", 'case-1', " +
             s(who) + ", 'proc', " + s(kind) + ", " + s(started) + ", " + (ended ? s(ended) : "NULL") +
             ", 'confirmed', 'fa', 'ea', 'op', " + std::to_string(revision) + ", 'x')");
    }
    // `revision` and `created` are parameters because they, and then `id`, decide which measure
    // counts as the latest. Without `place` the column is NULL and the view answers null.
    void measure(const std::string& id, const std::string& who, const std::string& kind, int revision,
                 const std::string& created, const char* place = nullptr) {
        seed("INSERT INTO criminal_custody_measures (id, data_space_id, case_file_id, subject_party_entity_id, "
             "procedure_id, measure_kind, custody_place, assertion_status, fact_assertion_id, evidence_anchor_id, "
             "created_operation_id, source_revision, created_at) VALUES (" + s(id) + ", " + s(space_) + ", 'case-1', " +
             s(who) + ", 'proc', " + s(kind) + ", " + (place ? s(place) : "NULL") + ", 'confirmed', 'fa', 'ea', 'op', " +
             std::to_string(revision) + ", " + s(created) + ")");
    }
    // The view ties a change to a person only through `measure_id`; `who` fills a column it does
    // not read.
    void change(const std::string& id, const std::string& measure_id, const std::string& who,
                const std::string& from, const std::string& to, int revision, const std::string& created) {
        seed("INSERT INTO criminal_custody_changes (id, data_space_id, case_file_id, subject_party_entity_id, "
             "procedure_id, custody_measure_id, change_kind, previous_measure_kind, resulting_measure_kind, "
             "assertion_status, fact_assertion_id, evidence_anchor_id, operation_id, source_revision, created_at) "
             "VALUES (" + s(id) + ", " + s(space_) + ", 'case-1', " + s(who) + ", 'proc', " + s(measure_id) +
             ", 'changed', " + s(from) + ", " + s(to) + ", 'confirmed', 'fa', 'ea', 'op', " +
             std::to_string(revision) + ", " + s(created) + ")");
    }
    // One call writes two rows: the deadline itself under a prefixed id and the custody row
    // pointing to it, so "d1" yields deadline "dl-d1" and link "d1". `revision` belongs to the
    // link; the deadline's own is fixed at 1. The measure id 'm' matches no seeded measure, which
    // does not matter because the view does not join on it.
    void deadline(const std::string& id, const std::string& who, const std::string& title, const char* due,
                  int revision) {
        seed("INSERT INTO deadlines (id, data_space_id, case_file_id, procedure_id, title, status, due_at, timezone, "
             "source_revision, created_at) VALUES (" + s("dl-" + id) + ", " + s(space_) + ", 'case-1', 'proc', " +
             s(title) + ", 'confirmed', " + (due ? s(due) : "NULL") + ", 'Asia/Shanghai', 1, 'x');"
             "INSERT INTO criminal_custody_deadlines (id, data_space_id, case_file_id, subject_party_entity_id, "
             "procedure_id, custody_measure_id, deadline_id, assertion_status, fact_assertion_id, evidence_anchor_id, "
             "operation_id, source_revision, created_at) VALUES (" + s(id) + ", " + s(space_) + ", 'case-1', " +
             s(who) + ", 'proc', 'm', " + s("dl-" + id) + ", 'confirmed', 'fa', 'ea', 'op', " +
             std::to_string(revision) + ", 'x')");
    }
    // Uses EXPECT because an ASSERT cannot return from a function with a result. On failure the
    // error text is printed and the test goes on with a null value.
    Json view(const std::string& case_id = "case-1") {
        auto v = load_case_criminal_stages(*db_, case_id);
        EXPECT_TRUE(v) << (v ? "" : v.error());
        return v ? *v : Json();
    }
};

TEST_F(CriminalStagesViewTest, UnknownCaseAnswersCaseMissing) {
    // The empty id gets no special treatment in the loader; it just matches no revision row and
    // ends with the same answer.
    for (const char* id : {"case-none", ""}) {
        auto v = load_case_criminal_stages(*db_, id);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), "案件不存在");
    }
    // The case exists, but in another data space than the one asked for.
    auto conn = db_->acquire();
    ASSERT_TRUE(conn);
    // Calls the inner function directly, since the outer one picks the host data space itself and
    // could not be asked for another.
    auto other = load_case_criminal_stages_in(conn->get(), "other-space", "case-1");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "案件不存在");
}

TEST_F(CriminalStagesViewTest, CaseWithoutRecordsGivesRevisionAndEmptyLists) {
    const Json v = view();
    // The revision is copied from the answer into the expected value, because its number depends
    // on how the fixture creates the case. This comparison therefore pins the keys and the empty
    // arrays, and the last line checks the revision.
    EXPECT_EQ(v.dump(), Json({{"caseFileId", "case-1"},
                              {"domainRevision", v["domainRevision"]},
                              {"stageOccurrences", Json::array()},
                              {"custody", Json::array()},
                              {"custodyDeadlines", Json::array()},
                              {"supplementaryInvestigations", Json::array()}})
                           .dump());
    EXPECT_GE(v["domainRevision"].get<int64_t>(), 0);
}

// Seeded out of order, the stages must come back as January, February, March, that is 张三, 李四, 张三.
// s0 starts earliest of all and would be first, but its person p-gone has no row, so three entries
// remain.
TEST_F(CriminalStagesViewTest, StagesInterleaveByStartAndSkipMissingPersons) {
    stage("s3", "p-zhang", "review_prosecution", "2026-03-01T00:00:00+08:00", 3);
    stage("s1", "p-zhang", "investigation", "2026-01-01T00:00:00+08:00", 1, "2026-03-01T00:00:00+08:00");
    stage("s2", "p-li", "investigation", "2026-02-01T00:00:00+08:00", 2);
    stage("s0", "p-gone", "investigation", "2025-12-01T00:00:00+08:00", 1);
    // Taken by value: the object view() returns is gone at the end of this statement, so a
    // reference into it would dangle.
    const Json stages = view()["stageOccurrences"];
    ASSERT_EQ(stages.size(), 3u);
    EXPECT_EQ(stages[0]["subjectDisplayName"], "张三");
    EXPECT_EQ(stages[0]["endedAt"], "2026-03-01T00:00:00+08:00");
    EXPECT_EQ(stages[1]["subjectPartyEntityId"], "p-li");
    EXPECT_EQ(stages[2]["stageKind"], "review_prosecution");
    EXPECT_TRUE(stages[2]["endedAt"].is_null());
    EXPECT_EQ(stages[0].dump(), Json({{"subjectPartyEntityId", "p-zhang"},
                                      {"subjectDisplayName", "张三"},
                                      {"stageKind", "investigation"},
                                      {"startedAt", "2026-01-01T00:00:00+08:00"},
                                      {"endedAt", "2026-03-01T00:00:00+08:00"}})
                                    .dump());
}

TEST_F(CriminalStagesViewTest, LatestMeasurePerPersonWithItsOwnChangesOnly) {
    // 张三: an old measure with a change, and a newer one started as detention
    // and changed to arrest twice with the same time stamp.
    measure("m-old", "p-zhang", "bail_pending_trial", 1, "2026-01-01T00:00:00+00:00");
    // "released" is seeded nowhere else, which lets the search at the end prove that no change of
    // the old measure gets through.
    change("c-old", "m-old", "p-zhang", "bail_pending_trial", "released", 2, "2026-01-02T00:00:00+00:00");
    measure("m-new", "p-zhang", "detention", 3, "2026-02-01T00:00:00+00:00", "某看守所");
    // Inserted against the expected order. With equal time stamps the revision decides, so c-a
    // with 4 comes before c-b with 5.
    change("c-b", "m-new", "p-zhang", "detention", "arrest", 5, "2026-02-05T00:00:00+00:00");
    change("c-a", "m-new", "p-zhang", "arrest", "arrest", 4, "2026-02-05T00:00:00+00:00");
    // 李四: equal revisions; the later creation wins, then the greater id.
    measure("m-l1", "p-li", "detention", 2, "2026-01-01T00:00:00+00:00");
    measure("m-l2", "p-li", "other", 2, "2026-01-03T00:00:00+00:00");
    measure("m-l0", "p-li", "arrest", 2, "2026-01-03T00:00:00+00:00");

    const Json custody = view()["custody"];
    // Five measures were seeded, but only one per person may appear.
    ASSERT_EQ(custody.size(), 2u);
    // Ordered by display name: 张三 (U+5F20) before 李四 (U+674E).
    const Json& zhang = custody[0];
    EXPECT_EQ(zhang["subjectPartyEntityId"], "p-zhang");
    // Still the kind stored with the measure, although its changes end in arrest: the view does
    // not fold changes into the measure.
    EXPECT_EQ(zhang["measureKind"], "detention");
    EXPECT_EQ(zhang["custodyPlace"], "某看守所");
    ASSERT_EQ(zhang["changes"].size(), 2u);
    EXPECT_EQ(zhang["changes"][0]["previousMeasureKind"], "arrest");  // revision 4 first
    EXPECT_EQ(zhang["changes"][1]["resultingMeasureKind"], "arrest");
    EXPECT_EQ(zhang["changes"][1].dump(), Json({{"changeKind", "changed"},
                                                {"previousMeasureKind", "detention"},
                                                {"resultingMeasureKind", "arrest"},
                                                {"createdAt", "2026-02-05T00:00:00+00:00"}})
                                              .dump());
    // The measure id serves only to attach the changes and must not reach the caller.
    EXPECT_FALSE(zhang.contains("id"));
    const Json& li = custody[1];
    EXPECT_EQ(li["measureKind"], "other");
    EXPECT_TRUE(li["custodyPlace"].is_null());
    // A measure without changes has an empty array, not null and not a missing key.
    EXPECT_TRUE(li["changes"].is_array() && li["changes"].empty());
    EXPECT_EQ(view().dump().find("released"), std::string::npos);
}

// Persons are ordered by id here, not by display name as in the custody list, so p-li comes before
// p-zhang. d1 has the lower revision and id but no due time, and must still follow d2.
TEST_F(CriminalStagesViewTest, DeadlinesWithoutDueTimeComeLastPerPerson) {
    deadline("d1", "p-zhang", "延长羁押", nullptr, 1);
    deadline("d2", "p-zhang", "羁押期限", "2026-11-25T16:00:00+00:00", 2);
    deadline("d3", "p-li", "羁押期限", "2026-12-01T16:00:00+00:00", 1);
    const Json list = view()["custodyDeadlines"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["subjectPartyEntityId"], "p-li");
    EXPECT_EQ(list[1].dump(), Json({{"subjectPartyEntityId", "p-zhang"},
                                    {"subjectDisplayName", "张三"},
                                    {"title", "羁押期限"},
                                    {"dueAt", "2026-11-25T16:00:00+00:00"},
                                    {"timezone", "Asia/Shanghai"},
                                    {"status", "confirmed"}})
                                  .dump());
    EXPECT_TRUE(list[2]["dueAt"].is_null());
}

TEST_F(CriminalStagesViewTest, SupplementaryInvestigationsByPersonAndRound) {
    // The start is derived from the index, so round 1 starts on 2026-04-01 and round 2 on
    // 2026-04-02. The pattern fits one-digit indexes only.
    const auto round = [&](const std::string& id, int index, const char* ended) {
        seed("INSERT INTO criminal_supplementary_investigations (id, data_space_id, case_file_id, "
             "subject_party_entity_id, procedure_id, round_index, reason, started_at, ended_at, assertion_status, "
             "fact_assertion_id, evidence_anchor_id, operation_id, source_revision, created_at) VALUES (" + s(id) +
             ", " + s(space_) + ", 'case-1', 'p-zhang', 'proc', " + std::to_string(index) + ", '证据不足', " +
             "'2026-04-0" + std::to_string(index) + "T00:00:00+08:00', " + (ended ? s(ended) : "NULL") +
             ", 'confirmed', 'fa', 'ea', 'op', 1, 'x')");
    };
    // Round 2 goes in first, so insertion order alone would give the wrong result.
    round("r2", 2, nullptr);
    round("r1", 1, "2026-05-01T00:00:00+08:00");
    const Json list = view()["supplementaryInvestigations"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["roundIndex"], 1);
    EXPECT_EQ(list[0]["reason"], "证据不足");
    EXPECT_EQ(list[0]["endedAt"], "2026-05-01T00:00:00+08:00");
    EXPECT_TRUE(list[1]["endedAt"].is_null());
}

// Each read has its own failure text, and the database's own error is not
// appended to it.
TEST_F(CriminalStagesViewTest, EachReadFailsWithItsOwnText) {
    // Listed in the order the loader reads. Without the measures table the changes statement could
    // not run either, but the measures are read first, so their text is the one expected.
    const std::pair<const char*, const char*> cases[] = {
        {"case_domain_revisions", "读取刑事阶段 revision 失败"},
        {"criminal_stage_occurrences", "读取刑事阶段记录失败"},
        {"criminal_custody_measures", "读取刑事强制措施失败"},
        {"criminal_custody_changes", "读取刑事强制措施变更史失败"},
        {"criminal_custody_deadlines", "读取刑事羁押期限失败"},
        {"criminal_supplementary_investigations", "读取刑事退补记录失败"},
    };
    for (const auto& [table, text] : cases) {
        SCOPED_TRACE(table);
        // A statement that names the moved table fails, which stands in for a database error in
        // that step.
        exec(std::string("ALTER TABLE ") + table + " RENAME TO moved_away");
        auto v = load_case_criminal_stages(*db_, "case-1");
        // Renamed back before the asserts: a failed ASSERT leaves the test at once, and each round
        // relies on only its own table being away.
        exec(std::string("ALTER TABLE moved_away RENAME TO ") + table);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), text);
    }
    // Loads once more to show that the tables were put back and that the failures left nothing
    // behind.
    EXPECT_TRUE(load_case_criminal_stages(*db_, "case-1"));
}

}  // namespace
}  // namespace qm::criminal_stages
