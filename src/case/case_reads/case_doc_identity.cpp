// How a case-material tool names one document: the doc_id argument, the
// match among the case's documents, the aliases a stale id keeps after a
// rescan, and the answer for an id nothing resolves.
#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/material_tools.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"

namespace qm::case_reads {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolResult;

namespace {

// Tells the reader to pick from the list sent along with it and to give up the old number, since
// repeating a stale id would fail the same way.
constexpr std::string_view kDocIdInvalidMessage =
    "这个 doc_id 不属于当前案件或已失效（材料重扫后编号可能变化）。下面是当前可用的材料清单，请改用其中的 doc_id "
    "重试，不要再用旧编号。";

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

bool blank(const std::optional<std::string>& v) { return !v || core::is_blank(*v); }

HostToolError db_error(const db::DbError& e) { return HostToolError::from_database(e); }

// The one record with this doc id; none when none or several carry it.
const CaseDocRecord* only_with_doc_id(const std::vector<CaseDocRecord>& records, std::string_view doc_id) {
    // Two records with the same id give no answer rather than the first one, so an ambiguous id
    // never opens an arbitrary document.
    const CaseDocRecord* hit = nullptr;
    for (const auto& r : records) {
        if (r.doc_id != doc_id) continue;
        if (hit) return nullptr;
        hit = &r;
    }
    return hit;
}

}  // namespace

// Returns the id as given, untrimmed; matching trims it later. The limit of 1024 counts bytes, and
// a non-object counts as having no doc_id.
ToolResult<std::string> require_doc_id(const Json& arguments) {
    const auto it = arguments.is_object() ? arguments.find("doc_id") : arguments.end();
    // The order matters: get_ref throws on a value that is not a string, so the type test has to
    // come first.
    if (it == arguments.end() || !it->is_string() || it->get_ref<const std::string&>().size() > 1024 ||
        core::is_blank(it->get_ref<const std::string&>())) {
        return std::unexpected(HostToolError::invalid_arguments("缺少有效 doc_id"));
    }
    return it->get<std::string>();
}

// Takes the last path part that is neither empty nor ".". "a/b.pdf/" and "a/b.pdf/." both give
// "b.pdf", while "a/.." and "/" give nothing.
std::optional<std::string> case_doc_file_name(std::string_view path) {
    std::optional<std::string_view> last;
    size_t start = 0;
    // Runs one step past the end so that the last part, which no slash closes, is handled too.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        const auto part = path.substr(start, i - start);
        if (!part.empty() && part != ".") last = part;
        start = i + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return std::string(*last);
}

// Tries the id in steps from exact to loose and returns the first step with exactly one hit.
// Several hits in a step count as none and the next step is tried. With "a.pdf" and "x/a.pdf" in
// the case, the id "a.pdf" hits both in the path step, so only a later step can still settle it.
// The returned pointer refers into `records` and lives no longer than they do.
const CaseDocRecord* match_case_doc(const std::vector<CaseDocRecord>& records, std::string_view raw_id) {
    const std::string_view id = core::trim_unicode_whitespace(raw_id);
    if (id.empty()) return nullptr;
    auto unique = [&](auto&& pred) -> const CaseDocRecord* {
        const CaseDocRecord* hit = nullptr;
        for (const auto& r : records) {
            if (!pred(r)) continue;
            if (hit) return nullptr;
            hit = &r;
        }
        return hit;
    };
    if (auto* r = unique([&](const auto& r) { return r.doc_id == id; })) return r;
    if (auto* r = unique([&](const auto& r) { return r.source_view_id == id; })) return r;
    if (auto* r = unique([&](const auto& r) {
            return r.relative_path == id || case_doc_file_name(r.relative_path) == std::optional<std::string>(id);
        })) {
        return r;
    }
    if (auto* r = unique([&](const auto& r) {
            return r.display_name && core::trim_unicode_whitespace(*r.display_name) == id;
        })) {
        return r;
    }
    // A shortened doc id needs at least 8 bytes, and it must still be the start of just one id.
    if (id.size() > 7) {
        if (auto* r = unique([&](const auto& r) { return r.doc_id.starts_with(id); })) return r;
    }
    return nullptr;
}

// Uses only the current catalogue, without the stale aliases. A catalogue that cannot be read
// looks the same as no match. The record is copied out because the list ends with this function.
std::optional<CaseDocRecord> lookup_case_doc_strict(const CaseDocToolState& state, std::string_view id) {
    auto records = list_catalog_materials(state);
    if (!records) return std::nullopt;
    if (const auto* r = match_case_doc(*records, id)) return *r;
    return std::nullopt;
}

std::string doc_id_invalid_payload(const std::vector<CaseDocRecord>& records, std::string_view id) {
    // Only the id's length and rough shape go to the log, not its text. The unsigned char
    // parameter keeps bytes above 127 valid for isxdigit.
    const bool uuid_like = id.size() == 36 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
                               return std::isxdigit(c) || c == '-';
                           });
    base::append_diagnostic_log_line("[case-material] doc_id_invalid shape=len:" + std::to_string(id.size()) +
                                     " uuid_like:" + (uuid_like ? "true" : "false") +
                                     " available=" + std::to_string(records.size()));
    Json docs = Json::array();
    for (const auto& r : records) {
        Json d = Json::object();
        d["display_name"] = opt(r.display_name);
        d["doc_id"] = r.doc_id;
        d["excluded"] = r.exclusion.has_value();
        d["relative_path"] = r.relative_path;
        docs.push_back(std::move(d));
    }
    // The members are added in byte order of their keys, so the text needs no sorting afterwards.
    Json payload = Json::object();
    payload["available_docs"] = std::move(docs);
    payload["doc_id"] = std::string(id);
    payload["doc_id_invalid"] = true;
    payload["message"] = std::string(kDocIdInvalidMessage);
    return core::to_json_text(payload);
}

std::string tool_refusal_payload(std::string_view doc_id, std::string_view kind, std::string_view message) {
    // `kind` becomes a key whose place is not known beforehand, so the members are sorted before
    // writing.
    Json payload = Json::object();
    payload["doc_id"] = std::string(doc_id);
    payload[std::string(kind)] = true;
    payload["message"] = std::string(message);
    return core::to_json_text(host_tools::with_sorted_keys(payload));
}

// An error here means the catalogue or database failed. An id that nothing resolves is a normal
// result: no record, plus the payload listing the documents that can be used.
ToolResult<CaseDocResolution> resolve_case_doc_for_tool(const CaseDocToolState& state, std::string_view id) {
    auto records = QM_TRY(list_catalog_materials(state));
    if (const auto* r = match_case_doc(records, id)) return CaseDocResolution{*r, {}};
    const std::string trimmed(core::trim_unicode_whitespace(id));
    // Ids that are empty, longer than 64 bytes or marked "prelink:" skip the alias queries and go
    // straight to the invalid answer.
    if (!trimmed.empty() && trimmed.size() <= 64 && !trimmed.starts_with("prelink:")) {
        auto conn = state.database->acquire();
        if (!conn) return std::unexpected(db_error(conn.error()));
        // A source view retired by a rescan still names its document link.
        auto view = conn->get().prepare("SELECT document_link_id FROM source_views WHERE id = ?1 AND data_space_id = ?2");
        if (!view) return std::unexpected(db_error(view.error()));
        (void)view->bind(1, trimmed);
        (void)view->bind(2, state.data_space_id);
        auto row = view->step();
        if (!row) return std::unexpected(db_error(row.error()));
        if (*row && !view->column_is_null(0)) {
            // The query limits the data space but not the case. Finding the link among this case's
            // records is what keeps a view of another case from resolving.
            if (const auto* r = only_with_doc_id(records, view->column_text(0))) {
                base::append_diagnostic_log_line("[case-material] doc_id_stale_alias kind=retired_source_view");
                return CaseDocResolution{*r, {}};
            }
        }
        // An unlinked document link is followed by the current link of the same path.
        auto link = conn->get().prepare(
            "SELECT cur.id FROM document_links old JOIN document_links cur ON cur.data_space_id = old.data_space_id "
            "AND cur.case_file_id = old.case_file_id AND cur.canonical_path = old.canonical_path "
            "AND cur.unlinked_at IS NULL WHERE old.id = ?1 AND old.data_space_id = ?2 AND old.case_file_id = ?3 "
            "AND old.unlinked_at IS NOT NULL LIMIT 2");
        if (!link) return std::unexpected(db_error(link.error()));
        (void)link->bind(1, trimmed);
        (void)link->bind(2, state.data_space_id);
        (void)link->bind(3, state.case_file_id);
        auto linked = link->step();
        if (!linked) return std::unexpected(db_error(linked.error()));
        // The old link must be unlinked and belong to this case, and its successor must have the
        // same canonical path. If link A of a file was unlinked and the file is now link B, asking
        // for A yields the record of B.
        if (*linked) {
            if (const auto* r = only_with_doc_id(records, link->column_text(0))) {
                base::append_diagnostic_log_line("[case-material] doc_id_stale_alias kind=unlinked_document_link");
                return CaseDocResolution{*r, {}};
            }
        }
    }
    // The payload gets the id as it was passed, not trimmed, so the caller recognises its own
    // value.
    return CaseDocResolution{std::nullopt, doc_id_invalid_payload(records, id)};
}

std::string case_doc_title(const CaseDocRecord& r) {
    // A display name of blanks counts as missing, so the relative path is used instead. Both
    // choices are existing strings, so the reference copies nothing.
    const std::string& t = blank(r.display_name) ? r.relative_path : *r.display_name;
    return std::string(core::prefix_scalars(t, 512));
}

std::optional<std::string> activity_label_text(std::string_view text) {
    // The cut comes before the blank test, so text that starts with 160 spaces gives no label.
    std::string label(core::prefix_scalars(text, 160));
    if (core::is_blank(label)) return std::nullopt;
    return label;
}

// A label is optional, so wrong arguments, an unreadable catalogue and a stale id all give none
// instead of an error.
std::optional<std::string> case_doc_activity_label(const CaseDocToolState& state, const Json& arguments) {
    if (!arguments.is_object()) return std::nullopt;
    const auto it = arguments.find("doc_id");
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    const auto r = lookup_case_doc_strict(state, it->get_ref<const std::string&>());
    if (!r) return std::nullopt;
    std::string name;
    // The fallback is the file name without its folders, unlike the title above, which shows the
    // whole relative path.
    if (!blank(r->display_name)) name = *r->display_name;
    else name = case_doc_file_name(r->relative_path).value_or("未命名材料");
    return activity_label_text(name);
}

}  // namespace qm::case_reads
