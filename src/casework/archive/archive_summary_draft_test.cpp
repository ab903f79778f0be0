/*
 * Drafts summaries from small files in a temporary folder, with fixture texts standing in for
 * recognition. Most tests start from a Fixture whose input drafts successfully in file mode,
 * change one or two parts of it and look at the resulting fields, notes or refusal. Page spans are
 * checked on the excerpt functions directly, and the last test runs one table of units through
 * both field checks.
 */
#include "casework/archive/archive_summary_draft.h"

#include <gtest/gtest.h>

#include <ctime>

#include "archive_summary_fixture.h"
#include "fs_test_support.h"

namespace qm::archive {
namespace {

using core::Json;

// Only the path and category vary between the tests; the other members are filled with fixed
// values so that the sorting passes validation.
Json assignment(const std::string& rel, const std::string& code) {
    return Json{{"relPath", rel},   {"code", code},         {"confidence", 0.9},      {"reason", "manual"},
                {"normalizedName", rel}, {"procedureStage", "unknown"}, {"categorySource", ""},
                {"stageSource", ""}, {"suggestedStage", ""}};
}

// Computed at run time because an archive number starts with the current local year; tm_year
// counts from 1900.
std::string this_year() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return std::to_string(tm.tm_year + 1900);
}

// Owns the temporary folder together with the input that points into it, so the paths stay valid
// for as long as the test holds the fixture.
struct Fixture {
    qm::testing::TempDir dir;
    SummaryDraftInput input;
    Fixture() {
        const auto root = dir.path() / "case";
        // One byte is enough for a file to be found by the scan. The text the draft reads comes
        // from the texts map below.
        for (const char* name : {"判决书.pdf", "授权委托书.pdf", "起诉状.pdf"}) qm::testing::write_file(root / name, "x");
        input.context.case_file_id = "case-1";
        input.context.classification = "civil_commercial";
        input.context.material_root = root.string();
        input.context.client = "甲公司";
        input.context.opponent = "乙公司";
        input.context.our_side = "原告";
        input.context.case_number = qm::testing::kFixtureDocket;
        input.context.top_instance_rank = 2;
        input.context.top_instance_dockets = {qm::testing::kFixtureDocket};
        // Each file written above has its entry here, since a scanned file without one makes the
        // draft fail, as RefusalsPassThrough shows.
        input.assignments = Json::array({assignment("判决书.pdf", "lt_17"), assignment("授权委托书.pdf", "lt_20"),
                                         assignment("起诉状.pdf", "lt_7")});
        input.retention = "permanent";
        // Lies beside the case folder, not inside it, so the numbering file written there is not
        // scanned as a material.
        input.data_root = dir.path() / "data";
        input.texts = {{"判决书.pdf", qm::testing::kFixtureJudgment},
                       {"授权委托书.pdf", qm::testing::kFixturePowerOfAttorney},
                       {"起诉状.pdf", qm::testing::kFixtureComplaint}};
    }
};

TEST(ArchiveSummaryDraft, FileModeDraftsFromTheVolumeAndNumbersIt) {
    Fixture f;
    auto base = draft_archive_summary_base(f.input);
    ASSERT_TRUE(base) << base.error();
    const auto& fields = base->draft.form_fields;
    EXPECT_EQ(fields.at("entrusted_on"), "2023-05-07");
    EXPECT_EQ(fields.at("lawyer"), "张三");
    // The data folder starts out empty, so the first number issued ends in 0001, and both fields
    // carry the same one.
    EXPECT_EQ(fields.at("internal_no"), this_year() + "-MS-0001");
    EXPECT_EQ(fields.at("archive_no"), this_year() + "-MS-0001");
    EXPECT_TRUE(base->draft.archive_note.starts_with("本次预检识别材料 3 件。"));
    EXPECT_EQ(base->excerpts.size(), 3u);
    EXPECT_NE(base->excerpt_text.find("【判决书.pdf】"), std::string::npos);
    // A second draft of the case keeps its number.
    auto again = draft_archive_summary_base(f.input);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->draft.form_fields.at("internal_no"), this_year() + "-MS-0001");
}

TEST(ArchiveSummaryDraft, NotesOnWhatIsMissing) {
    {
        Fixture f;
        // The files stay on disk and keep their entries, so validation still passes; only the
        // volume becomes empty.
        for (Json& a : f.input.assignments) a["code"] = "exclude";
        auto base = draft_archive_summary_base(f.input);
        ASSERT_TRUE(base) << base.error();
        EXPECT_NE(base->draft.archive_note.find(
                      "当前没有入卷材料，未引用未入卷材料的案件事实或裁判结果；律师身份可依据合同或证件核对。"),
                  std::string::npos);
        EXPECT_TRUE(base->excerpts.empty());
    }
    {
        Fixture f;
        f.input.texts.erase("起诉状.pdf");
        // Three cases at once: 起诉状.pdf has neither text nor note and gets the general note,
        // 授权委托书.pdf keeps the reason given here, and 别处.pdf is outside the volume, so its note is
        // dropped.
        f.input.notes = {"授权委托书.pdf：识别稿是空的", "别处.pdf：没有识别稿"};
        f.input.texts.erase("授权委托书.pdf");
        auto base = draft_archive_summary_base(f.input);
        ASSERT_TRUE(base) << base.error();
        const std::string& note = base->draft.archive_note;
        EXPECT_NE(note.find("起诉状.pdf：没有可用识别稿"), std::string::npos) << note;
        // The first and last occurrence being the same position proves that the sentence appears
        // once.
        EXPECT_EQ(note.find("起诉状.pdf：没有可用识别稿"), note.rfind("起诉状.pdf：没有可用识别稿"));
        EXPECT_NE(note.find("授权委托书.pdf：识别稿是空的"), std::string::npos);
        EXPECT_EQ(note.find("授权委托书.pdf：没有可用识别稿"), std::string::npos);
        EXPECT_EQ(note.find("别处.pdf"), std::string::npos);
    }
}

TEST(ArchiveSummaryDraft, RefusalsPassThrough) {
    {
        Fixture f;
        // Removes the entry for 判决书.pdf while the file itself stays in the folder.
        f.input.assignments.erase(0);
        auto base = draft_archive_summary_base(f.input);
        ASSERT_FALSE(base);
        EXPECT_EQ(base.error(), "归档分类缺少材料：判决书.pdf");
    }
    {
        Fixture f;
        // A numeric id and no other members: decoding fails before any field is checked.
        f.input.units = Json::array({Json{{"unitId", 1}}});
        EXPECT_EQ(draft_archive_summary_base(f.input).error(), "归档单元无法读取。");
    }
    {
        Fixture f;
        // Written before drafting so that the numbering step finds it. That is the last step that
        // can fail, so its refusal arrives even though the draft has been built by then.
        qm::testing::write_file(f.input.data_root / "archives" / "numbering.json", "{\"version\":2,\"assignments\":{}}");
        EXPECT_EQ(draft_archive_summary_base(f.input).error(), "归档编号记录版本无法识别，未生成新编号，避免撞号。");
    }
}

TEST(ArchiveSummaryDraft, UnitModeExcerptsPageSpans) {
    Fixture f;
    // Two pages, each opened by its marker line, which the page spans below are cut along.
    const std::string paged = "--- 第 1 页 ---\n" + qm::testing::kFixtureJudgment + "--- 第 2 页 ---\n附页";
    f.input.texts["判决书.pdf"] = paged;
    f.input.pdf_page_count = [](const std::filesystem::path& p) -> std::optional<std::uint32_t> {
        if (p.filename() == "判决书.pdf") return 2;
        return std::nullopt;
    };
    auto source = [](const std::string& rel, Json coverage) {
        return Json{{"relPath", rel}, {"contentSha256", ""}, {"sourceVerified", false}, {"contentKey", nullptr},
                    {"coverage", std::move(coverage)}};
    };
    auto unit = [&](const std::string& id, const std::string& code, Json sources) {
        return Json{{"unitId", id}, {"code", code}, {"sources", std::move(sources)}};
    };
    // A unit value that lacks members does not decode.
    f.input.units = Json::array({Json{{"unitId", "au_0000000000000000"}, {"code", "lt_17"}}});
    EXPECT_EQ(draft_archive_summary_base(f.input).error(), "归档单元无法读取。");
    // The count matches the two markers in the text; this map goes straight to the excerpt
    // functions, without a draft.
    std::map<std::string, RecognisedText> texts{{"判决书.pdf", {paged, 2, false}}};
    // Pages count from 1 and the end is included, so 2 to 2 is the second page alone, returned
    // with its marker line.
    const Json page_two = source("判决书.pdf", Json{{"kind", "pdf_pages"}, {"start", 2}, {"end", 2}});
    EXPECT_EQ(source_excerpt(page_two, texts), "--- 第 2 页 ---\n附页");
    // A path with no entry in the texts yields the fixed sentence instead of an empty excerpt.
    EXPECT_EQ(source_excerpt(source("无.pdf", Json{{"kind", "file"}}), texts),
              "这部分未读：没有可信的逐页识别稿，未用整份正文代替。");
    // au_2 points at a readable page but is excluded, so it gets no excerpt. au_3 has an open
    // category and no sources, so it stays and gets the fixed sentence, which makes two entries.
    const Json units = Json::array({unit("au_1", "lt_17", Json::array({page_two})), unit("au_2", "exclude", Json::array({page_two})),
                                    unit("au_3", "", Json::array())});
    const auto excerpts = unit_excerpts(units, texts);
    ASSERT_EQ(excerpts.size(), 2u);
    EXPECT_EQ(excerpts.at("au_1"), "--- 第 2 页 ---\n附页");
    EXPECT_EQ(excerpts.at("au_3"), "这部分未读：没有可信的逐页识别稿，未用整份正文代替。");
}

TEST(ArchiveUnitFields, PlainAndStrictChecks) {
    auto unit = [](std::string stage, std::string role, std::string review, std::string code) {
        return Json{{"procedureStage", stage}, {"sourceRole", role}, {"reviewState", review}, {"code", code}};
    };
    struct Case {
        const char* name;
        ArchiveKind kind;
        Json units;
        std::string plain, strict;  // empty: accepted
    };
    // Passes both checks under litigation. The same unit is refused under criminal, whose
    // catalogue does not list lt_17.
    const Json fine = unit("first_instance", "our", "confirmed", "lt_17");
    // The rows also pin the order of the checks: the unit with four bad values is reported by its
    // stage, and in the last row the second unit's category hides the third unit's bad stage.
    const std::vector<Case> cases = {
        {"no units", ArchiveKind::litigation, Json::array(), "", ""},
        {"a listed category", ArchiveKind::litigation, Json::array({fine}), "", ""},
        {"the stage first", ArchiveKind::litigation, Json::array({unit("appeal", "nobody", "x", "zz")}), "材料阶段取值无效：appeal",
         "材料阶段取值无效：appeal"},
        {"a role", ArchiveKind::litigation, Json::array({unit("common", "client", "confirmed", "lt_17")}), "材料角色取值无效：client",
         "材料角色取值无效：client"},
        {"a review state", ArchiveKind::litigation, Json::array({unit("closing", "court", "pending", "lt_17")}),
         "材料复核状态取值无效：pending", "材料复核状态取值无效：pending"},
        {"unclassified", ArchiveKind::litigation, Json::array({fine, unit("unknown", "unknown", "unrecognized", "unclassified")}), "",
         "这一份还没确认类别，不能当成已排除。"},
        {"no category", ArchiveKind::litigation, Json::array({unit("unknown", "third", "suggestion", "")}), "",
         "这一份还没确认类别，不能当成已排除。"},
        {"excluded in any list", ArchiveKind::non_litigation, Json::array({unit("retrial", "opposing", "confirmed", "exclude")}), "", ""},
        {"a generated code", ArchiveKind::litigation, Json::array({unit("common", "our", "confirmed", "lt_3")}),
         "归档分类不能使用打包时生成的编码：lt_3", "归档分类不能使用打包时生成的编码：lt_3"},
        {"another kind's code", ArchiveKind::criminal, Json::array({fine}), "归档单元类别不在本案清单内：lt_17",
         "归档单元类别不在本案清单内：lt_17"},
        {"the first failing unit", ArchiveKind::litigation,
         Json::array({fine, unit("second_instance", "our", "confirmed", "lt_99"), unit("x", "our", "confirmed", "lt_17")}),
         "归档单元类别不在本案清单内：lt_99", "归档单元类别不在本案清单内：lt_99"},
    };
    for (const Case& c : cases) {
        auto plain = check_archive_unit_fields(c.kind, c.units);
        auto strict = check_archive_unit_fields_strict(c.kind, c.units);
        // Acceptance is mapped to an empty string, so one comparison covers both the accepted and
        // the refused rows.
        EXPECT_EQ(plain ? std::string() : plain.error(), c.plain) << c.name;
        EXPECT_EQ(strict ? std::string() : strict.error(), c.strict) << c.name;
    }
}

}  // namespace
}  // namespace qm::archive
