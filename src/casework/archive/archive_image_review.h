// Chat screenshots read by their recognised text alone: where the body
// starts, time stamps and dates, the conversation's title, the message
// lines; and the review that proposes conversation candidates among a
// case's screenshots. A candidate is a hint for the lawyer, never a
// grouping of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::archive {

// The text after a visual-description or transcription marker's heading;
// the text itself otherwise.
std::string screenshot_body(std::string_view text);
// The text, after leading white space, is a vision model's transcription.
bool is_vision_transcription(std::string_view text);
// The text starts with a marker but holds no body after its heading.
bool is_marker_only(std::string_view text);
// The first valid "YYYY-MM-DD HH:MM" written in the line (also 2024年3月5日 9:05).
std::optional<std::string> find_datetime(std::string_view line);
std::optional<std::pair<int, int>> parse_time_prefix(std::string_view text);
std::optional<std::string> parse_date_only_line(std::string_view line);
std::optional<std::pair<int, int>> parse_time_only_line(std::string_view line);
std::vector<std::string> extract_timestamps(std::string_view text);
std::set<std::string> collect_text_dates(std::string_view text);
bool is_timestamp_line(std::string_view line);
bool is_noise_line(std::string_view line);
bool is_sentence_like(std::string_view line);
std::optional<std::string> session_title(std::string_view text);
std::vector<std::string> content_lines(std::string_view text);
bool is_chat_text(std::string_view text);
// The labels among 印章, 批注, 金额, 日期 whose values differ, joined by "、".
std::optional<std::string> differing_labels(std::string_view a, std::string_view b);
std::set<std::string> sentence_like_first_lines(const std::vector<std::string>& texts);

struct ReviewItem {
    std::string key;     // the material's relative path
    std::string digest;  // its content digest
    std::string text;    // its recognised text
    bool text_withheld = false;
    bool has_picture_hash = false;
    std::uint64_t picture_hash = 0;  // perceptual: similar pictures differ in few bits
    std::uint32_t page = 1;
    std::int64_t modified_ms = 0;  // the material's modification time
};

struct ScannedMaterialFile;
// The review's entry for one material of the listing: none without a
// recognised text (or with only white space); else its trimmed text, the
// digest the duplicate check computed (empty when it has none) and its
// modification time.
std::optional<ReviewItem> image_review_entry_of(const std::map<std::string, std::string>& texts,
                                                const std::map<std::string, std::string>& digests,
                                                const ScannedMaterialFile& material);

struct SessionCandidate {
    std::vector<std::string> members;
    std::string title;  // empty for a run without title
    std::string note;
    bool confirmed = false;
    bool review_required = true;
};
// Title candidates first, then runs of untitled chat screenshots.
std::vector<SessionCandidate> review_screenshot_sessions(const std::vector<ReviewItem>& items);

// Two screenshots or pages that look alike, or whose chat content only
// partly overlaps; never excluded on their own.
struct DuplicatePairNote {
    std::string left, right, left_digest, right_digest, note;
    std::uint32_t left_page = 1, right_page = 1;
    bool auto_exclude = false;
    bool partial_overlap = false;
};
std::vector<DuplicatePairNote> review_duplicate_pairs(const std::vector<ReviewItem>& items);

}  // namespace qm::archive
