// Whether a revised Word draft was made on the colleague's original file:
// its open tracked changes and comments kept and its formatting untouched,
// rather than retyped into a new document. The two packages are compared
// structurally and every finding is a Chinese warning; the comparison never
// fails, and files that are not .docx by name are not compared at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace qm::firm_collab {

inline constexpr std::uint64_t kMaxComparedDocxBytes = 20'971'520;
inline constexpr std::uint64_t kMaxComparedDocumentXmlBytes = 8'388'608;

enum class DocxComparisonFailure { too_large, not_word, read_error };

// (author, text, kind) with kind "ins" or "del".
using TrackedChangeKey = std::tuple<std::string, std::string, std::string>;

struct DocxComparisonSummary {
    std::map<TrackedChangeKey, std::size_t> tracked_changes;
    std::size_t comment_count = 0;
    std::map<std::string, std::size_t> part_categories;
    std::vector<std::string> section_properties;
};

// The warnings of a comparison, and whether the pair could not be compared
// at all (the one warning then says which side could not be read).
struct DocxRevisionComparison {
    std::vector<std::string> warnings;
    bool unreadable = false;
};
// Warnings in order (possibly none). `file_name` decides whether the pair
// is compared at all: only names ending in ".docx", in any ASCII case.
DocxRevisionComparison compare_revised_docx_checked(std::string_view file_name, const std::filesystem::path& original,
                                                    const std::filesystem::path& revised);
// The same, the warnings only.
std::vector<std::string> compare_revised_docx(std::string_view file_name, const std::filesystem::path& original,
                                              const std::filesystem::path& revised);

std::expected<std::string, DocxComparisonFailure> read_docx_for_comparison(const std::filesystem::path& path);
std::expected<DocxComparisonSummary, DocxComparisonFailure> summarize_docx_for_comparison(std::string_view bytes);
std::vector<std::string> compare_docx_summaries(const DocxComparisonSummary& original,
                                                const DocxComparisonSummary& revised);

// "没法比对版式（<side><reason>）", side "原文件" or "回传稿".
std::string comparison_failure_warning(std::string_view side, DocxComparisonFailure failure);

// "<localname" + the attributes sorted by name as written, those starting
// with "r:" or containing "rsid" left out, + ">". Values are the unescaped
// ones the parser hands over.
std::string section_property_text(std::string_view qualified_name,
                                  std::vector<std::pair<std::string, std::string>> attributes);

// The words joined by single spaces.
std::string normalize_revision_text(std::string_view text);

// Open tracked changes of the original that the draft no longer holds.
std::size_t count_lost_revisions(const DocxComparisonSummary& original, const DocxComparisonSummary& revised);

// The category of a package part by its path, or none.
std::optional<std::string> docx_part_category(std::string_view part_path);

// A category the original lacks and the draft has; the caller asks only
// when the draft brought a styles part the original never had.
bool is_extra_part_category(std::string_view category, const DocxComparisonSummary& original,
                            const DocxComparisonSummary& revised);

}  // namespace qm::firm_collab
