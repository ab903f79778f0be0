// CriticMarkup review marks ({++ ++}, {-- --}, {~~ ~> ~~}, {== ==}, {>> <<})
// for the Word writers. The conversion replaces each mark's delimiters by
// single private-use characters, so the Markdown reader sees ordinary text;
// the body writer then cuts every run's text at those characters into plain
// text, tracked insertions and deletions and comment anchors, and the
// comments part is written from what was placed. Nothing here fails:
// whatever does not form a valid mark stays literal text.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::critic_markup {

// The sentinels that stand for the delimiters in the marked text.
inline constexpr char32_t kInsertionOpen = 0xE100;
inline constexpr char32_t kInsertionClose = 0xE101;
inline constexpr char32_t kDeletionOpen = 0xE102;
inline constexpr char32_t kDeletionClose = 0xE103;
inline constexpr char32_t kSubstitutionOpen = 0xE104;
inline constexpr char32_t kSubstitutionSeparator = 0xE105;
inline constexpr char32_t kSubstitutionClose = 0xE106;
inline constexpr char32_t kHighlightClose = 0xE107;
inline constexpr char32_t kHighlightOpenBase = 0xE400;  // + comment id
inline constexpr char32_t kCommentBase = 0xE800;        // + comment id
// Each of the two id blocks holds 1024 code points.
inline constexpr std::size_t kMaxComments = 1024;

struct ReviewMarkOptions {
    std::string author;
    std::string date;
};

enum class RevisionKind : std::uint8_t { Insertion, Deletion };

struct RevisionTag {
    RevisionKind kind = RevisionKind::Insertion;
    std::uint32_t id = 0;
    std::string author;
    std::string date;
    bool operator==(const RevisionTag&) const = default;
};

struct CriticState {
    std::string author;
    std::string date;
    std::vector<std::string> comments;     // index = comment id
    std::vector<std::uint32_t> referenced;  // in the order their references were placed
    std::set<std::uint32_t> used;
    // Starts at the comment count, so tracked-change ids never meet comment ids.
    std::uint32_t next_revision_id = 0;
};

enum class RevisionMode : std::uint8_t { None, Insertion, Deletion };

// Per paragraph: the comment ranges opened and not yet closed, and whether
// the text being read is inserted or deleted.
struct CriticRunContext {
    std::vector<std::uint32_t> open;
    RevisionMode mode = RevisionMode::None;
};

struct CriticSegment {
    enum class Kind : std::uint8_t { Text, CommentRangeStart, CommentRangeEnd, CommentReference };
    Kind kind = Kind::Text;
    std::string text;                     // Text: never empty
    std::optional<RevisionTag> revision;  // Text inside an insertion or deletion
    std::uint32_t comment_id = 0;         // the three markers
    bool operator==(const CriticSegment&) const = default;
};

struct MarkedText {
    std::string text;
    CriticState state;
};

// Nothing when the text has no opener, already holds a sentinel, or no mark
// converts: the caller then writes the text as it is, without review marks.
std::optional<MarkedText> parse_critic_markup(std::string_view markdown, const ReviewMarkOptions& options);

// A mark may run over soft line breaks, not over a blank line or into a
// heading, list item, quote, table row or code fence.
bool is_inline_mark_content(std::string_view content);
// The new comment's id; nothing for a blank text or past the 1024th comment.
std::optional<std::uint32_t> record_critic_comment(CriticState& state, std::string_view text);

// Appends the segments of one run's text; call once per run in document
// order with one context per paragraph.
void split_critic_segments(CriticState& state, CriticRunContext& context, std::string_view text,
                           std::vector<CriticSegment>& segments);
// The end of a paragraph: the ids of the comment ranges closed here (each
// then marked placed), the open list emptied and the mode reset.
std::vector<std::uint32_t> close_open_comment_ranges(CriticRunContext& context, CriticState& state);
// A tag with the next revision id for an insertion or deletion mode.
std::optional<RevisionTag> revision_tag_for_mode(CriticState& state, RevisionMode mode);

bool has_review_sentinel(std::string_view text);
// The sentinels written back as the CriticMarkup they stand for.
std::string restore_critic_markup(std::string_view text, const CriticState& state);

// word/comments.xml for the comments whose reference was placed, in id
// order; nothing when none was.
std::optional<std::string> write_comments_part(const CriticState& state);
// "&", "<", ">" and '"' as entities; the apostrophe stays.
std::string escape_xml_attr_text(std::string_view text);

}  // namespace qm::critic_markup
