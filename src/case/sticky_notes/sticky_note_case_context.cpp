/*
 * Supplies note organizing with what the database knows of a case: a reduced copy of its active
 * projection and the label of its focused procedure. Both lookups acquire a connection, run their
 * query and turn a failure or a missing record alike into an empty optional, so the caller cannot
 * tell the two apart.
 */
#include "case/sticky_notes/sticky_note_case_context.h"

#include <nlohmann/json.hpp>

#include "case/case_domain/gateway.h"

namespace qm::sticky_notes {

namespace {

// Keeps the order of the projection and copies just the name and legal role.
std::vector<StickyNoteParty> parties_of(const std::vector<case_domain::PartyProjectionItem>& items) {
    std::vector<StickyNoteParty> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back({item.name, item.legal_role});
    return out;
}

std::string_view basis_text(case_domain::RepresentationBasis basis) {
    switch (basis) {
        case case_domain::RepresentationBasis::exact: return "exact";
        case case_domain::RepresentationBasis::side: return "side";
        case case_domain::RepresentationBasis::unknown: return "unknown";
    }
    // Reached only by a value outside the named cases, which is then treated as unknown.
    return "unknown";
}

// A procedure counts as active when its newest status event says so, or,
// without any status event, while its own lifecycle is in progress.
constexpr const char* kActiveProcedureLabelSql =
    "SELECT t.display_name FROM procedures p "
    "JOIN procedure_type_registry t ON t.id = p.procedure_type_id "
    "WHERE p.data_space_id = ?1 AND p.case_file_id = ?2 AND p.id = ?3 AND coalesce("
    "(SELECT s.state = 'active' FROM domain_object_status_events s "
    "  WHERE s.data_space_id = p.data_space_id AND s.case_file_id = p.case_file_id "
    "    AND s.object_type = 'procedure' AND s.object_id = p.id "
    "  ORDER BY s.result_revision DESC, s.created_at DESC LIMIT 1), "
    "p.lifecycle_state = 'in_progress')";

}  // namespace

StickyNoteCaseProjection sticky_note_case_projection_of(const case_domain::CaseProjection& projection) {
    StickyNoteCaseProjection out;
    out.title = projection.title;
    if (const auto it = projection.scalar_fields.find("case.cause"); it != projection.scalar_fields.end()) {
        // Stored as JSON text, not plain text: a string cause such as 民间借贷纠纷 keeps its surrounding
        // quotes. Without the field, cause_json keeps its default.
        out.cause_json = it->second.value.dump();
    }
    out.clients = parties_of(projection.represented_parties.clients);
    out.opponents = parties_of(projection.represented_parties.opponents);
    out.basis = std::string(basis_text(projection.represented_parties.basis));
    return out;
}

std::optional<StickyNoteCaseProjection> DatabaseStickyNoteCaseContext::active_projection(std::string_view,
                                                                                       std::string_view case_id) {
    auto conn = database_.acquire();
    if (!conn) return std::nullopt;
    auto loaded = case_domain::load_active_case_projection_json(**conn, case_id);
    // Two separate misses: the load failed, or it worked and found no active projection.
    if (!loaded || !*loaded) return std::nullopt;
    return sticky_note_case_projection_of(**loaded);
}

std::optional<std::string> DatabaseStickyNoteCaseContext::focused_procedure_label(std::string_view data_space_id,
                                                                                 std::string_view case_id) {
    auto conn = database_.acquire();
    if (!conn) return std::nullopt;
    auto focus = case_domain::load_latest_case_focus(**conn, data_space_id, case_id);
    if (!focus || !*focus) return std::nullopt;
    // The newest status event wins over the lifecycle. If it says 'retracted', the comparison
    // yields 0, which is not NULL, so coalesce never looks at lifecycle_state and no row comes
    // back, even for a procedure in progress.
    auto stmt = (*conn)->prepare(kActiveProcedureLabelSql);
    if (!stmt) return std::nullopt;
    // The positions follow the query: data space, case, procedure. A procedure of another space or
    // case therefore matches nothing.
    if (!stmt->bind(1, data_space_id) || !stmt->bind(2, case_id) || !stmt->bind(3, (*focus)->procedure_id)) {
        return std::nullopt;
    }
    auto row = stmt->step();
    // No row is a normal outcome, for example when the focused procedure is no longer active.
    if (!row || !*row) return std::nullopt;
    return stmt->column_optional_text(0);
}

}  // namespace qm::sticky_notes
