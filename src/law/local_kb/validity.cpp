/*
 * Decides whether a law is still in force, for saved notes and for tool results. For notes,
 * kb_entry_validity combines the front matter with a scan of every line. For results, gated_shape
 * says where a tool puts its law items, classify_inactive_law_item judges each, and
 * apply_validity_gate takes the inactive ones out and records them. build_validity_context runs
 * that gate first and returns the full result with a caution instead when the arguments ask for
 * historical law.
 */
#include "law/local_kb/validity.h"

#include <algorithm>

#include "foundation/core/json_member.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/kb_paths.h"

namespace qm::local_kb {

using core::Json;

namespace {

// Lines starting with this are passed over both when looking for the front matter and when
// scanning for validity, so a banner neither hides the header nor counts as a statement.
constexpr std::string_view kWarning = "> [!WARNING]";

bool is_warning_line(std::string_view line) { return core::trim(line).starts_with(kWarning); }

using core::split_lines;

// Skips spaces, tabs and the ideographic space U+3000, which takes three bytes in UTF-8.
std::string_view skip_blanks(std::string_view s) {
    for (;;) {
        if (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        else if (s.starts_with("\u3000")) s.remove_prefix(3);
        else return s;
    }
}

// Used to tell indented header lines, which belong to a nested value, from top-level keys.
bool begins_with_whitespace(std::string_view line) {
    if (line.empty()) return false;
    const auto step = core::decode_utf8_at(line, 0);
    return step.length != 0 && core::is_unicode_whitespace(step.scalar);
}

enum class ListShape { Array, Detail, Vector };
// A tool not named here has no shape: its results pass the gate unchanged and its arguments never
// count as a request for historical law.
std::optional<ListShape> gated_shape(std::string_view tool) {
    if (tool == "rh_ft_search" || tool == "rh_fg_search" || tool == "rh_ft_zq_search" || tool == "rh_fg_zq_search")
        return ListShape::Array;
    if (tool == "rh_fg_detail" || tool == "rh_ft_detail") return ListShape::Detail;
    if (tool == "law_vector_search" || tool == "law_vector_zq_search") return ListShape::Vector;
    return std::nullopt;
}

}  // namespace

std::string_view validity_label(KbEntryValidity::Kind kind) {
    return kind == KbEntryValidity::Kind::HistoricalVersion ? "非现行（历史版本）" : "非现行（已失效或废止，历史版本）";
}

// Searches for the marks anywhere in the text, so 已失效 and 部分失效 both match through 失效.
bool validity_text_is_inactive(std::string_view text) {
    const std::string_view t = core::trim(text);
    for (std::string_view mark : {"失效", "废止", "尚未生效", "未生效", "已被修改"})
        if (t.find(mark) != std::string_view::npos) return true;
    return false;
}

// Adds 已修改 to the marks. It is kept out of validity_text_is_inactive because kb_entry_validity
// reports a revised law as HistoricalVersion, not InactiveLaw.
bool law_validity_is_inactive(std::string_view text) {
    return validity_text_is_inactive(text) || core::trim(text).starts_with("已修改");
}

// Returns the lines between the two --- marks. Only a byte order mark, blank lines and warning
// lines may come first; a header that is never closed gives nullopt, while an empty one gives an
// empty vector.
std::optional<std::vector<std::string>> split_front_matter_lines(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const auto lines = split_lines(text);
    size_t i = 0;
    while (i < lines.size() && (core::trim(lines[i]).empty() || is_warning_line(lines[i]))) ++i;
    if (i == lines.size() || core::trim(lines[i]) != "---") return std::nullopt;
    std::vector<std::string> header;
    for (++i; i < lines.size(); ++i) {
        if (core::trim(lines[i]) == "---") return header;
        header.emplace_back(lines[i]);
    }
    return std::nullopt;
}

// The first top-level line with the key decides, even when its value is empty: that gives an empty
// string, and nullopt means the key is absent.
std::optional<std::string> read_header_value(const std::vector<std::string>& header, std::string_view key) {
    for (const std::string& line : header) {
        if (line.empty() || begins_with_whitespace(line)) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || core::trim(std::string_view(line).substr(0, colon)) != key) continue;
        std::string_view value = core::trim(std::string_view(line).substr(colon + 1));
        // A quoted value ends at the next quote of the same kind, so a # inside it is kept.
        // Without a closing quote the rest of the line is taken.
        if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            const char quote = value.front();
            value.remove_prefix(1);
            return std::string(core::trim(value.substr(0, value.find(quote))));
        }
        for (size_t k = 0; k < value.size(); ++k) {
            // A # opens a comment only at the start or after a space or tab: "a#b # c" yields
            // "a#b".
            if (value[k] == '#' && (k == 0 || value[k - 1] == ' ' || value[k - 1] == '\t')) {
                value = value.substr(0, k);
                break;
            }
        }
        return std::string(core::trim(value));
    }
    return std::nullopt;
}

// The line scan comes before the header keys, so a text that says both repealed and revised is
// InactiveLaw. superseded_note only supplies the accompanying note; alone it does not make the
// entry inactive.
std::optional<KbEntryValidity> kb_entry_validity(std::string_view text) {
    const auto header = split_front_matter_lines(text);
    std::optional<std::string> note;
    if (header) {
        if (auto v = read_header_value(*header, "superseded_note")) {
            std::string collapsed = collapse_whitespace(*v);
            // null and ~ are how YAML writes an empty value, so they give no note.
            if (!collapsed.empty() && collapsed != "null" && collapsed != "~")
                note = std::string(core::prefix_scalars(collapsed, 300));
        }
    }
    for (std::string_view raw : split_lines(text)) {
        if (is_warning_line(raw)) continue;
        const std::string_view line = core::trim(raw);
        // The marker must be followed by a colon, with only blanks between. In "validity_status:
        // x" the word validity is followed by an underscore, so the scan takes no value from it.
        for (std::string_view marker : {"时效性", "sxx", "validity"}) {
            const size_t at = line.find(marker);
            if (at == std::string_view::npos) continue;
            std::string_view after = skip_blanks(line.substr(at + marker.size()));
            size_t colon = 0;
            // Holds the colon's length in bytes: 1 for the ASCII one, 3 for the full-width one.
            // Zero means no colon was found.
            if (after.starts_with(":")) colon = 1;
            else if (after.starts_with("：")) colon = 3;
            if (colon == 0) continue;
            after.remove_prefix(colon);
            // Stops at a | so that a neighbouring table cell is not read: "时效性：现行有效 | 备注：旧法废止" is
            // judged on 现行有效 alone.
            if (validity_text_is_inactive(core::trim(after.substr(0, after.find('|')))))
                return KbEntryValidity{KbEntryValidity::Kind::InactiveLaw, note};
            // The first marker that has a colon settles the line; later markers are not tried on
            // it.
            break;
        }
    }
    if (header) {
        for (std::string_view key : {"sxx", "validity_status", "validity", "时效性"}) {
            auto v = read_header_value(*header, key);
            if (v && v->starts_with("已修改")) return KbEntryValidity{KbEntryValidity::Kind::HistoricalVersion, note};
        }
        if (auto v = read_header_value(*header, "historical_research_only"); v && core::ascii_lower(*v) == "true")
            return KbEntryValidity{KbEntryValidity::Kind::HistoricalVersion, note};
    }
    return std::nullopt;
}

// True for either kind, so a revised version counts just as a repealed law does.
bool is_superseded_kb_note(std::string_view text) { return kb_entry_validity(text).has_value(); }

Json InactiveLawItem::to_json() const {
    Json j = Json::object();
    j["fgmc"] = fgmc;
    j["sxx"] = sxx;
    // Optional members that are unset are left out, not written as null.
    if (ssrq) j["ssrq"] = *ssrq;
    if (ft_num) j["ft_num"] = *ft_num;
    if (fgid) j["fgid"] = *fgid;
    return j;
}

std::optional<InactiveLawItem> classify_inactive_law_item(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    std::optional<std::string> reason;
    const Json* validity = nullptr;
    // sxx takes precedence: when it is present, validity is not looked at, even if sxx is not a
    // string.
    if (auto it = item.find("sxx"); it != item.end()) validity = &*it;
    else if (auto it2 = item.find("validity"); it2 != item.end()) validity = &*it2;
    if (validity && validity->is_string() && law_validity_is_inactive(validity->get_ref<const std::string&>()))
        reason = std::string(core::trim(validity->get_ref<const std::string&>()));
    // The boolean is consulted when the text gave no reason, so an item with sxx 现行有效 and valid
    // false is still inactive.
    if (!reason) {
        if (auto it = item.find("valid"); it != item.end() && it->is_boolean() && !it->get<bool>())
            reason = "失效(valid=false)";
    }
    if (!reason) return std::nullopt;
    InactiveLawItem out;
    out.sxx = *reason;
    out.fgmc = core::json_trimmed_text_member(item, "fgmc")
                   .value_or(core::json_trimmed_text_member(item, "fgtitle")
                                 .value_or(core::json_trimmed_text_member(item, "title").value_or("未命名法规")));
    out.ssrq = core::json_trimmed_text_member(item, "ssrq");
    out.ft_num = core::json_trimmed_text_member(item, "ft_num");
    if (!out.ft_num) out.ft_num = core::json_trimmed_text_member(item, "ftnum");
    out.fgid = core::json_trimmed_text_member(item, "fgid");
    if (!out.fgid) {
        if (auto id = core::json_trimmed_text_member(item, "id")) {
            // Without an fgid, the part of id before its last underscore is used: "x_1_2" gives
            // "x_1". An id with no underscore, or with one only at the front, gives none.
            const size_t us = id->rfind('_');
            if (us != std::string::npos && us > 0) out.fgid = id->substr(0, us);
        }
    }
    return out;
}

// Splits the array in place: inactive items are returned, the others stay in their order. A value
// that is not an array is left as it is.
std::vector<InactiveLawItem> remove_inactive_law_items(Json& array) {
    std::vector<InactiveLawItem> removed;
    if (!array.is_array()) return removed;
    Json kept = Json::array();
    for (auto& item : array) {
        if (auto inactive = classify_inactive_law_item(item)) removed.push_back(std::move(*inactive));
        else kept.push_back(std::move(item));
    }
    array = std::move(kept);
    return removed;
}

GatedResult apply_validity_gate(std::string_view tool, const Json& result) {
    // Works on a copy, so the caller's result keeps its full content; build_validity_context
    // depends on that.
    GatedResult out{{}, result};
    const auto shape = gated_shape(tool);
    if (!shape || !out.result.is_object()) return out;
    Json& r = out.result;
    if (*shape == ListShape::Array) {
        if (auto it = r.find("data"); it != r.end() && it->is_array()) out.removed = remove_inactive_law_items(*it);
    } else if (*shape == ListShape::Detail) {
        if (auto it = r.find("data"); it != r.end()) {
            // A detail result holds one law, so data becomes null and the key itself remains.
            if (auto inactive = classify_inactive_law_item(*it)) {
                out.removed.push_back(std::move(*inactive));
                *it = nullptr;
            }
        }
    } else {
        // Both places are searched and their removals are gathered in one list. contains is asked
        // first so that r[p] is not used on an absent path.
        for (const char* pointer : {"/extra/fatiao", "/data/extra/fatiao"}) {
            const Json::json_pointer p(pointer);
            if (!r.contains(p) || !r[p].is_array()) continue;
            auto removed = remove_inactive_law_items(r[p]);
            for (auto& item : removed) out.removed.push_back(std::move(item));
        }
    }
    // The marker is added only when something was taken out; otherwise the result is equal to the
    // input.
    if (!out.removed.empty()) {
        Json items = Json::array();
        for (const auto& item : out.removed) items.push_back(item.to_json());
        r["_quillmark_validity_gate"] = Json{
            {"inactive_removed", out.removed.size()},
            {"usable_as_authority", false},
            {"content_omitted", true},
            {"removed_items", std::move(items)},
            {"note", "失效、废止或尚未生效的法规已被剔除，不得引用、写入报告或知识库；应继续检索现行修订版或替代法规，未找到时如实说明。可按名称继续检索现行版本。"}};
    }
    return out;
}

bool requests_historical_law(std::string_view tool, const Json& arguments, const core::Clock& clock) {
    if (!gated_shape(tool) || !arguments.is_object()) return false;
    if (auto it = arguments.find("refer_date"); it != arguments.end() && it->is_string()) {
        const std::string_view d = core::trim(it->get_ref<const std::string&>());
        if (!d.empty()) {
            const bool shaped = d.size() == 10 && d[4] == '-' && d[7] == '-' &&
                                std::all_of(d.begin(), d.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
            // A refer_date not shaped like YYYY-MM-DD counts as a request for historical law.
            // Today or a later date decides nothing, and the validity keys are tried next.
            if (!shaped) return true;
            // Same-width ISO dates compare as text.
            if (std::string(d) < core::format_local_date(clock.now())) return true;
        }
    }
    // The first key holding a string or an array decides, so validity set to 现行有效 returns false
    // without a look at sxx. Values of other types are passed over.
    for (const char* key : {"validity", "sxx", "validities"}) {
        const auto it = arguments.find(key);
        if (it == arguments.end()) continue;
        auto not_current = [](const Json& v) {
            return v.is_string() && core::trim(v.get_ref<const std::string&>()) != "现行有效";
        };
        if (it->is_string()) return not_current(*it);
        if (it->is_array()) {
            // One value other than 现行有效 is enough: ["现行有效", "失效"] asks for historical law.
            for (const auto& v : *it)
                if (not_current(v)) return true;
            return false;
        }
    }
    return false;
}

GatedResult build_validity_context(std::string_view tool, const Json& arguments, const Json& result,
                                   const core::Clock& clock) {
    GatedResult gated = apply_validity_gate(tool, result);
    // Nothing removed, or no request for historical law: the gated result stands.
    if (gated.removed.empty() || !requests_historical_law(tool, arguments, clock)) return gated;
    Json sources = Json::array();
    for (const auto& item : gated.removed) sources.push_back(Json{{"name", item.fgmc}, {"validity", item.sxx}});
    // Starts again from the ungated result, so the inactive texts are present and the gate's own
    // marker is not.
    Json final_result = result;
    Json refer = nullptr;
    // arguments is known to be an object here, since requests_historical_law returns false for
    // anything else.
    if (auto it = arguments.find("refer_date"); it != arguments.end()) refer = *it;
    final_result["_quillmark_validity_context"] = Json{
        {"mode", "historical_research_only"},
        {"usable_as_current_authority", false},
        {"effective_date_must_be_verified", true},
        {"refer_date", refer},
        {"inactive_sources", std::move(sources)},
        {"note", "用户已明确要求历史时点或非现行状态法源。正文仅供历史适用法研究；引用时必须核对案件行为时点、施行区间和后续修订，不得表述为现行有效依据。"}};
    // removed still names the inactive items, although in this case they remain in the result.
    return GatedResult{std::move(gated.removed), std::move(final_result)};
}

}  // namespace qm::local_kb
