// The case elements of a projected report proposed as case facts: the case
// number and the court, each a candidate anchored on the material page where
// it stands, for the lawyer to confirm in field review.
#include <fmt/format.h>

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/gateway.h"
#include "case/case_domain/material_fragments.h"
#include "case/case_domain/projection.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "projects/overview_projection/overview_projection.h"

namespace qm::overview_projection {

namespace {

using Fail = std::unexpected<std::string>;

constexpr std::string_view kExtractor = "case-overview-elements";

// The case shows a value for `path` that is not to be proposed over: one the
// lawyer confirmed, or this very value.
bool already_settled(const case_domain::CaseProjection& p, const std::string& path, const std::string& value) {
    auto it = p.scalar_fields.find(path);
    if (it == p.scalar_fields.end()) return false;
    if (it->second.state == case_domain::ProjectedFieldState::confirmed) return true;
    return it->second.value.is_string() && case_domain::same_fragment(it->second.value.get<std::string>(), value);
}

std::expected<int64_t, std::string> current_domain_revision(db::Connection& c, std::string_view space,
                                                            std::string_view case_id) {
    auto stmt = c.prepare("SELECT current_revision FROM case_domain_revisions WHERE data_space_id = ?1 AND case_file_id = ?2");
    if (!stmt) return Fail(stmt.error().text());
    if (auto b = stmt->bind_all(space, case_id); !b) return Fail(b.error().text());
    auto row = stmt->step();
    if (!row) return Fail(row.error().text());
    if (!*row) return Fail(std::string("案件不在当前数据空间"));
    const int64_t r = stmt->column_int64(0);
    stmt->reset();
    return r;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> proposed_case_fields(const CaseElementsProjection& elements) {
    std::vector<std::pair<std::string, std::string>> out;
    auto add = [&](const char* path, const Text& value) {
        if (!value) return;
        std::string v(core::trim_unicode_whitespace(*value));
        if (!v.empty()) out.emplace_back(path, std::move(v));
    };
    add("case.case_number", elements.trial_case_number);
    add("case.authority", elements.authority);
    return out;
}

std::expected<std::vector<std::string>, std::string> propose_case_element_facts(
    db::V5Database& database, std::string_view space, std::string_view case_id, const CaseElementsProjection& elements,
    const std::vector<case_domain::RecognisedMaterial>& materials, const core::Clock& clock) {
    const auto fields = proposed_case_fields(elements);
    if (fields.empty()) return std::vector<std::string>{};
    auto principal = db::resolve_host_principal(database.pool(), space);
    if (!principal) return Fail(principal.error());
    const case_domain::DomainWriteScope scope{*principal, std::string(space)};

    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return Fail(txn.error().text());
    db::Connection& c = txn->conn();
    auto revision = current_domain_revision(c, space, case_id);
    if (!revision) return Fail(revision.error());
    // What the case holds now, read at its current revision.
    auto projection = case_domain::refresh_active_case_projection(c, case_id, *revision);
    if (!projection) return Fail("读取案件投影失败：" + projection.error().text());

    case_domain::DomainPatch patch;
    patch.target_case_id = std::string(case_id);
    patch.expected_revision = *revision;
    patch.origin = case_domain::ChangeOrigin::corroborated_materials;
    case_domain::ObjectEvidenceMap per_fact;
    std::vector<std::string> written;
    for (const auto& [path, value] : fields) {
        if (already_settled(*projection, path, value)) continue;
        // Only a value that stands in a material is proposed: field review
        // confirms a fact against its evidence.
        auto found = case_domain::locate_fragment(materials, value);
        if (!found) {
            base::append_diagnostic_log_line(
                fmt::format("[case-overview] 案件要素 {} 在材料原文中找不到，未作为待核对字段提出", path));
            continue;
        }
        auto anchor = case_domain::anchor_of_fragment(*found, std::string(kExtractor),
                                                      case_domain::EvidenceExtractorKind::tool, clock.now());
        case_domain::FactAssertion f;
        f.id = core::new_uuid_v4();
        f.subject = "case";
        f.predicate = path;
        // The value as the material writes it (a model's half-width brackets
        // give way to the court's own), the layout's spacing left out.
        f.value = found->value;
        f.assertion_status = case_domain::AssertionStatus::candidate;
        f.confidence_basis = "案件总览报告提出，见材料原文";
        per_fact.fact_assertions[f.id] = {anchor.id};
        patch.evidence.push_back(std::move(anchor));
        patch.changes.push_back(case_domain::DomainChange{f, std::nullopt});
        written.push_back(path);
    }
    if (written.empty()) return written;
    if (auto ok = case_domain::authorize_patch(scope, patch, case_domain::AuthorityGrant::System); !ok)
        return Fail("写入授权被拒绝：" + ok.error().text());
    auto committed = case_domain::commit_domain_patch(*txn, scope, patch, std::nullopt, per_fact, clock);
    if (!committed) return Fail("领域写入被拒绝：" + committed.error().text());
    if (auto built = case_domain::refresh_active_case_projection(c, case_id, committed->result_revision); !built)
        return Fail("重建案件投影失败：" + built.error().text());
    if (auto done = txn->commit(); !done) return Fail(done.error().text());
    return written;
}

void propose_case_elements_after_projection(db::V5Database& database, const analysis_worker::VerifiedReportVersion& r,
                                            const std::optional<CaseElementsProjection>& elements) {
    if (!elements) return;
    const auto& read = projection_command_services().read_source_view;
    if (!read) return;
    std::vector<case_domain::RecognisedMaterial> materials;
    {
        auto conn = database.acquire();
        if (!conn) {
            base::append_diagnostic_log_line("[case-overview] 提出待核对字段前读取材料失败：" + conn.error().text());
            return;
        }
        // The materials' texts are read only when a field is still to be
        // proposed; the write itself checks again at the current revision.
        if (auto shown = case_domain::load_active_case_projection_json(conn->get(), r.case_file_id); shown && *shown) {
            const auto fields = proposed_case_fields(*elements);
            if (std::all_of(fields.begin(), fields.end(),
                            [&](const auto& f) { return already_settled(**shown, f.first, f.second); }))
                return;
        }
        auto loaded = case_domain::load_recognised_materials(conn->get(), r.data_space_id, r.case_file_id, read);
        if (!loaded) {
            base::append_diagnostic_log_line("[case-overview] 提出待核对字段前读取材料失败：" + loaded.error());
            return;
        }
        materials = std::move(*loaded);
    }
    if (auto done = propose_case_element_facts(database, r.data_space_id, r.case_file_id, *elements, materials); !done)
        base::append_diagnostic_log_line("[case-overview] 提出待核对字段失败：" + done.error());
}

}  // namespace qm::overview_projection
