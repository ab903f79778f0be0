/*
 * Turns a frozen catalog into a read scope, lists the case's materials under it, reads their text
 * and sorts each outcome. The overview loader and the refill collector share walk_catalog, which
 * resolves the scope, lists the records, loads the frozen inventory once and then calls back for
 * each material in order. CaseDocToolState carries the database handle, the scope and the
 * inventory between these steps, and the scope has to be set before the inventory can be loaded
 * from it. A degraded material is handed to its callback and the walk goes on, while a failed one
 * ends the walk and the gathered results are dropped.
 */
#include "case/case_reads/catalog_material_text.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/material_access/material_access.h"

namespace qm::case_reads {

using host_tools::HostToolError;
using host_tools::ToolResult;

namespace {

HostToolError database_error(std::string message) {
    HostToolError e;
    e.kind = HostToolError::Kind::Database;
    e.message = std::move(message);
    return e;
}

// Rewrites the scope in the form material_access takes. Each call copies the whole identity list,
// and a scope without a list gives a catalog with no entries.
material_access::FrozenMaterialCatalog frozen_of(const FrozenCatalogReadScope& scope) {
    material_access::FrozenMaterialCatalog out;
    out.material_root_id = scope.material_root_id;
    out.scan_generation = scope.scan_generation;
    if (scope.identities)
        for (const auto& id : *scope.identities)
            out.entries.push_back({id.source_view_id, id.content_version_id, id.source_view_revision});
    return out;
}

// Entries with another status are passed over by collect_readable_catalog_identities, even when
// their identity fields are missing.
bool readable_status(std::string_view status) { return status == "ready" || status == "partial"; }

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}

// The last component of a "/"-separated path; none for "..", a bare root or an empty path.
std::string last_component(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are gone by now: "a/b/" has become "a/b" and gives "b", while "/" has
    // become empty and gives an empty name.
    const size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return std::string(name);
}

// Takes what follows the last dot, with ASCII capitals lowered and all other bytes left alone:
// "a.tar.GZ" gives "gz". A name without a dot, or whose only dot leads it as in ".env", gives
// "unknown".
std::string kind_of(std::string_view title) {
    const size_t dot = title.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || title == "..") return "unknown";
    std::string ext(title.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// The first `n` characters with every run of white space made one space.
std::string collapsed_prefix(std::string_view text, size_t n) {
    // The cut comes before the collapsing, so n limits the characters taken in, not those given
    // out. With n = 4, an "a", three spaces and a "b" give just "a".
    const std::string_view prefix = core::prefix_scalars(text, n);
    std::string out;
    bool space = false;
    for (size_t pos = 0; pos < prefix.size();) {
        const auto step = core::decode_utf8_at(prefix, pos);
        // A step of length zero still moves on by one byte, otherwise the loop would never end.
        const size_t len = step.length == 0 ? 1 : step.length;
        if (core::is_unicode_whitespace(step.scalar)) {
            space = true;
        } else {
            // A space is written only when a visible character follows and something stands before
            // it, so white space at either end disappears.
            if (space && !out.empty()) out += ' ';
            space = false;
            out.append(prefix.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

// Reads and classifies every listed material in order; `on_read` and
// `on_degraded` take each; a failed read ends the walk with its error.
template <typename OnRead, typename OnDegraded>
ToolResult<void> walk_catalog(std::shared_ptr<const db::V5Database> database, const base::V5Paths& paths,
                              std::string_view data_space_id, std::string_view case_id,
                              const FrozenCatalogInput& catalog, OnRead on_read, OnDegraded on_degraded) {
    // Takes over the caller's database handle; from here on the state holds it. A catalog that
    // does not fit the case ends the walk before anything is listed.
    CaseDocToolState state = QM_TRY(resolve_catalog_access_scope(std::move(database), paths, data_space_id, case_id,
                                                                 catalog));
    const std::vector<CaseDocRecord> records = QM_TRY(list_catalog_materials(state));
    // Every read of the walk picks its material out of one load of the
    // frozen revision: loading it for each read made the walk quadratic.
    auto inventory = material_access::load_frozen_inventory(state.database->pool(), state.data_space_id,
                                                            state.case_file_id, frozen_of(*state.frozen));
    // The load comes before the loop, so a failure here is returned before either callback has
    // run.
    if (!inventory) return std::unexpected(HostToolError::internal(inventory.error()));
    state.frozen_inventory = std::move(*inventory);
    for (const auto& r : records) {
        // Excluded by the lawyer or the rules: listed, never read again.
        if (r.exclusion) {
            // The notice goes through on_read as if it were the text, so an excluded material ends
            // up among the read ones with the notice as its excerpt. Its digest also carries the
            // exclusion, by which it can be told apart.
            on_read(r, std::string(kExcludedMaterialNotice));
            continue;
        }
        auto outcome = classify_catalog_read(read_catalog_material_text(state, r));
        if (auto* read = std::get_if<CatalogRead>(&outcome)) {
            on_read(r, read->text);
        } else if (auto* degraded = std::get_if<CatalogDegraded>(&outcome)) {
            on_degraded(r, *degraded);
        } else {
            // CatalogFailed is the only alternative left, so this get cannot throw. Materials
            // after this one are not visited.
            return std::unexpected(std::get<CatalogFailed>(std::move(outcome)).error);
        }
    }
    return {};
}

}  // namespace

// Works on an all-or-nothing basis: one readable entry without a source view, a revision or a
// content version fails the whole catalog instead of being skipped. The result keeps the order of
// the entries, so statuses of ready, something else and partial give two identities, the first
// entry's and the third's.
ToolResult<std::vector<FrozenSourceViewIdentity>> collect_readable_catalog_identities(
    const std::vector<FrozenCatalogItem>& entries) {
    std::vector<FrozenSourceViewIdentity> out;
    for (const auto& e : entries) {
        if (!readable_status(e.processing_status)) continue;
        if (!e.source_view_id)
            return std::unexpected(HostToolError::internal("案件总览冻结目录的可读条目缺少 SourceView identity"));
        if (!e.source_view_revision)
            return std::unexpected(HostToolError::internal("案件总览冻结目录的可读条目缺少 SourceView revision"));
        if (!e.content_version_id)
            return std::unexpected(HostToolError::internal("案件总览冻结目录的可读条目缺少 content version"));
        out.push_back({*e.source_view_id, *e.content_version_id, *e.source_view_revision});
    }
    return out;
}

ToolResult<FrozenCatalogReadScope> resolve_frozen_catalog_read_scope(const db::V5Database& database,
                                                                     const FrozenCatalogInput& catalog,
                                                                     std::string_view data_space_id,
                                                                     std::string_view case_id) {
    // Checked before the database is touched, so a catalog of another case or data space never
    // reaches the query.
    if (catalog.data_space_id != data_space_id || catalog.case_id != case_id)
        return std::unexpected(HostToolError::internal("案件总览冻结目录越出案件范围"));
    int64_t generation = 0;
    {
        auto conn = database.pool().acquire();
        if (!conn) return std::unexpected(database_error(conn.error().text()));
        // The job must match on every id at once: its own, the data space, the case as owner and
        // the material root. A job that exists but belongs to another root is therefore treated
        // like a job that does not exist.
        auto st = (*conn)->query(
            "SELECT scan_generation FROM analysis_jobs WHERE id = ?1 AND data_space_id = ?2 AND owner_kind = "
            "'case_file' AND owner_id = ?3 AND material_root_id = ?4 LIMIT 1",
            catalog.analysis_job_id, data_space_id, case_id, catalog.material_root_id);
        if (!st) return std::unexpected(database_error(st.error().text()));
        auto row = st->step();
        if (!row) return std::unexpected(database_error(row.error().text()));
        // A missing row and a null generation get the same error, because a frozen scope cannot be
        // formed without a generation.
        if (!*row || st->column_is_null(0))
            return std::unexpected(HostToolError::internal("案件总览冻结目录没有对应分析任务代次"));
        generation = st->column_int64(0);
    }
    auto identities = QM_TRY(collect_readable_catalog_identities(catalog.entries));
    // Refusing an empty list here keeps the rule that the identities of a scope are never empty.
    if (identities.empty()) return std::unexpected(HostToolError::internal("案件总览冻结目录没有可读取 SourceView"));
    // The list is shared and const, so copying the scope into another tool state copies a pointer
    // and not the identities.
    return FrozenCatalogReadScope{
        catalog.material_root_id, generation,
        std::make_shared<const std::vector<FrozenSourceViewIdentity>>(std::move(identities))};
}

ToolResult<CaseDocToolState> resolve_catalog_access_scope(std::shared_ptr<const db::V5Database> database,
                                                          const base::V5Paths& paths, std::string_view data_space_id,
                                                          std::string_view case_id,
                                                          const FrozenCatalogInput& catalog) {
    if (!database) return std::unexpected(HostToolError::case_scope_missing());
    // The scope is resolved through the handle first; only afterwards is the handle moved into the
    // state.
    auto scope = QM_TRY(resolve_frozen_catalog_read_scope(*database, catalog, data_space_id, case_id));
    CaseDocToolState state;
    state.paths = paths;
    state.data_space_id = std::string(data_space_id);
    state.case_file_id = std::string(case_id);
    state.frozen = std::move(scope);
    // The frozen inventory stays unset. walk_catalog fills it in, and a single read without it
    // goes through the pool instead.
    state.database = std::move(database);
    return state;
}

ToolResult<std::vector<CaseDocRecord>> list_catalog_materials(const CaseDocToolState& state) {
    if (!state.database) return std::unexpected(HostToolError::case_scope_missing());
    std::optional<material_access::FrozenMaterialCatalog> frozen;
    // Without a frozen scope the optional stays empty, and the listing is not bound to a catalog.
    if (state.frozen) frozen = frozen_of(*state.frozen);
    auto docs = material_access::list_readable_case_docs(state.database->pool(), state.data_space_id,
                                                         state.case_file_id, frozen);
    if (!docs) {
        // Database failures keep their own kind; everything else becomes an internal error with
        // the message unchanged.
        if (docs.error().database) return std::unexpected(database_error(docs.error().message));
        return std::unexpected(HostToolError::internal(docs.error().message));
    }
    std::vector<CaseDocRecord> out;
    out.reserve(docs->size());
    for (auto& d : *docs) {
        CaseDocRecord r;
        r.doc_id = d.doc_id;
        r.inventory_ref = d.material.inventory_ref;
        r.content_key = d.material.content_key;
        r.source_view_id = d.material.source_view_id;
        r.relative_path = d.relative_path;
        r.quality_state = d.quality_state;
        r.display_name = std::move(d.display_name);
        r.importance = std::move(d.importance);
        r.organized_category = std::move(d.organized_category);
        r.evidence_attitude = std::move(d.evidence_attitude);
        r.submission_stage = std::move(d.submission_stage);
        r.party_side = std::move(d.party_side);
        // walk_catalog looks only at whether an exclusion is set, not at the fields within it,
        // before it leaves the material unread.
        if (d.exclusion) r.exclusion = CaseDocExclusion{d.exclusion->source, d.exclusion->reason_code, d.exclusion->is_active};
        r.source_view_revision = d.source_view_revision;
        out.push_back(std::move(r));
    }
    return out;
}

// Reads one material in one of three ways: from the inventory already loaded, from the frozen
// catalog through the pool, or, without a frozen scope, from the case's current state. Failures of
// all three are wrapped as internal errors with their text untouched, because
// classify_catalog_read recognises them by how that text begins.
ToolResult<MaterialTextRead> read_catalog_material_text(const CaseDocToolState& state, const CaseDocRecord& record) {
    if (!state.database) return std::unexpected(HostToolError::case_scope_missing());
    // A record that names its material by the doc id alone leaves the rest out.
    auto given = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
    const material_access::MaterialReference ref{state.case_file_id, given(record.inventory_ref), record.doc_id,
                                                 given(record.content_key)};
    if (state.frozen) {
        auto text = state.frozen_inventory
                        ? material_access::read_frozen_material_derived_text(*state.frozen_inventory, state.paths, ref)
                        : material_access::read_frozen_material_derived_text(state.database->pool(), state.paths,
                                                                             state.data_space_id, state.case_file_id,
                                                                             frozen_of(*state.frozen), ref);
        if (!text) return std::unexpected(HostToolError::internal(text.error()));
        // A frozen read carries no warning, so such a material can become degraded only through an
        // error.
        return MaterialTextRead{std::move(*text), std::nullopt};
    }
    // This read can succeed and still bring a warning; the text is returned along with it, and the
    // caller decides what to do with both.
    auto read = material_access::read_material_text_with_change_warning(state.database->pool(), state.paths,
                                                                        state.data_space_id, ref);
    if (!read) return std::unexpected(HostToolError::internal(read.error()));
    return MaterialTextRead{std::move(read->text), std::move(read->warning)};
}

// Sorts by warning first, then by error. A text that came with a warning is dropped and counts as
// degraded. Error codes are matched as prefixes, so "case_material_access_stale: x" also degrades,
// but only under the internal kind: a database error with the same words is a failure and ends the
// walk.
CatalogReadOutcome classify_catalog_read(ToolResult<MaterialTextRead> read) {
    if (read) {
        if (read->warning) return CatalogDegraded{};
        return CatalogRead{std::move(read->text)};
    }
    if (read.error().kind == HostToolError::Kind::Internal &&
        starts_with_any(read.error().message, {"case_material_access_stale", "case_material_access_source_unavailable",
                                               "case_material_access_root_unavailable"}))
        return CatalogDegraded{};
    // One material too large to read whole leaves the rest of the case to be
    // read: it is left out like one whose original went away.
    if (read.error().kind == HostToolError::Kind::Internal &&
        read.error().message.starts_with("case_material_access_SourceView_invalid_or_too_large"))
        return CatalogDegraded{true};
    return CatalogFailed{std::move(read.error())};
}

// Builds the short form of a material. A missing text means it was not read, which is different
// from a text that is there but blank; each case gets its own fixed excerpt.
CatalogMaterialDigest build_catalog_material_digest(const CaseDocRecord& record,
                                                    const std::optional<std::string>& text) {
    CatalogMaterialDigest d;
    d.doc_id = record.doc_id;
    d.source_view_id = record.source_view_id;
    const std::string name = last_component(record.relative_path);
    // The name is checked before it is cut, so the title is never blank or invalid UTF-8. A name
    // that fails the check is replaced by a fixed placeholder.
    d.title = core::is_valid_utf8(name) && !core::is_blank(name) ? std::string(core::prefix_scalars(name, 512))
                                                                 : std::string("未命名材料");
    // Derived from the finished title, not from the path: the placeholder has no dot and gives
    // "unknown", and a name cut at 512 characters may have lost its extension.
    d.kind = kind_of(d.title);
    if (text) {
        d.excerpt = collapsed_prefix(*text, 320);
        // Reached when the first 320 characters hold nothing but white space, or when the text is
        // empty.
        if (d.excerpt.empty()) d.excerpt = "受管文本视图为空，需按未完整读取处理。";
    } else {
        d.excerpt = "原件在本轮分析之后已变化或不在原位；本次补填只按已落库报告投影，未重读这份材料。";
    }
    d.quality_state = record.quality_state;
    d.exclusion = record.exclusion;
    return d;
}

ToolResult<OverviewCatalogMaterials> load_overview_catalog_materials(std::shared_ptr<const db::V5Database> database,
                                                                     const base::V5Paths& paths,
                                                                     std::string_view data_space_id,
                                                                     std::string_view case_id,
                                                                     const FrozenCatalogInput& catalog) {
    OverviewCatalogMaterials out;
    QM_TRY(walk_catalog(
        std::move(database), paths, data_space_id, case_id, catalog,
        [&](const CaseDocRecord& r, const std::string& text) { out.read.push_back(build_catalog_material_digest(r, text)); },
        [&](const CaseDocRecord& r, const CatalogDegraded& why) {
            // The log line tells only the reason, without the title or any id of the material.
            base::append_diagnostic_log_line(std::string("[case-overview] material_degraded kind=") +
                                             (why.too_large ? "too_large" : "original_changed"));
            // The digest is built for its title, so that a degraded material is named by the same
            // rules as a read one. Its excerpt is not used here.
            const auto d = build_catalog_material_digest(r, std::nullopt);
            out.degraded.push_back({d.source_view_id, d.doc_id, d.title, why.too_large});
        }));
    return out;
}

// Unlike load_overview_catalog_materials, this keeps degraded materials in the main list at their
// place in the order, and names them again in the two degraded lists. Excluded materials appear in
// the main list only.
ToolResult<RefillCatalogMaterials> collect_refill_catalog_materials(std::shared_ptr<const db::V5Database> database,
                                                                    const base::V5Paths& paths,
                                                                    std::string_view data_space_id,
                                                                    std::string_view case_id,
                                                                    const FrozenCatalogInput& catalog) {
    RefillCatalogMaterials out;
    QM_TRY(walk_catalog(
        std::move(database), paths, data_space_id, case_id, catalog,
        [&](const CaseDocRecord& r, const std::string& text) {
            out.materials.push_back(build_catalog_material_digest(r, text));
        },
        [&](const CaseDocRecord& r, const CatalogDegraded& why) {
            base::append_diagnostic_log_line(std::string("[case-overview-projection] refill_degraded kind=") +
                                             (why.too_large ? "too_large" : "original_changed"));
            auto d = build_catalog_material_digest(r, std::nullopt);
            // Title and id are copied before the digest is moved into the list below. Both pushes
            // belong together, since the two lists are matched by index.
            out.degraded_titles.push_back(d.title);
            out.degraded_doc_ids.push_back(d.doc_id);
            out.materials.push_back(std::move(d));
        }));
    return out;
}

// The message asks for the material not to be read again and for the report to say it was left
// out. The code is the same word the walks log for this case.
OriginalChangedNotice original_changed_notice() {
    return {"这份材料的原件在扫描后已变化或不在原位，本轮未读；请不要再读它，用其余材料继续，并在报告里如实说明这份未读。"
            "（用户可到材料页重新扫描后再分析。）",
            "original_changed"};
}

}  // namespace qm::case_reads
