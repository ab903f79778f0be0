// The records of a workbench turn: the strict decoders of `input`, the
// payload digest, the outcome's JSON with its sentences, and what the two
// commands answer before a turn is examined at all.
#include <gtest/gtest.h>

#include "foundation/commands/command_table.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fs_test_support.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::workbench_messages {
namespace {

using Status = WorkbenchMessageOutcome::Status;

// Pins the exact words and bytes that come out of the workbench message code, from a JSON text up
// to the answer of a command. The first tests call the decoders and the digest directly and check
// them against error texts and a hand-written canonical JSON. The outcome tests then fix the JSON
// and the sentence for each code they list. The last two go through the command table on a
// business database copied for each test, and also count the rows of the operations table. The
// larger tests walk a local table whose rows carry a name or code that is printed on failure.
const std::string kRequired =
    R"("workspaceId":"w","expectedWorkspaceRevision":1,"sessionId":"s","expectedSessionRevision":0,"requestId":"r","content":"c")";
// Builds a message from the six required keys plus `extra`. The comma is added only when there is
// something to follow it, as JSON allows none before the closing brace. Because `extra` is simply
// appended, naming a required key again, as in "content":"d", yields a text with a repeated key.
std::string with(const std::string& extra) { return "{" + kRequired + (extra.empty() ? "" : "," + extra) + "}"; }

// Each row departs from a valid message in one respect, so a failure points to one rule of the
// decoder. The rows cover keys, numbers, enumerations, nested records, null against absent, and
// the array form.
TEST(MessageInputDecoding, KeysEnumerationsDefaultsAndTheArrayForm) {
    struct Case {
        std::string name, text;
        // Empty: decodes; otherwise the start of the decoder's message.
        std::string error;
        // Left empty in rows that expect an error or need no look at the result. The loop tests it
        // first, since calling an empty std::function throws.
        std::function<void(const WorkbenchMessageInput&)> check = {};
    };
    const std::vector<Case> cases = {
        {"the six required keys", with(""), "",
         [](const auto& in) {
             EXPECT_EQ(in.workspace_id, "w");
             EXPECT_EQ(in.expected_workspace_revision, 1);
             EXPECT_EQ(in.content, "c");
             // The two fields with a default have no none state, so an absent key has to show as
             // false and as an empty list.
             EXPECT_FALSE(in.ask_user_reply);
             EXPECT_TRUE(in.referenced_item_ids.empty());
             // The ten optional members in one condition. A failure says that at least one was
             // set, not which.
             EXPECT_FALSE(in.quick_action || in.page_context || in.governed_action || in.execution_report_kind ||
                          in.execution_report_correction || in.inline_quote || in.diligence_section_task ||
                          in.editing_target_id || in.selected_material_id || in.governed_subject_name);
         }},
        {"text is kept as sent", R"({"workspaceId":" w ","expectedWorkspaceRevision":1,"sessionId":"s",)"
                                 R"("expectedSessionRevision":0,"requestId":"r","content":"  c\n"})",
         "", [](const auto& in) { EXPECT_EQ(in.content, "  c\n"); EXPECT_EQ(in.workspace_id, " w "); }},
        {"an unknown key", with(R"("foo":1)"), "unknown field `foo`, expected one of `workspaceId`, "},
        {"a key in another case", with(R"("RequestId":"r")"), "unknown field `RequestId`"},
        {"a repeated key", with(R"("content":"d")"), "duplicate field `content`"},
        {"a missing key", R"({"workspaceId":"w","expectedWorkspaceRevision":1,"sessionId":"s","expectedSessionRevision":0,"requestId":"r"})",
         "missing field `content`"},
        {"a revision with a fraction", R"({"workspaceId":"w","expectedWorkspaceRevision":3.0,"sessionId":"s","expectedSessionRevision":0,"requestId":"r","content":"c"})",
         "invalid type: floating point `3.0`, expected i64"},
        {"a revision beyond 64 bits", R"({"workspaceId":"w","expectedWorkspaceRevision":9223372036854775808,"sessionId":"s","expectedSessionRevision":0,"requestId":"r","content":"c"})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"a negative revision decodes", R"({"workspaceId":"w","expectedWorkspaceRevision":-1,"sessionId":"s","expectedSessionRevision":0,"requestId":"r","content":"c"})",
         "", [](const auto& in) { EXPECT_EQ(in.expected_workspace_revision, -1); }},
        {"page execution-report", with(R"("pageContext":"execution-report")"), "",
         [](const auto& in) { EXPECT_EQ(in.page_context, CaseDetailPageContext::execution_report); }},
        {"page execution_report", with(R"("pageContext":"execution_report")"),
         "unknown variant `execution_report`, expected one of `overview`, `materials`"},
        {"page diligence_overview", with(R"("pageContext":"diligence_overview")"), "",
         [](const auto& in) { EXPECT_EQ(in.page_context, CaseDetailPageContext::diligence_overview); }},
        {"page diligence-overview", with(R"("pageContext":"diligence-overview")"), "unknown variant `diligence-overview`"},
        {"quick action null", with(R"("quickAction":null)"), "", [](const auto& in) { EXPECT_FALSE(in.quick_action); }},
        {"quick action", with(R"("quickAction":"hearing_find_cases")"), "",
         [](const auto& in) { EXPECT_EQ(in.quick_action, WorkbenchQuickAction::hearing_find_cases); }},
        {"quick action in another case", with(R"("quickAction":"Write_Complaint")"), "unknown variant `Write_Complaint`"},
        {"governed action", with(R"("governedAction":"enforcement_person_lookup_start","governedSubjectName":"张三")"), "",
         [](const auto& in) {
             // Comparing an optional with a plain value is false when the optional is empty, so no
             // separate check for presence is needed.
             EXPECT_EQ(in.governed_action, WorkbenchGovernedAction::enforcement_person_lookup_start);
             EXPECT_EQ(in.governed_subject_name, "张三");
         }},
        {"governed action unknown", with(R"("governedAction":"execution_lead_research")"),
         "unknown variant `execution_lead_research`, expected one of `execution_lead_research_start`, "},
        {"report kind", with(R"("executionReportKind":"execution_leads_report")"), "",
         [](const auto& in) { EXPECT_EQ(in.execution_report_kind, ExecutionReportGenerationKind::execution_leads_report); }},
        {"report kind with a hyphen", with(R"("executionReportKind":"execution-report")"),
         "unknown variant `execution-report`, expected `execution_report` or `execution_leads_report`"},
        {"diligence task", with(R"("diligenceSectionTask":{"nodeKey":"n1","kind":"evaluation"})"), "",
         [](const auto& in) {
             // The next line dereferences the optional, so the check must stop here when it is
             // empty. Inside a lambda ASSERT leaves the lambda only, and the loop goes on to the
             // next row.
             ASSERT_TRUE(in.diligence_section_task);
             EXPECT_EQ(in.diligence_section_task->kind, DiligenceSectionTaskKind::evaluation);
         }},
        {"diligence task kind", with(R"("diligenceSectionTask":{"nodeKey":"n1","kind":"Fact"})"),
         "unknown variant `Fact`, expected `fact` or `evaluation`"},
        {"quote with a third key", with(R"("inlineQuote":{"documentId":"d","text":"t","page":1})"),
         "unknown field `page`, expected `documentId` or `text`"},
        {"correction target", with(R"("executionReportCorrection":{"documentId":"d","revision":2,"documentVersion":3,"updatedAt":"2025-03-01T09:30:00+08:00"})"),
         "", [](const auto& in) {
             ASSERT_TRUE(in.execution_report_correction);
             // Revision 2 and document version 3 differ on purpose of the check: two swapped
             // fields would show.
             EXPECT_EQ(in.execution_report_correction->document_version, 3);
         }},
        {"correction target without its time", with(R"("executionReportCorrection":{"documentId":"d","revision":2,"documentVersion":3})"),
         "missing field `updatedAt`"},
        {"ask-user reply as text", with(R"("askUserReply":"true")"), "invalid type: string \"true\", expected a boolean"},
        {"ask-user reply null", with(R"("askUserReply":null)"), "invalid type: null, expected a boolean"},
        {"references null", with(R"("referencedItemIds":null)"), "invalid type: null, expected a sequence"},
        {"references of numbers", with(R"("referencedItemIds":[1])"), "invalid type: integer `1`, expected a string"},
        {"references in order", with(R"("referencedItemIds":["b","a","b"])"), "",
         [](const auto& in) { EXPECT_EQ(in.referenced_item_ids, (std::vector<std::string>{"b", "a", "b"})); }},
        {"the array form", R"(["w",1,"s",0,"r","c"])", "", [](const auto& in) { EXPECT_EQ(in.request_id, "r"); }},
        {"the array form with trailing values", R"(["w",1,"s",0,"r","c",null,"m",true,"deep_analysis"])", "",
         [](const auto& in) {
             // Counting from one, the null is the seventh value, `editingTargetId`, "m" the
             // eighth, true the ninth and the quick action the tenth. The eight fields after it
             // are left out and keep their defaults.
             EXPECT_EQ(in.selected_material_id, "m");
             EXPECT_TRUE(in.ask_user_reply);
             EXPECT_EQ(in.quick_action, WorkbenchQuickAction::deep_analysis);
         }},
        {"the array form short of a required value", R"(["w",1,"s",0,"r"])", "invalid length 5"},
        {"the array form with a value too many",
         R"(["w",1,"s",0,"r","c",null,null,false,null,null,null,null,null,null,[],null,null,"x"])", "trailing characters"},
        {"not an object", R"("hello")", "invalid type: string \"hello\", expected struct WorkbenchMessageInput"},
    };
    for (const auto& c : cases) {
        // Goes by the text decoder, because only there does the repeated key of one row survive
        // parsing.
        auto decoded = decode_message_input_text(c.text);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the assertion fails, so `error()` is not
            // called on a good result. A failure here ends the test and skips the remaining rows.
            ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
            if (c.check) c.check(*decoded);
        } else {
            ASSERT_FALSE(decoded) << c.name;
            // Only the start is compared, so a row can stop before the list of expected names: the
            // row for `foo` ends after the first of them.
            EXPECT_TRUE(decoded.error().starts_with(c.error)) << c.name << ": " << decoded.error();
        }
    }
}

// The smaller records go through the same strict rules, which shows that strictness belongs to
// each record and not to the message alone.
TEST(MessageInputDecoding, TheAnswerAndTheRunOutcomeQuestionAreAsStrict) {
    // The whole message can be compared here, as nothing follows the name of a missing field.
    EXPECT_EQ(decode_answer_input_text(R"({"pendingRequestId":"p","requestId":"r","content":"二审"})").error(),
              "missing field `expectedPendingRevision`");
    EXPECT_TRUE(decode_answer_input_text(
                    R"({"pendingRequestId":"p","expectedPendingRevision":2,"requestId":"r","content":"x","note":1})")
                    .error()
                    .starts_with("unknown field `note`"));
    // The four values in declared order: pending request, its revision, request id, content.
    auto answer = decode_answer_input_text(R"(["p",2,"r","二审"])");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->expected_pending_revision, 2);

    // This decoder takes a parsed value and has no text form, so the input is built as JSON
    // directly.
    auto run = decode_execution_report_run_outcome_input(
        core::Json{{"caseFileId", "c"}, {"workspaceId", "w"}, {"sessionId", "s"}, {"runId", "r"}, {"kind", "execution_report"}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->kind, ExecutionReportGenerationKind::execution_report);
    // "report" is only part of a valid name and is refused like any unknown variant.
    EXPECT_TRUE(decode_execution_report_run_outcome_input(
                    core::Json{{"caseFileId", "c"}, {"workspaceId", "w"}, {"sessionId", "s"}, {"runId", "r"}, {"kind", "report"}})
                    .error()
                    .starts_with("unknown variant `report`"));
}

// First fixes the exact JSON that is hashed, then checks which changes to a message move the
// digest and which do not.
TEST(MessagePayloadDigest, CoversTheTurnButNotItsRequestIdOrSubjectName) {
    // Sets the three nested objects and leaves the quick action, the report kind and both target
    // ids out. The expected text below therefore shows both forms: objects that are present, and
    // null for missing plain values.
    auto in = *decode_message_input_text(with(
        R"("pageContext":"execution-leads","governedAction":"execution_lead_research_start","governedSubjectName":"甲公司",)"
        R"("referencedItemIds":["a"],"inlineQuote":{"documentId":"d","text":"原文"},)"
        R"("diligenceSectionTask":{"nodeKey":"n","kind":"fact"},)"
        R"("executionReportCorrection":{"documentId":"e","revision":2,"documentVersion":3,"updatedAt":"t"})"));
    // Neither text has white space around it, so the plain hash equals the trimmed one.
    const std::string quote = core::sha256_hex("原文"), content = core::sha256_hex("c");
    // Written out by hand and not built with the JSON type, so a change of key order, spacing or
    // null handling shows. Keys are in byte order at each level: `kind` stands before `nodeKey`,
    // `documentVersion` before `revision`. The request id and the subject's name are absent
    // although the message has both.
    EXPECT_EQ(workbench_message_payload_sha256(in),
              core::sha256_hex(R"({"askUserReply":false,"contentSha256":")" + content +
                               R"(","diligenceSectionTask":{"kind":"fact","nodeKey":"n"},"editingTargetId":null,)"
                               R"("executionReportCorrection":{"documentId":"e","documentVersion":3,"revision":2,"updatedAt":"t"},)"
                               R"("executionReportKind":null,"expectedSessionRevision":0,"expectedWorkspaceRevision":1,)"
                               R"("governedAction":"execution_lead_research_start","inlineQuote":{"documentId":"d","textSha256":")" +
                               quote +
                               R"("},"pageContext":"execution-leads","quickAction":null,"referencedItemIds":["a"],)"
                               R"("selectedMaterialId":null,"sessionId":"s","workspaceId":"w"})"));

    struct Case {
        std::string name;
        std::function<void(WorkbenchMessageInput&)> change;
        // True when the change must leave the digest alone, false when it must give another one.
        bool same;
    };
    // The first four rows must not move the digest: two change fields left out of it, two add
    // white space that is trimmed, among it the ideographic space U+3000. The other seven change
    // something the digest covers.
    const std::vector<Case> cases = {
        {"another request id", [](auto& m) { m.request_id = "r2"; }, true},
        {"another subject name", [](auto& m) { m.governed_subject_name = "乙公司"; }, true},
        {"content with white space around it", [](auto& m) { m.content = " \n c\u3000"; }, true},
        {"a quote with white space around it", [](auto& m) { m.inline_quote->text = "  原文\n"; }, true},
        {"other content", [](auto& m) { m.content = "d"; }, false},
        {"another quote", [](auto& m) { m.inline_quote->text = "别的"; }, false},
        {"no quote", [](auto& m) { m.inline_quote.reset(); }, false},
        {"another page", [](auto& m) { m.page_context = CaseDetailPageContext::execution_report; }, false},
        {"references reordered", [](auto& m) { m.referenced_item_ids = {"a", "b"}; }, false},
        {"an ask-user reply", [](auto& m) { m.ask_user_reply = true; }, false},
        {"another session revision", [](auto& m) { m.expected_session_revision = 1; }, false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so changes do not add up and each is compared with the same
        // starting message.
        auto changed = in;
        c.change(changed);
        // Compares the fact of equality with what the row expects, so one line serves both kinds
        // of row.
        EXPECT_EQ(workbench_message_payload_sha256(changed) == workbench_message_payload_sha256(in), c.same) << c.name;
    }
    // The tab, the blank and the line break go before hashing, which leaves the digest of the two
    // characters alone.
    EXPECT_EQ(trimmed_text_sha256("\t二审 \n"), core::sha256_hex("二审"));
}

// Goes through accepted, rejected, unavailable and uncertain, with and without the optional texts.
TEST(MessageOutcome, TheJsonOfEachVariant) {
    struct Case {
        WorkbenchMessageOutcome outcome;
        std::string json;
    };
    // A missing notice, code or reason leaves its key out and is not written as null: the rejected
    // "x" without a reason has two keys only.
    const std::vector<Case> cases = {
        {accepted_outcome(), R"({"status":"accepted"})"},
        {accepted_outcome("材料文件夹当前读不到，请到材料页重新扫描后再引用"),
         R"({"status":"accepted","notice":"材料文件夹当前读不到，请到材料页重新扫描后再引用"})"},
        {reject_with_code("workbench_message_revision_stale"),
         R"({"status":"rejected","code":"workbench_message_revision_stale","reason":"工作台刚刚更新过，请刷新后再发送"})"},
        {{Status::Rejected, "x", std::nullopt, std::nullopt}, R"({"status":"rejected","code":"x"})"},
        {unavailable_outcome(std::string(kDispatchUnavailable), std::nullopt),
         R"({"status":"unavailable","code":"workbench_message_dispatch_unavailable"})"},
        {unavailable_outcome("x", "y"), R"({"status":"unavailable","code":"x","reason":"y"})"},
        {uncertain_outcome(), R"({"status":"uncertain","code":"workbench_message_dispatch_uncertain"})"},
    };
    // Compares the whole text, so the order of keys counts too: status first, then code, then
    // reason, which is not the sorted order the digest uses.
    for (const auto& c : cases) EXPECT_EQ(core::to_json_text(encode_message_outcome(c.outcome)), c.json);
}

// The sentences are what a user reads, so they are compared in full. Changing one in the code
// means changing its row here.
TEST(MessageOutcome, TheSentenceOfEachCode) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"workbench_message_input_rejected", "这条消息的格式不符合要求，请检查后再发送"},
        {"workbench_message_input_too_long", "单条最多 32,768 字。长材料请拖进工作区作为附件后引用"},
        {"workbench_message_request_conflict", "这条请求和之前的不一致，请重新发送"},
        {"workbench_message_revision_stale", "工作台刚刚更新过，请刷新后再发送"},
        {"workbench_message_session_busy", "当前对话正在处理上一条，请等它结束或点停止后再发送"},
        {"workbench_message_conversation_inactive", "这条对话不是当前活动对话，请切换到最新对话后再发送"},
        {"workbench_message_scope_rejected", "这条消息超出当前对话允许的范围，请回到案件页重新发送"},
        {"workbench_message_case_trashed", "这个案件已在回收站，请先恢复案件后再发送"},
        {"workbench_message_reference_missing", "引用的材料或文稿不存在或已归档，请重新选择后再发送"},
        {"workbench_message_reference_original_changed", "引用的材料原件已被改动或移走，请到材料页重新扫描后再引用"},
        {"workbench_message_execution_tab_no_reference", "执行页签不能引用材料，请回案件总览页签引用"},
        {"workbench_message_diligence_agent_required", "尽调助手已改用独立 Agent，请在项目页右侧的 Agent 里继续。"},
        {"workbench_user_input_not_pending", "这个问题已经答过或已过期，直接在输入框里发新消息即可"},
        {"workbench_user_input_closed", "这张确认卡已过期，请让助手重新发起"},
        {"workbench_user_input_cancel_rejected", "取消请求的格式不对，请刷新后再试"},
        {"workbench_user_input_cancel_not_found", "找不到这个问题，可能已被清理，请刷新后再试"},
        {"workbench_user_input_cancel_answered", "这个问题已经答过了，不能再取消"},
        {"workbench_user_input_cancel_already_cancelled", "这个问题已经取消过了"},
        {"workbench_user_input_cancel_superseded", "这个问题已被新的提问取代，无需取消"},
        {"workbench_user_input_cancel_claimed", "这个问题的回答正在提交，请稍等片刻再试"},
        {"workbench_user_input_cancel_stale", "这个问题刚刚有更新，请刷新后再试"},
        {"workbench_user_input_cancel_unavailable", "这次取消没有完成，请稍后重试"},
        // The dispatch codes and any other code take the default sentence.
        {"workbench_message_dispatch_unavailable", "这次没有发出去，请稍后重试"},
        {"workbench_message_dispatch_uncertain", "这次没有发出去，请稍后重试"},
        {"no_such_code", "这次没有发出去，请稍后重试"},
    };
    for (const auto& [code, reason] : table) {
        // Asks for the sentence alone. An unknown code such as `no_such_code` must get the default
        // sentence and not an empty one.
        EXPECT_EQ(outcome_reason_for_code(code), reason) << code;
        // The rejection built from a code must carry the same sentence as the direct lookup, the
        // default included.
        EXPECT_EQ(reject_with_code(code).reason, reason) << code;
    }
}

// The two commands on a database of their own, without a turn service:
// nothing here may reach the agent.
class MessageCommands : public ::testing::Test {
protected:
    // Declared before the database, so it is destroyed after it: members go in reverse order, and
    // the handle is gone before the directory object that its files were laid out in.
    qm::testing::TempDir dir;
    // Empty until `SetUp` has made the copy, so the helpers below that use it must not run
    // earlier.
    std::optional<db::V5Database> database;
    // Already carries its SQL quotes and can be joined into a statement as it stands.
    const std::string t = "'" + core::now_rfc3339() + "'";

    // Runs before each test on a new fixture object, so rows added by one test are not seen by the
    // next. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir));
        ASSERT_TRUE(opened);
        database.emplace(std::move(*opened));
        // Accepts a copied database with no data space or with one, and leaves exactly one. With
        // two, the commands answer that the host is unavailable, as the last test shows.
        if (count("data_spaces") == "0") add_data_space();
        ASSERT_EQ(count("data_spaces"), "1");
    }
    // Adds one more row at each call. The new id lets a second space stand beside the first, which
    // the last test needs.
    void add_data_space() {
        const std::string space = core::new_uuid_v4();
        db::testing::exec_on(*database, "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space +
                                            "', 'personal', " + t + ")");
    }
    // Gives the number as text, so callers compare with "0" or "1". The table name is joined into
    // the statement because SQL cannot bind a name as a parameter.
    std::string count(const std::string& table) {
        auto conn = database->acquire();
        auto st = conn->get().prepare("SELECT COUNT(*) FROM " + table);
        // The check also does the work: `step` moves the statement to its row, and the column can
        // be read only after that.
        EXPECT_TRUE(st && st->step());
        return st->column_text(0);
    }
    // Sends one input through command lookup, argument decoding and the command itself. The table
    // and the state are built anew for each call, so calls are joined only by the database and the
    // queue.
    commands::CommandAnswer call(const std::string& command, core::Json input) {
        // Made once and kept for the whole process, so it outlives each table that is given its
        // address.
        static commands::SyncCommandQueue queue("qm-test-ipc");
        commands::CommandTable table(&queue);
        register_workbench_messages_commands(table);
        commands::ManagedState state;
        // The state gets a handle of its own, copied from the fixture's, which stays usable for
        // counting rows after the call. No turn service is registered beside it.
        state.manage(std::make_shared<db::V5Database>(*database));
        // The input is wrapped under the key `input`, the argument name that the error texts
        // quote.
        return commands::call_command(
            table, state,
            commands::CommandRequest{command, commands::CommandPayload::json(core::Json{{"input", std::move(input)}}), {}});
    }
    // A valid message with the six required keys. The ids are new at each call, so two messages
    // never share a request id and the workspace is one the test did not create.
    static core::Json message() {
        return {{"workspaceId", core::new_uuid_v4()}, {"expectedWorkspaceRevision", 1}, {"sessionId", core::new_uuid_v4()},
                {"expectedSessionRevision", 0}, {"requestId", core::new_uuid_v4()}, {"content", "合同到期了吗"}};
    }
    // The counterpart for an answer, with its four required keys and new ids.
    static core::Json answer() {
        return {{"pendingRequestId", core::new_uuid_v4()}, {"expectedPendingRevision", 1},
                {"requestId", core::new_uuid_v4()}, {"content", "二审"}};
    }
};

// Decoder errors have to reach the caller behind a prefix naming the argument and the command, and
// must leave no operation row.
TEST_F(MessageCommands, BadInputNamesTheArgumentAndWritesNothing) {
    const std::string prefix = "invalid args `input` for command `workbench_send_message_v5`: ";
    struct Case {
        std::string name;
        // Breaks one rule in a message that is otherwise valid.
        std::function<void(core::Json&)> change;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"an extra key", [](auto& j) { j["extra"] = 1; }, "unknown field `extra`"},
        {"page execution_report", [](auto& j) { j["pageContext"] = "execution_report"; }, "unknown variant `execution_report`"},
        {"revision 3.0", [](auto& j) { j["expectedWorkspaceRevision"] = 3.0; }, "invalid type: floating point `3.0`"},
        {"null ask-user reply", [](auto& j) { j["askUserReply"] = nullptr; }, "invalid type: null, expected a boolean"},
        {"no content", [](auto& j) { j.erase("content"); }, "missing field `content`"},
    };
    for (const auto& c : cases) {
        // Built anew in each round, so the key added or removed by one row does not carry over to
        // the next.
        auto input = message();
        c.change(input);
        auto answered = call("workbench_send_message_v5", input);
        ASSERT_FALSE(answered.ok()) << c.name;
        // Prefix and reason are compared together as the start of the text, which leaves the list
        // of expected names open.
        EXPECT_TRUE(answered.error()->text().starts_with(prefix + c.reason)) << c.name << ": " << answered.error()->text();
    }
    // The same rule for the second command, where the missing revision gives a text short enough
    // to compare whole.
    auto input = answer();
    input.erase("expectedPendingRevision");
    auto answered = call("workbench_answer_user_input_v5", input);
    ASSERT_FALSE(answered.ok());
    EXPECT_EQ(answered.error()->text(),
              "invalid args `input` for command `workbench_answer_user_input_v5`: missing field `expectedPendingRevision`");
    // Counted before the valid message below is sent, so it speaks for the refused inputs alone.
    EXPECT_EQ(count("workbench_message_operations"), "0");

    // Well-formed input is examined and answered as an outcome.
    auto sent = call("workbench_send_message_v5", message());
    // A refusal by the examination is still a successful call: the command answers with an
    // outcome, and only input that cannot be decoded came back as an error above.
    ASSERT_TRUE(sent.ok()) << sent.error()->text();
    // The workspace and session ids were made up on the spot and match nothing in the database, so
    // the scope is refused.
    EXPECT_EQ((*sent.json())["code"], "workbench_message_scope_rejected");
}

// Both commands need a single data space. This test covers the case of too many.
TEST_F(MessageCommands, WithoutOneHostDataSpaceBothCommandsAnswerHostUnavailable) {
    // `SetUp` made sure of one, so there are two now.
    add_data_space();
    // Both inputs are valid in form, so the error cannot come from decoding.
    for (const auto& [command, input] : {std::pair{"workbench_send_message_v5", message()},
                                         std::pair{"workbench_answer_user_input_v5", answer()}}) {
        auto answered = call(command, input);
        ASSERT_FALSE(answered.ok()) << command;
        // Compared whole: the bare code, with no argument prefix, and given as a command error and
        // not as an outcome.
        EXPECT_EQ(answered.error()->text(), "workbench_message_host_unavailable") << command;
    }
    // Neither call may leave an operation row behind.
    EXPECT_EQ(count("workbench_message_operations"), "0");
}

}  // namespace
}  // namespace qm::workbench_messages
