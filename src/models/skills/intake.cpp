/*
 * Unpacks a skill ZIP held in memory into a new quarantine folder and reports its files, sizes and
 * hashes. The sizes the archive declares are checked first, before anything is written; then each
 * file entry is checked by name and type, read under a cap and written. Since declared sizes can
 * be false, the limits on file size and total size are applied again to the bytes actually read. A
 * failure at any point while unpacking removes the whole folder, so a caller gets either a
 * complete staging or an error.
 */
#include "models/skills/intake.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;
using Kind = SkillLibraryError::Kind;

// Compares against max - b because a + b itself could wrap. With a at the maximum and b = 1 the
// result stays at the maximum, so huge declared sizes cannot wrap to a small total and slip under
// a limit.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_directory_name(std::string_view name) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

SkillLibraryError unsafe(std::string detail) { return skill_error(Kind::UnsafeArchiveEntry, std::move(detail)); }
SkillLibraryError limit(std::string_view name) { return skill_error(Kind::LimitExceeded, std::string(name)); }
SkillLibraryError invalid_archive(std::string text) { return skill_error(Kind::InvalidArchive, std::move(text)); }

// Discards instead of closing, as the archive is only read and there are no changes to write back.
struct ZipCloser {
    void operator()(zip_t* z) const {
        if (z != nullptr) zip_discard(z);
    }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// The source refers to the caller's bytes without copying or freeing them, so they must stay alive
// as long as the returned handle.
SkillResult<ZipHandle> open_archive(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(invalid_archive(text));
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        // A failed open leaves the source with the caller, so it is freed here. After a successful
        // open the archive owns it and must be the only one to free it.
        zip_source_free(source);
        return std::unexpected(invalid_archive(text));
    }
    zip_error_fini(&error);
    return ZipHandle(archive);
}

// The library's own safe-name test: absolute, NUL-bearing or climbing names.
bool zip_name_is_safe(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    if (name.starts_with('/') || name.starts_with('\\')) return false;
    // Counts how deep the path is below its start. "a/../../b" goes 1, 0, -1 and is refused;
    // "a/../b" never drops below 0 and passes here, but entry_segments refuses it for its "..".
    int depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view seg = name.substr(start, end - start);
        if (seg == "..") {
            if (--depth < 0) return false;
        } else if (!seg.empty() && seg != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

// Windows reserves these names whatever their case or extension, so only the part before the first
// dot is compared, in lower case. "COM1.md" is reserved; "com0" and "com10" are not.
bool is_reserved_device(std::string_view segment) {
    std::string stem(segment.substr(0, segment.find('.')));
    for (char& c : stem) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    static const std::array<std::string_view, 4> plain{"con", "prn", "aux", "nul"};
    if (std::ranges::find(plain, stem) != plain.end()) return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
           stem[3] <= '9';
}

// The entry name's segments, or the rule it breaks.
SkillResult<std::vector<std::string>> entry_segments(const std::string& name, const SkillArchiveLimits& limits) {
    if (!zip_name_is_safe(name)) return std::unexpected(unsafe("zip 判定为不安全路径：" + name));
    if (name.empty() || name.size() > limits.max_path_bytes) return std::unexpected(unsafe("路径长度非法：" + name));
    if (name.starts_with('/') || name.starts_with('\\') || name.find('\\') != std::string::npos)
        return std::unexpected(unsafe("绝对路径或反斜杠分隔：" + name));
    // Catches "C:/x" as well as the drive-relative "C:x".
    if (name.size() >= 2 && name[1] == ':') return std::unexpected(unsafe("带盘符的路径：" + name));
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return std::unexpected(unsafe("路径含控制字符"));
    // Empty segments are dropped, so "a//b" yields a and b. Callers must use the segments, not the
    // raw name, as the entry's path.
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (end > start) segments.emplace_back(name.substr(start, end - start));
        start = end + 1;
    }
    if (segments.empty() || segments.size() > limits.max_path_depth)
        return std::unexpected(unsafe("路径层级非法：" + name));
    for (const auto& seg : segments) {
        if (seg == "." || seg == "..") return std::unexpected(unsafe("路径穿越：" + name));
        if (seg.starts_with('.')) return std::unexpected(unsafe("隐藏文件：" + name));
        // Windows drops trailing dots and spaces, so "a.txt." could land on the same file as
        // "a.txt".
        if (seg.ends_with(' ') || seg.ends_with('.')) return std::unexpected(unsafe("Windows 非法结尾：" + name));
        if (is_reserved_device(seg)) return std::unexpected(unsafe("Windows 保留设备名：" + name));
    }
    return segments;
}

// Compares whole path elements, so "q/xy" is not inside "q/x". The last condition covers a root
// with a trailing slash, whose final element is empty. The test is purely lexical and does not
// resolve symbolic links.
bool inside(const fs::path& root, const fs::path& target) {
    auto r = root.lexically_normal();
    auto t = target.lexically_normal();
    auto [ri, ti] = std::mismatch(r.begin(), r.end(), t.begin(), t.end());
    return ri == r.end() || (std::next(ri) == r.end() && ri->empty());
}

// Reads only the archive's directory, so an oversized package is refused before anything is
// decompressed. Directory entries do not count towards the limits.
SkillResult<void> check_declared(zip_t* archive, const SkillArchiveLimits& limits) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) return std::unexpected(invalid_archive(zip_strerror(archive)));
    std::uint64_t files = 0, total = 0, compressed = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &st) != 0 ||
            (st.valid & ZIP_STAT_NAME) == 0)
            return std::unexpected(invalid_archive(zip_strerror(archive)));
        if (is_directory_name(st.name)) continue;
        if (++files > limits.max_file_count) return std::unexpected(limit("max_file_count"));
        // A size the archive does not state counts as 0 here; unpack measures the real bytes
        // later.
        const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        const std::uint64_t comp = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        if (size > limits.max_single_file_bytes) return std::unexpected(limit("max_single_file_bytes"));
        total = add_saturating(total, size);
        compressed = add_saturating(compressed, comp);
    }
    if (total > limits.max_uncompressed_bytes) return std::unexpected(limit("max_uncompressed_bytes"));
    // The zero test avoids a division by zero. The division drops the remainder: 1009 bytes from
    // 10 compressed gives 100, which still passes a limit of 100.
    if (compressed != 0 && total / compressed > limits.max_compression_ratio)
        return std::unexpected(limit("max_compression_ratio"));
    return {};
}

// Returns at most cap + 1 bytes. The extra byte lets the caller tell a file of exactly cap bytes
// from a larger one without decompressing the rest: with a cap of 10, a result of 11 means too
// large.
SkillResult<std::string> read_entry(zip_t* archive, zip_uint64_t index, std::uint64_t cap) {
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (file == nullptr) return std::unexpected(invalid_archive(zip_strerror(archive)));
    std::string data;
    char chunk[65536];
    while (data.size() <= cap) {
        const zip_int64_t n = zip_fread(file, chunk, sizeof chunk);
        if (n < 0) {
            std::string text = zip_file_strerror(file);
            zip_fclose(file);
            return std::unexpected(skill_error(Kind::Io, text));
        }
        if (n == 0) break;
        data.append(chunk, static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n),
                                                                          cap + 1 - data.size())));
    }
    zip_fclose(file);
    return data;
}

// Writes entries as it goes and returns at the first error without tidying up; stage_skill_archive
// removes the folder. The order per entry matters: name, type and duplicate checks come before any
// data is read, and the size checks before the file is written.
SkillResult<StagedArchive> unpack(zip_t* archive, const fs::path& folder, const SkillArchiveLimits& limits) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(skill_error(Kind::Io, ec.message()));
    StagedArchive staged;
    std::set<std::string> seen;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
        if (raw == nullptr) return std::unexpected(invalid_archive(zip_strerror(archive)));
        const std::string name = raw;
        // Directory entries are skipped without a name check because nothing is created from them;
        // folders come from the paths of the files.
        if (is_directory_name(name)) continue;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX) {
            // For entries made on Unix the upper 16 bits hold the file mode. A symbolic link (type
            // 0120000) is refused, a regular file (0100000) passes, and so does a mode with no
            // type bits.
            const zip_uint32_t mode = attributes >> 16;
            if ((mode & 0170000) != 0 && (mode & 0170000) != 0100000)
                return std::unexpected(unsafe("非普通文件条目：" + name));
        }
        const auto segments = QM_TRY(entry_segments(name, limits));
        std::string relative;
        for (const auto& seg : segments) relative += (relative.empty() ? "" : "/") + seg;
        // Compares the rejoined path, so "a/b" and "a//b" count as duplicates and the second one
        // is refused.
        if (!seen.insert(relative).second) return std::unexpected(unsafe("重复的归档路径：" + relative));
        const std::string data = QM_TRY(read_entry(archive, index, limits.max_single_file_bytes));
        if (data.size() > limits.max_single_file_bytes) return std::unexpected(limit("max_single_file_bytes"));
        staged.total_bytes = add_saturating(staged.total_bytes, data.size());
        if (staged.total_bytes > limits.max_uncompressed_bytes)
            return std::unexpected(limit("max_uncompressed_bytes"));
        fs::path target = folder;
        for (const auto& seg : segments) target /= seg;
        if (!inside(folder, target)) return std::unexpected(unsafe("落点逃出检疫区：" + relative));
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(skill_error(Kind::Io, ec.message()));
        auto written = core::write_new_file(target, data);
        if (!written) return std::unexpected(skill_error(Kind::Io, written.error().message));
        staged.inventory.push_back(SkillFileFinding{relative, data.size(), core::sha256_hex(data), false});
    }
    // Makes the inventory's order independent of the order of entries in the ZIP.
    std::ranges::stable_sort(staged.inventory, {}, &SkillFileFinding::relative_path);
    // The match is exact: "skill.md" or "memo/SKILL.md" does not satisfy it.
    if (std::ranges::find(staged.inventory, std::string("SKILL.md"), &SkillFileFinding::relative_path) ==
        staged.inventory.end())
        return std::unexpected(skill_error(Kind::InvalidInput, "技能包根目录必须有 SKILL.md"));
    staged.content_sha256 = skill_inventory_content_hash(staged.inventory).hex();
    return staged;
}

}  // namespace

// The folder name is a fresh UUID, so each staging has its own folder. The open and the
// declared-size check come first, and if they fail no folder has been created.
SkillResult<StagedArchive> stage_skill_archive(const base::V5Paths& paths, std::string_view archive_bytes,
                                               const SkillArchiveLimits& limits) {
    const std::string root = core::new_uuid_v4();
    const fs::path folder = paths.skill_quarantine_dir / root;
    auto archive = QM_TRY(open_archive(archive_bytes));
    QM_TRY(check_declared(archive.get(), limits));
    // Not wrapped in QM_TRY, because a failure has to remove the partly filled folder before
    // returning.
    auto staged = unpack(archive.get(), folder, limits);
    if (!staged) {
        std::error_code ec;
        // The error_code form does not throw on a file system error, and its result is ignored so
        // that the caller sees the unpacking error.
        fs::remove_all(folder, ec);
        return std::unexpected(staged.error());
    }
    // Only the folder's name is stored, relative to the quarantine directory.
    staged->staging_root = root;
    // Hashes the ZIP bytes as received, whereas content_sha256 is derived from the inventory of
    // unpacked files.
    staged->archive_sha256 = core::sha256_hex(archive_bytes);
    return staged;
}

}  // namespace qm::skills
