/*
 * Turns an archive from outside into a recorded candidate and gives candidates back as JSON views.
 * An entry point resolves a source, a quarantine function binds it to the archive bytes and their
 * hash, and write_quarantine_candidate stages the files, scans them and inserts one row. Reading
 * goes the other way: select_candidates fetches raw rows and candidate_from_row validates them
 * again before to_candidate_view renders them. The staged folder and the row belong together, so
 * the insert comes last and a failure before it removes the folder.
 */
#include "models/skills/quarantine.h"

#include <fstream>

#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "models/skills/registry.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;
using Kind = SkillLibraryError::Kind;

// This order is shared by the SELECT, the INSERT with its 14 placeholders, the bound values in
// write_staged and the indexes 0 to 13 in read_candidate_row. Adding or moving a column means
// changing them together, since values are matched by position.
constexpr std::string_view kCandidateColumns =
    "id, data_space_id, source_kind, canonical_url, immutable_revision, version, archive_sha256, content_sha256, "
    "content_kind, file_inventory_json, capability_findings_json, publisher_signals_json, staging_root, created_at";
// 16 * 1024 * 1024 = 16777216 bytes. It bounds what acquire_local_archive reads into memory;
// staging applies its own SkillArchiveLimits separately.
constexpr std::uint64_t kLocalArchiveCap = 16ull * 1024 * 1024;

// Used for the three JSON columns, whose parsers return plain text; wrapping it marks the stored
// row as corrupt rather than the caller's input as invalid.
SkillLibraryError deserialize_error(const std::string& detail) {
    return skill_error(Kind::Corrupt, "技能库反序列化失败：" + detail);
}

// Copies the columns without interpreting them, so a failure here is a database error, while a bad
// value is reported later by candidate_from_row. Version is the one column read as optional.
db::DbResult<QuarantineCandidateRow> read_candidate_row(db::Statement& st) {
    QuarantineCandidateRow r;
    r.id = QM_TRY(st.get<std::string>(0));
    r.data_space_id = QM_TRY(st.get<std::string>(1));
    r.source_kind = QM_TRY(st.get<std::string>(2));
    r.canonical_url = QM_TRY(st.get<std::string>(3));
    r.immutable_revision = QM_TRY(st.get<std::string>(4));
    r.version = QM_TRY(st.get<std::optional<std::string>>(5));
    r.archive_sha256 = QM_TRY(st.get<std::string>(6));
    r.content_sha256 = QM_TRY(st.get<std::string>(7));
    r.content_kind = QM_TRY(st.get<std::string>(8));
    r.file_inventory_json = QM_TRY(st.get<std::string>(9));
    r.capability_findings_json = QM_TRY(st.get<std::string>(10));
    r.publisher_signals_json = QM_TRY(st.get<std::string>(11));
    r.staging_root = QM_TRY(st.get<std::string>(12));
    r.created_at = QM_TRY(st.get<std::string>(13));
    return r;
}

// Serves both listing and loading. The data space is part of the condition in either case, so an
// id that belongs to another space is simply not found.
SkillResult<std::vector<QuarantineCandidate>> select_candidates(db::Pool& pool, std::string_view data_space_id,
                                                                std::optional<std::string_view> id) {
    std::string sql = "SELECT " + std::string(kCandidateColumns) +
                      " FROM skill_quarantine_candidates WHERE data_space_id = ?";
    sql += id ? " AND id = ?" : " ORDER BY created_at, id";
    auto conn = QM_TRY_MAP(pool.acquire(), skill_database_error);
    auto st = QM_TRY_MAP(conn.get().prepare(sql), skill_database_error);
    // The number of bound values has to follow the SQL built above: two with an id, one without.
    if (id) QM_TRY_MAP(st.bind_all(data_space_id, *id), skill_database_error);
    else QM_TRY_MAP(st.bind_all(data_space_id), skill_database_error);
    std::vector<QuarantineCandidate> out;
    // The first row that cannot be read or validated ends the whole call with its error; no
    // partial list is returned.
    while (QM_TRY_MAP(st.step(), skill_database_error)) {
        const auto row = QM_TRY_MAP(read_candidate_row(st), skill_database_error);
        out.push_back(QM_TRY(candidate_from_row(row)));
    }
    return out;
}

// Runs once the files are on disk. It does no cleanup itself: it returns an error and
// write_quarantine_candidate removes the folder. The insert is the last step that can fail, so a
// row is not left naming a removed folder.
SkillResult<QuarantineCandidate> write_staged(const QuarantineRequest& request, db::Pool& pool,
                                              const fs::path& folder, const StagedArchive& staged,
                                              const core::Clock& clock) {
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& entry : staged.inventory) {
        // Reads the staged copy, so what is scanned is what was written to disk.
        auto bytes = core::read_file(folder / entry.relative_path);
        if (!bytes) return std::unexpected(skill_error(Kind::Io, bytes.error().message));
        // Files that are not valid UTF-8 are left out of the text scan, but they stay in the
        // inventory and still count in classify_skill_content.
        if (core::is_valid_utf8(*bytes)) texts.emplace_back(entry.relative_path, std::move(*bytes));
    }
    // Only the exact root path counts, not a SKILL.md in a subfolder. If it is absent or not UTF-8
    // the text stays empty and the parse below refuses the package.
    std::string skill_md;
    for (const auto& [path, text] : texts)
        if (path == "SKILL.md") skill_md = text;
    // The parsed manifest is discarded; the call is a gate that keeps packages without a usable
    // one from being recorded.
    QM_TRY(parse_skill_manifest(skill_md));

    QuarantineCandidate c;
    // The id is random and not derived from the content, so submitting the same archive again
    // produces a different id.
    c.id = core::new_uuid_v4();
    c.data_space_id = request.data_space_id;
    c.source_kind = request.source.kind;
    c.canonical_url = request.source.canonical_url;
    c.immutable_revision = request.source.immutable_revision;
    c.version = request.source.version;
    c.archive_sha256 = QM_TRY(parse_sha256_digest(staged.archive_sha256));
    c.content_sha256 = QM_TRY(parse_sha256_digest(staged.content_sha256));
    c.content_kind = classify_skill_content(staged.inventory);
    c.file_inventory = staged.inventory;
    c.capability_findings = scan_skill_files(texts);
    c.publisher_signals = request.source.publisher_signals;
    c.staging_root = staged.staging_root;
    // The time is formatted once, stored as that text and parsed back for the result. The returned
    // candidate therefore carries the same instant as one read from the row later, including any
    // precision lost in formatting.
    const std::string created_at = core::now_rfc3339(clock);
    c.created_at = QM_TRY(parse_skill_timestamp(created_at));

    auto conn = QM_TRY_MAP(pool.acquire(), skill_database_error);
    // Enumerations are stored as their texts, digests as hex and lists as JSON, the forms
    // candidate_from_row parses back.
    QM_TRY_MAP(conn.get().execute("INSERT INTO skill_quarantine_candidates(" + std::string(kCandidateColumns) +
                                      ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                  c.id, c.data_space_id, skill_source_kind_text(c.source_kind), c.canonical_url,
                                  c.immutable_revision, c.version, c.archive_sha256.hex(), c.content_sha256.hex(),
                                  skill_content_kind_text(c.content_kind), skill_inventory_json(c.file_inventory),
                                  capability_findings_json(c.capability_findings),
                                  publisher_signals_json(c.publisher_signals), c.staging_root, created_at),
               skill_database_error);
    return c;
}

}  // namespace

SkillResult<QuarantineRequest> quarantine_local_archive(std::string_view data_space_id, const SkillSource& source,
                                                        std::string archive_bytes) {
    if (source.kind != SkillSourceKind::LocalImport)
        return std::unexpected(skill_error(Kind::InvalidInput, "本地检疫入口只接受 LocalImport 来源"));
    // The digest is taken before the bytes are moved into the request on the next line.
    std::string digest = QM_TRY(verify_source_archive(source, archive_bytes));
    return QuarantineRequest{std::string(data_space_id), source, std::move(archive_bytes), std::move(digest)};
}

// The source is validated before anything is requested, so a malformed one fails without reaching
// the downloader.
SkillResult<QuarantineRequest> quarantine_github_source(std::string_view data_space_id, const SkillSource& source,
                                                        const ArchiveDownloader& downloader,
                                                        const RemoteFetchPolicy& policy) {
    if (source.kind != SkillSourceKind::Github)
        return std::unexpected(skill_error(Kind::InvalidInput, "GitHub 检疫入口只接受 GitHub 来源"));
    QM_TRY(validate_skill_source(source));
    std::string bytes = QM_TRY(fetch_remote_archive(source.canonical_url, downloader, policy));
    // A GitHub revision is a commit, not a hash of the archive, so the digest is computed from the
    // bytes received.
    std::string digest = core::sha256_hex(bytes);
    return QuarantineRequest{std::string(data_space_id), source, std::move(bytes), std::move(digest)};
}

// QuarantineRequest is a plain struct that a caller can fill by hand, so the source kind and the
// hash are checked again here instead of relying on the two quarantine functions.
SkillResult<QuarantineCandidate> write_quarantine_candidate(const QuarantineRequest& request, db::Pool& pool,
                                                            const base::V5Paths& paths,
                                                            const SkillArchiveLimits& limits,
                                                            const core::Clock& clock) {
    if (request.source.kind != SkillSourceKind::LocalImport && request.source.kind != SkillSourceKind::Github)
        return std::unexpected(
            skill_error(Kind::UnsupportedSource, std::string(skill_source_kind_text(request.source.kind))));
    const std::string digest = QM_TRY(verify_source_archive(request.source, request.archive_bytes));
    // Catches a request whose recorded digest no longer belongs to its bytes, before anything is
    // staged.
    if (digest != request.archive_sha256) return std::unexpected(skill_error(Kind::ContentHashMismatch));
    const StagedArchive staged = QM_TRY(stage_skill_archive(paths, request.archive_bytes, limits));
    const fs::path folder = paths.skill_quarantine_dir / staged.staging_root;
    // A digest mismatch reported by staging becomes a failed result instead of an early return,
    // because the folder already exists and has to pass through the removal below.
    auto written = staged.archive_sha256 == digest
                       ? write_staged(request, pool, folder, staged, clock)
                       : SkillResult<QuarantineCandidate>(std::unexpected(skill_error(Kind::ContentHashMismatch)));
    if (!written) {
        // The error_code overload does not throw on a file system error, and its outcome is
        // ignored, so the caller receives the original failure and not one from the cleanup.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    return written;
}

// Reverses the forms used by the insert and validates the typed columns anew, so a row edited or
// damaged in the database gives an error instead of a candidate. The id, data space, revision,
// version and staging root are copied unchecked.
SkillResult<QuarantineCandidate> candidate_from_row(const QuarantineCandidateRow& row) {
    QuarantineCandidate c;
    c.source_kind = QM_TRY(parse_skill_source_kind(row.source_kind));
    c.content_kind = QM_TRY(parse_skill_content_kind(row.content_kind));
    c.canonical_url = row.canonical_url.starts_with("file:///")
                          ? QM_TRY(local_canonical_url(std::string_view(row.canonical_url).substr(8)))
                          : QM_TRY(normalize_https_source_url(row.canonical_url));
    auto inventory = parse_skill_inventory_json(row.file_inventory_json);
    if (!inventory) return std::unexpected(deserialize_error(inventory.error()));
    auto findings = parse_capability_findings_json(row.capability_findings_json);
    if (!findings) return std::unexpected(deserialize_error(findings.error()));
    auto signals = parse_publisher_signals_json(row.publisher_signals_json);
    if (!signals) return std::unexpected(deserialize_error(signals.error()));
    c.archive_sha256 = QM_TRY(parse_sha256_digest(row.archive_sha256));
    c.content_sha256 = QM_TRY(parse_sha256_digest(row.content_sha256));
    c.created_at = QM_TRY(parse_skill_timestamp(row.created_at));
    c.file_inventory = std::move(*inventory);
    c.capability_findings = std::move(*findings);
    c.publisher_signals = std::move(*signals);
    c.id = row.id;
    c.data_space_id = row.data_space_id;
    c.immutable_revision = row.immutable_revision;
    c.version = row.version;
    c.staging_root = row.staging_root;
    return c;
}

SkillResult<std::vector<QuarantineCandidate>> list_quarantine_candidates(db::Pool& pool,
                                                                         std::string_view data_space_id) {
    return select_candidates(pool, data_space_id, std::nullopt);
}

SkillResult<std::optional<QuarantineCandidate>> load_quarantine_candidate(db::Pool& pool,
                                                                          std::string_view data_space_id,
                                                                          std::string_view candidate_id) {
    auto found = QM_TRY(select_candidates(pool, data_space_id, candidate_id));
    // A missing candidate is a success holding an empty optional; an error means the database
    // failed or the row is corrupt.
    if (found.empty()) return std::optional<QuarantineCandidate>{};
    return std::optional<QuarantineCandidate>(std::move(found.front()));
}

// Builds the camelCase form for the user interface. The disposition and the blocking codes follow
// from the content kind alone; capability findings are listed but do not block.
core::Json to_candidate_view(const QuarantineCandidate& c) {
    using core::Json;
    Json inventory = Json::array();
    for (const auto& f : c.file_inventory)
        inventory.push_back(
            Json{{"relativePath", f.relative_path}, {"byteSize", f.byte_size}, {"sha256", f.sha256},
                 {"executable", f.executable}});
    Json findings = Json::array();
    for (const auto& f : c.capability_findings) {
        // Kind and severity are taken from the storage JSON of a one-element list, so the view
        // uses the same spellings as the database and needs no second table of names.
        const Json stored = Json::parse(capability_findings_json({f})).at(0);
        findings.push_back(Json{{"kind", stored.at("kind")},
                                {"severity", stored.at("severity")},
                                {"relativePath", f.relative_path},
                                {"evidence", f.evidence}});
    }
    Json signals = Json::array();
    for (const auto& s : c.publisher_signals) {
        const Json stored = Json::parse(publisher_signals_json({s})).at(0);
        signals.push_back(Json{{"kind", stored.at("kind")}, {"detail", s.detail}});
    }
    const std::string kind(skill_content_kind_text(c.content_kind));
    Json blocking = Json::array();
    // A ScriptedDisabled candidate gets "content_kind=scripted_disabled" here and "incompatible"
    // as its disposition; an Instruction leaves the array empty and is "installable".
    if (c.content_kind != SkillContentKind::Instruction) blocking.push_back("content_kind=" + kind);
    Json view;
    view["candidateId"] = c.id;
    view["sourceKind"] = skill_source_kind_text(c.source_kind);
    view["canonicalUrl"] = c.canonical_url;
    view["immutableRevision"] = c.immutable_revision;
    // The key stays present with null when there is no version, so readers need not test for its
    // absence.
    view["version"] = c.version ? Json(*c.version) : Json(nullptr);
    view["archiveSha256"] = c.archive_sha256.hex();
    view["contentSha256"] = c.content_sha256.hex();
    view["contentKind"] = kind;
    view["fileInventory"] = std::move(inventory);
    view["capabilityFindings"] = std::move(findings);
    view["publisherSignals"] = std::move(signals);
    // Fixed values, not computed from the candidate. The hash comparison they refer to takes place
    // in write_quarantine_candidate, before the row is inserted.
    view["integrity"] = Json{{"archiveHash", "verified"}, {"signature", "not_provided"}, {"dangerousPaths", Json::array()}};
    view["disposition"] = c.content_kind == SkillContentKind::Instruction        ? "installable"
                          : c.content_kind == SkillContentKind::ScriptedDisabled ? "incompatible"
                                                                                 : "quarantined";
    view["blockingReasonCodes"] = std::move(blocking);
    return view;
}

std::expected<core::Json, std::string> propose_skill_acquisition(db::Pool& pool, const base::V5Paths& paths,
                                                                 std::string_view data_space_id,
                                                                 std::string_view source) {
    const std::string text(core::trim_unicode_whitespace(source));
    if (!text.starts_with("https://"))
        return std::unexpected(std::string("invalid_source_url: WebView 只接受 https 来源;本地归档必须经 Host picker"));
    // A coarse test that gives other sites their own message. It finds the host anywhere in the
    // text, even inside a path; the real host is judged by resolve_acquisition_source.
    if (text.find(std::string(kGithubWebHost) + "/") == std::string::npos)
        return std::unexpected(std::string("unsupported_source: 非 GitHub 远程技能来源在 0.5 首版 fail-closed"));
    // A branch or a bare repository stops at this resolver with unresolved_revision. An address
    // with a full commit gets past it and stops at the disabled downloader with network_disabled.
    const DisabledRefResolver resolver;
    auto resolved = resolve_acquisition_source(GithubProposal{text}, resolver);
    if (!resolved) return std::unexpected(resolved.error().text());
    const DisabledArchiveDownloader downloader;
    auto request = quarantine_github_source(data_space_id, *resolved, downloader);
    if (!request) return std::unexpected(request.error().text());
    auto candidate = write_quarantine_candidate(*request, pool, paths);
    if (!candidate) return std::unexpected(candidate.error().text());
    return to_candidate_view(*candidate);
}

std::expected<core::Json, std::string> acquire_local_archive(db::Pool& pool, const base::V5Paths& paths,
                                                             std::string_view data_space_id, const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // The npos test must come first: npos + 1 wraps to 0, so a file called just "zip" would
    // otherwise pass. ".zip" has no stem and is refused, "a.b.zip" passes on its last dot, and
    // "a.ZIP" fails because case counts.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "zip")
        return std::unexpected(std::string("invalid_source_url: 本地导入只接受 .zip 归档"));
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    // Opening a directory as a stream succeeds on some platforms, so it is tested separately.
    if (!in || fs::is_directory(path, ec))
        return std::unexpected(std::string("invalid_source_url: 本地归档不存在或不可读"));
    // One byte more than the cap: a file of exactly 16777216 bytes passes, while a larger one
    // fills the extra byte and is detected without reading the rest.
    std::string bytes(kLocalArchiveCap + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Reaching the end before the buffer is full sets the fail and end flags, which is the normal
    // case here, so only bad() signals a real read error.
    if (in.bad()) return std::unexpected(std::string("invalid_source_url: 读取本地归档失败"));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kLocalArchiveCap)
        return std::unexpected(std::string("limit_exceeded: 本地归档超过 16 MiB 上限"));
    if (name.empty() || !core::is_valid_utf8(name))
        return std::unexpected(std::string("invalid_source_url: 非法文件名"));
    // The digest of the bytes just read becomes part of the source, which ties later checks to
    // this content even if the file on disk changes. It has to be computed before the bytes are
    // moved away below.
    const std::string digest = core::sha256_hex(bytes);
    const DisabledRefResolver resolver;
    auto source = resolve_acquisition_source(LocalArchiveProposal{name, digest}, resolver);
    if (!source) return std::unexpected(source.error().text());
    auto request = quarantine_local_archive(data_space_id, *source, std::move(bytes));
    if (!request) return std::unexpected(request.error().text());
    auto candidate = write_quarantine_candidate(*request, pool, paths);
    if (!candidate) return std::unexpected(candidate.error().text());
    return to_candidate_view(*candidate);
}

std::expected<core::Json, std::string> list_pending_acquisitions(db::Pool& pool, std::string_view data_space_id) {
    auto candidates = list_quarantine_candidates(pool, data_space_id);
    // Answers message(), which lacks the leading code that text() gives in the other two entries.
    if (!candidates) return std::unexpected(candidates.error().message());
    core::Json out = core::Json::array();
    for (const auto& c : *candidates) out.push_back(to_candidate_view(c));
    return out;
}

}  // namespace qm::skills
