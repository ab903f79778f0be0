/*
 * Turns a knowledge-base article into the record an annotation works on, and a confirmation into
 * edits of that article's front matter. The read hashes the body, and the caller hands that hash
 * back with its confirmation. The write reads the file again under the write lock, hashes the body
 * once more and goes on only when the two agree. Between them a step on text alone maps each key
 * to a set or a remove. Failures come back as short string codes, which the writer passes on from
 * the steps it calls.
 */
#include "tools/kb_curate/kb_issues.h"

#include <mutex>

#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/entry_write.h"
#include "law/local_kb/kb_paths.h"

namespace qm::kb_curate {

namespace fs = std::filesystem;
using core::Json;

// A key set in apply_kb_issue_block has to stand here too: the list goes to the header editor
// along with the edits.
const std::vector<std::string> kIssueBlockKeys = {"legal_issues",        "issue_topics",      "law_refs",
                                                  "law_refs_unverified", "law_refs_checked_at", "issues_status",
                                                  "issues_confirmed_at", "issues_ai_assisted", "issues_body_sha256"};

namespace {

// Indent -1 keeps the value on one line, as a header value needs. Invalid UTF-8 is replaced by
// U+FFFD instead of making the dump throw.
std::string compact(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return "[]";
    }
}

// ASCII digits only, and false for an empty text, so what passes has at least one digit to
// convert.
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// Asked by the read and again by the write, so an entry that lost its eligibility in between is
// refused there.
bool is_annotatable_kb_entry(std::string_view relative_path, std::string_view header) {
    return local_kb::is_card_curation_note(relative_path, header);
}

std::string compact_json_list(const std::vector<std::string>& items) {
    Json a = Json::array();
    for (const auto& i : items) a.push_back(i);
    return compact(a);
}

std::string compact_json_law_refs(const std::vector<HeaderLawRef>& refs) {
    Json a = Json::array();
    for (const auto& r : refs) a.push_back(r.to_json());
    return compact(a);
}

// "2024-03-01 10:00" gives "2024-03-01". "1700000000" also has ten characters but no dash at index
// 4, so it falls through to the seconds branch.
std::optional<std::string> read_card_date(std::string_view value) {
    const std::string_view v = core::trim_unicode_whitespace(value);
    if (v.size() >= 10) {
        const std::string_view d = v.substr(0, 10);
        if (is_digits(d.substr(0, 4)) && d[4] == '-' && is_digits(d.substr(5, 2)) && d[7] == '-' &&
            is_digits(d.substr(8, 2)))
            return std::string(d);
    }
    // Eleven digits fit a long long, so stoll cannot overflow. Eight digits such as 20240301 stay
    // below the range and give no date.
    if (v.size() >= 9 && v.size() <= 11 && is_digits(v)) {
        const auto secs = std::stoll(std::string(v));
        return core::format_local_date(core::SystemTime(std::chrono::seconds(secs)));
    }
    return std::nullopt;
}

std::expected<KbIssueEntry, std::string> read_kb_issue_entry(const fs::path& root, std::string_view relative_path) {
    auto file = local_kb::read_kb_text_file(root, relative_path);
    if (!file) return std::unexpected(file.error());
    const auto span = local_kb::find_card_header(file->text);
    if (!span) return std::unexpected("unsupported");
    const std::string_view header = local_kb::card_header_text(file->text);
    if (!is_annotatable_kb_entry(file->relative_path, header)) return std::unexpected("unsupported");
    KbIssueEntry e;
    e.relative_path = file->relative_path;
    // The body is the bytes from the header's end to the end of the file, so its hash stays the
    // same when only the header is edited.
    e.body = file->text.substr(span->body_start);
    e.body_sha256 = core::sha256_hex(e.body);
    e.title = local_kb::collapse_whitespace(local_kb::kb_entry_header_title(file->relative_path, file->text));
    // The first key present wins; a later one is not looked at.
    for (std::string_view key : {"account_name", "source_name", "author"}) {
        if (auto v = local_kb::read_card_header_value(header, key)) {
            e.source = local_kb::collapse_whitespace(*v);
            break;
        }
    }
    // The search stops at the first key present even when its value is no date: publish_time
    // 20240301 leaves the date empty although created_at may hold a good one.
    for (std::string_view key : {"publish_time", "created_at", "fetched_at"}) {
        if (auto v = local_kb::read_card_header_value(header, key)) {
            e.date = read_card_date(*v);
            break;
        }
    }
    e.issues_status = local_kb::read_card_header_value(header, "issues_status");
    e.issue_topics = local_kb::front_matter_list_value(header, "issue_topics").value_or(std::vector<std::string>{});
    return e;
}

std::expected<std::string, std::string> apply_kb_issue_block(std::string_view text, std::string_view body_sha256,
                                                             const KbIssueBlock& block) {
    using Edit = local_kb::CardHeaderEdit;
    std::vector<Edit> edits;
    // An empty list removes its key, so the header does not carry "[]" and an earlier
    // confirmation's list does not linger.
    auto list = [&](const std::string& key, bool empty, std::string value) {
        edits.push_back(empty ? Edit::remove(key) : Edit::set(key, std::move(value)));
    };
    list("legal_issues", block.legal_issues.empty(), compact_json_list(block.legal_issues));
    list("issue_topics", block.issue_topics.empty(), compact_json_list(block.issue_topics));
    list("law_refs", block.law_refs.empty(), compact_json_law_refs(block.law_refs));
    list("law_refs_unverified", block.law_refs_unverified.empty(), compact_json_law_refs(block.law_refs_unverified));
    // Both reference lists share this time, so it goes only when both are empty.
    list("law_refs_checked_at", block.law_refs.empty() && block.law_refs_unverified.empty(), block.confirmed_at);
    edits.push_back(Edit::set("issues_status", "lawyer_confirmed"));
    edits.push_back(Edit::set("issues_confirmed_at", block.confirmed_at));
    edits.push_back(Edit::set("issues_ai_assisted", block.ai_assisted ? "true" : "false"));
    edits.push_back(Edit::set("issues_body_sha256", std::string(body_sha256)));
    auto out = local_kb::apply_card_header_edits(text, edits, kIssueBlockKeys);
    if (!out && out.error() == local_kb::CardEditFailure::NoHeader) return std::unexpected("unsupported");
    if (!out) return std::unexpected(local_kb::card_edit_code(out.error()));
    return std::move(*out);
}

std::expected<void, std::string> write_kb_issue_block(const fs::path& root, std::string_view relative_path,
                                                      std::string_view expected_body_sha256, const KbIssueBlock& block,
                                                      const local_kb::RewriteSeam& seam) {
    // Held from the read to the end of the rewrite, so another writer taking the same lock cannot
    // change the entry between the hash check and the replace.
    std::unique_lock lock(local_kb::kb_write_lock());
    auto file = local_kb::read_kb_text_file(root, relative_path);
    if (!file) return std::unexpected(file.error());
    const auto span = local_kb::find_card_header(file->text);
    if (!span || !is_annotatable_kb_entry(file->relative_path, local_kb::card_header_text(file->text)))
        return std::unexpected("unsupported");
    // The choices were made against the body the caller hashed; citations in a different text may
    // no longer match them.
    if (core::sha256_hex(std::string_view(file->text).substr(span->body_start)) != expected_body_sha256)
        return std::unexpected("body_changed");
    auto next = apply_kb_issue_block(file->text, expected_body_sha256, block);
    if (!next) return std::unexpected(next.error());
    auto written = local_kb::write_card_header_edits(file->path, file->text, *next, seam);
    if (!written) return std::unexpected(local_kb::card_edit_code(written.error()));
    return {};
}

}  // namespace qm::kb_curate
