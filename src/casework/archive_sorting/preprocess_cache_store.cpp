/*
 * Stores and reads cache records as files in one folder per case under a common root, with the key
 * and a suffix for the record kind as the file name. Both public writers check the record first,
 * then hand its bytes to write_entry_bytes, which builds the path, takes the process-wide lock,
 * measures the case folder and the root, and replaces the file. A full cache refuses the write; no
 * older entry is removed to make room. Reading takes no lock and applies the same entry size
 * limit. Failures come back as display texts chosen by record kind or by the place that failed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <system_error>

#include "casework/archive_sorting/archive_sorting.h"
#include "foundation/core/fs.h"
#include "foundation/core/json_member.h"
#include "foundation/core/sync.h"
#include "foundation/core/utf8.h"

namespace qm::archive_sorting {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<std::string>;

// The file suffix and the failure texts of one record kind. The tables below fill it by position,
// so a new member must be inserted at the same place in each of them.
struct KindTexts {
    const char *suffix, *key, *version, *sources, *spans, *case_mismatch, *serialise, *too_big, *interrupted,
        *mkdir, *not_dir, *case_full, *root_full, *create, *write, *commit;
};

// The tables are static, so the returned reference stays valid. Checkpoints and image groups leave
// the source and span texts empty because those limits are tested for suggestions alone.
const KindTexts& texts(CacheEntryKind kind) {
    static const KindTexts checkpoint{".checkpoint.json", "检查点键无效。", "检查点规则版本不一致，未写入。", "", "",
                                      "检查点案件不一致，未写入。", "检查点无法序列化。", "检查点条目超限，未写入。",
                                      "检查点写入被中断。", "检查点目录无法创建。", "检查点目录不是普通目录，未写入。",
                                      "本案检查点已满，本次未写入。", "检查点总量已满，本次未写入。", "检查点无法写入。",
                                      "检查点写入失败。", "检查点提交失败。"};
    static const KindTexts groups{".image-groups.json", "图片分组缓存键无效。", "图片分组规则版本不一致，未写入。", "",
                                  "", "图片分组案件不一致，未写入。", "图片分组无法序列化。", "图片分组条目超限，未写入。",
                                  "图片分组写入被中断。", "图片分组目录无法创建。", "图片分组目录不是普通目录，未写入。",
                                  "本案缓存已满，图片分组未写入。", "缓存总量已满，图片分组未写入。", "图片分组无法写入。",
                                  "图片分组写入失败。", "图片分组提交失败。"};
    static const KindTexts suggestions{".json", "建议缓存键无效。", "建议缓存规则版本不一致，未写入。",
                                       "建议缓存来源数超限，未写入。", "建议缓存页段数超限，未写入。",
                                       "建议缓存案件不一致，未写入。", "建议缓存无法序列化。", "建议缓存条目超限，未写入。",
                                       "建议缓存写入被中断。", "建议缓存目录无法创建。", "建议缓存目录不是普通目录，未写入。",
                                       "本案建议缓存已满，本次未写入。", "建议缓存总量已满，本次未写入。", "建议缓存无法写入。",
                                       "建议缓存写入失败。", "建议缓存提交失败。"};
    switch (kind) {
        case CacheEntryKind::Checkpoint: return checkpoint;
        case CacheEntryKind::ImageGroups: return groups;
        case CacheEntryKind::Suggestions: return suggestions;
    }
    return suggestions;
}

constexpr std::string_view kBadCaseId = "案件标识无效，无法使用建议缓存。";

// One lock for every writer of the process; a writer that failed while
// holding it leaves it broken.
core::PoisonableMutex<int>& write_lock() {
    // Allocated once and not deleted, so the lock still exists while other static objects are
    // being destroyed at exit.
    static auto* lock = new core::PoisonableMutex<int>();
    return *lock;
}

// Accepts exactly 64 hex digits in either case, the length of a SHA-256 digest in hex. A key
// therefore adds no slash or dot to the file name.
bool valid_key(std::string_view key) {
    return key.size() == 64 && key.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares before adding because an unsigned sum would wrap to a small number and slip under a
    // size limit. With b = 5, any a above the maximum minus 5 yields the maximum.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

fs::path preprocess_cache_root(const fs::path& v5_dir) { return v5_dir / "archive-preprocess-cache"; }

std::expected<fs::path, std::string> preprocess_cache_case_dir(const fs::path& v5_dir, std::string_view case_id) {
    // The blank test is needed for the empty id: the character loop would pass it, and the result
    // would be the cache root itself. The length is counted in bytes, and 64 is still accepted.
    if (core::is_blank(case_id) || case_id.size() > 64) return Failure(std::string(kBadCaseId));
    for (char c : case_id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return Failure(std::string(kBadCaseId));
    }
    return preprocess_cache_root(v5_dir) / std::string(case_id);
}

std::expected<fs::path, std::string> preprocess_cache_entry_path(const fs::path& v5_dir, std::string_view case_id,
                                                                 std::string_view key, CacheEntryKind kind) {
    // The key is checked before the case id, so when both are bad the caller gets the text about
    // the key.
    if (!valid_key(key)) return Failure(std::string(texts(kind).key));
    auto dir = preprocess_cache_case_dir(v5_dir, case_id);
    if (!dir) return Failure(dir.error());
    return *dir / (std::string(key) + texts(kind).suffix);
}

namespace {

// Calls `entry` with the name and the link-unfollowed metadata of every
// entry of `dir` (none of "." and ".."; the metadata is empty when it
// cannot be read) until it returns false. False when the folder cannot be
// listed.
template <typename Entry>
bool list_folder(const fs::path& dir, Entry&& entry) {
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return false;
    // The descriptor belongs to the folder stream and is closed with it, so it must not be closed
    // separately.
    const int fd = ::dirfd(folder);
    while (const dirent* e = ::readdir(folder)) {
        // Points into the directory entry, which the next readdir may overwrite; a callback that
        // keeps the name must copy it.
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        struct stat st{};
        const bool known = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        // Stopping early still ends in true, since the folder could be listed. A callback that
        // stops because of a problem has to record that itself, as total_bytes does.
        if (!entry(name, known ? &st : nullptr)) break;
    }
    ::closedir(folder);
    return true;
}

}  // namespace

std::uint64_t case_cache_bytes(const fs::path& case_dir) {
    std::uint64_t total = 0;
    list_folder(case_dir, [&](std::string_view, const struct stat* st) {
        // Counts regular files directly inside the folder. Links, subfolders and entries without
        // metadata add nothing, and a folder that cannot be listed, such as one not created yet,
        // gives zero.
        if (st && S_ISREG(st->st_mode)) total = saturating_add(total, static_cast<std::uint64_t>(st->st_size));
        return true;
    });
    return total;
}

namespace {

// The root's total; the folder `known_dir` is counted as `known_bytes`
// instead of being listed again.
std::expected<std::uint64_t, std::string> total_bytes(const fs::path& cache_root, const fs::path* known_dir,
                                                      std::uint64_t known_bytes) {
    struct stat root_st{};
    // A root that does not exist yet holds nothing. Other lstat failures go on to the listing,
    // which reports them if the root cannot be opened.
    if (::lstat(cache_root.c_str(), &root_st) != 0 && errno == ENOENT) return 0;
    std::uint64_t total = 0;
    std::optional<std::string> failure;
    const bool listed = list_folder(cache_root, [&](std::string_view name, const struct stat* st) {
        // Here an entry without metadata ends the count with a failure, unlike in
        // case_cache_bytes, because the root's total would be incomplete.
        if (!st) {
            failure = "缓存总量无法统计。";
            return false;
        }
        // One link directly under the root fails the whole count, and with it writes for every
        // case, not just the one the link is named after.
        if (S_ISLNK(st->st_mode)) {
            failure = "缓存目录里有符号链接，未写入。";
            return false;
        }
        if (S_ISREG(st->st_mode)) total = saturating_add(total, static_cast<std::uint64_t>(st->st_size));
        if (S_ISDIR(st->st_mode)) {
            const fs::path sub = cache_root / std::string(name);
            // Compares paths as spelled, so known_dir must be built from the same cache_root;
            // otherwise the folder is simply listed again.
            const bool known = known_dir && sub == *known_dir;
            total = saturating_add(total, known ? known_bytes : case_cache_bytes(sub));
        }
        return true;
    });
    if (!listed) return Failure(std::string("缓存总量无法统计。"));
    if (failure) return Failure(*failure);
    return total;
}

}  // namespace

// With no known folder, each case folder is listed afresh.
std::expected<std::uint64_t, std::string> preprocess_cache_total_bytes(const fs::path& cache_root) {
    return total_bytes(cache_root, nullptr, 0);
}

namespace {
// Declared ahead because the public writers below call it before its definition.
std::expected<void, std::string> write_entry_bytes(const fs::path& v5_dir, std::string_view case_id,
                                                   std::string_view key, CacheEntryKind kind,
                                                   const std::string& record_case_id, const std::string& bytes,
                                                   const std::function<void()>& before_rename);
}  // namespace

std::expected<void, std::string> write_preprocess_cache_entry(const fs::path& v5_dir, std::string_view case_id,
                                                              std::string_view key, CacheEntryKind kind,
                                                              const core::Json& record,
                                                              const std::function<void()>& before_rename) {
    // Checks run from version to source and span counts, then case id, then serialising. For
    // suggestions the case id is compared later, in write_entry_bytes, so an oversized record or a
    // bad key is reported before a foreign case.
    const KindTexts& t = texts(kind);
    if (!record.is_object() || core::json_text_member_or(record, "ruleVersion") != kPreprocessCacheRuleVersion)
        return Failure(t.version);
    const bool suggestions = kind == CacheEntryKind::Suggestions;
    if (suggestions) {
        const auto sources = record.find("sources");
        // A record whose "sources" is absent or not an array passes; the limits apply only where
        // there is something to count.
        if (sources != record.end() && sources->is_array()) {
            if (sources->size() > kMaxCachedSources) return Failure(t.sources);
            for (const core::Json& s : *sources) {
                const auto spans = s.is_object() ? s.find("spans") : s.end();
                if (s.is_object() && spans != s.end() && spans->is_array() && spans->size() > kMaxCachedSpansPerSource) {
                    return Failure(t.spans);
                }
            }
        }
    }
    if (!suggestions && core::json_text_member_or(record, "caseId") != case_id) return Failure(t.case_mismatch);
    std::string bytes;
    // dump() signals failure by throwing; catching it here keeps failures in the returned value,
    // like the other checks.
    try {
        bytes = record.dump();
    } catch (const std::exception&) {
        return Failure(t.serialise);
    }
    return write_entry_bytes(v5_dir, case_id, key, kind,
                             suggestions ? core::json_text_member_or(record, "caseId") : std::string(case_id), bytes,
                             before_rename);
}

std::expected<void, std::string> write_preprocess_cache_record_text(const fs::path& v5_dir, std::string_view case_id,
                                                                    std::string_view key, CacheEntryKind kind,
                                                                    std::string_view rule_version,
                                                                    std::string_view record_case_id, std::string bytes,
                                                                    const std::function<void()>& before_rename) {
    // Takes text that is already serialised and does not parse it, so the version and case id
    // arguments must describe what the text really holds. Suggestions are refused because their
    // source and span limits are checked on a parsed record.
    const KindTexts& t = texts(kind);
    if (rule_version != kPreprocessCacheRuleVersion) return Failure(t.version);
    if (kind == CacheEntryKind::Suggestions) return Failure(t.serialise);
    if (record_case_id != case_id) return Failure(t.case_mismatch);
    return write_entry_bytes(v5_dir, case_id, key, kind, std::string(record_case_id), bytes, before_rename);
}

namespace {

std::expected<void, std::string> write_entry_bytes(const fs::path& v5_dir, std::string_view case_id,
                                                   std::string_view key, CacheEntryKind kind,
                                                   const std::string& record_case_id, const std::string& bytes,
                                                   const std::function<void()>& before_rename) {
    const KindTexts& t = texts(kind);
    const bool suggestions = kind == CacheEntryKind::Suggestions;
    if (bytes.size() > kMaxCacheEntryBytes) return Failure(t.too_big);
    auto entry = preprocess_cache_entry_path(v5_dir, case_id, key, kind);
    if (!entry) return Failure(entry.error());
    // Other kinds were already compared by the calling writer, so this is the suggestions' turn,
    // before a folder is created.
    if (suggestions && record_case_id != case_id) return Failure(t.case_mismatch);
    const fs::path case_dir = entry->parent_path();

    // Held until return, from measuring through replacing. Without it two threads could count the
    // same free room and together pass the limit.
    auto locked = write_lock().lock();
    if (!locked) return Failure(t.interrupted);
    // Every batch of a run writes here: a case folder that already stands as
    // a real folder needs neither creating nor a second look.
    struct stat dir_st{};
    if (::lstat(case_dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) {
        std::error_code ec;
        fs::create_directories(case_dir, ec);
        if (ec) return Failure(t.mkdir);
        // create_directories is content with a link that leads to a folder, so the path is looked
        // at again without following links.
        if (::lstat(case_dir.c_str(), &dir_st) == 0 && (S_ISLNK(dir_st.st_mode) || !S_ISDIR(dir_st.st_mode))) {
            return Failure(t.not_dir);
        }
    }
    // Size of the entry about to be replaced; it stays zero for a new key.
    std::uint64_t old_size = 0;
    if (struct stat old{}; ::lstat(entry->c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        old_size = static_cast<std::uint64_t>(old.st_size);
    }
    // Returns the held bytes without the old entry, that is, what remains beside the new one. It
    // stops at zero because the unsigned subtraction would wrap.
    auto growth = [&](std::uint64_t held) { return held > old_size ? held - old_size : 0; };
    const std::uint64_t size = bytes.size();
    const std::uint64_t case_bytes = case_cache_bytes(case_dir);
    // With 8 MiB (8,388,608 bytes) held, rewriting a 524,288-byte entry as 500,000 bytes gives
    // 500,000 + 7,864,320 = 8,364,320, which fits. The same folder refuses a new key.
    if (size + growth(case_bytes) > kMaxCaseCacheBytes) return Failure(t.case_full);
    // Passes on the case total just measured, so this folder is not listed twice.
    auto root_bytes = total_bytes(preprocess_cache_root(v5_dir), &case_dir, case_bytes);
    if (!root_bytes) return Failure(root_bytes.error());
    if (saturating_add(size, growth(*root_bytes)) > kMaxCacheRootBytes) return Failure(t.root_full);
    auto written = core::atomic_replace_file_by_steps(*entry, bytes, 0600, before_rename);
    if (!written) {
        // Translates the step that failed into the kind's text; writing and syncing the temporary
        // file share one.
        switch (written.error().step) {
            case core::AtomicWriteStep::create_temp: return Failure(t.create);
            case core::AtomicWriteStep::write_temp:
            case core::AtomicWriteStep::sync_temp: return Failure(t.write);
            case core::AtomicWriteStep::replace: return Failure(t.commit);
        }
    }
    return {};
}

}  // namespace

// Has three outcomes: no file is a success holding nullopt, a readable entry is its bytes, and the
// rest is an error text. Callers must test both layers before using the bytes.
std::expected<std::optional<std::string>, std::string> read_preprocess_cache_file(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return Failure(std::string("建议缓存不可读。"));
    }
    // lstat describes the link itself, so a link is refused even when it points at a good entry.
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return Failure(std::string("建议缓存条目不是普通文件，已忽略。"));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxCacheEntryBytes) return Failure(std::string("建议缓存条目超限，已忽略。"));
    // Asks for one byte more than allowed, so a file that grew after lstat shows up as too long
    // instead of being cut at the limit and taken for a whole entry.
    auto bytes = core::read_file_prefix(path, kMaxCacheEntryBytes + 1);
    if (!bytes) return Failure(std::string("建议缓存不可读。"));
    if (bytes->size() > kMaxCacheEntryBytes) return Failure(std::string("建议缓存条目超限，已忽略。"));
    return std::optional<std::string>(std::move(*bytes));
}

}  // namespace qm::archive_sorting
