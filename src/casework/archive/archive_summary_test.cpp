/*
 * Checks how a closing summary is built from the case context, the scanned files and the texts of
 * the materials, and how the procedure history is put together from court decisions. Shared
 * fixtures describe one sale dispute on appeal; a test changes one source and looks at the form
 * fields, field notes and archive note. Some tests run build_summary_draft as a whole, others
 * start a draft and run a single fill step on it. An idea that recurs is that agreeing sources
 * fill a field while disagreeing ones leave it without a value and explain why. The tests tell an
 * absent key from a present but empty one, and changes must keep that difference.
 */
#include "casework/archive/archive_summary.h"

#include <gtest/gtest.h>

#include "casework/archive/archive_summary_text.h"
#include "archive_summary_fixture.h"
#include "foundation/core/utf8.h"

namespace qm::archive {
namespace {

// The rank 2 and the docket list state the current instance outright, in agreement with
// case_number. The history tests further down leave them unset where the instance has to be told
// from the docket.
ArchiveCaseContext fixture_context() {
    ArchiveCaseContext c;
    c.case_file_id = "case-1";
    c.title = "甲公司诉乙公司买卖合同纠纷";
    c.classification = "civil_commercial";
    c.client = "甲公司";
    c.opponent = "乙公司";
    c.our_side = "原告";
    c.cause = "买卖合同纠纷";
    c.stage = "二审";
    c.case_number = qm::testing::kFixtureDocket;
    c.top_instance_rank = 2;
    c.top_instance_dockets = {qm::testing::kFixtureDocket};
    c.law_firm = "北京某律师事务所";
    return c;
}

// The keys matter: notes cite them as sources, and later cases erase a.pdf or add texts under new
// names.
MaterialTexts fixture_texts() {
    return {{"a.pdf", qm::testing::kFixtureJudgment},
            {"b.pdf", qm::testing::kFixturePowerOfAttorney},
            {"c.pdf", qm::testing::kFixtureComplaint}};
}

// Runs the whole build with no scanned files, so the values come from the context and the three
// texts alone.
TEST(ArchiveSummary, FixtureCaseFields) {
    const SummaryDraft d = build_summary_draft(fixture_context(), {}, fixture_texts(), "permanent");
    // entrusted_on shows the change of form: the power of attorney writes 2023年5月7日 and the field
    // holds 2023-05-07. legal_service_name is composed from the context's client, opponent, cause
    // and stage. final_result keeps its line breaks and starts at the decision's own marker.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"court", "北京市第一中级人民法院"},
        {"final_result", "判决如下：\n驳回上诉，维持原判。\n二审案件受理费100元，由甲公司负担。\n本判决为终审判决。"},
        {"entrusted_on", "2023-05-07"},
        {"client_address", "北京市朝阳区某路1号，"},
        {"client_rep_position", "董事长"},
        {"client_agent", "张三"},
        {"lawyer", "张三"},
        {"archivist", "张三"},
        {"purpose_request", "诉讼请求：\n1.判令被告支付货款100000元；\n2.本案诉讼费由被告承担。"},
        {"case_type", "民商事诉讼"},
        {"legal_service_name", "甲公司与乙公司买卖合同纠纷二审诉讼代理"},
    };
    for (const auto& [key, value] : expected) {
        ASSERT_TRUE(d.form_fields.contains(key)) << key;
        EXPECT_EQ(d.form_fields.at(key), value) << key;
    }
    // A contact that was not found is absent from the map, not present with an empty text.
    EXPECT_FALSE(d.form_fields.contains("client_phone"));
    EXPECT_EQ(d.field_notes.at("lawyer"), "已结合我方代理人、本案委托合同或律师证件确认身份，请核对。");
    EXPECT_EQ(d.field_notes.at("entrusted_on"), "来自本案授权委托书或委托合同的签署日期");
    EXPECT_EQ(d.field_notes.at("client_address"), "来自材料主体对应的明确标签：c.pdf，请核对");
    EXPECT_NE(d.identity.find("承办律师：张三"), std::string::npos);
    EXPECT_NE(d.identity.find("委托日期：2023-05-07"), std::string::npos);
    // The lawyer hints went once the power of attorney named our lawyer.
    EXPECT_EQ(d.archive_note.find("补正承办律师"), std::string::npos) << d.archive_note;
    // Twelve bytes are four Chinese characters, at three bytes each in UTF-8.
    EXPECT_EQ(d.claims_and_result.substr(0, 12), "诉讼请求");
    EXPECT_EQ(d.retention, "permanent");
    EXPECT_FALSE(d.ai_note);
    // The first instance is known from the judgment's own docket line only
    // through the records, so only the appeal shows in the history.
    EXPECT_NE(d.form_fields.at("procedure_history").find("二审\n案号：（2024）京01民终100号"), std::string::npos);
    EXPECT_EQ(d.form_fields.at("filed_on"), "2024-01-05");
}

// Each case spoils one source. The field must then be present and empty, which shows that the
// build decided against a value instead of overlooking the field.
TEST(ArchiveSummary, DisagreeingSourcesLeaveFieldsEmptyWithNotes) {
    struct Case {
        const char* name;
        std::function<void(ArchiveCaseContext&, MaterialTexts&)> change;
        const char* key;
        // nullptr skips the archive note check; the reason for that case stands in field_notes and
        // is checked after the loop.
        const char* note_in_archive;
    };
    // The amount case mixes a request (诉讼请求), an award (判赔) and a percentage (30%) in one string,
    // which cannot be split reliably. In the case without a top judgment the result must stay
    // empty instead of being taken from a lower instance.
    const std::vector<Case> cases = {
        {"two top judgments with different results",
         [](ArchiveCaseContext&, MaterialTexts& t) {
             std::string other = qm::testing::kFixtureJudgment;
             // size() counts bytes, as find does, so exactly the phrase is replaced. If the
             // fixture lost the phrase, replace would throw std::out_of_range instead of leaving
             // two equal judgments.
             other.replace(other.find("驳回上诉，维持原判。"), std::string("驳回上诉，维持原判。").size(), "撤销原判。");
             t["d.pdf"] = other;
         },
         "final_result", "最高审级裁判未取得完整结果或不一致，已留空，不回退一审或他案结果。"},
        {"no top judgment among the materials",
         [](ArchiveCaseContext&, MaterialTexts& t) { t.erase("a.pdf"); }, "final_result",
         "最高审级主裁判未取得，已留空，不回退一审，也不采用旧总览。"},
        {"request, award and formula in the amount",
         [](ArchiveCaseContext& c, MaterialTexts&) { c.claim_amount = "诉讼请求按货款30%判赔"; }, "claim_amount",
         "诉讼标的同时含请求、判赔和比例公式，无法安全分拆，已留空，请核对。"},
        {"two mandate dates",
         [](ArchiveCaseContext&, MaterialTexts& t) {
             // A second power of attorney that differs in its date only: 2023-05-07 against
             // 2023-06-01, and neither wins.
             std::string other = qm::testing::kFixturePowerOfAttorney;
             other.replace(other.find("2023年5月7日"), std::string("2023年5月7日").size(), "2023年6月1日");
             t["e.pdf"] = other;
         },
         "entrusted_on", nullptr},
    };
    for (const Case& c : cases) {
        // Fresh copies, so one case's change does not reach the next.
        ArchiveCaseContext context = fixture_context();
        MaterialTexts texts = fixture_texts();
        c.change(context, texts);
        const SummaryDraft d = build_summary_draft(context, {}, texts, "long20");
        ASSERT_TRUE(d.form_fields.contains(c.key)) << c.name;
        EXPECT_EQ(d.form_fields.at(c.key), "") << c.name;
        if (c.note_in_archive) EXPECT_NE(d.archive_note.find(c.note_in_archive), std::string::npos) << c.name << "\n" << d.archive_note;
    }
    ArchiveCaseContext context = fixture_context();
    MaterialTexts texts = fixture_texts();
    // Index 3 is the case with two mandate dates; a case inserted before it would shift the index.
    cases[3].change(context, texts);
    EXPECT_EQ(build_summary_draft(context, {}, texts, "long20").field_notes.at("entrusted_on"),
              "授权委托书或委托合同有多个签署日期，已留空待核对。");
}

// Three outcomes of one step: the same number in two files gives the value and names both files,
// two different numbers give only a note, and a number of six digits gives no field.
TEST(ArchiveSummary, ContactsTakeOneValueOrNone) {
    ArchiveCaseContext c = fixture_context();
    const std::string with_phone = "原告：甲公司，电话：138 0013 8000\n被告：乙公司\n";
    MaterialTexts same{{"u1", with_phone}, {"u2", with_phone}};
    SummaryDraft d = start_summary_draft(c, {}, same, "permanent");
    fill_summary_contacts(c, d, same);
    // The number keeps the spaces it has in the material.
    EXPECT_EQ(d.form_fields["client_phone"], "138 0013 8000");
    EXPECT_EQ(d.field_notes["client_phone"], "来自材料主体对应的明确标签：u1、u2，请核对");

    MaterialTexts differ{{"u1", with_phone}, {"u2", "原告：甲公司，联系电话：010-87654321\n"}};
    SummaryDraft e = start_summary_draft(c, {}, differ, "permanent");
    fill_summary_contacts(c, e, differ);
    // Unlike final_result above, a contact in dispute leaves its key absent, and only the note
    // tells of it.
    EXPECT_FALSE(e.form_fields.contains("client_phone"));
    EXPECT_EQ(e.field_notes["client_phone"], "主体对应材料中的字段值不一致，已留空待核对。");

    MaterialTexts short_phone{{"u1", "原告：甲公司，电话：1234-56\n"}};
    SummaryDraft f = start_summary_draft(c, {}, short_phone, "permanent");
    fill_summary_contacts(c, f, short_phone);
    EXPECT_FALSE(f.form_fields.contains("client_phone"));
}

// The name is followed by a law firm, the word 律师 and a licence number, yet only client_agent is
// filled. In the full fixture the same name does become the lawyer, so the support has to come
// from more than such a line.
TEST(ArchiveSummary, LicenceNumberDoesNotMakeAnAgentALawyer) {
    ArchiveCaseContext c = fixture_context();
    MaterialTexts texts{{"b.pdf", "授权委托书\n委托人：甲公司\n委托诉讼代理人：张三，北京某律师事务所律师执业证号123\n"}};
    SummaryDraft d = start_summary_draft(c, {}, texts, "permanent");
    fill_summary_agents(c, d, texts);
    EXPECT_EQ(d.form_fields["client_agent"], "张三");
    EXPECT_FALSE(d.form_fields.contains("lawyer"));
}

// The client field names two companies joined by "、". With a licence for only one of them nothing
// is filled, since a single name could be read as standing for both. With both licences each
// representative is listed behind its own company.
TEST(ArchiveSummary, Representatives) {
    ArchiveCaseContext c = fixture_context();
    c.client = "甲公司、丙公司";
    const std::string licence_a = "营业执照\n名称：甲公司\n法定代表人：王五\n";
    const std::string licence_c = "营业执照\n名称：丙公司\n法定代表人：赵六\n";
    SummaryDraft partial = start_summary_draft(c, {}, {}, "permanent");
    fill_summary_representatives(c, partial, {{"a", licence_a}});
    EXPECT_FALSE(partial.form_fields.contains("client_representative"));
    EXPECT_EQ(partial.field_notes["client_representative"], "部分公司没有唯一的法定代表人，已留空，避免串到别的公司。");
    SummaryDraft both = start_summary_draft(c, {}, {}, "permanent");
    fill_summary_representatives(c, both, {{"a", licence_a}, {"c", licence_c}});
    EXPECT_EQ(both.form_fields["client_representative"], "甲公司：王五；丙公司：赵六");

    // Keys that begin with two underscores carry hidden information. This one outranks the
    // licence: its text becomes the field's note, the field is present but empty, and the hidden
    // key itself does not appear in the form. Only one licence is given, so the conflict note also
    // comes before the note about missing companies.
    c.fields["__client_representative_conflict"] = "法定代表人记录冲突";
    SummaryDraft conflict = start_summary_draft(c, {}, {}, "permanent");
    fill_summary_representatives(c, conflict, {{"a", licence_a}});
    EXPECT_EQ(conflict.form_fields["client_representative"], "");
    EXPECT_EQ(conflict.field_notes["client_representative"], "法定代表人记录冲突");
    EXPECT_FALSE(conflict.form_fields.contains("__client_representative_conflict"));
}

// The calls build on one another on the same key: a blank value is filled, an equal one is left
// alone, and a different one clears the field and sets the note.
TEST(ArchiveSummary, FieldUpdatesAndNoteLines) {
    SummaryDraft d;
    d.form_fields["a"] = "  ";
    set_summary_field_unless_conflict(d, "a", "2024-03-01", "冲突");
    EXPECT_EQ(d.form_fields["a"], "2024-03-01");
    EXPECT_TRUE(d.field_notes.empty());
    // Equal apart from the outer blanks, so there is no conflict, and the stored text keeps its
    // blanks.
    d.form_fields["a"] = " 2024-03-01 ";
    set_summary_field_unless_conflict(d, "a", "2024-03-01", "冲突");
    EXPECT_EQ(d.form_fields["a"], " 2024-03-01 ");
    set_summary_field_unless_conflict(d, "a", "2024-03-02", "冲突");
    EXPECT_EQ(d.form_fields["a"], "");
    EXPECT_EQ(d.field_notes["a"], "冲突");

    append_archive_note_line(d, "第一行");
    EXPECT_EQ(d.archive_note, "第一行");
    // "一行" is part of "第一行" and is not added: containment is tested on the text, not on whole
    // lines. A short line can therefore be swallowed by a longer one.
    append_archive_note_line(d, "一行");
    EXPECT_EQ(d.archive_note, "第一行");
    append_archive_note_line(d, "第二行");
    EXPECT_EQ(d.archive_note, "第一行\n第二行");
}

// Gives the build files but no texts, so what appears comes from the context's fields and the file
// list.
TEST(ArchiveSummary, StartKeepsPresentFieldsAndListsOldestFiles) {
    ArchiveCaseContext c = fixture_context();
    // An empty value in fields still counts as present: it wins over the title the context has
    // elsewhere.
    c.fields["title"] = "";
    // The hidden key stays out of the form, but its text is expected in the archive note.
    c.fields["__stage_source"] = "审级来自程序记录";
    std::vector<ScannedMaterialFile> files;
    for (int i = 0; i < 25; ++i) {
        ScannedMaterialFile f;
        f.file_name = "f" + std::to_string(i) + ".pdf";
        // Each file is one day older than the one before, so f0 is the newest and f24 the oldest.
        f.modified = 1'700'000'000 - i * 86'400;
        files.push_back(f);
    }
    SummaryDraft d = build_summary_draft(c, files, {}, "short10");
    EXPECT_EQ(d.form_fields.at("title"), "");
    EXPECT_FALSE(d.form_fields.contains("__stage_source"));
    EXPECT_TRUE(d.archive_note.starts_with("本次预检识别材料 25 件。"));
    EXPECT_NE(d.archive_note.find("审级来自程序记录"), std::string::npos);
    const auto lines = core::split_lines(d.file_timeline);
    // There are 25 files but only 21 lines, so the list is cut. The first file listed, on the line
    // after the opening one, is the oldest.
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_TRUE(lines[1].ends_with("  f24.pdf"));
    EXPECT_EQ(d.claims_and_result, "（待补）");
}

// The signature block goes, and a short line just above it with it; the cut
// falls at the start of a line whatever ends the lines before it.
TEST(ArchiveSummaryText, DecisionTailIsCutAtTheStartOfALine) {
    struct Case {
        const char* name;
        std::string text;
        std::string kept;
    };
    // In the first two cases the lone name 张三 goes together with the 审判长 line below it. In the
    // third the line above the date is the result itself and stays, so not every line above a
    // boundary goes. Without a boundary only the outer whitespace is trimmed. The line breaks
    // inside the kept text are never rewritten.
    const std::vector<Case> cases = {
        {"judge's block", "判决如下：\n一、被告支付货款。\n二、驳回其他请求。\n张三\n审判长 张三\n二〇二三年五月七日",
         "判决如下：\n一、被告支付货款。\n二、驳回其他请求。"},
        {"carriage returns", "判决如下：\r\n一、被告支付货款。\r\n二、驳回其他请求。\r\n张三\r\n审判长 张三\r\n二〇二三年五月七日",
         "判决如下：\r\n一、被告支付货款。\r\n二、驳回其他请求。"},
        {"signing date at line 1", "驳回上诉，维持原判。\r\n二〇二三年五月七日", "驳回上诉，维持原判。"},
        {"no boundary", "  驳回上诉。\r\n本判决为终审判决。\r\n", "驳回上诉。\r\n本判决为终审判决。"},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_decision_tail(c.text), c.kept) << c.name;
}

TEST(ArchiveSummaryText, Recognisers) {
    // The level can be read from a docket (民终 gives 2) or from wording (再审 gives 3). Empty input
    // gives 1, so callers cannot tell it from a real first instance.
    EXPECT_EQ(summary_instance_level("（2022）京01民终123号"), 2);
    EXPECT_EQ(summary_instance_level("再审审查"), 3);
    EXPECT_EQ(summary_instance_level(""), 1);
    // The blanks around the year are removed, which gives the docket one spelling to compare.
    EXPECT_EQ(extract_docket_from_text("案号：（ 2023 ）京01民终7号"), "（2023）京01民终7号");
    EXPECT_EQ(extract_docket_from_text("(23)京01民终7号"), std::nullopt);
    EXPECT_TRUE(is_court_decision_document("北京市朝阳区人民法院\n民事判决书\n正文"));
    // Holding the words 民事判决书 is not enough: a complaint heading before them, an appeal mentioned
    // after them, or a running sentence that merely refers to a judgment each turn the answer to
    // false.
    EXPECT_FALSE(is_court_decision_document("民事起诉状\n民事判决书"));
    EXPECT_FALSE(is_court_decision_document("民事判决书\n上诉状副本已收到"));
    EXPECT_FALSE(is_court_decision_document("上诉人不服北京市朝阳区人民法院民事判决书"));
    // The first marker quotes the lower court's ruling. The section has to start at this court's
    // own marker and stop before the signature line.
    EXPECT_EQ(decision_section_of_judgment("一审法院判决如下：甲。\n本院认为……\n本院判决如下：\n驳回上诉。\n审判长 张三"),
              "判决如下：\n驳回上诉。");
    // Without a marker of its own: the result section or the sentences naming the result.
    EXPECT_EQ(decision_section_of_judgment("民事裁定书\n本院认为，可以准许。\n审理结果：准许撤诉。\n审判长 张三"),
              "审理结果：准许撤诉。");
    EXPECT_EQ(decision_section_of_judgment("调解书\n经本院主持调解，双方自愿达成调解协议。被告支付货款。\n审判员 张三"),
              "经本院主持调解，双方自愿达成调解协议。被告支付货款。");
    // nullopt means there is nothing to report. A 民终 docket fits 二审 but not 一审, and a 民初 docket
    // does not fit 再审, while the same docket under 执行 gives no note.
    EXPECT_EQ(stage_docket_mismatch_note("二审", "（2022）京01民终2号"), std::nullopt);
    EXPECT_TRUE(stage_docket_mismatch_note("一审", "（2022）京01民终2号"));
    EXPECT_TRUE(stage_docket_mismatch_note("再审", "（2021）京0105民初1号"));
    EXPECT_EQ(stage_docket_mismatch_note("执行", "（2021）京0105民初1号"), std::nullopt);
    // Refused are a name with its title attached, a company, a role word and a single character.
    // Four Chinese characters and a Latin name with a middle dot pass.
    EXPECT_FALSE(is_plausible_lawyer_name("张三律师"));
    EXPECT_FALSE(is_plausible_lawyer_name("某某公司"));
    EXPECT_FALSE(is_plausible_lawyer_name("负责人"));
    EXPECT_FALSE(is_plausible_lawyer_name("张"));
    EXPECT_TRUE(is_plausible_lawyer_name("欧阳娜娜"));
    EXPECT_TRUE(is_plausible_lawyer_name("Anna·Li"));
    // Blanks inside the date are accepted and one-digit months and days are padded, so both
    // spellings give the same ISO text.
    EXPECT_EQ(dates_in_line_piece("签署日期：2023 年 5 月 7 日"), (std::set<std::string>{"2023-05-07"}));
    EXPECT_EQ(dates_in_line_piece("签订日期：2023/5/7"), (std::set<std::string>{"2023-05-07"}));
    // Extraction and calendar check together leave nothing of a month 13, a three-digit year and a
    // 31 February.
    EXPECT_TRUE(valid_iso_dates(dates_in_line_piece("2023年13月1日202年5月7日2023年2月31日")).empty());
}

}  // namespace
}  // namespace qm::archive

namespace qm::archive {
namespace {

// The filing date is inserted as written, so its spelling is the only thing that varies. The
// docket, the judge 李明 and the signing date 2023-09-01 are fixed, and the tests search the history
// for them.
std::string first_instance_judgment(const std::string& filed) {
    return "北京市朝阳区人民法院\n民事判决书\n（2023）京0105民初50号\n原告：甲公司。\n被告：乙公司。\n"
           "原告甲公司与被告乙公司买卖合同纠纷一案，本院于" + filed + "立案后，依法审理。本案现已审理终结。\n"
           "本院认为，合同有效。\n判决如下：\n被告支付货款。\n审判长 李明\n2023-09-01\n";
}

// Runs the history step alone on an empty draft. The context names no rank, so the 民初 docket is
// what places the case at first instance.
TEST(ArchiveProcedureHistory, InstancesDatesAndHiddenKeys) {
    struct Case {
        const char* name;
        std::string text;
        const char* filed_on;  // nullptr: absent
    };
    // 十二月三十一日 needs compound numerals: 十二 is 12 and 三十一 is 31. A 30 February leaves filed_on
    // absent, while the docket, the judge and the signing date of the same text are still
    // expected.
    const std::vector<Case> cases = {
        {"a Chinese filing date", first_instance_judgment("二〇二三年五月十日"), "2023-05-10"},
        {"the end of a year", first_instance_judgment("二〇二三年十二月三十一日"), "2023-12-31"},
        {"no such day", first_instance_judgment("二〇二三年二月三十日"), nullptr},
    };
    for (const Case& c : cases) {
        ArchiveCaseContext context;
        context.client = "甲公司";
        context.case_number = "（2023）京0105民初50号";
        SummaryDraft d;
        fill_procedure_history(context, d, {{"a", c.text}});
        if (c.filed_on) EXPECT_EQ(d.form_fields["filed_on"], c.filed_on) << c.name;
        else EXPECT_FALSE(d.form_fields.contains("filed_on")) << c.name;
        EXPECT_EQ(d.form_fields["first_instance_docket"], "（2023）京0105民初50号") << c.name;
        EXPECT_NE(d.form_fields["procedure_history"].find("审判人员：李明"), std::string::npos) << c.name;
        EXPECT_NE(d.form_fields["procedure_history"].find("文书落款日期：2023-09-01"), std::string::npos) << c.name;
    }
    // A higher instance's decision is never taken for a first-instance case.
    ArchiveCaseContext first;
    first.client = "甲公司";
    first.case_number = "（2023）京0105民初50号";
    SummaryDraft d;
    fill_procedure_history(first, d, {{"a", qm::testing::kFixtureJudgment}});
    EXPECT_EQ(d.form_fields["procedure_history"].find("二审"), std::string::npos);
    // Without any instance the history keeps its value; the hidden keys go.
    ArchiveCaseContext none;
    // The context has neither docket nor rank, and the records are not valid JSON; they yield no
    // instance instead of an error.
    none.fields["__procedure_records"] = "not json";
    SummaryDraft kept;
    kept.form_fields = {{"procedure_history", "原有"}, {"__procedure_records", "not json"}, {"__procedure_contacts", "[]"}};
    fill_procedure_history(none, kept, {});
    EXPECT_EQ(kept.form_fields["procedure_history"], "原有");
    EXPECT_FALSE(kept.form_fields.contains("__procedure_records"));
    EXPECT_FALSE(kept.form_fields.contains("__procedure_contacts"));
}

}  // namespace
}  // namespace qm::archive

namespace qm::archive {
namespace {

// Whether the one decision among the materials was taken into the history:
// its judge is then named.
bool decision_taken(const ArchiveCaseContext& context, const std::string& text) {
    // Works only while each decision text passed in names 李明 and the context does not, so a new
    // text for these cases must name him too.
    SummaryDraft d;
    fill_procedure_history(context, d, {{"a", text}});
    return d.form_fields["procedure_history"].find("李明") != std::string::npos;
}

TEST(ArchiveProcedureHistory, WhichDecisionsBelongToTheCase) {
    const std::string first_instance = first_instance_judgment("2023年5月10日");
    const std::string second_instance = qm::testing::kFixtureJudgment;  // （2024）京01民终100号
    // Makes the first-instance docket known without naming a party, so a case using it tests the
    // docket alone.
    const std::string known_first = R"([{"rank":1,"docket":"（2023）京0105民初50号","court":"","filed":"","result":""}])";
    struct Case {
        const char* name;
        std::string docket;    // the case's own docket
        std::string client, opponent;
        std::string records;   // __procedure_records, empty: none
        // 0 leaves the instance to be told from the case's own docket.
        int explicit_rank = 0;
        std::vector<std::string> explicit_dockets;
        const std::string* text;
        bool taken;
    };
    // With a docket of 民终100号 the current instance is the second, so the 民初50号 judgment is a lower
    // one and is judged by its parties. An explicit docket list replaces the own docket: 民终100号 is
    // refused when the list holds only 民终1号, although it is the case's own docket. For a lower
    // decision a known docket outweighs a party that is not named.
    const std::vector<Case> cases = {
        // The current instance's decision counts only under one of the case's own dockets.
        {"own docket", "（2024）京01民终100号", "甲公司", "乙公司", "", 0, {}, &second_instance, true},
        {"own docket written with half-width parentheses and a space", "(2024)京01民终 100号", "甲公司", "", "", 0, {},
         &second_instance, true},
        {"another docket of the same instance", "（2024）京01民终999号", "甲公司", "乙公司", "", 0, {}, &second_instance,
         false},
        {"another docket, no opponent known", "（2024）京01民终999号", "甲公司", "", "", 0, {},
         &second_instance, false},
        {"explicit current instance and its dockets", "（2024）京01民终999号", "甲公司", "", "", 2,
         {"（2024）京01民终100号"}, &second_instance, true},
        {"explicit dockets written with half-width parentheses and a space", "（2024）京01民终999号", "甲公司", "", "", 2,
         {"(2024)京01民终 100号"}, &second_instance, true},
        {"explicit dockets that do not hold it", "（2024）京01民终100号", "甲公司", "", "", 2, {"（2024）京01民终1号"},
         &second_instance, false},
        // A lower instance's decision: the client named, then the opponent or a known docket decides.
        {"client named, no opponent known", "（2024）京01民终100号", "甲公司", "", "", 0, {}, &first_instance, true},
        {"client and opponent named", "（2024）京01民终100号", "甲公司", "乙公司", "", 0, {}, &first_instance, true},
        {"one of several opponents named", "（2024）京01民终100号", "甲公司", "丙公司、乙公司", "", 0, {}, &first_instance,
         true},
        {"client named, the opponent not", "（2024）京01民终100号", "甲公司", "丙公司", "", 0, {}, &first_instance, false},
        {"client named, the opponent not, docket known", "（2024）京01民终100号", "甲公司", "丙公司", known_first, 0, {},
         &first_instance, true},
        {"client not named, docket unknown", "（2024）京01民终100号", "丁公司", "乙公司", "", 0, {}, &first_instance, false},
        {"client not named, docket known", "（2024）京01民终100号", "丁公司", "", known_first, 0, {}, &first_instance,
         true},
    };
    for (const Case& c : cases) {
        ArchiveCaseContext context;
        context.case_number = c.docket;
        context.client = c.client;
        context.opponent = c.opponent;
        if (!c.records.empty()) context.fields["__procedure_records"] = c.records;
        context.top_instance_rank = c.explicit_rank;
        context.top_instance_dockets = c.explicit_dockets;
        EXPECT_EQ(decision_taken(context, *c.text), c.taken) << c.name;
    }
}

// The only text is the first-instance judgment; what the history says of the second instance comes
// from the context. So an instance gets its paragraph even when its decision is not among the
// materials.
TEST(ArchiveProcedureHistory, TakenLowerDecisionFillsItsInstance) {
    ArchiveCaseContext context;
    context.case_number = "（2024）京01民终100号";
    context.authority = "北京市第一中级人民法院";
    context.client = "甲公司";
    context.opponent = "乙公司";
    SummaryDraft d;
    fill_procedure_history(context, d, {{"a", first_instance_judgment("二〇二三年五月十日")}});
    const std::string history = d.form_fields["procedure_history"];
    EXPECT_EQ(d.form_fields["first_instance_docket"], "（2023）京0105民初50号");
    EXPECT_NE(history.find("法院：北京市朝阳区人民法院"), std::string::npos) << history;
    EXPECT_NE(history.find("立案/受理日期：2023-05-10"), std::string::npos) << history;
    // The first instance's filing date is not the current instance's.
    EXPECT_FALSE(d.form_fields.contains("filed_on"));
    // Two paragraphs, first instance first.
    const auto split = history.find("\n\n");
    // Has to stop the test here: substr(split) with npos would throw std::out_of_range.
    ASSERT_NE(split, std::string::npos) << history;
    EXPECT_NE(history.substr(0, split).find("民初50号"), std::string::npos);
    EXPECT_NE(history.substr(split).find("民终100号"), std::string::npos);
}

// Formats facts directly, without reading any text. An empty set prints 待补. Two decision dates
// count as disagreement and print 待核对, but two hearing dates are both listed, joined by "、", as
// are several judges.
TEST(ArchiveProcedureHistory, BlockLabelsAndValues) {
    ProcedureStageFacts second;
    second.dockets = {"（2024）京01民终100号"};
    second.decided = {"2024-03-01", "2024-03-05"};
    EXPECT_EQ(procedure_history_block(2, second),
              "二审\n案号：（2024）京01民终100号\n法院：待补\n立案/受理日期：待补\n开庭日期：待补\n"
              "裁判作出日期：待核对（来源不一致）\n文书落款日期：待补\n审判人员：待补\n我方代理人：待补\n处理结果：待补");
    ProcedureStageFacts many;
    many.hearing = {"2023-06-01", "2023-07-01"};
    many.judges = {"李明", "王芳"};
    many.agents = {"张三"};
    many.results = {"驳回上诉"};
    const std::string block = procedure_history_block(1, many);
    EXPECT_TRUE(block.starts_with("一审\n案号：")) << block;
    EXPECT_NE(block.find("\n开庭日期：2023-06-01、2023-07-01\n"), std::string::npos) << block;
    EXPECT_NE(block.find("\n审判人员：李明、王芳\n我方代理人：张三\n"), std::string::npos) << block;
    EXPECT_TRUE(block.ends_with("\n处理结果：驳回上诉")) << block;
    // Only 1, 2 and 3 have names of their own; 0 and values above 3 fall back to 程序, up to the
    // type's limit of 255.
    const struct {
        std::uint8_t key;
        const char* label;
    } labels[] = {{0, "程序"}, {1, "一审"}, {2, "二审"}, {3, "再审"}, {4, "程序"}, {255, "程序"}};
    // The cast makes a failure print the number, since a std::uint8_t would be streamed as a
    // character.
    for (const auto& l : labels)
        EXPECT_TRUE(procedure_history_block(l.key, {}).starts_with(std::string(l.label) + "\n案号：待补")) << int(l.key);
}

// Dates come back in the order they stand in the text. 2024 is a leap year, so 02-29 counts there
// but not in 2023, and the months 00 and 13 are dropped. "12023-05-10" still yields 2023-05-10, so
// a match may begin right after another digit.
TEST(ArchiveProcedureHistory, OnlyRealCalendarDatesAreTaken) {
    const struct {
        const char* text;
        std::vector<std::string> dates;
    } cases[] = {
        {"2024-02-30开庭，2024-02-29判决", {"2024-02-29"}},
        {"2023-02-29；2023-13-01；2023-00-10", {}},
        {"立案2023-05-10，开庭2023-06-01", {"2023-05-10", "2023-06-01"}},
        {"12023-05-10", {"2023-05-10"}},
        {"无日期", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(iso_dates_in_text(c.text), c.dates) << c.text;
}

}  // namespace
}  // namespace qm::archive
