/*
 * Derives two things from the raw JSON text of a tool result: the text the model gets to read,
 * freed of host markers, and a small preview object. The preview is picked by tool name and by
 * flags within the result, and the order of those tests decides when several would fit. Small
 * typed readers underneath turn a missing or wrongly typed value into null or nothing, so an odd
 * result gives no preview instead of an error. No state is kept between calls. Previews must be
 * made from the raw text, because the ordinal and the receipt they copy are removed from the
 * model's text.
 */
#include <algorithm>
#include <limits>

#include "agent_tools/agent_tools.h"
#include "core/utf8.h"

namespace qm::agent_tools {

using core::Json;

namespace {

// The parse error is dropped on purpose of the return type: callers learn only that there is no
// value to work on.
std::optional<Json> parse(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The pointer leads into the given object and is good only while that object lives unchanged. A
// value that is no object gives nullptr, so lookups can be nested without a type test. A key that
// holds JSON null still gives a non-null pointer.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Only a JSON boolean counts: the string "true" and the number 1 are both false here.
bool is_true(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

// The unsigned test comes first because is_number_integer also holds for unsigned values, and one
// above the signed maximum would not survive the int64_t read. So 7 gives 7, while -1 and 7.0 give
// nothing.
std::optional<uint64_t> non_negative_integer(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer()) {
        const int64_t n = v->get<int64_t>();
        if (n >= 0) return static_cast<uint64_t>(n);
    }
    return std::nullopt;
}

std::optional<int64_t> any_integer(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        const uint64_t n = v->get<uint64_t>();
        // A value above 9223372036854775807 has no int64_t form and is refused, where a plain cast
        // would turn it negative.
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return std::nullopt;
}

Json text_or_null(const Json* v) { return v && v->is_string() ? *v : Json(nullptr); }

// From 1 to 128 bytes, ASCII letters, digits, underscore and hyphen. A slash, dot or space fails
// the id, as does any non-ASCII byte.
bool is_safe_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// A citation needs a link id that is not blank and a revision of at least 1; without either there
// is none. The other fields are optional and appear as null, so the keys are the same for every
// citation made here.
std::optional<Json> read_citation(const Json& result) {
    if (!result.is_object()) return std::nullopt;
    const Json* link = member(result, "document_link_id");
    // doc_id steps in when document_link_id is missing or not a string. A blank document_link_id
    // is a string, so it does not fall back and ends in no citation further down.
    if (!link || !link->is_string()) link = member(result, "doc_id");
    if (!link || !link->is_string()) return std::nullopt;
    auto revision = any_integer(member(result, "source_view_revision"));
    if (!revision || *revision < 1) return std::nullopt;
    const std::string link_id = link->get<std::string>();
    if (core::trim_unicode_whitespace(link_id).empty()) return std::nullopt;
    Json c = Json::object();
    c["_host_read_ordinal"] = Json(nullptr);
    if (auto ordinal = non_negative_integer(member(result, "_host_read_ordinal"))) c["_host_read_ordinal"] = *ordinal;
    c["document_id"] = text_or_null(member(result, "document_id"));
    c["document_link_id"] = link_id;
    const Json* excerpt = member(result, "excerpt");
    // Cut at 800 Unicode scalars, not bytes, so a multi-byte character is never split.
    c["excerpt"] = excerpt && excerpt->is_string()
                       ? Json(std::string(core::prefix_scalars(excerpt->get_ref<const std::string&>(), 800)))
                       : Json(nullptr);
    const Json* page = member(result, "page_number");
    auto page_number = any_integer(page);
    c["page_number"] = page_number ? Json(*page_number) : Json(nullptr);
    c["source_missing"] = false;
    c["source_view_revision"] = *revision;
    c["title"] = text_or_null(member(result, "title"));
    return Json{{"citation", std::move(c)}};
}

// Stricter than read_citation: id, name and content must all be strings. Empty content is accepted
// and gives an empty excerpt.
std::optional<Json> attachment_citation(const Json& result) {
    const Json* id = member(result, "attachment_id");
    const Json* name = member(result, "display_name");
    const Json* content = member(result, "content");
    if (!id || !id->is_string() || !name || !name->is_string() || !content || !content->is_string()) {
        return std::nullopt;
    }
    const std::string trimmed_id(core::trim_unicode_whitespace(id->get_ref<const std::string&>()));
    const std::string trimmed_name(core::trim_unicode_whitespace(name->get_ref<const std::string&>()));
    // Id and name are tested and stored in trimmed form, so " a1 " is accepted as a1, while "a/1"
    // gives no citation.
    if (!is_safe_id(trimmed_id) || trimmed_name.empty()) return std::nullopt;
    Json c = Json::object();
    c["document_link_id"] = trimmed_id;
    c["excerpt"] = std::string(core::prefix_scalars(content->get_ref<const std::string&>(), 800));
    c["title"] = trimmed_name;
    c["workspace_attachment"] = true;
    return Json{{"citation", std::move(c)}};
}

// A result waiting for the lawyer's confirmation of the legal-data credits.
std::optional<Json> credit_authorization_preview(const Json& result) {
    const Json* status = member(result, "status");
    const Json* reason = member(result, "reason_code");
    if (!status || !status->is_string() || *status != "authorization_required") return std::nullopt;
    if (!reason || !reason->is_string()) return std::nullopt;
    const std::string code = reason->get<std::string>();
    // Only these three codes count as waiting. With any other code the function returns nothing
    // and the caller goes on to its later tests.
    if (code != "credit_confirmation" && code != "credit_declined" && code != "credit_confirmation_next_turn") {
        return std::nullopt;
    }
    Json preview = Json::object();
    // The estimate is kept only if it fits 32 unsigned bits, so at most 4294967295. A negative,
    // fractional or larger one is left out, and the preview is still made without it.
    if (auto credits = non_negative_integer(member(result, "estimatedCredits")); credits && *credits <= 0xFFFFFFFFull) {
        preview["estimatedCredits"] = *credits;
    }
    preview["reason_code"] = code;
    preview["status"] = "authorization_required";
    return preview;
}

std::optional<Json> enterprise_fallback(const Json& result) {
    std::optional<std::string> source = json_code_field(result, "source");
    // An unknown source is treated as absent. If it was the only sign present, the test below then
    // finds nothing to show and no preview is made.
    if (source && *source != "yuandian" && *source != "qcc") source.reset();
    const bool unresolved = is_true(result, "entity_unresolved");
    const std::optional<std::string> reason = json_code_field(result, "fallback_reason");
    if (!source && !unresolved && !reason) return std::nullopt;
    Json preview = Json::object();
    if (unresolved) preview["entity_unresolved"] = true;
    if (reason) {
        // The origin is a fixed value, set whenever a reason is given; it is not read from the
        // result.
        preview["fallback_from"] = "qcc";
        preview["fallback_reason"] = *reason;
    }
    if (source) preview["source"] = *source;
    return preview;
}

// A legal-data case detail whose one record is a summary, not a judgment.
bool case_detail_is_summary_only(const Json& result) {
    const Json* data = member(result, "data");
    if (!data) return false;
    // The records are either data itself or its lst member. Anything but exactly one record that
    // is an object leaves the question open and counts as not summary-only.
    const Json* list = data->is_array() ? data : member(*data, "lst");
    if (!list || !list->is_array() || list->size() != 1 || !(*list)[0].is_object()) return false;
    const Json& record = (*list)[0];
    const Json* content = member(record, "content");
    if (!content || !content->is_string()) return false;
    const std::string& text = content->get_ref<const std::string&>();
    if (core::trim_unicode_whitespace(text).empty()) return false;
    // Each sign is met by a dedicated field or by a phrase in the text. For the field its presence
    // is enough, even with a null value.
    const bool reasoning = member(record, "fxgc") || text.find("本院认为") != std::string::npos ||
                           text.find("裁判分析") != std::string::npos;
    const bool ruling = member(record, "pjjg") || text.find("判决如下") != std::string::npos ||
                        text.find("裁定如下") != std::string::npos || text.find("判决结果") != std::string::npos ||
                        text.find("裁判结果") != std::string::npos;
    // Both signs are needed for a judgment. Text with 本院认为 but no ruling field or phrase therefore
    // counts as a summary.
    return !(reasoning && ruling);
}

// Adds to the preview what the single record offers and leaves out what it lacks. With no record
// or several, nothing is added, as the fields could not be tied to one case.
void attach_case_library_fields(const Json& result, Json& preview) {
    const Json* data = member(result, "data");
    if (!data) return;
    const Json* list = data->is_array() ? data : member(*data, "lst");
    if (!list || !list->is_array() || list->size() != 1) return;
    const Json& record = (*list)[0];
    if (auto v = json_trimmed_text(member(record, "jbdw"), 120)) preview["court"] = *v;
    if (auto v = json_trimmed_text(member(record, "cprq"), 40)) preview["judgment_date"] = *v;
    if (auto v = json_trimmed_text(member(record, "spcx"), 40)) preview["procedure"] = *v;
    // The order is the priority: the first field with text that is not blank wins and gist_field
    // names it. With zyjd blank and ayjd filled, the gist comes from ayjd and fxgc is not looked
    // at.
    for (const char* field : {"zyjd", "ayjd", "fxgc"}) {
        if (auto v = json_trimmed_text(member(record, field), 300)) {
            preview["gist"] = *v;
            preview["gist_field"] = field;
            break;
        }
    }
    // Status is set only for a summary; a record with both reasoning and ruling gets no status
    // key. A missing or other library value falls to summary_only.
    if (case_detail_is_summary_only(result)) {
        const Json* library = member(result, "_quillmark_case_library");
        preview["status"] = library && library->is_string() && *library == "qwal" ? "authority_text" : "summary_only";
    }
}

// Collects up to three independent parts. The receipt is copied as it stands, and if no part
// applies the result is nothing, not an empty object.
std::optional<Json> legal_data_detail(std::string_view tool_name, const Json& result) {
    Json preview = Json::object();
    if (const Json* receipt = member(result, "_quillmark_cite_receipt")) preview["detail_citation"] = *receipt;
    if (tool_name == "get_case_detail") attach_case_library_fields(result, preview);
    if (auto source = execution_retrieval_source(result)) preview["retrieval_source"] = *source;
    if (preview.empty()) return std::nullopt;
    return preview;
}

}  // namespace

Json sorted_json(const Json& value) { return host_tools::with_sorted_keys(value); }

// Accepts 1 to 32 bytes of lower-case letters, digits and underscore, and refuses the rest
// outright without trimming or cutting. So "no_match" passes, while "No match" gives nothing and
// free text cannot reach a preview this way.
std::optional<std::string> json_code_field(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    const std::string& s = v->get_ref<const std::string&>();
    if (s.empty() || s.size() > 32) return std::nullopt;
    for (unsigned char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
    }
    return s;
}

// Trims first and cuts after, so leading blanks do not use up the limit: "  abc " with a limit of
// 2 gives "ab". Blank text gives nothing.
std::optional<std::string> json_trimmed_text(const Json* value, size_t max_chars) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string_view trimmed = core::trim_unicode_whitespace(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(core::prefix_scalars(trimmed, max_chars));
}

// Raw text without markers, or that is not a JSON object, is passed through byte for byte.
// Otherwise both markers are erased and the object is written anew with sorted keys, so its layout
// may differ from the input. The ordinal is read before the erase, since it is handed back
// separately.
ModelVisibleText model_visible_tool_text(std::string_view raw) {
    ModelVisibleText out;
    std::optional<Json> parsed = parse(raw);
    if (parsed && parsed->is_object()) out.host_read_ordinal = non_negative_integer(member(*parsed, "_host_read_ordinal"));
    // A plain text search, so it also hits when the name merely occurs inside a string value. Then
    // the erase removes nothing, but the text is still rewritten.
    const bool has_receipt = raw.find("_quillmark_cite_receipt") != std::string_view::npos;
    if ((out.host_read_ordinal || has_receipt) && parsed && parsed->is_object()) {
        parsed->erase("_host_read_ordinal");
        parsed->erase("_quillmark_cite_receipt");
        out.text = core::to_json_text(sorted_json(*parsed));
        return out;
    }
    out.text = std::string(raw);
    return out;
}

// Tells where the data came from, by falling priority: paid or external calls, then the local path
// of the record, then the hit counts. One external call therefore outweighs a local path in the
// same result. Without an execution summary there is no answer.
std::optional<std::string> execution_retrieval_source(const Json& result) {
    const Json* summary = member(result, "_quillmark_execution_summary");
    if (!summary) return std::nullopt;
    if (summary->is_object()) {
        for (const char* key : {"external_call_count", "yuandian_credits_used"}) {
            if (auto n = any_integer(member(*summary, key)); n && *n > 0) return std::string("external");
        }
    }
    const Json* data = member(result, "data");
    if (!data) return std::nullopt;
    // An array stands for its first element. An empty array is kept as it is, and the lookup below
    // then finds no local_source in it.
    const Json* d = data->is_array() && !data->empty() ? &(*data)[0] : data;
    // The largest size_t serves as no limit, as the path is only tested for its prefix and not
    // shown.
    if (auto local = json_trimmed_text(member(*d, "local_source"), std::numeric_limits<size_t>::max())) {
        return std::string(local->starts_with("raw/yuandian-cache/") ? "cache" : "local_file");
    }
    if (summary->is_object()) {
        // Missing or negative counts add 0. With cache_hit_count 0 and local_hit_count 2 the sum
        // is 2 and the answer is cache, so local hits are not told apart here.
        uint64_t hits = non_negative_integer(member(*summary, "cache_hit_count")).value_or(0) +
                        non_negative_integer(member(*summary, "local_hit_count")).value_or(0);
        if (hits > 0) return std::string("cache");
    }
    return std::nullopt;
}

// The tests run from specific to general and back, and their order is part of the result: the
// first one that applies decides, and a tool that none covers gets no preview.
std::optional<Json> shape_tool_result_preview(std::string_view tool_name, std::string_view raw) {
    std::optional<Json> result = parse(raw);
    if (!result) return std::nullopt;
    // The reading tools return here even when no citation could be made, so the flags below are
    // not looked at for them.
    if (tool_name == "read_case_doc" || tool_name == "find_in_document") return read_citation(*result);
    if (tool_name == "read_workspace_attachment") return attachment_citation(*result);
    // Goes by the flag and not by the tool name, so it comes ahead of the branches for single
    // tools. An unavailable service is then reported alike for all the tools that get this far.
    if (is_true(*result, "yuandian_unavailable")) {
        Json preview = Json::object();
        if (auto v = json_code_field(*result, "fallback_reason")) preview["fallback_reason"] = *v;
        if (auto v = json_code_field(*result, "provider")) preview["provider"] = *v;
        preview["status"] = "unavailable";
        preview["yuandian_unavailable"] = true;
        return preview;
    }
    // Must precede the enterprise branch, which returns in every case; after it, an enterprise
    // search waiting for confirmation would lose its waiting state.
    if (auto waiting = credit_authorization_preview(*result)) return waiting;
    if (tool_name == "enterprise_search" || tool_name == "enterprise_dataset") return enterprise_fallback(*result);
    if (tool_name == "verify_legal_citations") {
        if (is_true(*result, "verify_unavailable")) {
            return Json{{"status", "unavailable"}, {"verify_unavailable", true}};
        }
        return std::nullopt;
    }
    if (tool_name == "get_law_article" || tool_name == "get_case_detail" || tool_name == "get_regulation_detail") {
        auto preview = legal_data_detail(tool_name, *result);
        // Sorts the keys at every level, including those of the receipt copied in from the result.
        if (preview) return sorted_json(*preview);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace qm::agent_tools
