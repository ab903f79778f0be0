/*
 * Puts finished bytes into a folder under a name that is still free, and makes the file names and
 * path texts that go with it. Publishing has a fixed order: old leftovers are cleared, the bytes
 * go to a hidden file in the same folder and are synced, and that file is then hard-linked to the
 * first free candidate before its hidden name is removed. A visible name therefore appears with
 * its full content, and an existing file is not overwritten. Failures come back as text, made of
 * the caller's wording and, for system errors, the system's reason.
 */
#include "casework/office_tools/output_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/paths.h"
#include "case/case_domain/materials.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "models/host_tools/session_output.h"

namespace qm::office_tools {

namespace fs = std::filesystem;

namespace {

bool within(const fs::path& path, const fs::path& root) { return case_domain::path_is_within(path, root); }

// Resolving needs an existing path; a missing or unreadable one gives nullopt instead of an
// exception.
std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

// write() may take fewer bytes than offered, so the loop drops what was written and goes on with
// the rest. On failure errno is left as write() set it, for the caller to report. Empty input
// succeeds without a write.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

// For error 2 on Linux this gives "No such file or directory (os error 2)".
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Builds the name for attempt n without looking at the disk. For 起诉状.docx, 0 gives the name itself
// and 1 gives 起诉状（2）.docx, since the unnumbered file counts as the first.
fs::path next_free_name(const fs::path& target, int n) {
    if (n == 0) return target;
    std::string stem = target.stem().string();
    if (stem.empty() || !core::is_valid_utf8(stem)) stem = "文档";
    std::string name = stem + "（" + std::to_string(n + 1) + "）";
    const std::string ext = target.extension().string();
    // An extension that is a bare dot or not valid UTF-8 is left out of the numbered name.
    if (ext.size() > 1 && core::is_valid_utf8(ext)) name += ext;
    return target.parent_path() / name;
}

// The random UUID keeps parallel writers apart. The cleanup recognises leftovers by this shape, so
// a new suffix has to be added to is_hidden_sibling_name as well, or such files stay behind.
std::string hidden_sibling_name(std::string_view suffix) { return "." + core::new_uuid_v4() + std::string(suffix); }

namespace {

bool is_hidden_sibling_name(std::string_view name) {
    if (!name.starts_with('.')) return false;
    name.remove_prefix(1);
    constexpr std::size_t kUuidLength = 36;
    if (name.size() <= kUuidLength || !core::is_canonical_uuid(name.substr(0, kUuidLength))) return false;
    const std::string_view suffix = name.substr(kUuidLength);
    return suffix == ".part" || suffix == ".xlsx.part";
}

}  // namespace

// Removes hidden files that an interrupted write left behind. It is best effort: a folder that
// cannot be opened or a file that cannot be removed is passed over in silence, so publishing goes
// on regardless.
void remove_stale_hidden_siblings(const fs::path& folder, std::chrono::system_clock::time_point now) {
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    // On success the stream takes over the descriptor and closedir closes it; on failure it still
    // has to be closed here.
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    // The age limit protects hidden files that another process is still writing.
    const auto cutoff = std::chrono::system_clock::to_time_t(now - kStaleHiddenFileAge);
    const uid_t me = ::geteuid();
    // Names are copied and removed after the scan, because an entry's name is valid just until the
    // next readdir, and deleting during the scan could disturb it.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!is_hidden_sibling_name(name)) continue;
        struct stat st{};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A leftover must be a regular file, belong to this user and be older than the cutoff.
        // Links were not followed above, so a symbolic link fails the first test.
        if (!S_ISREG(st.st_mode) || st.st_uid != me || st.st_mtime >= cutoff) continue;
        stale.emplace_back(name);
    }
    // unlinkat removes the name itself: a name swapped for a link meanwhile
    // loses only that link.
    for (const auto& name : stale) ::unlinkat(dir_fd, name.c_str(), 0);
    ::closedir(dir);
}

namespace {

// `candidate(n)` for n below `count`, made only as far as needed: most
// writes take the first name.
std::expected<fs::path, std::string> publish_to_first_free(const fs::path& folder, std::size_t count,
                                                           const std::function<fs::path(std::size_t)>& candidate_at,
                                                           std::string_view bytes, std::string_view name_failed,
                                                           std::string_view exhausted, std::string_view write_failed,
                                                           const std::function<void()>& before_link) {
    remove_stale_hidden_siblings(folder);
    // The hidden file lies in the target folder because link() cannot cross file systems.
    const fs::path hidden = folder / hidden_sibling_name();
    const int fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(std::string(name_failed) + os_error_text(errno));
    platform::UniqueFd owned(fd);
    const auto drop = [&] { ::unlink(hidden.c_str()); };
    // The sync comes before the link, so the content is on disk before a visible name points to
    // it.
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
        // errno is saved first, as the unlink in `drop` may change it.
        const int err = errno;
        drop();
        return std::unexpected(std::string(write_failed) + os_error_text(err));
    }
    owned.reset();
    // The hook runs when the bytes are complete but no visible name exists. A name taken during it
    // is met by the loop below, which moves on.
    if (before_link) before_link();
    for (std::size_t n = 0; n < count; ++n) {
        const fs::path candidate = candidate_at(n);
        // link() never replaces: a name taken meanwhile moves on to the next.
        if (::link(hidden.c_str(), candidate.c_str()) == 0) {
            drop();
            return candidate;
        }
        // A taken name is the one error worth another candidate. Other errors end the attempt and
        // are reported.
        if (errno == EEXIST) continue;
        const int err = errno;
        drop();
        return std::unexpected(std::string(name_failed) + os_error_text(err));
    }
    drop();
    return std::unexpected(std::string(exhausted));
}

}  // namespace

// Candidates are tried in the given order and the one taken is returned; an empty list ends in the
// `exhausted` text. They must be on the same file system as `folder`.
std::expected<fs::path, std::string> publish_new_file(const fs::path& folder, const std::vector<fs::path>& candidates,
                                                      std::string_view bytes, std::string_view name_failed,
                                                      std::string_view exhausted, std::string_view write_failed,
                                                      const std::function<void()>& before_link) {
    return publish_to_first_free(
        folder, candidates.size(), [&](std::size_t n) { return candidates[n]; }, bytes, name_failed, exhausted,
        write_failed, before_link);
}

// Turns free text into a file stem: "a/b:c" becomes "a_b_c". If nothing is left after trimming, as
// with "..", the result is 文档.
std::string clean_file_stem(std::string_view text) {
    std::string replaced;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || std::strchr("\"*/:<>?\\|", c) != nullptr) {
            replaced += '_';
            ++i;
            continue;
        }
        // U+007F..U+009F: 0x7F, or C2 80..C2 9F.
        if (c == 0x7F) {
            replaced += '_';
            ++i;
            continue;
        }
        // These control characters take two bytes in UTF-8 and become one underscore. C2 A0 and
        // above are ordinary characters and are kept.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            replaced += '_';
            i += 2;
            continue;
        }
        replaced += static_cast<char>(c);
        ++i;
    }
    std::string_view s = core::trim_unicode_whitespace(replaced);
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    std::string out;
    size_t count = 0;
    // The limit counts characters, not bytes, with the length read from each lead byte, so a
    // character is not cut in half. Eighty Chinese characters of three bytes make 240 bytes.
    for (size_t i = 0; i < s.size() && count < 80; ++count) {
        size_t len = 1;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        out.append(s.substr(i, len));
        i += len;
    }
    return out.empty() ? std::string("文档") : out;
}

// Takes bracketed labels off the end, one per round. With the label 修订, "合同（修订2）(修订)" first loses
// "(修订)" and then "（修订2）", leaving 合同. A bracket with other text, such as （修订稿）, stops it. A stem
// made up of nothing but such labels comes back empty.
std::string strip_label_suffixes(std::string_view stem, std::string_view label) {
    std::string current(core::trim_unicode_whitespace(stem));
    for (;;) {
        if (!current.ends_with(")") && !current.ends_with("）")) return current;
        const size_t a = current.rfind("（"), b = current.rfind('(');
        const size_t open = a == std::string::npos ? b : (b == std::string::npos ? a : std::max(a, b));
        if (open == std::string::npos) return current;
        // The full-width bracket is three bytes long, the ASCII one one.
        const size_t open_len = current.compare(open, 3, "（") == 0 ? 3 : 1;
        const size_t close_len = current.ends_with("）") ? 3 : 1;
        // Keeps the unsigned length below from wrapping around.
        if (open + open_len > current.size() - close_len) return current;
        const std::string_view inside =
            core::trim_unicode_whitespace(std::string_view(current).substr(open + open_len, current.size() - close_len - open - open_len));
        if (!inside.starts_with(label)) return current;
        const std::string_view after = core::trim_unicode_whitespace(inside.substr(label.size()));
        for (char c : after)
            if (c < '0' || c > '9') return current;
        current = std::string(core::trim_unicode_whitespace(std::string_view(current).substr(0, open)));
    }
}

// Gives the path below the root, joined with "/". For the root itself or a path outside it, the
// bare file name is returned, so outer folders do not show.
std::string display_relative_path(const fs::path& path, const fs::path& root) {
    // Both sides are resolved before comparing; otherwise a root reached through a symbolic link
    // would make its own files look foreign.
    const fs::path real_root = canonical_of(root).value_or(root);
    const fs::path real_path = host_tools::best_effort_canonical_path(path);
    if (within(real_path, real_root) && real_path != real_root) {
        std::string out;
        for (const auto& part : real_path.lexically_relative(real_root)) out += (out.empty() ? "" : "/") + part.string();
        if (!out.empty()) return out;
    }
    const std::string name = path.filename().string();
    return name.empty() ? std::string("文件") : name;
}

// Tries the target's own name first and then numbered ones, up to kOutputNameCandidates names in
// all. The caller must use the returned path, which may differ from `target`.
std::expected<fs::path, std::string> publish_under_free_name(const fs::path& target, std::string_view bytes,
                                                           const std::function<void()>& before_link) {
    return publish_to_first_free(
        target.parent_path(), kOutputNameCandidates,
        [&](std::size_t n) { return next_free_name(target, static_cast<int>(n)); }, bytes, "无法写入文件：",
        "无法分配不冲突的文件名", "写入失败：", before_link);
}

}  // namespace qm::office_tools
