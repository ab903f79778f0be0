// Slide decks made from a Markdown document by fixed rules (no model): what
// each slide shows, how much fits on one, when a table becomes a risk matrix
// and a paragraph a big figure, and what the speaker notes say. The deck is
// plain data; the presentation page renders it as one self-contained HTML
// file with its own player, presenter view and print rules.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "documents/export_design/document_ir.h"
#include "documents/export_design/identity.h"

namespace qm::export_design {

enum class SlideKind : uint8_t { cover, section, content, bignumber, table, matrix, figure };
std::string_view slide_kind_name(SlideKind kind);

struct SlideTable {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

struct BigNumber {
    std::string number;
    std::string caption;
};

struct SpeakerNote {
    std::string purpose;
    std::vector<std::string> points;
    std::string transition;
    uint32_t seconds = 0;
};

struct Slide {
    SlideKind kind = SlideKind::content;
    std::string title;
    std::vector<std::string> bullets;
    std::optional<std::string> body;
    std::optional<SlideTable> table;
    std::optional<BigNumber> big;
    // A figure slide's drawing: the picture name the context holds it under.
    std::optional<std::string> figure;
    std::vector<std::string> ungraded;
    SpeakerNote note;
};

struct Deck {
    std::string title;
    std::optional<std::string> subtitle;
    std::vector<Slide> slides;
};

core::Json deck_json(const Deck& deck);

// ---- Builder ------------------------------------------------------------------

// Never fails; an empty text gives a deck with only its cover. A picture the
// context holds a drawing for (its `svg_images`) gets a slide of its own;
// any other picture is left out, as the notes say.
Deck build_slide_deck(std::string_view markdown, const IdentityContext& context);

// Optional inline runs of one block: a paragraph's own, else one text run of
// its plain text when that is not blank.
std::optional<IrInlines> block_as_inlines(const IrBlock& block);
template <typename F>
void map_inline_texts(IrInlines& inlines, const F& f);

std::vector<Slide> section_slides(std::string_view title, const IrBlocks& blocks, const IdentityContext& context = {});
std::string lead_text(std::string_view text);
std::pair<std::optional<std::string>, std::vector<std::string>> lead_and_rest(const std::vector<std::string>& paragraphs);
std::optional<std::string> detect_big_number(std::string_view text);

std::optional<size_t> find_column(const std::vector<std::string>& header, const std::vector<std::string_view>& names);
bool is_risk_matrix_table(const std::vector<std::string>& header);
std::optional<std::vector<std::string>> risk_matrix_ungraded(const SlideTable& table);
std::optional<int> impact_level(std::string_view cell);
std::optional<int> likelihood_level(std::string_view cell);
size_t matrix_label_column(const std::vector<std::string>& header);

SpeakerNote new_speaker_note(std::string_view purpose, const std::vector<std::string>& first,
                             const std::vector<std::string>& second, uint32_t seconds);

struct TitleCursor {
    std::string title;
    uint32_t uses = 0;
    uint32_t tables = 0;
};
std::string next_slide_title(TitleCursor& cursor);
std::string next_table_title(TitleCursor& cursor);

// ---- Presentation page ----------------------------------------------------------

// The whole page, or the error text when the page would reach outside
// itself ("讲演 HTML 含禁止的外链资源").
std::expected<std::string, std::string> render_report_html(const Deck& deck, const IdentityContext& context);
std::string render_slide_table_html(const SlideTable& table, bool risk_tags);
std::string render_slide_lead_in(const Slide& slide);
bool has_external_resource(std::string_view html);
std::string deck_sync_id(const Deck& deck);

template <typename F>
void map_inline_texts(IrInlines& inlines, const F& f) {
    for (IrInline& run : inlines) {
        std::visit(
            [&](auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, IrText> || std::is_same_v<T, IrCode>) {
                    v.text = f(v.text);
                } else if constexpr (std::is_same_v<T, IrStrong> || std::is_same_v<T, IrEmphasis> ||
                                     std::is_same_v<T, IrLink>) {
                    map_inline_texts(v.children, f);
                }
            },
            run.value);
    }
}

}  // namespace qm::export_design
