/*
 * Moves the cached legal data of one knowledge base to another as a ZIP. Export reads index.json,
 * packs the listed files that exist and stay inside the cache, then adds the manifest and README
 * and replaces the target in one step. Import checks manifest and index first, then, holding the
 * cache lock, writes files entry by entry and saves the merged index last. A bad entry is recorded
 * and passed over, while a bad package ends the import. Two command functions wrap this for the
 * page.
 */
#include "law/local_kb/kb_share.h"

#include <sys/stat.h>
#include <zip.h>

#include <memory>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/version.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "foundation/core/zip_writer.h"
#include "law/local_kb/cache.h"
#include "foundation/telemetry/telemetry.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view kCacheFolder = "raw/yuandian-cache";
constexpr std::string_view kPackagePrefix = "yuandian-cache/";
constexpr std::string_view kUnsafeReason = "不安全的路径(绝对路径或含 ..),已拒绝导入";

LocalKbError io_error(std::string detail) { return LocalKbError::of(LocalKbError::Kind::Io, std::move(detail)); }
LocalKbError zip_error(std::string detail) { return io_error("zip 错误: " + detail); }
LocalKbError json_error(std::string detail) { return LocalKbError::of(LocalKbError::Kind::Json, std::move(detail)); }

// The string libzip returns belongs to the error object, so it is copied before zip_error_fini
// releases it. The error cannot be used after this call.
std::string zip_error_text(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

// The package is built in memory and written in one replace once it is whole;
// a part named twice keeps the later bytes.
class PackageZipWriter {
public:
    std::expected<void, LocalKbError> open() { return wrap(zip_.open()); }
    std::expected<void, LocalKbError> add(const std::string& name, std::string bytes) {
        return wrap(zip_.add(name, std::move(bytes)));
    }
    std::expected<std::string, LocalKbError> finish() {
        auto bytes = zip_.finish();
        if (!bytes) return std::unexpected(zip_error(bytes.error()));
        return std::move(*bytes);
    }

private:
    static std::expected<void, LocalKbError> wrap(std::expected<void, std::string> r) {
        if (!r) return std::unexpected(zip_error(r.error()));
        return {};
    }
    core::MemoryZipWriter zip_{core::MemoryZipWriter::SameName::Replace};
};

class ZipReader {
public:
    static std::expected<ZipReader, LocalKbError> open(const fs::path& path) {
        int code = 0;
        zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
        if (archive == nullptr) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            return std::unexpected(zip_error(zip_error_text(&error)));
        }
        return ZipReader(archive);
    }
    // Emptying the source keeps its destructor from discarding the handle the new reader now
    // holds; open() relies on this when it returns the reader inside an expected.
    ZipReader(ZipReader&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}
    ~ZipReader() {
        if (archive_ != nullptr) zip_discard(archive_);
    }
    // The entry's bytes, or the archive's error text.
    std::expected<std::string, std::string> read(const std::string& name) const {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat(archive_, name.c_str(), ZIP_FL_ENC_GUESS, &st) != 0) return std::unexpected(std::string(zip_strerror(archive_)));
        zip_file_t* file = zip_fopen(archive_, name.c_str(), 0);
        if (file == nullptr) return std::unexpected(std::string(zip_strerror(archive_)));
        std::string out;
        char chunk[64 * 1024];
        // zip_fread gives the count read, 0 at the end and a negative number on failure. The sign
        // is tested before the cast, since -1 as a size_t would ask append for a huge length. An
        // empty entry yields an empty string, not an error.
        for (zip_int64_t n; (n = zip_fread(file, chunk, sizeof chunk)) != 0;) {
            if (n < 0) {
                std::string text = zip_file_strerror(file);
                zip_fclose(file);
                return std::unexpected(text);
            }
            out.append(chunk, static_cast<std::size_t>(n));
        }
        zip_fclose(file);
        return out;
    }

private:
    explicit ZipReader(zip_t* archive) : archive_(archive) {}
    zip_t* archive_;
};

// Empty, absolute, or a component other than a plain name or ".": refused.
// On Linux "\" reads as "/".
bool is_safe_package_path(std::string_view path) {
    const std::string p = core::replace_every(path, "\\", "/");
    if (p.empty() || p.front() == '/') return false;
    std::size_t start = 0;
    bool any_name = false;
    // Takes one component per turn, the last one ending at p.size(). For "./fine/ok.md", 12
    // characters long, "." is passed over, "fine" and "ok.md" are names, and start becomes 13,
    // which ends the loop.
    while (start <= p.size()) {
        const std::size_t slash = std::min(p.find('/', start), p.size());
        const std::string_view part(p.data() + start, slash - start);
        if (part != "." && !part.empty()) {
            if (!is_safe_kb_path_component(part)) return false;
            any_name = true;
        } else if (part.empty() && slash != p.size()) {
            return false;  // "a//b"
        }
        start = slash + 1;
    }
    // A path with no real name in it, such as "." or "./", points at no file and is refused here.
    return any_name;
}

// Checks presence only, not types, and stops at the first absent name, so the order of `names`
// decides which one is reported. A manifest holding just exported_at gives "missing field
// `exporter_version`". `what` appears only when the value is no object at all.
std::expected<void, LocalKbError> require_members(const Json& object, std::initializer_list<const char*> names,
                                                  std::string_view what) {
    if (!object.is_object()) return std::unexpected(json_error(fmt::format("invalid type: expected struct {}", what)));
    for (const char* name : names) {
        if (!object.contains(name)) return std::unexpected(json_error(fmt::format("missing field `{}`", name)));
    }
    return {};
}

// All six members, each item with its five; nothing else is taken from it.
std::expected<void, LocalKbError> validate_manifest(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected(json_error(parsed.error().text()));
    QM_TRY(require_members(*parsed, {"exported_at", "exporter_version", "yuandian_cache_only", "total_items",
                                     "total_size_bytes", "items"},
                           "Manifest"));
    const Json& m = *parsed;
    // Reads members by name without asking whether they exist, so it has to follow the presence
    // check. The two totals must be unsigned integers: -1 or 2.5 is refused.
    if (!m["exported_at"].is_string() || !m["exporter_version"].is_string() || !m["yuandian_cache_only"].is_boolean() ||
        !m["total_items"].is_number_unsigned() || !m["total_size_bytes"].is_number_unsigned() || !m["items"].is_array()) {
        return std::unexpected(json_error("invalid type: manifest member"));
    }
    // Items are checked for their keys, not for value types. The manifest only decides whether the
    // package is accepted; what gets imported comes from the packed index.json.
    for (const Json& item : m["items"]) {
        QM_TRY(require_members(item, {"path", "cached_at", "size_bytes", "query_type", "summary"}, "ManifestItem"));
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------- records

Json KbZipExportResult::to_json() const {
    Json out = Json::object();
    out["output_path"] = output_path;
    out["total_items"] = total_items;
    out["total_size_bytes"] = total_size_bytes;
    return out;
}

// The key names here are the ones validate_manifest demands, so a rename on one side alone makes
// the import refuse packages from this export.
Json KbShareManifest::to_json() const {
    Json list = Json::array();
    for (const auto& i : items) {
        Json item = Json::object();
        item["path"] = i.path;
        item["cached_at"] = i.cached_at;
        item["size_bytes"] = i.size_bytes;
        item["query_type"] = i.query_type;
        item["summary"] = i.summary;
        list.push_back(std::move(item));
    }
    Json out = Json::object();
    out["exported_at"] = exported_at;
    out["exporter_version"] = exporter_version;
    out["yuandian_cache_only"] = yuandian_cache_only;
    out["total_items"] = total_items;
    out["total_size_bytes"] = total_size_bytes;
    out["items"] = std::move(list);
    return out;
}

Json KbZipImportResult::to_json() const {
    Json list = Json::array();
    for (const auto& c : conflicts) {
        Json item = Json::object();
        item["path"] = c.path;
        item["action"] = c.action;
        item["reason"] = c.reason;
        list.push_back(std::move(item));
    }
    Json out = Json::object();
    out["total_in_zip"] = total_in_zip;
    out["added"] = added;
    out["skipped"] = skipped;
    out["overwritten"] = overwritten;
    out["failed"] = failed;
    out["conflicts"] = std::move(list);
    return out;
}

std::string format_export_time(core::SystemTime t) { return core::format_rfc3339_local(t, core::Rfc3339Digits::Seconds); }

std::string render_kb_share_readme(const KbShareManifest& m) {
    return fmt::format(
        "# QuillMark 法律知识库共享包\n\n- 导出时间:{}\n- 导出版本:QuillMark {}\n- 条目数量:{}\n- 总大小:{} 字节\n\n"
        "## 包含\n\n元典 API 缓存(法规 / 案例 / 企业风险等公开数据)。\n\n## 不含\n\n- 个人案件资料\n- 用户笔记\n- 客户信息\n\n"
        "## 导入方式\n\n在 QuillMark 工具页打开「导入共享包」，选择本 zip。\n",
        m.exported_at, m.exporter_version, m.total_items, m.total_size_bytes);
}

// ---------------------------------------------------------------- export

std::expected<KbZipExportResult, LocalKbError> export_kb_share_package(const KbLayout& layout,
                                                                       const KbZipExportOptions& options,
                                                                       const core::Clock& clock) {
    if (!options.yuandian_cache_only) return std::unexpected(io_error("第一版只支持 yuandian_cache_only=true"));
    std::error_code ec;
    if (const fs::path parent = options.output_path.parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(LocalKbError::io(ec.value()));
    }
    // Without an index file the export still succeeds: "{}" is packed, the loop below has nothing
    // to visit and the totals stay 0.
    std::string raw_index = "{}";
    CacheIndex index;
    struct stat st {};
    if (::stat(layout.index_path.c_str(), &st) == 0) {
        auto text = core::read_file(layout.index_path);
        if (!text) return std::unexpected(io_error(text.error().text()));
        index = QM_TRY(parse_yuandian_cache_index(*text));
        // The packed index is the file's own text, moved only after it was parsed. It therefore
        // still lists entries the loop leaves out, and an import that goes for one of them records
        // it as failed.
        raw_index = std::move(*text);
    }
    PackageZipWriter zip;
    QM_TRY(zip.open());
    QM_TRY(zip.add(std::string(kPackagePrefix) + "index.json", std::move(raw_index)));
    KbShareManifest manifest;
    for (const auto& [key, entry] : index) {
        const std::string relative = fmt::format("{}/{}", kCacheFolder, entry.path);
        const auto file = resolve_kb_relative_path(layout.root, relative);
        // A listed path that leaves the cache is never packed: the package
        // would carry a name that climbs out of any folder it is unpacked in.
        if (!file || !is_safe_package_path(entry.path)) {
            base::append_diagnostic_log_line(fmt::format(
                "[kb-share] stage=export reason=unsafe_cache_path action=skip query_ref={} query_type_ref={}",
                base::redacted_ref(key), base::redacted_ref(entry.query_type)));
            continue;
        }
        // A listed file that is gone costs just its own entry, whereas one that exists but cannot
        // be read ends the whole export below.
        if (::stat(file->c_str(), &st) != 0) {
            base::append_diagnostic_log_line(fmt::format(
                "[kb-share] stage=export reason=missing_cache_entry action=skip query_ref={} query_type_ref={}",
                base::redacted_ref(key), base::redacted_ref(entry.query_type)));
            continue;
        }
        auto bytes = core::read_file(*file);
        if (!bytes) return std::unexpected(io_error(bytes.error().text()));
        // Taken before the bytes are moved into the package, and counted uncompressed: two files
        // of 12 and 18 bytes give a total_size_bytes of 30.
        const std::uint64_t size = bytes->size();
        const std::string name = std::string(kPackagePrefix) + core::replace_every(entry.path, "\\", "/");
        QM_TRY(zip.add(name, std::move(*bytes)));
        manifest.items.push_back(KbShareManifestItem{name, entry.cached_at, size, entry.query_type, entry.summary});
        manifest.total_size_bytes += size;
    }
    manifest.exported_at = format_export_time(clock.now());
    manifest.exporter_version = options.exporter_version;
    manifest.yuandian_cache_only = true;
    manifest.total_items = manifest.items.size();
    QM_TRY(zip.add("manifest.json", core::to_json_text_pretty(manifest.to_json())));
    if (options.include_readme) QM_TRY(zip.add("README.md", render_kb_share_readme(manifest)));
    const std::string package = QM_TRY(zip.finish());
    // The old package keeps its name until the new one is whole.
    if (auto written = core::atomic_replace_file(options.output_path, package, core::user_file_mode()); !written)
        return std::unexpected(io_error(written.error().text()));
    return KbZipExportResult{options.output_path.string(), manifest.total_items, manifest.total_size_bytes};
}

// ---------------------------------------------------------------- import

std::optional<KbZipConflictPolicy> parse_kb_zip_conflict_policy(std::string_view text) {
    if (text == "skip") return KbZipConflictPolicy::Skip;
    if (text == "overwrite_older") return KbZipConflictPolicy::OverwriteOlder;
    if (text == "always_overwrite") return KbZipConflictPolicy::AlwaysOverwrite;
    return std::nullopt;
}

// Faults of the whole package return an error before any cache file is written. After that a bad
// entry is only recorded, so a successful return can still carry failed entries.
std::expected<KbZipImportResult, LocalKbError> import_kb_share_package(const KbLayout& layout, const fs::path& zip_path,
                                                                       KbZipConflictPolicy policy,
                                                                       const KbZipImportOptions& options) {
    const ZipReader zip = QM_TRY(ZipReader::open(zip_path));
    auto manifest = zip.read("manifest.json");
    if (!manifest) return std::unexpected(LocalKbError::of(LocalKbError::Kind::Other, "zip 缺 manifest.json: " + manifest.error()));
    QM_TRY(validate_manifest(*manifest));
    auto packed_index = zip.read(std::string(kPackagePrefix) + "index.json");
    if (!packed_index) {
        return std::unexpected(
            LocalKbError::of(LocalKbError::Kind::Other, "zip 缺 yuandian-cache/index.json: " + packed_index.error()));
    }
    const CacheIndex incoming = QM_TRY(parse_yuandian_cache_index(*packed_index));

    // One holder of the cache at a time: a cache write running beside the
    // import is neither lost in the merged index nor torn by it.
    auto guard = yuandian_cache_lock().lock_ignoring_poison();
    // Loaded with the lock held, and the guard lives until the function returns. An index read
    // earlier could miss an entry another writer adds in between, and saving the merge would drop
    // it.
    CacheIndex local = QM_TRY(load_yuandian_cache_index(layout));
    KbZipImportResult result;
    // Each entry ends in exactly one of added, skipped, overwritten or failed, so the four add up
    // to total_in_zip.
    result.total_in_zip = incoming.size();
    const auto fail = [&](const std::string& path, std::string reason) {
        result.conflicts.push_back({path, "fail", std::move(reason)});
        ++result.failed;
    };
    for (const auto& [key, entry] : incoming) {
        // Comes before the policy, so a path that leaves the cache is a failure even when its key
        // exists locally and would be skipped.
        if (!is_safe_package_path(entry.path)) {
            fail(entry.path, std::string(kUnsafeReason));
            continue;
        }
        std::optional<std::string> overwrite_reason;
        if (const auto it = local.find(key); it != local.end()) {
            if (policy == KbZipConflictPolicy::Skip) {
                result.conflicts.push_back({entry.path, "skip", "已存在(Skip 策略)"});
                ++result.skipped;
                continue;
            }
            // Compares the stamps as text, which follows time order while both use one fixed-width
            // form from year down to second: "2026-02-01 00:00:00" beats "2026-01-01 00:00:00".
            // Equal stamps keep the local copy.
            if (policy == KbZipConflictPolicy::OverwriteOlder && !(entry.cached_at > it->second.cached_at)) {
                result.conflicts.push_back({entry.path, "skip", "现有更新或相同(OverwriteOlder)"});
                ++result.skipped;
                continue;
            }
            // Set only when the key exists already, so below it also tells an overwrite from an
            // addition. It is recorded only after the write succeeds.
            overwrite_reason = policy == KbZipConflictPolicy::OverwriteOlder ? "incoming 更新" : "AlwaysOverwrite";
        }
        auto bytes = zip.read(std::string(kPackagePrefix) + entry.path);
        if (!bytes) {
            fail(entry.path, "zip 读失败: " + bytes.error());
            continue;
        }
        const std::string relative = normalize_kb_relative_path(fmt::format("{}/{}", kCacheFolder, entry.path));
        // The cache folder in front means there is a slash to split at:
        // raw/yuandian-cache/sub/a.md gives the folder raw/yuandian-cache/sub and the name a.md.
        const std::size_t slash = relative.rfind('/');
        const std::string folder = relative.substr(0, slash);
        const std::string name = relative.substr(slash + 1);
        // The folders are made without passing a link, so a link planted in
        // the cache cannot carry the write anywhere else.
        auto parent = resolve_kb_path_canonical(layout.root, folder);
        if (!parent) {
            if (parent.error().kind == LocalKbError::Kind::PathEscape) {
                fail(entry.path, std::string(kUnsafeReason));
            } else {
                fail(entry.path, "建父目录失败: " + parent.error().text());
            }
            continue;
        }
        const fs::path target = *parent / name;
        struct stat st {};
        // The resolve above covers the folders, not the last name. lstat looks at that name
        // itself, so a link is seen even when its target does not exist.
        if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            fail(entry.path, std::string(kUnsafeReason));
            continue;
        }
        if (auto written = core::atomic_replace_file(target, *bytes, 0644); !written) {
            fail(entry.path, "写文件失败: " + written.error().text());
            continue;
        }
        // Updated only once the bytes are in place, so the merged index takes in no entry whose
        // write failed.
        local[key] = entry;
        if (overwrite_reason) {
            result.conflicts.push_back({entry.path, "overwrite", *overwrite_reason});
            ++result.overwritten;
        } else {
            ++result.added;
        }
    }
    // Written once, after all the files. If the import stops before this point the old index stays
    // whole, and files already written wait beside it until a later import writes them again and
    // lists them.
    QM_TRY(write_cache_index_json(layout, local, options.before_index_rename));
    return result;
}

// ---------------------------------------------------------------- commands

namespace {

// The configured knowledge base with its cache folder made (never through a link).
std::optional<KbLayout> share_layout() {
    auto layout = resolve_configured_kb_layout();
    if (!layout) return std::nullopt;
    // A cache folder that cannot be made gives the same empty result as a missing configuration,
    // so both reach the page as the "not enabled" text.
    if (!resolve_kb_path_canonical(layout->root, kCacheFolder)) return std::nullopt;
    return layout;
}

}  // namespace

std::expected<Json, std::string> export_kb_to_zip(std::string_view output_path) {
    telemetry::count_feature_if_started(telemetry::FeatureKey::KbShare);
    const auto layout = share_layout();
    if (!layout) return std::unexpected(std::string("本地知识库未启用,无法导出"));
    KbZipExportOptions options;
    options.output_path = fs::path(std::string(output_path));
    options.yuandian_cache_only = true;
    options.include_readme = true;
    options.exporter_version = std::string(base::kQuillMarkVersion);
    auto done = export_kb_share_package(*layout, options);
    if (!done) return std::unexpected(done.error().text());
    done->output_path = std::string(output_path);
    return done->to_json();
}

std::expected<Json, std::string> import_kb_from_zip(std::string_view zip_path, std::string_view on_conflict) {
    telemetry::count_feature_if_started(telemetry::FeatureKey::KbShare);
    const auto layout = share_layout();
    if (!layout) return std::unexpected(std::string("本地知识库未启用,无法导入"));
    // Checked after the knowledge base and before the ZIP is opened, so a wrong word such as
    // "Skip" is reported even if the file does not exist.
    const auto policy = parse_kb_zip_conflict_policy(on_conflict);
    if (!policy) return std::unexpected("未知冲突策略: " + std::string(on_conflict));
    auto done = import_kb_share_package(*layout, fs::path(std::string(zip_path)), *policy);
    if (!done) return std::unexpected(done.error().text());
    return done->to_json();
}

}  // namespace qm::local_kb
