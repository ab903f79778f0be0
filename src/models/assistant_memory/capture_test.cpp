/*
 * Runs whole captures against a scripted fake model service and then looks at the request sent,
 * the rows stored, the events emitted and the log. Each test queues an answer with fake.script
 * before the capture that consumes it, and stores a model key first where a request is expected.
 * The failure cases check that nothing is stored, and mostly tell the causes apart by their log
 * lines. The last test covers clause splitting and prompt building without a database.
 */
#include "models/assistant_memory/capture.h"

#include <gtest/gtest.h>

#include "models/assistant_memory/assistant_memory_test_support.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/event_hub.h"

namespace qm::assistant_memory {
namespace {

using qm::testing::FakeAnswer;
using testing::MemoryTest;

// Adds an event hub to the database fixture and counts the workbench events that mention memory,
// so a test can check that a capture announced itself once or not at all.
class Capture : public MemoryTest {
protected:
    void SetUp() override {
        MemoryTest::SetUp();
        listener = hub.subscribe([this](const std::string& name, const core::Json& payload) {
            if (name == "workbench-event" && payload.dump().find("\"memory\"") != std::string::npos) ++memory_events;
        });
    }
    // The default turn id is the same for each call, so two captures with defaults count as the
    // same turn.
    MemoryCaptureInput input(std::string message, std::optional<std::string> case_id = std::nullopt,
                             std::string turn = "turn-1") {
        return MemoryCaptureInput{&hub,      database(),         space,        std::move(case_id), "conv-1",
                                  std::move(turn), std::move(message), fake_bases(), no_sleep()};
    }
    // Tells that a line was logged, not when or how often, so the text searched for should fit one
    // cause.
    static bool logged(std::string_view needle) {
        for (const auto& line : base::recent_log_lines())
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }

    commands::EventHub hub;
    std::uint64_t listener = 0;
    int memory_events = 0;
};

TEST_F(Capture, ATriggerWordYieldsPendingCandidatesWithCheckedTargets) {
    store_model_key("deepseek", "sk-1");
    const std::string related = memory("起诉状里称对方为被告", "terminology");
    const std::string unrelated = memory("每周一整理卷宗", "workflow");
    // Five proposals: one with a related target and a known reason, one whose target is unrelated,
    // one with a related target but no reason, one for a case although there is none, and one with
    // an unknown category.
    const std::string answer =
        R"({"candidates":[)"
        R"({"content":"以后起诉状里称对方为对方当事人","category":"terminology","scope":"global","targetsMemoryId":")" +
        related + R"(","supersedeReason":"overturn"},)"
        R"({"content":"结论写在最前","category":"writing","scope":"global","targetsMemoryId":")" + unrelated +
        R"(","supersedeReason":"expand","appliesTo":" 起草 "},)"
        R"({"content":"不要用套话","category":"writing","scope":"global","targetsMemoryId":")" + related +
        R"(","supersedeReason":null},)"
        R"({"content":"案件里的规则","category":"casework","scope":"case"},)"
        R"({"content":"无效分类","category":"style","scope":"global"}]})";
    // The code fence around the answer must be removed before decoding.
    fake.script(FakeAnswer::say({"```json\n" + answer + "\n```"}));
    capture_memory_candidates(input("以后起诉状里称对方为对方当事人，结论写在最前。不要用套话"));

    // Stops the test on a wrong count, since the next line indexes the first request.
    ASSERT_EQ(fake.requests().size(), 1u);
    const auto body = fake.requests()[0].body;
    EXPECT_EQ(body["max_tokens"], 2000);
    EXPECT_EQ(body["response_format"]["type"], "json_object");
    EXPECT_EQ(body["thinking"]["type"], "disabled");
    const std::string prompt = body["messages"][0]["content"];
    EXPECT_NE(prompt.find("当前案件上下文存在=false。"), std::string::npos);
    // The message appears as a quoted JSON string, exactly as the user wrote it.
    EXPECT_NE(prompt.find("用户原话=\"以后起诉状里称对方为对方当事人，结论写在最前。不要用套话\""), std::string::npos);
    EXPECT_EQ(fake.requests()[0].authorization, "Bearer sk-1");

    // Five proposals less the case rule and the unknown category leave three; a refused target
    // does not cost the proposal its row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_memory_candidates WHERE status = 'pending' AND source_kind = "
                    "'keyword_llm' AND source_turn_id = 'turn-1'"),
              3);
    EXPECT_EQ(text("SELECT targets_memory_id || '/' || supersede_reason FROM assistant_memory_candidates WHERE content "
                   "LIKE '以后%'"),
              related + "/overturn");
    // A target outside the related memories, or without a reason, is dropped.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_memory_candidates WHERE targets_memory_id IS NOT NULL"), 1);
    // The answer had blanks around this value, and it is stored trimmed.
    EXPECT_EQ(text("SELECT applies_to FROM assistant_memory_candidates WHERE content = '结论写在最前'"), "起草");
    // One event for the whole capture, not one for each of the three rows.
    EXPECT_EQ(memory_events, 1);

    // The same turn again: nothing more, no second event.
    fake.script(FakeAnswer::say({answer}));
    capture_memory_candidates(input("以后起诉状里称对方为对方当事人，结论写在最前。不要用套话"));
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_memory_candidates"), 3);
    EXPECT_EQ(memory_events, 1);
}

TEST_F(Capture, NoTriggerWordNoKeyOrABadAnswerStoreNothing) {
    // This message has a trigger word but no key is stored; the message after the next line has a
    // key but no trigger word. Either lack alone must prevent a request.
    capture_memory_candidates(input("以后都这样"));  // no key yet
    store_model_key("deepseek", "sk-1");
    capture_memory_candidates(input("请帮我看看这份合同"));
    EXPECT_TRUE(fake.requests().empty());

    // The proposal itself is valid, but the words after the closing brace make the whole answer
    // invalid.
    fake.script(FakeAnswer::say({R"({"candidates":[{"content":"默认用宋体","category":"writing","scope":"global"}]} 多余)"}));
    capture_memory_candidates(input("默认用宋体"));
    EXPECT_TRUE(logged("[assistant-memory] 自动捕获静默跳过: AI 记忆自动捕获返回格式无效：trailing characters"));
    // Here scope is missing, and decoding names the field.
    fake.script(FakeAnswer::say({R"({"candidates":[{"content":"x","category":"writing"}]})"}));
    capture_memory_candidates(input("默认用宋体"));
    EXPECT_TRUE(logged("AI 记忆自动捕获返回格式无效：missing field `scope`"));
    // Without a candidates key the list is empty, so there is simply nothing to store.
    fake.script(FakeAnswer::say({R"({"other":1})"}));
    capture_memory_candidates(input("默认用宋体"));
    fake.script(FakeAnswer::error(401, "bad_key"));
    capture_memory_candidates(input("默认用宋体"));
    EXPECT_TRUE(logged("[assistant-memory] 自动捕获静默跳过: AI 记忆自动捕获暂不可用："));
    // Checked once at the end, so it covers all the attempts above.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_memory_candidates"), 0);
    EXPECT_EQ(memory_events, 0);
}

TEST_F(Capture, CaseProposalsNeedACase) {
    store_model_key("deepseek", "sk-1");
    const std::string case_id = insert_case();
    const std::string answer = R"({"candidates":[{"content":"本案称申请人","category":"terminology","scope":"case"}]})";
    fake.script(FakeAnswer::say({answer}));
    // The same case id must come back in the stored row, showing that it is taken from the input;
    // the model's answer holds just the word "case".
    capture_memory_candidates(input("以后本案称申请人", case_id));
    EXPECT_EQ(text("SELECT case_id FROM assistant_memory_candidates"), case_id);
    const std::string prompt = fake.requests()[0].body["messages"][0]["content"];
    EXPECT_NE(prompt.find("当前案件上下文存在=true。"), std::string::npos);
    // With a case present the prompt also carries case groups for the clause.
    EXPECT_NE(prompt.find(R"("scope":"case","sourceClause":"以后本案称申请人")"), std::string::npos);
}

TEST(MemoryClauses, SplitSortAndDeduplicate) {
    // The result is in byte order: the ASCII "x" sorts before the Chinese characters, and "以后b",
    // given twice, is kept once.
    EXPECT_EQ(split_memory_clauses("以后b，以后a,以后b！x?y、z"),
              (std::vector<std::string>{"x?y、z", "以后a", "以后b"}));
    // Nothing is left between the separators, so the trimmed text itself is returned.
    EXPECT_EQ(split_memory_clauses(" ，。 "), std::vector<std::string>{"，。"});
    // With no memories at all the groups are still written, each with an empty list.
    const std::string prompt = memory_capture_prompt({}, std::nullopt, "不要写a，不要写b");
    // Two clauses, five groups each.
    std::size_t groups = 0;
    // Counts the groups by their key, restarting one byte past each match to find the next.
    for (std::size_t at = prompt.find("\"sourceClause\""); at != std::string::npos;
         at = prompt.find("\"sourceClause\"", at + 1))
        ++groups;
    EXPECT_EQ(groups, 10u);
    EXPECT_NE(prompt.find(R"(输出严格 JSON：{"candidates":[{"content":"...","category":"writing","scope":"global",)"
                          R"("appliesTo":null,"targetsMemoryId":null,"supersedeReason":null}]}。)"),
              std::string::npos);
}

}  // namespace
}  // namespace qm::assistant_memory
