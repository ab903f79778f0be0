// The case projection: the deterministic read model of one case at one
// domain revision, stored as JSON, and the repository that builds, stores
// and reads it through the case's active pointer.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/case_domain/vocabulary.h"
#include "foundation/core/json.h"
#include "foundation/db/connection.h"

namespace qm::case_domain {

struct FieldTarget {
    enum class Kind { scalar, row_cell };
    Kind kind = Kind::scalar;
    std::string field_path;  // scalar
    std::string row_id;      // row_cell
    std::string column;      // row_cell

    static FieldTarget scalar(std::string path) { return {Kind::scalar, std::move(path), {}, {}}; }
    static FieldTarget row_cell(std::string row, std::string col) {
        return {Kind::row_cell, {}, std::move(row), std::move(col)};
    }
    bool operator==(const FieldTarget&) const = default;
};

// "v1|scalar|<len>:<path>" or "v1|row_cell|<len>:<row>|<len>:<column>".
std::string field_target_logical_key(const FieldTarget& target);
// Nothing, or the failure text.
std::optional<std::string> validate_field_target(const FieldTarget& target);

struct SourceRangeProjection {
    uint32_t start = 0;
    uint32_t end = 0;
    bool operator==(const SourceRangeProjection&) const = default;
};

struct EvidenceAnchorProjection {
    std::string document_id;
    uint32_t page_number = 1;
    std::optional<SourceRangeProjection> line_range;
    std::optional<SourceRangeProjection> character_range;
    std::string matched_fragment;
    int64_t source_view_revision = 1;
    bool stale_source = false;
    bool operator==(const EvidenceAnchorProjection&) const = default;
};

struct FieldProvenance {
    FieldTarget target;
    FieldOrigin origin = FieldOrigin::user;
    std::optional<std::string> fact_id;
    std::vector<EvidenceAnchorProjection> anchors;
    AssertionStatus assertion_status = AssertionStatus::observed;
    std::optional<std::string> confidence_basis;
    bool user_locked = false;
    bool stale_source = false;
    int64_t source_revision = 1;
    bool operator==(const FieldProvenance&) const = default;
};

// Nothing, or the failure text; run on every projected value.
std::optional<std::string> validate_field_provenance(const FieldProvenance& provenance);

enum class ProjectedFieldState { confirmed, candidate, unknown };

struct ProjectedField {
    core::Json value;  // null when unknown
    ProjectedFieldState state = ProjectedFieldState::unknown;
    std::optional<FieldProvenance> provenance;
    bool operator==(const ProjectedField&) const = default;
};

struct ProjectedRow {
    std::string row_id;
    std::map<std::string, ProjectedField> cells;
    bool operator==(const ProjectedRow&) const = default;
};

struct ProjectedCandidate {
    FieldTarget target;
    core::Json value;
    FieldProvenance provenance;
    bool operator==(const ProjectedCandidate&) const = default;
};

struct PartyProjectionItem {
    std::string row_id;
    std::string name;
    std::string legal_role;
    bool operator==(const PartyProjectionItem&) const = default;
};

enum class RepresentationBasis { exact, side, unknown };

struct RepresentedPartiesProjection {
    RepresentationBasis basis = RepresentationBasis::unknown;
    std::vector<PartyProjectionItem> clients;
    std::vector<PartyProjectionItem> opponents;
    bool operator==(const RepresentedPartiesProjection&) const = default;
};

struct CaseProjection {
    uint32_t schema_version = 1;
    std::string case_id;
    int64_t domain_revision = 1;
    std::string title;
    std::string primary_classification;
    std::map<std::string, ProjectedField> scalar_fields;
    std::map<std::string, std::vector<ProjectedRow>> row_tables;
    std::vector<ProjectedCandidate> candidates;
    RepresentedPartiesProjection represented_parties;
    bool operator==(const CaseProjection&) const = default;
};

core::Json field_target_to_json(const FieldTarget& t);
core::Json field_provenance_to_json(const FieldProvenance& p);
core::Json case_projection_to_json(const CaseProjection& p);
// Compact JSON, members in declaration order, map keys in byte order.
std::string case_projection_to_text(const CaseProjection& p);
// The reader's failure text when the document does not parse.
std::expected<CaseProjection, std::string> parse_case_projection(std::string_view text);
std::expected<CaseProjection, std::string> case_projection_from_json(const core::Json& v);

// --- repository ------------------------------------------------------------

struct CaseProjectionError {
    enum class Kind { NotFound, RevisionChanged, Database, Corrupt, InvalidProvenance };
    Kind kind = Kind::Database;
    std::string detail;  // case id, database text, corrupt or provenance text
    int64_t expected = 0;
    int64_t actual = 0;
    std::string text() const;
    static CaseProjectionError make(Kind k, std::string d = {}, int64_t e = 0, int64_t a = 0) {
        CaseProjectionError out;
        out.kind = k;
        out.detail = std::move(d);
        out.expected = e;
        out.actual = a;
        return out;
    }
};

struct FactProjectionError {
    enum class Kind { Corrupt, Database };
    Kind kind = Kind::Corrupt;
    std::string detail;
    std::string text() const;  // "事实投影数据损坏：…" / "事实投影数据库失败：…"
};

// A failed read of a case's procedures: the database read itself, or a stored
// row holding a value the program does not know. Its text is what the lawyer
// reads behind the caller's own prefix.
struct ProcedureDataError {
    enum class Kind { Database, Corrupt };
    Kind kind = Kind::Corrupt;
    std::string detail;
    std::string text() const;  // "程序数据库失败：…" / "程序数据损坏：…"
};

// Rebuilds or re-activates the case's projection at `expected_revision`,
// which must be the case's current domain revision. Runs inside the caller's
// write transaction.
std::expected<CaseProjection, CaseProjectionError> refresh_active_case_projection(db::Connection& conn,
                                                                                  std::string_view case_id,
                                                                                  int64_t expected_revision);
// The same, only when the case already has an active projection.
std::expected<void, CaseProjectionError> refresh_active_case_projection_if_present(db::Connection& conn,
                                                                                   std::string_view case_id,
                                                                                   int64_t expected_revision);
// The active projection, or none when the case has no active pointer.
std::expected<std::optional<CaseProjection>, CaseProjectionError> load_active_case_projection_json(
    db::Connection& conn, std::string_view case_id);

struct CaseContextError {
    enum class Kind { ScopeMismatch, NoActiveProjection, Projection, Database };
    Kind kind = Kind::Database;
    CaseProjectionError projection;  // Projection
    std::string detail;              // Database
    std::string text() const;
    static CaseContextError make(Kind k, CaseProjectionError p = {}, std::string d = {}) {
        CaseContextError out;
        out.kind = k;
        out.projection = std::move(p);
        out.detail = std::move(d);
        return out;
    }
};

struct CaseContext {
    std::string data_space_id;
    std::string case_file_id;
    CaseProjection projection;
    int64_t domain_revision = 0;
};

std::expected<CaseContext, CaseContextError> load_case_context(db::Connection& conn, std::string_view case_id,
                                                               std::string_view scope_data_space_id,
                                                               int64_t expected_revision);
// The text read commands answer for a failed context read; a projection
// behind the case's revision puts kCaseProjectionStale before it.
inline constexpr std::string_view kCaseProjectionStale = "case_projection_stale:";
std::string active_case_projection_read_error(const CaseContextError& error);
// Whether a read failed on a projection behind the case's revision: the one
// check the readers make before they heal the projection and read again.
bool is_case_projection_stale(std::string_view error);

}  // namespace qm::case_domain
