/*
 * Checks the parser on a stream fed byte by byte and the chunk reader on a whole answer, asserting
 * on the joined results. The chunks of the second test share one turn, so their order matters.
 */
#include <gtest/gtest.h>

#include "chat_stream.h"

namespace qm::agent_runtime {
namespace {

TEST(SseParser, CutsEventsAcrossChunksAndLineEnds) {
    std::vector<std::string> events;
    SseParser p([&](std::string_view d) { events.emplace_back(d); });
    const std::string stream = ": keep-alive\r\ndata: a\r\n\r\ndata: b\ndata: c\n\nevent: x\rdata: [DONE]\r\r";
    // Single-byte feeds split each CR LF pair across two calls, and the stream mixes all three
    // line ends.
    for (char c : stream) p.feed(std::string_view(&c, 1));
    p.finish();
    EXPECT_EQ(events, (std::vector<std::string>{"a", "b\nc", "[DONE]"}));
}

TEST(ChatChunks, ContentReasoningToolCallsAndUsage) {
    ChatTurn t;
    ChunkPieces p;
    EXPECT_FALSE(apply_chat_chunk(R"({"choices":[{"delta":{"reasoning_content":"思"}}]})", t, p));
    EXPECT_EQ(p.reasoning, "思");
    EXPECT_FALSE(apply_chat_chunk(R"({"choices":[{"delta":{"content":"答"}}]})", t, p));
    EXPECT_FALSE(apply_chat_chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"re","arguments":"{\"a\""}}]}}]})", t, p));
    // This fragment has no id, so "c1" stays, while "re" + "ad" and the two argument halves are
    // joined under index 0.
    EXPECT_FALSE(apply_chat_chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"ad","arguments":":1}"}}]},"finish_reason":"tool_calls"}]})", t, p));
    EXPECT_FALSE(apply_chat_chunk(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})", t, p));
    EXPECT_FALSE(apply_chat_chunk("[DONE]", t, p));
    EXPECT_EQ(t.content, "答");
    EXPECT_EQ(t.tool_calls[0].name, "read");
    EXPECT_EQ(t.tool_calls[0].arguments, R"({"a":1})");
    EXPECT_EQ(t.finish_reason, "tool_calls");
    EXPECT_EQ(t.total_tokens, 7u);
    EXPECT_TRUE(t.done);
    // A returned text means failure, so these two expect a value.
    EXPECT_TRUE(apply_chat_chunk("{not json", t, p));
    EXPECT_TRUE(apply_chat_chunk(R"({"error":{"message":"quota"}})", t, p));
}

}  // namespace
}  // namespace qm::agent_runtime
