// Reading a streamed chat-completions answer: server-sent events cut into
// their data fields, and each data field read as one completion chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::agent_runtime {

// Cuts a byte stream into events; `on_data` gets the joined data lines of
// each event ("[DONE]" included). Lines end in LF, CRLF or CR.
class SseParser {
public:
    explicit SseParser(std::function<void(std::string_view data)> on_data) : on_data_(std::move(on_data)) {}
    void feed(std::string_view bytes);
    void finish();  // an event not closed by a blank line still counts

private:
    void line(std::string_view l);
    std::function<void(std::string_view)> on_data_;
    std::string buffer_;
    std::string data_;
    bool has_data_ = false;
    bool last_cr_ = false;
};

struct ToolCallDraft {
    std::string id;
    std::string name;
    std::string arguments;
};

// What the chunks of one answer add up to.
struct ChatTurn {
    std::string content;
    std::string reasoning;
    std::map<std::uint64_t, ToolCallDraft> tool_calls;  // by index
    std::optional<std::string> finish_reason;
    std::optional<std::uint64_t> prompt_tokens, completion_tokens, total_tokens, reasoning_tokens, cached_tokens;
    bool done = false;  // "[DONE]" seen
};

struct ChunkPieces {
    std::string content;
    std::string reasoning;
};

// Applies one data field to the turn; returns the new text pieces, or an
// error text for a chunk that is not a completion chunk (an "error" object
// included).
std::optional<std::string> apply_chat_chunk(std::string_view data, ChatTurn& turn, ChunkPieces& pieces);

}  // namespace qm::agent_runtime
