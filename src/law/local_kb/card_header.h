// The card header of a knowledge-base entry: the block of `key: value`
// lines between two `---` lines at the top of a note. A small line reader,
// not YAML. The edit changes named keys in place and keeps every other byte
// (mark, line endings, comments, key order, the body); the rewrite goes
// through a temporary file, a read-back and a compare with what the caller
// read, so a change made elsewhere is never overwritten.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::local_kb {

struct CardHeaderSpan {
    std::size_t header_start = 0;  // after the opening line's ending
    std::size_t header_end = 0;    // the first byte of the closing line
    std::size_t body_start = 0;    // after the closing line
};

struct CardHeaderEdit {
    enum class Op { Set, Remove };
    Op op = Op::Set;
    std::string key;
    std::string value;
    static CardHeaderEdit set(std::string key, std::string value) { return {Op::Set, std::move(key), std::move(value)}; }
    static CardHeaderEdit remove(std::string key) { return {Op::Remove, std::move(key), {}}; }
};

std::optional<CardHeaderSpan> find_card_header(std::string_view text);
std::optional<std::string> card_body_text(std::string_view text);
// The text between header_start and header_end, or empty.
std::string_view card_header_text(std::string_view text);
std::optional<std::string> card_header_key(std::string_view line);
// The first key line of the key decides; quotes removed; empty is none.
std::optional<std::string> read_card_header_value(std::string_view header, std::string_view key);
// As above but quotes kept and an empty value answered as "".
std::optional<std::string> read_card_header_raw_value(std::string_view header, std::string_view key);
bool card_header_value_is_empty(std::string_view line);
bool is_card_header_continuation(std::string_view line);

// Why a header edit or a guarded rewrite failed. card_edit_code gives the
// code word the commands answer ("internal", "no_header", "body_changed",
// "io_error", "changed_externally").
enum class CardEditFailure { Internal, NoHeader, BodyChanged, IoError, ChangedExternally };
std::string card_edit_code(CardEditFailure failure);

// The edited text, or Internal (a key not allowed) / NoHeader.
std::expected<std::string, CardEditFailure> apply_card_header_edits(std::string_view text,
                                                               const std::vector<CardHeaderEdit>& edits,
                                                               const std::vector<std::string>& allowed_keys);
// Test seam: runs after the temporary file is whole and read back, before
// the target is compared and replaced.
using RewriteSeam = std::function<void(const std::filesystem::path& target)>;
// ok, or IoError / ChangedExternally; the target is unchanged on failure
// and no temporary file is left.
std::expected<void, CardEditFailure> rewrite_kb_file_atomically(const std::filesystem::path& path,
                                                           std::string_view expected_current_bytes,
                                                           std::string_view new_bytes, const RewriteSeam& seam = {});
// ok, or BodyChanged and the rewrite's failures.
std::expected<void, CardEditFailure> write_card_header_edits(const std::filesystem::path& path,
                                                        std::string_view current_text, std::string_view new_text,
                                                        const RewriteSeam& seam = {});
std::expected<void, CardEditFailure> edit_card_header(const std::filesystem::path& path, std::string_view current_text,
                                                 const std::vector<CardHeaderEdit>& edits,
                                                 const std::vector<std::string>& allowed_keys,
                                                 const RewriteSeam& seam = {});
// Raw opinion notes under card curation.
bool is_card_curation_note(std::string_view relative_path, std::string_view header);

}  // namespace qm::local_kb
