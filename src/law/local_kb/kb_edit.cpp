/*
 * Turns a stored entry into the editor's title and body, and turns edits back into a whole file.
 * The three writers share one course: take kb_write_lock, read the file, compare its hash with the
 * caller's, ask whether the action is allowed, build the new text, write it. Save and restore
 * write through replace_with_backup, while topics change only the header and are written directly.
 * The lock must be held from the read to the write, since the new text is built from what was
 * read. Each writer answers the resulting file's hash, which the caller needs for its next change.
 */
#include "law/local_kb/kb_edit.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/card_header.h"
#include "law/local_kb/entry_header.h"
#include "law/local_kb/entry_write.h"
#include "law/local_kb/kb_paths.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Both views point into the text that was split, so that text must outlive them.
struct HeaderAndBody {
    std::string_view header, body;  // header empty without a card header
    bool has_header = false;
};

// Without a card header the whole text is the body. With one, the bytes before header_start and
// between header_end and body_start are in neither view.
HeaderAndBody header_and_body(std::string_view text) {
    const auto span = find_card_header(text);
    if (!span) return {{}, text, false};
    return {text.substr(span->header_start, span->header_end - span->header_start), text.substr(span->body_start), true};
}

// Case does not matter, so "True" counts; a missing key reads as empty and so as not verified.
bool is_verified(std::string_view header) {
    return core::ascii_lower(read_card_header_value(header, "lawyer_verified").value_or("")) == "true";
}

// Escaping keeps a title with quotes or backslashes a single header value, which entry_edit_title
// decodes again.
std::string json_string_literal(std::string_view text) { return core::to_json_text(Json(std::string(text))); }

std::string_view line_content(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The edited header's part of the new text: everything up to the body,
// ending in a line break so the title line starts a line of its own.
std::expected<std::string, std::string> header_prefix(std::string_view edited) {
    // The header is located anew because the edits may have changed its length, so offsets from
    // the old text no longer hold.
    const auto span = find_card_header(edited);
    if (!span) return std::unexpected("internal");
    std::string out(edited.substr(0, span->body_start));
    // When the header's end is also the end of the text there may be no line break. The added one
    // copies the style in front of header_start: CRLF after CRLF, otherwise LF.
    if (!out.ends_with('\n')) out += edited.substr(0, span->header_start).ends_with("\r\n") ? "\r\n" : "\n";
    return out;
}

// Title "A" and body "x" give "# A\n\nx\n". entry_edit_body takes the heading and the empty line
// off again, and normalize_entry_body the final line break, so an unchanged entry compares equal
// on the next save.
std::string file_text_of(std::string_view title, std::string_view body) {
    return fmt::format("# {}\n\n{}\n", title, body);
}

// A missing header means something different to each caller, so the caller names the code for it;
// other failures keep their own.
std::string edit_code(CardEditFailure failure, std::string_view no_header_as) {
    return failure == CardEditFailure::NoHeader ? std::string(no_header_as) : card_edit_code(failure);
}

void at(const KbEditSeam& seam, std::string_view step) {
    if (seam) seam(step);
}

}  // namespace

Json KbEntryForEdit::to_json() const {
    Json j = Json::object();
    j["title"] = title;
    j["body"] = body;
    j["fileSha256"] = file_sha256;
    return j;
}

Json KbEntrySaveResult::to_json() const {
    Json j = Json::object();
    j["verifiedReset"] = verified_reset;
    j["fileSha256"] = file_sha256;
    return j;
}

bool has_non_whitespace_control(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        const auto step = core::decode_utf8_at(text, pos);
        const char32_t s = step.scalar;
        if (s < 0x20 && !(s >= 0x09 && s <= 0x0D)) return true;
        if (s == 0x7F || (s >= 0x80 && s <= 0x9F && s != 0x85)) return true;
        // Moves on by at least one byte, so a decode step of length zero cannot hold the loop in
        // place.
        pos += step.length == 0 ? 1 : step.length;
    }
    return false;
}

std::string entry_edit_title(std::string_view header_text, std::string_view body_text, std::string_view relative_path) {
    std::optional<std::string> candidate;
    const auto raw = read_card_header_raw_value(header_text, "title");
    bool decoded = false;
    // Only a quoted value is tried as JSON. If it does not parse to a string, the plain reading
    // below is used instead.
    if (raw && raw->starts_with('"')) {
        if (auto value = core::parse_json(*raw); value && value->is_string()) {
            candidate = value->get<std::string>();
            decoded = true;
        }
    }
    if (!decoded) candidate = read_card_header_value(header_text, "title");
    if (candidate) {
        const std::string_view t = core::trim_unicode_whitespace(*candidate);
        // A title that is blank after trimming counts as absent, and the search goes on to the
        // heading.
        if (!t.empty()) return std::string(t);
    }
    if (auto heading = first_heading_title(body_text)) return *heading;
    std::string rel(relative_path);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return title_from_file_name(rel);
}

// Looks only at the first line that is not blank. It is removed when it starts with exactly "# "
// and its trimmed text equals the trimmed title; otherwise the body comes back whole, leading
// blank lines included, so a heading the user wrote is kept.
std::string entry_edit_body(std::string_view body_text, std::string_view title) {
    size_t pos = 0;
    while (pos < body_text.size()) {
        const size_t nl = body_text.find('\n', pos);
        const size_t end = nl == std::string_view::npos ? body_text.size() : nl + 1;
        const std::string_view line = body_text.substr(pos, end - pos);
        if (core::is_blank(line)) {
            pos = end;
            continue;
        }
        if (!line.starts_with("# ")) return std::string(body_text);
        const std::string_view heading = core::trim_unicode_whitespace(line_content(line).substr(2));
        if (heading != core::trim_unicode_whitespace(title)) return std::string(body_text);
        // Blank lines above the heading go with it, but only one line break after it: with title
        // "A", "\n# A\n\n\nx" becomes "\nx".
        std::string_view rest = body_text.substr(end);
        if (rest.starts_with("\r\n")) rest.remove_prefix(2);
        else if (rest.starts_with('\n')) rest.remove_prefix(1);
        return std::string(rest);
    }
    return std::string(body_text);
}

std::string normalize_entry_body(std::string_view body) {
    // The pairs must go first: replacing lone "\r" first would turn each "\r\n" into two line
    // breaks.
    std::string out = core::replace_every(core::replace_every(body, "\r\n", "\n"), "\r", "\n");
    // The trimmed view is a prefix of out, so cutting out to its length is enough.
    out.resize(core::trim_end_unicode_whitespace(out).size());
    return out;
}

std::expected<KbEntryForEdit, std::string> read_entry_for_edit(const fs::path& root, std::string_view relative_path) {
    const auto entry = QM_TRY(read_kb_text_file(root, relative_path));
    if (!kb_entry_actions_for(root, entry.relative_path, entry.text).edit_body) return std::unexpected("not_editable");
    const auto parts = header_and_body(entry.text);
    KbEntryForEdit view;
    view.title = entry_edit_title(parts.header, parts.body, entry.relative_path);
    view.body = entry_edit_body(parts.body, view.title);
    // The hash covers the file as read, header included, so a change to the header alone also
    // makes a later save fail.
    view.file_sha256 = core::sha256_hex(entry.text);
    return view;
}

namespace {

std::expected<std::string, std::string> checked_title(std::string_view title) {
    const std::string_view t = core::trim_unicode_whitespace(title);
    if (t.empty()) return std::unexpected("title_required");
    // The length is counted in characters after trimming, so 200 pass and 201 fail. Line breaks
    // need their own test because has_non_whitespace_control lets them through, and one would
    // split the heading line.
    if (core::count_scalars(t) > kKbTitleMaxChars || t.find_first_of("\r\n") != std::string_view::npos ||
        has_non_whitespace_control(t))
        return std::unexpected("invalid_input");
    return std::string(t);
}

std::expected<void, std::string> checked_body(std::string_view body) {
    // The limit is in bytes and applies to the body as sent, before line endings are normalized.
    // An empty body is accepted.
    if (body.size() > kKbMaxFileBytes) return std::unexpected("too_big");
    if (!core::is_valid_utf8(body) || has_non_whitespace_control(body)) return std::unexpected("invalid_input");
    return {};
}

bool same_hash(std::string_view text, std::string_view expected) {
    return core::sha256_hex(text) == core::trim_unicode_whitespace(expected);
}

// Keeps the current version, replaces the entry if it still holds
// `current`, and prunes; a failed replace takes the fresh backup away.
std::expected<void, std::string> replace_with_backup(const fs::path& root, const KbFileText& entry,
                                                     std::string_view new_text, std::string_view request_time,
                                                     const KbEditSeam& seam) {
    // The backup comes before the replace, so at no step is the old version without a copy; if it
    // cannot be made, the entry stays untouched.
    const auto backup = QM_TRY(backup_entry_before_change(root, entry.path, entry.relative_path, request_time));
    at(seam, "backed_up");
    auto replaced = rewrite_kb_file_atomically(entry.path, entry.text, new_text,
                                               [&](const fs::path&) { at(seam, "before_rename"); });
    if (!replaced) {
        discard_fresh_backup(backup);
        // Only an outside change keeps its own code; the other failures are reported as io_error.
        return std::unexpected(replaced.error() == CardEditFailure::ChangedExternally ? card_edit_code(replaced.error())
                                                                                     : std::string("io_error"));
    }
    at(seam, "replaced");
    // Pruning waits for a successful replace, so a failed write never costs an older backup.
    prune_entry_backups(root, entry.relative_path);
    notify_kb_changed();
    return {};
}

}  // namespace

std::expected<KbEntrySaveResult, std::string> save_entry_edit(const fs::path& root, std::string_view relative_path,
                                                              std::string_view expected_file_sha256,
                                                              std::string_view title_arg, std::string_view body_arg,
                                                              std::string_view request_time, const KbEditSeam& seam) {
    // Input is checked before the lock is taken, so a rejected request neither waits for other
    // writers nor reads the file.
    const std::string title = QM_TRY(checked_title(title_arg));
    QM_TRY(checked_body(body_arg));
    const std::string body = normalize_entry_body(body_arg);

    std::lock_guard lock(kb_write_lock());
    const auto entry = QM_TRY(read_kb_text_file(root, relative_path));
    if (!same_hash(entry.text, expected_file_sha256)) return std::unexpected("changed_externally");
    if (!kb_entry_actions_for(root, entry.relative_path, entry.text).edit_body) return std::unexpected("not_editable");

    const auto parts = header_and_body(entry.text);
    const std::string current_title = entry_edit_title(parts.header, parts.body, entry.relative_path);
    // The stored body is normalized like the new one, so a difference in line endings or trailing
    // whitespace alone is not an edit.
    const std::string current_body = normalize_entry_body(entry_edit_body(parts.body, current_title));
    // Nothing is written here: no backup is made, and a verification mark stays with the text it
    // was given for.
    if (current_title == title && current_body == body) return KbEntrySaveResult{false, core::sha256_hex(entry.text)};

    const bool verified = parts.has_header && is_verified(parts.header);
    std::string new_text;
    if (parts.has_header) {
        std::vector<CardHeaderEdit> edits{CardHeaderEdit::set("title", json_string_literal(title))};
        // The digest is refreshed only where the header already has one. It covers the normalized
        // body without the heading line.
        if (const auto digest = read_card_header_raw_value(parts.header, "content_sha256");
            digest && read_card_header_value(parts.header, "content_sha256")) {
            // Keep the line's own style: quoted stays quoted.
            const std::string hex = core::sha256_hex(body);
            edits.push_back(CardHeaderEdit::set("content_sha256", digest->starts_with('"') ? json_string_literal(hex) : hex));
        }
        if (verified) {
            edits.push_back(CardHeaderEdit::set("lawyer_verified", "false"));
            // The date goes together with the mark, or the header would still give a time for a
            // verification that no longer holds.
            edits.push_back(CardHeaderEdit::remove("verified_at"));
        }
        auto edited = apply_card_header_edits(entry.text, edits, kEntryEditKeys);
        if (!edited) return std::unexpected(edit_code(edited.error(), "not_editable"));
        // Only the header survives from the edited text; the heading and body after it are rebuilt
        // from the two fields.
        new_text = QM_TRY(header_prefix(*edited)) + file_text_of(title, body);
    } else {
        new_text = file_text_of(title, body);
    }
    QM_TRY(replace_with_backup(root, entry, new_text, request_time, seam));
    return KbEntrySaveResult{verified, core::sha256_hex(new_text)};
}

std::expected<KbEntrySaveResult, std::string> restore_entry_backup(const fs::path& root, std::string_view relative_path,
                                                                   std::string_view backup_id,
                                                                   std::string_view expected_file_sha256,
                                                                   std::string_view request_time,
                                                                   const KbEditSeam& seam) {
    std::lock_guard lock(kb_write_lock());
    const auto entry = QM_TRY(read_kb_text_file(root, relative_path));
    if (!same_hash(entry.text, expected_file_sha256)) return std::unexpected("changed_externally");
    if (!kb_entry_actions_for(root, entry.relative_path, entry.text).edit_body) return std::unexpected("not_editable");
    // Read under the lock as well, so no writer that takes the lock can prune this backup between
    // the read and the write.
    std::string text = QM_TRY(read_entry_backup(root, entry.relative_path, backup_id));

    const auto current = header_and_body(entry.text);
    const bool was_verified = current.has_header && is_verified(current.header);
    const auto kept = header_and_body(text);
    // The kept version may carry a mark of its own, which must not come back with it.
    const bool unverify = kept.has_header && is_verified(kept.header);
    if (unverify) {
        auto edited = apply_card_header_edits(
            text, {CardHeaderEdit::set("lawyer_verified", "false"), CardHeaderEdit::remove("verified_at")}, kEntryEditKeys);
        if (!edited) return std::unexpected(edit_code(edited.error(), "not_editable"));
        text = std::move(*edited);
    }
    // Compared after the mark is removed. Restoring a verified backup over an identical verified
    // entry therefore still writes, and leaves it unverified.
    if (text == entry.text) return KbEntrySaveResult{false, core::sha256_hex(entry.text)};
    QM_TRY(replace_with_backup(root, entry, text, request_time, seam));
    // True if either the replaced text or the backup was verified, since in both cases a mark is
    // gone.
    return KbEntrySaveResult{was_verified || unverify, core::sha256_hex(text)};
}

std::expected<std::vector<std::string>, std::string> normalize_issue_topics(const std::vector<std::string>& topics) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& topic : topics) {
        std::string t = collapse_whitespace(topic);
        if (t.empty()) continue;
        if (!core::is_valid_utf8(t) || core::count_scalars(t) > kKbTopicMaxChars || has_non_whitespace_control(t))
            return std::unexpected("invalid_input");
        // Comes after whitespace is collapsed, so "a  b" repeats "a b". The first occurrence keeps
        // its place.
        if (!seen.insert(t).second) continue;
        out.push_back(std::move(t));
    }
    // Counted after blanks and repeats are dropped: ten topics with two repeats leave eight and
    // pass.
    if (out.size() > kKbTopicsMax) return std::unexpected("invalid_input");
    return out;
}

std::expected<std::string, std::string> set_entry_topics(const fs::path& root, std::string_view relative_path,
                                                         std::string_view expected_file_sha256,
                                                         const std::vector<std::string>& topics,
                                                         const KbEditSeam& seam) {
    const auto normalized = QM_TRY(normalize_issue_topics(topics));
    std::lock_guard lock(kb_write_lock());
    const auto entry = QM_TRY(read_kb_text_file(root, relative_path));
    if (!same_hash(entry.text, expected_file_sha256)) return std::unexpected("changed_externally");
    if (!kb_entry_actions_for(root, entry.relative_path, entry.text).edit_topics)
        return std::unexpected("not_topic_editable");
    // An empty list removes the key instead of storing an empty array.
    CardHeaderEdit edit = CardHeaderEdit::remove("issue_topics");
    if (!normalized.empty()) {
        Json list = Json::array();
        for (const auto& t : normalized) list.push_back(t);
        edit = CardHeaderEdit::set("issue_topics", core::to_json_text(list));
    }
    // The allowed keys name issue_topics alone, unlike the wider kEntryEditKeys of a title and
    // body edit.
    auto edited = apply_card_header_edits(entry.text, {edit}, {"issue_topics"});
    if (!edited) return std::unexpected(edit_code(edited.error(), "not_topic_editable"));
    auto written = write_card_header_edits(entry.path, entry.text, *edited,
                                           [&](const fs::path&) { at(seam, "before_rename"); });
    if (!written) return std::unexpected(edit_code(written.error(), "not_topic_editable"));
    // Listeners are told only when the text differs, so setting the same topics again causes no
    // notice.
    if (*edited != entry.text) notify_kb_changed();
    return core::sha256_hex(*edited);
}

}  // namespace qm::local_kb
