/*
 * Checks the path from picking memories to recording their use. The selection and pair tests pass
 * hand-built memories straight to the functions and need no database. The MemoryRun tests use the
 * fixture's database: they load, write back, and then read the tables and the resume record. They
 * call fire_and_wait and not fire, so the write-back has ended before the assertions look for its
 * rows.
 */
#include "models/assistant_memory/injection.h"

#include <gtest/gtest.h>

#include "models/assistant_memory/assistant_memory_test_support.h"
#include "foundation/base/log_test_support.h"
#include "foundation/core/utf8.h"

namespace qm::assistant_memory {
namespace {

using testing::MemoryTest;
using K = MemoryTaskKind;
using S = MemoryScenario;

// The defaults give a memory that is active, global and free of applies-to, so a test names only
// what it varies. case_id is not set here, not even for scope "case"; the renderer looks at the
// scope alone.
AssistantMemory mem(std::string id, std::string category, std::optional<std::string> applies = std::nullopt,
                    std::string scope = "global", std::string updated = "2026-01-01T00:00:00+00:00",
                    std::string content = "内容") {
    AssistantMemory m;
    m.id = std::move(id);
    m.scope = std::move(scope);
    m.category = std::move(category);
    m.content = std::move(content);
    m.status = "active";
    m.applies_to = std::move(applies);
    m.updated_at = std::move(updated);
    return m;
}

// Builds the context from the same gate as the render, as a real run has to for the task and
// scenario labels to agree. No block at all comes back as an empty list.
std::vector<std::string> ids_of(const std::vector<AssistantMemory>& memories, MemoryInjectionGate gate,
                                const std::vector<std::string>& own = {}) {
    auto block = render_memory_prompt_block(memories, gate, build_memory_applies_to_context(gate, own));
    return block ? block->injected_memory_ids : std::vector<std::string>{};
}

TEST(MemorySelection, ScenarioTaskCategoryAndAppliesToDecide) {
    const std::vector<std::string> categories = {"writing", "casework", "terminology", "workflow", "other",
                                                 "needs_review"};
    struct Row {
        S scenario;
        K kind;
        std::vector<std::string> shown;
    };
    // Each row is the intersection of what the scenario and the task allow: diligence with
    // drafting shares writing and terminology, with analysis only terminology. needs_review is in
    // none of the rows.
    const std::vector<Row> rows = {
        {S::case_conversation, K::drafting, {"writing", "casework", "terminology"}},
        {S::case_conversation, K::analysis, {"casework", "terminology", "workflow", "other"}},
        {S::diligence, K::drafting, {"writing", "terminology"}},
        {S::diligence, K::analysis, {"terminology"}},
        {S::consultation, K::drafting, {"terminology"}},
        {S::consultation, K::analysis, {"terminology"}},
    };
    for (const auto& row : rows) {
        std::vector<AssistantMemory> memories;
        for (const auto& c : categories) memories.push_back(mem(c, c));
        auto shown = ids_of(memories, {row.kind, false, row.scenario});
        // The memories differ only in id and category, so their order falls to the id. Sorting
        // both sides leaves just the membership to compare.
        std::sort(shown.begin(), shown.end());
        auto want = row.shown;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(shown, want) << memory_scenario_text(row.scenario) << "/" << memory_task_kind_text(row.kind);
        // The same memories with suppression on must give nothing, whatever the scenario and task.
        EXPECT_TRUE(ids_of(memories, {row.kind, true, row.scenario}).empty());
    }
    // Applies-to: label forms, separators only, and the caller's own labels.
    struct Applies {
        std::optional<std::string> applies;
        K kind;
        bool shown;
    };
    // Blank text counts as no applies-to, while separators alone count as one that matches
    // nothing. 起草。 and 起 草 both normalise to 起草. 所有文书 comes from the labels that drafting adds,
    // and 委托合同 matches only through the caller's own label passed below.
    const std::vector<Applies> applies = {
        {std::string("   "), K::analysis, true},      {std::string("起草。"), K::drafting, true},
        {std::string("起 草"), K::drafting, true},     {std::string("起草"), K::analysis, false},
        {std::string("，，"), K::drafting, false},     {std::string("合同审查、分析"), K::analysis, true},
        {std::string("答辩状/所有文书"), K::drafting, true}, {std::string("答辩状"), K::drafting, false},
        {std::string("委托合同"), K::analysis, true},
    };
    for (const auto& a : applies) {
        // Terminology is allowed for both tasks in a case conversation, so the applies-to text
        // alone decides here.
        const auto shown = ids_of({mem("m", "terminology", a.applies)}, {a.kind, false, S::case_conversation},
                                  {"委托合同"});
        EXPECT_EQ(!shown.empty(), a.shown) << a.applies.value_or("(none)");
    }
}

TEST(MemorySelection, CaseFirstThenTargetedThenNewest) {
    // The input is out of order on purpose. c-old is first by scope in spite of its age,
    // g-old-targeted beats the newer g-new because 分析 is in the context, and the two ties share
    // one time, so the larger id g-tie-b goes first.
    const std::vector<AssistantMemory> memories = {
        mem("g-new", "casework", std::nullopt, "global", "2026-05-01T00:00:00+00:00"),
        mem("g-old-targeted", "casework", std::string("分析"), "global", "2026-01-01T00:00:00+00:00"),
        mem("c-old", "casework", std::nullopt, "case", "2026-01-01T00:00:00+00:00"),
        mem("g-tie-a", "casework", std::nullopt, "global", "2026-02-01T00:00:00+00:00"),
        mem("g-tie-b", "casework", std::nullopt, "global", "2026-02-01T00:00:00+00:00"),
    };
    auto block = render_memory_prompt_block(memories, {K::analysis, false, S::case_conversation},
                                            build_memory_applies_to_context({K::analysis, false, S::case_conversation}, {}));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->injected_memory_ids,
              (std::vector<std::string>{"c-old", "g-old-targeted", "g-new", "g-tie-b", "g-tie-a"}));
    EXPECT_TRUE(block->text.starts_with(kMemoryBlockHeader));
    EXPECT_NE(block->text.find("- [办案习惯] 内容\n"), std::string::npos);
}

TEST(MemorySelection, TheOverflowIsCutAtExactlySixThousandCharacters) {
    // A full line takes 9 for the prefix, 2500 for the text and 1 for the newline, 2510 in all.
    // After the header's 37, a and b bring the block to 5057, and a third line would pass the
    // limit.
    std::string long_text(2500, 'x');
    const std::vector<AssistantMemory> memories = {
        mem("a", "writing", std::nullopt, "global", "2026-03-01T00:00:00+00:00", long_text),
        mem("b", "writing", std::nullopt, "global", "2026-02-01T00:00:00+00:00", long_text),
        mem("c", "writing", std::nullopt, "global", "2026-01-01T00:00:00+00:00", long_text),
        mem("d", "writing", std::nullopt, "global", "2025-01-01T00:00:00+00:00", "不会出现"),
    };
    const MemoryInjectionGate gate{K::drafting, false, S::case_conversation};
    auto block = render_memory_prompt_block(memories, gate, build_memory_applies_to_context(gate, {}));
    ASSERT_TRUE(block);
    // c is cut to 919 characters: 5057 + 9 + 919 + 2 for the ellipsis and newline makes 5987, and
    // the note with its newline adds 13.
    EXPECT_EQ(core::count_scalars(block->text), 6000u);
    // c appears in the text but not among the ids, since only memories rendered in full are
    // listed.
    EXPECT_EQ(block->injected_memory_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(block->text.ends_with("…\n（部分记忆因篇幅未载入）\n"));
    // d is short, but the block ends at the first memory that does not fit, so it is not reached.
    EXPECT_EQ(block->text.find("不会出现"), std::string::npos);

    // No room for a single character after the prefix: only the note.
    const std::size_t header = core::count_scalars(kMemoryBlockHeader);
    const std::size_t prefix = core::count_scalars("- [写作风格] ");
    // The first memory leaves less room than a prefix and one character need.
    std::string fill(6000 - header - prefix - 1 - 13 - 1, 'y');
    // With a header of 37 and a prefix of 9, fill is 5939 characters long. The first line brings
    // the block to 5986, and with the 13 held back that is 5999, which still fits. For the second
    // memory 5986 + 9 + 15 is 6010, above the 5999 a cut line may need, so the note follows
    // directly.
    auto tight = render_memory_prompt_block(
        {mem("a", "writing", std::nullopt, "global", "2026-03-01T00:00:00+00:00", fill),
         mem("b", "writing", std::nullopt, "global", "2026-02-01T00:00:00+00:00", long_text)},
        gate, build_memory_applies_to_context(gate, {}));
    ASSERT_TRUE(tight);
    EXPECT_EQ(tight->injected_memory_ids, std::vector<std::string>{"a"});
    EXPECT_TRUE(tight->text.ends_with(fill + "\n（部分记忆因篇幅未载入）\n"));
}

TEST(MemoryPairs, FoldCaseAndDropPunctuation) {
    EXPECT_EQ(memory_content_pairs("AB-c"), (std::set<std::string>{"ab", "bc"}));
    EXPECT_TRUE(memory_content_pairs("a").empty());
    // Scope and category differ from those asked for below, so only a shared pair can relate the
    // two. 称原告 gives 称原 and 原告; 原告方 shares 原告, while 被告 shares nothing.
    const auto m = mem("m", "writing", std::nullopt, "case", "t", "称原告");
    EXPECT_TRUE(is_related_memory(m, "global", std::nullopt, "other", memory_content_pairs("原告方")));
    EXPECT_FALSE(is_related_memory(m, "global", std::nullopt, "other", memory_content_pairs("被告")));
    const auto j = existing_memories_json({m});
    // The comparison is on the exact text, so it fixes the key names, their order and the null for
    // a missing applies-to.
    EXPECT_EQ(core::to_json_text(j), R"([{"appliesTo":null,"content":"称原告","id":"m","updatedAt":"t"}])");
}

class MemoryRun : public MemoryTest {};

TEST_F(MemoryRun, LoaderAndWriteBackCountOncePerLogicalTurn) {
    const std::string case_id = insert_case();
    // The global memory has an explicit time, but the expected order below does not hang on it:
    // the case memory comes first by scope.
    const std::string global = memory("全局", "casework", "active", std::nullopt, std::nullopt, "2026-06-01T00:00:00+00:00");
    const std::string mine = memory("本案", "casework", "active", case_id);
    // This memory and the two others not kept in a variable each fail a different condition of the
    // query: status, category and case.
    memory("停用", "casework", "disabled");
    memory("待分类", "needs_review");
    const std::string other_case = insert_case();
    memory("别案", "casework", "active", other_case);
    const MemoryInjectionGate gate{K::analysis, false, S::case_conversation};
    const auto context = build_memory_applies_to_context(gate, {});
    // With no case given, even the active memory of the first case must stay out.
    auto without = load_assistant_memory_for_run(database(), space, std::nullopt, gate, context);
    ASSERT_TRUE(without && *without);
    EXPECT_EQ((*without)->injected_memory_ids, std::vector<std::string>{global});
    auto with = load_assistant_memory_for_run(database(), space, case_id, gate, context);
    ASSERT_TRUE(with && *with);
    EXPECT_EQ((*with)->injected_memory_ids, (std::vector<std::string>{mine, global}));
    auto suppressed = load_assistant_memory_for_run(database(), space, case_id, {K::analysis, true, S::case_conversation},
                                                    context);
    // Suppression is a success with no block, not an error, hence the two separate checks.
    ASSERT_TRUE(suppressed);
    EXPECT_FALSE(*suppressed);

    // With no ids there is not even a completion to fire.
    EXPECT_FALSE(spawn_memory_injection_writeback(database(), space, "run-0", "turn-1", gate, context, {}));
    // A failed request drops its signal: nothing written.
    {
        auto dropped = spawn_memory_injection_writeback(database(), space, "run-0", "turn-1", gate, context,
                                                        (*with)->injected_memory_ids);
        // The completion is destroyed unfired at the end of this block, and the two counts below
        // show that creating it wrote nothing.
        ASSERT_TRUE(dropped);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_memory_injection_turns"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_memory_injections"), 0);
    // Two runs of one logical turn count once; a second turn counts again.
    for (const char* run : {"run-1", "run-2"})
        std::move(*spawn_memory_injection_writeback(database(), space, run, "turn-1", gate, context,
                                                    (*with)->injected_memory_ids))
            .fire_and_wait();
    // run-1 and run-2 both carry turn-1, so the second finds the ledger row in place and does not
    // raise the counter.
    EXPECT_EQ(count("SELECT injected_count FROM assistant_memories WHERE id = " + q(mine)), 1);
    // Only the case memory goes into turn-2, so its counter reaches 2 while the global one stays
    // at 1.
    std::move(*spawn_memory_injection_writeback(database(), space, "run-3", "turn-2", gate, context, {mine}))
        .fire_and_wait();
    EXPECT_EQ(count("SELECT injected_count FROM assistant_memories WHERE id = " + q(mine)), 2);
    EXPECT_EQ(count("SELECT injected_count FROM assistant_memories WHERE id = " + q(global)), 1);
    // Turn records are kept per run and not per logical turn: run-1, run-2 and run-3 left one
    // each.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_memory_injection_turns"), 3);
    // A later write-back of run-1 keeps its first record; the resume basis
    // reads it back.
    std::move(*spawn_memory_injection_writeback(database(), space, "run-1", "turn-9",
                                                {K::drafting, false, S::diligence}, {"尽调"}, {mine}))
        .fire_and_wait();
    // The write-back just above named turn-9, drafting and diligence. None of that may show here,
    // since the first record of run-1 stands; the memory itself is still counted for turn-9, which
    // is a new logical turn.
    auto basis = load_memory_injection_turn(database(), space, "run-1");
    ASSERT_TRUE(basis && *basis);
    EXPECT_EQ((*basis)->logical_turn_id, "turn-1");
    EXPECT_EQ((*basis)->gate.scenario, S::case_conversation);
    EXPECT_EQ((*basis)->context, context);
    // An unknown run is a success without a record. The outer star takes the optional out of the
    // result, and that optional must be empty.
    EXPECT_FALSE(*load_memory_injection_turn(database(), space, "run-unknown"));
    // last_injected_at never moves back.
    exec("UPDATE assistant_memories SET last_injected_at = '2999-01-01T00:00:00+00:00' WHERE id = " + q(mine));
    std::move(*spawn_memory_injection_writeback(database(), space, "run-4", "turn-3", gate, context, {mine}))
        .fire_and_wait();
    // The stored time is later than the present, so the update keeps it although the counter goes
    // up.
    EXPECT_EQ(text("SELECT last_injected_at FROM assistant_memories WHERE id = " + q(mine)), "2999-01-01T00:00:00+00:00");
    // A blank logical turn writes nothing.
    std::move(*spawn_memory_injection_writeback(database(), space, "run-5", "  ", gate, context, {mine})).fire_and_wait();
    // The completion exists because the id list is not empty; it is the write-back that stops at
    // the blank turn, before it opens a transaction.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_memory_injection_turns WHERE run_id = 'run-5'"), 0);
}

// A damaged resume basis (a row restored from elsewhere, say) names what
// is damaged, in the log as well: the resumed run goes on without memories.
TEST_F(MemoryRun, ADamagedResumeBasisNamesItsDamagedPart) {
    struct Case {
        const char* run, *scenario, *kind, *labels, *text;
    };
    // Each row damages one part and keeps the parts checked before it valid, because the loader
    // stops at the first damage. {"a":1} is valid JSON but not an array and [ is not valid JSON;
    // both give the same message.
    const Case cases[] = {
        {"run-s", "general", "drafting", "[]", "AI 记忆恢复场景已损坏"},
        {"run-k", "diligence", "review", "[]", "AI 记忆恢复任务类型已损坏"},
        {"run-j", "consultation", "analysis", "{\"a\":1}", "AI 记忆恢复适用范围口径已损坏"},
        {"run-p", "case_conversation", "analysis", "[", "AI 记忆恢复适用范围口径已损坏"},
    };
    for (const auto& c : cases) {
        // Damage the schema's checks would refuse: written past them.
        exec("PRAGMA ignore_check_constraints = ON; INSERT INTO assistant_memory_injection_turns (data_space_id, run_id, logical_turn_id, scenario, "
             "task_kind, applies_to_context_json, recorded_at) VALUES (" + q(space) + ", " + q(c.run) + ", 'turn-1', " +
             q(c.scenario) + ", " + q(c.kind) + ", " + q(c.labels) + ", '2026-01-01T00:00:00+00:00'); "
             "PRAGMA ignore_check_constraints = OFF");
        // Set after the insert and before the load, so that the log check below concerns this
        // load.
        const base::testing::LogMark mark;
        auto basis = load_memory_injection_turn(database(), space, c.run);
        ASSERT_FALSE(basis) << c.run;
        // The caller gets the bare message, while the log line carries the same text behind its
        // prefix, and just once.
        EXPECT_EQ(basis.error(), c.text) << c.run;
        EXPECT_EQ(mark.lines_with(std::string("[assistant-memory] 恢复口径读取失败: ") + c.text).size(), 1u) << c.run;
    }
}

}  // namespace
}  // namespace qm::assistant_memory
