/*
 * Fixes how contract tasks are read, checked and turned into a system prompt, a runtime input and
 * a ledger summary. The plain TEST cases call the text functions directly, while the fixture cases
 * prepare tasks against a database and workspace, so a file has to be attached before a task can
 * name its id. Page JSON goes through the decoder, and its result is what the preparation
 * functions take. Many expected texts are compared word for word, so a changed prompt or error
 * wording has to be changed here as well.
 */
#include "casework/contract_workbench/task_input.h"

#include <gtest/gtest.h>

#include <fstream>

#include "casework/contract_review/contract_fixture_test_support.h"
#include "foundation/db/contract_drafts.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "models/promptvault/promptvault.h"
#include "workspace/workspace_attachments/attachment_test_support.h"

namespace qm::contract_workbench {
namespace {

using core::Json;

// Sets the index by hand because the printed [P…] label is taken from the paragraph, and puts the
// whole text into a single run.
contract_review::ContractParagraph paragraph(size_t index, std::string text) {
    contract_review::ContractParagraph p;
    p.index = index;
    p.runs = {std::move(text)};
    return p;
}

// An unreadable stance or strictness is no error: it falls back to neutral or normal. Trimming
// comes first, so " A " reads as party_a. The single letters work in either case, but "Party_a"
// gives neutral because the long form must match exactly.
TEST(ContractTaskTexts, StanceAndStrictnessReadLeniently) {
    const std::pair<const char*, ContractStance> stances[] = {
        {"a", ContractStance::party_a},  {" A ", ContractStance::party_a}, {"party_a", ContractStance::party_a},
        {"甲方", ContractStance::party_a}, {"B", ContractStance::party_b},   {"乙方", ContractStance::party_b},
        {"Party_a", ContractStance::neutral}, {"", ContractStance::neutral}};
    for (const auto& [text, stance] : stances) EXPECT_EQ(parse_contract_stance(text), stance) << text;
    // Chinese words and English codes lead to the same levels. "常规" and the meaningless "x" both
    // end at normal, so these rows cannot tell a recognised normal from the fallback.
    const std::pair<const char*, ContractStrictness> levels[] = {{"克制", ContractStrictness::lenient},
                                                                 {" lenient", ContractStrictness::lenient},
                                                                 {"强势", ContractStrictness::aggressive},
                                                                 {"aggressive", ContractStrictness::aggressive},
                                                                 {"常规", ContractStrictness::normal},
                                                                 {"x", ContractStrictness::normal}};
    for (const auto& [text, level] : levels) EXPECT_EQ(parse_contract_strictness(text), level) << text;
    // These spellings are what the review history stores; changing one would leave it at odds with
    // records already written.
    EXPECT_EQ(stance_code(ContractStance::party_b), "party_b");
    EXPECT_EQ(strictness_code(ContractStrictness::lenient), "lenient");
}

TEST(ContractTaskTexts, NumberedTextSkipsEmptyParagraphsWithoutRenumbering) {
    // The blank paragraphs 0 and 1 print nothing, yet the third keeps the label P2. Renumbering it
    // to P0 would break the link from a label back to the paragraph's place in the document.
    const std::vector<contract_review::ContractParagraph> ps = {paragraph(0, ""), paragraph(1, "  "),
                                                                paragraph(2, " 第一条 ")};
    EXPECT_EQ(numbered_contract_text(ps), "[P2] 第一条\n");
    // The count covers paragraphs with text, so it is 1 here, neither the vector's size of 3 nor
    // the last index of 2.
    EXPECT_EQ(nonempty_paragraph_count(ps), 1);
}

TEST(ContractTaskTexts, SystemPromptHintLine) {
    // The hint is trimmed before it is placed, so "  买卖 " ends up directly after the colon and
    // directly before the line break.
    const std::string with_hint = render_review_system_prompt(ContractStance::party_a, ContractStrictness::normal,
                                                              "  买卖 ", "");
    EXPECT_NE(with_hint.find("\n用户提示的合同类型(供参考,以你判断为准):买卖\n"), std::string::npos);
    EXPECT_NE(with_hint.find("甲方(我方代表甲方,优先保护甲方权益、控制甲方风险敞口)"), std::string::npos);
    EXPECT_NE(with_hint.find("常规(标准审查力度,P0/P1/P2 全覆盖)"), std::string::npos);
    // A hint of nothing but whitespace counts as none, and the whole line goes, label included.
    // Searching for the label alone is therefore enough.
    const std::string blank = render_review_system_prompt(ContractStance::neutral, ContractStrictness::lenient, " \t", "");
    EXPECT_EQ(blank.find("用户提示的合同类型"), std::string::npos);
}

TEST(ContractTaskTexts, LedgerCapsAndToolExclusions) {
    // Each "要" takes three bytes in UTF-8, so 2,000 of them make 6,000 bytes. A limit that counted
    // bytes instead of characters would cut this text and fail the first check.
    std::string req_2000, req_2001;
    for (int i = 0; i < 2000; ++i) req_2000 += "要";
    req_2001 = req_2000 + "求";
    EXPECT_EQ(summarize_request_text(req_2000), req_2000);
    // Trimming happens before counting: 2,003 characters with the spaces become 2,001, one over
    // the limit. The first 2,000 stay and the marker is added on top, so the result is longer than
    // 2,000.
    EXPECT_EQ(summarize_request_text(" " + req_2001 + " "), req_2000 + "…（摘要截断，完整要求见本轮 runtime 输入）");
    std::string ledger(31801, 'x');
    // One character over the limit is enough to cut, and the marker again comes in addition to the
    // 31,800 kept. The next check shows that a text of exactly that length passes unchanged.
    EXPECT_EQ(cap_ledger_summary(ledger), std::string(31800, 'x') + "…（账本摘要截断）");
    EXPECT_EQ(cap_ledger_summary(std::string(31800, 'x')), std::string(31800, 'x'));
    // The law searches and the Word export are dropped, while the two attachment tools stay in
    // their given order; the draft message tells the run to use exactly those two.
    EXPECT_EQ(remove_contract_excluded_tools({"law_db_search", "read_workspace_attachment", "drafting_export_word",
                                              "law_semantic_search", "list_workspace_attachments"}),
              (std::vector<std::string>{"read_workspace_attachment", "list_workspace_attachments"}));
    EXPECT_EQ(contract_file_stem("/x/设备买卖合同.docx"), "设备买卖合同");
    // A path ending in a slash has no file name and so an empty stem, which is what brings in the
    // fallback.
    EXPECT_EQ(contract_file_stem("/x/"), "合同");
}

// The database, the workspaces, the temporary directory and the data space used below come from
// the base fixture; this class adds only the step from a file to its attachment id.
class ReviewTaskPreparation : public workspace_attachments::testing::AttachmentFixture {
protected:
    // Uses EXPECT because gtest's ASSERT macros need a function that returns void. When nothing
    // was added it returns an empty id instead of indexing an empty array, so the calling test
    // continues and shows its own failures too.
    std::string attach(const std::string& ws, const std::filesystem::path& file) {
        auto added = add(ws, {file});
        EXPECT_TRUE(added.ok()) << added.body();
        const Json out = Json::parse(added.body());
        EXPECT_EQ(out["added"].size(), 1u) << out.dump();
        return out["added"].empty() ? std::string() : out["added"][0]["id"].get<std::string>();
    }
};

// The drafting tasks read the kept preferences, so they are prepared over a
// database of their own too.
class DraftingTaskPreparation : public ReviewTaskPreparation {};

TEST_F(ReviewTaskPreparation, ContractIsNumberedAndOnlyASummaryGoesToTheLedger) {
    // Without LibreOffice the case is reported as skipped, so a green run on such a machine says
    // nothing about reading a docx.
    if (!contract_review::testing::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    using contract_review::testing::odf_paragraph;
    // The second of the four paragraphs is empty on purpose: the expected labels then jump from P0
    // to P2, and the paragraph count is 3.
    const auto docx = contract_review::testing::make_docx(
        dir, "设备买卖合同",
        odf_paragraph("设备买卖合同") + odf_paragraph("") + odf_paragraph("出卖人：甲公司；买受人：乙公司。") +
            odf_paragraph("合同总价为人民币100,000.00元（大写：壹拾万元整）。"));
    const std::string ws = standalone_workspace();
    const std::string id = attach(ws, docx);
    // The fields go in by position: attachment id, stance, strictness, type hint, reviewer. The
    // hint is left empty so that the type pack has to be found from the contract itself.
    auto prepared = prepare_review_task(database().pool(), space, ws, {id, "乙方", "强势", "", " 王律师 "});
    // gtest evaluates the streamed part only when the check fails, which matters here because
    // error() may not be called on an expected that holds a value.
    ASSERT_TRUE(prepared) << prepared.error();
    const ReviewContext& review = *prepared->review;
    EXPECT_EQ(review.file_stem, "设备买卖合同");
    EXPECT_EQ(review.paragraph_count, 3);
    EXPECT_EQ(review.reviewer_name, "王律师");
    EXPECT_EQ(review.stance, ContractStance::party_b);
    EXPECT_EQ(review.strictness, ContractStrictness::aggressive);
    ASSERT_EQ(review.type_packs.size(), 1u);
    // The source records why a pack was chosen. With no hint given, the title "设备买卖合同" is what
    // selected it.
    EXPECT_EQ(review.type_packs[0].source, "合同标题");
    EXPECT_TRUE(review.source_sha256.has_value());
    EXPECT_EQ(prepared->artifact_title, "设备买卖合同审查成果");
    EXPECT_EQ(prepared->attachment_ids, std::vector<std::string>{id});
    EXPECT_EQ(prepared->ledger_reply, "合同审查结构化成果已返回，正文不入账本。");
    EXPECT_TRUE(prepared->runtime_input.starts_with("请审查附件 " + id + "。"));
    EXPECT_NE(prepared->runtime_input.find("[P0] 设备买卖合同\n[P2] 出卖人：甲公司；买受人：乙公司。\n"), std::string::npos)
        << prepared->runtime_input;
    // Searches for a phrase from the contract's body. The title would not do for this check, since
    // the same words are the file stem, which the summary does contain.
    EXPECT_EQ(prepared->ledger_summary.find("出卖人"), std::string::npos) << "the contract text stays out of the ledger";
    EXPECT_NE(prepared->ledger_summary.find("（设备买卖合同，3 个非空段落）"), std::string::npos) << prepared->ledger_summary;
    EXPECT_NE(prepared->system_prompt.find("## 类型要点怎么用"), std::string::npos);
}

TEST_F(ReviewTaskPreparation, RefusedAttachments) {
    const std::string ws = standalone_workspace();
    const std::string other = standalone_workspace();
    const auto text_file = dir.path() / "说明.txt";
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before it is attached.
    std::ofstream(text_file) << "这是一份足够长的说明文字，用来登记为附件。";
    // Attached to the other workspace, so the id is real and live. Its refusal below can then come
    // only from the workspace check, not from a missing row.
    const std::string id = attach(other, text_file);
    struct Case {
        std::string id, error;
    };
    // A malformed id has an error of its own. An unknown id and one belonging to another workspace
    // share one text, so the message does not reveal which of the two applies.
    const Case cases[] = {
        {"not-a-uuid", "合同附件身份无效"},
        {core::new_uuid_v4(), "合同附件不存在、已移除或不属于当前工作区"},
        {id, "合同附件不存在、已移除或不属于当前工作区"},  // of another workspace
    };
    for (const Case& c : cases) {
        auto prepared = prepare_review_task(database().pool(), space, ws, {c.id, "", "", "", ""});
        ASSERT_FALSE(prepared) << c.id;
        EXPECT_EQ(prepared.error(), c.error) << c.id;
    }
}

TEST_F(ReviewTaskPreparation, ContractWithoutTextIsRefusedBeforeAnyRun) {
    if (!contract_review::testing::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    using contract_review::testing::odf_paragraph;
    // One paragraph is empty and the other holds a single space, so the document has paragraphs
    // but nothing to review.
    const auto docx = contract_review::testing::make_docx(dir, "扫描件", odf_paragraph("") + odf_paragraph(" "));
    const std::string ws = standalone_workspace();
    const std::string id = attach(ws, docx);
    auto prepared = prepare_review_task(database().pool(), space, ws, {id, "", "", "", ""});
    ASSERT_FALSE(prepared);
    // Either refusal is accepted: the empty-text one with its OCR advice, or any error that
    // mentions paragraphs.
    EXPECT_TRUE(prepared.error() == "合同正文为空，未解析到可审查文字；扫描件请先 OCR" ||
                prepared.error().find("段落") != std::string::npos)
        << prepared.error();
}


// The artifact id and its revision must come together or not at all, and a revision of 0 counts as
// not given. Both rules matter because the pair becomes expected_artifact, the revision the later
// save is measured against.
TEST_F(DraftingTaskPreparation, RevisionTextsAndArtifactPairing) {
    struct Case {
        DraftReviseTask task;
        std::string error;  // empty: prepared
    };
    // One character over the limit of 200,000.
    const std::string too_long(200'001, 'x');
    // The positions are draft, feedback, stance, artifact id, revision. The contract type is left
    // out and takes its default of nullopt.
    const Case cases[] = {
        {{"  ", "改违约金", "", std::nullopt, std::nullopt}, "现有合同为空或超过长度上限"},
        {{"# 合同", "", "", std::nullopt, std::nullopt}, "修订要求为空或超过长度上限"},
        {{too_long, "改", "", std::nullopt, std::nullopt}, "现有合同为空或超过长度上限"},
        {{"# 合同", "改", "", std::string("a"), std::nullopt}, "合同成果身份与 revision 必须同时提供"},
        {{"# 合同", "改", "", std::nullopt, int64_t{2}}, "合同成果身份与 revision 必须同时提供"},
        {{"# 合同", "改", "", std::string("a"), int64_t{0}}, "合同成果身份与 revision 必须同时提供"},
        {{"# 合同", "改", "", std::string("not-checked-here"), int64_t{1}}, ""},
        {{" # 合同 ", " 改违约金 ", "乙方", std::nullopt, std::nullopt}, ""},
    };
    for (const Case& c : cases) {
        auto prepared = prepare_draft_revise_task(database().pool(), c.task);
        if (!c.error.empty()) {
            // The cut keeps the 200,001-character draft out of the failure message.
            ASSERT_FALSE(prepared) << c.task.current_md.substr(0, 20);
            EXPECT_EQ(prepared.error(), c.error);
            // The checks after this point dereference the prepared task, which a refused one does
            // not have.
            continue;
        }
        ASSERT_TRUE(prepared) << prepared.error();
        EXPECT_EQ(prepared->ledger_reply, "合同修订稿正文已返回，正文不入账本。");
        EXPECT_EQ(prepared->artifact_title, "合同修订稿");
        EXPECT_TRUE(prepared->attachment_ids.empty());
        EXPECT_EQ(prepared->expected_artifact.has_value(), c.task.artifact_id.has_value());
    }
    auto prepared = prepare_draft_revise_task(database().pool(), {" # 合同 ", " 改违约金 ", "乙方", std::nullopt, std::nullopt});
    ASSERT_TRUE(prepared);
    // Both texts are trimmed before they are joined. No preference has been kept in this test, so
    // the message ends with the feedback.
    EXPECT_EQ(prepared->runtime_input, "现有合同草案:\n# 合同\n\n本轮修订要求:\n改违约金");
    // The 4 counts characters of the trimmed draft: "#", the space, "合" and "同". The untrimmed
    // text would give 6. The ledger gets this size and the feedback, not the draft itself.
    EXPECT_EQ(prepared->ledger_summary,
              "合同修订任务：在现有草案（4 字，权威副本见成果 artifact）基础上执行本轮修订。修订要求：改违约金");
    EXPECT_NE(prepared->system_prompt.find("乙方(我方代表乙方"), std::string::npos);
}

TEST_F(DraftingTaskPreparation, TaskKindsFromThePage) {
    // The null artifact id reads as absent, and the missing contract_type_hint is accepted because
    // that field is optional.
    auto revise = decode_contract_workbench_task(
        Json{{"kind", "draft_revise"}, {"current_md", "# 合同"}, {"feedback", "改"}, {"stance", ""},
             {"artifact_id", nullptr}, {"expected_artifact_revision", 3}});
    ASSERT_TRUE(revise) << revise.error();
    const auto& task = std::get<DraftReviseTask>(*revise);
    EXPECT_FALSE(task.artifact_id);
    EXPECT_EQ(task.expected_artifact_revision, 3);
    // Decoding lets an unpaired revision through; the pairing rule is applied only at preparation.
    // Code that uses a decoded task directly would miss it.
    EXPECT_EQ(prepare_draft_revise_task(database().pool(), task).error(), "合同成果身份与 revision 必须同时提供");
    auto plan = decode_contract_workbench_task(
        Json{{"kind", "draft_plan"}, {"requirement", "租房"}, {"stance", "a"}, {"contract_type_hint", ""},
             {"attachment_ids", Json::array()}});
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_TRUE(std::holds_alternative<DraftPlanTask>(*plan));
    // The refusal lists the accepted kinds, so adding a kind changes this text.
    EXPECT_EQ(decode_contract_workbench_task(Json{{"kind", "draft"}}).error(),
              "unknown variant `draft`, expected one of `review`, `draft_plan`, `draft_generate`, `draft_revise`");
    // Fields that are not optional must be present even when they have nothing to say: an empty
    // stance reads, a missing one does not.
    EXPECT_NE(decode_contract_workbench_task(Json{{"kind", "draft_plan"}, {"requirement", "x"}}).error().find("missing field"),
              std::string::npos);
}

TEST_F(DraftingTaskPreparation, AKeyOutsideTheKindMakesTheTaskUnreadable) {
    // The base tasks are complete, so an added key is the only thing wrong in the refused rows. No
    // record lists "kind" among its fields, so reading these tasks also shows that the tag is not
    // taken for an unknown key.
    const Json review{{"kind", "review"},       {"source_attachment_id", "a"}, {"stance", ""},
                      {"strictness", ""},       {"contract_type_hint", ""},   {"reviewer_name", ""}};
    const Json plan{{"kind", "draft_plan"}, {"requirement", "x"}, {"stance", ""}, {"contract_type_hint", ""},
                    {"attachment_ids", Json::array()}};
    Json generate = plan;
    generate["kind"] = "draft_generate";
    generate["collected_info"] = "";
    // Leaves out the three optional fields, which must not count as missing.
    const Json revise{{"kind", "draft_revise"}, {"current_md", "# 合同"}, {"feedback", "改"}, {"stance", ""}};
    // Takes the task by value, so each row changes a copy and the base tasks stay as they are for
    // the rows after it.
    auto with = [](Json task, const char* key, Json value) {
        task[key] = std::move(value);
        return task;
    };
    struct Case {
        Json task;
        std::string unknown_key;  // empty: the task reads
    };
    const Case cases[] = {
        {review, ""},
        {plan, ""},
        {generate, ""},
        {revise, ""},
        {with(revise, "contract_type_hint", "买卖"), ""},
        {with(review, "notes", "x"), "notes"},
        {with(plan, "notes", "x"), "notes"},
        {with(generate, "notes", "x"), "notes"},
        {with(revise, "notes", "x"), "notes"},
        // A field of another kind is not a field of this one.
        {with(review, "attachment_ids", Json::array()), "attachment_ids"},
        {with(plan, "collected_info", ""), "collected_info"},
        {with(generate, "reviewer_name", ""), "reviewer_name"},
        {with(revise, "requirement", "x"), "requirement"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_contract_workbench_task(c.task);
        if (c.unknown_key.empty()) {
            EXPECT_TRUE(decoded) << c.task.dump() << ": " << decoded.error();
        } else {
            ASSERT_FALSE(decoded) << c.task.dump();
            EXPECT_NE(decoded.error().find("unknown field `" + c.unknown_key + "`"), std::string::npos) << decoded.error();
        }
    }
}

TEST_F(DraftingTaskPreparation, UserMessageParts) {
    // Empty information and an empty id list drop their paragraphs completely. The field name
    // "notes" then appears nowhere, since it belongs to the attachment paragraph.
    EXPECT_EQ(build_draft_user_message("租房", "", {}, "notes"),
              "交易需求描述:\n租房\n\n必须只返回约定 JSON；纯聊天文字不构成任务完成。");
    // Whole messages are compared, which fixes the order too: requirement, collected information,
    // attachments, JSON rule. The ids are joined with "、", and the given field name lands in the
    // sentence about conflicts.
    EXPECT_EQ(build_draft_user_message("租房", "押二付一", {"a", "b"}, "assumptions"),
              "交易需求描述:\n租房\n\n已采集/补充的信息:\n押二付一\n\n本轮受管附件 ID：a、b。先用 "
              "list_workspace_attachments / read_workspace_attachment 读取这些 ID；不得读取或引用其他附件，不得猜测本机路径。"
              "附件与口述冲突时，在 assumptions 中提示用户确认。\n\n必须只返回约定 JSON；纯聊天文字不构成任务完成。");
}

// The lawyer's kept preferences reach the drafting runs of their contract
// type; those kept for every type reach all of them.
TEST_F(ReviewTaskPreparation, KeptPreferencesReachTheDraftingRunsOfTheirType) {
    const std::string ws = standalone_workspace();
    // The arguments after the database are contract type, topic and text. An empty type keeps the
    // preference for every type, and an empty topic leaves out the "topic：" prefix on its line.
    ASSERT_TRUE(db::add_contract_preference(database(), "租赁", "违约金", "不超过月租金的百分之二十", "user"));
    ASSERT_TRUE(db::add_contract_preference(database(), "", "", "争议由原告住所地法院管辖", "user"));
    ASSERT_TRUE(db::add_contract_preference(database(), "买卖", "交付", "货到验收后付款", "user"));
    // The general preference comes first although it was added after the lease one. Ending with
    // the JSON rule shows that no sale preference follows.
    const std::string lease = "律师保存的起草偏好（与本轮需求冲突时以本轮需求为准）:\n- 争议由原告住所地法院管辖\n"
                              "- 违约金：不超过月租金的百分之二十\n\n必须只返回约定 JSON";
    auto plan = prepare_draft_plan_task(database().pool(), space, ws, {"写一份房屋租赁合同", "", " 租赁 ", {}});
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_NE(plan->runtime_input.find(lease), std::string::npos) << plan->runtime_input;
    // A task without a type gets the general preference alone, not all of them. The blank line at
    // the end of the expected text proves that the list stops there.
    auto generate = prepare_draft_generate_task(database().pool(), space, ws, {"写一份合同", "", "", "", {}});
    ASSERT_TRUE(generate) << generate.error();
    EXPECT_NE(generate->runtime_input.find("起草偏好（与本轮需求冲突时以本轮需求为准）:\n- 争议由原告住所地法院管辖\n\n"),
              std::string::npos)
        << generate->runtime_input;
    EXPECT_EQ(generate->runtime_input.find("货到验收后付款"), std::string::npos);
    EXPECT_EQ(generate->runtime_input.find("违约金"), std::string::npos);
}

// A preference kept under a pack's name reaches a task that names the type
// in its short form or by an alias, and the other way round; the revision
// run reads them as the drafting runs do.
TEST_F(ReviewTaskPreparation, KeptPreferencesMatchTheTypeAsThePacksNameIt) {
    const std::string ws = standalone_workspace();
    ASSERT_TRUE(db::add_contract_preference(database(), "买卖合同", "交付", "货到验收后付款", "user"));
    ASSERT_TRUE(db::add_contract_preference(database(), "租赁", "押金", "押金不超过两个月租金", "user"));
    ASSERT_TRUE(db::add_contract_preference(database(), "", "", "争议由原告住所地法院管辖", "user"));
    struct Case {
        std::string hint;
        bool sale, lease;
    };
    // "购销" reaches the sale preference as an alias, and "租赁协议" the one kept under the short "租赁".
    // "融资租赁" contains "租赁" but must not match, so a plain substring comparison would fail here.
    // The empty hint and "承揽" get the general preference only.
    const Case cases[] = {
        {"买卖", true, false},   {" 买卖合同 ", true, false}, {"购销", true, false},   {"货物买卖合同", true, false},
        {"租赁合同", false, true}, {"租赁协议", false, true},  {"融资租赁", false, false}, {"", false, false},
        {"承揽", false, false},
    };
    for (const Case& c : cases) {
        auto plan = prepare_draft_plan_task(database().pool(), space, ws, {"写一份合同", "", c.hint, {}});
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(plan->runtime_input.find("货到验收后付款") != std::string::npos, c.sale) << c.hint;
        EXPECT_EQ(plan->runtime_input.find("押金不超过两个月租金") != std::string::npos, c.lease) << c.hint;
        EXPECT_NE(plan->runtime_input.find("争议由原告住所地法院管辖"), std::string::npos) << c.hint;
    }
    auto revise = prepare_draft_revise_task(database().pool(),
                                            {"# 合同", "改违约金", "", std::nullopt, std::nullopt, std::string("买卖")});
    ASSERT_TRUE(revise) << revise.error();
    // In a revision the preferences close the message, with no JSON rule after them as in the
    // drafting runs.
    EXPECT_EQ(revise->runtime_input,
              "现有合同草案:\n# 合同\n\n本轮修订要求:\n改违约金\n\n律师保存的起草偏好（与本轮需求冲突时以本轮需求为准）:\n"
              "- 争议由原告住所地法院管辖\n- 交付：货到验收后付款");
    // The preferences are the run's, not the ledger's.
    EXPECT_EQ(revise->ledger_summary.find("货到验收后付款"), std::string::npos);
    // A type that is not given behaves like an empty one: only the general preference applies.
    auto untyped = prepare_draft_revise_task(database().pool(), {"# 合同", "改", "", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(untyped) << untyped.error();
    EXPECT_TRUE(untyped->runtime_input.ends_with("- 争议由原告住所地法院管辖")) << untyped->runtime_input;
}

// A preference list that cannot be read leaves the run without preferences;
// it is not refused.
TEST_F(ReviewTaskPreparation, UnreadablePreferencesLeaveTheRunWithout) {
    const std::string ws = standalone_workspace();
    // One preference is kept before the table goes, so an empty result below comes from the failed
    // read and not from an empty list.
    ASSERT_TRUE(db::add_contract_preference(database(), "", "", "争议由原告住所地法院管辖", "user"));
    {
        // The surrounding block ends the life of this connection before the pool is used for the
        // reads below.
        auto conn = database().acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->get().execute("DROP TABLE contract_preferences"));
    }
    EXPECT_EQ(drafting_preferences_text(database().pool(), ""), "");
    auto plan = prepare_draft_plan_task(database().pool(), space, ws, {"写一份合同", "", "", {}});
    ASSERT_TRUE(plan) << plan.error();
    // Looks for the heading, since a heading with nothing under it would also be wrong.
    EXPECT_EQ(plan->runtime_input.find("起草偏好"), std::string::npos);
    auto revise = prepare_draft_revise_task(database().pool(), {"# 合同", "改", "", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(revise) << revise.error();
    EXPECT_EQ(revise->runtime_input, "现有合同草案:\n# 合同\n\n本轮修订要求:\n改");
}

TEST_F(ReviewTaskPreparation, DraftPlanAndGenerateCheckAttachmentsAndTexts) {
    const std::string ws = standalone_workspace();
    const auto text_file = dir.path() / "需求说明.txt";
    std::ofstream(text_file) << "出租方为甲公司，承租方为乙公司，租期三年，租金每月一万元。";
    const std::string id = attach(ws, text_file);

    auto plan = prepare_draft_plan_task(database().pool(), space, ws, {" 写一份房屋租赁合同 ", "甲方", "租赁", {}});
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->artifact_title, "合同起草规划");
    EXPECT_EQ(plan->ledger_reply, "合同起草规划成果已返回，正文不入账本。");
    EXPECT_EQ(plan->runtime_input.find("本轮受管附件"), std::string::npos) << "no attachments, no paragraph";
    EXPECT_TRUE(plan->runtime_input.starts_with("交易需求描述:\n写一份房屋租赁合同\n\n"));
    EXPECT_NE(plan->system_prompt.find("- 用户提示的合同类型(供参考,以你三观分析判断为准):租赁"), std::string::npos);

    std::string long_requirement;
    // 2,001 characters are one too many for the summary but far below the 200,000 allowed for the
    // requirement, so the task is prepared and only its ledger text is cut.
    for (int i = 0; i < 2001; ++i) long_requirement += "需";
    // The collected information holds ordinary spaces around an ideographic one (U+3000). It must
    // count as blank too, so trimming has to know more than ASCII whitespace.
    auto generate = prepare_draft_generate_task(database().pool(), space, ws, {long_requirement, "", "", " \u3000 ", {id}});
    ASSERT_TRUE(generate) << generate.error();
    EXPECT_TRUE(generate->artifact_title.empty()) << "named after the draft the run returns";
    EXPECT_EQ(generate->ledger_reply, "合同草案正文已返回，正文不入账本。");
    EXPECT_EQ(generate->runtime_input.find("已采集/补充的信息"), std::string::npos) << "blank information is left out";
    EXPECT_NE(generate->runtime_input.find("本轮受管附件 ID：" + id + "。"), std::string::npos);
    EXPECT_NE(generate->runtime_input.find("在 assumptions 中提示用户确认"), std::string::npos);
    EXPECT_NE(generate->ledger_summary.find("…（摘要截断，完整要求见本轮 runtime 输入）"), std::string::npos);
    EXPECT_EQ(generate->attachment_ids, std::vector<std::string>{id});

    struct Case {
        std::vector<std::string> ids;
        std::string requirement, collected, error;
    };
    // Collected information may be blank, as shown above, so its refusal here is for length alone
    // even though the shared text mentions both causes. The requirement is refused when blank.
    const Case cases[] = {
        {{"x"}, "需求", "", "合同附件身份无效"},
        {{core::new_uuid_v4()}, "需求", "", "合同附件不存在、已移除或不属于当前工作区"},
        {{}, " \n ", "", "交易需求为空或超过长度上限"},
        {{}, "需求", std::string(200'001, 'x'), "补充信息为空或超过长度上限"},
    };
    for (const Case& c : cases) {
        // The Case lists the ids first, whereas the task takes them last, so the fields are put in
        // order here.
        auto refused = prepare_draft_generate_task(database().pool(), space, ws, {c.requirement, "", "", c.collected, c.ids});
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(refused.error(), c.error);
    }
}

}  // namespace
}  // namespace qm::contract_workbench
