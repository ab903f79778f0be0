/*
 * Normalises the derived text of attachments, stores it as files and serialises its writers. A
 * writer first calls lock_attachment_derived_text, which finds or creates the mutex for that id
 * and waits for it, and then passes the held lock to a write function, which refuses a lock for
 * another attachment. write_attachment_derived_text normalises the text, builds its reference and
 * leaves the replacement of the file to replace_attachment_derived_text. The locks live in the
 * memory of this process, so they do not hold back another one.
 */
#include "workspace/workspace_attachments/derived_text.h"

#include <map>
#include <system_error>

#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "case/ocr/text_cleanup.h"

namespace qm::workspace_attachments {

namespace fs = std::filesystem;

namespace {

// One mutex per attachment that some writer holds or waits for; an entry
// whose mutex nobody holds any more is dropped on the next lookup.
struct LockMap {
    // Guards the map alone and is held just for a lookup, never while waiting for an attachment's
    // mutex. The map keeps weak pointers, so the lock objects alone keep a mutex alive.
    std::mutex mu;
    std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> locks;
};

LockMap& lock_map() {
    static auto* map = new LockMap;  // never destroyed: writers may run at exit
    return *map;
}

// The sweep runs over the whole map, which keeps it down to the attachments in use.
std::shared_ptr<std::mutex> mutex_of(std::string_view attachment_id) {
    LockMap& map = lock_map();
    std::lock_guard guard(map.mu);
    for (auto it = map.locks.begin(); it != map.locks.end();) {
        if (it->second.expired()) it = map.locks.erase(it);
        else ++it;
    }
    auto it = map.locks.find(attachment_id);
    // The last holder may let go between the sweep and this point. The weak pointer then gives
    // nothing, and a fresh mutex replaces the entry.
    if (it != map.locks.end())
        if (auto held = it->second.lock()) return held;
    auto fresh = std::make_shared<std::mutex>();
    map.locks.insert_or_assign(std::string(attachment_id), fresh);
    return fresh;
}

// Lines without trailing white space, at most two blank lines in a row, each
// kept line ended by LF.
std::string tidy_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t blanks = 0;
    std::size_t start = 0;
    // "a  \r\n\n\n\nb" becomes "a\n\n\nb\n": the first line loses its CR and spaces, and the third
    // blank line is dropped. A final LF does not add a blank line, since start then equals the
    // size.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = core::trim_end_unicode_whitespace(line);
        if (line.empty()) {
            if (++blanks <= 2) out.push_back('\n');
        } else {
            blanks = 0;
            out.append(line);
            out.push_back('\n');
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

// held_ locks through the member mutex_, as the parameter has been moved from by then. It is
// declared after mutex_ and so destroyed first, which unlocks the mutex before its last owner can
// release it.
AttachmentTextLock::AttachmentTextLock(std::string attachment_id, std::shared_ptr<std::mutex> mutex)
    : attachment_id_(std::move(attachment_id)), mutex_(std::move(mutex)), held_(*mutex_) {}

AttachmentTextLock lock_attachment_derived_text(std::string_view attachment_id) {
    return AttachmentTextLock(std::string(attachment_id), mutex_of(attachment_id));
}

// The order matters: taking out tags can leave empty lines, which tidy_lines then reduces. The
// last trim also takes off the LF that tidy_lines puts after the final line.
std::string normalize_attachment_derived_text(std::string_view text) {
    const std::string folded = ocr::fold_repeated_ocr_output(text);
    const std::string tidy = tidy_lines(ocr::strip_ocr_images(folded));
    return std::string(core::trim_unicode_whitespace(tidy));
}

std::string attachment_derived_text_ref(std::string_view workspace_id, std::string_view attachment_id) {
    return "workspace-attachments/" + std::string(workspace_id) + "/" + std::string(attachment_id) + ".md";
}

// The reference must be relative, because operator/ drops the left side when the right side is
// absolute.
fs::path derived_text_file(const base::V5Paths& paths, std::string_view derived_text_ref) {
    return paths.source_views_dir / fs::path(std::string(derived_text_ref));
}

std::expected<std::string, std::string> replace_attachment_derived_text(const fs::path& file, std::string_view text,
                                                                        const AttachmentTextLock& held) {
    // The stem is the file name without its extension, so "abc.md" needs the lock of "abc". This
    // ties the lock to the file actually written.
    if (file.stem().native() != held.attachment_id())
        return std::unexpected(std::string("写入附件派生文本失败:未持有该附件的派生文本锁"));
    const fs::path parent = file.parent_path();
    if (parent.empty()) return std::unexpected(std::string("派生文本路径无父目录"));
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("创建附件派生目录失败:" + core::IoError::from_errno(ec.value()).text());
    // The temporary file beside the target is removed on every failure, so
    // a failed write leaves nothing behind in the attachment's folder.
    auto written = core::atomic_replace_file_by_steps(file, text);
    if (!written) {
        // The step that failed picks the message: replacing the target counts as saving, anything
        // earlier as writing.
        const std::string error = written.error().error.text();
        if (written.error().step == core::AtomicWriteStep::replace)
            return std::unexpected("保存附件派生文本失败:" + error);
        return std::unexpected("写入附件派生文本失败:" + error);
    }
    // The text is hashed as passed in, so a caller that normalises must do so before this call for
    // the hash to match the file.
    return core::sha256_hex(text);
}

std::expected<DerivedText, std::string> write_attachment_derived_text(const base::V5Paths& paths,
                                                                      std::string_view workspace_id,
                                                                      std::string_view attachment_id,
                                                                      std::string_view text,
                                                                      const AttachmentTextLock& held) {
    if (held.attachment_id() != attachment_id)
        return std::unexpected(std::string("写入附件派生文本失败:未持有该附件的派生文本锁"));
    const std::string normalized = normalize_attachment_derived_text(text);
    // Checked before anything is written, so a blank result cannot replace an older text.
    if (core::is_blank(normalized)) return std::unexpected(std::string("材料没有可读文本"));
    DerivedText out;
    out.derived_text_ref = attachment_derived_text_ref(workspace_id, attachment_id);
    out.derived_text_sha256 =
        QM_TRY(replace_attachment_derived_text(derived_text_file(paths, out.derived_text_ref), normalized, held));
    return out;
}

}  // namespace qm::workspace_attachments
