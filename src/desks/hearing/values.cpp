/*
 * Checks and normalises text for the hearing code, reads stored JSON leniently, and maps codes to
 * Chinese display text. Limits are counted in Unicode scalars, not bytes, so a Chinese character
 * counts as one. Functions returning HearingResult tell the caller why input was refused; those
 * returning an optional or a list fold bad input into "nothing". No state is shared between calls,
 * and the one side effect is a log line in is_later.
 */
#include "desks/hearing/values.h"

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_member.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::hearing {

namespace {

// Works on decoded scalars because bytes 0x80 to 0x9F also occur inside ordinary characters: "…"
// is E2 80 A6, and a byte scan would take its 80 for a control. Tab and line feed count as
// controls.
bool has_control_character(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        const char32_t c = step.scalar;
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
        // A zero-length step still moves one byte, so the loop ends on any input.
        pos += step.length == 0 ? 1 : step.length;
    }
    return false;
}

HearingError invalid() { return hearing_error(HearingErrorKind::invalid_input); }

}  // namespace

// Trimming comes first, so "a\n" becomes "a", while "a\nb" still holds a control character and
// gives none.
std::optional<std::string> clean_single_line_text(std::string_view text) {
    const auto trimmed = core::trim_unicode_whitespace(text);
    if (trimmed.empty() || has_control_character(trimmed)) return std::nullopt;
    return std::string(trimmed);
}

// Returns the text untrimmed. Line breaks are allowed, unlike in clean_single_line_text; blank
// text and NUL bytes are refused.
HearingResult<std::string> check_turn_text(std::string_view text) {
    if (core::is_blank(text) || text.find('\0') != std::string_view::npos) return std::unexpected(invalid());
    return std::string(text);
}

// Blank instructions mean none and are no error. The limit applies after trimming, so surrounding
// whitespace does not count towards it.
HearingResult<std::optional<std::string>> normalize_prep_instructions(const std::optional<std::string>& instructions) {
    if (!instructions) return std::optional<std::string>();
    const auto trimmed = core::trim_unicode_whitespace(*instructions);
    if (trimmed.empty()) return std::optional<std::string>();
    if (core::count_scalars(trimmed) > kPrepInstructionsMaxChars)
        return std::unexpected(hearing_error(HearingErrorKind::prep_instructions_too_long));
    return std::optional<std::string>(std::string(trimmed));
}

// Neither trims nor refuses blank text, so an empty note is accepted and whitespace counts towards
// the limit.
HearingResult<std::string> check_prep_note(std::string_view content) {
    if (core::count_scalars(content) > kPrepNoteMaxChars)
        return std::unexpected(hearing_error(HearingErrorKind::prep_note_too_long));
    return std::string(content);
}

// Unlike instructions, a blank edit is an error, so it cannot pass for an empty pack.
HearingResult<std::string> normalize_prep_pack_edit(std::string_view content) {
    const auto trimmed = core::trim_unicode_whitespace(content);
    if (trimmed.empty()) return std::unexpected(invalid());
    if (core::count_scalars(trimmed) > kPrepPackMaxChars)
        return std::unexpected(hearing_error(HearingErrorKind::prep_pack_too_long));
    return std::string(trimmed);
}

std::optional<std::string> instructions_preview(const std::optional<std::string>& instructions) {
    if (!instructions) return std::nullopt;
    const auto trimmed = core::trim_unicode_whitespace(*instructions);
    if (trimmed.empty()) return std::nullopt;
    // Cuts after 30 scalars, which may be 90 bytes of Chinese text, so no character is split.
    return std::string(core::prefix_scalars(trimmed, 30));
}

std::vector<std::string> parse_referenced_session_ids(const std::optional<std::string>& stored) {
    std::vector<std::string> out;
    if (!stored || core::is_blank(*stored)) return out;
    auto parsed = core::parse_json(*stored);
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& item : *parsed) {
        // All or nothing: ["a", 5] gives an empty list, not "a" alone.
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::optional<std::string> optional_json_trimmed_str(const core::Json* value, std::string_view key) {
    if (value == nullptr) return std::nullopt;
    return core::json_trimmed_text_member(*value, key);
}

// Missing text and text that does not parse both give none; the text "null" gives a present JSON
// null.
std::optional<core::Json> optional_json_value(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = core::parse_json(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

bool is_later(std::string_view a, std::string_view b) {
    const auto ta = core::parse_rfc3339(a);
    const auto tb = core::parse_rfc3339(b);
    // Compares instants, not text: 10:00+08:00 is 02:00Z and so not later than 03:00Z on the same
    // day, though it sorts after it as text. Equal instants give false. If either side does not
    // parse, the text order decides.
    if (ta && tb) return *ta > *tb;
    base::append_diagnostic_log_line("[hearing] prep_pack status timestamp unparsable; lexical fallback");
    return a > b;
}

// The returned view points at string literals, so it outlives the call and the error_code passed
// in.
std::string_view slow_job_error_message(const std::optional<std::string>& error_code) {
    struct Row {
        std::string_view code, message;
    };
    static constexpr Row kRows[] = {
        {"session_gone", "本次开庭已结束，不再生成。"},
        {"session_ended", "本次开庭已结束，不再生成。"},
        {"runtime_not_pi", "AI 运行环境暂不可用，请到设置里检查模型配置后重试。"},
        {"runtime_unavailable", "AI 运行环境暂不可用，请到设置里检查模型配置后重试。"},
        {"settings_unavailable", "读不到 AI 设置，请到设置里检查后重试。"},
        {"workspace_unavailable", "本案的工作区暂不可用；请先在案件里打开一次案件助手，再回来备庭。"},
        {"protocol_failed", "模型返回的格式不合规，本次结果作废。请重试。"},
        {"evidence_required", "没能读到本案材料，本次结果作废。请确认材料已识别后再试。"},
        {"prep_pack_content_length", "备庭包内容不完整，本次结果作废。请重试。"},
        {"prep_pack_missing_heading", "备庭包内容不完整，本次结果作废。请重试。"},
        {"evidence_qa_sources", "答题格式不合规，本次结果作废。请重试。"},
        {"evidence_qa_answer_length", "答题格式不合规，本次结果作废。请重试。"},
        {"rebuttal_sources", "反驳格式不合规，本次结果作废。请重试。"},
        {"rebuttal_point_id", "反驳格式不合规，本次结果作废。请重试。"},
        {"rebuttal_item_count", "反驳格式不合规，本次结果作废。请重试。"},
        {"rebuttal_text_length", "反驳格式不合规，本次结果作废。请重试。"},
        {"debate_issue_count", "辩论要点格式不合规，本次结果作废。请重试。"},
        {"debate_issue_text_length", "辩论要点格式不合规，本次结果作废。请重试。"},
        {"debate_points_count", "辩论要点格式不合规，本次结果作废。请重试。"},
        {"debate_point_length", "辩论要点格式不合规，本次结果作废。请重试。"},
        {"debate_closing_length", "辩论要点格式不合规，本次结果作废。请重试。"},
        {"worker_restart_interrupted", "上一次生成被打断，已重新排队。"},
        {"worker_restart_retry_exhausted", "上一次生成反复中断，已停止。请点重试。"},
    };
    if (error_code) {
        for (const Row& row : kRows)
            if (row.code == *error_code) return row.message;
    }
    // Reached both without a code and with one the table does not list, so callers get a message
    // in either case.
    return "生成失败，请重试。";
}

// Tests the shape, not membership in the table above: "debate_points_count" passes, "Debate-1"
// fails on the capital and the hyphen.
bool is_job_error_code(std::string_view code) {
    if (code.empty() || code.size() > 64) return false;
    return std::all_of(code.begin(), code.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::size_t trimmed_char_count(std::string_view text) { return core::count_scalars(core::trim_unicode_whitespace(text)); }

}  // namespace qm::hearing

namespace qm::hearing {

// Gives equal documents the same member order before they become text: {"b":1,"a":{"d":2,"c":3}}
// turns into {"a":{"c":3,"d":2},"b":1}. Arrays keep their order, since position carries meaning
// there, but objects inside them are sorted too.
core::Json canonical_json_value(const core::Json& value) {
    if (value.is_array()) {
        core::Json out = core::Json::array();
        for (const auto& item : value) out.push_back(canonical_json_value(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::pair<std::string, const core::Json*>> members;
    // Holds pointers into value to avoid copying subtrees before the sort; value stays unchanged
    // throughout, so they remain valid.
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    core::Json out = core::Json::object();
    for (const auto& [key, member] : members) out[key] = canonical_json_value(*member);
    return out;
}

// The codes must match exactly. An unknown one gives none, which leaves the choice of fallback to
// the caller.
std::optional<std::string_view> stage_label_of(std::string_view code) {
    if (code == "pleading") return "诉辩";
    if (code == "issues") return "争议焦点";
    if (code == "evidence") return "举证质证";
    if (code == "inquiry") return "法庭询问";
    if (code == "debate") return "法庭辩论";
    if (code == "closing") return "最后陈述·调解";
    return std::nullopt;
}

}  // namespace qm::hearing
