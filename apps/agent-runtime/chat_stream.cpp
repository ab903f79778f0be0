/*
 * Turns the bytes of a streamed chat answer into one accumulated turn, in two separate steps.
 * SseParser keeps the partial line and event between feeds and hands over an event's data once its
 * blank line arrives; apply_chat_chunk folds one such payload into a ChatTurn and reports what it
 * added. Neither calls the other: the caller joins them, feeds bytes in arrival order and calls
 * finish() at the end so that a last unclosed event is not lost.
 */
#include "chat_stream.h"

#include "foundation/core/json.h"
#include "foundation/core/json_member.h"

namespace qm::agent_runtime {

void SseParser::feed(std::string_view bytes) {
    for (char c : bytes) {
        // The CR has already ended its line, so an LF right after it is dropped; read as a blank
        // line it would close the event early. The flag is a member because CR and LF may come in
        // different feed calls.
        if (last_cr_) {
            last_cr_ = false;
            if (c == '\n') continue;
        }
        if (c == '\n' || c == '\r') {
            line(buffer_);
            buffer_.clear();
            last_cr_ = c == '\r';
            continue;
        }
        buffer_ += c;
    }
}

void SseParser::finish() {
    if (!buffer_.empty()) {
        line(buffer_);
        buffer_.clear();
    }
    // The empty line dispatches what is pending and clears the flag, so a second call sends
    // nothing.
    if (has_data_) line({});
}

void SseParser::line(std::string_view l) {
    if (l.empty()) {
        // data_ is cleared right after, so the view is good only during the callback. An empty
        // "data:" line still makes an event; "event:" alone does not.
        if (has_data_) on_data_(data_);
        data_.clear();
        has_data_ = false;
        return;
    }
    if (l.front() == ':') return;  // a comment, often a keep-alive
    std::string_view field = l, value;
    if (auto colon = l.find(':'); colon != std::string_view::npos) {
        field = l.substr(0, colon);
        value = l.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field != "data") return;
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
}

namespace {
std::optional<std::uint64_t> count(const core::Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}
}  // namespace

std::optional<std::string> apply_chat_chunk(std::string_view data, ChatTurn& turn, ChunkPieces& pieces) {
    pieces = {};
    if (data == "[DONE]") {
        turn.done = true;
        return std::nullopt;
    }
    auto parsed = core::parse_json(data);
    if (!parsed) return "无法解析模型流式响应：" + parsed.error().text();
    const core::Json& j = *parsed;
    if (!j.is_object()) return std::string("模型流式响应不是 JSON 对象");
    if (auto e = j.find("error"); e != j.end()) {
        std::string message =
            e->is_object() ? core::json_text_member_or(*e, "message") : (e->is_string() ? e->get<std::string>() : "");
        return "模型服务返回错误：" + (message.empty() ? std::string("未知错误") : message);
    }
    if (auto u = j.find("usage"); u != j.end() && u->is_object()) {
        // These three are replaced, not summed: one missing from a later usage object goes back to
        // empty.
        turn.prompt_tokens = count(*u, "prompt_tokens");
        turn.completion_tokens = count(*u, "completion_tokens");
        turn.total_tokens = count(*u, "total_tokens");
        if (auto d = u->find("completion_tokens_details"); d != u->end())
            turn.reasoning_tokens = count(*d, "reasoning_tokens");
        if (auto d = u->find("prompt_tokens_details"); d != u->end()) turn.cached_tokens = count(*d, "cached_tokens");
    }
    auto choices = j.find("choices");
    if (choices == j.end() || !choices->is_array()) return std::nullopt;
    for (const auto& choice : *choices) {
        if (!choice.is_object()) continue;
        // Taken before the delta check, so a choice without a delta still sets it.
        if (auto fr = choice.find("finish_reason"); fr != choice.end() && fr->is_string())
            turn.finish_reason = fr->get<std::string>();
        auto delta = choice.find("delta");
        if (delta == choice.end() || !delta->is_object()) continue;
        std::string c = core::json_text_member_or(*delta, "content");
        std::string r = core::json_text_member_or(*delta, "reasoning_content");
        if (r.empty()) r = core::json_text_member_or(*delta, "reasoning");
        turn.content += c;
        turn.reasoning += r;
        pieces.content += c;
        pieces.reasoning += r;
        auto calls = delta->find("tool_calls");
        if (calls == delta->end() || !calls->is_array()) continue;
        for (const auto& call : *calls) {
            if (!call.is_object()) continue;
            // Without an index the call goes under the current size: 2 when 0 and 1 are held.
            std::uint64_t index = count(call, "index").value_or(turn.tool_calls.size());
            auto& draft = turn.tool_calls[index];
            if (auto id = core::json_text_member_or(call, "id"); !id.empty()) draft.id = id;
            if (auto f = call.find("function"); f != call.end() && f->is_object()) {
                draft.name += core::json_text_member_or(*f, "name");
                draft.arguments += core::json_text_member_or(*f, "arguments");
            }
        }
    }
    return std::nullopt;
}

}  // namespace qm::agent_runtime
