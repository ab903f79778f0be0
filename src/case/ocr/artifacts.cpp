// Verified OCR texts kept by their compatibility key, so the same content is
// never recognised twice by the same engine, model, configuration and schema:
// one row of ocr_artifacts and one content.md under source-views per artifact.
#include <fstream>
#include <nlohmann/json.hpp>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/ocr/artifacts.h"

namespace qm::ocr {

namespace fs = std::filesystem;

namespace {

// An uppercase digest is refused, not folded, so each digest in a key has exactly one spelling.
bool lower_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string sys_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Writes to a temporary file in the target's own folder and renames it into place, so the target
// name never shows a half-written text. Missing parent folders are created; an existing target is
// an error.
std::expected<void, std::string> write_ocr_artifact_text(const fs::path& target, std::string_view text) {
    const fs::path parent = target.parent_path();
    if (parent.empty()) return std::unexpected(std::string("OCR artifact 路径无父目录"));
    std::error_code ec;
    // A folder that is already there is no error, which doubtful.json relies on: it goes into the
    // folder that content.md has just created.
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("创建 OCR artifact 目录失败: " + sys_text(ec));
    // symlink_status does not follow links, so even a dangling link counts as existing. The check
    // comes before the rename because a POSIX rename replaces an existing file silently.
    if (fs::exists(fs::symlink_status(target, ec))) return std::unexpected(std::string("OCR artifact 引用已存在，拒绝覆盖"));
    const fs::path tmp = parent / ("." + core::new_uuid_v4() + ".tmp");
    {
        // The inner block closes the stream before the file is renamed.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Flushing brings out buffered write errors while the stream state can still be tested;
        // the destructor would swallow them.
        out.flush();
        if (!out) {
            const int e = errno;
            return std::unexpected("写 OCR artifact 临时文件失败: " + sys_text(std::error_code(e, std::generic_category())));
        }
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        // A second error code keeps the rename's own failure in ec for the message.
        std::error_code ig;
        fs::remove(tmp, ig);
        return std::unexpected("提交 OCR artifact 失败: " + sys_text(ec));
    }
    return {};
}

// Reads the bytes unchanged, as the digest check needs. A file that cannot be opened or read gives
// nullopt; an empty file gives an empty string.
std::optional<std::string> read_text_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::nullopt;
    return out;
}

}  // namespace

// Accepts a relative path with forward slashes whose parts are all real names, so that joining it
// to the views folder cannot climb out by "..". Absolute paths, drive prefixes such as "C:" and
// backslashes are refused; whitespace around the reference is ignored in the judgement.
bool is_safe_ocr_text_ref(std::string_view ref) {
    const std::string_view t = core::trim_unicode_whitespace(ref);
    if (t.empty() || t.front() == '/' || (t.size() >= 2 && t[1] == ':') || t.find('\\') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = t.find('/', start);
        // "a/../b" yields "a", then "..", and is refused. "a/" yields "a", then an empty part,
        // since start then equals the size and substr gives an empty view.
        const std::string_view part = t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Both digests must be well formed, both ids non-blank and the schema version at least 1. Loading
// and persisting call this before they touch the database or the disk.
std::expected<void, std::string> validate_ocr_compatibility_key(const materials::OcrExecutionIdentity& key) {
    if (!lower_hex64(key.source_sha256) || !lower_hex64(key.config_sha256))
        return std::unexpected(std::string("OCR compatibility hash 无效"));
    if (core::trim_unicode_whitespace(key.engine_id).empty() || core::trim_unicode_whitespace(key.model_id).empty() ||
        key.schema_version <= 0)
        return std::unexpected(std::string("OCR compatibility binding 不完整"));
    return {};
}

// Has three outcomes: an error for a bad key or a failed query, an empty optional when no usable
// artifact exists, and otherwise the artifact with its text read from disk.
std::expected<std::optional<materials::VerifiedOcrArtifact>, std::string> load_compatible_ocr_artifact(
    db::Pool& pool, const fs::path& source_views_dir, std::string_view data_space_id,
    const materials::OcrExecutionIdentity& key) {
    if (auto v = validate_ocr_compatibility_key(key); !v) return std::unexpected(v.error());
    auto fail = [](const db::DbError& e) { return std::unexpected("查询 OCR artifact 失败: " + e.text()); };
    auto conn = pool.acquire();
    if (!conn) return fail(conn.error());
    // The data space is matched along with the whole key, so an artifact is not shared across
    // spaces. Only the newest row is fetched, and the file checks below apply to that row alone.
    auto st = (*conn)->prepare(
        "SELECT id, engine_id, model_id, text_sha256, text_ref FROM ocr_artifacts "
        "WHERE data_space_id = ?1 AND source_sha256 = ?2 AND engine_id = ?3 AND model_id = ?4 "
        "AND config_sha256 = ?5 AND schema_version = ?6 AND verification_state = 'verified' "
        "ORDER BY created_at DESC LIMIT 1");
    if (!st) return fail(st.error());
    // All six binds run while the list is built; the loop then reports the first one that failed.
    for (auto r : {st->bind_text(1, data_space_id), st->bind_text(2, key.source_sha256), st->bind_text(3, key.engine_id),
                   st->bind_text(4, key.model_id), st->bind_text(5, key.config_sha256),
                   st->bind_int64(6, key.schema_version)})
        if (!r) return fail(r.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<materials::VerifiedOcrArtifact>();
    materials::VerifiedOcrArtifact a;
    a.id = st->column_text(0);
    a.engine_id = st->column_text(1);
    a.model_id = st->column_text(2);
    a.text_sha256 = st->column_text(3);
    const std::string text_ref = st->column_text(4);
    // A row whose file is missing, unsafe or tampered with is never handed out.
    if (!is_safe_ocr_text_ref(text_ref)) return std::optional<materials::VerifiedOcrArtifact>();
    auto text = read_text_file(source_views_dir / text_ref);
    if (!text || !core::is_valid_utf8(*text) || core::sha256_hex(*text) != a.text_sha256)
        return std::optional<materials::VerifiedOcrArtifact>();
    a.text = std::move(*text);
    // The lines to check lie beside the text, bound to its digest.
    if (auto beside = read_text_file((source_views_dir / text_ref).parent_path() / "doubtful.json")) {
        // With exceptions off, malformed JSON parses to a discarded value that is_object refuses,
        // so it costs the doubtful lines but not the text.
        const auto j = nlohmann::json::parse(*beside, nullptr, false);
        if (j.is_object() && j.value("text_sha256", "") == a.text_sha256 && j.contains("doubtful_lines"))
            a.doubtful_lines = materials::doubtful_lines_from_json(j["doubtful_lines"].dump());
    }
    return std::optional<materials::VerifiedOcrArtifact>(std::move(a));
}

// Checks the result, looks for an artifact with the same key, then writes the files and last the
// row. With this order a committed row already has its files in place.
std::expected<materials::VerifiedOcrArtifact, std::string> persist_verified_ocr_artifact(
    db::Pool& pool, const fs::path& source_views_dir, const materials::MaterializedContentVersion& version,
    const materials::OcrExecutionResult& result) {
    const auto& key = result.identity;
    if (auto v = validate_ocr_compatibility_key(key); !v) return std::unexpected(v.error());
    if (key.source_sha256 != version.source_sha256) return std::unexpected(std::string("OCR artifact 与内容版本 hash 不一致"));
    if (result.verification_state != "verified") return std::unexpected(std::string("仅允许持久化已验证 OCR artifact"));
    if (core::sha256_hex(result.text) != result.text_sha256)
        return std::unexpected(std::string("OCR artifact 正文 hash 复验失败"));
    auto found = load_compatible_ocr_artifact(pool, source_views_dir, version.data_space_id, key);
    if (!found) return std::unexpected(found.error());
    // The earlier artifact wins even when the new result carries a different text.
    if (*found) return std::move(**found);

    const std::string id = core::new_uuid_v4();
    // The folder is named by the fresh id, so two concurrent stores of one key never write to the
    // same path.
    const std::string text_ref = "ocr/" + id + "/content.md";
    const fs::path target = source_views_dir / text_ref;
    if (auto w = write_ocr_artifact_text(target, result.text); !w) return std::unexpected(w.error());
    if (!result.doubtful_lines.empty()) {
        nlohmann::json beside = {{"doubtful_lines", nlohmann::json::parse(materials::doubtful_lines_json(result.doubtful_lines))},
                                 {"text_sha256", result.text_sha256}};
        if (auto w = write_ocr_artifact_text(target.parent_path() / "doubtful.json", beside.dump()); !w) {
            std::error_code ec;
            // No row refers to this folder yet, so it goes whole, with the content.md already
            // written.
            fs::remove_all(target.parent_path(), ec);
            return std::unexpected(w.error());
        }
    }

    // A failure to begin, insert or commit comes out as one result, so all three reach the same
    // clean-up below.
    auto insert = [&]() -> db::DbResult<void> {
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return std::unexpected(txn.error());
        auto n = txn->conn().execute(
            "INSERT INTO ocr_artifacts (id, data_space_id, content_version_id, source_sha256, engine_id, model_id, "
            "config_sha256, schema_version, text_sha256, text_ref, verification_state, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'verified', ?11)",
            id, version.data_space_id, version.content_version_id, key.source_sha256, key.engine_id, key.model_id,
            key.config_sha256, key.schema_version, result.text_sha256, text_ref, core::now_rfc3339());
        if (!n) return std::unexpected(n.error());
        return txn->commit();
    };
    if (auto done = insert(); !done) {
        // Most often a concurrent store of the same key won: answer its artifact.
        std::error_code ec;
        // Removes only this call's folder; a concurrent winner's files lie under its own id.
        fs::remove_all(target.parent_path(), ec);
        auto again = load_compatible_ocr_artifact(pool, source_views_dir, version.data_space_id, key);
        if (!again) return std::unexpected(again.error());
        if (*again) return std::move(**again);
        // Still no usable artifact, so the database error from the insert is reported.
        return std::unexpected("持久化 OCR artifact 失败: " + done.error().text());
    }
    materials::VerifiedOcrArtifact a;
    a.id = id;
    a.engine_id = key.engine_id;
    a.model_id = key.model_id;
    a.text = result.text;
    a.text_sha256 = result.text_sha256;
    a.doubtful_lines = result.doubtful_lines;
    return a;
}

// The pool is held by pointer and not owned, so it must outlive the cache.
OcrArtifactCache::OcrArtifactCache(db::Pool& pool, fs::path source_views_dir)
    : pool_(&pool), source_views_dir_(std::move(source_views_dir)) {}

std::expected<std::optional<materials::VerifiedOcrArtifact>, std::string> OcrArtifactCache::load_verified_ocr_artifact(
    std::string_view data_space_id, const materials::OcrExecutionIdentity& identity) {
    return load_compatible_ocr_artifact(*pool_, source_views_dir_, data_space_id, identity);
}

// The id returned may be that of an earlier artifact with the same key.
std::expected<std::string, std::string> OcrArtifactCache::store_ocr_artifact(
    const materials::MaterializedContentVersion& version, const materials::OcrExecutionResult& result) {
    auto a = persist_verified_ocr_artifact(*pool_, source_views_dir_, version, result);
    if (!a) return std::unexpected(a.error());
    return a->id;
}

}  // namespace qm::ocr
