// One material's recognised text read into what the timeline pipeline
// addresses by index: the text with page furniture, hard line breaks and
// scattered blanks cleaned up, its paragraphs and sentences, and the
// sections of a judgment (claim, defence, findings, reasoning, order) as
// paragraph and sentence ranges. Pure functions of their input.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/json.h"

namespace qm::timeline_chart {

struct NormalisedText {
    std::string text;
    // page_marker, page_bare, page_slash, form_feed, date_across_pages,
    // soft_break, spaces, blank_runs, in that order.
    std::vector<std::pair<std::string, std::int64_t>> counts;
};
NormalisedText normalise_source_text(std::string_view text);

std::vector<std::string> split_paragraphs(std::string_view normalised);
std::vector<std::string> split_sentences(std::string_view normalised);

// Section name to [first, end) paragraph index, in order of their start.
using SectionRanges = std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>>;
SectionRanges detect_sections(const std::vector<std::string>& paragraphs);
SectionRanges section_sentence_ranges(std::string_view normalised, const SectionRanges& sections);

// {path, normalised, paragraphs, sentences, blocks, blocks_sids, normalise_counts}.
core::Json read_source(std::string_view text, std::string_view path);

// Items sorted by date (undated last), and the problems: an item dated
// before the one the material puts it after, an anchor naming no item.
std::pair<core::Json, std::vector<std::string>> check_material_order(const core::Json& items);

}  // namespace qm::timeline_chart
