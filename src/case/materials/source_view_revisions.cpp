/*
 * Binds a numbered source view revision to one pair of hashes, inside a transaction the caller
 * owns. It first checks that the document is still linked to the case with exactly these hashes,
 * then inserts the row unless that number exists, and reads it back to compare. A repeat with the
 * same hashes therefore succeeds, and one with different hashes is refused. Malformed hashes come
 * back as an invalid error, later failures as content_generation errors.
 */
#include "case/materials/source_view_revisions.h"

#include "foundation/core/hash.h"

namespace qm::materials {

std::optional<DocumentContentIdentity> make_content_identity(std::string source_sha256,
                                                             std::string extracted_text_sha256) {
    // Both hashes are checked before either is moved, and one bad hash is enough for nullopt.
    if (!core::is_sha256_hex(source_sha256) || !core::is_sha256_hex(extracted_text_sha256)) return std::nullopt;
    return DocumentContentIdentity{std::move(source_sha256), std::move(extracted_text_sha256)};
}

std::expected<void, SourceViewBuildError> register_current_source_view_revision(
    db::Connection& txn, std::string_view data_space_id, std::string_view document_id,
    const LinkedDocumentIdentity& identity, int64_t revision, const core::Clock& clock) {
    auto content = make_content_identity(identity.source_sha256, identity.extracted_text_sha256);
    if (!content) {
        return std::unexpected(SourceViewBuildError::invalid("Document ContentIdentity 无效: " +
                                                             std::string(kContentIdentityInvalid)));
    }
    auto refuse = [](std::string m) { return SourceViewBuildError::content_generation(EvidenceRuleError::corrupt(std::move(m))); };
    auto db_fail = [](const db::DbError& e) { return SourceViewBuildError::content_generation(EvidenceRuleError::database(e)); };
    if (revision < 1) return std::unexpected(refuse("CurrentSourceView revision 必须大于等于 1"));

    // The links are found by their document (a few), not among the case's.
    auto count = QM_TRY_MAP(txn.prepare("SELECT count(*) FROM documents d JOIN document_links l "
                                        "ON l.data_space_id = d.data_space_id AND l.document_id = d.id "
                                        "AND +l.case_file_id = ?5 AND l.unlinked_at IS NULL "
                                        "WHERE d.id = ?1 AND d.data_space_id = ?2 AND d.source_sha256 = ?3 "
                                        "AND d.extracted_text_sha256 = ?4"),
                            db_fail);
    // Inside the lambda a failed bind or step returns early as a DbResult, which db_fail then
    // converts in one place. In the query, the unary + on case_file_id keeps SQLite from using an
    // index on that column.
    auto bind_count = [&]() -> db::DbResult<int64_t> {
        QM_TRY(count.bind(1, document_id));
        QM_TRY(count.bind(2, data_space_id));
        QM_TRY(count.bind(3, content->source_sha256));
        QM_TRY(count.bind(4, content->extracted_text_sha256));
        QM_TRY(count.bind(5, identity.case_file_id));
        QM_TRY(count.step_row());
        return count.get<int64_t>(0);
    };
    // An unlinked document gives 0 and is refused; several open links to the same case give more
    // than 1 and pass.
    if (QM_TRY_MAP(bind_count(), db_fail) < 1) {
        return std::unexpected(refuse("CurrentSourceView 必须绑定目标 CaseFile 当前可读 Document 与精确 ContentIdentity"));
    }
    // On a conflict the existing row keeps its hashes and its activated_at, so a repeat does not
    // move the activation time.
    QM_TRY_MAP(txn.execute("INSERT INTO source_view_revisions (data_space_id, case_file_id, document_id, "
                           "source_view_revision, source_sha256, extracted_text_sha256, activated_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                           "ON CONFLICT (data_space_id, case_file_id, document_id, source_view_revision) DO NOTHING",
                           data_space_id, identity.case_file_id, document_id, revision, content->source_sha256,
                           content->extracted_text_sha256, core::now_rfc3339(clock)),
               db_fail);
    // The row exists by now, whether this call or an earlier one wrote it, so reading it back
    // covers both cases.
    auto stored = QM_TRY_MAP(txn.prepare("SELECT source_sha256, extracted_text_sha256 FROM source_view_revisions "
                                         "WHERE data_space_id = ?1 AND case_file_id = ?2 AND document_id = ?3 "
                                         "AND source_view_revision = ?4"),
                             db_fail);
    auto read = [&]() -> db::DbResult<std::pair<std::string, std::string>> {
        QM_TRY(stored.bind(1, data_space_id));
        QM_TRY(stored.bind(2, identity.case_file_id));
        QM_TRY(stored.bind(3, document_id));
        QM_TRY(stored.bind(4, revision));
        QM_TRY(stored.step_row());
        return std::pair{QM_TRY(stored.get<std::string>(0)), QM_TRY(stored.get<std::string>(1))};
    };
    auto [source, text] = QM_TRY_MAP(read(), db_fail);
    // Say revision 3 is stored with hashes A and B and the call brings A and C: the insert is
    // skipped, the read gives A and B, and B differs from C, so the call is refused.
    if (source != content->source_sha256 || text != content->extracted_text_sha256) {
        return std::unexpected(refuse("同一 CurrentSourceView revision 已绑定不同 ContentIdentity"));
    }
    return {};
}

}  // namespace qm::materials
