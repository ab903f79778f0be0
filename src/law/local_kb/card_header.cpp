/*
 * Finds, reads and edits the key lines at the top of a note, then puts the result on disk.
 * find_card_header supplies the byte offsets that the body, header and edit functions all cut by,
 * and card_header_key is the one test of what counts as a key line, so readers and editor agree.
 * An edit runs from edit_card_header through apply_card_header_edits, which works purely on text,
 * to write_card_header_edits, which checks the body, and on to rewrite_kb_file_atomically. The
 * caller must pass the text exactly as read from the file, since the last step compares the file
 * with it.
 */
#include "law/local_kb/card_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::local_kb {

namespace fs = std::filesystem;

namespace {

// UTF-8 byte order mark. It is skipped when looking for the opening line but still counted in the
// offsets, so edits carry it over.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The "\n" has to go first, or the "\r" of a CRLF line would not be at the end: "a\r\n" becomes
// "a".
std::string_view without_ending(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

bool begins_with_whitespace(std::string_view line) {
    if (line.empty()) return false;
    const auto step = core::decode_utf8_at(line, 0);
    return step.length != 0 && core::is_unicode_whitespace(step.scalar);
}

// Lines of `text` from `from` to `to`, each with its "\n".
std::vector<std::string_view> header_lines(std::string_view text) {
    // The pieces are views into `text`, which must outlive them. Joined in order they give `text`
    // back: "a\nb" yields "a\n" and "b", and empty text yields no lines.
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

std::string_view line_ending_of(std::string_view line) {
    // CRLF is tested first because such a line also ends with "\n".
    if (line.ends_with("\r\n")) return "\r\n";
    if (line.ends_with('\n')) return "\n";
    return "";
}

std::optional<std::string_view> value_of(std::string_view line) {
    if (!card_header_key(line)) return std::nullopt;
    const std::string_view content = without_ending(line);
    // Splits at the first colon, so "a: b:c" gives "b:c". The key test above already ensures that
    // a colon exists.
    return core::trim_unicode_whitespace(content.substr(content.find(':') + 1));
}

void log_stage(std::string_view stage, const core::IoError& e) {
    base::append_diagnostic_log_line("[local_kb] 卡头改写失败（" + std::string(stage) + "）：" +
                                     std::string(e.kind_name()));
}

}  // namespace

// Offsets count from the start of `text`. For "---\na: 1\n---\nB" header_start is 4, header_end 9
// and body_start 13. The opening line must be exactly "---", while the closing one may have
// whitespace around it. A header that is never closed counts as no header.
std::optional<CardHeaderSpan> find_card_header(std::string_view text) {
    size_t pos = text.starts_with(kBom) ? kBom.size() : 0;
    const std::string_view rest = text.substr(pos);
    size_t header_start;
    if (rest.starts_with("---\n")) header_start = pos + 4;
    else if (rest.starts_with("---\r\n")) header_start = pos + 5;
    else return std::nullopt;
    size_t start = header_start;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        if (core::trim_unicode_whitespace(without_ending(text.substr(start, end - start))) == "---") {
            return CardHeaderSpan{header_start, start, end};
        }
        start = end;
    }
    return std::nullopt;
}

// No value means no header; an empty string means a header with nothing after it.
// write_card_header_edits relies on the difference.
std::optional<std::string> card_body_text(std::string_view text) {
    const auto span = find_card_header(text);
    if (!span) return std::nullopt;
    return std::string(text.substr(span->body_start));
}

std::string_view card_header_text(std::string_view text) {
    const auto span = find_card_header(text);
    if (!span) return {};
    return text.substr(span->header_start, span->header_end - span->header_start);
}

std::optional<std::string> card_header_key(std::string_view line) {
    // An indented line belongs to the key above it, so it is not a key even if it holds a colon.
    if (begins_with_whitespace(line)) return std::nullopt;
    const std::string_view content = without_ending(line);
    const std::string_view trimmed = core::trim_unicode_whitespace(content);
    if (trimmed.starts_with('#')) return std::nullopt;
    const size_t colon = content.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view key = core::trim_unicode_whitespace(content.substr(0, colon));
    if (key.empty()) return std::nullopt;
    return std::string(key);
}

std::optional<std::string> read_card_header_raw_value(std::string_view header, std::string_view key) {
    for (std::string_view line : header_lines(header)) {
        const auto k = card_header_key(line);
        // value_of applies the same key test, so it has a value whenever `k` does.
        if (k && *k == key) return std::string(*value_of(line));
    }
    return std::nullopt;
}

std::optional<std::string> read_card_header_value(std::string_view header, std::string_view key) {
    const auto raw = read_card_header_raw_value(header, key);
    if (!raw) return std::nullopt;
    std::string_view v = *raw;
    // The size check stops a single quote character from serving as both ends. One matching pair
    // is removed, and the trim comes afterwards, so a quoted run of spaces also ends up as no
    // value.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    else if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    v = core::trim_unicode_whitespace(v);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

bool card_header_value_is_empty(std::string_view line) {
    const std::string_view content = without_ending(line);
    const size_t colon = content.find(':');
    if (colon == std::string_view::npos) return false;
    return core::trim_unicode_whitespace(content.substr(colon + 1)).empty();
}

// Tells whether a line belongs to a key whose value is on the following lines. List items count
// even without indentation, "-x" does not, and a blank line ends the run.
bool is_card_header_continuation(std::string_view line) {
    const std::string_view content = without_ending(line);
    if (core::is_blank(content)) return false;
    return begins_with_whitespace(content) || content == "-" || content.starts_with("- ");
}

std::string card_edit_code(CardEditFailure failure) {
    switch (failure) {
        case CardEditFailure::Internal: return "internal";
        case CardEditFailure::NoHeader: return "no_header";
        case CardEditFailure::BodyChanged: return "body_changed";
        case CardEditFailure::IoError: return "io_error";
        case CardEditFailure::ChangedExternally: return "changed_externally";
    }
    return "internal";
}

std::expected<std::string, CardEditFailure> apply_card_header_edits(std::string_view text,
                                                               const std::vector<CardHeaderEdit>& edits,
                                                               const std::vector<std::string>& allowed_keys) {
    // Every edit is checked before any text is built, removals included, so one disallowed key
    // rejects the whole batch.
    for (const auto& e : edits) {
        bool allowed = false;
        for (const auto& k : allowed_keys) allowed = allowed || k == e.key;
        if (!allowed) return std::unexpected(CardEditFailure::Internal);
    }
    const auto span = find_card_header(text);
    if (!span) return std::unexpected(CardEditFailure::NoHeader);
    // Appended keys have no old line to take an ending from, so they follow the opening line.
    const std::string_view opening_ending =
        span->header_start >= 2 && text.substr(span->header_start - 2, 2) == "\r\n" ? "\r\n" : "\n";
    std::string out;
    out.reserve(text.size() + 96);
    out.append(text.substr(0, span->header_start));
    // The first edit for a key decides what happens to its existing lines.
    auto edit_for = [&](const std::string& key) -> const CardHeaderEdit* {
        for (const auto& e : edits)
            if (e.key == key) return &e;
        return nullptr;
    };
    // Keys already rewritten. If the header repeats a key, the first line gets the new value and
    // later ones are dropped.
    std::set<std::string> written;
    const auto lines = header_lines(text.substr(span->header_start, span->header_end - span->header_start));
    bool dropping_continuations = false;
    for (std::string_view line : lines) {
        // This comes before the key test because an unindented item such as "- a: b" would
        // otherwise pass as a key line.
        if (dropping_continuations) {
            if (is_card_header_continuation(line)) continue;
            dropping_continuations = false;
        }
        const auto key = edits.empty() ? std::nullopt : card_header_key(line);
        const CardHeaderEdit* edit = key ? edit_for(*key) : nullptr;
        if (!edit) {
            out.append(line);
            continue;
        }
        // Set ahead of both `continue` branches, so removed and repeated keys lose their list too.
        // Setting tags to c in "tags:\n- a\n- b\nx: 1\n" gives "tags: c\nx: 1\n".
        if (card_header_value_is_empty(line)) dropping_continuations = true;
        if (edit->op == CardHeaderEdit::Op::Remove) continue;
        if (written.contains(*key)) continue;
        out += *key + ": " + edit->value;
        std::string_view ending = line_ending_of(line);
        out.append(ending);
        written.insert(*key);
    }
    // Set edits whose key was not rewritten go at the end of the header, once per key. A Remove
    // followed by a Set of the same key therefore moves the key to the end.
    std::set<std::string> appended;
    for (const auto& e : edits) {
        if (e.op != CardHeaderEdit::Op::Set || written.contains(e.key) || appended.contains(e.key)) continue;
        // A header whose last line lacks an ending cannot occur: the closing
        // line follows it.
        out += e.key + ": " + e.value;
        out.append(opening_ending);
        appended.insert(e.key);
    }
    out.append(text.substr(span->header_end));
    return out;
}

std::expected<void, CardEditFailure> rewrite_kb_file_atomically(const fs::path& path, std::string_view expected_current,
                                                           std::string_view new_bytes, const RewriteSeam& seam) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return std::unexpected(CardEditFailure::IoError);
    // The temporary file sits beside the target because rename cannot cross file systems.
    const fs::path temp = parent / ("." + core::new_uuid_v4() + ".tmp");
    // Removes the temporary file on every return path. After a successful rename the name no
    // longer exists and the unlink has no effect. It holds a reference, so `temp` must be declared
    // before it.
    struct Cleanup {
        const fs::path& p;
        ~Cleanup() { ::unlink(p.c_str()); }
    } cleanup{temp};
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        log_stage("建临时文件", core::IoError::last_os_error());
        return std::unexpected(CardEditFailure::IoError);
    }
    if (auto w = core::write_all_fd(fd, new_bytes); !w) {
        log_stage("写临时文件", w.error());
        ::close(fd);
        return std::unexpected(CardEditFailure::IoError);
    }
    // The bytes must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(fd) != 0) {
        log_stage("落盘", core::IoError::last_os_error());
        ::close(fd);
        return std::unexpected(CardEditFailure::IoError);
    }
    struct stat target_st {};
    // Rename brings the new file's mode along, so the target's permission bits are copied first. A
    // failure here does not stop the rewrite.
    if (::stat(path.c_str(), &target_st) == 0) (void)::fchmod(fd, target_st.st_mode & 07777);
    ::close(fd);
    auto back = core::read_file(temp);
    if (!back) {
        log_stage("读回临时文件", back.error());
        return std::unexpected(CardEditFailure::IoError);
    }
    if (*back != new_bytes) return std::unexpected(CardEditFailure::IoError);
    if (seam) seam(path);
    auto current = core::read_file(path);
    if (!current) {
        log_stage("改名前读目标", current.error());
        return std::unexpected(CardEditFailure::IoError);
    }
    // Compared after the slow writing and syncing, so a change made to the target meanwhile is
    // noticed and left in place.
    if (*current != expected_current) return std::unexpected(CardEditFailure::ChangedExternally);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        log_stage("改名", core::IoError::last_os_error());
        return std::unexpected(CardEditFailure::IoError);
    }
    // The new name must survive a crash, not only the bytes.
    (void)core::fsync_dir(parent);
    return {};
}

std::expected<void, CardEditFailure> write_card_header_edits(const fs::path& path, std::string_view current_text,
                                                        std::string_view new_text, const RewriteSeam& seam) {
    // Identical text succeeds without touching the file, even when it has no header.
    if (new_text == current_text) return {};
    const auto a = card_body_text(current_text);
    const auto b = card_body_text(new_text);
    // Catches a value that breaks out of the header. Setting a to "x\n---" closes the header
    // early, so the old closing line becomes part of the body and the edit is refused.
    if (!a || !b || *a != *b) return std::unexpected(CardEditFailure::BodyChanged);
    return rewrite_kb_file_atomically(path, current_text, new_text, seam);
}

std::expected<void, CardEditFailure> edit_card_header(const fs::path& path, std::string_view current_text,
                                                 const std::vector<CardHeaderEdit>& edits,
                                                 const std::vector<std::string>& allowed_keys,
                                                 const RewriteSeam& seam) {
    // `current_text` is both the base of the edit and the content the file must still have at the
    // rename.
    auto next = apply_card_header_edits(current_text, edits, allowed_keys);
    if (!next) return std::unexpected(next.error());
    return write_card_header_edits(path, current_text, *next, seam);
}

bool is_card_curation_note(std::string_view relative_path, std::string_view header) {
    std::string rel(relative_path);
    // Backslashes become slashes so that paths in either style match the prefix.
    for (auto& c : rel)
        if (c == '\\') c = '/';
    if (!rel.starts_with("raw/notes/")) return false;
    // Just the last path component is tested, so notes in subfolders count as well. The prefix
    // check guarantees that a slash is found.
    const std::string_view name = std::string_view(rel).substr(rel.rfind('/') + 1);
    if (name.starts_with("[研究笔记]")) return false;
    // A missing key compares unequal to any text, so here and in the checks below an absent value
    // gives false.
    if (read_card_header_value(header, "source_label") != "参考观点") return false;
    const auto kind = read_card_header_value(header, "material_kind");
    if (kind != "article" && kind != "web_article" && kind != "wechat_mp_opinion") return false;
    const auto status = read_card_header_value(header, "wiki_status");
    return status == "carded" || status == "skipped" || status == "pending_review";
}

}  // namespace qm::local_kb
