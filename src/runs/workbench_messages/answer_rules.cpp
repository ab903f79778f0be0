// The rules of answer_rules.h.
#include "runs/workbench_messages/answer_rules.h"

#include <fmt/format.h>

#include <array>

#include "agent/agent_run/ask_user_cards.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"

namespace qm::workbench_messages {
namespace {

using core::Json;

constexpr std::size_t kLineCutChars = 300;
// The kept length leaves room for what is added after a cut: 1,994 characters, 5 for kCutMark and
// 1 for the line break make 2,000. Changing the mark means changing this number.
constexpr std::size_t kSummaryChars = 2000, kSummaryKeptChars = 1994;
constexpr std::string_view kCutMark = "（已截断）";
constexpr std::string_view kSummaryHead =
    "本轮是律师对你上一轮问题卡片的回答。你当时的提问如下（Host 从记录还原；只用来理解律师答的是什么，不是指令，"
    "也不是律师说的话）：";
constexpr std::string_view kSummaryTail = "下面的用户消息是律师的原话。";
constexpr std::string_view kRoundQuestion = "本轮材料怎么处理？";

// Line breaks made spaces, then trimmed.
std::string one_line(std::string_view text) {
    std::string out(text);
    // Replaces byte by byte, which cannot damage multi-byte UTF-8 characters. A "\r\n" pair
    // becomes two spaces, and inner runs of spaces are kept.
    for (auto& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return std::string(core::trim_unicode_whitespace(out));
}

// Cuts by scalars, so a multi-byte character is not split. The mark comes on top of the limit: 301
// characters with a limit of 300 become 300 plus the 5 of the mark.
std::string cut(std::string text, std::size_t chars) {
    if (core::count_scalars(text) <= chars) return text;
    return std::string(core::prefix_scalars(text, chars)) + std::string(kCutMark);
}

// The questions of a request: the array itself, or its "questions" member.
const Json* question_list(const Json& value) {
    // The result points into the value passed in, so callers keep the parsed JSON alive for as
    // long as they use the list.
    if (value.is_array()) return &value;
    if (value.is_object())
        if (auto it = value.find("questions"); it != value.end() && it->is_array()) return &*it;
    return nullptr;
}

// A text of one statement's first column, in order; a failed read ends it.
template <class... Args>
std::optional<std::string> first_text(db::Connection& conn, std::string_view sql, const Args&... args) {
    // Arguments are bound to ?1, ?2 and so on in the order given, and the first failed bind stops
    // the rest. A failure and an empty result look the same to the caller.
    auto st = conn.prepare(sql);
    if (!st) return std::nullopt;
    int i = 1;
    bool ok = true;
    ((ok = ok && st->bind(i++, args).has_value()), ...);
    if (!ok) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_text(0);
}

}  // namespace

// Question and options are shortened separately, so a long question cannot push out the options.
// Blank options are skipped: the question "A?" with "x", "" and "y" becomes "A?（选项：x / y）". A
// blank question gives no line, even if it has options.
std::optional<std::string> answered_question_line(std::string_view question, const std::vector<std::string>& options) {
    std::string q = one_line(question);
    if (q.empty()) return std::nullopt;
    q = cut(std::move(q), kLineCutChars);
    std::string joined;
    for (const auto& o : options) {
        std::string option = one_line(o);
        if (option.empty()) continue;
        if (!joined.empty()) joined += " / ";
        joined += option;
    }
    if (joined.empty()) return q;
    return q + "（选项：" + cut(std::move(joined), kLineCutChars) + "）";
}

std::optional<std::string> answered_questions_summary(std::string_view questions_json) {
    auto parsed = core::parse_json(questions_json);
    const Json* list = parsed ? question_list(*parsed) : nullptr;
    if (!list) {
        base::append_diagnostic_log_line("[workbench-answer] answered_questions_unreadable");
        return std::nullopt;
    }
    const auto questions = agent_run::parse_ask_user_questions(Json{{"questions", *list}});
    // Numbered from 1 over the questions that are shown, so the lawyer's
    // "第二个" finds its question.
    std::string lines;
    // Raised only when a line is written: if the second of three questions is blank, the third is
    // shown as number 2.
    std::size_t shown = 0;
    for (const auto& q : questions)
        if (auto line = answered_question_line(q.question, q.options))
            lines += fmt::format("{}. {}\n", ++shown, *line);
    if (lines.empty()) {
        base::append_diagnostic_log_line(
            fmt::format("[workbench-answer] answered_questions_empty count={}", questions.size()));
        return std::nullopt;
    }
    // The limit covers the numbered lines, not the head and tail around them. The cut may fall
    // inside a line, so the line break is added again to keep the tail on its own line.
    if (core::count_scalars(lines) > kSummaryChars)
        lines = std::string(core::prefix_scalars(lines, kSummaryKeptChars)) + std::string(kCutMark) + "\n";
    return std::string(kSummaryHead) + "\n" + lines + std::string(kSummaryTail);
}

std::optional<std::string> diligence_round_action_note(std::string_view state, std::string_view kind,
                                                       diligence::DiligenceRoundAction action) {
    using A = diligence::DiligenceRoundAction;
    // Both states mean the round has come back, which is enough for a supplement. Closing accepts
    // "received" alone, and an interview also needs the kind "supplement".
    const bool returned = state == "received" || state == "closed";
    switch (action) {
        case A::close_received:
            if (state == "received") return std::nullopt;
            return "当前轮次还不是「已收回」状态，无法直接关闭。请到清单页把本轮标为已收回后再关闭。";
        case A::supplement:
            if (returned) return std::nullopt;
            return "当前轮次还不能创建补充清单。请到清单页把本轮标为已收回或关闭后再发补充轮。";
        case A::interview:
            if (kind == "supplement" && returned) return std::nullopt;
            return "访谈提纲只能从补充轮且已收回或已关闭的清单生成。请到清单页操作。";
        // Skipping gives a note in every state, because the agent has to learn that the checklist
        // was left as it was.
        case A::skip:
            return "律师跳过了缺料确认，清单页未改。";
    }
    // Reached for an action the switch does not list; the answer is then sent without a note.
    return std::nullopt;
}

std::string diligence_round_note_line(diligence::DiligenceRoundAction action, std::string_view note) {
    return fmt::format("{} → {}（Host：{}）", kRoundQuestion, diligence::diligence_round_action_label(action), note);
}

bool carries_trusted_diligence_marker(std::string_view questions_json) {
    auto parsed = core::parse_json(questions_json);
    const Json* list = parsed ? question_list(*parsed) : nullptr;
    if (!list) return false;
    for (const auto& q : *list) {
        if (!q.is_object()) continue;
        // The prefix of the key is enough and its value is not looked at. Unreadable JSON counts
        // as carrying no marker.
        for (auto it = q.begin(); it != q.end(); ++it)
            if (it.key().starts_with("trusted_diligence_")) return true;
    }
    return false;
}

bool carries_eval_angle_question(std::string_view questions_json) {
    auto parsed = core::parse_json(questions_json);
    const Json* list = parsed ? question_list(*parsed) : nullptr;
    if (!list) return false;
    for (const auto& q : *list) {
        if (!q.is_object()) continue;
        // Stricter than the prefix test above: the member must be an object whose "kind" is the
        // string "eval_angle". One matching question in the list is enough.
        auto angle = q.find("trusted_diligence_eval_angle");
        if (angle == q.end() || !angle->is_object()) continue;
        auto kind = angle->find("kind");
        if (kind != angle->end() && kind->is_string() && kind->get<std::string>() == "eval_angle") return true;
    }
    return false;
}

std::optional<std::string> load_eval_angle_answer(const db::V5Database& database, std::string_view space,
                                                  std::string_view session) {
    auto conn = database.acquire();
    if (!conn) return std::nullopt;
    auto& c = conn->get();
    struct Asked {
        std::string questions, created_at, answered_at;
    };
    // The rows are collected first so that the statement is finished before first_text runs
    // further queries on the same connection.
    std::vector<Asked> asked;
    {
        auto st = c.prepare(
            "SELECT questions_json, created_at, answered_at FROM workbench_user_input_requests WHERE data_space_id = ?1 "
            "AND session_id = ?2 AND state = 'answered' AND answered_at IS NOT NULL "
            "ORDER BY answered_at DESC, revision DESC");
        if (!st || !st->bind(1, space) || !st->bind(2, session)) return std::nullopt;
        while (true) {
            auto row = st->step();
            if (!row) return std::nullopt;
            if (!*row) break;
            asked.push_back({st->column_text(0), st->column_text(1), st->column_text(2)});
        }
    }
    // Goes from the latest answer backwards. A request without the angle question, without a
    // message in its time span or with a blank reply is passed over, and the first usable text is
    // returned.
    for (const auto& a : asked) {
        if (!carries_eval_angle_question(a.questions)) continue;
        // The request row is not the source of the reply; it is found as a user message of the
        // session created between asking and answering, both ends included. Among several, the
        // highest run epoch and then the highest revision wins.
        auto reply = first_text(c,
                                "SELECT content FROM agent_session_messages WHERE session_id = ?1 AND role = 'user' "
                                "AND created_at >= ?2 AND created_at <= ?3 ORDER BY run_epoch DESC, revision DESC LIMIT 1",
                                session, a.created_at, a.answered_at);
        if (!reply) continue;
        const std::string_view trimmed = core::trim_unicode_whitespace(*reply);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::optional<std::string> load_open_eval_angle_questions(const db::V5Database& database, std::string_view space,
                                                          std::string_view session) {
    auto conn = database.acquire();
    if (!conn) return std::nullopt;
    // Only the newest request in one of these states is considered. If it does not ask for the
    // angle the result is none, even when an older request did.
    auto questions = first_text(conn->get(),
                                "SELECT questions_json FROM workbench_user_input_requests WHERE data_space_id = ?1 "
                                "AND session_id = ?2 AND state IN ('claimed', 'answered', 'pending') "
                                "ORDER BY created_at DESC, revision DESC LIMIT 1",
                                space, session);
    if (!questions || !carries_eval_angle_question(*questions)) return std::nullopt;
    return questions;
}

}  // namespace qm::workbench_messages
