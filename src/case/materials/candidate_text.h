// Source-view candidates: the text of a new source view written under the
// source-views folder (content.md and one file per page), cut into pages at
// the program's page marker lines, hashed, with its structure index.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::materials {

// --- page markers -----------------------------------------------------------------
// A line "--- 第 N 页 ---" (white space around it allowed) marks page N.

std::optional<uint32_t> parse_page_marker_line(std::string_view line);
bool has_page_markers(std::string_view text);
// A line of a recognised text to be checked against the original, kept
// beside the text, never in it: the page it stands on (from 1; 0 when the
// text has no pages), its number in the whole text (from 1; 0 while not yet
// found there), the line as it stands and why it is doubtful.
struct DoubtfulLine {
    std::int64_t page = 0;
    std::int64_t line = 0;
    std::string text;
    std::string reason;
    bool operator==(const DoubtfulLine&) const = default;
};

// Each line of `lines` found in `text` gets its number there: the first
// line from its page's marker on (or from the text's start) whose text,
// without spaces, is the line's; a line not found keeps 0.
std::vector<DoubtfulLine> place_doubtful_lines(std::string_view text, std::vector<DoubtfulLine> lines);

// The text without the inline marks an earlier recognition put before
// doubtful lines ("【待核对】"), and those lines beside it.
struct SeparatedText {
    std::string text;
    std::vector<DoubtfulLine> doubtful;
};
SeparatedText separate_inline_marks(std::string_view text);

// The doubtful lines as stored beside a text (a JSON array of objects with
// "line", "page", "reason" and "text"), and back; what cannot be read
// gives none.
std::string doubtful_lines_json(const std::vector<DoubtfulLine>& lines);
std::vector<DoubtfulLine> doubtful_lines_from_json(std::string_view json);

struct PageMarkerCount {
    int64_t count = 0;
    bool any = false;
};
PageMarkerCount count_page_markers(std::string_view text);
std::optional<uint32_t> page_count_from_markers(std::optional<uint32_t> known, std::string_view text);

struct PageMarkerPart {
    std::string text;
    bool opened_by_marker = false;
    uint32_t page_number = 0;
    bool operator==(const PageMarkerPart&) const = default;
};
std::vector<PageMarkerPart> split_text_by_page_markers(std::string_view text);
void append_page_paragraph(std::string& page, std::string_view text);

struct AssembledPage {
    int64_t page_number = 0;
    std::string text;
};
struct AssembledPages {
    std::vector<AssembledPage> pages;
    std::vector<std::string> notes;  // how marker pages were merged
};
AssembledPages assemble_pages(std::string_view text);

// "verified" for "ready" and "verified", "partial" for anything else.
std::string source_view_quality_state(std::string_view outcome);

// --- candidates --------------------------------------------------------------------

enum class ProvenanceOrigin { trusted_direct, reused_ocr, new_ocr };
std::string_view provenance_origin_text(ProvenanceOrigin o);
// 0, 1, 2 as the origin's code; none for an unknown text.
std::optional<ProvenanceOrigin> parse_provenance_origin(std::string_view text);

struct ContentVersionRef {
    std::string document_id;
    std::string document_link_id;
    std::string content_version_id;
    std::string source_sha256;  // the version's expected source hash
};

struct SourceBinding {
    std::string material_root_id;
    std::string material_observation_id;
    std::optional<std::string> prelink_material_observation_id;
    std::string source_ref;
    std::string relative_path;
};

struct SourceViewCandidatePage {
    std::string text_ref;
    std::filesystem::path path;
    std::string content_sha256;
    int64_t page_number = 0;
    uint64_t byte_length = 0;
};

// Owns a candidate's folder: dropped while not kept, it removes the folder
// recursively (failures ignored). Moving hands the ownership on.
class CandidateFolder {
public:
    CandidateFolder() = default;
    explicit CandidateFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
    CandidateFolder(CandidateFolder&& o) noexcept : folder_(std::move(o.folder_)), kept_(o.kept_) { o.folder_.clear(); }
    CandidateFolder& operator=(CandidateFolder&& o) noexcept;
    CandidateFolder(const CandidateFolder&) = delete;
    CandidateFolder& operator=(const CandidateFolder&) = delete;
    ~CandidateFolder() { release(); }

    const std::filesystem::path& path() const { return folder_; }
    void keep() { kept_ = true; }
    bool kept() const { return kept_; }
    // Removes the folder now unless kept; afterwards owns nothing.
    void release();

private:
    std::filesystem::path folder_;
    bool kept_ = false;
};

struct SourceViewCandidate {
    std::string id;  // the new source view's id
    std::string data_space_id;
    ContentVersionRef content_version;
    std::string markdown_ref;
    std::filesystem::path content_path;
    std::string text_sha256;
    std::vector<SourceViewCandidatePage> pages;
    std::string structure_json;
    std::string quality_state;
    std::string extraction_backend;
    ProvenanceOrigin origin = ProvenanceOrigin::trusted_direct;
    std::optional<std::string> ocr_artifact_id;
    SourceBinding binding;
    std::filesystem::path material_path;
    CandidateFolder folder;
};

struct CandidateInput {
    std::string text;
    std::filesystem::path source_views_dir;
    std::string quality_state;
    std::string data_space_id;
    ContentVersionRef content_version;
    SourceBinding binding;
    ProvenanceOrigin origin = ProvenanceOrigin::trusted_direct;
    std::string extraction_backend;
    std::optional<std::string> ocr_artifact_id;
    std::filesystem::path material_path;
    // The lines to check, kept in the structure index beside the text.
    std::vector<DoubtfulLine> doubtful_lines = {};
};

std::expected<void, std::string> write_candidate_file(const std::filesystem::path& path, std::string_view bytes);
// Blocking file work; the error is the failure's text.
std::expected<SourceViewCandidate, std::string> prepare_source_view_candidate(CandidateInput input);
// The compact structure index of a text and its pages.
std::string build_structure_index(std::string_view text, const std::vector<SourceViewCandidatePage>& pages,
                                  const std::vector<DoubtfulLine>& doubtful = {});

std::expected<void, std::string> verify_source_file_before_activation(const SourceViewCandidate& c);
std::expected<void, std::string> verify_candidate_files_before_activation(const SourceViewCandidate& c);

}  // namespace qm::materials
