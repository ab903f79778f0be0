// The learners of one sample, each writing into the learning state.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "documents/export_templates/learning.h"
#include "documents/export_templates/word_reading_internal.h"

namespace qm::export_templates {

// The most frequent value, the earlier first seen on a tie, with its count.
template <class T>
std::optional<std::pair<T, std::uint64_t>> vote(const std::vector<T>& values) {
    // Values are compared with == alone, so T needs neither an order nor a hash. The vector keeps
    // first-seen order, which the tie rule below depends on; a map would lose it.
    std::vector<std::pair<T, std::uint64_t>> tally;  // in first-seen order
    for (const T& v : values) {
        auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& e) { return e.first == v; });
        if (it == tally.end()) {
            tally.emplace_back(v, 1);
        } else {
            ++it->second;
        }
    }
    // No samples means no winner. Past this point the tally has at least one entry, so best can be
    // dereferenced.
    if (tally.empty()) return std::nullopt;
    auto best = tally.begin();
    // The strict comparison keeps the earlier entry on a tie: A, B, B, A gives A 2 and B 2, and A
    // is returned with 2. No minimum is applied here, so a caller that wants three agreeing
    // samples has to check the count itself.
    for (auto it = tally.begin(); it != tally.end(); ++it)
        if (it->second > best->second) best = it;
    return *best;
}

// ---- roles

std::optional<std::pair<int, int>> classify_style(const StyleDefinition& style);  // role, rank
std::optional<int> paragraph_role(const WordParagraph& paragraph, const StyleCatalog& catalog);
RunStyle run_style_of_run(const WordRun& run, const RunStyle& base, const StyleCatalog& catalog);
// Folds the runs of a paragraph into one style by weight, not by the first run: with three runs of
// equal text, one bold run gives false and two give true.
std::optional<RunStyle> paragraph_run_style(const WordParagraph& paragraph, const StyleCatalog& catalog);
std::optional<RunStyle> first_paragraph_run_style(const std::vector<const WordParagraph*>& paragraphs,
                                                  const StyleCatalog& catalog);
// The array index is the role number that learn_role_from_samples takes; index 4 is the body. A
// centred paragraph is not collected as a body sample.
std::array<std::vector<StyleProps>, 5> collect_role_samples(const ParsedWordPart& part, const StyleCatalog& catalog);
// Pass the samples of the same role index. A field with fewer than three agreeing samples keeps
// the profile's value, and its source is Fallback.
void learn_role_from_samples(LearningState& state, int role, const std::vector<StyleProps>& samples);
void learn_captions(const ParsedWordPart& part, const StyleCatalog& catalog, LearningState& state);

// A presentation text style voted from run styles (three agreeing samples
// per field); nothing when the target member is not set.
void learn_text_style(LearningState& state, const std::vector<RunStyle>& samples, std::string_view prefix,
                      StoredPresentationTextStyle* target);
void mark_text_style_extracted(LearningState& state, std::string_view prefix, const RunStyle& style);
void set_heading_keep_next(StoredStyleProfile& profile, int role, bool value);

void apply_role_style(LearningState& state, int role, const StyleProps& style);
void apply_run_style_to_text_style(StoredPresentationTextStyle& target, const RunStyle& run);
void apply_catalog_to_roles(const StyleCatalog& catalog, LearningState& state);

}  // namespace qm::export_templates

namespace qm::export_templates {

// ---- quotes, tables, contents, headers and footers

void learn_quotes(const ParsedWordPart& part, const StyleCatalog& catalog, LearningState& state);
void learn_tables(const ParsedWordPart& part, const StyleCatalog& catalog, LearningState& state);
// The first TOC instruction decides, and later ones are not consulted. A TOC with an unusable
// level range still marks the contents as enabled.
void learn_contents_field(const ParsedWordPart& part, LearningState& state);
std::expected<void, std::string> learn_headers_footers(const WordSampleParts& parts, const ParsedWordPart& document,
                                                       const StyleCatalog& catalog, LearningState& state);

// What one header or footer part yields. An empty optional means that nothing usable was found; a
// border coloured "auto", for example, leaves border_color empty.
struct HeaderFooterFindings {
    std::optional<std::string> border_color;
    std::optional<StoredPageNumberStyle> page_number;
    std::optional<RunStyle> text_style;
    bool has_content = false, has_page_number = false, running_header = false;
};

StoredPresentationTextStyle header_footer_text_style(const RunStyle& run);
// The total page count is taken up only when NUMPAGES follows PAGE; in the reverse order
// include_total stays false.
std::expected<HeaderFooterFindings, std::string> learn_header_footer_part(std::string_view xml,
                                                                          const StyleCatalog& catalog);
// Three sections are accepted; four leave the section count at its fallback.
void learn_sections_and_cover(const ParsedWordPart& part, const StyleCatalog& catalog, LearningState& state);

// ---- numbering

struct NumberingLearningResult {
    std::vector<StoredPresentationNumberingLevel> levels;
    // The key is the zero-based level. Three matching texts give {3, true}, while one paragraph
    // numbered through a list definition gives {1, false}.
    std::map<std::uint8_t, std::pair<std::uint32_t, bool>> level_sources;  // count, learned from the text
};

// The paragraph texts and numbered paragraphs of word/document.xml,
// gathered by handlers that may share a pass with other readers.
class NumberingTextCollector {
public:
    NumberingTextCollector();
    // Deleting the copy operations also suppresses the implicit moves, so a collector stays where
    // it was built.
    NumberingTextCollector(const NumberingTextCollector&) = delete;
    NumberingTextCollector& operator=(const NumberingTextCollector&) = delete;
    // Refers to a member, so the collector must outlive any pass that uses the handlers.
    const XmlHandlers& handlers() const { return handlers_; }

    std::vector<std::string> texts;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> numbered;  // numId, ilvl

private:
    XmlHandlers handlers_;
    std::optional<std::string> paragraph_;
    std::optional<std::uint32_t> num_id_;
    // Level 0 is the default because a numbered paragraph may leave out w:ilvl.
    std::uint8_t ilvl_ = 0;
    bool in_numpr_ = false, in_t_ = false;
};

// Without a numbering part only the text patterns can yield levels. Malformed XML comes back as an
// error that names word/document.xml.
std::expected<NumberingLearningResult, std::string> learn_numbering(std::string_view document,
                                                                    const std::optional<std::string>& numbering);
std::expected<NumberingLearningResult, std::string> learn_numbering_from(const NumberingTextCollector& collected,
                                                                         const std::optional<std::string>& numbering);
// The map is sorted by template, so the order in which the texts were seen is not known here;
// equal counts are settled by a preference among the patterns of the level.
std::optional<std::pair<std::string, std::uint32_t>> best_template(int level,
                                                                   const std::map<std::string, std::uint32_t>& counts);

}  // namespace qm::export_templates
