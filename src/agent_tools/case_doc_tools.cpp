// The bodies of the case-material tools: the list of the case's readable
// materials under opaque doc ids (their document link ids), the slice of one
// recognised text by characters or by page marks, and the search within it.
// Every call lists the case afresh through material access, and every read
// names the material by its full reference, so an archived case, a rescanned
// material or a changed original is seen at once.
#include <algorithm>

#include "agent_protocol/citation_quotes.h"
#include "agent_tools/case_run_tools.h"
#include "agent_tools/shaping.h"
#include "agent_tools/case_docs_internal.h"
#include "base/diagnostic_log.h"
#include "case_reads/material_tools.h"
#include "core/utf8.h"
#include "db/database.h"
#include "material_access/material_access.h"
#include "materials/candidate_text.h"

namespace qm::agent_tools {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

constexpr std::string_view kDocIdInvalidMessage =
    "这个 doc_id 不属于当前案件或已失效（材料重扫后编号可能变化）。下面是当前可用的材料清单，请改用其中的 doc_id "
    "重试，不要再用旧编号。";

struct Exclusion {
    std::string excluded_by, exclude_reason;
    bool confirmed_by_lawyer = false;
};

struct CaseDocRecord {
    std::string doc_id, document_id, source_view_id, relative_path, quality_state;
    // The rest of the material's reference, which every read names it by.
    std::string inventory_ref, content_key;
    std::optional<std::string> display_name, importance, organized_category, evidence_attitude, submission_stage,
        party_side;
    std::optional<Exclusion> exclusion;
    int64_t source_view_revision = 0;
};

// One code point a element, so that offsets count characters.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const auto step = core::decode_utf8_at(text, pos);
        const size_t len = step.length == 0 ? 1 : step.length;
        out.push_back(text.substr(pos, len));
        pos += len;
    }
    return out;
}

std::string join(const std::vector<std::string_view>& chars, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to && i < chars.size(); ++i) out += chars[i];
    return out;
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string file_name_of(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            auto part = path.substr(start, i - start);
            if (!part.empty() && part != ".") parts.push_back(part);
            start = i + 1;
        }
    }
    if (parts.empty() || parts.back() == "..") return {};
    return std::string(parts.back());
}

bool blank(const std::optional<std::string>& v) { return !v || core::trim_unicode_whitespace(*v).empty(); }

std::string case_doc_title(const CaseDocRecord& r) {
    const std::string& t = blank(r.display_name) ? r.relative_path : *r.display_name;
    return std::string(core::prefix_scalars(t, 512));
}

HostToolError db_error(const db::DbError& e) { return HostToolError::from_database(e); }

// The case's readable materials by the one checked road of material access:
// matched against the latest sealed inventory, with every exclusion that
// covers them (a suggested one too) marked.
// With a document link id, only what that list holds of that material.
ToolResult<std::vector<CaseDocRecord>> list_case_materials(const case_reads::ReadOnlyMaterialScope& scope,
                                                           const std::optional<std::string>& link = std::nullopt) {
    auto docs = material_access::list_readable_case_docs(scope.database->pool(), scope.data_space_id,
                                                         scope.case_file_id, std::nullopt, link);
    if (!docs) {
        if (!docs.error().database) return std::unexpected(HostToolError::internal(docs.error().message));
        HostToolError e;
        e.kind = HostToolError::Kind::Database;
        e.message = docs.error().message;
        return std::unexpected(std::move(e));
    }
    std::vector<CaseDocRecord> out;
    out.reserve(docs->size());
    for (auto& d : *docs) {
        CaseDocRecord r;
        r.doc_id = d.doc_id;
        r.document_id = d.material.document_id;
        r.source_view_id = d.material.source_view_id;
        r.relative_path = d.relative_path;
        r.quality_state = d.quality_state;
        r.inventory_ref = d.material.inventory_ref;
        r.content_key = d.material.content_key;
        r.display_name = std::move(d.display_name);
        r.importance = std::move(d.importance);
        r.organized_category = std::move(d.organized_category);
        r.evidence_attitude = std::move(d.evidence_attitude);
        r.submission_stage = std::move(d.submission_stage);
        r.party_side = std::move(d.party_side);
        if (d.exclusion) r.exclusion = Exclusion{d.exclusion->source, d.exclusion->reason_code, d.exclusion->is_active};
        r.source_view_revision = d.source_view_revision;
        out.push_back(std::move(r));
    }
    return out;
}

// The one record that `id` names, by the tests in their order.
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
    if (auto* r = unique([&](const auto& r) { return r.relative_path == id || file_name_of(r.relative_path) == id; })) {
        return r;
    }
    if (auto* r = unique([&](const auto& r) {
            return r.display_name && core::trim_unicode_whitespace(*r.display_name) == id;
        })) {
        return r;
    }
    if (id.size() > 7) {
        if (auto* r = unique([&](const auto& r) { return r.doc_id.starts_with(id); })) return r;
    }
    return nullptr;
}

std::string doc_id_invalid_payload(const std::vector<CaseDocRecord>& records, std::string_view id) {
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
    Json payload = Json::object();
    payload["available_docs"] = std::move(docs);
    payload["doc_id"] = std::string(id);
    payload["doc_id_invalid"] = true;
    payload["message"] = std::string(kDocIdInvalidMessage);
    return core::to_json_text(payload);
}

// The material an id names exactly as its doc id, found by listing that
// material alone; null when the id is no doc id of exactly one listed
// material (or the narrow list failed), for the whole list to decide: what
// the whole list holds of one material is what the narrow list holds.
std::optional<CaseDocRecord> find_by_doc_id(const case_reads::ReadOnlyMaterialScope& scope, std::string_view raw_id) {
    const std::string id(core::trim_unicode_whitespace(raw_id));
    if (id.empty() || id.starts_with("prelink:")) return std::nullopt;
    auto one = list_case_materials(scope, id);
    if (!one || one->size() != 1 || one->front().doc_id != id) return std::nullopt;
    return std::move(one->front());
}

// A record, or the payload text the tool answers, or an error.
struct Resolved {
    std::optional<CaseDocRecord> record;
    std::string invalid_payload;
};

ToolResult<Resolved> resolve_case_doc_for_tool(const case_reads::ReadOnlyMaterialScope& scope, std::string_view id) {
    if (auto one = find_by_doc_id(scope, id)) return Resolved{std::move(*one), {}};
    auto records = list_case_materials(scope);
    if (!records) return std::unexpected(records.error());
    if (const auto* r = match_case_doc(*records, id)) return Resolved{*r, {}};
    const std::string trimmed(core::trim_unicode_whitespace(id));
    if (!trimmed.empty() && trimmed.size() <= 64 && !trimmed.starts_with("prelink:")) {
        auto conn = scope.database->acquire();
        if (!conn) return std::unexpected(db_error(conn.error()));
        auto only = [&](const std::string& link) -> const CaseDocRecord* {
            const CaseDocRecord* hit = nullptr;
            for (const auto& r : *records) {
                if (r.doc_id != link) continue;
                if (hit) return nullptr;
                hit = &r;
            }
            return hit;
        };
        auto stmt = conn->get().prepare("SELECT document_link_id FROM source_views WHERE id = ?1 AND data_space_id = ?2");
        if (!stmt) return std::unexpected(db_error(stmt.error()));
        (void)stmt->bind(1, trimmed);
        (void)stmt->bind(2, scope.data_space_id);
        auto row = stmt->step();
        if (!row) return std::unexpected(db_error(row.error()));
        if (*row && !stmt->column_is_null(0)) {
            if (const auto* r = only(stmt->column_text(0))) {
                base::append_diagnostic_log_line("[case-material] doc_id_stale_alias kind=retired_source_view");
                return Resolved{*r, {}};
            }
        }
        auto link = conn->get().prepare(
            "SELECT cur.id FROM document_links old JOIN document_links cur ON cur.data_space_id = old.data_space_id "
            "AND cur.case_file_id = old.case_file_id AND cur.canonical_path = old.canonical_path "
            "AND cur.unlinked_at IS NULL WHERE old.id = ?1 AND old.data_space_id = ?2 AND old.case_file_id = ?3 "
            "AND old.unlinked_at IS NOT NULL LIMIT 2");
        if (!link) return std::unexpected(db_error(link.error()));
        (void)link->bind(1, trimmed);
        (void)link->bind(2, scope.data_space_id);
        (void)link->bind(3, scope.case_file_id);
        auto linked = link->step();
        if (!linked) return std::unexpected(db_error(linked.error()));
        if (*linked) {
            if (const auto* r = only(link->column_text(0))) {
                base::append_diagnostic_log_line("[case-material] doc_id_stale_alias kind=unlinked_document_link");
                return Resolved{*r, {}};
            }
        }
    }
    return Resolved{std::nullopt, doc_id_invalid_payload(*records, id)};
}

// The recognised text by the material's full reference, resolved against the
// inventory again and read inside the source-view folder; the warning when
// the original changed since the analysis.
ToolResult<material_access::DerivedTextRead> read_text(const case_reads::ReadOnlyMaterialScope& scope,
                                                       const CaseDocRecord& r) {
    auto read = material_access::read_material_text_with_change_warning(
        scope.database->pool(), scope.paths, scope.data_space_id,
        material_access::MaterialReference{scope.case_file_id, r.inventory_ref, r.doc_id, r.content_key});
    if (!read) return std::unexpected(HostToolError::internal(read.error()));
    return std::move(*read);
}

std::optional<std::string> normalized_excerpt(std::string_view text) {
    std::string out;
    bool space = false;
    size_t pos = 0;
    while (pos < text.size()) {
        const auto step = core::decode_utf8_at(text, pos);
        const size_t len = step.length == 0 ? 1 : step.length;
        if (core::is_unicode_whitespace(step.scalar)) {
            space = true;
        } else {
            if (space && !out.empty()) out += ' ';
            space = false;
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    if (out.empty()) return std::nullopt;
    return std::string(core::prefix_scalars(out, 800));
}

std::optional<std::string> diligence_summary(const case_reads::ReadOnlyMaterialScope& scope, const CaseDocRecord& r) {
    auto conn = scope.database->acquire();
    if (!conn) return std::nullopt;
    auto stmt = conn->get().prepare(
        "SELECT summary FROM diligence_material_index WHERE data_space_id = ?1 AND case_id = ?2 AND "
        "document_link_id = ?3 AND source_view_id = ?4 AND source_view_revision = ?5 AND status = 'ok' "
        "ORDER BY updated_at DESC LIMIT 1");
    if (!stmt) return std::nullopt;
    (void)stmt->bind(1, scope.data_space_id);
    (void)stmt->bind(2, scope.case_file_id);
    (void)stmt->bind(3, r.doc_id);
    (void)stmt->bind(4, r.source_view_id);
    (void)stmt->bind(5, r.source_view_revision);
    auto row = stmt->step();
    if (!row || !*row || stmt->column_is_null(0)) return std::nullopt;
    return stmt->column_text(0);
}

std::optional<std::string> excerpt_or_summary(const case_reads::ReadOnlyMaterialScope& scope,
                                              const CaseDocRecord& r, std::string_view slice) {
    if (auto e = normalized_excerpt(slice)) return e;
    if (auto s = diligence_summary(scope, r)) return normalized_excerpt(*s);
    return std::nullopt;
}

std::string marker(uint32_t n) { return "--- 第 " + std::to_string(n) + " 页 ---"; }

std::optional<uint32_t> page_of_excerpt(std::string_view text, std::string_view probe) {
    if (!materials::has_page_markers(text)) return std::nullopt;
    const std::string cut(core::prefix_scalars(core::trim_unicode_whitespace(probe), 80));
    for (const auto& part : materials::split_text_by_page_markers(text)) {
        if (!part.opened_by_marker) continue;
        if (cut.empty()) return part.page_number;
        if (part.text.find(cut) != std::string::npos ||
            (marker(part.page_number) + "\n\n" + part.text).find(cut) != std::string::npos) {
            return part.page_number;
        }
    }
    return std::nullopt;
}

struct SelectedPages {
    std::string text;
    std::vector<uint32_t> pages;
    bool truncated = false;
    std::optional<uint32_t> truncated_at_page;
    size_t size = 0;
};

std::expected<SelectedPages, std::string> select_pages(std::string_view text, uint32_t first, uint32_t last,
                                                       size_t cap) {
    if (last < first) return std::unexpected(std::string("page_from 不能大于 page_to"));
    if (!materials::has_page_markers(text)) {
        return std::unexpected(std::string("本件无页边界，请用 offset / length 或 find_in_document"));
    }
    std::vector<materials::PageMarkerPart> kept;
    std::string all;
    for (auto& part : materials::split_text_by_page_markers(text)) {
        if (!part.opened_by_marker) continue;
        if (!all.empty()) all += "、";
        all += std::to_string(part.page_number);
        if (part.page_number >= first && part.page_number <= last) kept.push_back(std::move(part));
    }
    if (kept.empty()) {
        return std::unexpected("本件没有第 " + std::to_string(first) + "–" + std::to_string(last) + " 页（现有页码：" +
                               all + "）");
    }
    SelectedPages out;
    size_t out_chars = 0;
    for (const auto& page : kept) {
        out.size += core::count_scalars(marker(page.page_number)) + core::count_scalars(page.text) + 2;
    }
    for (const auto& page : kept) {
        std::string piece = (out.text.empty() ? "" : "\n\n") + marker(page.page_number) + "\n\n" + page.text;
        const size_t piece_chars = core::count_scalars(piece);
        if (cap != 0 && out_chars + piece_chars > cap) {
            if (out.pages.empty()) {
                out.text += core::prefix_scalars(piece, cap);
                out.pages.push_back(page.page_number);
            }
            out.truncated = true;
            out.truncated_at_page = out.pages.back();
            break;
        }
        out.text += piece;
        out_chars += piece_chars;
        out.pages.push_back(page.page_number);
    }
    return out;
}

std::optional<uint64_t> non_negative(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return std::nullopt;
}

const Json* arg(const Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return nullptr;
    const auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
}

ToolResult<std::optional<uint32_t>> parse_page_arg(const Json& arguments, const char* name) {
    const Json* v = arg(arguments, name);
    if (!v || v->is_null()) return std::optional<uint32_t>{};
    auto n = non_negative(v);
    if (!n || *n < 1 || *n > 0xFFFFFFFFull) {
        return std::unexpected(HostToolError::invalid_arguments(std::string(name) + " 必须是从 1 起的整数"));
    }
    return std::optional<uint32_t>(static_cast<uint32_t>(*n));
}

class SourceViewDocumentTools final : public case_reads::CaseDocumentTools {
public:
    ToolResult<ToolOutput> list_case_docs(const case_reads::ReadOnlyMaterialScope& scope, const Json&,
                                          const host_tools::ToolCallContext&) const override {
        auto records = list_case_materials(scope);
        if (!records) return std::unexpected(records.error());
        Json list = Json::array();
        for (const auto& r : *records) {
            Json d = Json::object();
            d["display_name"] = opt(r.display_name);
            d["doc_id"] = r.doc_id;
            d["evidence_attitude"] = opt(r.evidence_attitude);
            d["exclude_reason"] = r.exclusion ? Json(r.exclusion->exclude_reason) : Json(nullptr);
            d["excluded"] = r.exclusion.has_value();
            d["excluded_by"] = r.exclusion ? Json(r.exclusion->excluded_by) : Json(nullptr);
            d["exclusion_confirmed_by_lawyer"] = r.exclusion ? Json(r.exclusion->confirmed_by_lawyer) : Json(nullptr);
            d["importance"] = opt(r.importance);
            d["organized_category"] = opt(r.organized_category);
            d["party_side"] = opt(r.party_side);
            d["quality_state"] = r.quality_state;
            d["relative_path"] = r.relative_path;
            d["source_view_revision"] = r.source_view_revision;
            d["submission_stage"] = opt(r.submission_stage);
            list.push_back(std::move(d));
        }
        ToolOutput out;
        out.content = list.empty() ? "[]" : core::to_json_text_pretty(list);
        return out;
    }

    ToolResult<ToolOutput> read_case_doc(const case_reads::ReadOnlyMaterialScope& scope, const Json& arguments,
                                         const host_tools::ToolCallContext&) const override {
        const uint64_t ordinal = 0;  // no read ledger in this build's runs
        const std::string doc_id = QM_TRY(detail::require_doc_id(arguments));
        const uint64_t offset = non_negative(arg(arguments, "offset")).value_or(0);
        const bool length_given = arg(arguments, "length") != nullptr;
        const auto len_arg = non_negative(arg(arguments, "length"));
        const uint64_t length = len_arg ? std::min<uint64_t>(*len_arg, 30000) : 8000;
        const auto page_from = QM_TRY(parse_page_arg(arguments, "page_from"));
        const auto page_to = QM_TRY(parse_page_arg(arguments, "page_to"));
        if (page_to && !page_from) {
            return std::unexpected(HostToolError::invalid_arguments("提供 page_to 时必须同时提供 page_from"));
        }
        Resolved resolved = QM_TRY(resolve_case_doc_for_tool(scope, doc_id));
        if (!resolved.record) return ToolOutput{resolved.invalid_payload, {}, 0, false};
        const CaseDocRecord& r = *resolved.record;
        const material_access::DerivedTextRead read = QM_TRY(read_text(scope, r));
        const std::string& text = read.text;

        Json result = Json::object();
        if (read.warning) result["original_changed_after_analysis"] = *read.warning;
        std::string slice;
        bool has_more = false;
        size_t total_chars = 0;
        std::vector<uint32_t> returned;
        if (page_from) {
            const uint32_t to = page_to.value_or(*page_from);
            auto selected = select_pages(text, *page_from, to, length_given ? length : 30000);
            if (!selected) return std::unexpected(HostToolError::invalid_arguments(selected.error()));
            const auto chars = characters(selected->text);
            const size_t n = chars.size();
            const size_t start = std::min<uint64_t>(offset, n);
            const size_t end = length_given ? std::min<uint64_t>(start + length, n) : n;
            slice = join(chars, start, end);
            has_more = selected->truncated || end < n;
            total_chars = selected->size;
            returned = selected->pages;
            result["page_from"] = *page_from;
            result["page_to"] = to;
            result["pages_returned"] = returned;
            result["truncated"] = selected->truncated;
            if (selected->truncated && selected->truncated_at_page) {
                result["truncated_at_page"] = *selected->truncated_at_page;
                result["note"] = "已截断：字数上限，读到第 " + std::to_string(*selected->truncated_at_page) + " 页";
            }
        } else {
            const auto chars = characters(text);
            const size_t n = chars.size();
            const size_t start = std::min<uint64_t>(offset, n);
            const size_t end = std::min<uint64_t>(start + length, n);
            slice = join(chars, start, end);
            has_more = end < n;
            total_chars = n;
        }
        result["_host_read_ordinal"] = ordinal;
        result["content"] = slice;
        result["doc_id"] = r.doc_id;
        result["excerpt"] = opt(excerpt_or_summary(scope, r, slice));
        result["has_more"] = has_more;
        result["page_boundary"] = materials::has_page_markers(text) ? "markers" : "none";
        auto page = page_of_excerpt(text, slice);
        if (!page && !returned.empty()) page = returned.front();
        result["page_number"] = page ? Json(*page) : Json(nullptr);
        result["quality_state"] = r.quality_state;
        result["relative_path"] = r.relative_path;
        result["source_view_revision"] = r.source_view_revision;
        result["title"] = case_doc_title(r);
        result["total_chars"] = total_chars;
        ToolOutput out;
        out.content = core::to_json_text(sorted_json(result));
        return out;
    }

    ToolResult<ToolOutput> find_in_document(const case_reads::ReadOnlyMaterialScope& scope, const Json& arguments,
                                            const host_tools::ToolCallContext&) const override {
        const uint64_t ordinal = 0;
        const std::string doc_id = QM_TRY(detail::require_doc_id(arguments));
        const Json* q = arg(arguments, "query");
        std::string query;
        if (q && q->is_string()) query = std::string(core::trim_unicode_whitespace(q->get_ref<const std::string&>()));
        if (query.empty() || core::count_scalars(query) > 500) {
            return std::unexpected(HostToolError::invalid_arguments("缺少有效 query"));
        }
        size_t max_results = 10;
        if (auto m = non_negative(arg(arguments, "max_results"))) {
            max_results = std::clamp<uint64_t>(*m, 1, 20);
        }
        Resolved resolved = QM_TRY(resolve_case_doc_for_tool(scope, doc_id));
        if (!resolved.record) return ToolOutput{resolved.invalid_payload, {}, 0, false};
        const CaseDocRecord& r = *resolved.record;
        const material_access::DerivedTextRead read = QM_TRY(read_text(scope, r));
        const std::string& text = read.text;

        const auto chars = characters(text);
        const auto needle = characters(query);
        auto fold = [](std::string_view c) {
            return c.size() == 1 && c[0] >= 'A' && c[0] <= 'Z' ? std::string(1, char(c[0] - 'A' + 'a')) : std::string(c);
        };
        std::vector<size_t> kept;
        size_t total = 0;
        if (needle.size() <= chars.size()) {
            for (size_t j = 0; j + needle.size() <= chars.size(); ++j) {
                bool match = true;
                for (size_t k = 0; k < needle.size() && match; ++k) match = fold(chars[j + k]) == fold(needle[k]);
                if (!match) continue;
                ++total;
                if (kept.size() < max_results) kept.push_back(j);
            }
        }
        Json hits = Json::array();
        for (size_t start : kept) {
            const size_t from = start >= 120 ? start - 120 : 0;
            const size_t to = std::min(chars.size(), start + needle.size() + 120);
            hits.push_back(Json{{"context", join(chars, from, to)}, {"start", start}});
        }
        std::optional<std::string> excerpt;
        if (!hits.empty()) excerpt = normalized_excerpt(hits[0]["context"].get<std::string>());
        if (!excerpt) {
            if (auto s = diligence_summary(scope, r)) excerpt = normalized_excerpt(*s);
        }
        Json result = Json::object();
        if (read.warning) result["original_changed_after_analysis"] = *read.warning;
        result["_host_read_ordinal"] = ordinal;
        result["doc_id"] = r.doc_id;
        result["excerpt"] = opt(excerpt);
        result["hits"] = std::move(hits);
        result["hits_truncated"] = kept.size() < total;
        if (total == 0) result["hint"] = "没有找到；如已读完该材料，请直接写报告，不必继续检索";
        result["match_count"] = kept.size();
        result["page_boundary"] = materials::has_page_markers(text) ? "markers" : "none";
        auto page = page_of_excerpt(text, query);
        result["page_number"] = page ? Json(*page) : Json(nullptr);
        result["query"] = query;
        result["source_view_revision"] = r.source_view_revision;
        result["title"] = case_doc_title(r);
        result["total_match_count"] = total;
        ToolOutput out;
        out.content = core::to_json_text(sorted_json(result));
        return out;
    }

    std::optional<std::string> document_label(const case_reads::ReadOnlyMaterialScope& scope, const Json& arguments,
                                              const host_tools::ToolCallContext&) const override {
        if (!arguments.is_object()) return std::nullopt;
        const auto it = arguments.find("doc_id");
        if (it == arguments.end() || !it->is_string()) return std::nullopt;
        std::optional<std::vector<CaseDocRecord>> records;
        const CaseDocRecord* r = nullptr;
        auto one = find_by_doc_id(scope, it->get_ref<const std::string&>());
        if (one) {
            r = &*one;
        } else {
            auto listed = list_case_materials(scope);
            if (!listed) return std::nullopt;
            records = std::move(*listed);
            r = match_case_doc(*records, it->get_ref<const std::string&>());
        }
        if (!r) return std::nullopt;
        std::string name = !blank(r->display_name) ? *r->display_name : file_name_of(r->relative_path);
        if (name.empty()) name = "未命名材料";
        std::string label(core::prefix_scalars(name, 160));
        if (core::trim_unicode_whitespace(label).empty()) return std::nullopt;
        return label;
    }

    std::expected<std::vector<Json>, std::string> load_case_workspace_doc_list(const db::V5Database&,
                                                                               std::string_view,
                                                                               std::string_view) const override {
        // Workspace documents are written by the workbench, which this build
        // does not carry yet: a case has none.
        return std::vector<Json>{};
    }

    std::expected<Json, std::string> read_case_workspace_doc(const db::V5Database&, std::string_view,
                                                             std::string_view, const Json& arguments) const override {
        const auto it = arguments.is_object() ? arguments.find("document_id") : arguments.end();
        if (it == arguments.end() || !it->is_string() ||
            core::trim_unicode_whitespace(it->get_ref<const std::string&>()).empty()) {
            return std::unexpected(std::string("document_id 必须是 list_case_workspace_docs 返回的文稿 id"));
        }
        const std::string& id = it->get_ref<const std::string&>();
        if (id.find('/') != std::string::npos || id.find('\\') != std::string::npos) {
            return std::unexpected(std::string("document_id 必须是 list_case_workspace_docs 返回的文稿 id，不能传路径"));
        }
        return std::unexpected("文稿 " + id + " 不属于本案任何工作区");
    }
};

}  // namespace

namespace detail {

ToolResult<std::string> require_doc_id(const Json& arguments) {
    const auto it = arguments.is_object() ? arguments.find("doc_id") : arguments.end();
    if (it == arguments.end() || !it->is_string() || it->get_ref<const std::string&>().size() > 1024 ||
        core::trim_unicode_whitespace(it->get_ref<const std::string&>()).empty()) {
        return std::unexpected(HostToolError::invalid_arguments("缺少有效 doc_id"));
    }
    return it->get<std::string>();
}

ToolResult<CaseDocResolution> resolve_case_doc_reference(const case_reads::ReadOnlyMaterialScope& scope,
                                                         std::string_view id) {
    Resolved resolved = QM_TRY(resolve_case_doc_for_tool(scope, id));
    if (!resolved.record) return CaseDocResolution{std::nullopt, std::move(resolved.invalid_payload)};
    return CaseDocResolution{ResolvedCaseDoc{resolved.record->doc_id, case_doc_title(*resolved.record)}, {}};
}

}  // namespace detail

std::vector<agent_protocol::SourceDocument> case_reply_sources(const case_reads::ReadOnlyMaterialScope& scope) {
    std::vector<agent_protocol::SourceDocument> out;
    if (!scope.database) return out;
    // The materials the case-material tools list are exactly the case's
    // access records with recognised text, so one pass over those records
    // gives both the doc ids and the checked source-view paths.
    auto access = material_access::query_case_material_access_records(scope.database->pool(), scope.data_space_id,
                                                                     scope.case_file_id, std::nullopt, std::nullopt);
    if (!access) {
        // The reply is still delivered; its document quotes then grade as
        // not found, which is what the lawyer must check by hand anyway.
        base::append_diagnostic_log_line("[case-material] reply sources unreadable; doc quotes graded missing");
        return out;
    }
    for (const auto& a : *access) {
        if (!a.markdown_ref) continue;
        auto path = material_access::resolve_source_view_markdown_path(scope.paths, *a.markdown_ref);
        if (path) out.push_back({a.document_link_id, path->string()});
    }
    return out;
}

std::shared_ptr<const case_reads::CaseDocumentTools> source_view_document_tools() {
    static const auto tools = std::make_shared<const SourceViewDocumentTools>();
    return tools;
}

}  // namespace qm::agent_tools
