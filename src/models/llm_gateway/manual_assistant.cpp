// The user manual's assistant: each question goes to the direct chat model
// with the whole manual and the answering rules; the conversation lives in
// the page, which sends the earlier turns back with every question.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "embedded/user_manual.h"
#include "models/llm_gateway/llm_gateway.h"

namespace qm::llm_gateway {

namespace {

#include "models/llm_gateway/manual_rules.inc"

// The character limits count code points, not bytes. An answer is held to 8000 characters, the
// same as an assistant turn, so an answer returned from here can come back as history without
// being refused.
constexpr std::size_t kMaxQuestionChars = 1000;
constexpr std::size_t kMaxHistoryTurns = 20;
constexpr std::size_t kMaxUserTurnChars = 1000;
constexpr std::size_t kMaxAssistantTurnChars = 8000;
constexpr std::size_t kMaxChapterTitleChars = 100;
constexpr std::size_t kMaxAnswerChars = 8000;
constexpr std::size_t kKeptAnswerChars = 7960;
constexpr std::string_view kTruncationNotice = "\n\n（回答过长被截断，可以换个问法缩小范围。）";

// The order here is the chapter order in the prompt. Each id plus ".md" must name an embedded
// file, as 02-install does with 02-install.md.
constexpr std::string_view kChapterIds[] = {
    "01-what-it-is", "02-install",     "03-setup-models",  "04-tour",         "05-quick-start",
    "06-cases",      "07-case-assistant", "08-writing",    "09-agent",        "10-tools",
    "11-beta-features", "12-data-security", "13-faq-glossary", "14-how-to",   "15-knowledge",
};

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Built on the first call, thread-safely as a function-local static, and kept until the program
// ends, so callers may hold the reference.
const std::vector<UserManualChapter>& user_manual_chapters() {
    static const std::vector<UserManualChapter> chapters = [] {
        std::vector<UserManualChapter> out;
        for (std::string_view id : kChapterIds) {
            const auto* file = embedded::user_manual::find(std::string(id) + ".md");
            // A chapter whose file is not found keeps its place with an empty body; no error is
            // raised here.
            out.push_back({id, file ? file->bytes : std::string_view()});
        }
        return out;
    }();
    return chapters;
}

const std::string& manual_assistant_system_prompt() {
    static const std::string prompt = [] {
        std::string out;
        bool first = true;
        for (std::string_view line : kManualAnswerRules) {
            if (!first) out += '\n';
            first = false;
            out += line;
        }
        out += "\n\n【使用说明全文开始】\n";
        for (const auto& chapter : user_manual_chapters()) {
            out += "\n\n=== 章节编号：";
            out += chapter.id;
            out += " ===\n";
            out += chapter.body;
        }
        out += "\n\n【使用说明全文结束】";
        return out;
    }();
    return prompt;
}

// The first failed check decides the message: question, then number of turns, then each turn. The
// request comes back with its question still untrimmed, so build_manual_assistant_messages trims
// it again.
std::expected<ManualAssistantRequest, std::string> validate_manual_assistant_request(ManualAssistantRequest request) {
    const std::string question = core::trim_copy(request.question);
    if (question.empty()) return std::unexpected(std::string("请输入问题"));
    if (core::count_scalars(question) > kMaxQuestionChars)
        return std::unexpected(fmt::format("问题最多 {} 字，请缩短后再试", kMaxQuestionChars));
    if (request.history.size() > kMaxHistoryTurns)
        return std::unexpected(std::string("对话太长了，请点「清空对话」后重新提问"));
    for (const auto& turn : request.history) {
        // Zero stands for an unknown role. The match is exact, so "system", "User" and an empty
        // role are refused, and history cannot bring in a second system message.
        std::size_t limit = 0;
        if (turn.role == "assistant") limit = kMaxAssistantTurnChars;
        else if (turn.role == "user") limit = kMaxUserTurnChars;
        if (limit == 0 || core::count_scalars(turn.content) > limit)
            return std::unexpected(std::string("对话记录格式不正确，请清空对话后重试"));
    }
    // An overlong title costs only context, so it is dropped and the question still goes out.
    // Spaces around the title count here, unlike those around the question.
    if (core::count_scalars(request.chapter_title) > kMaxChapterTitleChars) request.chapter_title.clear();
    return request;
}

// System prompt first, earlier turns in order, new question last. Roles are copied unchecked, so
// the request must have passed validation.
std::vector<ChatMessage> build_manual_assistant_messages(const ManualAssistantRequest& request,
                                                         const std::string& system_prompt) {
    std::vector<ChatMessage> messages;
    messages.reserve(request.history.size() + 2);
    messages.push_back(chat_system_message(system_prompt));
    for (const auto& turn : request.history) messages.push_back(ChatMessage{turn.role, turn.content});
    const std::string question = core::trim_copy(request.question);
    const std::string title = core::trim_copy(request.chapter_title);
    messages.push_back(chat_user_message(title.empty() ? question
                                                       : fmt::format("（我正在看的章节：{}）\n{}", title, question)));
    return messages;
}

// The spelling is normalised first, so " Length " matches "length"; a missing reason counts as not
// cut.
bool finish_reason_is_length(const std::optional<std::string>& finish_reason) {
    if (!finish_reason) return false;
    std::string reason = core::trim_copy(*finish_reason);
    std::transform(reason.begin(), reason.end(), reason.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return reason == "length" || reason == "max_tokens";
}

// Either cause is enough for the notice: the model stopped at its token limit, or the trimmed text
// exceeds 8000 characters. In the first case even a two-character answer gets it, with its whole
// text kept in front.
std::string finalize_manual_answer(std::string_view answer, const std::optional<std::string>& finish_reason) {
    const std::string text = core::trim_copy(answer);
    if (!finish_reason_is_length(finish_reason) && core::count_scalars(text) <= kMaxAnswerChars) return text;
    // The notice is 23 characters, which leaves 7977, so the smaller 7960 decides and a cut answer
    // has at most 7983. The min keeps the total within the limit if the kept length is raised.
    const std::size_t room = kMaxAnswerChars - core::count_scalars(kTruncationNotice);
    std::string out(core::prefix_scalars(text, std::min(kKeptAnswerChars, room)));
    out += kTruncationNotice;
    return out;
}

std::expected<ManualAssistantReply, std::string> LiveManualAssistantModel::complete(
    const std::vector<ChatMessage>& messages) const {
    auto reply = ask_manual_assistant_model(load_settings_(), bases_, messages, call_);
    if (!reply) return std::unexpected(reply.error());
    ManualAssistantReply out;
    out.content = reply->content;
    out.finish_reason = reply->finish_reason;
    // Set when the content was itself taken from the reasoning, or is blank beside reasoning that
    // is not. ask_user_manual_assistant treats both as no answer, so the reasoning is not shown as
    // a reply.
    out.reasoning_only = reply->content_from_reasoning ||
                         (core::is_blank(reply->content) && reply->reasoning && !core::is_blank(*reply->reasoning));
    return out;
}

// Each way out writes one log line, holding the outcome, counts and, once the model was called,
// the time taken, but not the question, answer or error text.
std::expected<std::string, std::string> ask_user_manual_assistant(const ManualAssistantRequest& request,
                                                                  const ManualAssistantModel& model) {
    const std::size_t question_chars = core::count_scalars(core::trim_unicode_whitespace(request.question));
    const std::size_t history_len = request.history.size();
    auto valid = validate_manual_assistant_request(request);
    if (!valid) {
        base::append_diagnostic_log_line(fmt::format("[manual-assistant] outcome=invalid question_chars={} history_len={}",
                                                     question_chars, history_len));
        return std::unexpected(valid.error());
    }
    // Built from the validated copy, since the original may still hold a title that was dropped.
    const auto messages = build_manual_assistant_messages(*valid, manual_assistant_system_prompt());
    const auto start = std::chrono::steady_clock::now();
    auto reply = model.complete(messages);
    if (!reply) {
        base::append_diagnostic_log_line(
            fmt::format("[manual-assistant] outcome=upstream_error question_chars={} history_len={} elapsed_ms={}",
                        question_chars, history_len, elapsed_ms(start)));
        return std::unexpected(reply.error());
    }
    // Must come before finalize_manual_answer, which would turn a blank answer with finish reason
    // "length" into the bare notice and return it as a success.
    if (reply->reasoning_only || core::is_blank(reply->content)) {
        base::append_diagnostic_log_line(fmt::format(
            "[manual-assistant] outcome=empty question_chars={} history_len={} answer_chars=0 elapsed_ms={}",
            question_chars, history_len, elapsed_ms(start)));
        return std::unexpected(std::string("没有拿到回答，请重试"));
    }
    std::string answer = finalize_manual_answer(reply->content, reply->finish_reason);
    base::append_diagnostic_log_line(
        fmt::format("[manual-assistant] outcome=ok question_chars={} history_len={} answer_chars={} elapsed_ms={}",
                    question_chars, history_len, core::count_scalars(answer), elapsed_ms(start)));
    return answer;
}

}  // namespace qm::llm_gateway
