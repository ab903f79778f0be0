/*
 * Stores new numbered versions of an artifact and guards an editor's round trip: the load hands
 * out the current text with its version number, and the save takes a replacement only while that
 * number is still current. Both ends ask whether a producing run is active, whether kind and
 * extension allow text editing, and whether the stored file still matches its recorded digest and
 * size. A save writes the new file first, then adds the version row, moves the counter and records
 * the audit event in one transaction, and announces the change after the commit. Refusals travel
 * as display text, while staleness is a normal outcome.
 */
#include "workspace/workbench/artifact_versions.h"

#include <array>

#include "foundation/commands/event_hub.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "workspace/workbench/artifact_content.h"
#include "workspace/workbench/audit.h"
#include "workspace/workbench/document_lifecycle.h"
#include "workspace/workbench/records.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::workbench {

namespace {

using Error = WorkbenchRepositoryError;

// A listed kind is necessary but not sufficient: the locator's extension must also be in
// kTextExtensions.
constexpr std::array<std::string_view, 6> kEditableKinds = {
    "report", "legacy_case_report", "legacy_risk_assessment_report", "legacy_deep_dive_report",
    "legacy_full_report", "completed_document"};
// Compared with an extension already in lower case and without its dot, so new entries must be
// written that way.
constexpr std::array<std::string_view, 3> kTextExtensions = {"md", "markdown", "txt"};
// Tested before the kind, so a "chart" at a/b.zip gets the binary refusal rather than the general
// one.
constexpr std::array<std::string_view, 10> kBinaryExtensions = {"png", "jpg",  "jpeg", "gif",  "svg",
                                                                "webp", "pdf", "docx", "xlsx", "zip"};

// Exact, case-sensitive comparison. An empty value matches nothing here, because none of the sets
// holds an empty entry.
template <size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view value) {
    for (std::string_view s : set)
        if (s == value) return true;
    return false;
}

// The bare std::unexpected converts to std::expected<T, std::string> for whichever T the caller
// returns, so one helper serves all the text-error functions here.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The two archive stamps are kept apart from each other because either one alone blocks a save; an
// empty optional means not archived.
struct ArtifactWithWorkspace {
    std::string kind;
    std::optional<std::string> workspace_archived_at, artifact_archived_at;
    int64_t current_version = 0;
};

// Locator, digest and size come from one version row and must stay together: the managed reader
// checks the file against all three.
struct VersionFile {
    std::string content_locator, content_sha256;
    int64_t byte_size = 0;
};

}  // namespace

// Emits just the fields that belong to the outcome's kind; the zeros that saved() and stale() put
// in the other pair never reach the page.
core::Json ArtifactSaveOutcome::to_json() const {
    if (kind == Kind::Saved) return core::Json{{"kind", "saved"}, {"version", version}, {"revision", revision}};
    return core::Json{{"kind", "stale"}, {"expectedRevision", expected_revision}, {"actualRevision", actual_revision}};
}

// Works on the text alone and never touches the disk: "x/Y.TxT" gives "txt", while "x/y." and
// "x.d/y" give none.
std::optional<std::string> artifact_locator_extension(std::string_view locator) {
    if (!core::is_valid_utf8(locator)) return std::nullopt;
    // Both separators count, so "a\b.docx" yields "docx". Cutting to the last component first
    // keeps a dot in a directory name from being taken for an extension, as in "a.md/b".
    const size_t slash = locator.find_last_of("/\\");
    const std::string_view last = slash == std::string_view::npos ? locator : locator.substr(slash + 1);
    const size_t dot = last.rfind('.');
    // A name's own leading dot (".md") starts no extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return std::nullopt;
    // Lower-cased on a copy, byte by byte and for ASCII letters alone, so the bytes of other UTF-8
    // characters pass through unchanged.
    std::string ext(last.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// The order of the tests decides which text the user reads: active run, then HTML, then binary,
// then kind with extension. A "chart" at a/b.zip is told about the run while one is active and
// about the binary format afterwards.
std::expected<void, std::string> check_artifact_editable(std::string_view kind, std::string_view locator,
                                                         bool active_run) {
    if (active_run) return refuse("助手正在生成这份成果，请等当前任务结束后再编辑。");
    // A locator without an extension becomes "", which is in neither list, so it ends at the
    // general refusal below.
    const std::string ext = artifact_locator_extension(locator).value_or("");
    if (ext == "html" || ext == "htm") return refuse("这是 HTML 成果，不能当 Markdown 文稿编辑。");
    if (among(kBinaryExtensions, ext)) return refuse("这是可视化或二进制成果，不能在工作台里当文稿编辑。");
    // The one way to success. "report" at a/b.csv fails on the extension, "chart" at a/b.md on the
    // kind.
    if (among(kEditableKinds, kind) && among(kTextExtensions, ext)) return {};
    return refuse("这类运行成果目前只支持阅读和导出，不能在这里编辑。");
}

std::expected<bool, std::string> artifact_has_active_run(db::Pool& pool, std::string_view artifact_id) {
    auto read = [&]() -> db::DbResult<bool> {
        auto conn = QM_TRY(pool.acquire());
        // Any version of the artifact counts, not just the current one. Versions saved by hand
        // carry a null source_run_id, which joins to no run, so they never hold the artifact.
        auto stmt = QM_TRY(conn->query(
            "SELECT EXISTS (SELECT 1 FROM workbench_artifact_versions v JOIN agent_runs r ON r.id = v.source_run_id "
            "WHERE v.artifact_id = ? AND r.state IN ('accepted', 'running', 'paused'))",
            std::string(artifact_id)));
        if (!QM_TRY(stmt.step())) return false;
        return QM_TRY(stmt.get<int64_t>(0)) != 0;
    };
    // A failed query is reported as an error instead of "no run", so callers stop rather than edit
    // under an unknown state.
    auto active = read();
    if (!active) return refuse("读取成果运行状态失败:" + active.error().text());
    return *active;
}

// The caller owns the transaction and must drop it on an error, since the version row may already
// be inserted when a later step fails. The new number comes from the counter read here, not from
// the caller: an artifact at 3 gives 4. A caller that expects a particular number has to compare
// the result.
WorkbenchResult<int64_t> append_workbench_artifact_version(db::Connection& txn, std::string_view data_space_id,
                                                           std::string_view artifact_id,
                                                           std::string_view principal_id,
                                                           std::string_view content_locator,
                                                           std::string_view content_sha256, int64_t byte_size,
                                                           const std::optional<std::string>& source_run_id) {
    // Locator, digest and size are checked before any SQL runs, so malformed input is refused even
    // for an unknown artifact.
    QM_TRY(validate_content_locator(content_locator));
    QM_TRY(validate_content_sha256(content_sha256));
    if (byte_size < 0) return std::unexpected(Error::invalid("byte_size 不能为负"));
    // Proves that the principal belongs to the named space; the artifact's own space is compared
    // separately further down. Both are needed, as each check covers one side.
    QM_TRY(ensure_principal_in_data_space(txn, principal_id, data_space_id));

    std::string row_space, workspace_id;
    int64_t current = 0;
    std::optional<std::string> archived_at;
    {
        // The enclosing block ends this statement's life before the writes begin; the values
        // needed later are copied out of it.
        auto head = QM_TRY(from_db(txn.query(
            "SELECT data_space_id, workspace_id, current_version, archived_at FROM workbench_artifacts WHERE id = ?",
            std::string(artifact_id))));
        if (!QM_TRY(from_db(head.step()))) return std::unexpected(Error::not_found());
        row_space = QM_TRY(from_db(head.get<std::string>(0)));
        workspace_id = QM_TRY(from_db(head.get<std::string>(1)));
        current = QM_TRY(from_db(head.get<int64_t>(2)));
        archived_at = QM_TRY(from_db(head.get<std::optional<std::string>>(3)));
    }
    // The lookup is by id alone, so that an artifact of another space can be told apart from one
    // that does not exist.
    if (row_space != data_space_id) return std::unexpected(Error::cross_data_space());
    if (archived_at) return std::unexpected(Error::archived());

    // One timestamp serves the version row and the artifact's updated_at, so the two agree
    // exactly.
    const int64_t next = current + 1;
    const std::string now = core::now_rfc3339();
    QM_TRY(from_db(txn.execute(
        "INSERT INTO workbench_artifact_versions (artifact_id, version, content_locator, content_sha256, byte_size, "
        "source_run_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        std::string(artifact_id), next, std::string(content_locator), std::string(content_sha256), byte_size,
        source_run_id, now)));
    // Compare-and-set: the row moves only if the counter still holds the value read above.
    // Otherwise no row changes, and the error below carries the version_race flag that the save
    // turns into a stale answer.
    const int64_t changed = QM_TRY(from_db(txn.execute(
        "UPDATE workbench_artifacts SET current_version = ?, updated_at = ? WHERE id = ? AND current_version = ?",
        next, now, std::string(artifact_id), current)));
    if (changed != 1) return std::unexpected(Error::lost_version_race("artifact 版本推进失败"));

    // Recorded through the same transaction, so the audit entry is committed or rolled back
    // together with the version it describes.
    WorkbenchAuditEvent e;
    e.data_space_id = std::string(data_space_id);
    e.workspace_id = workspace_id;
    e.subject_kind = "artifact";
    e.subject_id = std::string(artifact_id);
    e.action = "version_appended";
    e.detail = core::Json{{"version", next}};
    e.principal_id = std::string(principal_id);
    QM_TRY(record_workbench_audit_event(txn, e));
    return next;
}

// Two layers of absence: the outer error is a failed query, the inner empty optional is a normal
// answer.
std::expected<std::optional<std::string>, std::string> load_workspace_case_id(db::Pool& pool,
                                                                              std::string_view data_space_id,
                                                                              std::string_view workspace_id) {
    auto read = [&]() -> db::DbResult<std::optional<std::string>> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn->query(
            "SELECT case_id FROM workbench_workspaces WHERE data_space_id = ? AND id = ? AND archived_at IS NULL",
            std::string(data_space_id), std::string(workspace_id)));
        // An unknown or archived workspace and a workspace with a null case_id give the same empty
        // answer; callers cannot tell them apart.
        if (!QM_TRY(stmt.step())) return std::nullopt;
        return QM_TRY(stmt.get<std::optional<std::string>>(0));
    };
    auto case_id = read();
    if (!case_id) return refuse("读取工作区案件归属失败:" + case_id.error().text());
    return *case_id;
}

// Every check that can refuse cheaply runs before the body file is written, because that file is
// not removed when a later step fails. The checks before the write run outside the transaction, so
// the version is settled again inside it.
std::expected<ArtifactSaveOutcome, std::string> save_workbench_artifact_version(
    const db::V5Database& database, const base::V5Paths& paths, commands::EventHub* app,
    std::string_view data_space_id, std::string_view workspace_id, std::string_view artifact_id,
    std::string_view body, int64_t expected_version, const ArtifactSaveHooks& hooks) {
    db::Pool& pool = database.pool();
    // The queries below use these parsed values, not the raw arguments. Parsing in this order
    // means the first bad id is the one named in the refusal.
    const std::string space = QM_TRY(parse_uuid_field(data_space_id, "data_space_id"));
    const std::string workspace = QM_TRY(parse_uuid_field(workspace_id, "workspace_id"));
    const std::string artifact = QM_TRY(parse_uuid_field(artifact_id, "artifact_id"));
    // The first append to an artifact gives 1, so zero and negative numbers can never name a
    // version an editor opened.
    if (expected_version < 1) return refuse("成果版本无效");
    // Counts bytes, not characters: a Chinese character usually takes three. A body of exactly the
    // limit passes.
    if (static_cast<int64_t>(body.size()) > kMaxSavedArtifactBytes) return refuse("成果正文超过 20MB，无法保存");
    if (core::is_blank(body)) return refuse("成果正文为空，无法保存");

    // The artifact with its workspace, and the version the editor started from.
    auto read_head = [&]() -> db::DbResult<std::optional<std::pair<ArtifactWithWorkspace, std::optional<VersionFile>>>> {
        auto conn = QM_TRY(pool.acquire());
        // The join ties the artifact to both the workspace and the space, so an id that exists
        // elsewhere finds no row and is answered as not belonging here.
        auto stmt = QM_TRY(conn->query(
            "SELECT a.kind, w.archived_at, a.current_version, a.archived_at FROM workbench_workspaces w JOIN "
            "workbench_artifacts a ON a.workspace_id = w.id AND a.data_space_id = w.data_space_id WHERE "
            "w.data_space_id = ? AND w.id = ? AND a.id = ?",
            space, workspace, artifact));
        if (!QM_TRY(stmt.step())) return std::nullopt;
        ArtifactWithWorkspace head;
        head.kind = QM_TRY(stmt.get<std::string>(0));
        head.workspace_archived_at = QM_TRY(stmt.get<std::optional<std::string>>(1));
        head.current_version = QM_TRY(stmt.get<int64_t>(2));
        head.artifact_archived_at = QM_TRY(stmt.get<std::optional<std::string>>(3));
        // Looks up the version the editor started from. Once the stale check below has passed,
        // that is also the current one.
        stmt = QM_TRY(conn->query(
            "SELECT content_locator, content_sha256, byte_size FROM workbench_artifact_versions WHERE artifact_id = ? "
            "AND version = ?",
            artifact, expected_version));
        std::optional<VersionFile> file;
        if (QM_TRY(stmt.step())) {
            file.emplace();
            file->content_locator = QM_TRY(stmt.get<std::string>(0));
            file->content_sha256 = QM_TRY(stmt.get<std::string>(1));
            file->byte_size = QM_TRY(stmt.get<int64_t>(2));
        }
        return std::pair{std::move(head), std::move(file)};
    };
    auto found = read_head();
    if (!found) return refuse("读取成果当前版本失败:" + found.error().text());
    if (!*found) return refuse("成果不存在或不属于当前工作台");
    const auto& [head, current_file] = **found;
    // Comes before the version comparison, so an archived artifact is refused as archived even
    // when the editor is behind as well.
    if (head.workspace_archived_at || head.artifact_archived_at) return refuse("工作台或成果已归档，无法保存");
    if (head.current_version != expected_version)
        return ArtifactSaveOutcome::stale(expected_version, head.current_version);
    // The counter can point at a version that has no row; there is then no file to verify and the
    // save stops.
    if (!current_file) return refuse("成果当前版本不存在");

    // Asked here with wording about saving, which is why check_artifact_editable below is passed
    // false for the run.
    if (QM_TRY(artifact_has_active_run(pool, artifact)))
        return refuse("助手正在生成这份成果，请等当前任务结束后再保存。");
    // Judges the locator of the version being replaced; the new body has no file yet.
    QM_TRY(check_artifact_editable(head.kind, current_file->content_locator, false));
    // Only proves the version being replaced is intact; the bytes are not needed.
    QM_TRY(read_managed_artifact_content(paths.artifacts_dir, current_file->content_locator,
                                         current_file->content_sha256, current_file->byte_size));
    // Resolved before the write, so a space without exactly one principal is refused without
    // leaving a file behind.
    const std::string principal = QM_TRY(resolve_single_principal(pool, space));

    // The file precedes the row so that a committed version never names content that has yet to be
    // written. The reverse order could lose the body in a crash between the two.
    const ManagedArtifactContent written = QM_TRY(write_managed_artifact_content(paths, artifact, body));
    if (hooks.after_file_written) hooks.after_file_written();

    // Stays empty only when the append reports a version race; the other failures return from
    // inside the block.
    std::optional<int64_t> version;
    {
        // An immediate transaction takes SQLite's write lock at its start, so no other connection
        // can move the counter between the append's read and its update.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return refuse("开启事务失败:" + txn.error().text());
        auto appended = append_workbench_artifact_version(txn->conn(), space, artifact, principal,
                                                          written.content_locator, written.content_sha256,
                                                          written.byte_size, std::nullopt);
        // Decided by the flag, not the message. A race falls through, and the transaction is
        // dropped at the end of the block before the counter is read again.
        if (!appended) {
            if (!appended.error().version_race) return refuse(appended.error().text());  // dropped: rolled back
        } else {
            // Catches a save that committed after the check above but before this transaction.
            // Starting from 3, the append then reads 4 and gives 5 instead of 4; returning here
            // discards that row, the counter move and the audit event together.
            if (*appended != expected_version + 1) return refuse("成果版本推进结果异常");  // dropped uncommitted
            if (hooks.before_commit) hooks.before_commit();
            if (auto done = txn->commit(); !done) return refuse("提交成果保存失败:" + done.error().text());
            version = *appended;
        }
    }
    if (!version) {
        // Another save advanced the artifact first: answer with where it is now.
        auto read_current = [&]() -> db::DbResult<int64_t> {
            // A fresh connection, taken after the transaction has ended, so this reads the
            // committed counter and not the discarded change.
            auto conn = QM_TRY(pool.acquire());
            auto stmt = QM_TRY(conn->query("SELECT current_version FROM workbench_artifacts WHERE id = ?", artifact));
            if (!QM_TRY(stmt.step())) return int64_t{0};
            return QM_TRY(stmt.get<int64_t>(0));
        };
        auto current = read_current();
        if (!current) return refuse("读取成果当前版本失败:" + current.error().text());
        return ArtifactSaveOutcome::stale(expected_version, *current);
    }

    const auto case_id = QM_TRY(load_workspace_case_id(pool, space, workspace));
    // Sent after the commit, so a page that reloads on this event finds the new version.
    workbench_events::emit_workbench_event(app, case_id, workspace, "artifacts");
    return ArtifactSaveOutcome::saved(*version);
}

// A refusal is a successful call: the item comes back with a reason and no body. On success the
// body and expected_version belong together, and the save depends on that pair to notice that
// someone else was faster.
std::expected<void, std::string> load_artifact_for_editing(db::Pool& pool, WorkbenchSelectedItem& item,
                                                           const std::filesystem::path& artifacts_dir,
                                                           std::string_view data_space_id) {
    // Items of other kinds leave with body and flags untouched, so callers may pass whatever is
    // selected.
    if (item.kind != "workbench_artifact") return {};
    // The version fields are optional because the LEFT JOIN leaves them null for an artifact whose
    // counter has no matching version row.
    struct Source {
        std::string kind;
        int64_t current_version = 0;
        std::optional<std::string> locator, sha256;
        std::optional<int64_t> byte_size;
    };
    auto read = [&]() -> db::DbResult<std::optional<Source>> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn->query(
            "SELECT a.kind, a.current_version, v.content_locator, v.content_sha256, v.byte_size FROM "
            "workbench_artifacts a LEFT JOIN workbench_artifact_versions v ON v.artifact_id = a.id AND v.version = "
            "a.current_version WHERE a.id = ? AND a.data_space_id = ? AND a.archived_at IS NULL",
            item.id, std::string(data_space_id)));
        if (!QM_TRY(stmt.step())) return std::nullopt;
        Source s;
        s.kind = QM_TRY(stmt.get<std::string>(0));
        s.current_version = QM_TRY(stmt.get<int64_t>(1));
        s.locator = QM_TRY(stmt.get<std::optional<std::string>>(2));
        s.sha256 = QM_TRY(stmt.get<std::optional<std::string>>(3));
        s.byte_size = QM_TRY(stmt.get<std::optional<int64_t>>(4));
        return s;
    };
    auto found = read();
    if (!found) return refuse("读取成果当前版本失败:" + found.error().text());

    // Reset before any refusal, so no text or version number of an earlier load survives beside
    // the new reason. A failure of the query above returns before this point and leaves the item
    // as it was.
    item.body.clear();
    item.editable = false;
    item.expected_version.reset();
    auto not_editable = [&](std::string reason) -> std::expected<void, std::string> {
        item.reason = std::move(reason);
        return {};
    };
    if (!*found) return not_editable("成果不存在或已归档。");
    const Source& source = **found;
    if (!source.locator || !source.sha256 || !source.byte_size) return not_editable("这份成果还没有可编辑的正文版本。");
    const bool active = QM_TRY(artifact_has_active_run(pool, item.id));
    if (auto editable = check_artifact_editable(source.kind, *source.locator, active); !editable)
        return not_editable(editable.error());
    // Uses the size recorded in the row, so an oversized artifact is turned away without reading
    // its file.
    if (auto size = check_editable_artifact_size(*source.byte_size); !size) return not_editable(size.error());
    // The reader checks the bytes against the recorded digest and size. Its failure becomes a
    // reason shown to the user, not an error of the call.
    auto bytes = read_managed_artifact_content(artifacts_dir, *source.locator, *source.sha256, *source.byte_size);
    if (!bytes) return not_editable("无法读取成果正文：" + bytes.error());
    // The extension says nothing about the bytes: a file ending in md can still hold invalid
    // UTF-8, which the editor could not hand back unchanged.
    if (!core::is_valid_utf8(*bytes)) return not_editable("成果不是 UTF-8 文本，无法当文稿编辑。");
    if (core::is_blank(*bytes)) return not_editable("成果正文为空，无法编辑。");
    // The item is filled after the last check, so editable is never true with a partial or
    // unverified body.
    item.body = std::move(*bytes);
    item.editable = true;
    item.reason.reset();
    item.expected_version = source.current_version;
    return {};
}

}  // namespace qm::workbench
