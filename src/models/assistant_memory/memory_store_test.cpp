/*
 * Drives the memory commands with JSON text through the command table and then checks the answer,
 * the stored rows, or both. The fixture supplies the database and helpers that insert cases,
 * memories and candidates directly, so a test can start from a state such as a broken-off or
 * superseded chain. Error texts are compared whole, and several cases carry two faults at once to
 * fix which check comes first. The last test calls the text helpers alone, without a database.
 */
#include "models/assistant_memory/memory_store.h"

#include <gtest/gtest.h>

#include "models/assistant_memory/assistant_memory_test_support.h"
#include "models/assistant_memory/commands.h"
#include "foundation/commands/command_table.h"

namespace qm::assistant_memory {
namespace {

using testing::MemoryTest;
using testing::kT;

// Counts units, not bytes: 2000 times "字" is 2000 characters but 6000 bytes in UTF-8, which is
// what tells a character limit from a byte limit.
std::string repeat(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

class MemoryStore : public MemoryTest {
protected:
    // A command through the command table, as the loopback host calls it.
    commands::CommandAnswer call(const std::string& name, const std::string& args) {
        // The table and the managed state are built anew for each call, so neither carries
        // anything from one command to the next; tests that chain commands rely on the database
        // for that.
        commands::CommandTable table;
        register_assistant_memory_commands(table);
        commands::ManagedState state;
        state.manage(std::make_shared<db::V5Database>(database()));
        commands::CommandRequest request;
        request.name = name;
        // Malformed JSON in a test throws here, before any command runs, so it cannot pass for a
        // refusal by the command.
        request.payload = commands::CommandPayload::json(core::parse_json(args).value());
        commands::CommandCall c(request, state);
        return table.find(name)->handler(c);
    }
    // An unexpected success yields the fixed text, so the comparison fails with a readable
    // difference instead of dereferencing a null error.
    std::string error_of(const std::string& name, const std::string& args) {
        auto answer = call(name, args);
        return answer.error() ? answer.error()->text() : std::string("(no error)");
    }
};

TEST_F(MemoryStore, CreateRefusesOrNormalisesAsTheTableSays) {
    const std::string open_case = insert_case();
    const std::string archived = insert_case(true);
    struct Case {
        std::string input, error, category;
    };
    // An empty `error` means the row must succeed, and only then is `category` compared. 2000
    // characters pass and 2001 do not, while 2000 with blanks around them pass, so trimming
    // precedes counting. Blank content with scope "team" reports the content, so content is
    // checked before scope. An unknown case and an archived one share one error. Categories are
    // trimmed but match case-sensitively: " writing " is kept, "Writing" becomes needs_review.
    const std::vector<Case> cases = {
        {R"({"content":")" + repeat("字", 2000) + R"("})", "", "workflow"},
        {R"({"content":")" + repeat("字", 2001) + R"("})", "单条记忆不能超过 2000 字", ""},
        {R"({"content":"  )" + repeat("字", 2000) + R"(  "})", "", "workflow"},
        {R"({"content":"   "})", "记忆内容不能为空", ""},
        {R"({"content":"   ","scope":"team"})", "记忆内容不能为空", ""},
        {R"({"content":"x","scope":"team"})", "scope 必须是 global 或 case", ""},
        {R"({"content":"x","scope":"case"})", "请选择案件", ""},
        {R"({"content":"x","scope":"case","caseId":")" + archived + R"("})", "案件不存在或已归档，不能新增案件记忆", ""},
        {R"({"content":"x","scope":"case","caseId":"nope"})", "案件不存在或已归档，不能新增案件记忆", ""},
        {R"({"content":"x","caseId":")" + open_case + R"("})", "全局记忆不能绑定案件", ""},
        {R"({"content":"x","category":" writing "})", "", "writing"},
        {R"({"content":"x","category":"Writing"})", "", "needs_review"},
        {R"({"content":"x","category":"style"})", "", "needs_review"},
    };
    for (const auto& c : cases) {
        auto answer = call("create_assistant_memory_entry", R"({"input":)" + c.input + "}");
        if (!c.error.empty()) {
            ASSERT_NE(answer.error(), nullptr) << c.input;
            // The input is cut to 80 bytes so that the row of 2001 characters does not flood the
            // failure output.
            EXPECT_EQ(answer.error()->text(), c.error) << c.input.substr(0, 80);
            continue;
        }
        // The text after `<<` is evaluated only when the assertion fails, so a null error is not
        // dereferenced on success.
        ASSERT_EQ(answer.error(), nullptr) << answer.error()->text();
        const auto& j = *answer.json();
        EXPECT_EQ(j["category"], c.category);
        EXPECT_EQ(j["source"], "manual");
        EXPECT_EQ(j["status"], "active");
        EXPECT_TRUE(j["appliesTo"].is_null());
    }
    // A case memory carries its case's title; a global one has none, and
    // every key is present.
    auto made = call("create_assistant_memory_entry",
                     R"({"input":{"content":"案件里称对方为原告","scope":"case","caseId":")" + open_case + R"("}})");
    ASSERT_EQ(made.error(), nullptr);
    EXPECT_EQ((*made.json())["caseTitle"], "张三诉李四");
    auto list = call("list_assistant_memories", R"({"scope":"global"})");
    ASSERT_EQ(list.error(), nullptr);
    const auto& first = (*list.json())[0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    // The expected names are not in alphabetical order, so this comparison fixes the order of the
    // keys as well as their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "dataSpaceId", "scope", "caseId", "caseTitle", "caseArchivedAt",
                                              "category", "content", "source", "status", "appliesTo", "supersedesId",
                                              "supersedeReason", "lastInjectedAt", "injectedCount", "createdAt",
                                              "updatedAt"}));
    EXPECT_TRUE(first["caseId"].is_null() && first["caseTitle"].is_null() && first["caseArchivedAt"].is_null());
    EXPECT_EQ(error_of("list_assistant_memories", R"({"scope":"x"})"), "scope 必须是 all、global 或 case");
    // Listing answers a global scope combined with a case id with an empty list, whereas creating
    // refuses the same pair.
    EXPECT_EQ(call("list_assistant_memories", R"({"scope":"global","caseId":")" + open_case + R"("})").json()->size(),
              0u);
    EXPECT_EQ(call("list_assistant_memories", R"({"scope":"all"})").json()->size(),
              call("list_assistant_memories", "{}").json()->size());
}

TEST_F(MemoryStore, UpdateRulesAndTheAppliesToLine) {
    const std::string superseded = memory("旧规则", "writing", "superseded");
    // "Active" is refused, not folded to lower case, and the spelling is judged before the rule
    // about superseded memories.
    EXPECT_EQ(error_of("update_assistant_memory", R"({"input":{"id":")" + superseded + R"(","status":"Active"}})"),
              "status 必须是 active、disabled 或 superseded");
    EXPECT_EQ(error_of("update_assistant_memory", R"({"input":{"id":")" + superseded + R"(","status":"active"}})"),
              "已被替代的记忆必须使用恢复操作，不能直接启用");
    EXPECT_EQ(error_of("update_assistant_memory", R"({"input":{"id":"none","status":"active"}})"),
              "AI 记忆不存在或已不属于当前 DataSpace");
    // Leaving the superseded state by way of "disabled" is allowed; only the direct step to
    // "active" is kept for the restore command.
    auto disabled = call("update_assistant_memory", R"({"input":{"id":")" + superseded + R"(","status":"disabled"}})");
    ASSERT_EQ(disabled.error(), nullptr);
    EXPECT_EQ((*disabled.json())["status"], "disabled");

    const std::string targeted = memory("起草时用“本所”", "writing", "active", std::nullopt, "起草");
    // The old applies-to line is dropped although it is indented and stands between two others,
    // the outer blanks go, and the stored label 起草 is appended as the last line.
    auto updated = call("update_assistant_memory",
                        R"({"input":{"id":")" + targeted + R"(","content":" 写“我所”\n  适用范围：旧的\n结尾 "}})");
    ASSERT_EQ(updated.error(), nullptr) << updated.error()->text();
    EXPECT_EQ((*updated.json())["content"], "写“我所”\n结尾\n适用范围：起草");
    // 1998 characters would fit alone, but the line break and "适用范围：起草" add 8, giving 2006, so the
    // limit applies to the composed content.
    EXPECT_EQ(error_of("update_assistant_memory",
                       R"({"input":{"id":")" + targeted + R"(","content":")" + repeat("字", 1998) + R"("}})"),
              "单条记忆不能超过 2000 字");
    // The refused update must leave the earlier content in place.
    EXPECT_EQ(text("SELECT content FROM assistant_memories WHERE id = " + q(targeted)), "写“我所”\n结尾\n适用范围：起草");

    // This memory has no stored label, so a line that looks like an applies-to line stays as
    // ordinary content.
    const std::string plain = memory("x");
    auto kept = call("update_assistant_memory", R"({"input":{"id":")" + plain + R"(","content":"适用范围：保留"}})");
    EXPECT_EQ((*kept.json())["content"], "适用范围：保留");

    const std::string case_id = insert_case();
    const std::string case_memory = memory("案件规则", "casework", "active", case_id);
    auto global = call("update_assistant_memory", R"({"input":{"id":")" + case_memory + R"(","makeGlobal":true}})");
    ASSERT_EQ(global.error(), nullptr);
    EXPECT_EQ((*global.json())["scope"], "global");
    EXPECT_TRUE((*global.json())["caseId"].is_null());
    auto touched = call("update_assistant_memory", R"({"input":{"id":")" + plain + R"("}})");
    EXPECT_NE((*touched.json())["updatedAt"], kT);
}

TEST_F(MemoryStore, RestoreWalksTheChainAndDeleteClearsWhatPointsAtTheMemory) {
    const std::string a = memory("A", "writing", "superseded");
    const std::string b = memory("B", "writing", "superseded");
    const std::string c = memory("C");
    // Links run from the newer memory to the older one: C supersedes B, and B supersedes A. Only B
    // gets a reason, so that the restore meets both a given and an absent one.
    exec("UPDATE assistant_memories SET supersedes_id = " + q(a) + ", supersede_reason = 'narrow' WHERE id = " + q(b));
    exec("UPDATE assistant_memories SET supersedes_id = " + q(b) + " WHERE id = " + q(c));
    EXPECT_EQ(error_of("update_assistant_memory", R"({"input":{"id":")" + a + R"(","status":"active"}})"),
              "已被替代的记忆必须使用恢复操作，不能直接启用");
    EXPECT_EQ(error_of("restore_assistant_memory", R"({"id":")" + c + R"("})"), "只有已被替代的记忆可以恢复");
    EXPECT_EQ(error_of("restore_assistant_memory", R"({"id":"none"})"), "只有已被替代的记忆可以恢复");
    auto restored = call("restore_assistant_memory", R"({"id":")" + a + R"("})");
    ASSERT_EQ(restored.error(), nullptr) << restored.error()->text();
    EXPECT_EQ((*restored.json())["status"], "active");
    EXPECT_EQ(text("SELECT status FROM assistant_memories WHERE id = " + q(b)), "superseded");
    EXPECT_EQ(text("SELECT status FROM assistant_memories WHERE id = " + q(c)), "superseded");
    // Both history rows name A as the predecessor, including the row for C, whose direct
    // predecessor is B.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_memory_supersession_history WHERE action = 'restore' AND "
                    "predecessor_memory_id = " + q(a)),
              2);
    EXPECT_EQ(text("SELECT reason FROM assistant_memory_supersession_history WHERE successor_memory_id = " + q(b)),
              "narrow");
    // C has no reason of its own, so its row falls back to "overturn", while B's row keeps
    // "narrow".
    EXPECT_EQ(text("SELECT reason FROM assistant_memory_supersession_history WHERE successor_memory_id = " + q(c)),
              "overturn");
    // One restore stamps its rows with a single time, so rows of the same action can be grouped by
    // it.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT created_at) FROM assistant_memory_supersession_history"), 1);

    // Deleting B: C loses its predecessor, a candidate aimed at B its target
    // and reason, the history stays.
    const std::string pending = candidate("新规则", "writing", b, "expand");
    ASSERT_EQ(call("delete_assistant_memory", R"({"id":")" + b + R"("})").error(), nullptr);
    // `IS NULL` yields 1 or 0 in SQL, so `count` reads the condition itself here, not a number of
    // rows.
    EXPECT_EQ(count("SELECT supersedes_id IS NULL FROM assistant_memories WHERE id = " + q(c)), 1);
    EXPECT_EQ(count("SELECT targets_memory_id IS NULL AND supersede_reason IS NULL FROM assistant_memory_candidates "
                    "WHERE id = " + q(pending)),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_memory_supersession_history"), 2);
    EXPECT_EQ(error_of("delete_assistant_memory", R"({"id":")" + b + R"("})"), "AI 记忆不存在或已不属于当前 DataSpace");
    // Restoring C, whose successor is gone: active, no history row.
    ASSERT_EQ(call("restore_assistant_memory", R"({"id":")" + c + R"("})").error(), nullptr);
    // C became superseded through the restore of A, which is why it can be restored now. No memory
    // names C in supersedes_id, so the count stays at the two earlier rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_memory_supersession_history"), 2);
}

TEST_F(MemoryStore, TwoPersonalDataSpacesRefuseEveryCommand) {
    exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(core::new_uuid_v4()) + ", 'personal', " + q(kT) +
         ")");
    // Listing fails with the same text as writing. The delete names an id that does not exist, yet
    // reports the data space, so the space is resolved before the id is looked up.
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"list_assistant_memories", "{}"},
             {"create_assistant_memory_entry", R"({"input":{"content":"x"}})"},
             {"delete_assistant_memory", R"({"id":"x"})"},
             {"list_assistant_memory_candidates", "{}"},
             {"claim_assistant_memory_candidate_reminder", "{}"}})
        EXPECT_EQ(error_of(name, args), "当前个人 DataSpace 不唯一，已拒绝写入 AI 记忆") << name;
}

TEST(MemoryText, ComposeAndLabels) {
    // When the content is nothing but an old applies-to line, the new line stands alone, with no
    // empty line before it.
    EXPECT_EQ(compose_memory_content("适用范围：旧", std::string("新")).value(), "适用范围：新");
    // CRLF becomes LF, the final line break is dropped before the label is appended, and the label
    // itself is trimmed.
    EXPECT_EQ(compose_memory_content("一\r\n二\n", std::string(" 起草 ")).value(), "一\n二\n适用范围：起草");
    EXPECT_EQ(compose_memory_content("一", std::string("   ")).value(), "一");
    EXPECT_EQ(normalize_applies_to_label(" 起 草。"), "起草");
    // Closing marks are removed repeatedly, not once: the full-width colon and the ASCII colon
    // both go.
    EXPECT_EQ(normalize_applies_to_label("合同审查：:"), "合同审查");
    // U+3000, the ideographic space, counts as white space, so this text is blank.
    EXPECT_FALSE(non_empty_trimmed(std::optional<std::string>("\u3000 ")));
    EXPECT_EQ(non_empty_trimmed(std::optional<std::string>(" a ")), "a");
}

}  // namespace
}  // namespace qm::assistant_memory
