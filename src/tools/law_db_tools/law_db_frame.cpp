/*
 * Holds the steps that the law-database tools run before and after their own queries. Argument
 * readers turn JSON into typed values or an invalid-arguments error, and the error functions turn
 * a LawDbError into advice for the model while logging the cause. name_status_fields writes the
 * outcome of a name lookup into a result and tells the caller whether a fallback lookup makes
 * sense. A finished payload goes through law_db_envelope and then finish_law_db_output. Nothing
 * here keeps state between calls.
 */
#include "tools/law_db_tools/law_db_frame.h"

#include <limits>

#include "tools/law_tools/article_numerals.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_member.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "law/law_db/parsers.h"
#include "law/law_source/name_forms.h"

namespace qm::law_db_tools {

namespace {

// Replaces each "{}" with the next value, left to right. Inserted text is not scanned again, so
// braces inside a law name or error text stay as they are. Once the values run out, further "{}"
// are copied literally: "{}/{}" with the single value "a" gives "a/{}".
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    auto value = values.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && value != values.end()) {
            out += *value++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// These codes lead to advice to retry with a narrower query; other coded errors lead to advice to
// switch source.
bool is_busy_code(std::string_view code) { return code == "busy" || code == "too_many_concurrent" || code == "timeout"; }

}  // namespace

std::string_view source_label(const law_source::LawSource& source) { return source.is_local() ? kLocalLabel : kNasLabel; }

LibraryVersion library_version(const law_source::LawSource& source) {
    // The variant held in `handle` must agree with is_local(), because std::get throws on the
    // wrong alternative. The values are returned as copies, so they stay usable after the source
    // is closed.
    const law_db::LawDbInfo& info = source.is_local() ? std::get<law_db::LawDbHandle>(source.handle)->info
                                                      : std::get<law_source::NasLawClient>(source.handle).info;
    return {info.corpus_version, info.data_cutoff, info.snapshot_date};
}

ToolResult<void> ensure_law_db_tool_scope(const ToolCallContext& context) {
    // A call that carries a case_id belongs to a case workspace and is refused; the tools call
    // this before reading arguments.
    if (context.case_id) return std::unexpected(HostToolError::internal("本机法条库工具只在写文书工作区可用，不进案件场景"));
    return {};
}

ToolResult<std::string> required_text_arg(const Json& args, std::string_view key, std::size_t max_chars) {
    const Json* v = core::json_member(args, key);
    // A missing key, a value that is not text and blank text share this one message.
    const std::string missing = fill("{} 必填，且须是非空文本", {key});
    if (!v || !v->is_string()) return std::unexpected(HostToolError::invalid_arguments(missing));
    const std::string_view trimmed = core::trim_unicode_whitespace(v->get_ref<const std::string&>());
    if (trimmed.empty()) return std::unexpected(HostToolError::invalid_arguments(missing));
    // Length is measured after trimming and in Unicode scalars, not bytes, so 200 Chinese
    // characters pass a limit of 200 although they take 600 bytes in UTF-8.
    if (core::count_scalars(trimmed) > max_chars) {
        return std::unexpected(
            HostToolError::invalid_arguments(fill("{} 过长（最多 {} 字）", {key, std::to_string(max_chars)})));
    }
    return std::string(trimmed);
}

ToolResult<bool> include_history_arg(const Json& args) {
    const Json* v = core::json_member(args, "include_history");
    // Absent and null both mean false. There is no coercion: the text "true" or the number 1 is an
    // error.
    if (!v || v->is_null()) return false;
    if (v->is_boolean()) return v->get<bool>();
    return std::unexpected(HostToolError::invalid_arguments("include_history 应为 true / false"));
}

ToolResult<std::optional<std::string>> as_of_date_arg(const Json& args) {
    const Json* v = core::json_member(args, "as_of_date");
    // An empty optional means that no date was asked for, which callers treat differently from a
    // date; a malformed date is an error and never falls back to "no date".
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(HostToolError::invalid_arguments("as_of_date 应为 YYYY-MM-DD 格式的日期文本"));
    auto valid = law_db::validate_as_of_date(core::trim_unicode_whitespace(v->get_ref<const std::string&>()));
    if (!valid) {
        return std::unexpected(
            HostToolError::invalid_arguments("as_of_date 应为 YYYY-MM-DD 格式的真实日期（例：2019-05-01）"));
    }
    return std::optional<std::string>(std::move(*valid));
}

// Gives a short class for log lines instead of the full message; kinds without a case of their own
// are reported as "local".
std::string law_error_class_name(const LawDbError& error) {
    switch (error.kind) {
        case LawDbError::Kind::Coded: return error.code;
        case LawDbError::Kind::InvalidInput: return "invalid_input";
        case LawDbError::Kind::QueryTimeout: return "timeout";
        default: return "local";
    }
}

HostToolError law_source_tool_error(const LawDbError& error) {
    const std::string text = error.message();
    // Input errors come first and are not logged, since the caller can correct them by changing
    // the arguments.
    if (error.kind == LawDbError::Kind::InvalidInput) return HostToolError::invalid_arguments(text);
    if (error.kind == LawDbError::Kind::Coded) {
        base::append_diagnostic_log_line("[law-db] nas error: " + error.code);
        if (is_busy_code(error.code)) {
            return HostToolError::internal(fill(
                "法条库这次检索超时或繁忙：{}。请换一个更具体的检索词重试（例如补上法规名或更长的关键词）；不要把「没查到」当成「没有这条规定」。",
                {text}));
        }
        // A coded error that is not a busy code: retrying would not help, so the text points to
        // other tools.
        return nas_unavailable_tool_error(text);
    }
    base::append_diagnostic_log_line("[law-db] unavailable: " + text);
    return local_unavailable_tool_error(text);
}

HostToolError nas_unavailable_tool_error(std::string_view text) {
    return HostToolError::internal(fill(
        "NAS 法条库不可用：{}。这一轮请改用元典的法条工具（如 get_law_article / search_laws）或本地知识库，并在结论里说明本次没有核对 NAS 法条库；不要把「没查到」当成「没有这条规定」。",
        {text}));
}

HostToolError local_unavailable_tool_error(std::string_view text) {
    return HostToolError::internal(
        fill("法条库不可用：{}。请跳过本机法条库，改用元典或本地知识库，并在结论里说明本次没有核对本机法条库。", {text}));
}

// For checks that merely enrich an answer: the failure is logged and the tool call carries on
// without the check.
void log_name_check_degraded(std::string_view step, const LawDbError& error) {
    base::append_diagnostic_log_line(
        fill("[law-db] name-state check degraded step={} class={}", {step, law_error_class_name(error)}));
}

// Returns a name only when the library lacks the law, as that is the case where a fallback lookup
// is useful. An ambiguous name returns nothing because the user has to choose first. For a
// resolution that was taken, nothing is written and nothing is returned.
std::optional<FallbackName> name_status_fields(Json& result, std::string_view label,
                                               const law_source::LawNameResolution& resolution) {
    if (auto* choice = std::get_if<law_source::NameNeedsChoice>(&resolution)) {
        result["name_status"] = "name_candidates";
        result["name_original"] = choice->written;
        result["name_reason"] = std::string(law_source::name_choice_code(choice->reason));
        Json list = Json::array();
        for (const auto& c : choice->candidates) list.push_back(law_source::candidate_json(c));
        result["name_candidates"] = std::move(list);
        result["note"] = "法名待确认：" + std::string(law_source::name_choice_sentence(choice->reason));
        return std::nullopt;
    }
    if (auto* missing = std::get_if<law_source::NameNotInLibrary>(&resolution)) {
        result["name_status"] = "law_not_in_library";
        result["name_original"] = missing->written;
        std::string note = fill("{}里没有《{}》这部文件（库里没有不等于不存在）。", {label, missing->written});
        // Similar names are listed as hints and no article is fetched for them, which the added
        // sentence says outright.
        if (!missing->similar.empty()) {
            Json list = Json::array();
            for (const auto& c : missing->similar) list.push_back(law_source::candidate_json(c));
            result["similar_names"] = std::move(list);
            note += "similar_names 是名称相近、但不是同一部的文件，没有取条。";
        }
        result["note"] = std::move(note);
        // The suggestion, when there is one, replaces the written name for the fallback. The flag
        // compares through same_law_name, so spellings that it treats as equal do not count as
        // different.
        const std::string& name = missing->suggestion.empty() ? missing->written : missing->suggestion;
        return FallbackName{name, !law_source::same_law_name(name, missing->written)};
    }
    return std::nullopt;
}

Json resolved_as_entry(std::string_view full_name, std::string_view written) {
    return Json{{"law_name", full_name},
                {"note", fill("按《{}》取条（原写《{}》）", {full_name, written})},
                {"original", written}};
}

// article_label may be one label or several already joined, as law_db_get_articles passes it.
std::string article_missing_note(std::string_view label, std::string_view law_name, std::int64_t count,
                                 std::string_view article_label) {
    return fill("《{}》在{}内（现收 {} 条），{}未取到。{}",
                {law_name, label, std::to_string(count), article_label, kCoverageNote});
}

std::string article_label(std::string_view article) {
    const auto ref = law_db::parse_article_ref(article);
    // The bounds keep the cast to 32 bits lossless and exclude zero. "82" becomes "第八十二条", with
    // any parsed suffix appended; text that does not parse is returned trimmed but otherwise
    // unchanged.
    if (ref && ref->number > 0 && ref->number < (std::int64_t{1} << 32)) {
        return "第" + law_tools::to_chinese_numeral(static_cast<std::uint32_t>(ref->number)) + "条" + ref->suffix;
    }
    return std::string(core::trim_unicode_whitespace(article));
}

Json law_db_envelope(std::string_view label, const LibraryVersion& version, const Json& payload) {
    // An unknown version value is written as an explicit null, so the keys are present in every
    // envelope.
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json out = Json::object();
    out["source"] = label;
    out["data_version"] = opt(version.data_version);
    out["cutoff"] = opt(version.cutoff);
    out["snapshot_date"] = opt(version.snapshot_date);
    // A missing snapshot_date alone does not raise the warning.
    if (!version.data_version || !version.cutoff)
        out["version_warning"] = "法条库未标注数据版本或截止日，引用前请核对库的版本";
    // Payload keys are copied last and therefore win over envelope keys of the same name. A
    // payload that is not an object adds nothing.
    if (payload.is_object())
        for (auto it = payload.begin(); it != payload.end(); ++it) out[it.key()] = it.value();
    return out;
}

ToolOutput finish_law_db_output(const Json& result, std::uint32_t credits) {
    ToolOutput out;
    // Sorting makes the text independent of the order in which the tools filled in their keys.
    out.content = core::to_json_text(core::with_sorted_keys(result));
    out.credits_used = credits;
    return out;
}

void mark_yuandian_fallback_pending(Json& result, bool pending) {
    // The key is left out when nothing is pending; it is never written as false.
    if (pending) result["yuandianFallback"] = "needs_confirmation";
}

// An entry from A with phrasings B and C reads 「A」→「B」「C」, and entries are separated by "；".
std::string glossary_expansion_note(const std::vector<GlossaryExpansion>& expansions) {
    std::string joined;
    for (size_t i = 0; i < expansions.size(); ++i) {
        if (i) joined += "；";
        std::string to;
        for (size_t k = 0; k < expansions[i].to.size(); ++k) {
            if (k) to += "」「";
            to += expansions[i].to[k];
        }
        joined += "「" + expansions[i].from + "」→「" + to + "」";
    }
    return "按词表追加了规范说法一并检索：" + joined + "。追加的只是检索词，不是依据。";
}

std::uint32_t add_credits(std::uint32_t a, std::uint32_t b) {
    // The sum is taken in 64 bits and capped, so 4294967295 + 1 stays 4294967295 instead of
    // wrapping to 0.
    const std::uint64_t sum = std::uint64_t{a} + b;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(sum);
}

}  // namespace qm::law_db_tools
