/*
 * Turns the raw JSON text of a tool call into a small preview for the host and into the text the
 * model reads. shape_tool_result_preview parses the text once, then hands the value to one shaper
 * chosen by tool name; outage and credit checks come between the document readers and the other
 * tool families, so the order of its tests decides the result. The shapers keep no state between
 * calls, copy chosen members into a new object, and give none when a required member is missing or
 * has the wrong type. model_visible_tool_text works apart from that path and takes host members
 * out of the text.
 */
#include <algorithm>
#include <cctype>
#include <limits>

#include "agent/agent_tools/display_records.h"
#include "agent/agent_tools/law_shaping.h"
#include "agent/agent_tools/shaping.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "models/host_tools/host_tools.h"

namespace qm::agent_tools {

using core::Json;

namespace {

// Malformed text becomes none and the parser's error is dropped, so callers treat it as a result
// with nothing to show.
std::optional<Json> parse(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// A JSON boolean is required: the string "true", the number 1 and an absent member all read as
// false.
bool is_true(const Json& object, std::string_view key) {
    const Json* v = core::json_member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<uint64_t> non_negative_integer(const Json* v) {
    if (!v) return std::nullopt;
    // The unsigned case must come first, because is_number_integer also accepts unsigned values
    // and a number above the int64 maximum would then be read as negative. Fractions, even 3.0,
    // match neither test and give none.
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
        // An unsigned value above 9223372036854775807 has no int64 form; the cast below would turn
        // it negative, so it is refused instead.
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return std::nullopt;
}

// Gives null in place of a missing or non-string member, so the key stays present in the preview
// and readers need not test for it.
Json text_or_null(const Json* v) { return v && v->is_string() ? *v : Json(nullptr); }

// The length is counted in bytes, which equals characters here because the accepted alphabet is
// ASCII. An inner or outer space fails, so callers that tolerate padding must trim first.
bool is_safe_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Builds the citation for a document read. A link id and a revision of at least 1 are required;
// the other members turn null when absent, so a citation without an excerpt or page is still
// returned.
std::optional<Json> read_citation(const Json& result) {
    if (!result.is_object()) return std::nullopt;
    const Json* link = core::json_member(result, "document_link_id");
    // The fallback to doc_id depends on type alone. A document_link_id that is a blank string
    // stays chosen and ends in none at the blank test below, even when doc_id is usable.
    if (!link || !link->is_string()) link = core::json_member(result, "doc_id");
    if (!link || !link->is_string()) return std::nullopt;
    auto revision = any_integer(core::json_member(result, "source_view_revision"));
    if (!revision || *revision < 1) return std::nullopt;
    const std::string link_id = link->get<std::string>();
    // Trimming serves this test only; the id is stored below exactly as the tool gave it.
    if (core::trim_unicode_whitespace(link_id).empty()) return std::nullopt;
    Json c = Json::object();
    // Null is written first so that the key exists even when the result has no usable ordinal.
    c["_host_read_ordinal"] = Json(nullptr);
    if (auto ordinal = non_negative_integer(core::json_member(result, "_host_read_ordinal")))
        c["_host_read_ordinal"] = *ordinal;
    c["document_id"] = text_or_null(core::json_member(result, "document_id"));
    c["document_link_id"] = link_id;
    const Json* excerpt = core::json_member(result, "excerpt");
    // The cut is made by prefix_scalars, not by bytes, so Chinese text is not split in the middle
    // of a character.
    c["excerpt"] = excerpt && excerpt->is_string()
                       ? Json(std::string(core::prefix_scalars(excerpt->get_ref<const std::string&>(), 800)))
                       : Json(nullptr);
    const Json* page = core::json_member(result, "page_number");
    // A page given as the string "3" or as 2.5 becomes null instead of discarding the citation. No
    // lower bound applies here, unlike the revision.
    auto page_number = any_integer(page);
    c["page_number"] = page_number ? Json(*page_number) : Json(nullptr);
    c["source_missing"] = false;
    c["source_view_revision"] = *revision;
    c["title"] = text_or_null(core::json_member(result, "title"));
    return Json{{"citation", std::move(c)}};
}

// Builds the citation for a workspace attachment. Id, name and content must all be strings, but
// the content may be empty, which gives an empty excerpt.
std::optional<Json> attachment_citation(const Json& result) {
    const Json* id = core::json_member(result, "attachment_id");
    const Json* name = core::json_member(result, "display_name");
    const Json* content = core::json_member(result, "content");
    if (!id || !id->is_string() || !name || !name->is_string() || !content || !content->is_string()) {
        return std::nullopt;
    }
    const std::string trimmed_id(core::trim_unicode_whitespace(id->get_ref<const std::string&>()));
    const std::string trimmed_name(core::trim_unicode_whitespace(name->get_ref<const std::string&>()));
    // The check runs on the trimmed id, since surrounding white space would fail is_safe_id; the
    // trimmed forms are also the ones stored.
    if (!is_safe_id(trimmed_id) || trimmed_name.empty()) return std::nullopt;
    Json c = Json::object();
    c["document_link_id"] = trimmed_id;
    c["excerpt"] = std::string(core::prefix_scalars(content->get_ref<const std::string&>(), 800));
    c["title"] = trimmed_name;
    // Marks the citation as an attachment: read_citation fills document_link_id, excerpt and title
    // too, but does not set this member.
    c["workspace_attachment"] = true;
    return Json{{"citation", std::move(c)}};
}

// A result waiting for the lawyer's confirmation of the legal-data credits.
std::optional<Json> credit_authorization_preview(const Json& result) {
    const Json* status = core::json_member(result, "status");
    const Json* reason = core::json_member(result, "reason_code");
    if (!status || !status->is_string() || *status != "authorization_required") return std::nullopt;
    if (!reason || !reason->is_string()) return std::nullopt;
    const std::string code = reason->get<std::string>();
    // Any other code gives none here. monthly_limit_preview then refuses the result as well,
    // because a reason_code is present, and the caller goes on to the tool's own shaper.
    if (code != "credit_confirmation" && code != "credit_declined" && code != "credit_confirmation_next_turn") {
        return std::nullopt;
    }
    Json preview = Json::object();
    // An estimate that is negative, fractional or above 4294967295 is left out, while the preview
    // itself is still returned.
    if (auto credits = non_negative_integer(core::json_member(result, "estimatedCredits"));
        credits && *credits <= 0xFFFFFFFFull) {
        preview["estimatedCredits"] = *credits;
    }
    preview["reason_code"] = code;
    preview["status"] = "authorization_required";
    return preview;
}

// A legal-data call stopped by the monthly credit limit: nothing was sent.
std::optional<Json> monthly_limit_preview(const Json& result) {
    const Json* status = core::json_member(result, "status");
    const Json* action = core::json_member(result, "action");
    // No type test is needed, because comparing a JSON value of another type with text is simply
    // unequal.
    if (!status || *status != "authorization_required" || !action || *action != "ask_user") return std::nullopt;
    // The presence of a reason_code separates the two waiting states: with one, the result belongs
    // to credit_authorization_preview or to neither.
    if (core::json_member(result, "reason_code")) return std::nullopt;
    Json preview = Json::object();
    preview["monthly_limit"] = true;
    preview["status"] = "authorization_required";
    // The units depend on the calls: with 0 calls neither member is written, whatever
    // unknown_reserved_units holds.
    if (auto n = non_negative_integer(core::json_member(result, "unknown_reserved_calls")); n && *n > 0) {
        preview["unknown_reserved_calls"] = *n;
        if (auto u = non_negative_integer(core::json_member(result, "unknown_reserved_units")))
            preview["unknown_reserved_units"] = *u;
    }
    return preview;
}

// Reports where an enterprise answer came from and whether it fell back. For example, source
// "yuandian" with fallback_reason "no_match" gives fallback_from "qcc", fallback_reason "no_match"
// and source "yuandian".
std::optional<Json> enterprise_fallback(const Json& result) {
    std::optional<std::string> source = json_code_field(result, "source");
    // An unknown source is dropped without ending the preview; the other two signals can still
    // produce one.
    if (source && *source != "yuandian" && *source != "qcc") source.reset();
    const bool unresolved = is_true(result, "entity_unresolved");
    const std::optional<std::string> reason = json_code_field(result, "fallback_reason");
    if (!source && !unresolved && !reason) return std::nullopt;
    Json preview = Json::object();
    if (unresolved) preview["entity_unresolved"] = true;
    if (reason) {
        // The origin of the fallback is fixed text, not read from the result, and is written
        // together with a reason.
        preview["fallback_from"] = "qcc";
        preview["fallback_reason"] = *reason;
    }
    if (source) preview["source"] = *source;
    return preview;
}

// A legal-data case detail whose one record is a summary, not a judgment.
bool case_detail_is_summary_only(const Json& result) {
    const Json* data = core::json_member(result, "data");
    if (!data) return false;
    // The records may be the data array itself or sit under "lst" in a data object; both shapes
    // are reduced to one list before the tests.
    const Json* list = data->is_array() ? data : core::json_member(*data, "lst");
    if (!list || !list->is_array() || list->size() != 1 || !(*list)[0].is_object()) return false;
    const Json& record = (*list)[0];
    const Json* content = core::json_member(record, "content");
    if (!content || !content->is_string()) return false;
    const std::string& text = content->get_ref<const std::string&>();
    // A blank text gives no ground to call the record a summary, so the answer is false.
    if (core::trim_unicode_whitespace(text).empty()) return false;
    // Each half counts as found when its own field is present or when a typical heading or phrase
    // stands in the text. The field's value is not looked at.
    const bool reasoning = core::json_member(record, "fxgc") || text.find("本院认为") != std::string::npos ||
                           text.find("裁判分析") != std::string::npos;
    const bool ruling = core::json_member(record, "pjjg") || text.find("判决如下") != std::string::npos ||
                        text.find("裁定如下") != std::string::npos || text.find("判决结果") != std::string::npos ||
                        text.find("裁判结果") != std::string::npos;
    // Both halves are needed for a full judgment. A text with "本院认为" but no ruling phrase and no
    // pjjg member gives reasoning true and ruling false, so it is a summary.
    return !(reasoning && ruling);
}

// Adds court, date, procedure and a gist to the preview in place. Each member is optional, and
// blank or non-string values are left out.
void attach_case_library_fields(const Json& result, Json& preview) {
    const Json* data = core::json_member(result, "data");
    if (!data) return;
    const Json* list = data->is_array() ? data : core::json_member(*data, "lst");
    // The members describe a single case, so an empty list or one with several records adds
    // nothing.
    if (!list || !list->is_array() || list->size() != 1) return;
    const Json& record = (*list)[0];
    if (auto v = json_trimmed_text(core::json_member(record, "jbdw"), 120)) preview["court"] = *v;
    if (auto v = json_trimmed_text(core::json_member(record, "cprq"), 40)) preview["judgment_date"] = *v;
    if (auto v = json_trimmed_text(core::json_member(record, "spcx"), 40)) preview["procedure"] = *v;
    // The order is the priority: the first field with non-blank text becomes the gist, and
    // gist_field records which one it was. With a blank zyjd and a filled ayjd, the gist comes
    // from ayjd.
    for (const char* field : {"zyjd", "ayjd", "fxgc"}) {
        if (auto v = json_trimmed_text(core::json_member(record, field), 300)) {
            preview["gist"] = *v;
            preview["gist_field"] = field;
            break;
        }
    }
    if (case_detail_is_summary_only(result)) {
        const Json* library = core::json_member(result, "_quillmark_case_library");
        // The status is written for summary-only records alone. Those from the "qwal" library are
        // labelled as authority text, and a missing or different library gives "summary_only".
        preview["status"] = library && library->is_string() && *library == "qwal" ? "authority_text" : "summary_only";
    }
}

std::optional<Json> legal_data_detail(std::string_view tool_name, const Json& result) {
    Json preview = Json::object();
    // The receipt is copied whole into the preview, while model_visible_tool_text removes the same
    // top-level member from the model's text.
    if (const Json* receipt = core::json_member(result, "_quillmark_cite_receipt"))
        preview["detail_citation"] = *receipt;
    if (tool_name == "get_case_detail") attach_case_library_fields(result, preview);
    if (auto source = execution_retrieval_source(result)) preview["retrieval_source"] = *source;
    // The articles the answer carries, so that the citation checks can take
    // the text that was really returned.
    Json laws = Json::array();
    collect_legal_data_law_articles(result, laws);
    if (!laws.empty()) {
        preview["truncated"] = laws.size() == 10;
        preview["laws"] = std::move(laws);
    }
    if (preview.empty()) return std::nullopt;
    return preview;
}


// Matching is exact and case-sensitive. A true answer also proves the pointer is not null and
// holds a string, which the callers rely on when they dereference it afterwards.
bool is_text_in(const Json* v, std::initializer_list<std::string_view> allowed) {
    if (!v || !v->is_string()) return false;
    const std::string& s = v->get_ref<const std::string&>();
    for (auto a : allowed)
        if (s == a) return true;
    return false;
}

std::optional<Json> execution_report_correction_preview(const Json& result) {
    const Json* status = core::json_member(result, "status");
    if (!is_text_in(status, {"partial", "saved"})) return std::nullopt;
    return Json{{"status", *status}};
}

std::optional<Json> artifact_edit_preview(const Json& result) {
    const Json* status = core::json_member(result, "status");
    if (!is_text_in(status, {"stale_conflict", "saved"})) return std::nullopt;
    Json preview = Json::object();
    // A count of 0, a negative one or a non-integer is left out, so the preview then holds the
    // status alone, as it may for a stale conflict.
    if (auto n = any_integer(core::json_member(result, "replaced_count")); n && *n > 0) preview["replaced_count"] = *n;
    preview["status"] = *status;
    return preview;
}

// The disposition is passed on as it stands, whatever its JSON type; only its absence gives none.
std::optional<Json> material_map_preview(const Json& result) {
    const Json* disposition = core::json_member(result, "write_disposition");
    if (!disposition) return std::nullopt;
    return Json{{"write_disposition", *disposition}};
}

// Status, match, reference and the documents array are all required, and one unfit member gives
// none. The item list and the next step are optional.
std::optional<Json> court_delivery_preview(const Json& result) {
    const Json* status = core::json_member(result, "status");
    const Json* match = core::json_member(result, "caseMatch");
    const Json* ref = core::json_member(result, "deliveryRef");
    if (!is_text_in(status, {"failed", "partial", "ingested", "already_ingested", "inspection_complete",
                             "awaiting_user_confirmation"})) {
        return std::nullopt;
    }
    if (!is_text_in(match, {"exact", "unknown", "mismatch"})) return std::nullopt;
    if (!ref || !ref->is_string() || !is_safe_id(ref->get_ref<const std::string&>())) return std::nullopt;
    const Json* documents = core::json_member(result, "documents");
    if (!documents || !documents->is_array()) return std::nullopt;
    // The count comes from "documents", but the entries come from the separate "items" list, so
    // the two can differ: 60 documents and 3 usable items give a count of 50 and 3 entries.
    const uint64_t count = std::min<uint64_t>(documents->size(), 50);
    Json items = Json::array();
    if (const Json* list = core::json_member(result, "items"); list && list->is_array()) {
        for (const auto& element : *list) {
            // The limit counts kept items, so elements that the shaper rejects do not use up a
            // place.
            if (items.size() == 50) break;
            if (auto item = shape_court_delivery_document_item(element)) items.push_back(std::move(*item));
        }
    }
    const Json* next = core::json_member(result, "nextStep");
    // A single next step is recognised; any other value becomes null, and the key is written
    // either way.
    const Json next_step = is_text_in(next, {"reanalysis_required"}) ? Json("reanalysis_required") : Json(nullptr);
    Json receipt = Json::object();
    receipt["caseMatch"] = *match;
    receipt["documentCount"] = count;
    receipt["items"] = std::move(items);
    receipt["nextStep"] = next_step;
    receipt["receiptId"] = *ref;
    receipt["receiptKind"] = "court_delivery_inspection";
    receipt["status"] = *status;
    receipt["targetKind"] = "court_delivery";
    Json preview = Json::object();
    preview["caseMatch"] = *match;
    preview["documentCount"] = count;
    preview["nextStep"] = next_step;
    // The receipt is moved, not copied, so it must be complete before this line and must not be
    // read after it.
    preview["receipt"] = std::move(receipt);
    preview["status"] = *status;
    return preview;
}

std::optional<Json> courier_query_preview(const Json& result) {
    const Json* id = core::json_member(result, "id");
    const Json* number = core::json_member(result, "trackingNumber");
    if (!id || !id->is_string() || !number || !number->is_string()) return std::nullopt;
    const std::string& n = number->get_ref<const std::string&>();
    if (n.size() < 4 || n.size() > 128) return std::nullopt;
    // The loop variable is unsigned because std::isalnum is undefined for negative char values. A
    // number with a space or hyphen is refused, not cleaned.
    for (unsigned char c : n)
        if (!std::isalnum(c)) return std::nullopt;
    if (!is_safe_id(id->get_ref<const std::string&>())) return std::nullopt;
    Json receipt = Json::object();
    receipt["receiptId"] = *id;
    receipt["receiptKind"] = "courier_query";
    // This status is set here and not read from the result. The tracking number has to pass the
    // checks above but is not written to the receipt.
    receipt["status"] = "succeeded";
    receipt["targetKind"] = "case_courier_track";
    return Json{{"receipt", std::move(receipt)}};
}

// A person lookup's receipt as the conversation shows it: whether it ran,
// why not, each subject with its masked credential and its pages, and what
// was archived. The receipt never holds a full credential.
std::optional<Json> enforcement_lookup_preview(const Json& result) {
    const Json* status = core::json_member(result, "status");
    const Json* people = core::json_member(result, "people");
    if (!status || !status->is_string() || !people || !people->is_array()) return std::nullopt;
    Json preview = Json::object();
    preview["status"] = *status;
    if (const Json* reason = core::json_member(result, "reason_code"); reason && reason->is_string())
        preview["reason_code"] = *reason;
    Json list = Json::array();
    for (const Json& p : *people) {
        // Entries that are not objects are skipped, so lookup_people can be shorter than the input
        // list.
        if (!p.is_object()) continue;
        Json person = Json::object();
        person["name"] = text_or_null(core::json_member(p, "name"));
        // The masked identity card number is preferred and the masked organisation code stands in
        // for it. Without either, credential_masked is left out instead of being null.
        const Json* masked = core::json_member(p, "idCardMasked");
        if (!masked || !masked->is_string()) masked = core::json_member(p, "orgCodeMasked");
        if (masked && masked->is_string()) person["credential_masked"] = *masked;
        person["status"] = text_or_null(core::json_member(p, "status"));
        Json pages = Json::array();
        if (const Json* ps = core::json_member(p, "pages"); ps && ps->is_array()) {
            for (const Json& page : *ps) {
                if (!page.is_object()) continue;
                Json out = Json::object();
                for (const char* key : {"page", "label", "status", "reason"})
                    out[key] = text_or_null(core::json_member(page, key));
                const Json* total = core::json_member(page, "total");
                // A total that is missing, negative, fractional or text becomes 0, so a 0 here
                // does not prove that the page reported none.
                out["total"] = total && total->is_number_unsigned() ? *total : Json(0);
                const Json* truncated = core::json_member(page, "truncated");
                out["truncated"] = truncated && truncated->is_boolean() && truncated->get<bool>();
                pages.push_back(std::move(out));
            }
        }
        person["pages"] = std::move(pages);
        list.push_back(std::move(person));
    }
    preview["lookup_people"] = std::move(list);
    // This counts the archived document ids, not the people looked up, and is absent when the
    // result has no such array.
    if (const Json* ids = core::json_member(result, "documentIds"); ids && ids->is_array())
        preview["count"] = ids->size();
    if (const Json* dir = core::json_member(result, "artifactDir"); dir && dir->is_string())
        preview["relative_location"] = *dir;
    return sorted_json(preview);
}

// Gives up to ten knowledge-base hits. Entries without a usable relative_path are dropped, and
// none is returned when no entry survives.
std::optional<Json> kb_hits_preview(const Json& result) {
    const Json* results = core::json_member(result, "results");
    if (!results || !results->is_array()) return std::nullopt;
    Json hits = Json::array();
    bool truncated = false;
    for (const auto& element : *results) {
        const Json* path = core::json_member(element, "relative_path");
        if (!path || !path->is_string() || core::is_blank(path->get_ref<const std::string&>())) continue;
        // The test stands after the path check and before the append, so truncated needs an
        // eleventh usable entry: exactly ten usable hits leave it false.
        if (hits.size() == 10) {
            truncated = true;
            break;
        }
        const std::string trimmed(core::trim_unicode_whitespace(path->get_ref<const std::string&>()));
        Json hit = Json::object();
        const Json* card = core::json_member(element, "card_source_path");
        hit["card_source_path"] = card && card->is_string() && !core::is_blank(card->get_ref<const std::string&>())
                                      ? Json(std::string(core::prefix_scalars(
                                            core::trim_unicode_whitespace(card->get_ref<const std::string&>()), 512)))
                                      : Json(nullptr);
        for (const char* flag : {"is_case", "lawyer_verified", "reference_only"}) {
            const Json* v = core::json_member(element, flag);
            hit[flag] = v && v->is_boolean() ? v->get<bool>() : false;
        }
        hit["kind"] = text_or_null(core::json_member(element, "kind"));
        hit["relative_path"] = std::string(core::prefix_scalars(trimmed, 512));
        hit["source_kind"] = text_or_null(core::json_member(element, "source_kind"));
        std::optional<std::string> title;
        if (const Json* t = core::json_member(element, "title");
            t && t->is_string() && !core::is_blank(t->get_ref<const std::string&>())) {
            title = std::string(core::trim_unicode_whitespace(t->get_ref<const std::string&>()));
        }
        // The title is made from the whole trimmed path, not from the version cut to 512, so a
        // long path does not lose the file name at its end.
        hit["title"] = std::string(core::prefix_scalars(kb_hit_display_title(title, trimmed), 200));
        hit["wiki_status"] = text_or_null(core::json_member(element, "wiki_status"));
        hit["zone"] = text_or_null(core::json_member(element, "zone"));
        hits.push_back(std::move(hit));
    }
    if (hits.empty()) return std::nullopt;
    Json preview = Json::object();
    // The count covers the whole result list, including dropped entries: 14 results of which 2
    // lack a path give a count of 14, ten hits and truncated true.
    preview["count"] = results->size();
    preview["kb_hits"] = std::move(hits);
    preview["truncated"] = truncated;
    return sorted_json(preview);
}

std::optional<Json> web_links_preview(const Json& result) {
    Json links = Json::array();
    collect_web_result_links(result, links);
    if (links.empty()) return std::nullopt;
    return sorted_json(Json{{"results", std::move(links)}});
}

// Both the file name and the document id must hold non-blank text; the remaining members are added
// when they have the expected type.
std::optional<Json> word_export_preview(const Json& result) {
    const Json* name = core::json_member(result, "file_name");
    const Json* id = core::json_member(result, "document_id");
    if (!name || !name->is_string() || core::is_blank(name->get_ref<const std::string&>())) return std::nullopt;
    if (!id || !id->is_string() || core::is_blank(id->get_ref<const std::string&>())) return std::nullopt;
    Json preview = Json::object();
    preview["document_id"] =
        std::string(core::prefix_scalars(core::trim_unicode_whitespace(id->get_ref<const std::string&>()), 64));
    preview["file_name"] =
        std::string(core::prefix_scalars(core::trim_unicode_whitespace(name->get_ref<const std::string&>()), 200));
    if (const Json* v = core::json_member(result, "overwritten"); v && v->is_boolean()) preview["overwritten"] = *v;
    if (const Json* v = core::json_member(result, "relative_location"); v && v->is_string()) {
        preview["relative_location"] = std::string(core::prefix_scalars(v->get_ref<const std::string&>(), 512));
    }
    if (const Json* v = core::json_member(result, "template"); v && v->is_string()) {
        preview["template"] = std::string(core::prefix_scalars(v->get_ref<const std::string&>(), 64));
    }
    return preview;
}

bool is_web_tool(std::string_view name) {
    for (std::string_view n : {"web_search", "web_fetch", "exa_search", "exa_contents", "exa_find_similar",
                               "firecrawl_search", "firecrawl_scrape"}) {
        if (name == n) return true;
    }
    return false;
}

}  // namespace

Json sorted_json(const Json& value) { return host_tools::with_sorted_keys(value); }

std::optional<std::string> json_code_field(const Json& object, std::string_view key) {
    const Json* v = core::json_member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    const std::string& s = v->get_ref<const std::string&>();
    if (s.empty() || s.size() > 32) return std::nullopt;
    for (unsigned char c : s) {
        // One foreign character refuses the whole value. "QCC" is therefore none and is not folded
        // to "qcc" for the comparisons in enterprise_fallback.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
    }
    return s;
}

std::optional<std::string> json_trimmed_text(const Json* value, size_t max_chars) {
    if (!value || !value->is_string()) return std::nullopt;
    // The view points into the JSON string, so the text is copied before returning. Trimming comes
    // before the cut so that leading white space does not use up max_chars; the cut itself can
    // still end on a space.
    const std::string_view trimmed = core::trim_unicode_whitespace(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(core::prefix_scalars(trimmed, max_chars));
}

// A given title is returned unchanged. Otherwise the name comes from the path:
// "notes\civil/contract.md" becomes "notes/civil/contract.md", then "contract.md", then
// "contract".
std::string kb_hit_display_title(const std::optional<std::string>& title, std::string_view relative_path) {
    if (title) return *title;
    std::string path(relative_path);
    std::replace(path.begin(), path.end(), '\\', '/');
    if (const size_t slash = path.rfind('/'); slash != std::string::npos) path.erase(0, slash + 1);
    if (path.ends_with(".md")) path.resize(path.size() - 3);
    return path;
}

// Walks the value depth first and appends one link for each new web address. The links array is
// both the output and the memory of addresses already seen, so it must be the same array through
// the whole recursion.
void collect_web_result_links(const Json& value, Json& links) {
    if (value.is_array()) {
        for (const auto& e : value) collect_web_result_links(e, links);
        return;
    }
    if (!value.is_object()) return;
    const Json* url = core::json_member(value, "url");
    if (url && url->is_string()) {
        const std::string& u = url->get_ref<const std::string&>();
        // Addresses are compared as exact text, so two that differ by a trailing slash are both
        // kept. The first occurrence wins, and details from later ones are ignored.
        const bool known = std::any_of(links.begin(), links.end(), [&](const Json& l) { return l["url"] == u; });
        if ((u.starts_with("https://") || u.starts_with("http://")) && !known) {
            Json link = Json::object();
            // The address serves as title until one of the three keys below holds a string; the
            // first such key wins, even when its string is empty.
            link["title"] = u;
            for (const char* key : {"title", "name", "source"}) {
                if (const Json* t = core::json_member(value, key); t && t->is_string()) {
                    link["title"] = *t;
                    break;
                }
            }
            link["url"] = u;
            Json snippet(nullptr);
            // A snippet string takes priority; failing that, the first string among the highlights
            // is used, and null remains when neither exists.
            if (const Json* s = core::json_member(value, "snippet"); s && s->is_string()) {
                snippet = *s;
            } else if (const Json* h = core::json_member(value, "highlights"); h && h->is_array()) {
                for (const auto& e : *h) {
                    if (e.is_string()) {
                        snippet = e;
                        break;
                    }
                }
            }
            link["snippet"] = std::move(snippet);
            Json published(nullptr);
            for (const char* key : {"published_at", "published_date", "publishedDate", "page_age"}) {
                if (const Json* t = core::json_member(value, key); t && t->is_string()) {
                    published = *t;
                    break;
                }
            }
            link["published_at"] = std::move(published);
            links.push_back(std::move(link));
        }
    }
    // Members are visited in key order, not in stored order. As the first occurrence of an address
    // supplies its title and snippet, this keeps the output the same for equal objects. The walk
    // also goes below objects that gave a link themselves.
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) collect_web_result_links(value.at(key), links);
}

ModelVisibleText model_visible_tool_text(std::string_view raw) {
    ModelVisibleText out;
    std::optional<Json> parsed = parse(raw);
    // The ordinal is read before the member is erased, since the caller gets it through the
    // returned struct instead of the text.
    if (parsed && parsed->is_object())
        out.host_read_ordinal = non_negative_integer(core::json_member(*parsed, "_host_read_ordinal"));
    // This is a plain text search, so a receipt name deeper in the value also leads to rewriting,
    // though the erasures below reach top-level members alone.
    const bool has_receipt = raw.find("_quillmark_cite_receipt") != std::string_view::npos;
    if ((out.host_read_ordinal || has_receipt) && parsed && parsed->is_object()) {
        parsed->erase("_host_read_ordinal");
        parsed->erase("_quillmark_cite_receipt");
        out.text = core::to_json_text(sorted_json(*parsed));
        return out;
    }
    // Other text, including text that is not JSON, passes through byte for byte, with its spacing
    // and key order kept.
    out.text = std::string(raw);
    return out;
}

// Names where the data came from, testing in order of priority: a paid or external call, then the
// record's local path, then the hit counters. Without an execution summary the answer is none.
std::optional<std::string> execution_retrieval_source(const Json& result) {
    const Json* summary = core::json_member(result, "_quillmark_execution_summary");
    if (!summary) return std::nullopt;
    if (summary->is_object()) {
        for (const char* key : {"external_call_count", "yuandian_credits_used"}) {
            // One positive counter is enough, and it outranks cache signs: a result with 1
            // external call and 5 cache hits is "external".
            if (auto n = any_integer(core::json_member(*summary, key)); n && *n > 0) return std::string("external");
        }
    }
    const Json* data = core::json_member(result, "data");
    if (!data) return std::nullopt;
    // For a list, the first record speaks for the whole answer; the empty test keeps index 0 from
    // being read on an empty array.
    const Json* d = data->is_array() && !data->empty() ? &(*data)[0] : data;
    if (auto local = json_trimmed_text(core::json_member(*d, "local_source"), std::numeric_limits<size_t>::max())) {
        return std::string(local->starts_with("raw/yuandian-cache/") ? "cache" : "local_file");
    }
    if (summary->is_object()) {
        // Missing or negative counters count as 0. With no cache hits and 2 local hits the sum is
        // 2, which also reads as "cache".
        uint64_t hits = non_negative_integer(core::json_member(*summary, "cache_hit_count")).value_or(0) +
                        non_negative_integer(core::json_member(*summary, "local_hit_count")).value_or(0);
        if (hits > 0) return std::string("cache");
    }
    return std::nullopt;
}

std::optional<Json> shape_tool_result_preview(std::string_view tool_name, std::string_view raw) {
    std::optional<Json> result = parse(raw);
    if (!result) return std::nullopt;
    // The two document readers and the attachment reader return before the checks below, so a
    // status or outage member in their results has no effect on the preview.
    if (tool_name == "read_case_doc" || tool_name == "find_in_document") return read_citation(*result);
    if (tool_name == "read_workspace_attachment") return attachment_citation(*result);
    // From here the flag decides, not the tool name: an unavailable service gives the same preview
    // for every tool that gets this far.
    if (is_true(*result, "yuandian_unavailable")) {
        Json preview = Json::object();
        if (auto v = json_code_field(*result, "fallback_reason")) preview["fallback_reason"] = *v;
        if (auto v = json_code_field(*result, "provider")) preview["provider"] = *v;
        // The road's own reasons: every key used up today, or too many key switches.
        if (auto v = json_code_field(*result, "reason_code"); v && (*v == "all_keys_exhausted" || *v == "key_switch_limit"))
            preview["reason_code"] = *v;
        preview["status"] = "unavailable";
        preview["yuandian_unavailable"] = true;
        return preview;
    }
    // These two checks must stay ahead of the tool families. A call waiting for the user would
    // otherwise go to a shaper that expects finished data and could show nothing.
    if (auto waiting = credit_authorization_preview(*result)) return waiting;
    if (auto limit = monthly_limit_preview(*result)) return limit;
    if (tool_name == "enterprise_search" || tool_name == "enterprise_dataset") return enterprise_fallback(*result);
    if (tool_name == "verify_legal_citations") {
        if (is_true(*result, "verify_unavailable")) {
            return Json{{"status", "unavailable"}, {"verify_unavailable", true}};
        }
        // A verification that did run gets no preview here; only the unavailable state is shown.
        return std::nullopt;
    }
    // Whatever the law shaper returns is final, so a name accepted by this test does not reach the
    // branches below.
    if (is_law_tool_name(tool_name)) return shape_law_tool_result(tool_name, *result);
    if (tool_name == "save_execution_report_correction") return execution_report_correction_preview(*result);
    if (tool_name == "edit_artifact") return artifact_edit_preview(*result);
    if (tool_name == "write_material_map") return material_map_preview(*result);
    if (tool_name == "inspect_court_delivery") return court_delivery_preview(*result);
    if (tool_name == "query_and_track_courier") return courier_query_preview(*result);
    if (tool_name == "search_local_kb") return kb_hits_preview(*result);
    if (tool_name == "enforcement_person_lookup") return enforcement_lookup_preview(*result);
    if (is_web_tool(tool_name)) return web_links_preview(*result);
    if (tool_name == "drafting_export_word") return word_export_preview(*result);
    if (tool_name == "get_law_article" || tool_name == "get_case_detail" || tool_name == "get_regulation_detail") {
        auto preview = legal_data_detail(tool_name, *result);
        // Sorting happens here because legal_data_detail adds its members in the order it finds
        // them.
        if (preview) return sorted_json(*preview);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace qm::agent_tools
