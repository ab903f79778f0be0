// Lecture-script decks: the document is cut into numbered source units, the
// model answers with a script that picks units by number and writes only
// titles and speaker notes, and the script becomes a deck whose slide texts
// are the units verbatim. Whatever the model wrote in its own words is
// checked against the units and replaced or dropped when unsupported.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "documents/export_design/slide_deck.h"

namespace qm::decks {

struct SourceUnit {
    enum class Kind { heading, paragraph, list, table };
    uint32_t number = 0;
    Kind kind = Kind::paragraph;
    uint8_t level = 1;  // headings
    std::string text;
    std::vector<std::string> items;
    export_design::SlideTable table;
};

struct SourceUnits {
    std::vector<SourceUnit> units;
    bool truncated = false;
};

inline constexpr size_t kMaxSourceUnits = 400;
inline constexpr size_t kMaxScriptSlides = 14;

SourceUnits build_source_units(std::string_view markdown);
std::string build_script_prompt(std::string_view title, const SourceUnits& units);
std::string build_retry_prompt(std::string_view title, const SourceUnits& units, std::string_view reason);

struct ParsedScriptDeck {
    export_design::Deck deck;
    uint32_t pages = 0;
    uint32_t paraphrase_pages = 0;
    int repair_stage = 0;  // 0 strict .. 4 closers dropped
    bool script_title_blank = true;
};

std::expected<ParsedScriptDeck, std::string> parse_lecture_script(std::string_view output, std::string_view markdown,
                                                                  const export_design::IdentityContext& context);
std::string extract_json_object(std::string_view text);
// A number or a string holding one; none when it cannot be a u32.
std::optional<uint32_t> flexible_u32_value(const core::Json& value);

}  // namespace qm::decks
