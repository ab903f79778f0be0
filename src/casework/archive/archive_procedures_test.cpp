/*
 * Checks how an instance level is read from text and what is reported for the highest one, using
 * records built in memory. Most tests run a table of rows through a loop of EXPECT checks, so one
 * failing row does not hide the later ones. They go from reading levels, to merging the records at
 * the top, to correcting a label and choosing a result; the last two cover note joining and
 * failure sentences. Sentences are compared in full, so rewording one in the implementation means
 * changing it here too.
 */
#include "casework/archive/archive_procedures.h"

#include <gtest/gtest.h>

namespace qm::archive {
namespace {

// Expected both from the merge of records and from stage_label_by_docket, so the two must give the
// same sentence to the character.
constexpr const char* kLabelConflict = "程序标签与案号审级不一致，已按案号确定审级，未采用互相矛盾的标签。";

TEST(ArchiveProcedureLevels, LevelsOfLabelsAndCaseNumbers) {
    struct Case {
        const char* text;
        std::optional<int> level;
        int docket_level;
    };
    // The two readings differ just where no marker is found: "上诉审" and the enforcement number give
    // none from the first and 1 from the second. "再审审查" is 3 because the marker may stand inside a
    // longer text.
    for (const Case& c : {Case{"（2024）京0105民初123号", 1, 1}, Case{"（2024）京03民终45号", 2, 2},
                          Case{"（2024）京民再6号", 3, 3}, Case{"上诉审", std::nullopt, 1}, Case{"", std::nullopt, 1},
                          Case{"二审", 2, 2}, Case{"再审审查", 3, 3}, Case{"（2024）京0105执100号", std::nullopt, 1}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stage_level_from_text(c.text), c.level);
        EXPECT_EQ(docket_stage_level(c.text), c.docket_level);
    }
}

TEST(ArchiveProcedureLevels, TheTopLevelOfTheProcedures) {
    struct Case {
        const char* name;
        std::vector<ProcedureRecord> records;
        TopLevelFields want;
    };
    // Kept apart because the last row expects it after the court note, with one space between
    // them.
    const std::string filed_note = "最高审级立案日期不一致，已留空。请到案件总览卡片补正「立案日期」。";
    // An enforcement record has no level here and is ignored, not counted as first instance. In
    // the second row both labels say 一审, but 民终 raises the second record to level 2, so it alone
    // supplies the fields. Each field is settled separately: two case numbers empty the number
    // while the agreeing court and date stay. A record marked current settles all differences
    // without a note.
    const std::vector<Case> cases = {
        {"none has a level", {{"执行", "（2024）京0105执1号", "朝阳法院", "2024-01-01", "", false}}, {}},
        {"a first-instance label with an appeal case number is taken at the appeal",
         {{"一审", "（2024）京0105民初1号", "朝阳法院", "2024-01-02", "", false},
          {"一审", "（2024）京03民终2号", "三中院", "2024-05-06", "", false}},
         {"（2024）京03民终2号", "二审", "三中院", "2024-05-06", kLabelConflict, false}},
        {"two case numbers at the top are left empty",
         {{"二审", "（2024）京03民终2号", "三中院", "2024-05-06", "", false},
          {"二审", "（2024）京03民终3号", "三中院", "2024-05-06", "", false}},
         {"", "二审", "三中院", "2024-05-06", "最高审级有多个不同案号，案号已留空。", false}},
        {"the current one of two decides",
         {{"二审", "（2024）京03民终2号", "三中院", "2024-05-06", "", false},
          {"二审", "（2024）京03民终3号", "二中院", "2024-06-07", "", true}},
         {"（2024）京03民终3号", "二审", "二中院", "2024-06-07", "", false}},
        {"conflicting filing dates and courts",
         {{"二审", "（2024）京03民终2号", "三中院", "2024-05-06", "", false},
          {"二审", "（2024）京03民终2号", "二中院", "2024-05-07", "", false}},
         {"（2024）京03民终2号", "二审", "", "", "最高审级法院不一致，法院已留空。 " + filed_note, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TopLevelFields got = top_level_procedure_fields(c.records);
        EXPECT_EQ(got.docket, c.want.docket);
        EXPECT_EQ(got.stage_label, c.want.stage_label);
        EXPECT_EQ(got.court, c.want.court);
        EXPECT_EQ(got.filed, c.want.filed);
        EXPECT_EQ(got.notes, c.want.notes);
        EXPECT_EQ(got.court_conflict, c.want.court_conflict);
    }
}

TEST(ArchiveProcedureLevels, StageByCaseNumberAndFinalResult) {
    EXPECT_EQ(stage_label_by_docket("一审", "（2024）京03民终2号").label, "二审");
    EXPECT_EQ(stage_label_by_docket("一审", "（2024）京03民终2号").note, kLabelConflict);
    // An empty case number names no level, so it cannot contradict the label.
    EXPECT_EQ(stage_label_by_docket("一审", "").label, "一审");
    EXPECT_EQ(stage_label_by_docket("一审", "").note, "");

    struct Case {
        const char* name;
        std::vector<ResultEntry> entries;
        std::string result, note;
        std::vector<std::string> dockets;
        int level;
    };
    // Results below the top level are ignored, and so are their case numbers. One settled result
    // is not enough when another record at that level is unsettled: the result stays empty and
    // both numbers are listed. "程序" names no level and counts as 1; its empty case number is not
    // listed.
    const std::vector<Case> cases = {
        {"nothing", {}, "", "", {}, 0},
        {"one settled result at the top",
         {{"一审", "（2024）民初1号", "原告胜诉"}, {"二审", "（2024）民终2号", "驳回上诉，维持原判"}},
         "驳回上诉，维持原判", "", {"（2024）民终2号"}, 2},
        {"two results", {{"二审", "（2024）民终2号", "驳回上诉"}, {"二审", "（2024）民终3号", "改判"}},
         "", "各审级已确认结果不一致，未自动选择。", {"（2024）民终2号", "（2024）民终3号"}, 2},
        {"one of two unsettled", {{"二审", "（2024）民终2号", "驳回上诉"}, {"二审", "（2024）民终3号", std::nullopt}},
         "", "最高审级已确认结果不完整，未自动选择。", {"（2024）民终2号", "（2024）民终3号"}, 2},
        {"none settled", {{"程序", "", std::nullopt}}, "", "", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TopLevelResult got = final_result_at_top_level(c.entries);
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(got.note, c.note);
        EXPECT_EQ(got.dockets, c.dockets);
        EXPECT_EQ(got.level, c.level);
    }
}

TEST(ArchiveProcedureLevels, JoinDistinctNotes) {
    EXPECT_EQ(join_distinct_notes({"甲", "  甲 ", "乙"}), "甲；乙");
    EXPECT_EQ(join_distinct_notes({" ", std::nullopt, ""}), std::nullopt);
    // The test for repeats is a substring search: "不一致" is dropped because the first note contains
    // it, though it was never a note itself.
    EXPECT_EQ(join_distinct_notes({"法院不一致，请核对", "不一致"}), "法院不一致，请核对");
}

TEST(ArchiveProcedureLevels, RecognisedTextFailureMessages) {
    struct Case {
        std::string reason, sentence;
    };
    // "source_unavailable" and "root_unavailable" lead to different sentences, so the shared
    // ending cannot decide. An empty reason gets the same sentence as the unavailable root.
    const std::vector<Case> cases = {
        {"case_material_access_SourceView_too_large", "识别稿超过可读取上限"},
        {"markdown_invalid_or_too_large", "识别稿超过可读取上限"},
        // The size comes first even when the original changed as well.
        {"stale_and_too_large", "识别稿超过可读取上限"},
        {"case_material_access_stale", "原件已变更，未采用旧识别稿"},
        {"原件内容已变化", "原件已变更，未采用旧识别稿"},
        {"case_material_access_source_unavailable", "原件读取失败"},
        {"case_material_access_SourceView_not_ready", "识别稿读取失败"},
        {"markdown_ref_missing", "识别稿读取失败"},
        {"source_view_text_unreadable", "识别稿读取失败"},
        {"case_material_access_root_unavailable", "原件校验未通过"},
        {"", "原件校验未通过"},
    };
    for (const Case& c : cases) EXPECT_EQ(recognised_text_failure_message(c.reason), c.sentence) << c.reason;
}

}  // namespace
}  // namespace qm::archive
