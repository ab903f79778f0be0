/*
 * Stores, reads and confirms exclusions of material: a folder or a document under a material root,
 * or a pre-link observation in a table of its own. An exclusion from a user or an import rule is
 * active from its insert, while one from ai_suggest starts as suggested and becomes active through
 * confirmation. Full rows are selected with one column list and decoded in one place, where a
 * value that does not fit is reported as corrupt. Revisions start at 0, and a confirmation must
 * name the current one and raises it by one, so two callers cannot both confirm the same
 * suggestion.
 */
#include "case/analysis_jobs/material_exclusions.h"

#include <array>

#include <nlohmann/json.hpp>

#include "foundation/core/ids.h"
#include "foundation/core/trim.h"
#include "foundation/db/database.h"

namespace qm::analysis_jobs {

namespace {

// The position in this array and the next is the numeric value of the enumerator: to_text indexes
// with it and the parsers cast the index back. Reordering the enum or the array alone would give
// stored rows another meaning.
constexpr std::array<std::string_view, 3> kSources = {"user", "import_rule", "ai_suggest"};
constexpr std::array<std::string_view, 3> kStates = {"suggested", "active", "revoked"};

// Shared by the SELECT and by the RETURNING of the confirmation. The decoder looks columns up by
// name, so their order is free, but a name missing here makes decoding fail.
constexpr std::string_view kColumns =
    "id, data_space_id, material_root_id, target_kind, document_link_id, relative_path, recursive, source, state, "
    "reason_code, created_by_principal_id, confirmed_by_principal_id, confirmed_at, revoked_by_principal_id, "
    "revoked_at, revision, created_at, updated_at";

PipelineError db_error(const db::DbError& e) { return PipelineError::database(e); }

bool blank(std::string_view s) { return core::is_blank(s, core::is_ascii_whitespace); }

// Gives the first row decoded, or an empty optional when there is none, and runs the statement to
// its end in either case. That matters for UPDATE with RETURNING: outside a transaction SQLite
// commits when the statement finishes, so an error may only show in a later step.
std::expected<std::optional<MaterialExclusion>, PipelineError> first_row(db::Statement& stmt) {
    const bool has_row = QM_TRY_MAP(stmt.step(), db_error);
    if (!has_row) return std::optional<MaterialExclusion>{};
    // The row must be decoded before the next step, which replaces the current row. A decoding
    // error is held back until the statement has finished.
    auto row = decode_material_exclusion_row(stmt);
    while (true) {
        auto more = stmt.step();
        if (!more) return std::unexpected(db_error(more.error()));
        if (!*more) break;
    }
    if (!row) return std::unexpected(std::move(row).error());
    return std::optional<MaterialExclusion>{std::move(*row)};
}

}  // namespace

std::string_view to_text(MaterialExclusionSource source) { return kSources[static_cast<std::size_t>(source)]; }
std::string_view to_text(MaterialExclusionState state) { return kStates[static_cast<std::size_t>(state)]; }

// The text is compared exactly. An unknown one is reported as corrupt, not as invalid input, which
// suits text read from a stored row.
std::expected<MaterialExclusionSource, PipelineError> parse_material_exclusion_source(std::string_view text) {
    for (std::size_t i = 0; i < kSources.size(); ++i)
        if (kSources[i] == text) return static_cast<MaterialExclusionSource>(i);
    return std::unexpected(PipelineError::corrupt("unknown material exclusion source: " + std::string(text)));
}

std::expected<MaterialExclusionState, PipelineError> parse_material_exclusion_state(std::string_view text) {
    for (std::size_t i = 0; i < kStates.size(); ++i)
        if (kStates[i] == text) return static_cast<MaterialExclusionState>(i);
    return std::unexpected(PipelineError::corrupt("unknown material exclusion state: " + std::string(text)));
}

// Builds an exclusion from the statement's current row without stepping it. The target kind
// decides which of the two target columns must be present: a folder needs relative_path, a
// document needs document_link_id, and the column of the other kind is ignored. The first failure
// ends the decoding, so a partly filled value is never returned.
std::expected<MaterialExclusion, PipelineError> decode_material_exclusion_row(const db::Statement& row) {
    // A column missing from the result is a fault of the query and is reported as a database
    // error, apart from the corrupt errors for bad values.
    auto col = [&](std::string_view name) -> std::expected<int, PipelineError> {
        auto i = row.column_index(name);
        if (!i) return std::unexpected(PipelineError::database(db::DbError::other("missing column " + std::string(name))));
        return *i;
    };
    auto text = [&](std::string_view name) -> std::expected<std::string, PipelineError> {
        return QM_TRY_MAP(row.get<std::string>(QM_TRY(col(name))), db_error);
    };
    auto opt = [&](std::string_view name) -> std::expected<std::optional<std::string>, PipelineError> {
        return QM_TRY_MAP(row.get<std::optional<std::string>>(QM_TRY(col(name))), db_error);
    };
    auto integer = [&](std::string_view name) -> std::expected<int64_t, PipelineError> {
        return QM_TRY_MAP(row.get<int64_t>(QM_TRY(col(name))), db_error);
    };

    MaterialExclusion e;
    e.id = QM_TRY(text("id"));
    e.data_space_id = QM_TRY(text("data_space_id"));
    e.material_root_id = QM_TRY(text("material_root_id"));
    const std::string kind = QM_TRY(text("target_kind"));
    // Both target columns are read as optional, because a null is normal in the one that does not
    // belong to the row's kind.
    const auto link = QM_TRY(opt("document_link_id"));
    const auto path = QM_TRY(opt("relative_path"));
    const int64_t recursive = QM_TRY(integer("recursive"));
    if (kind == "folder") {
        if (!path) return std::unexpected(PipelineError::corrupt("folder exclusion 缺少 relative_path"));
        e.target = FolderTarget{*path, recursive != 0};
    } else if (kind == "document") {
        if (!link) return std::unexpected(PipelineError::corrupt("document exclusion 缺少 document_link_id"));
        e.target = DocumentTarget{*link};
    } else {
        return std::unexpected(PipelineError::corrupt("未知 exclusion target_kind：" + kind));
    }
    e.source = QM_TRY(parse_material_exclusion_source(QM_TRY(text("source"))));
    e.state = QM_TRY(parse_material_exclusion_state(QM_TRY(text("state"))));
    e.reason_code = QM_TRY(text("reason_code"));
    e.created_by_principal_id = QM_TRY(opt("created_by_principal_id"));
    e.confirmed_by_principal_id = QM_TRY(opt("confirmed_by_principal_id"));
    e.confirmed_at = QM_TRY(opt("confirmed_at"));
    e.revoked_by_principal_id = QM_TRY(opt("revoked_by_principal_id"));
    e.revoked_at = QM_TRY(opt("revoked_at"));
    e.revision = QM_TRY(integer("revision"));
    e.created_at = QM_TRY(text("created_at"));
    e.updated_at = QM_TRY(text("updated_at"));
    return e;
}

// The id alone is not enough: an exclusion of another data space gives not_found, just like an
// unknown id.
std::expected<MaterialExclusion, PipelineError> load_material_exclusion(db::Connection& conn,
                                                                        std::string_view data_space_id,
                                                                        std::string_view exclusion_id) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT " + std::string(kColumns) +
                                        " FROM material_exclusions WHERE id = ? AND data_space_id = ?"),
                           db_error);
    QM_TRY_MAP(stmt.bind(1, exclusion_id), db_error);
    QM_TRY_MAP(stmt.bind(2, data_space_id), db_error);
    auto row = QM_TRY(first_row(stmt));
    if (!row) return std::unexpected(PipelineError::not_found());
    return std::move(*row);
}

// Checks the input, writes the row and reads it back, so the caller gets what the table now holds.
// It opens no transaction; the insert and the read run on the caller's connection and belong to
// whatever transaction is open there.
std::expected<MaterialExclusion, PipelineError> insert_material_exclusion(db::Connection& conn,
                                                                          const NewMaterialExclusion& in,
                                                                          const core::Clock& clock) {
    // The trimmed texts are both checked and stored, so a reason of " duplicate " is saved as
    // "duplicate" and one of blanks alone is refused.
    const std::string id = core::trim_copy(in.id, core::is_ascii_whitespace),
                      root = core::trim_copy(in.material_root_id, core::is_ascii_whitespace),
                      reason = core::trim_copy(in.reason_code, core::is_ascii_whitespace);
    if (id.empty() || root.empty() || reason.empty())
        return std::unexpected(PipelineError::invalid_input("material exclusion 缺少身份、根或 reason"));
    std::string kind;
    // The branch below fills one of the two and leaves the other empty, matching what the decoder
    // expects for each kind.
    std::optional<std::string> link, path;
    int64_t recursive = 0;
    if (const auto* doc = std::get_if<DocumentTarget>(&in.target)) {
        if (blank(doc->document_link_id))
            return std::unexpected(PipelineError::invalid_input("document exclusion 需要 link；folder exclusion 必须递归"));
        kind = "document";
        link = doc->document_link_id;
    } else {
        const auto& folder = std::get<FolderTarget>(in.target);
        // A folder is accepted only when it is recursive, so rows written here have recursive 1
        // for a folder and 0 for a document.
        if (!folder.recursive)
            return std::unexpected(PipelineError::invalid_input("document exclusion 需要 link；folder exclusion 必须递归"));
        kind = "folder";
        // The normalized path is what gets stored; a path that cannot be normalized ends the
        // insert with that error.
        path = QM_TRY(materials::normalize_exclusion_path(folder.relative_path));
        recursive = 1;
    }
    // Only a user's exclusion must name its principal; an import rule or an AI suggestion may come
    // without one.
    if (in.source == MaterialExclusionSource::user && !in.created_by_principal_id)
        return std::unexpected(PipelineError::invalid_input("用户排除必须记录 principal"));
    // A suggestion has no effect as active until someone confirms it; the other two sources need
    // no confirmation.
    const std::string_view state = in.source == MaterialExclusionSource::ai_suggest ? "suggested" : "active";
    const std::string now = core::now_rfc3339(clock);
    QM_TRY_MAP(conn.execute("INSERT INTO material_exclusions (id, data_space_id, material_root_id, target_kind, "
                            "document_link_id, relative_path, recursive, source, state, reason_code, "
                            "created_by_principal_id, revision, created_at, updated_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
                            id, in.data_space_id, root, kind, link, path, recursive, to_text(in.source), state, reason,
                            in.created_by_principal_id, now, now),
               db_error);
    return load_material_exclusion(conn, in.data_space_id, id);
}

// Records an exclusion for an observation, taking the root and the source reference from the
// observation's own row so that the caller cannot supply ones that disagree with it. The immediate
// transaction takes SQLite's write lock before the read, so no other writer can change the
// observation between the read and the insert.
std::expected<PrelinkExclusionInsert, materials::SourceViewBuildError> insert_prelink_material_exclusion(
    db::Pool& pool, std::string_view data_space_id, std::string_view observation_id, MaterialExclusionSource source,
    std::string_view reason_code, const std::optional<std::string>& created_by_principal_id,
    const core::Clock& clock) {
    using materials::SourceViewBuildError;
    // Checked before the transaction starts, so incomplete input never takes the write lock. A
    // user's exclusion with a blank principal is refused; an ai_suggest one without a principal
    // passes.
    if (blank(reason_code) ||
        (source == MaterialExclusionSource::user && (!created_by_principal_id || blank(*created_by_principal_id))))
        return std::unexpected(SourceViewBuildError::invalid("pre-link 排除输入不完整"));
    auto db_fail = [](const db::DbError& e) { return SourceViewBuildError::database(e); };

    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), db_fail);
    auto obs = QM_TRY_MAP(txn->prepare("SELECT material_root_id, source_ref FROM prelink_material_observations "
                                       "WHERE id = ?1 AND data_space_id = ?2"),
                          db_fail);
    QM_TRY_MAP(obs.bind(1, observation_id), db_fail);
    QM_TRY_MAP(obs.bind(2, data_space_id), db_fail);
    // An unknown observation and one of another data space give the same error, and nothing has
    // been written by then.
    if (!QM_TRY_MAP(obs.step(), db_fail))
        return std::unexpected(SourceViewBuildError{SourceViewBuildError::Kind::InvalidPrelinkRootBinding, {}, {}});
    // Copied into strings first, because the column values are no longer available once the
    // statement is reset.
    const std::string root = obs.column_text(0);
    const std::string source_ref = obs.column_text(1);
    obs.reset();

    PrelinkExclusionInsert out;
    out.id = core::new_uuid_v4();
    out.state = source == MaterialExclusionSource::ai_suggest ? MaterialExclusionState::suggested
                                                              : MaterialExclusionState::active;
    const std::string now = core::now_rfc3339(clock);
    // Ten values fill twelve columns: the revision is the literal 0, and ?10 serves both
    // timestamps, so a new row has equal creation and update times.
    QM_TRY_MAP(txn->execute("INSERT INTO prelink_material_exclusions (id, data_space_id, material_root_id, "
                            "observation_id, source_ref, source, state, reason_code, created_by_principal_id, "
                            "revision, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10, ?10)",
                            out.id, data_space_id, root, observation_id, source_ref, to_text(source),
                            to_text(out.state), reason_code, created_by_principal_id, now),
               db_fail);
    // The new id is handed out only after the commit succeeds, so a caller never holds the id of a
    // row that was not kept.
    QM_TRY_MAP(txn.commit(), db_fail);
    return out;
}

// The keys appear in the order they are assigned, which ordered_json preserves. Both kinds of
// target give the same set of keys, with null for those of the other kind, so a reader need not
// test for absent ones. The principals and the confirmation and revocation times are not part of
// the view.
std::string material_exclusion_view_json(const MaterialExclusion& e) {
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["materialRootId"] = e.material_root_id;
    if (const auto* doc = std::get_if<DocumentTarget>(&e.target)) {
        j["targetKind"] = "document";
        j["documentLinkId"] = doc->document_link_id;
        j["relativePath"] = nullptr;
        j["recursive"] = nullptr;
    } else {
        const auto& folder = std::get<FolderTarget>(e.target);
        j["targetKind"] = "folder";
        j["documentLinkId"] = nullptr;
        j["relativePath"] = folder.relative_path;
        j["recursive"] = folder.recursive;
    }
    j["source"] = to_text(e.source);
    j["state"] = to_text(e.state);
    j["reasonCode"] = e.reason_code;
    j["revision"] = e.revision;
    j["createdAt"] = e.created_at;
    j["updatedAt"] = e.updated_at;
    // Writes one line and leaves non-ASCII text unescaped. Bytes that are not valid UTF-8 become
    // the replacement character; the default handler would throw instead.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Turns a suggested document exclusion into an active one. It checks that the case is live and the
// target is a document, then finds out who confirms, and only then runs the update. Revision and
// state are tested inside the UPDATE itself, so a change made by someone else after the first
// query is still caught there.
std::expected<MaterialExclusion, std::string> confirm_material_exclusion_suggestion(
    db::Pool& pool, std::string_view data_space_id, const PrincipalResolver& resolve_principal,
    std::string_view exclusion_id, int64_t expected_revision, const core::Clock& clock) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("验证材料排除活动案件归属失败:" + conn.error().text());

    // The exclusion must hang off a root of an unarchived case of this space.
    auto owned = conn->get().prepare(
        "SELECT e.target_kind FROM material_exclusions e "
        "JOIN material_roots r ON r.id = e.material_root_id AND r.data_space_id = e.data_space_id "
        "JOIN case_files c ON c.id = r.owner_id AND c.data_space_id = r.data_space_id "
        "WHERE e.id = ? AND e.data_space_id = ? AND r.owner_kind = 'case' AND c.archived_at IS NULL");
    if (!owned) return std::unexpected("验证材料排除活动案件归属失败:" + owned.error().text());
    if (auto b = owned->bind(1, exclusion_id); !b) return std::unexpected("验证材料排除活动案件归属失败:" + b.error().text());
    if (auto b = owned->bind(2, data_space_id); !b) return std::unexpected("验证材料排除活动案件归属失败:" + b.error().text());
    auto found = owned->step();
    if (!found) return std::unexpected("验证材料排除活动案件归属失败:" + found.error().text());
    if (!*found) return std::unexpected(std::string("材料排除不属于当前 DataSpace 的活动案件"));
    const std::string kind = owned->column_text(0);
    // Ends the read before the same connection is used for the update, so no open query keeps its
    // snapshot.
    owned->reset();
    if (kind == "folder")
        return std::unexpected(std::string("文件夹排除建议不能从展示路径确认；请逐份排除材料，或恢复后重新扫描"));

    auto fail = [](const PipelineError& e) { return std::unexpected("确认 AI 排除建议失败:" + e.text()); };
    // The principal is resolved only once the exclusion is known to be eligible. A resolver error
    // is passed on unchanged, without the prefix that fail() puts before the others.
    auto resolved = resolve_principal();
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    const std::string principal_id = *resolved;
    if (blank(principal_id)) return fail(PipelineError::invalid_input("确认排除必须记录 principal"));

    const std::string now = core::now_rfc3339(clock);
    // The row changes only if it is still suggested and at the expected revision. Of two callers
    // who both saw revision 0, the first moves it to 1 and the second matches nothing.
    auto stmt = conn->get().prepare(
        "UPDATE material_exclusions SET state = 'active', confirmed_by_principal_id = ?1, confirmed_at = ?2, "
        "updated_at = ?2, revision = revision + 1 WHERE id = ?3 AND data_space_id = ?4 AND revision = ?5 "
        "AND state = 'suggested' RETURNING " + std::string(kColumns));
    if (!stmt) return fail(db_error(stmt.error()));
    // The five binds all run before the results are looked at; the first failure in the list is
    // the one reported.
    for (auto b : {stmt->bind(1, principal_id), stmt->bind(2, now), stmt->bind(3, exclusion_id),
                   stmt->bind(4, data_space_id), stmt->bind(5, expected_revision)})
        if (!b) return fail(db_error(b.error()));
    auto updated = first_row(*stmt);
    if (!updated) return fail(updated.error());
    // A returned row is the state after the update, with the raised revision, so it need not be
    // loaded again.
    if (*updated) return std::move(**updated);

    // Nothing was updated, so the row is read again to learn why. If the revision is the expected
    // one, the state was no longer suggested; otherwise someone changed the row first. After a
    // confirmation from 0 to 1, a repeat expecting 0 gets a revision conflict with 0 and 1, while
    // one expecting 1 gets an invalid transition.
    auto current = load_material_exclusion(conn->get(), data_space_id, exclusion_id);
    if (!current) return fail(current.error());
    if (current->revision == expected_revision) return fail(PipelineError::invalid_transition());
    return fail(PipelineError::revision_conflict(expected_revision, current->revision));
}

}  // namespace qm::analysis_jobs
