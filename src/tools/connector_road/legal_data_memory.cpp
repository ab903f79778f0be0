/*
 * Keeps two memories around calls to the legal data connector and turns call results and failures
 * into text for the model. A process-wide registry remembers which case library each case id came
 * from and how its detail calls ended; the caller's RunState holds unanswered queries, credentials
 * lacking VIP and one parsed result. Before a call, arguments can be corrected from the registry,
 * and the call can be replaced by a notice from RunState. After it, shape_legal_data_result counts
 * unanswered calls and enriches details, then mark_case_type_correction takes the text it
 * produced, feeds the registry and adds library labels. The notices carry JSON members that these
 * same steps read back, so both sides have to agree on the names.
 */
#include "tools/connector_road/legal_data_memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "tools/connector_road/legal_data_family.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"

namespace qm::connector_road {

namespace {

constexpr std::string_view kLegalData = "builtin.yuandian";
constexpr std::string_view kUnansweredGuidance =
    "这条未核到：请在结论里把依赖这次查询的内容标注为「未核验」，然后继续完成本轮回答；不要重复调用同一查询。";

bool is_legal(const ConnectorToolSpec& t) { return t.connector_id == kLegalData; }

// Accepts any JSON value, not just objects, so callers still check is_object() before they look up
// members. Nullopt means that the text did not parse.
std::optional<Json> parse_object(std::string_view text) {
    auto v = core::parse_json(text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// Where each case id was seen and how its detail calls turned out, for the
// whole process: bounded, the entry touched longest ago leaves first.
struct CaseLibraryEntry {
    // The from_ flags are set by search hits and are not cleared again while the entry lives. The
    // _empty flags follow detail calls and can return to false when a later call finds data.
    bool from_normal = false, from_authority = false, normal_empty = false, authority_empty = false;
    // The first library that returned a non-empty detail for an id not yet seen in a search; later
    // successes do not overwrite it.
    std::optional<std::string> working_type;
    std::uint64_t last_touch = 0;
};
struct CaseLibraryRegistry {
    std::mutex mu;
    std::unordered_map<std::string, CaseLibraryEntry> entries;
    // Logical clock for last_touch. It grows by one per touch under mu, so no two touches share a
    // value and the oldest entry is unambiguous.
    std::uint64_t tick = 0;
};
constexpr std::size_t kCaseLibraryCapacity = 2048;

CaseLibraryRegistry& case_registry() {
    // Allocated once and not deleted, so the registry stays usable while other static objects are
    // being destroyed at exit.
    static auto* r = new CaseLibraryRegistry();
    return *r;
}

// The caller must hold r.mu, and must drop the returned reference before releasing it, because
// another thread's touch may evict the entry. An unknown key gets a default entry with no flags
// set.
CaseLibraryEntry& touch_case_library_entry(CaseLibraryRegistry& r, const std::string& key) {
    const std::uint64_t t = ++r.tick;
    // Evict only when the key is new; touching a known key at full capacity must not cost another
    // entry. With 2048 entries a new id removes the one with the lowest last_touch, then takes its
    // place, so the size stays at 2048. The scan is linear.
    if (!r.entries.contains(key) && r.entries.size() >= kCaseLibraryCapacity) {
        auto oldest = std::min_element(r.entries.begin(), r.entries.end(), [](const auto& a, const auto& b) {
            return a.second.last_touch < b.second.last_touch;
        });
        r.entries.erase(oldest);
    }
    CaseLibraryEntry& e = r.entries[key];
    e.last_touch = t;
    return e;
}

// Finds the list of cases in either of two shapes: {"data": [...]} or {"data": {"lst": [...]}}.
// The pointer refers into value and lasts only as long as that array stays in place; null means
// that neither shape matched.
const Json* case_items(const Json& value) {
    if (!value.is_object()) return nullptr;
    auto d = value.find("data");
    if (d == value.end()) return nullptr;
    if (d->is_array()) return &*d;
    if (d->is_object())
        if (auto l = d->find("lst"); l != d->end() && l->is_array()) return &*l;
    return nullptr;
}
// Reuses the const lookup. Casting const away is well defined here because the argument itself is
// non-const.
Json* case_items(Json& value) { return const_cast<Json*>(case_items(static_cast<const Json&>(value))); }

// Maps a search tool to the code that get_case_detail expects in its type argument. Nullopt for
// other tools makes the register and annotate steps do nothing.
std::optional<std::string> library_of_tool(std::string_view tool) {
    if (tool == "search_cases_normal") return "ptal";
    if (tool == "search_cases_authority") return "qwal";
    return std::nullopt;
}

// Looks for phrases typical of a judgment's reasoning or ruling; one match is enough.
bool reads_as_full_judgment(std::string_view content) {
    return content.find("判决如下") != std::string_view::npos || content.find("裁定如下") != std::string_view::npos ||
           content.find("本院认为") != std::string_view::npos;
}

}  // namespace

// Reads the id from search items and from detail arguments alike, so both sides meet on one
// registry key. The number 123 and the string " 123 " both become "123"; a blank string, or
// another JSON type, gives no key.
std::optional<std::string> case_detail_key(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = value.find("id");
    if (id == value.end()) return std::nullopt;
    if (id->is_string()) {
        std::string t(core::trim_unicode_whitespace(id->get_ref<const std::string&>()));
        if (t.empty()) return std::nullopt;
        return t;
    }
    if (id->is_number()) return id->dump();
    return std::nullopt;
}

// Yields a type only for the two known libraries after trimming. A missing, non-string or unknown
// type all look the same to callers: nullopt.
std::optional<std::string> case_detail_type(const Json& arguments) {
    if (!arguments.is_object()) return std::nullopt;
    auto t = arguments.find("type");
    if (t == arguments.end() || !t->is_string()) return std::nullopt;
    const std::string_view v = core::trim_unicode_whitespace(t->get_ref<const std::string&>());
    if (v == "ptal" || v == "qwal") return std::string(v);
    return std::nullopt;
}

void register_case_search_hits(std::string_view tool, const Json& result) {
    const auto origin = library_of_tool(tool);
    if (!origin) return;
    std::vector<std::string> keys;
    if (const Json* items = case_items(result))
        for (const auto& item : *items)
            if (auto k = case_detail_key(item)) keys.push_back(std::move(*k));
    // Keys are gathered before the lock is taken, so the JSON walk does not hold up other threads.
    // Duplicate ids are harmless, since setting the flag twice changes nothing.
    if (keys.empty()) return;
    auto& r = case_registry();
    std::lock_guard g(r.mu);
    for (const auto& k : keys) {
        auto& e = touch_case_library_entry(r, k);
        (*origin == "ptal" ? e.from_normal : e.from_authority) = true;
    }
}

// Writes the library code into each hit that has a usable id. The return value tells the caller
// whether the JSON changed and needs serializing again.
bool annotate_case_search_hits(std::string_view tool, Json& result) {
    const auto origin = library_of_tool(tool);
    if (!origin) return false;
    bool marked = false;
    if (Json* items = case_items(result))
        for (auto& item : *items)
            if (item.is_object() && case_detail_key(item)) {
                item["detail_type"] = *origin;
                marked = true;
            }
    return marked;
}

// Credits the result to the type inside arguments, so these need to be the arguments the call was
// made with. Without an id and a known type nothing is recorded.
void record_case_detail_outcome(const Json& arguments, const Json& result) {
    const auto key = case_detail_key(arguments);
    const auto type = case_detail_type(arguments);
    if (!key || !type) return;
    const bool empty = yuandian_result_is_empty("rh_case_details", result);
    auto& r = case_registry();
    std::lock_guard g(r.mu);
    auto& e = touch_case_library_entry(r, *key);
    // An id found by both searches gives no ground for preferring one library, and
    // choose_case_detail_type declines it whatever the detail calls returned.
    if (e.from_normal && e.from_authority) return;
    if (e.from_normal || e.from_authority) {
        const std::string origin = e.from_normal ? "ptal" : "qwal";
        // Once a search has shown the origin, only calls to that library matter. For an id from
        // ptal, an empty ptal answer sets normal_empty, while any qwal answer is ignored.
        if (*type == origin) (origin == "ptal" ? e.normal_empty : e.authority_empty) = empty;
        return;
    }
    // No search has shown this id, so detail calls are the only evidence and each library's flag
    // is kept separately.
    bool& flag = *type == "ptal" ? e.normal_empty : e.authority_empty;
    if (empty) {
        flag = true;
    } else {
        if (!e.working_type) e.working_type = *type;
        flag = false;
    }
}

// Returns a corrected copy of the arguments, or nullopt when they should go out unchanged. A
// search origin outranks a library that worked before, which in turn outranks elimination. The
// lookup uses find and does not touch the entry, so asking neither creates entries nor delays
// eviction.
std::optional<Json> choose_case_detail_type(const Json& arguments) {
    const auto key = case_detail_key(arguments);
    if (!key) return std::nullopt;
    std::optional<std::string> preferred;
    {
        auto& r = case_registry();
        std::lock_guard g(r.mu);
        auto it = r.entries.find(*key);
        if (it == r.entries.end()) return std::nullopt;
        const CaseLibraryEntry& e = it->second;
        if (e.from_normal) {
            // Seen in both libraries, or already empty in its own: there is no better type to
            // offer, so the caller's choice stands.
            if (e.from_authority || e.normal_empty) return std::nullopt;
            preferred = "ptal";
        } else if (e.from_authority) {
            if (e.authority_empty) return std::nullopt;
            preferred = "qwal";
        } else if (e.working_type) {
            preferred = e.working_type;
        } else if (e.normal_empty != e.authority_empty) {
            preferred = e.normal_empty ? "qwal" : "ptal";
        } else {
            return std::nullopt;
        }
    }
    // An already matching type needs no correction. A missing or unknown type compares as nullopt,
    // differs from preferred and is therefore filled in or replaced.
    if (case_detail_type(arguments) == preferred) return std::nullopt;
    if (!arguments.is_object()) return std::nullopt;
    Json fixed = arguments;
    fixed["type"] = *preferred;
    return fixed;
}

// Identifies a query for repeat detection. Recording and checking must both build the key here, or
// a repeat would not be recognized. The control character keeps the tool name apart from the
// arguments.
std::string legal_data_call_key(std::string_view tool_name, const Json& arguments) {
    std::string key(tool_name);
    key.push_back('\x1f');
    key += core::canonical_json_text(arguments);
    return key;
}

// Filters out notices, bare summaries and answers from the other provider, so that they do not
// teach the registry anything about a case.
bool is_plain_legal_data_result(const Json& v) {
    if (!v.is_object()) return false;
    if (v.contains("yuandian_unavailable") || v.contains("repeat_suppressed")) return false;
    // Every answer of the road carries its execution summary beside the
    // service's members; only an object that holds nothing else is a bare
    // summary rather than a service answer.
    if (v.contains("_quillmark_execution_summary")) {
        bool bare = true;
        // One member without the prefix is enough to clear bare. A summary next to "data" passes
        // this test, while a summary with only other _quillmark_ members is rejected.
        for (auto it = v.begin(); it != v.end() && bare; ++it) bare = it.key().starts_with("_quillmark_");
        if (bare) return false;
    }
    auto p = v.find("provider");
    return p == v.end() || !(p->is_string() && p->get<std::string>() == "qcc");
}

std::optional<Json> correct_case_detail_arguments(const ConnectorToolSpec& tool, const Json& arguments) {
    if (!is_legal(tool) || tool.tool_name != "get_case_detail" || !tool.case_library) return std::nullopt;
    auto fixed = choose_case_detail_type(arguments);
    if (!fixed) return std::nullopt;
    base::append_diagnostic_log_line("[yuandian-connector] case_detail_library_corrected");
    return fixed;
}

// Returns a notice in place of the call when the same query already went unanswered, or when the
// run has used up its allowance; nullopt lets the call proceed.
std::optional<ToolResult<ToolOutput>> suppress_repeated_legal_data_call(const ConnectorToolSpec& tool,
                                                                        const Json& arguments, RunState& state) {
    if (!is_legal(tool)) return std::nullopt;
    const std::string key = legal_data_call_key(tool.tool_name, arguments);
    std::optional<DegradedKind> kind;
    {
        // The decision is made under the lock, but logging and building the notice happen after it
        // is released. An exact repeat is tested first, so it is reported as same_query even when
        // the connector is paused too.
        std::lock_guard g(state.mu);
        if (state.unanswered_keys.contains(key)) kind = DegradedKind::same_query;
        else if (state.unanswered_count >= 2) kind = DegradedKind::connector_paused;
    }
    if (!kind) return std::nullopt;
    base::append_diagnostic_log_line(fmt::format("[yuandian-connector] repeat_suppressed tool={} reason={}",
                                                 tool.tool_name,
                                                 *kind == DegradedKind::same_query ? "same_query" : "connector_paused"));
    if (tool.tool_name == "verify_legal_citations")
        return ToolResult<ToolOutput>(citation_verify_unavailable_notice("元典本轮没有响应，已停止重复外调"));
    return ToolResult<ToolOutput>(legal_data_degraded_notice(tool.tool_name, *kind));
}

// Spares a verification call when this credential is already known to lack VIP. The set it reads
// is filled by learn_vip_lack, matched by the credential's handle.
std::optional<ToolOutput> skip_verify_without_vip(const ConnectorToolSpec& tool,
                                                  const std::optional<CallCredential>& credential, RunState& state) {
    if (tool.tool_name != "verify_legal_citations" || !credential) return std::nullopt;
    {
        std::lock_guard g(state.mu);
        if (!state.vip_lacking_slots.contains(credential->handle)) return std::nullopt;
    }
    base::append_diagnostic_log_line("[hall-detect] skipped reason=vip_required_known");
    return citation_verify_vip_notice();
}

void learn_vip_lack(const ConnectorToolSpec& tool, const std::optional<CallCredential>& credential,
                    const ToolOutput& output, RunState& state) {
    // A credential without a slot ordinal is not remembered, so skip_verify_without_vip will not
    // stop later calls made with it.
    if (tool.tool_name != "verify_legal_citations" || !credential || !credential->slot_ordinal) return;
    auto v = parse_object(output.content);
    if (!v || !v->is_object()) return;
    auto r = v->find("reason_code");
    // This reason code is the one citation_verify_vip_notice writes; changing it on one side alone
    // would stop the lack from being learned.
    if (r == v->end() || !r->is_string() || r->get<std::string>() != "yuandian_vip_required") return;
    std::lock_guard g(state.mu);
    state.vip_lacking_slots.insert(credential->handle);
}

namespace {

// The tools whose answer the type-correction step reads.
bool marks_case_types(const ConnectorToolSpec& tool) {
    return is_legal(tool) && tool.case_library &&
           (tool.tool_name == "search_cases_normal" || tool.tool_name == "search_cases_authority" ||
            tool.tool_name == "get_case_detail");
}

// Hands the parsed JSON to mark_case_type_correction to save a second parse. There is a single
// slot, so a newer result replaces an older one; the text is kept beside it as proof of which
// result the value belongs to.
void keep_shaped(RunState& state, const ConnectorToolSpec& tool, const std::string& text, Json value) {
    if (!marks_case_types(tool)) return;
    std::lock_guard g(state.mu);
    state.shaped_text = text;
    state.shaped_value = std::move(value);
}

std::optional<Json> take_shaped(RunState& state, const std::string& text) {
    std::lock_guard g(state.mu);
    std::optional<Json> out;
    // The value is used only if the text is identical. If another call replaced the slot, or the
    // text changed in between, the caller parses again. The slot is emptied either way.
    if (state.shaped_value && state.shaped_text == text) out = std::move(state.shaped_value);
    state.shaped_value.reset();
    state.shaped_text.clear();
    return out;
}

}  // namespace

// Counts unanswered calls, records details with state.citations and labels them with their
// library. For the three detail tools the content is rewritten from the parsed JSON; unparseable
// text is returned as it came. Those tools require state.citations to be non-null.
ToolResult<ToolOutput> shape_legal_data_result(const ConnectorToolSpec& tool, const Json& arguments, ToolOutput output,
                                               RunState& state) {
    auto value = parse_object(output.content);
    if (value && value->is_object()) {
        bool count = false;
        const Json& v = *value;
        auto provider = v.find("provider");
        const bool qcc = provider != v.end() && provider->is_string() && provider->get<std::string>() == "qcc";
        // A suppressed call made no request, so its notice must not count. It also carries
        // yuandian_unavailable, which is why this test has to come before the next one.
        if (v.contains("repeat_suppressed") || qcc) {
            count = false;
        } else if (auto u = v.find("yuandian_unavailable"); u != v.end() && u->is_boolean() && u->get<bool>()) {
            count = true;
        } else if (tool.tool_name == "verify_legal_citations") {
            // Verification notices lack yuandian_unavailable and signal an unanswered call through
            // state_unknown instead. Without that member, such as after a missing VIP, nothing is
            // counted.
            if (auto s = v.find("state_unknown"); s != v.end()) {
                if (!(s->is_boolean() && s->get<bool>())) return output;
                count = true;
            }
        }
        if (count) {
            const std::string key = legal_data_call_key(tool.tool_name, arguments);
            std::lock_guard g(state.mu);
            // Each distinct query counts once. If A and then B go unanswered the count reaches 2,
            // and a new query C is paused. An unanswered vector search blocks its own repetition
            // but does not push the count towards that pause.
            const bool fresh = state.unanswered_keys.insert(key).second;
            if (fresh && tool.tool_name != "law_vector_search" && tool.tool_name != "case_vector_search")
                ++state.unanswered_count;
        }
    }
    if (tool.tool_name == "get_law_article" || tool.tool_name == "get_regulation_detail" ||
        tool.tool_name == "get_case_detail") {
        if (!value) return output;
        Json v = std::move(*value);
        // Recorded before the _quillmark_ labels below are added, so the record step sees the
        // answer without them.
        state.citations->record(tool.tool_name, v);
        if (tool.tool_name == "get_case_detail" && tool.case_library && is_plain_legal_data_result(v) &&
            arguments.is_object()) {
            auto t = arguments.find("type");
            if (t != arguments.end() && t->is_string() &&
                (t->get<std::string>() == "ptal" || t->get<std::string>() == "qwal")) {
                bool note = false;
                // The note applies to a single qwal case whose content is non-empty but has none
                // of the judgment phrases. It tells the model that the short text is all there is,
                // so that it does not fetch it again.
                if (t->get<std::string>() == "qwal")
                    if (const Json* items = case_items(v); items && items->size() == 1) {
                        const Json& item = (*items)[0];
                        auto c = item.is_object() ? item.find("content") : item.end();
                        note = item.is_object() && c != item.end() && c->is_string() &&
                               !c->get_ref<const std::string&>().empty() &&
                               !reads_as_full_judgment(c->get_ref<const std::string&>());
                    }
                v["_quillmark_case_library"] = *t;
                if (note) v["_quillmark_note"] = "这是元典权威案例库收录的案例文本，没有判决书全文，不必重复取。";
            }
        }
        // Serialize first, then move v into the slot; the stored text must equal the returned
        // content for take_shaped to match it.
        output.content = core::canonical_json_text(v);
        keep_shaped(state, tool, output.content, std::move(v));
        return output;
    }
    if (value) keep_shaped(state, tool, output.content, std::move(*value));
    return output;
}

// Takes the text from shape_legal_data_result and returns it unchanged unless a label was added.
// Search hits teach the registry where ids live, and detail answers teach it which library had
// data.
std::string mark_case_type_correction(const ConnectorToolSpec& tool, const Json& arguments, bool corrected,
                                      std::string text, RunState& state) {
    // Taken before the tool checks so that a leftover value is dropped even when this call has no
    // use for it.
    std::optional<Json> value = take_shaped(state, text);
    if (!is_legal(tool) || !tool.case_library) return text;
    const bool search = tool.tool_name == "search_cases_normal" || tool.tool_name == "search_cases_authority";
    if (!search && tool.tool_name != "get_case_detail") return text;
    if (!value) value = parse_object(text);
    if (!value) return text;
    Json v = std::move(*value);
    if (is_plain_legal_data_result(v)) {
        if (search) {
            register_case_search_hits(tool.tool_name, v);
            const bool marked = annotate_case_search_hits(tool.tool_name, v);
            if (corrected) {
                v["_quillmark_type_corrected"] = true;
                return core::canonical_json_text(v);
            }
            // Serialize again only if a hit was labelled; otherwise the original text is kept byte
            // for byte.
            return marked ? core::canonical_json_text(v) : text;
        }
        record_case_detail_outcome(arguments, v);
    }
    // Reached by detail answers and by answers that are not plain. A notice can still carry the
    // correction flag, though it taught the registry nothing.
    if (corrected && v.is_object()) {
        v["_quillmark_type_corrected"] = true;
        return core::canonical_json_text(v);
    }
    return text;
}

// ---------------------------------------------------------------- notices

ToolOutput legal_data_degraded_notice(std::string_view tool_name, DegradedKind kind) {
    Json n = Json::object();
    n["status"] = "unavailable";
    n["yuandian_unavailable"] = true;
    n["reason_code"] = "connector_service_state_unknown";
    std::string guidance = std::string(kUnansweredGuidance) +
                           "本次积分是否被扣以元典账户余额为准，本机已按预留记账，不会因此重复扣。";
    if (tool_name == "law_vector_search" || tool_name == "case_vector_search")
        guidance += "语义检索请改用 `search_cases_normal` / `search_cases_authority` "
                    "关键词检索继续，并在最终交付里如实说明语义通道未参与。";
    n["guidance"] = guidance;
    switch (kind) {
        case DegradedKind::state_unknown:
            n["reason"] = "元典本次没有返回结果（多为网络问题）";
            // Only this kind is logged here; suppress_repeated_legal_data_call has already logged
            // the other two.
            base::append_diagnostic_log_line(fmt::format("[yuandian-connector] degraded tool={} outcome=unknown", tool_name));
            break;
        case DegradedKind::same_query:
            n["repeat_suppressed"] = "same_query";
            n["reason"] = "同一查询本轮已经没有响应过，Host 未再次外调（避免重复扣积分）";
            break;
        case DegradedKind::connector_paused:
            n["repeat_suppressed"] = "connector_paused";
            // The figure 2 in this text mirrors the unanswered_count threshold in
            // suppress_repeated_legal_data_call; the two need to change together.
            n["reason"] = "元典本轮已累计 2 次没有响应，本轮不再调用元典（多半是本机网络问题）";
            break;
    }
    return json_output(n);
}

// limit tells a stop after several key switches from having no usable key left. Verification gets
// its own notice shape, which points the model to checking item by item.
ToolOutput legal_data_key_exhausted_notice(bool limit, std::string_view tool_name) {
    const std::string_view code = limit ? "key_switch_limit" : "all_keys_exhausted";
    const std::string_view reason =
        limit ? "本次已连续更换多把元典 Key，仍然不可用" : "元典积分已用完（已配置的 Key 今天都不可用）";
    base::append_diagnostic_log_line(fmt::format("[yuandian-connector] degraded tool={} outcome={}", tool_name, code));
    if (tool_name == "verify_legal_citations") return citation_verify_unavailable_notice(reason);
    Json n = Json::object();
    n["status"] = "unavailable";
    // With this member set, shape_legal_data_result counts the query as unanswered, just as it
    // does a lost response.
    n["yuandian_unavailable"] = true;
    n["reason_code"] = code;
    n["reason"] = reason;
    n["guidance"] = std::string(kUnansweredGuidance) + "可提醒用户到「设置 → 必要设置」给元典补充积分或添加新的 Key。";
    return json_output(n);
}

ToolOutput citation_verify_unavailable_notice(std::string_view reason, bool state_unknown) {
    Json n = Json::object();
    n["status"] = "unavailable";
    n["verify_unavailable"] = true;
    n["reason"] = reason;
    n["guidance"] =
        "元典幻觉核验（hall_detect）需要 VIP 且每次 50 积分，当前账号不可用。请改用免费/低价路径逐条核验：法条用 "
        "get_law_article(法规名+条号) 确认存在且现行有效；案号用 get_case_detail；查不到再用 search_laws / "
        "search_cases_normal。把核验结果按原格式输出，并在回答里如实说明本次未使用元典幻觉核验。";
    // Written only when true, because shape_legal_data_result treats an absent member as a call
    // that should not be counted.
    if (state_unknown) n["state_unknown"] = true;
    base::append_diagnostic_log_line(fmt::format("[hall-detect] degraded reason={}", reason));
    return json_output(n);
}

ToolOutput citation_verify_vip_notice() {
    Json n = Json::object();
    n["status"] = "unavailable";
    n["verify_unavailable"] = true;
    n["reason_code"] = "yuandian_vip_required";
    n["reason"] = "这项核验需要元典 VIP，已改用逐条核对。";
    // The same sentence stands in reason, here and at the end of the guidance, where the model is
    // told to quote it; keep the three in step.
    n["user_notice"] = "这项核验需要元典 VIP，已改用逐条核对。";
    n["guidance"] =
        "当前元典 Key 不是 VIP，本轮不要再调用 verify_legal_citations。请直接逐条核验：法条用 "
        "get_law_article(法规名+条号) 确认存在且现行有效；案号用 get_case_detail；查不到再用 search_laws / "
        "search_cases_normal。把核验结果按原格式输出，并在回答里用这句话告诉用户：这项核验需要元典 VIP，已改用逐条核对。";
    base::append_diagnostic_log_line("[hall-detect] degraded reason=vip_required");
    return json_output(n);
}

// Converts the pipeline's outcome into a tool result. Missing authorization is returned as
// ordinary output asking for the user, while duplicates, unknown states and refusals become
// errors. An executed outcome must carry a record with a result, since both are dereferenced
// without a check.
ToolResult<ToolOutput> shape_connector_outcome(const PipelineOutcome& o, std::optional<std::string> output) {
    using K = PipelineOutcome::Kind;
    switch (o.kind) {
        case K::authorization_required:
            return json_output(Json{{"action", "ask_user"}, {"status", "authorization_required"}});
        case K::duplicate: return std::unexpected(internal("Connector invocation 已执行，拒绝重复外调"));
        case K::state_unknown: return std::unexpected(internal("Connector 执行状态未知，请先对账再重试"));
        case K::refused: return std::unexpected(internal("Connector 网关拒绝执行：" + o.refusal));
        case K::executed: break;
    }
    const auto& r = *o.record->result;
    // Indexed by the numeric value of ExecutionStatus, so the order must follow that enum.
    static constexpr std::string_view names[] = {"Succeeded", "Partial", "Failed", "Cancelled"};
    // Anything but succeeded, partial results included, ends as an error below. Success without a
    // body is an error too, and a missing unit count is reported as 0.
    if (r.status == connector_calls::ExecutionStatus::succeeded) {
        if (!output) return std::unexpected(internal("Connector 成功但缺少结果正文"));
        return ToolOutput{std::move(*output), {}, static_cast<std::uint32_t>(r.actual_units.value_or(0)), false};
    }
    std::string detail = r.error_code ? *r.error_code + (r.error_retryable ? "（可重试）" : "（不可重试）")
                                      : std::string("上游未给出错误码");
    // The message is appended only when it adds something. Code "timeout" with the same message
    // and a retryable error gives "timeout（可重试）"; without a code, the message follows the fallback
    // text.
    if (r.error && (!r.error_code || *r.error != *r.error_code)) detail += "：" + *r.error;
    return std::unexpected(internal(fmt::format("Connector 执行未成功（{}）：{}", names[static_cast<int>(r.status)], detail)));
}

}  // namespace qm::connector_road
