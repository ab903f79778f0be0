// The streamed fast-line completion: one attempt under a first-content
// deadline and a per-chunk deadline once text flows.
#include <condition_variable>
#include <thread>

#include "models/agent_models/agent_models.h"
#include "foundation/core/json.h"
#include "foundation/core/json_text.h"
#include "foundation/core/timer.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "models/llm_gateway/llm_gateway.h"
#include "models/llm_gateway/llm_gateway_internal.h"

namespace qm::llm_gateway {

namespace {

LlmGatewayError format_error(std::string message) {
    return new_llm_gateway_error(LlmErrorKind::ResponseFormat, std::move(message));
}

std::expected<std::vector<StreamItem>, LlmGatewayError> parse_block(std::string_view block) {
    return parse_sse_event(block);
}

// The real clock behind the deadline interface. Its object also serves as a marker: the completion
// below compares addresses with it to choose between the timer queue and a waiting thread.
class SteadyDeadlineClock final : public StreamDeadlineClock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) const override {
        // With a condition, wait_until returns that condition's value: false means the deadline
        // came and nothing had moved. Spurious wakeups are absorbed inside.
        return cv.wait_until(lock, deadline, done);
    }
};

using Phase = detail::FastLinePhase;

// What a streamed transfer shares with the watch over its deadline: the head
// and chunk callbacks move the phase, and text moves the deadline.
struct DeadlineWatch {
    // Guards the fields below. The transfer callbacks, the timer look or watchdog thread, and the
    // calling function all use them.
    std::mutex mu;
    std::condition_variable cv;
    Phase phase = Phase::Head;
    std::chrono::steady_clock::time_point deadline;
    // Set once the transfer has returned; a look or a watchdog that sees it must no longer cancel
    // or record a miss.
    bool finished = false;
    std::optional<std::string> missed;  // the deadline text, once one passed
    // The chunk callback has no way to return an error, so it leaves the error here, cancels the
    // transfer, and the caller picks it up after send.
    std::optional<LlmGatewayError> parse_error;
    // On the steady clock: the pending look at the deadline, when it is due.
    std::uint64_t timer = 0, generation = 0;
    // When the newest look is due. A chunk compares its new deadline with this to decide whether a
    // look must be armed sooner.
    std::chrono::steady_clock::time_point checked_at;
};

// The text is chosen under the lock, while the phase cannot change. The lock is released before
// the cancel, so code set off by the cancel can take the mutex. The caller gets lk back unlocked
// and must not touch the watch after this.
void miss_deadline(std::unique_lock<std::mutex>& lk, DeadlineWatch& watch, const core::CancelToken& transfer) {
    watch.missed = std::string(detail::fast_line_deadline_text(watch.phase));
    lk.unlock();
    transfer.cancel();
}

// The process's timer queue looks at the deadline when it is due: still
// there, the current phase missed it; moved on by text, it looks again then.
// A look armed before an earlier deadline was set leaves that one alone.
// The caller holds the watch's lock.
void arm_deadline_look(const std::shared_ptr<DeadlineWatch>& shared, const core::CancelToken& transfer) {
    DeadlineWatch& watch = *shared;
    // Raising the number turns looks armed earlier into no-ops: they carry the old number and
    // return when they run.
    const std::uint64_t generation = ++watch.generation;
    watch.checked_at = watch.deadline;
    // The look holds its own shared_ptr, so the watch outlives the completion call if an older
    // look is still queued. The stored id names the newest look, the one that is cancelled at the
    // end.
    watch.timer = core::TimerQueue::shared().schedule_after(
        watch.deadline - std::chrono::steady_clock::now(), [shared, transfer, generation] {
            std::unique_lock<std::mutex> lk(shared->mu);
            if (shared->finished || shared->missed || shared->generation != generation) return;
            // Chunks usually push the deadline back without rearming. With a look due at second 10
            // and a deadline since moved to second 12, this look arms another for 12 instead of
            // reporting a miss.
            if (std::chrono::steady_clock::now() < shared->deadline) {
                arm_deadline_look(shared, transfer);
                return;
            }
            miss_deadline(lk, *shared, transfer);
        });
}

}  // namespace

// One object for the whole process, created on first use. Callers may compare its address, so it
// must not be returned by value.
const StreamDeadlineClock& steady_stream_deadline_clock() {
    static const SteadyDeadlineClock clock;
    return clock;
}

namespace detail {

// The last text sits after the switch, so the compiler can warn about a missing case while the
// function still returns something for an unexpected value.
std::string_view fast_line_deadline_text(FastLinePhase phase) {
    switch (phase) {
        case FastLinePhase::Head: return "等待快线响应头超过首字期限";
        case FastLinePhase::BeforeVisible: return "等待快线首个正文超过期限";
        case FastLinePhase::AfterVisible: break;
    }
    return "等待快线后续 chunk 超过期限";
}

// A timeout from the transport can also come from the client's total time limit. The phase's text
// is used when that phase's deadline has really passed; otherwise the transport's own text is
// kept.
LlmGatewayError fast_line_transfer_error(const core::HttpError& error, FastLinePhase phase, bool deadline_passed) {
    if (error.is_timeout() && deadline_passed)
        return new_llm_gateway_error(LlmErrorKind::Timeout, std::string(fast_line_deadline_text(phase)));
    return new_llm_gateway_error(error.is_timeout() ? LlmErrorKind::Timeout : LlmErrorKind::Network, error.text());
}

}  // namespace detail

namespace {

// The body with "messages" in its place but left null.
Json stream_completion_body_frame(const StreamCompletionRequest& r) {
    // The box profile can lower the limit but not raise it: 16384 with a box limit of 2048 sends
    // 2048, and a box limit that is absent or 0 changes nothing.
    std::uint32_t max_tokens = r.max_tokens;
    if (r.box_profile && r.box_profile->max_output_tokens && *r.box_profile->max_output_tokens != 0 &&
        *r.box_profile->max_output_tokens < max_tokens)
        max_tokens = *r.box_profile->max_output_tokens;
    Json body = Json::object();
    body["model"] = r.profile.model;
    // Holds the key's position for the two builders below, which fill in the list in different
    // ways.
    body["messages"] = nullptr;
    body["stream"] = true;
    // Asks the service to send token counts in the stream, which parse_sse_event turns into a
    // Usage item.
    body["stream_options"] = {{"include_usage", true}};
    body[r.request_profile.uses_max_completion_tokens ? "max_completion_tokens" : "max_tokens"] = max_tokens;
    if (r.json_mode && r.request_profile.supports_json_response_format) body["response_format"] = {{"type", "json_object"}};
    // Comes last because it may remove keys as well as add them, so it has to see the finished
    // body.
    apply_thinking_controls(body, r.request_profile.family, r.profile.model, r.thinking, r.box_profile);
    return body;
}

}  // namespace

// Gives the body as a JSON value, with the same frame as the text builder. Text prepared in
// messages_text takes precedence over the messages list.
Json build_stream_completion_body(const StreamCompletionRequest& r) {
    Json body = stream_completion_body_frame(r);
    if (r.messages_text) {
        // The prepared text is a comma-separated run of objects without brackets, so they are
        // added before parsing; empty text becomes an empty list. Text that does not parse also
        // gives an empty list.
        auto list = core::parse_json("[" + r.messages_text->text() + "]");
        body["messages"] = list ? std::move(*list) : Json::array();
        return body;
    }
    Json list = Json::array();
    for (const auto& m : r.messages) list.push_back({{"role", m.role}, {"content", m.content}});
    body["messages"] = std::move(list);
    return body;
}

namespace {

// Writes one message without building a JSON value. Role and content go through the string writer,
// which adds the quotes and escapes, so quotes or newlines in a transcript cannot break the body.
void append_message_json(std::string& out, std::string_view role, std::string_view content) {
    out += "{\"role\":";
    core::append_json_string(out, role);
    out += ",\"content\":";
    core::append_json_string(out, content);
    out.push_back('}');
}

}  // namespace

// The comma goes in front of every message but the first, so the text can be placed between
// brackets at any moment.
void ChatMessagesText::append(std::string_view role, std::string_view content) {
    if (count_++ != 0) text_.push_back(',');
    append_message_json(text_, role, content);
}

void ChatMessagesText::append(const ChatMessagesText& other) {
    // Without this return, adding an empty list to a filled one would leave a trailing comma and
    // make the body invalid JSON.
    if (other.count_ == 0) return;
    if (count_ != 0) text_.push_back(',');
    text_ += other.text_;
    count_ += other.count_;
}

// A long transcript makes the messages most of the body: they are written
// straight to text, the rest through the JSON writer.
std::string stream_completion_body_text(const StreamCompletionRequest& r) {
    const Json frame = stream_completion_body_frame(r);
    // A guess to avoid repeated growth: 256 bytes for the frame and 32 per message, which covers
    // the 25 characters of keys, quotes, braces and comma. Escapes may take more, and the string
    // then grows as usual.
    std::size_t size = 256;
    if (r.messages_text) size += r.messages_text->text().size();
    for (const auto& m : r.messages) size += m.role.size() + m.content.size() + 32;
    std::string out;
    out.reserve(size);
    out.push_back('{');
    bool first = true;
    // Walking the frame keeps its key order; the null under "messages" is skipped and the list is
    // written in its place.
    for (const auto& [key, value] : frame.items()) {
        if (!first) out.push_back(',');
        first = false;
        core::append_json_string(out, key);
        out.push_back(':');
        if (key != "messages") {
            core::append_json_text(out, value);
            continue;
        }
        out.push_back('[');
        if (r.messages_text) {
            // Copied as it stands, without parsing, so it relies on ChatMessagesText having placed
            // commas and escapes correctly.
            out += r.messages_text->text();
        } else {
            for (std::size_t i = 0; i < r.messages.size(); ++i) {
                if (i) out.push_back(',');
                append_message_json(out, r.messages[i].role, r.messages[i].content);
            }
        }
        out.push_back(']');
    }
    out.push_back('}');
    return out;
}

// Reads one event, already cut off from the stream without its closing blank line. A block without
// data lines gives an empty list, not an error, so keep-alive comments pass unnoticed.
std::expected<std::vector<StreamItem>, LlmGatewayError> parse_sse_event(std::string_view block) {
    // Checked on the complete event, not on network chunks, because a chunk may end in the middle
    // of a multi-byte character.
    if (!core::is_valid_utf8(block)) return std::unexpected(format_error("SSE 事件不是有效 UTF-8"));
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    while (pos <= block.size()) {
        std::size_t end = block.find('\n', pos);
        std::string_view line = block.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // Lines may end in CRLF; the carriage return would otherwise stay at the end of the data.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Other fields, such as event or id, and comment lines are skipped.
        if (line.starts_with("data:")) {
            pieces.emplace_back(core::trim_start(line.substr(5), core::is_space_or_tab));
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    std::vector<StreamItem> items;
    if (pieces.empty()) return items;
    std::string data;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Several data lines of one event are joined by newlines, as server-sent events define it;
        // between JSON tokens a newline is harmless.
        if (i) data += '\n';
        data += pieces[i];
    }
    // The end marker is not valid JSON, so it has to be recognised before parsing.
    if (core::trim_copy(data, core::is_ascii_whitespace) == "[DONE]") {
        items.push_back({StreamItem::Kind::Done, {}, {}});
        return items;
    }
    auto parsed = core::parse_json(data);
    if (!parsed) return std::unexpected(format_error("SSE data 不是有效 JSON: " + parsed.error().text()));
    const Json& v = *parsed;
    if (!v.is_object()) return items;
    if (auto m = v.find("model"); m != v.end() && m->is_string()) items.push_back({StreamItem::Kind::Model, m->get<std::string>(), {}});
    // The first choice alone is read. A chunk may have an empty list, for instance one that brings
    // just the usage, and it must still reach the usage step below.
    if (auto c = v.find("choices"); c != v.end() && c->is_array() && !c->empty() && (*c)[0].is_object()) {
        const Json& choice = (*c)[0];
        if (auto d = choice.find("delta"); d != choice.end() && d->is_object()) {
            // Reasoning is queued before content, and neither counts as the other: reasoning does
            // not make content visible.
            if (auto r = extract_reasoning_text(*d)) items.push_back({StreamItem::Kind::Reasoning, *r, {}});
            // Empty content, common in a first chunk that just names the role, gives no item.
            if (auto t = d->find("content"); t != d->end() && t->is_string() && !t->get_ref<const std::string&>().empty())
                items.push_back({StreamItem::Kind::Content, t->get<std::string>(), {}});
        }
        // The field is usually null until the last chunk, so other types than string are passed
        // over.
        if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string())
            items.push_back({StreamItem::Kind::FinishReason, f->get<std::string>(), {}});
    }
    if (auto u = v.find("usage"); u != v.end()) items.push_back({StreamItem::Kind::Usage, {}, parse_chat_usage(&*u)});
    return items;
}

std::expected<std::vector<StreamItem>, LlmGatewayError> split_stream_events(StreamAccumulator& acc,
                                                                            std::string_view bytes) {
    // Chunks do not respect event borders, so the rest stays in the buffer for the next call.
    // After "data: x\n" nothing is returned; once "\n" arrives, the event is complete.
    acc.buffer.append(bytes);
    std::vector<StreamItem> out;
    while (acc.buffer.size() > 1) {
        std::size_t sep = acc.buffer.find("\n\n");
        std::size_t sep_len = 2;
        if (sep == std::string::npos) {
            // CRLF CRLF does not contain two adjacent newlines, so the first search misses it and
            // needs this second one.
            sep = acc.buffer.find("\r\n\r\n");
            sep_len = 4;
        }
        if (sep == std::string::npos) break;
        // A copy, because the erase on the next line would invalidate a view into the buffer.
        const std::string block = acc.buffer.substr(0, sep);
        acc.buffer.erase(0, sep + sep_len);
        auto items = parse_block(block);
        // Stops at the first bad event; items already read from this chunk are dropped with it,
        // and the caller gives up the whole attempt.
        if (!items) return std::unexpected(items.error());
        for (auto& i : *items) out.push_back(std::move(i));
    }
    return out;
}

// Handles a last event whose blank line did not arrive before the connection closed. Call it once
// after the transfer, when no more bytes can complete the event.
std::expected<std::vector<StreamItem>, LlmGatewayError> flush_stream_events(StreamAccumulator& acc) {
    const bool has_text = !core::is_blank(acc.buffer, core::is_space_tab_or_newline);
    std::string rest = std::move(acc.buffer);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    acc.buffer.clear();
    if (!has_text) return std::vector<StreamItem>{};
    return parse_block(rest);
}

void apply_stream_item(StreamAccumulator& acc, StreamItem item) {
    switch (item.kind) {
        case StreamItem::Kind::Content:
            // Blank text is still added to the content but does not count as visible, so a leading
            // newline does not end the wait for the first real text.
            if (!core::trim_unicode_whitespace(item.text).empty()) acc.saw_visible_content = true;
            acc.content += item.text;
            break;
        case StreamItem::Kind::Reasoning:
            // Created on the first piece, so a reply without reasoning stays distinct from one
            // with empty reasoning.
            if (!acc.reasoning) acc.reasoning.emplace();
            *acc.reasoning += item.text;
            break;
        case StreamItem::Kind::FinishReason: acc.finish_reason = std::move(item.text); break;
        case StreamItem::Kind::Model: acc.model = std::move(item.text); break;
        // The latest counts replace the earlier ones; they are not added up.
        case StreamItem::Kind::Usage: acc.usage = item.usage; break;
        case StreamItem::Kind::Done: acc.done = true; break;
    }
}

// Makes one attempt and blocks until it ends. The caller gets a reply with visible text or an
// error; text received before a failure is not returned.
std::expected<ChatCompletionReply, LlmGatewayError> stream_fast_line_completion(const StreamCompletionRequest& request,
                                                                                const core::CancelToken& cancel) {
    const StreamDeadlineClock& clock = request.clock ? *request.clock : steady_stream_deadline_clock();
    const LlmProviderProfile& profile = request.profile;
    if (core::trim_unicode_whitespace(profile.endpoint).empty())
        return std::unexpected(new_llm_gateway_error(LlmErrorKind::ProviderSchema, "LLM endpoint 未配置"));
    const auto family = request.request_profile.family;
    // These families describe servers without a known vendor shape, so their box profiles are
    // refreshed. The body below still uses the profile that came with the request.
    if (family == LlmVendorFamily::CustomCompat || family == LlmVendorFamily::LocalOpenAiCompat ||
        family == LlmVendorFamily::UnknownOpenAiCompat)
        agent_models::spawn_box_profile_refresh();

    std::string body = stream_completion_body_text(request);
    const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(request.first_content_deadline);
    // A configured 0 becomes one second, so the client is not built with a zero time limit.
    const std::uint64_t secs = profile.timeout_secs == 0 ? 1 : profile.timeout_secs;
    // Connecting may use up the whole first-content deadline, but at least 1 ms, so a zero or
    // negative deadline does not reach the client as such.
    auto client = core::http_client_builder_for_url(profile.endpoint)
                      .timeout(std::chrono::seconds(secs))
                      .connect_timeout(std::max(first, std::chrono::milliseconds(1)))
                      .build();
    if (!client) return std::unexpected(new_llm_gateway_error(LlmErrorKind::Network, client.error().text()));
    auto req =
        core::HttpRequest::make("POST", core::trim_copy(profile.endpoint, core::is_ascii_whitespace), std::move(body));
    req.header("Content-Type", "application/json");
    auto authorized = request.ready_credential ? authorize_llm_request(req, profile, *request.ready_credential)
                                               : authorize_llm_request(req, profile);
    if (!authorized)
        return std::unexpected(new_llm_gateway_error(LlmErrorKind::Auth, authorized.error()));

    // The deadline of the current phase cancels the transfer when it passes.
    const auto shared_watch = std::make_shared<DeadlineWatch>();
    DeadlineWatch& watch = *shared_watch;
    // Taken after the body is built and the request authorized, so the time spent on those is not
    // charged to the first-content deadline.
    const auto start = clock.now();
    watch.deadline = start + request.first_content_deadline;
    // The cancels below go to this child, not to the token the caller handed in.
    core::CancelToken transfer = cancel.child();
    // Changed under the watch's lock by the callbacks, and read without it once send has returned
    // and they no longer run.
    StreamAccumulator acc;
    // On the steady clock the process's timer queue watches; a caller's own
    // clock (tests) gets a thread that waits on it, each wait lasting until
    // the phase or the deadline moves (one that ends with neither moved is
    // the phase's miss).
    const bool steady = &clock == &steady_stream_deadline_clock();
    std::thread watchdog;
    if (steady) {
        // arm_deadline_look expects the lock; it also keeps a look that is due at once from
        // running before the timer id is stored.
        std::lock_guard<std::mutex> g(watch.mu);
        arm_deadline_look(shared_watch, transfer);
    } else {
        // The last seen phase and deadline are copied before the thread starts, so a change made
        // before its first wait is still noticed. The clock is captured by reference, which the
        // join below makes valid.
        watchdog = std::thread([shared_watch, transfer, &clock, seen_phase = Phase::Head,
                                seen_deadline = watch.deadline]() mutable {
            DeadlineWatch& watch = *shared_watch;
            std::unique_lock<std::mutex> lk(watch.mu);
            while (!watch.finished) {
                const bool moved = clock.wait_until(lk, watch.cv, watch.deadline, [&] {
                    return watch.finished || watch.phase != seen_phase || watch.deadline != seen_deadline;
                });
                if (!moved) {
                    miss_deadline(lk, watch, transfer);
                    return;
                }
                seen_phase = watch.phase;
                seen_deadline = watch.deadline;
            }
        });
    }

    // A head in time leaves the first-content deadline running for the text.
    req.on_response_head = [&](int, const core::HttpHeaders&) {
        std::lock_guard<std::mutex> g(watch.mu);
        // Moves forward from Head alone, so it cannot undo a later phase. The deadline stays as it
        // is.
        if (watch.phase == Phase::Head) watch.phase = Phase::BeforeVisible;
        watch.cv.notify_all();
    };
    req.on_body_chunk = [&](std::string_view chunk, const core::HttpHeaders&) {
        std::lock_guard<std::mutex> g(watch.mu);
        // Chunks can still arrive after a cancel; nothing more may be added once the outcome is
        // settled.
        if (watch.missed || watch.parse_error || acc.done) return;
        auto items = split_stream_events(acc, chunk);
        if (!items) {
            watch.parse_error = items.error();
            transfer.cancel();
            return;
        }
        for (auto& i : *items) {
            apply_stream_item(acc, std::move(i));
            // Items behind the end marker are ignored.
            if (acc.done) break;
        }
        if (acc.done) {
            transfer.cancel();  // the rest of the body is not needed
            return;
        }
        // This stays true after the first visible text, so later chunks renew the deadline even if
        // they bring just reasoning. Before that, reasoning alone does not extend the wait.
        if (acc.saw_visible_content) {
            watch.phase = Phase::AfterVisible;
            // The new deadline can be the earlier one. With 10 s for the first text and 3 s
            // between chunks, text at second 4 moves it from 10 to 7, and the look pending for 10
            // would come too late.
            watch.deadline = clock.now() + request.next_chunk_deadline;
            // A later deadline is seen when the pending look is due.
            if (steady && watch.deadline < watch.checked_at) arm_deadline_look(shared_watch, transfer);
        } else {
            watch.phase = Phase::BeforeVisible;
        }
        watch.cv.notify_all();
    };

    // Runs the callbacks above while it waits. It returns when the body ends, on a transport
    // error, or after one of the cancels.
    auto response = client->send(req, transfer);
    Phase ended_in = Phase::Head;
    bool deadline_passed = false;
    std::uint64_t timer = 0;
    {
        std::lock_guard<std::mutex> g(watch.mu);
        watch.finished = true;
        ended_in = watch.phase;
        // Read together with the phase and before stopping the watch, so a transport timeout is
        // judged by the moment the transfer ended.
        deadline_passed = clock.now() >= watch.deadline;
        timer = watch.timer;
        watch.cv.notify_all();
    }
    // Outside the lock: a look that runs now takes it, and the cancel waits
    // for that look to end. An earlier look still pending only finds the
    // transfer finished.
    if (steady) {
        core::TimerQueue::shared().cancel(timer);
    } else {
        watchdog.join();
    }

    // Recorded causes come first: a parse error or a missed deadline cancelled the transfer, so
    // the response would merely report the cancel.
    if (watch.parse_error) return std::unexpected(*watch.parse_error);
    if (watch.missed) return std::unexpected(new_llm_gateway_error(LlmErrorKind::Timeout, *watch.missed));
    // After the end marker the function cancels the transfer itself, so a failed response is
    // expected then and the collected text counts.
    if (!response && !acc.done)
        return std::unexpected(detail::fast_line_transfer_error(response.error(), ended_in, deadline_passed));
    if (response && (response->status < 200 || response->status > 299))
        return std::unexpected(error_from_http_status(response->status, detail::lossy_utf8(response->body)));

    // A stream that closes without the end marker is accepted; what is left in the buffer is read
    // as a last event.
    if (!acc.done) {
        auto rest = flush_stream_events(acc);
        if (!rest) return std::unexpected(rest.error());
        for (auto& i : *rest) apply_stream_item(acc, std::move(i));
    }
    if (!acc.saw_visible_content || core::trim_unicode_whitespace(acc.content).empty()) {
        // With a 10 s deadline, a stream that ends empty after 2 s is a malformed answer, while
        // one that ends empty after 11 s counts as a timeout.
        const bool early = clock.now() - start < request.first_content_deadline;
        return std::unexpected(new_llm_gateway_error(early ? LlmErrorKind::ResponseFormat : LlmErrorKind::Timeout,
                                                     "快线流结束前未收到有效正文"));
    }
    ChatCompletionReply reply;
    reply.usage = acc.usage;
    reply.content = std::move(acc.content);
    reply.reasoning = std::move(acc.reasoning);
    reply.finish_reason = std::move(acc.finish_reason);
    reply.model = std::move(acc.model);
    // Needs the filled reply, since it compares the requested thinking setting with what came
    // back; the reply itself is returned either way.
    log_thinking_off_violation(request.thinking, request.request_profile, reply);
    return reply;
}

}  // namespace qm::llm_gateway
