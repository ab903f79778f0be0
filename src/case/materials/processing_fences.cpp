/*
 * Decides whether a material may go to an engine call and records that decision as a row that
 * moves through fixed states. Opening inserts the row as pending, asks the exclusion lookup on the
 * same connection, and then marks it consumed or cancelled, all in one write transaction. A second
 * transaction later moves consumed to completed, using the id that opening returned. The lookup
 * normalises the path before its query, so a malformed path surfaces as invalid input and not as
 * "no exclusion".
 */
#include "case/materials/processing_fences.h"

#include "foundation/core/ids.h"
#include "foundation/core/trim.h"
#include "foundation/db/database.h"

namespace qm::materials {

namespace {

constexpr std::string_view kPathRefusal = "排除路径必须是无逃逸的相对路径";

// The branch column ranks any document or folder row ahead of a pre-link row, whatever their
// sources or ages. A folder matches its own path, or a longer path that starts with the folder
// plus "/": folder "a" covers "a/b1.pdf" because the first two characters are "a/", while "a/b"
// does not. A reason code holding ":direct_text_too_short:" switches off the prefix match, so that
// row covers only the exact path.
constexpr std::string_view kCoveringSql = R"SQL(
SELECT exclusion_id, source, reason_code FROM (
  SELECT 0 AS branch, id AS exclusion_id, source, reason_code, created_at
    FROM material_exclusions
   WHERE data_space_id = ?1 AND material_root_id = ?2 AND state IN ('active', 'suggested')
     AND ((target_kind = 'document' AND ?3 IS NOT NULL AND document_link_id = ?3)
       OR (target_kind = 'folder' AND (relative_path = ?4
            OR (instr(reason_code, ':direct_text_too_short:') = 0
                AND substr(?4, 1, length(relative_path) + 1) = relative_path || '/'))))
  UNION ALL
  SELECT 1 AS branch, id AS exclusion_id, source, reason_code, created_at
    FROM prelink_material_exclusions
   WHERE data_space_id = ?1 AND material_root_id = ?2 AND state IN ('active', 'suggested')
     AND ((?5 IS NOT NULL AND observation_id = ?5) OR (?6 IS NOT NULL AND source_ref = ?6))
)
ORDER BY branch, CASE source WHEN 'user' THEN 0 WHEN 'ai_suggest' THEN 1 ELSE 2 END, created_at, exclusion_id
LIMIT 1)SQL";

// A database failure keeps its kind, with the full error when the caller still has it and only the
// detail text otherwise. Other kinds become an invalid candidate carrying the pipeline message.
SourceViewBuildError from_pipeline(const PipelineError& e, const db::DbError* db_error) {
    if (e.kind == PipelineError::Kind::Database && db_error) return SourceViewBuildError::database(*db_error);
    if (e.kind == PipelineError::Kind::Database) return {SourceViewBuildError::Kind::Database, e.detail, {}};
    return SourceViewBuildError::invalid(e.text());
}

// The cast drops fractions of a millisecond, so two different times can give the same number.
int64_t epoch_ms(core::SystemTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::expected<std::string, PipelineError> normalize_exclusion_path(std::string_view path) {
    const std::string_view t = core::trim(path, core::is_space_tab_or_newline);
    if (t.empty() || t.front() == '/') return std::unexpected(PipelineError::invalid_input(std::string(kPathRefusal)));
    size_t start = 0;
    while (true) {
        size_t slash = t.find('/', start);
        std::string_view part = t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An empty part comes from a doubled slash, as in "a//b", and also from a trailing one, as
        // in "a/". Names that merely contain dots, such as "a..b", pass.
        if (part.empty() || part == "." || part == "..") {
            return std::unexpected(PipelineError::invalid_input(std::string(kPathRefusal)));
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(t);
}

std::expected<std::optional<CoveringExclusion>, PipelineError> lookup_covering_exclusion(db::Connection& conn,
                                                                                       const ExclusionScope& scope) {
    // This only tests for a root made of nothing but whitespace. The root is bound below exactly
    // as given, so surrounding blanks are not stripped and would take part in the comparison.
    auto trimmed_root = scope.material_root_id.find_first_not_of(" \t\r\n");
    if (trimmed_root == std::string::npos) {
        return std::unexpected(PipelineError::invalid_input("来源排除查询缺少 material root"));
    }
    const std::string path = QM_TRY(normalize_exclusion_path(scope.relative_path));
    auto stmt = QM_TRY_MAP(conn.prepare(kCoveringSql), PipelineError::database);
    // The binds sit in a lambda so that the first failure leaves as one database error, converted
    // once at the call.
    auto bind = [&]() -> db::DbResult<void> {
        QM_TRY(stmt.bind(1, scope.data_space_id));
        QM_TRY(stmt.bind(2, scope.material_root_id));
        QM_TRY(stmt.bind(3, scope.document_link_id));
        QM_TRY(stmt.bind(4, path));
        QM_TRY(stmt.bind(5, scope.prelink_observation_id));
        QM_TRY(stmt.bind(6, scope.source_ref));
        return {};
    };
    QM_TRY_MAP(bind(), PipelineError::database);
    const bool has_row = QM_TRY_MAP(stmt.step(), PipelineError::database);
    // Success holding an empty optional means nothing covers the material; callers must check both
    // layers.
    if (!has_row) return std::optional<CoveringExclusion>();
    CoveringExclusion found;
    found.exclusion_id = QM_TRY_MAP(stmt.get<std::string>(0), PipelineError::database);
    const std::string source = QM_TRY_MAP(stmt.get<std::string>(1), PipelineError::database);
    found.reason_code = QM_TRY_MAP(stmt.get<std::string>(2), PipelineError::database);
    if (source == "user") {
        found.source = ExclusionSource::user;
    } else if (source == "import_rule") {
        found.source = ExclusionSource::import_rule;
    } else if (source == "ai_suggest") {
        found.source = ExclusionSource::ai_suggest;
    } else {
        // An unknown source is an error because falling through would leave the struct's default,
        // which is the user source.
        return std::unexpected(PipelineError::corrupt("unknown material exclusion source: " + source));
    }
    return std::optional<CoveringExclusion>(std::move(found));
}

core::SystemTime processing_fence_expiry(core::SystemTime now, int64_t seconds) {
    return now + std::chrono::seconds(seconds);
}

std::expected<std::string, SourceViewBuildError> open_material_processing_fence(
    db::Pool& pool, const FenceDocument& document, const FenceMaterial& material, bool ocr,
    core::SystemTime expires_at, const core::Clock& clock) {
    const std::string id = core::new_uuid_v4();
    const core::SystemTime now = clock.now();
    // Checked before the transaction begins, so a refused expiry leaves no row. An expiry equal to
    // now is already too late.
    if (expires_at <= now) return std::unexpected(SourceViewBuildError::invalid("processing fence 已过期"));
    const int64_t expires_ms = epoch_ms(expires_at);
    const int64_t now_ms = epoch_ms(now);
    const std::string now_text = core::format_rfc3339(now);
    auto db_fail = [](const db::DbError& e) { return SourceViewBuildError::database(e); };

    // The immediate transaction takes the write lock at the start, so no other writer can add an
    // exclusion between the lookup and the commit.
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), db_fail);
    QM_TRY_MAP(txn->execute("INSERT INTO material_processing_fences (id, data_space_id, material_root_id, "
                            "document_link_id, source_ref, relative_path, operation, state, expires_at_ms, "
                            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', ?8, ?9, ?9)",
                            id, document.data_space_id, material.material_root_id, document.document_link_id,
                            material.source_ref, material.relative_path,
                            std::string_view(ocr ? "ocr" : "direct_extract"), expires_ms, now_text),
               db_fail);
    // No observation id is known here, so a pre-link exclusion can match only through the source
    // reference.
    ExclusionScope scope{document.data_space_id, material.material_root_id, material.relative_path,
                         document.document_link_id, std::nullopt, material.source_ref};
    auto covering = lookup_covering_exclusion(txn.conn(), scope);
    if (!covering) {
        // The query's database failure keeps its kind; anything else is a bad candidate.
        if (covering.error().kind == PipelineError::Kind::Database) {
            return std::unexpected(SourceViewBuildError{SourceViewBuildError::Kind::Database, covering.error().detail, {}});
        }
        return std::unexpected(from_pipeline(covering.error(), nullptr));
    }
    // Commits before returning the error, so the cancelled row stays as a record. If the update or
    // the commit fails, the caller gets that database error instead of the excluded result.
    auto cancel = [&]() -> std::expected<std::string, SourceViewBuildError> {
        QM_TRY_MAP(txn->execute("UPDATE material_processing_fences SET state = 'cancelled', updated_at = ?3 "
                                "WHERE id = ?1 AND data_space_id = ?2 AND state = 'pending'",
                                id, document.data_space_id, now_text),
                   db_fail);
        QM_TRY_MAP(txn.commit(), db_fail);
        return std::unexpected(SourceViewBuildError::excluded());
    };
    if (*covering) return cancel();
    const int64_t consumed = QM_TRY_MAP(
        txn->execute("UPDATE material_processing_fences SET state = 'consumed', updated_at = ?3 "
                     "WHERE id = ?1 AND data_space_id = ?2 AND state = 'pending' AND expires_at_ms > ?4",
                     id, document.data_space_id, now_text, now_ms),
        db_fail);
    // The update also compares expiry in whole milliseconds. An expiry 0.4 ms after now can pass
    // the first check, truncate to the same number and change no row, which ends in cancellation.
    if (consumed != 1) return cancel();
    QM_TRY_MAP(txn.commit(), db_fail);
    return id;
}

std::expected<void, SourceViewBuildError> complete_material_processing_fence(db::Pool& pool,
                                                                             std::string_view data_space_id,
                                                                             std::string_view fence_id,
                                                                             const core::Clock& clock) {
    auto db_fail = [](const db::DbError& e) { return SourceViewBuildError::database(e); };
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), db_fail);
    // Only a consumed row can be completed, so a repeated call, an unknown id or another data
    // space changes zero rows and is refused below.
    const int64_t changed = QM_TRY_MAP(
        txn->execute("UPDATE material_processing_fences SET state = 'completed', updated_at = ?3 "
                     "WHERE id = ?1 AND data_space_id = ?2 AND state = 'consumed'",
                     fence_id, data_space_id, core::now_rfc3339(clock)),
        db_fail);
    if (changed != 1) return std::unexpected(SourceViewBuildError::invalid("processing fence 完成状态异常"));
    QM_TRY_MAP(txn.commit(), db_fail);
    return {};
}

}  // namespace qm::materials
