/*
 * Assembles the state of one case's materials for display and turns it into JSON. The loader reads
 * the latest sealed inventory and the case's root over one connection, then pairs inventory items
 * with material rows through the item projection. Exclusions, analysis coverage and the last
 * incremental round are added after that. The snapshot state is worked out from the analysis, the
 * inventory and the finished items, so it must come after them. The JSON function works purely on
 * the loaded struct and touches no database.
 */
#include "case/materials/processing_projection.h"

#include <nlohmann/json.hpp>

#include <unordered_map>

#include "foundation/core/error.h"

namespace qm::materials {

namespace {

// Lists exclusions of every state, revoked ones included, newest first with the id breaking ties.
// Pre-link rows are given the kind 'prelink_source', no document link and recursive 0. Their path
// comes from the newest observation of the same source reference, by generation and then time;
// failing that, from the observation the exclusion names, and otherwise it is NULL. The loader
// reads the columns by position, so their order must match its indexes.
constexpr std::string_view kExclusionsSql = R"SQL(
SELECT id, material_root_id, target_kind, document_link_id, relative_path, recursive, source, state, reason_code,
       revision, created_at, updated_at FROM (
  SELECT id, material_root_id, target_kind, document_link_id, relative_path, recursive, source, state, reason_code,
         revision, created_at, updated_at
    FROM material_exclusions WHERE data_space_id = ?1 AND material_root_id = ?2
  UNION ALL
  SELECT x.id, x.material_root_id, 'prelink_source', NULL,
         coalesce((SELECT o.relative_path FROM prelink_material_observations o
                    WHERE o.data_space_id = x.data_space_id AND o.material_root_id = x.material_root_id
                      AND o.source_ref = x.source_ref
                    ORDER BY o.scan_generation DESC, o.observed_at DESC LIMIT 1),
                  (SELECT o2.relative_path FROM prelink_material_observations o2
                    WHERE o2.id = x.observation_id AND o2.data_space_id = x.data_space_id)),
         0, x.source, x.state, x.reason_code, x.revision, x.created_at, x.updated_at
    FROM prelink_material_exclusions x WHERE x.data_space_id = ?1 AND x.material_root_id = ?2)
 ORDER BY created_at DESC, id)SQL";

// Compares the last five bytes without regard to case, so "A.DOCX" matches and a name under five
// bytes cannot.
bool ends_with_docx(std::string_view name) {
    if (name.size() < 5) return false;
    std::string tail(name.substr(name.size() - 5));
    // The cast matters because tolower is undefined for negative values, which bytes of non-ASCII
    // names can be where char is signed.
    for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".docx";
}

// An absent value gives an empty list, but an empty string gives one empty element. Empty parts
// are kept: "a,,b" yields "a", "" and "b".
std::vector<std::string> split_commas(const std::optional<std::string>& csv) {
    std::vector<std::string> out;
    if (!csv) return out;
    size_t start = 0;
    while (true) {
        size_t comma = csv->find(',', start);
        out.push_back(csv->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Clamps at the largest signed value, since a plain cast of a larger count would turn negative.
int64_t capped(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

template <typename... Args>
db::DbResult<db::Statement> run(db::Connection& conn, std::string_view sql, const Args&... args) {
    return conn.query(sql, args...);
}

}  // namespace

std::string_view material_root_exclusions_sql() { return kExclusionsSql; }

// Gives one projected item per inventory item, in the same order, whether or not a material row
// matches. The inventory decides which files exist; a row only adds detail to them, and a row
// without an inventory item is dropped.
std::vector<ProjectionMaterialItem> project_inventory_items(const InventoryRevision& revision,
                                                            const std::vector<CaseMaterialRow>& rows) {
    // The maps point into the caller's rows, so that vector must stay unchanged while they are in
    // use.
    std::unordered_map<std::string, const CaseMaterialRow*> by_ref, by_path;
    for (const auto& r : rows) {  // the first in read order wins: the highest revision
        by_ref.emplace(r.source_ref, &r);
        by_path.emplace(r.relative_path, &r);
    }
    std::vector<ProjectionMaterialItem> items;
    for (const auto& it : revision.items) {
        ProjectionMaterialItem p;
        p.inventory_ref = it.inventory_ref;
        p.relative_path = it.display_relative_path;
        p.file_name = it.display_file_name;
        p.observation_reason_code = it.reason_code;
        p.access_state = std::string(access_state_name(it.access_state));
        p.observation_state = std::string(handling_state_name(it.handling_state));
        p.legacy_deferred = it.identity_incomplete;
        if (it.identity_incomplete) {
            // The reason is filled only if validation fails now. An item can therefore be marked
            // deferred and carry no reason.
            if (auto v = validate_material_file_identity(it); !v) {
                p.legacy_deferred_reason = std::string(material_file_identity_error_name(v.error()));
            }
        }
        // Only a file that can be both processed and accessed may take details from a material
        // row. All others get their state from the inventory alone.
        const bool live = it.handling_state == HandlingState::processable && it.access_state == AccessState::accessible;
        const CaseMaterialRow* material = nullptr;
        if (live && it.source_sha256) {
            // Finding the key is not enough: the hashes must agree as well. If a file was replaced
            // under the same path, the row for its former content is not attached, and the item
            // shows as pending.
            auto matches = [&](const auto& index, const std::string& key) -> const CaseMaterialRow* {
                auto found = index.find(key);
                return found != index.end() && found->second->source_sha256 == *it.source_sha256 ? found->second : nullptr;
            };
            if (it.source_ref) material = matches(by_ref, *it.source_ref);
            // The path is tried when the item has no source reference, and also when the reference
            // finds no row or one with a different hash.
            if (!material) material = matches(by_path, it.display_relative_path);
        }
        switch (it.handling_state) {
            case HandlingState::rule_excluded: p.processing_state = "excluded"; break;
            case HandlingState::unsupported:
                // Audio waiting for transcription is reported as pending; any other unsupported
                // file counts as failed.
                p.processing_state = it.reason_code == "audio_transcription_pending" ? "pending" : "failed";
                break;
            case HandlingState::observation_failed: p.processing_state = "failed"; break;
            case HandlingState::processable:
                if (!live) {
                    p.processing_state = "failed";
                } else {
                    // With no matching row, or a row that has no state yet, the item is still
                    // waiting.
                    p.processing_state = material && material->processing_state ? *material->processing_state : "pending";
                }
                break;
        }
        // Only "verified" and "partial" pass through. A missing row, an empty value or any other
        // text becomes "unavailable".
        p.quality_state = material && (material->quality_state == "verified" || material->quality_state == "partial")
                              ? *material->quality_state
                              : "unavailable";
        // Fields set in this block keep their defaults when no row matched.
        if (material) {
            p.document_link_id = material->document_link_id;
            p.has_derived_text = material->has_derived_text != 0;
            p.display_name = material->display_name;
            p.summary = material->summary;
            p.read_note = material->read_note;
            p.material_type = material->material_type;
            p.importance = material->importance;
            p.category = material->category;
            p.evidence_attitude = material->evidence_attitude;
            p.submission_stage = material->submission_stage;
            p.metadata_revision = material->metadata_revision;
            p.has_visual_annotation = material->has_visual_annotation != 0;
            p.vision_transcribed = material->vision_transcribed != 0;
            p.party_sides = split_commas(material->party_sides_csv);
            // OCR provenance alone is not enough, since other file types can have it too; the name
            // must also end in .docx.
            p.image_only_docx = material->has_ocr_provenance != 0 && ends_with_docx(it.display_file_name);
            // Joins the inventory reference, link, document, hash, source view and view revision
            // with colons. A new hash or a view revision going from 3 to 4 thus gives a different
            // key. Its presence also tells the snapshot check that the item matched a material
            // row.
            p.content_key = it.inventory_ref + ":" + material->document_link_id + ":" + material->document_id + ":" +
                            material->source_sha256 + ":" + material->source_view_id + ":" +
                            std::to_string(material->source_view_revision);
        }
        items.push_back(std::move(p));
    }
    return items;
}

// Maps the analysis and the inventory to one of three words. No analysis, or one in a state not
// named here, is "preliminary". A failed, partial or cancelled one is "partial". A succeeded one
// must still pass the inventory and item checks below to become "complete".
std::string projection_snapshot_state(const std::optional<ProjectionAnalysis>& analysis,
                                      const std::optional<LoadedInventory>& inventory,
                                      const std::vector<ProjectionMaterialItem>& items) {
    if (!analysis) return "preliminary";
    const std::string& s = analysis->state;
    if (s == "failed" || s == "partial" || s == "cancelled") return "partial";
    if (s != "succeeded") return "preliminary";
    // A succeeded analysis cannot vouch for files the scan may have missed, so a missing or
    // incomplete inventory, or one with incomplete identities, lowers the result to "partial".
    if (!inventory || inventory->revision.completeness != InventoryCompleteness::complete ||
        inventory->has_identity_incomplete) {
        return "partial";
    }
    for (const auto& i : items) {
        // Only files that can be processed and accessed are held to this test. Rule-excluded,
        // unsupported and failed observations do not prevent "complete", and neither does an empty
        // list.
        if (i.observation_state == "processable" && i.access_state == "accessible" &&
            (!i.content_key || i.processing_state != "completed")) {
            return "partial";
        }
    }
    return "complete";
}

// Reads everything in sequence and stops at the first failure, returning a message that names the
// step. The caller gets either the whole projection or an error, with no partly filled result in
// between.
std::expected<CaseMaterialProcessingProjection, std::string> load_case_material_processing_projection(
    db::Pool& pool, std::string_view ds, std::string_view case_id, std::optional<ProjectionAnalysis> analysis) {
    CaseMaterialProcessingProjection out;
    auto acquired = pool.acquire();
    if (!acquired) return std::unexpected("读取案件材料库存失败:" + acquired.error().text());
    // This reference borrows from the acquired handle, which has to stay alive until the function
    // returns.
    db::Connection& conn = acquired->get();
    auto inventory = load_latest_sealed_inventory_scan(conn, ds, case_id);
    if (!inventory) return std::unexpected("读取案件材料库存失败:" + inventory.error().text());

    std::optional<std::string> root;
    {
        auto stmt = run(conn, "SELECT id FROM material_roots WHERE data_space_id = ?1 AND owner_kind = 'case' AND owner_id = ?2",
                        ds, case_id);
        if (!stmt) return std::unexpected("读取案件材料根失败:" + stmt.error().text());
        auto row = stmt->step();
        if (!row) return std::unexpected("读取案件材料根失败:" + row.error().text());
        // No row leaves the root empty, which is handled below as a normal outcome and not as a
        // failure.
        if (*row) root = stmt->column_text(0);
    }
    out.analysis = analysis;
    // A case without a root is a success that carries just the analysis. The confirmed flag is not
    // set on this path.
    if (!root) return out;
    // Items and rows must come from the same root. Otherwise files of one root could be paired
    // with material rows of another.
    if (*inventory && (*inventory)->revision.material_root_id != *root) {
        return std::unexpected(std::string("读取案件材料库存失败:当前库存版本不属于活动材料根"));
    }
    std::optional<std::string> job_id;
    if (analysis) job_id = analysis->id;
    auto rows = load_case_material_rows(conn, ds, *root, case_id, job_id);
    if (!rows) return std::unexpected("读取案件材料处理投影失败:" + rows.error().text());
    // Without a sealed inventory the item list stays empty, even if material rows were loaded.
    if (*inventory) {
        out.items = project_inventory_items((*inventory)->revision, *rows);
        const auto& rev = (*inventory)->revision;
        ProjectionInventoryView view;
        view.revision_id = rev.revision_id;
        view.scan_generation = rev.scan_generation;
        // A bootstrapped inventory gets its own label here, so the result of completeness_name is
        // not used for it.
        view.scan_completeness = rev.completeness == InventoryCompleteness::legacy_bootstrap
                                     ? "legacy_unknown"
                                     : std::string(completeness_name(rev.completeness));
        view.warning_codes = rev.warning_codes;
        for (const auto& i : rev.items) view.legacy_deferred_count += i.identity_incomplete ? 1 : 0;
        out.inventory = std::move(view);
    }

    // Exclusions are listed only for a live (not archived) case.
    {
        auto stmt = run(conn,
                        "SELECT r.id FROM material_roots r JOIN case_files c ON c.id = r.owner_id "
                        "AND c.data_space_id = r.data_space_id WHERE r.data_space_id = ?1 AND r.owner_kind = 'case' "
                        "AND r.owner_id = ?2 AND c.archived_at IS NULL",
                        ds, case_id);
        if (!stmt) return std::unexpected("解析案件材料根失败:" + stmt.error().text());
        auto row = stmt->step();
        if (!row) return std::unexpected("解析案件材料根失败:" + row.error().text());
        // The root was found above, so reaching this point means that the case is archived or has
        // no row in this data space. That fails the whole load and does not produce an empty
        // exclusion list.
        if (!*row) return std::unexpected(std::string("活动案件在当前 DataSpace 没有已确认的材料根"));
    }
    {
        auto stmt = run(conn, kExclusionsSql, ds, *root);
        if (!stmt) return std::unexpected("读取材料排除列表失败:" + stmt.error().text());
        // The lambda lets any step or column error leave the loop as one database error, which
        // gets its message once below. Only the document link and the path are read as nullable; a
        // NULL elsewhere is not provided for.
        auto read = [&]() -> db::DbResult<void> {
            while (QM_TRY(stmt->step())) {
                ProjectionExclusionItem e;
                e.id = QM_TRY(stmt->get<std::string>(0));
                e.material_root_id = QM_TRY(stmt->get<std::string>(1));
                e.target_kind = QM_TRY(stmt->get<std::string>(2));
                e.document_link_id = QM_TRY(stmt->get<std::optional<std::string>>(3));
                e.relative_path = QM_TRY(stmt->get<std::optional<std::string>>(4));
                e.recursive = QM_TRY(stmt->get<int64_t>(5)) != 0;
                e.source = QM_TRY(stmt->get<std::string>(6));
                e.state = QM_TRY(stmt->get<std::string>(7));
                e.reason_code = QM_TRY(stmt->get<std::string>(8));
                e.revision = QM_TRY(stmt->get<int64_t>(9));
                e.created_at = QM_TRY(stmt->get<std::string>(10));
                e.updated_at = QM_TRY(stmt->get<std::string>(11));
                out.exclusions.push_back(std::move(e));
            }
            return {};
        };
        if (auto ok = read(); !ok) return std::unexpected("读取材料排除列表失败:" + ok.error().text());
    }

    // Without an analysis the counts and lists of the coverage keep their defaults, and only the
    // snapshot state is filled in.
    if (analysis) {
        auto summary = load_analysis_coverage(conn, ds, analysis->id);
        if (!summary) return std::unexpected("读取案件 Coverage 失败:" + summary.error().text());
        auto& c = out.coverage;
        // The summary counts are unsigned while the projection's are signed, hence the clamp on
        // each.
        c.failed = capped(summary->failed_count);
        c.skipped = capped(summary->skipped_count);
        c.excluded = capped(summary->excluded_count);
        c.not_applicable = capped(summary->not_applicable_count);
        for (const auto& f : summary->failures) {
            c.failures.push_back({f.unit_ref, std::string(coverage_kind_text(f.kind)), f.workspace_relative_path, f.reason_code});
        }
        for (const auto& u : summary->units) {
            // Omissions list only units that were skipped, excluded or not applicable. Units in
            // other states are passed over, including failed ones, which come from the summary's
            // own failure list above.
            if (u.state != CoverageState::skipped && u.state != CoverageState::excluded &&
                u.state != CoverageState::not_applicable) {
                continue;
            }
            // An omission is shown by its path, so a unit without one fails the load and is not
            // silently dropped from the list.
            if (!u.workspace_relative_path) {
                return std::unexpected(std::string("coverage_omission_missing_relative_path: 跳过项缺少相对路径"));
            }
            // When a unit has no reason, its state text is used, so the reason code is filled
            // either way.
            c.omissions.push_back({u.unit_ref, std::string(coverage_kind_text(u.kind)), *u.workspace_relative_path,
                                   std::string(coverage_state_text(u.state)), u.required,
                                   u.reason.value_or(std::string(coverage_state_text(u.state)))});
        }
    }
    // Must run after the items are built, because an empty list would pass the item check. The
    // coverage counts play no part in the result.
    out.coverage.snapshot_state = projection_snapshot_state(analysis, *inventory, out.items);

    {
        // The join keeps a lineage only if its version is the current one of its report head. If
        // the current report has no lineage, no row comes back and the round stays empty, even
        // when older lineages exist.
        auto stmt = run(conn,
                        "SELECT li.report_version, li.base_report_version, li.current_deep_read_count, li.inherited_count "
                        "FROM case_overview_incremental_report_lineages li JOIN case_overview_report_heads h "
                        "ON h.id = li.report_head_id AND h.data_space_id = li.data_space_id "
                        "AND h.current_report_version = li.report_version "
                        "WHERE li.data_space_id = ?1 AND li.case_file_id = ?2 ORDER BY li.report_version DESC LIMIT 1",
                        ds, case_id);
        if (!stmt) return std::unexpected("读取增量分析账失败:" + stmt.error().text());
        auto row = stmt->step();
        if (!row) return std::unexpected("读取增量分析账失败:" + row.error().text());
        if (*row) {
            // Filled by position, so the select list has to keep the order report version, base
            // version, deep-read count, inherited count.
            out.last_incremental_round = IncrementalRoundView{stmt->column_int64(0), stmt->column_int64(1),
                                                              stmt->column_int64(2), stmt->column_int64(3)};
        }
    }
    // Set last, after every read has succeeded for a case that has a root.
    out.material_root_confirmed = true;
    return out;
}

// Writes the projection with camelCase keys. The ordered JSON type keeps keys in the order they
// are added here, so moving a line changes the output text.
std::string case_material_processing_projection_json(const CaseMaterialProcessingProjection& p) {
    using J = nlohmann::ordered_json;
    // An absent text becomes null and its key is still written, so every item has the same set of
    // keys.
    auto opt = [](const std::optional<std::string>& s) { return s ? J(*s) : J(nullptr); };
    J j;
    j["materialRootConfirmed"] = p.material_root_confirmed;
    if (p.inventory) {
        j["inventory"] = {{"revisionId", p.inventory->revision_id},
                          {"scanGeneration", p.inventory->scan_generation},
                          {"scanCompleteness", p.inventory->scan_completeness},
                          {"warningCodes", p.inventory->warning_codes},
                          {"legacyDeferredCount", p.inventory->legacy_deferred_count}};
    } else {
        j["inventory"] = nullptr;
    }
    // Assigned before the loop so that an empty list is written as [] and not as null. The
    // exclusions, failures and omissions are set up the same way.
    j["items"] = J::array();
    for (const auto& i : p.items) {
        j["items"].push_back({{"inventoryRef", i.inventory_ref}, {"documentLinkId", opt(i.document_link_id)},
                              {"relativePath", i.relative_path}, {"fileName", i.file_name},
                              {"accessState", i.access_state}, {"observationState", i.observation_state},
                              {"observationReasonCode", opt(i.observation_reason_code)},
                              {"legacyDeferred", i.legacy_deferred},
                              {"legacyDeferredReason", opt(i.legacy_deferred_reason)},
                              {"qualityState", i.quality_state}, {"processingState", i.processing_state},
                              {"contentKey", opt(i.content_key)}, {"hasDerivedText", i.has_derived_text},
                              {"displayName", opt(i.display_name)}, {"summary", opt(i.summary)},
                              {"materialType", opt(i.material_type)}, {"importance", opt(i.importance)},
                              {"partySides", i.party_sides}, {"category", opt(i.category)},
                              {"evidenceAttitude", opt(i.evidence_attitude)},
                              {"submissionStage", opt(i.submission_stage)}, {"metadataRevision", i.metadata_revision},
                              {"hasVisualAnnotation", i.has_visual_annotation}, {"imageOnlyDocx", i.image_only_docx},
                              {"visionTranscribed", i.vision_transcribed}, {"readNote", opt(i.read_note)}});
    }
    j["exclusions"] = J::array();
    for (const auto& e : p.exclusions) {
        j["exclusions"].push_back({{"id", e.id}, {"materialRootId", e.material_root_id}, {"targetKind", e.target_kind},
                                   {"documentLinkId", opt(e.document_link_id)}, {"relativePath", opt(e.relative_path)},
                                   {"recursive", e.recursive}, {"source", e.source}, {"state", e.state},
                                   {"reasonCode", e.reason_code}, {"revision", e.revision},
                                   {"createdAt", e.created_at}, {"updatedAt", e.updated_at}});
    }
    // Built as a separate value, with the two arrays filled by the loops below, then moved into
    // the result.
    J cov = {{"snapshotState", p.coverage.snapshot_state}, {"failed", p.coverage.failed},
             {"skipped", p.coverage.skipped}, {"excluded", p.coverage.excluded},
             {"notApplicable", p.coverage.not_applicable}, {"failures", J::array()}, {"omissions", J::array()}};
    for (const auto& f : p.coverage.failures) {
        cov["failures"].push_back({{"unitRef", f.unit_ref}, {"analysisDimension", f.analysis_dimension},
                                   {"relativePath", f.relative_path}, {"reasonCode", f.reason_code}});
    }
    for (const auto& o : p.coverage.omissions) {
        cov["omissions"].push_back({{"unitRef", o.unit_ref}, {"analysisDimension", o.analysis_dimension},
                                    {"relativePath", o.relative_path}, {"state", o.state}, {"required", o.required},
                                    {"reasonCode", o.reason_code}});
    }
    j["coverage"] = std::move(cov);
    // A braced list of pairs whose first element is a string becomes a JSON object, so this yields
    // an object with id and state, or null without an analysis.
    j["analysis"] = p.analysis ? J{{"id", p.analysis->id}, {"state", p.analysis->state}} : J(nullptr);
    if (p.last_incremental_round) {
        const auto& r = *p.last_incremental_round;
        j["lastIncrementalRound"] = {{"reportVersion", r.report_version}, {"baseReportVersion", r.base_report_version},
                                     {"deepReadCount", r.deep_read_count}, {"inheritedCount", r.inherited_count}};
    } else {
        j["lastIncrementalRound"] = nullptr;
    }
    // Writes compact text without indentation and leaves non-ASCII characters unescaped. The
    // replace handler puts U+FFFD in place of invalid UTF-8, which a file name may contain; the
    // default handler would throw and lose the whole projection.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qm::materials
