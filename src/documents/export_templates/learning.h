// Learning an export style profile from one of the lawyer's own Word
// documents. The sample is read under fixed limits; every learnable value
// records whether it was read from the document, inferred from at least
// three agreeing samples, or left at the built-in default. Nothing is
// stored: the front end reviews the proposal and saves it through the store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "documents/export_templates/profile.h"

namespace qm::export_templates {

inline constexpr std::uint64_t kSampleByteLimit = 20'971'520;
// Twips per character of first-line indent.
inline constexpr std::uint32_t kCharacterWidthTwips = 280;

// ---- the package

struct WordSampleParts {
    std::string document;
    std::optional<std::string> styles, numbering, document_rels;
    std::map<std::string, std::string> headers, footers;  // by part name
};

// Opens the sample and takes the parts learning reads, each checked to be
// well-formed XML; the first refusal is the whole answer.
// `document_pass`, when given, runs the document's tag-balance pass in
// place of a bare one, so readers of the document can share it.
struct XmlPassResult;
using DocumentPass = std::function<XmlPassResult(std::string_view document)>;
std::expected<WordSampleParts, std::string> read_word_sample(const std::filesystem::path& path,
                                                             std::uint64_t byte_limit,
                                                             const DocumentPass* document_pass = nullptr);
// Tag balance of one part, named in every message.
std::expected<void, std::string> check_xml_well_formed(std::string_view part_name, std::string_view text);

enum class HeaderFooterKind { Header, Footer };
// The parts the document references (relationship ids in document order),
// first reference first, each part once.
std::expected<std::vector<std::string>, std::string> resolve_header_footer_parts(
    const WordSampleParts& parts, const std::vector<std::string>& reference_ids, HeaderFooterKind kind);

// ---- learning state

// All 145 keys whose source the answer reports.
const std::vector<std::string>& learned_field_keys();

struct LearningState {
    StoredStyleProfile profile;
    std::map<std::string, FieldSource> sources;
    std::map<std::string, std::uint32_t> sample_counts;

    explicit LearningState(StoredStyleProfile base);
    // Wins over any earlier mark; drops the key's count.
    void mark_field_extracted(const std::string& key);
    // Only with at least three samples, and only over a key still at fallback.
    void mark_field_inferred(const std::string& key, std::uint64_t count);
};

// ---- the answer

struct LearningSummaryRow {
    std::string group, label, value;
    FieldSource source = FieldSource::Fallback;
    std::optional<std::uint32_t> sample_count;
};

struct LearnedTemplateResult {
    StoredStyleProfile profile;
    std::map<std::string, FieldSource> sources;
    std::map<std::string, std::uint32_t> sample_counts;
    std::map<std::string, LearningSummaryRow> display;
    std::string source_file_name;
};

// The review rows, with the two maps copied into the profile's `learning`.
LearnedTemplateResult build_learning_summary(StoredStyleProfile profile, const std::map<std::string, FieldSource>& sources,
                                             const std::map<std::string, std::uint32_t>& sample_counts,
                                             std::string source_file_name);
core::Json learned_template_result_json(const LearnedTemplateResult& result);

// Readable value forms of the review.
std::string format_cm(std::uint32_t twips);
std::string format_pt(std::uint32_t twips);
std::string format_half_points(std::uint16_t half_points);
std::string format_line_spacing(const LineSpacing& spacing);

// The whole learning of one sample.
std::expected<LearnedTemplateResult, std::string> learn_template_from_docx(const std::filesystem::path& path,
                                                                          std::uint64_t byte_limit);

}  // namespace qm::export_templates
