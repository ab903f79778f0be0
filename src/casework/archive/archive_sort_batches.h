// How the AI sorting of a case's materials is cut into model batches: the
// title lines offered as split candidates, the batches of work units and
// the notes for batches that were never sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::archive {

inline constexpr std::size_t kSortBatchUnits = 8;

struct SourceWindow {
    std::string text;                     // lines end in "\n" (or "\r\n")
    std::vector<std::string> page_texts;  // one per page of the window
    std::uint32_t first_page = 0;         // 0: the window has no page numbers
    std::uint32_t last_page = 0;
};

// A material as the run prepared it for the model.
struct PreparedSource {
    std::string rel_path;
    std::vector<SourceWindow> windows;
    std::uint32_t total_pages = 0;
    bool page_map = false;
};

enum class TitleKind { MarkdownHeading, BoldLine, OcrTitle };
std::string_view title_kind_name(TitleKind kind);  // "markdown-heading", "bold-line", "ocr-title"

struct TitleLine {
    TitleKind kind = TitleKind::OcrTitle;
    std::uint8_t level = 0;
    std::string title;
};

// A Markdown heading, a short bold line, or a short recognised line ending
// in a document word (起诉状, 判决书, 借条 ...); none for any other line.
std::optional<TitleLine> classify_title_line(std::string_view line);

struct TitleCandidate {
    std::string id;  // "s<source>w<window>c<n>"
    std::string title, before, after;
    std::optional<std::uint32_t> page;
    TitleKind kind = TitleKind::OcrTitle;
    std::size_t source_index = 0, window_index = 0;
    std::uint32_t window_first_page = 0, window_last_page = 0;
    std::uint8_t level = 0;
};

// The source's title lines, window by window, with 200 characters of
// context on either side and, with a page map, the page they stand on.
std::vector<TitleCandidate> extract_title_candidates(std::size_t source_index, const PreparedSource& source);

// Every source's title candidates, by source index (none for a source
// without a page map): what planning and the model input both read, found
// once for a run.
using SourceTitleCandidates = std::vector<std::vector<TitleCandidate>>;
SourceTitleCandidates sort_title_candidates(const std::vector<PreparedSource>& sources);

struct SortWorkUnit {
    std::optional<std::string> candidate_id;  // none: the window as a whole
    std::size_t source_index = 0, window_index = 0;
};

struct SortBatch {
    std::size_t number = 0;  // from 1
    std::vector<SortWorkUnit> units;
};

// One unit per candidate (sources with a page map), or per window without
// candidates, cut into batches of 8.
std::vector<SortBatch> plan_sort_batches(const std::vector<PreparedSource>& sources);
// The same with the sources' candidates already found.
std::vector<SortBatch> plan_sort_batches(const std::vector<PreparedSource>& sources,
                                         const SourceTitleCandidates& candidates);

// The distinct paths a batch touches, in first-seen order.
std::vector<std::string> batch_source_paths(const std::vector<PreparedSource>& sources, const SortBatch& batch);

// The sources part of one batch's model input: each window with its pages
// and the candidates the batch asks about.
std::string render_sort_batch_sources(const std::vector<PreparedSource>& sources, const SortBatch& batch);
// The same with the sources' candidates already found.
std::string render_sort_batch_sources(const std::vector<PreparedSource>& sources,
                                      const SourceTitleCandidates& candidates, const SortBatch& batch);

// "未处理：从第n/N批起不再发送。未处理范围：…。"
std::string unsent_batches_note(const std::vector<SortBatch>& batches, const std::vector<PreparedSource>& sources,
                                std::size_t first_unsent);

}  // namespace qm::archive
