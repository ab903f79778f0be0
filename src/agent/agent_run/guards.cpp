// The run's guards: the turn, repeated-call and failure fuses, the web
// research source stops, and the small helpers the tool calls use (argument
// normalisation, tool labels, host call ids, frame history).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "agent/agent_run/agent_run.h"
#include "agent/agent_run/guards.h"
#include "agent/agent_run/host_tool_calls.h"
#include "agent/agent_run/liveness.h"
#include "agent/agent_run/tool_arguments.h"
#include "agent/agent_run/tool_results.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/log_safe.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"

namespace qm::agent_run {
namespace {

// Decides when a run must stop and repairs what its tool calls carry. Arguments pass through
// normalize_tool_arguments, which climbs a ladder of JSON repairs from strict parsing to dropping
// stray closers. RunGuardState counts turns, identical calls and failures and hands back a
// GuardStop once a limit is met, while WebSourceStops keeps its state per web source, so tools of
// one source stop together. Liveness is a small phase machine fed with elapsed times: note_ready
// opens the wait for the first event, note_activity ends it, and verdict and remaining read the
// same marks.
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
// Stays at the maximum instead of wrapping to 0, since a wrapped counter would fall below its
// limit again and let a stopped run go on.
std::uint32_t sat_inc(std::uint32_t v) { return v == kMax32 ? v : v + 1; }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

constexpr std::array<std::string_view, 7> kVerbatimProviders = {
    "anthropic", "quillmark-custom", "deepseek", "google-gemini", "minimax-cn", "openai", "openai-codex"};

// Membership counts twice: tool_label gives these names unchanged, and normalize_tool_arguments
// leaves its flag false for them whether the arguments come as an object or as a string.
constexpr std::array<std::string_view, 3> kFinalWriteTools = {
    "write_case_overview_report", "submit_case_overview_projection", "submit_execution_board_projection"};
constexpr std::array<std::string_view, 8> kMaterialReadTools = {
    "read_case_doc", "list_case_docs", "find_in_document", "read_case_source_page", "list_case_source_units",
    "read_case_source_units", "propose_diligence_match", "read_case_material_catalog"};
constexpr std::array<std::string_view, 5> kWebResearchTools = {"exa_find_similar", "firecrawl_search",
                                                              "firecrawl_scrape", "exa_contents", "exa_search"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view v) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

// Used for tool names here, despite the list of providers it passes on; log lines and error texts
// carry this label rather than the raw name the model sent.
std::string reference_label(std::string_view name) {
    return base::error_reference_label(name, std::span<const std::string_view>(kVerbatimProviders));
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string host_call_id(std::string_view id) {
    // Length is counted in bytes. An empty id fails here too, so it gets the digest form rather
    // than staying empty.
    bool ok = !id.empty() && id.size() <= 160;
    for (char c : id) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == ':' || c == '-';
        if (!allowed) ok = false;
    }
    if (ok) return std::string(id);
    // The digest depends on the id alone, so the same odd id maps to the same replacement each
    // time and calls can still be matched with their results. The result is 74 characters long and
    // itself passes the test above.
    return "host-call-" + core::sha256_hex(id);
}

void RecentFrameTypes::remember(const std::optional<std::string>& type) {
    // The placeholder is stored when the type is absent, empty, longer than 32 bytes or holds
    // anything but lower-case letters, digits and underscores. The frame still takes a place, so
    // the history keeps its true order and spacing.
    std::string t = "?";
    if (type && !type->empty() && type->size() <= 32 &&
        std::all_of(type->begin(), type->end(),
                    [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }))
        t = *type;
    // Dropping the oldest before adding keeps the history at five entries at most.
    if (entries_.size() >= 5) entries_.pop_front();
    entries_.push_back(std::move(t));
}

std::string RecentFrameTypes::joined() const {
    std::string out;
    for (const auto& e : entries_) {
        if (!out.empty()) out += ",";
        out += e;
    }
    return out;
}

std::string tool_label(std::string_view tool, const std::set<std::string, std::less<>>& run_tool_names) {
    // Names known to the run or listed above are kept as they are; a name the model made up falls
    // through to the reference label.
    if (run_tool_names.contains(tool) || in(kMaterialReadTools, tool) || in(kFinalWriteTools, tool))
        return std::string(tool);
    return reference_label(tool);
}

// ---------------------------------------------------------------- argument repair

std::string_view json_repair_stage_name(JsonRepairStage stage) {
    switch (stage) {
        case JsonRepairStage::Strict: return "Strict";
        case JsonRepairStage::ControlCharacters: return "ControlCharacters";
        case JsonRepairStage::TrailingCommas: return "TrailingCommas";
        case JsonRepairStage::BalancedDelimiters: return "BalancedDelimiters";
        case JsonRepairStage::ExcessClosers: return "ExcessClosers";
    }
    return "Strict";
}

namespace {

// Raw tab, line feed and carriage return inside strings become their escapes,
// so the value keeps them; any other control character inside a string is
// dropped.
std::string escape_control_characters(std::string_view text) {
    std::string out;
    bool in_string = false, escaped = false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Quotes and backslashes are tracked so that line feeds between JSON tokens, which are
        // legal whitespace, stay untouched; only those within a string are changed.
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (ch == '\\') {
                escaped = true;
            } else if (ch == '"') {
                in_string = false;
            } else if (c < 0x20) {
                // Each `continue` here belongs to the outer loop, so it skips the push_back below;
                // otherwise the raw character would follow its own escape.
                switch (ch) {
                    case '\n': out += "\\n"; continue;
                    case '\r': out += "\\r"; continue;
                    case '\t': out += "\\t"; continue;
                    default: continue;
                }
            }
        } else if (ch == '"') {
            in_string = true;
        }
        out.push_back(ch);
    }
    return out;
}

// Commas directly before a closing bracket (outside strings) are dropped.
std::string drop_trailing_commas(std::string_view text) {
    std::string out;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (in_string) {
            // The character after a backslash never ends the string, so a comma after an escaped
            // quote still counts as text and is kept.
            if (escaped) escaped = false;
            else if (ch == '\\') escaped = true;
            else if (ch == '"') in_string = false;
            out.push_back(ch);
            continue;
        }
        if (ch == '"') in_string = true;
        if (ch == ',') {
            // Looks past JSON whitespace to the next real character. In `[1, 2, ]` the second
            // comma meets the bracket and is dropped, while the first meets `2` and stays.
            std::size_t j = i + 1;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\n' || text[j] == '\r' || text[j] == '\t')) ++j;
            if (j < text.size() && (text[j] == '}' || text[j] == ']')) continue;
        }
        out.push_back(ch);
    }
    return out;
}

// Commas left at the very end of the text are dropped too, so that a cut-off
// list can be closed next.
std::string drop_trailing_commas_everywhere(std::string_view text) {
    std::string t(text);
    // One pass is not enough for doubled commas: `[1,,]` becomes `[1,]` because the first comma is
    // followed by a comma, and only the next pass gives `[1]`. Each changing pass shortens the
    // text, so the loop ends.
    for (;;) {
        std::string next = drop_trailing_commas(t);
        while (!next.empty() && next.back() == ',') next.pop_back();
        if (next == t) return t;
        t = std::move(next);
    }
}

// Appends the closers still missing, counted over the whole text: square
// brackets first, then braces. Text cut inside an object inside a list
// therefore stays broken, which the repair must not guess at.
std::string close_open_brackets(std::string_view text) {
    std::string t(text);
    // One pass appends all that is missing and the next finds nothing left to add, so the bound is
    // never reached. For `{"a":[1,2` the counts are one brace and one square bracket, and `]}` is
    // appended.
    for (int pass = 0; pass < 50; ++pass) {
        long curly = 0, square = 0;
        for (char ch : t) {
            if (ch == '{') ++curly;
            else if (ch == '}') --curly;
            else if (ch == '[') ++square;
            else if (ch == ']') --square;
        }
        // A negative count means too many closers. Nothing is appended for it; the surplus is left
        // to drop_unmatched_closers, the next stage.
        if (curly <= 0 && square <= 0) break;
        if (square > 0) t.append(static_cast<size_t>(square), ']');
        if (curly > 0) t.append(static_cast<size_t>(curly), '}');
    }
    return t;
}

}  // namespace

// Copies the text but skips a closer that has no opener of its own kind before it, so neither
// count goes below zero: `{"a":1}}` loses its last brace. The two kinds are counted apart, so
// wrong nesting such as `{[}]` passes through unchanged.
std::string drop_unmatched_closers(std::string_view text) {
    std::string out;
    long curly = 0, square = 0;
    for (char ch : text) {
        if (ch == '{') ++curly;
        else if (ch == '[') ++square;
        else if (ch == '}') {
            if (curly == 0) continue;
            --curly;
        } else if (ch == ']') {
            if (square == 0) continue;
            --square;
        }
        out.push_back(ch);
    }
    return out;
}

std::expected<RepairedJson, std::string> repair_json_text(std::string_view text) {
    // Valid text is taken as it is, whatever its size; the size cap below applies to repair alone.
    auto first = core::parse_json(text);
    if (first) return RepairedJson{std::move(*first), JsonRepairStage::Strict};
    if (text.size() > 4u * 1024u * 1024u)
        return std::unexpected(fmt::format("参数超过 {} 字符且非合法 JSON,拒绝修复", text.size()));
    // The stages build on each other: each works on the output of the one before and parsing is
    // tried after each, so the text is changed no further than needed. The stage returned is the
    // last one applied, not the only one.
    std::string t = escape_control_characters(text);
    if (auto v = core::parse_json(t)) return RepairedJson{std::move(*v), JsonRepairStage::ControlCharacters};
    t = drop_trailing_commas_everywhere(t);
    if (auto v = core::parse_json(t)) return RepairedJson{std::move(*v), JsonRepairStage::TrailingCommas};
    // Must follow the comma stage: closing `[1,2,` first would give `[1,2,]`, which is still not
    // valid JSON.
    t = close_open_brackets(t);
    if (auto v = core::parse_json(t)) return RepairedJson{std::move(*v), JsonRepairStage::BalancedDelimiters};
    t = drop_unmatched_closers(t);
    if (auto v = core::parse_json(t)) return RepairedJson{std::move(*v), JsonRepairStage::ExcessClosers};
    return std::unexpected(std::string("工具参数不是合法 JSON，且无法保守修复"));
}

std::expected<NormalizedToolArguments, std::string> normalize_tool_arguments(std::string_view tool,
                                                                             const Json& arguments) {
    const std::string ref = reference_label(tool);
    // An object is passed on unrepaired. Its flag is true just for the material reading and web
    // research tools.
    if (arguments.is_object())
        return NormalizedToolArguments{arguments, in(kMaterialReadTools, tool) || in(kWebResearchTools, tool)};
    // Some arguments arrive as a string that holds the JSON text. It is parsed, and repaired if
    // need be, before anything else looks at it.
    if (arguments.is_string()) {
        auto repaired = repair_json_text(arguments.get_ref<const std::string&>());
        if (!repaired)
            return std::unexpected(fmt::format("Pi 工具参数无法保守修复（tool_ref={}）：{}", ref, repaired.error()));
        // Text can be valid JSON and still be a list, a number or null; such a value is refused,
        // since a tool takes named arguments.
        if (!repaired->value.is_object())
            return std::unexpected(
                fmt::format("Pi 工具参数保守修复后不是 JSON object（tool_ref={}），已拒绝执行", ref));
        // A string that parsed strictly is not logged, as nothing in it was changed. The line
        // gives the tool's label and the stage, not the arguments.
        if (repaired->stage != JsonRepairStage::Strict)
            base::append_diagnostic_log_line(
                fmt::format("[pi-runtime] operation=repair_tool_arguments status=repaired tool_ref={} stage={}", ref,
                            json_repair_stage_name(repaired->stage)));
        // For arguments from a string the flag is true for all but the final write tools, a wider
        // rule than for an object, and it does not depend on whether a repair took place.
        return NormalizedToolArguments{std::move(repaired->value), !in(kFinalWriteTools, tool)};
    }
    return std::unexpected(
        fmt::format("Pi 工具参数必须是 JSON object 或待修复 JSON string（tool_ref={}），已拒绝执行", ref));
}

// ---------------------------------------------------------------- fuses

RunGuardLimits run_guard_limits(const std::optional<std::string>& provider_id) {
    RunGuardLimits l;
    // This one provider gets 15 minutes until its first event; the other limits keep the defaults
    // of RunGuardLimits.
    if (provider_id && *provider_id == "quillmark-custom") l.first_event_timeout = std::chrono::milliseconds(900'000);
    return l;
}

std::string GuardStop::message() const {
    // The turn and repeat texts report the configured `max`, the failure text the count reached,
    // so a GuardStop fills only the fields its kind needs.
    switch (kind) {
        case Kind::TurnLimit: return fmt::format("Pi 主路径稳定性保险丝已停止本轮：模型轮次超过可调上限（max={}）", max);
        case Kind::RepeatedCall:
            return fmt::format("Pi 主路径重复调用保护已停止本轮：工具 {} 以相同参数连续调用超过可调上限（max={}）", tool,
                               max);
        case Kind::ToolFailure:
            return fmt::format("同一工具连续失败 {} 次，已终止：tool={} reason_code={}；首次原因：{}", count, tool,
                               reason_code, first_reason);
    }
    return {};
}

std::string_view GuardStop::failure_code() const {
    switch (kind) {
        case Kind::TurnLimit: return "turn_limit_fuse";
        case Kind::RepeatedCall: return "repeated_tool_fuse";
        case Kind::ToolFailure: return "tool_failure_fuse";
    }
    return "runtime_guard";
}

std::optional<GuardStop> RunGuardState::note_turn_start() {
    // The turn is counted before the test, so `max_model_turns` turns may run: with a limit of 3
    // the fourth start returns the stop. Without a limit the turn is still counted, because
    // record_tool_failure relies on it.
    model_turn = sat_inc(model_turn);
    if (limits.max_model_turns && model_turn > *limits.max_model_turns)
        return GuardStop{GuardStop::Kind::TurnLimit, *limits.max_model_turns, {}, {}, {}, 0};
    return std::nullopt;
}

std::optional<GuardStop> RunGuardState::check_repeated_call(std::string_view tool, const Json& arguments) {
    // Only the digest of the arguments is kept for the comparison with the next call, so large
    // arguments are not held in the state.
    const auto digest = core::sha256(core::canonical_json_text(arguments));
    if (last_call && last_call->first == tool && last_call->second == digest) {
        repeat_count = sat_inc(repeat_count);
        // The first call counts as 1, so with a limit of 2 two identical calls in a row pass and
        // the third is stopped.
        if (limits.max_repeated_calls && repeat_count > *limits.max_repeated_calls)
            return GuardStop{GuardStop::Kind::RepeatedCall, *limits.max_repeated_calls, std::string(tool), {}, {}, 0};
        return std::nullopt;
    }
    // Any other tool or other arguments start a new streak, so calls that alternate between A and
    // B never add up.
    last_call = std::make_pair(std::string(tool), digest);
    repeat_count = 1;
    // A limit of 0 must be tested here as well, since the test above is reached only from the
    // second identical call on.
    if (limits.max_repeated_calls && *limits.max_repeated_calls == 0)
        return GuardStop{GuardStop::Kind::RepeatedCall, 0, std::string(tool), {}, {}, 0};
    return std::nullopt;
}

void RunGuardState::clear_repeated_call() {
    last_call.reset();
    repeat_count = 0;
}

std::optional<GuardStop> RunGuardState::record_tool_failure(std::string_view tool_ref, std::string_view code,
                                                            std::string_view reason) {
    const std::uint32_t m = model_turn;
    // Turn 0 means that no turn has started. It is stored as no turn, so such failures do not
    // count as sharing one.
    const std::optional<std::uint32_t> turn = m == 0 ? std::nullopt : std::optional<std::uint32_t>(m);
    std::optional<std::uint32_t> streak_count;
    if (last_failure && last_failure->first == tool_ref && last_failure->second == code) {
        // Repeats within one turn raise only the streak, which stops the run at the fifth.
        // Failures in later turns, or before any turn, raise `failure_count`. With a limit of 3,
        // failures in turns 2, 2, 3 and 4 give counts of 1, 1, 2 and 3, and the last one stops the
        // run.
        if (m != 0 && last_failure_turn == m) {
            same_turn_streak = sat_inc(same_turn_streak);
            if (same_turn_streak > 4) streak_count = same_turn_streak;
        } else {
            failure_count = sat_inc(failure_count);
            same_turn_streak = 1;
        }
        last_failure_turn = turn;
        first_failure_noted = false;
    } else {
        last_failure = std::make_pair(std::string(tool_ref), std::string(code));
        failure_count = 1;
        same_turn_streak = 1;
        // Only the failure that opens a streak sets the reason; later ones leave it, so the stop
        // message names the original cause even if the texts differ.
        first_reason = std::string(reason);
        last_failure_turn = turn;
        first_failure_noted = true;
    }
    auto stop = [&](std::uint32_t count) {
        return GuardStop{GuardStop::Kind::ToolFailure, 0, std::string(tool_ref), std::string(code),
                         first_reason.value_or("未提供具体原因"), count};
    };
    if (streak_count) return stop(*streak_count);
    std::optional<std::uint32_t> limit = limits.max_consecutive_failures;
    // This pair has a fixed limit of 5, which replaces the configured one and holds even when none
    // is configured.
    if (tool_ref == "submit_case_overview_projection" && code == "invalid_arguments") limit = 5;
    if (limit && failure_count >= *limit) return stop(failure_count);
    return std::nullopt;
}

// `same_turn_streak` needs no reset: with `last_failure` gone, the next failure takes the branch
// that sets it to 1.
void RunGuardState::reset_tool_failures() {
    last_failure.reset();
    first_reason.reset();
    last_failure_turn.reset();
    failure_count = 0;
    first_failure_noted = false;
}

bool has_earlier_deepseek_key_failure(std::string_view tool, const std::vector<RunToolResult>& results) {
    // The two tools are treated as one here: an earlier key or balance failure of either counts
    // for the other.
    if (tool != "web_fetch" && tool != "web_search") return false;
    for (const auto& r : results) {
        if (r.success || (r.tool != "web_fetch" && r.tool != "web_search") || !r.details || !r.details->is_object())
            continue;
        auto it = r.details->find("error_code");
        if (it == r.details->end() || !it->is_string()) continue;
        const auto& code = it->get_ref<const std::string&>();
        if (code == "deepseek_insufficient_balance" || code == "deepseek_key_missing" || code == "deepseek_key_invalid")
            return true;
    }
    return false;
}

bool is_source_failure_code(std::string_view tool, std::string_view code) {
    // The prefix holds for any tool; the fixed codes below count only for the two web tools.
    if (code.size() >= 10 && code.starts_with("connector_")) return true;
    if (tool != "web_fetch" && tool != "web_search") return false;
    static constexpr std::array<std::string_view, 6> kDeepseek = {
        "deepseek_forbidden", "deepseek_key_missing", "deepseek_key_invalid", "deepseek_unavailable",
        "deepseek_rate_limited", "deepseek_insufficient_balance"};
    return in(kDeepseek, code);
}

bool is_connector_refusal_code(std::string_view code) {
    return code == "connector_circuit_open" || code == "connector_retry_denied";
}

std::string failure_reason_text(std::string_view code, const std::optional<std::string>& message) {
    // For these codes the code itself is the reason, even when a message is present; for others
    // the message comes first and the code is the fallback.
    if (code.starts_with("deepseek_")) return std::string(code);
    if (message) return *message;
    return std::string(code);
}

std::string clip_reason_text(std::string_view text) {
    // Counts Unicode scalars, not bytes, so a Chinese text is not cut early or in the middle of a
    // character. A clipped text has 501 scalars with its ellipsis.
    if (core::count_scalars(text) <= 500) return std::string(text);
    return std::string(core::prefix_scalars(text, 500)) + "…";
}

bool content_reports_legal_data_unavailable(std::string_view content) {
    auto v = core::parse_json(content);
    if (!v || !v->is_object()) return false;
    auto it = v->find("yuandian_unavailable");
    // Only a JSON `true` counts; the string "true", the number 1 and text that is not a JSON
    // object all give false.
    return it != v->end() && it->is_boolean() && it->get<bool>();
}

// ---------------------------------------------------------------- web research source stops

namespace {
constexpr std::string_view kFailureStop = "该联网来源本轮多次失败，已停止；请改用其他来源或基于已有材料收尾。";
constexpr std::string_view kNoResultStop = "该联网来源本轮连续没有结果，已停止；请改用其他来源或直接根据已有材料作答。";
constexpr std::string_view kSameQuery = "这个查询 / 网址刚才已经没有结果，不要原样重试。";
constexpr std::string_view kResultMark = " 该来源本轮已停止，不要再调用。";
constexpr std::string_view kResultMarkCore = "该来源本轮已停止，不要再调用。";

// The sum is an int, hence the cast back; at 255 the value stays, so a counter cannot fall back to
// 0.
std::uint8_t sat_inc8(std::uint8_t v) { return v == 255 ? v : static_cast<std::uint8_t>(v + 1); }
}  // namespace

std::optional<std::string> web_source_of_tool(std::string_view tool) {
    if (tool == "web_fetch") return "jina";
    // Three tools share one source, so failures of one count against the others and a stop blocks
    // them all. A tool without a source, such as `web_search`, is never tracked by WebSourceStops.
    if (tool == "exa_search" || tool == "exa_contents" || tool == "exa_find_similar") return "exa";
    if (tool == "firecrawl_search" || tool == "firecrawl_scrape") return "firecrawl";
    return std::nullopt;
}

std::string no_result_key(std::string_view tool, const Json& arguments) {
    std::string key(tool);
    // The separator keeps the tool name apart from the query. Because the name is part of the key,
    // the same query through another tool of that source is a different key.
    key += '\x1f';
    if (arguments.is_object()) {
        auto q = arguments.find("query");
        if (q != arguments.end() && q->is_string()) {
            key += core::trim_unicode_whitespace(q->get_ref<const std::string&>());
            return key;
        }
        auto u = arguments.find("url");
        if (u != arguments.end() && u->is_string()) {
            std::string_view url = core::trim_unicode_whitespace(u->get_ref<const std::string&>());
            // The fragment is cut off, so `page#a` and `page#b` are one key; without a `#`, find
            // gives npos and the whole address is kept.
            key += url.substr(0, url.find('#'));
            return key;
        }
    }
    // Without a text query or url the whole arguments form the key, so only a repeat of the same
    // arguments matches.
    key += core::to_json_text(arguments);
    return key;
}

std::optional<std::string> WebSourceStops::stopped_source_text(std::string_view tool) const {
    auto source = web_source_of_tool(tool);
    if (!source) return std::nullopt;
    auto it = stopped.find(*source);
    if (it == stopped.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> WebSourceStops::same_query_retry_text(std::string_view tool, const Json& arguments) const {
    auto source = web_source_of_tool(tool);
    // A stopped source gives no text here, as stopped_source_text already answers for it.
    if (!source || stopped.contains(*source)) return std::nullopt;
    if (!no_result_keys.contains(no_result_key(tool, arguments))) return std::nullopt;
    return std::string(kSameQuery);
}

bool WebSourceStops::record_source_failure(std::string_view tool, const Json& arguments, std::string_view code,
                                           std::string_view reason) {
    auto source = web_source_of_tool(tool);
    // Returns true only for the call that stops the source; later failures of a stopped source
    // change neither its text nor its counters.
    if (!source || stopped.contains(*source)) return false;
    auto stop_after_failures = [&] {
        // A reason that already speaks of a stop is kept and extended, so its detail is not lost;
        // any other is replaced by the fixed text.
        stopped[*source] = contains(reason, "已停止")
                               ? fmt::format("{} 本轮已停止该联网来源，不要再次调用同一来源；请改用其他来源或基于已有材料收尾。",
                                             reason)
                               : std::string(kFailureStop);
        return true;
    };
    if (code == "connector_no_results" || code == "connector_page_unprocessable") {
        auto key = no_result_key(tool, arguments);
        // A repeat of the same query is not counted again, so it takes 12 different fruitless
        // queries or pages, over all tools of the source, to stop it.
        if (no_result_keys.contains(key)) return false;
        no_result_keys.insert(std::move(key));
        auto& n = no_result_counts[*source];
        n = sat_inc8(n);
        if (n >= 12) {
            stopped[*source] = std::string(kNoResultStop);
            return true;
        }
        return false;
    }
    if (code == "connector_rate_limited" || code == "connector_host_unavailable" ||
        code == "connector_transient_failure") {
        // The three codes share one counter per source: one rate limit followed by one unavailable
        // host makes 2 and stops it.
        auto& n = transient_failures[*source];
        n = sat_inc8(n);
        if (n >= 2) return stop_after_failures();
        return false;
    }
    // Any other connector code stops the source at the first failure; codes without the prefix
    // leave it open.
    if (code.starts_with("connector_")) return stop_after_failures();
    return false;
}

void mark_result_source_stopped(HostToolCallOutcome& outcome) {
    if ((outcome.error_message && contains(*outcome.error_message, "已停止")) || contains(outcome.content, "已停止"))
        return;
    if (auto v = core::parse_json(outcome.content); v && v->is_object()) {
        auto it = v->find("error");
        if (it != v->end() && it->is_string() && !contains(it->get_ref<const std::string&>(), kResultMarkCore)) {
            *it = it->get<std::string>() + std::string(kResultMark);
            outcome.content = core::to_json_text(*v);
        }
    }
    if (outcome.error_message && !contains(*outcome.error_message, kResultMarkCore))
        *outcome.error_message += std::string(kResultMark);
}

// ---------------------------------------------------------------- liveness

LivenessVerdict Liveness::verdict(std::chrono::milliseconds elapsed) const {
    using std::chrono::milliseconds;
    auto since = [&](milliseconds from) { return elapsed > from ? elapsed - from : milliseconds(0); };
    // The order decides which cause is reported: cancellation before any timeout, and the total
    // limit before the limit of the phase.
    if (cancelled) return LivenessVerdict::Cancelled;
    if (elapsed >= limits.total_timeout) return LivenessVerdict::ExtremeDurationExceeded;
    switch (phase) {
        case LivenessPhase::Handshake:
            if (since(phase_start) >= limits.handshake_timeout) return LivenessVerdict::StartupTimedOut;
            break;
        case LivenessPhase::AwaitingFirstEvent:
            if (since(phase_start) >= limits.first_event_timeout) return LivenessVerdict::StartupTimedOut;
            break;
        case LivenessPhase::Active:
            // Measured from the last activity, not from the start of the phase, so a long run goes
            // on as long as events keep coming.
            if (since(last_activity) >= limits.inactivity_timeout) return LivenessVerdict::Stalled;
            break;
    }
    return LivenessVerdict::Continue;
}

std::chrono::milliseconds Liveness::remaining(std::chrono::milliseconds elapsed) const {
    using std::chrono::milliseconds;
    auto left = [&](milliseconds window, milliseconds from) {
        const milliseconds spent = elapsed > from ? elapsed - from : milliseconds(0);
        return window > spent ? window - spent : milliseconds(0);
    };
    milliseconds phase_left{0};
    switch (phase) {
        case LivenessPhase::Handshake: phase_left = left(limits.handshake_timeout, phase_start); break;
        case LivenessPhase::AwaitingFirstEvent: phase_left = left(limits.first_event_timeout, phase_start); break;
        case LivenessPhase::Active: phase_left = left(limits.inactivity_timeout, last_activity); break;
    }
    // The nearer of the two deadlines, never negative. With 60 s of allowed inactivity, last
    // activity at 100 s and 130 s elapsed, 30 s are left unless the total limit comes sooner. It
    // reaches 0 just when verdict reports a timeout; cancellation is not considered.
    return std::min(phase_left, left(limits.total_timeout, milliseconds(0)));
}

void Liveness::note_activity(std::chrono::milliseconds now) {
    last_activity = now;
    // Activity during the handshake does not move the phase on; only note_ready ends the
    // handshake.
    if (phase == LivenessPhase::AwaitingFirstEvent) {
        phase = LivenessPhase::Active;
        phase_start = now;
    }
}

void Liveness::note_ready(std::chrono::milliseconds now) {
    // Set whatever the phase was, so the first-event window starts afresh from `now` and the time
    // spent on the handshake is not charged to it.
    phase = LivenessPhase::AwaitingFirstEvent;
    phase_start = now;
    last_activity = now;
}

}  // namespace qm::agent_run
