#include "case/material_actions/exclusion_commands.h"

#include <array>
#include <utility>
#include <vector>

#include "case/analysis_jobs/material_exclusions.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/materials/coverage_units.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/processing_fences.h"
#include "case/materials/root_observation.h"

namespace qm::core {

namespace {
struct DocumentTargetFields {
    std::string documentLinkId;
};
}  // namespace

template <>
struct JsonRecord<DocumentTargetFields> {
    static constexpr std::string_view name = "MaterialExclusionTargetInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true, .accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&DocumentTargetFields::documentLinkId>("documentLinkId")};
};

// The tag decides first: while `kind` is missing or wrong only its fault is
// reported; then the one variant's fields, with no key left unchecked.
JsonDecodeResult JsonCodec<material_actions::MaterialExclusionTargetInput>::decode(
    const JsonDecoder& d, const Json& v, material_actions::MaterialExclusionTargetInput& out) {
    static constexpr std::array<std::string_view, 1> kinds = {"document"};
    if (!v.is_object()) return std::unexpected(d.invalid_type(v, "internally tagged enum MaterialExclusionTargetInput"));
    const Json* tag = nullptr;
    for (const auto& [key, value] : json_object_members(v)) {
        if (key != "kind") continue;
        if (tag) return std::unexpected(d.duplicate_field("kind", value));
        tag = &value;
    }
    if (!tag) return std::unexpected(d.missing_field("kind", v));
    if (!tag->is_string()) return std::unexpected(d.invalid_type(*tag, "variant identifier"));
    const auto& name = tag->get_ref<const std::string&>();
    if (name != kinds[0]) return std::unexpected(d.unknown_variant(name, kinds, *tag));
    DocumentTargetFields fields;
    if (auto r = decode_json_record_except(d, v, fields, "kind"); !r) return r;
    out.document_link_id = std::move(fields.documentLinkId);
    return {};
}

void JsonCodec<material_actions::MaterialExclusionTargetInput>::encode(
    const material_actions::MaterialExclusionTargetInput& v, Json& out) {
    out = Json::object();
    out["kind"] = "document";
    out["documentLinkId"] = v.document_link_id;
}

}  // namespace qm::core

namespace qm::material_actions {

namespace {

using analysis_jobs::AnalysisJobControlAction;
using analysis_jobs::AnalysisJobControlInput;

std::string reason_or_default(const std::optional<std::string>& reason_code) {
    const std::string_view trimmed = reason_code ? core::trim_unicode_whitespace(*reason_code) : std::string_view();
    return trimmed.empty() ? std::string("user_excluded") : std::string(trimmed);
}

struct ResumeCandidate {
    std::string job_id;
    int64_t revision = 0;
};

// The exclusion, its coverage and the list of jobs to resume, in one write
// transaction; answers the exclusion and the jobs.
std::expected<std::pair<analysis_jobs::MaterialExclusion, std::vector<ResumeCandidate>>, std::string>
record_document_exclusion(db::Pool& pool, std::string_view space, std::string_view root, std::string_view link,
                          const std::string& reason, const std::string& principal, const core::Clock& clock) {
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected("开始材料排除事务失败:" + txn.error().text());
    db::Connection& conn = txn->conn();

    analysis_jobs::NewMaterialExclusion wanted;
    wanted.id = core::new_uuid_v4();
    wanted.data_space_id = std::string(space);
    wanted.material_root_id = std::string(root);
    wanted.reason_code = reason;
    wanted.target = analysis_jobs::DocumentTarget{std::string(link)};
    wanted.created_by_principal_id = principal;
    wanted.source = analysis_jobs::MaterialExclusionSource::user;
    auto exclusion = analysis_jobs::insert_material_exclusion(conn, wanted, clock);
    if (!exclusion) return std::unexpected("创建材料排除失败:" + exclusion.error().text());

    const int64_t generation = QM_TRY(read_current_scan_generation(conn, space, root));
    const std::string now = core::now_rfc3339(clock);
    const std::string coverage_reason = "excluded:user:" + exclusion->id;

    // Units of the document's source views in unfinished jobs of this
    // generation; the exclusion row must still be in force.
    auto built = conn.execute(
        "UPDATE coverage_items SET state = 'excluded', required = 0, rule_processed = 1, reason_code = ?1, "
        "updated_at = ?2 WHERE data_space_id = ?3 "
        "AND source_view_id IN (SELECT sv.id FROM source_views sv WHERE sv.data_space_id = ?3 "
        "AND sv.document_link_id = ?4) "
        "AND analysis_job_id IN (SELECT j.id FROM analysis_jobs j WHERE j.data_space_id = ?3 "
        "AND j.material_root_id = ?5 AND j.scan_generation = ?6 AND j.state NOT IN ('succeeded', 'cancelled')) "
        "AND EXISTS (SELECT 1 FROM material_exclusions e WHERE e.id = ?7 AND e.data_space_id = ?3 "
        "AND e.material_root_id = ?5 AND e.state = 'active')",
        coverage_reason, now, space, link, root, generation, exclusion->id);
    if (!built) return std::unexpected("对账已建 SourceView coverage 失败:" + built.error().text());
    int64_t changed = *built;

    // Units the jobs still know only by the folder path of the document.
    std::vector<std::pair<std::string, std::string>> prelink_units;
    {
        auto fail = [](const db::DbError& e) { return std::unexpected("定位文档 prelink coverage 失败:" + e.text()); };
        auto st = conn.prepare(
            "SELECT j.id, p.relative_path FROM analysis_jobs j "
            "JOIN prelink_material_observations p ON p.data_space_id = j.data_space_id "
            "AND p.material_root_id = j.material_root_id AND p.scan_generation = ?3 "
            "WHERE j.data_space_id = ?1 AND j.material_root_id = ?2 AND j.scan_generation = ?3 "
            "AND j.state NOT IN ('succeeded', 'cancelled') "
            "AND EXISTS (SELECT 1 FROM material_observations m WHERE m.data_space_id = ?1 "
            "AND m.material_root_id = ?2 AND m.scan_generation = ?3 AND m.relative_path = p.relative_path "
            "AND m.document_link_id = ?4) "
            "ORDER BY j.created_at, j.id, p.relative_path");
        if (!st) return fail(st.error());
        for (auto b : {st->bind(1, space), st->bind(2, root), st->bind(3, generation), st->bind(4, link)})
            if (!b) return fail(b.error());
        while (true) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            prelink_units.emplace_back(st->column_text(0), st->column_text(1));
        }
    }
    for (const auto& [job_id, path] : prelink_units) {
        auto done = conn.execute(
            "UPDATE coverage_items SET state = 'excluded', required = 0, rule_processed = 1, reason_code = ?1, "
            "updated_at = ?2 WHERE data_space_id = ?3 AND analysis_job_id = ?4 AND unit_ref = ?5 "
            "AND coverage_kind = 'source_view'",
            coverage_reason, now, space, job_id, materials::prelink_unit_ref(path));
        if (!done) return std::unexpected("写入 prelink excluded coverage 失败:" + done.error().text());
        changed += *done;
    }

    std::vector<ResumeCandidate> resume;
    if (changed > 0) {
        auto fail = [](const db::DbError& e) { return std::unexpected("读取需终态重算的材料作业失败:" + e.text()); };
        auto st = conn.prepare(
            "SELECT id, revision FROM analysis_jobs WHERE data_space_id = ?1 AND material_root_id = ?2 "
            "AND scan_generation = ?3 AND state IN ('partial', 'failed') ORDER BY created_at, id");
        if (!st) return fail(st.error());
        for (auto b : {st->bind(1, space), st->bind(2, root), st->bind(3, generation)})
            if (!b) return fail(b.error());
        while (true) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            resume.push_back({st->column_text(0), st->column_int64(1)});
        }
    }
    if (auto c = txn->commit(); !c) return std::unexpected("提交材料排除事务失败:" + c.error().text());
    return std::pair{std::move(*exclusion), std::move(resume)};
}

std::expected<core::Json, std::string> exclude_document(db::Pool& pool, const HostScope& scope,
                                                        std::string_view case_file_id,
                                                        const MaterialExclusionTargetInput& target,
                                                        const std::optional<std::string>& reason_code,
                                                        const ControlSubmitter& submit, const core::Clock& clock) {
    const std::string space = QM_TRY(scope.data_space());
    const std::string root = QM_TRY(find_case_material_root_id(pool, space, case_file_id));
    const std::string principal = QM_TRY(scope.principal(space));
    {
        auto fail = [](const db::DbError& e) { return std::unexpected("验证材料文档归属失败:" + e.text()); };
        auto conn = pool.acquire();
        if (!conn) return fail(conn.error());
        auto st = conn.value()->prepare(
            "SELECT 1 FROM document_links WHERE id = ?1 AND data_space_id = ?2 AND case_file_id = ?3 "
            "AND unlinked_at IS NULL");
        if (!st) return fail(st.error());
        for (auto b : {st->bind(1, target.document_link_id), st->bind(2, space), st->bind(3, case_file_id)})
            if (!b) return fail(b.error());
        auto row = st->step();
        if (!row) return fail(row.error());
        st->reset();
        if (!*row) return std::unexpected(std::string("document_link 不属于当前活动案件或已经失联"));
    }
    auto [exclusion, resume] = QM_TRY(record_document_exclusion(pool, space, root, target.document_link_id,
                                                                reason_or_default(reason_code), principal, clock));

    // Each job whose remaining failures the exclusion may have settled gets a
    // chance to reach its final state; a refused intent is only logged.
    for (const ResumeCandidate& job : resume) {
        AnalysisJobControlInput input;
        input.request_id = "material-exclusion-resume:" + core::new_uuid_v4();
        input.data_space_id = space;
        input.principal_id = principal;
        input.analysis_job_id = job.job_id;
        input.action = AnalysisJobControlAction::resume;
        input.expected_job_revision = job.revision;
        auto submitted = submit ? submit(input) : analysis_jobs::submit_analysis_job_control_operation(pool, input, clock);
        if (!submitted)
            base::append_diagnostic_log_line("[material-exclusion] terminal resume intent skipped: " +
                                             std::string(submitted.error().class_name()));
    }
    return core::Json::parse(analysis_jobs::material_exclusion_view_json(exclusion));
}

// The checks before the pre-link insert; answers the observation id.
std::expected<std::string, std::string> locate_prelink_source(db::Connection& conn, std::string_view space,
                                                              std::string_view root, std::string_view case_file_id,
                                                              const std::string& inventory_ref) {
    auto loaded = materials::load_latest_sealed_inventory_scan(conn, space, case_file_id);
    if (!loaded) return std::unexpected("读取当前材料库存失败:" + loaded.error().text());
    if (!*loaded) return std::unexpected(std::string("当前案件尚无材料库存版本，请先重新扫描"));
    const materials::InventoryRevision& scan = (*loaded)->revision;
    if (scan.material_root_id != root) return std::unexpected(std::string("当前材料库存不属于活动案件材料根"));
    const materials::InventoryItem* item = nullptr;
    for (const auto& i : scan.items)
        if (i.inventory_ref == inventory_ref || i.id == inventory_ref) item = &i;
    if (!item) return std::unexpected(std::string("材料库存已变化，请刷新后重试"));
    if (item->access_state != materials::AccessState::accessible ||
        item->handling_state != materials::HandlingState::processable)
        return std::unexpected(std::string("该材料当前不可访问或不是待处理材料，不能在这里排除"));
    if (!item->source_ref) return std::unexpected(std::string("该材料缺少稳定来源身份，请重新扫描后再排除"));
    const std::string& path = item->display_relative_path;
    QM_TRY(check_material_path_bounds(path));
    auto decoded = materials::decode_native_path(item->native_path_codec, item->native_relative_path, path);
    if (!decoded) return std::unexpected("解析材料路径失败:" + decoded.error().text());

    std::string canonical_root;
    {
        auto fail = [](const db::DbError& e) { return std::unexpected("读取案件材料根失败:" + e.text()); };
        auto st = conn.prepare("SELECT canonical_path FROM material_roots WHERE id = ?1 AND data_space_id = ?2");
        if (!st) return fail(st.error());
        for (auto b : {st->bind(1, root), st->bind(2, space)})
            if (!b) return fail(b.error());
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) return fail(db::DbError::row_not_found());
        canonical_root = st->column_text(0);
        st->reset();
    }
    QM_TRY(check_material_file_inside_root(canonical_root, *decoded));

    std::string observation_id;
    {
        auto fail = [](const db::DbError& e) { return std::unexpected("定位材料观测失败:" + e.text()); };
        auto st = conn.prepare(
            "SELECT id, relative_path FROM prelink_material_observations WHERE data_space_id = ?1 "
            "AND material_root_id = ?2 AND scan_generation = ?3 AND source_ref = ?4");
        if (!st) return fail(st.error());
        for (auto b : {st->bind(1, space), st->bind(2, root), st->bind(3, scan.scan_generation),
                       st->bind(4, *item->source_ref)})
            if (!b) return fail(b.error());
        auto row = st->step();
        if (!row) return fail(row.error());
        const bool same = *row && st->column_text(1) == path;
        if (*row) observation_id = st->column_text(0);
        st->reset();
        if (!same) return std::unexpected(std::string("材料库存已变化，请重新扫描后再排除"));
    }
    {
        auto fail = [](const db::DbError& e) { return std::unexpected("验证材料建档状态失败:" + e.text()); };
        auto st = conn.prepare(
            "SELECT 1 FROM material_observations m JOIN document_links l ON l.id = m.document_link_id "
            "AND l.data_space_id = m.data_space_id WHERE m.data_space_id = ?1 AND m.material_root_id = ?2 "
            "AND m.scan_generation = ?3 AND m.relative_path = ?4 AND l.unlinked_at IS NULL");
        if (!st) return fail(st.error());
        for (auto b : {st->bind(1, space), st->bind(2, root), st->bind(3, scan.scan_generation), st->bind(4, path)})
            if (!b) return fail(b.error());
        auto row = st->step();
        if (!row) return fail(row.error());
        st->reset();
        if (*row) return std::unexpected(std::string("这份材料已经建档，请刷新页面后再排除"));
    }
    materials::ExclusionScope covered{std::string(space), std::string(root), path, std::nullopt, observation_id,
                                      item->source_ref};
    auto covering = materials::lookup_covering_exclusion(conn, covered);
    if (!covering) return std::unexpected("复核材料排除状态失败:" + covering.error().text());
    if (*covering) return std::unexpected(std::string("这份材料已经在排除中，请刷新页面"));
    return observation_id;
}

std::expected<core::Json, std::string> exclude_prelink(db::Pool& pool, const HostScope& scope,
                                                       std::string_view case_file_id, std::string_view inventory_ref,
                                                       const std::optional<std::string>& reason_code,
                                                       const core::Clock& clock) {
    const std::string space = QM_TRY(scope.data_space());
    const std::string ref(core::trim_unicode_whitespace(inventory_ref));
    // The case page names a material by its item of the current inventory;
    // the inventory reference of its path names the same one.
    if (ref.size() < 14 || ref.size() > 256 || !(ref.starts_with("inventory-ref:") || ref.starts_with("inventory-item:")))
        return std::unexpected(std::string("材料标识无效"));
    if (ref.find_first_of("%_") != std::string::npos)
        return std::unexpected(std::string("材料标识禁止 SQL LIKE 通配符"));
    const std::string root = QM_TRY(find_case_material_root_id(pool, space, case_file_id));
    std::string observation_id;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected("读取当前材料库存失败:" + conn.error().text());
        observation_id = QM_TRY(locate_prelink_source(conn.value().get(), space, root, case_file_id, ref));
    }
    const std::string principal = QM_TRY(scope.principal(space));
    auto inserted = analysis_jobs::insert_prelink_material_exclusion(
        pool, space, observation_id, analysis_jobs::MaterialExclusionSource::user, reason_or_default(reason_code),
        principal, clock);
    if (!inserted) return std::unexpected("排除材料失败:" + inserted.error().text());
    return load_prelink_exclusion_view(pool, space, root, inserted->id);
}

}  // namespace

std::expected<core::Json, std::string> exclude_case_material(db::Pool& pool, const HostScope& scope,
                                                             std::string_view case_file_id,
                                                             const MaterialExclusionTargetInput& target,
                                                             const std::optional<std::string>& reason_code,
                                                             const ControlSubmitter& submit, const core::Clock& clock) {
    auto out = exclude_document(pool, scope, case_file_id, target, reason_code, submit, clock);
    if (!out) return std::unexpected(log_material_action_failure("exclude_case_material", std::move(out.error())));
    return out;
}

std::expected<core::Json, std::string> exclude_prelink_case_material(db::Pool& pool, const HostScope& scope,
                                                                     std::string_view case_file_id,
                                                                     std::string_view inventory_ref,
                                                                     const std::optional<std::string>& reason_code,
                                                                     const core::Clock& clock) {
    auto out = exclude_prelink(pool, scope, case_file_id, inventory_ref, reason_code, clock);
    if (!out)
        return std::unexpected(log_material_action_failure("exclude_prelink_case_material", std::move(out.error())));
    return out;
}

}  // namespace qm::material_actions
