// Quote blocks, tables, the contents field, headers and footers, sections
// and the cover page.
#include <fmt/format.h>

#include <algorithm>

#include "foundation/core/utf8.h"
#include "documents/export_templates/learners_internal.h"

namespace qm::export_templates {
namespace {

// Accepts null, so a side that is absent counts as not drawn, like one with style "none" or "nil"
// or with size 0.
bool border_on(const WordBorder* b) { return b && b->style != "none" && b->style != "nil" && b->size != 0; }

StoredPresentationBorder stored_border(const WordBorder& b) { return StoredPresentationBorder{b.style, b.color, b.size}; }

// An unsigned 8-bit decimal with an optional leading "+".
std::optional<unsigned> read_u8_text(std::string_view t) {
    t = core::trim_unicode_whitespace(t);
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
        // Checking after each digit keeps v at 255 or less, so the next step reaches at most 2559
        // and long digit strings can't overflow.
        if (v > 255) return std::nullopt;
    }
    return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Takes body paragraphs with borders or shading as quotes. The first quote supplies the borders,
// fill, right indent and line spacing; the left indent is the widest of all quotes; the text
// styles come from all of them, split into labels and bodies.
void learn_quotes(const ParsedWordPart& part, const StyleCatalog& catalog, LearningState& state) {
    std::vector<std::size_t> quotes;
    for (std::size_t i = 0; i < part.paragraphs.size(); ++i) {
        const WordParagraph& p = part.paragraphs[i];
        if (!p.in_table && paragraph_has_text(p) && (!p.borders.empty() || p.shading)) quotes.push_back(i);
    }
    if (quotes.empty()) return;
    // Either pointer may be null. A finding is then still marked as extracted, but there is
    // nowhere to store it; the same holds for the other learners below.
    StoredPresentationProfile* pr = state.profile.presentation ? &*state.profile.presentation : nullptr;
    StoredPresentationQuote* quote = pr && pr->quote ? &*pr->quote : nullptr;
    const WordParagraph& q0 = part.paragraphs[quotes.front()];
    // The fixed order decides both the joined text and which side stands for the rest: borders on
    // bottom and left give "left,bottom", with style, width and color taken from the left one.
    std::vector<std::string> sides;
    for (std::string_view side : {"top", "left", "bottom", "right"})
        if (q0.borders.contains(std::string(side))) sides.emplace_back(side);
    if (!sides.empty()) {
        const WordBorder& first = q0.borders.at(sides.front());
        if (quote) {
            std::string joined;
            for (const auto& s : sides) joined += (joined.empty() ? "" : ",") + s;
            quote->border_sides = joined;
            quote->border_val = first.style;
            quote->border_width = first.size;
            quote->border_color = first.color;
        }
        for (const char* k : {"quote.border_sides", "quote.border_width", "quote.border_color"}) state.mark_field_extracted(k);
    }
    if (q0.shading) {
        if (quote) quote->fill = *q0.shading;
        state.mark_field_extracted("quote.shading");
    }
    // The widest indent, not the first, because a label may be set further out than the text it
    // introduces; the sorting below compares against it.
    std::optional<std::uint32_t> widest;
    for (std::size_t i : quotes)
        if (const auto& l = part.paragraphs[i].left_indent) widest = std::max(widest.value_or(0), *l);
    if (widest) {
        if (quote) quote->left_indent = *widest;
        state.mark_field_extracted("quote.left_indent");
    }
    if (q0.right_indent) {
        if (quote) quote->right_indent = *q0.right_indent;
        state.mark_field_extracted("quote.right_indent");
    }
    // Only multiple spacing is learned; a line setting with another rule leaves the field
    // unmarked.
    if (q0.props.line && q0.props.line->rule == LineSpacing::Rule::Multiple) {
        if (quote) quote->line_spacing = q0.props.line->value;
        state.mark_field_extracted("quote.line_spacing");
    }
    std::vector<RunStyle> labels, bodies, all;
    for (std::size_t n = 0; n < quotes.size(); ++n) {
        const WordParagraph& p = part.paragraphs[quotes[n]];
        const auto run = paragraph_run_style(p, catalog);
        if (!run) continue;
        all.push_back(*run);
        // True when the paragraph directly before this one is a quote too. For quotes at 4, 5 and
        // 9, it holds for 5, while 4 and 9 each open a block.
        const bool previous_is_quote = n > 0 && quotes[n - 1] + 1 == quotes[n];
        // The order of these tests matters. A smaller indent makes a label wherever the paragraph
        // stands; otherwise a paragraph inside a block is body text even when bold, and only one
        // that opens a block becomes a label by being bold. A paragraph with no indent of its own
        // skips the first test.
        if (widest && p.left_indent && *p.left_indent < *widest) {
            labels.push_back(*run);
        } else if (previous_is_quote) {
            bodies.push_back(*run);
        } else if (run->bold.value_or(false)) {
            labels.push_back(*run);
        } else {
            bodies.push_back(*run);
        }
    }
    // When every quote was sorted as a label, the body style is learned from those same runs.
    if (bodies.empty()) bodies = all;
    learn_text_style(state, labels, "quote_label", pr && pr->quote_label ? &*pr->quote_label : nullptr);
    learn_text_style(state, bodies, "quote", pr && pr->quote_body ? &*pr->quote_body : nullptr);
}

// Borders, header fill, repeated header and width come from the first table alone; the text style
// is learned from the paragraphs of all tables.
void learn_tables(const ParsedWordPart& part, const StyleCatalog& catalog, LearningState& state) {
    if (part.tables.empty()) return;
    StoredPresentationProfile* pr = state.profile.presentation ? &*state.profile.presentation : nullptr;
    StoredPresentationTable* table = pr && pr->table ? &*pr->table : nullptr;
    const WordTable& t0 = part.tables.front();
    if (!t0.borders.empty()) {
        auto side = [&](const char* name) -> const WordBorder* {
            const auto it = t0.borders.find(name);
            return it == t0.borders.end() ? nullptr : &it->second;
        };
        std::string kind = "custom";
        // Three lines means top, bottom and inner horizontal lines with no vertical ones; a full
        // grid needs all six. Any other mix stays custom, for example top and bottom without inner
        // horizontals.
        if (border_on(side("top")) && border_on(side("bottom")) && border_on(side("insideH")) && !border_on(side("left")) &&
            !border_on(side("right")) && !border_on(side("insideV"))) {
            kind = "three_line";
        } else if (border_on(side("top")) && border_on(side("bottom")) && border_on(side("insideH")) &&
                   border_on(side("left")) && border_on(side("right")) && border_on(side("insideV"))) {
            kind = "full_grid";
        }
        if (table) table->border_kind = kind;
        state.mark_field_extracted("table.border_kind");
        // Each row joins the key used in the sample's borders, the name used in the field mark and
        // the member that stores it, so insideH is marked as table.border.inside_horizontal.
        const std::tuple<const char*, const char*, StoredPresentationBorder StoredPresentationTable::*> sides[] = {
            {"top", "top", &StoredPresentationTable::top},
            {"left", "left", &StoredPresentationTable::left},
            {"bottom", "bottom", &StoredPresentationTable::bottom},
            {"right", "right", &StoredPresentationTable::right},
            {"insideH", "inside_horizontal", &StoredPresentationTable::inside_horizontal},
            {"insideV", "inside_vertical", &StoredPresentationTable::inside_vertical}};
        // Counts the sides the sample specifies, drawn or not: a side given as "none" is stored
        // and counted as well. The mark for the borders as a whole needs all six.
        int present = 0;
        for (const auto& [word, record, member] : sides)
            if (const WordBorder* b = side(word)) {
                ++present;
                if (table) table->*member = stored_border(*b);
                state.mark_field_extracted(fmt::format("table.border.{}", record));
            }
        if (present == 6) state.mark_field_extracted("table.borders");
    }
    if (const auto fill = vote(t0.header_fills)) {
        if (table) table->header_fill = fill->first;
        state.mark_field_extracted("table.header_fill");
    }
    if (t0.header_row) {
        if (table) table->repeat_header = *t0.header_row;
        state.mark_field_extracted("table.repeat_header");
    }
    // The width is taken only together with its type, because the number alone doesn't say how it
    // is measured.
    if (t0.width && t0.width_type) {
        if (table) {
            table->width_value = *t0.width;
            table->width_type = *t0.width_type;
        }
        state.mark_field_extracted("table.width");
    }
    std::vector<RunStyle> texts;
    for (const WordTable& t : part.tables)
        for (const WordParagraph& p : t.paragraphs)
            if (auto run = paragraph_run_style(p, catalog)) texts.push_back(std::move(*run));
    learn_text_style(state, texts, "table", pr && pr->table_text ? &*pr->table_text : nullptr);
}

// Looks only at the first TOC instruction. Finding one is enough to enable the contents; the level
// range is a separate finding that may be missing. For TOC \o "1-3" the levels are 1 and 3.
void learn_contents_field(const ParsedWordPart& part, LearningState& state) {
    const auto found = std::find_if(part.field_instructions.begin(), part.field_instructions.end(),
                                    [](const std::string& i) { return field_instruction_is(i, "TOC"); });
    if (found == part.field_instructions.end()) return;
    // Escaped and curly quotes are turned into plain ones first, so the parsing below has one
    // quote character to look for.
    std::string text = core::replace_every(*found, "&quot;", "\"");
    text = core::replace_every(text, "\u201C", "\"");
    text = core::replace_every(text, "\u201D", "\"");
    std::optional<std::pair<unsigned, unsigned>> levels;
    auto at = text.find("\\o");
    if (at == std::string::npos) at = text.find("\\O");
    if (at != std::string::npos) {
        // Skips the backslash and the letter; both spellings of the switch are two characters
        // long.
        std::string_view rest = std::string_view(text).substr(at + 2);
        while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
        std::string_view range;
        if (rest.starts_with('"')) {
            rest.remove_prefix(1);
            // With no closing quote, find gives npos and the range runs to the end of the text.
            range = rest.substr(0, rest.find('"'));
        } else {
            // An unquoted range ends at the first blank, so \o 1-3 \h yields "1-3".
            std::size_t end = 0;
            while (end < rest.size() && !is_space(rest[end])) ++end;
            range = rest.substr(0, end);
        }
        const auto dash = range.find('-');
        if (dash != std::string_view::npos) {
            const auto from = read_u8_text(range.substr(0, dash));
            const auto to = read_u8_text(range.substr(dash + 1));
            // The bounds must be in order and within 1 to 9. "3-1", "0-3" or a single number
            // leaves levels empty, and the stored range stays as it was.
            if (from && to && *from >= 1 && *from <= *to && *to <= 9) levels = std::pair{*from, *to};
        }
    }
    StoredPresentationProfile* pr = state.profile.presentation ? &*state.profile.presentation : nullptr;
    StoredPresentationToc* toc = pr && pr->toc ? &*pr->toc : nullptr;
    if (toc) toc->enabled = true;
    state.mark_field_extracted("toc.enabled");
    if (levels) {
        if (toc) {
            toc->from_level = std::uint8_t(levels->first);
            toc->to_level = std::uint8_t(levels->second);
        }
        state.mark_field_extracted("toc.levels");
    }
}

StoredPresentationTextStyle header_footer_text_style(const RunStyle& run) {
    // These values are the starting point over which the learned run style is applied.
    StoredPresentationTextStyle s{"SimSun", "Times New Roman", "90A4AE", 18, Alignment::Center, false};
    apply_run_style_to_text_style(s, run);
    return s;
}

// Reads one header or footer in two passes. The first gives paragraphs and field instructions; the
// second walks the raw elements to learn which texts stand before, between and after the fields,
// from which the page number's wording is put together.
std::expected<HeaderFooterFindings, std::string> learn_header_footer_part(std::string_view xml,
                                                                          const StyleCatalog& catalog) {
    auto parsed = read_word_part(xml);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    HeaderFooterFindings f;
    f.running_header = std::any_of(parsed->field_instructions.begin(), parsed->field_instructions.end(),
                                   [](const std::string& i) { return field_instruction_is(i, "STYLEREF"); });
    // A STYLEREF field counts as content by itself, even when no paragraph has text.
    f.has_content = f.running_header || std::any_of(parsed->paragraphs.begin(), parsed->paragraphs.end(),
                                                    [](const WordParagraph& p) { return paragraph_has_text(p); });

    // The texts around the PAGE and NUMPAGES fields.
    struct Field {
        std::vector<std::string> before;
        std::string instruction;
    };
    std::vector<Field> fields;
    // Collects texts outside fields since the last field began. Each "begin" hands them to that
    // field and starts afresh, so after the pass only the texts behind the last field remain.
    std::vector<std::string> pieces;
    // Holds a value exactly while a field is open, so it also serves as the inside-a-field flag.
    std::optional<std::vector<std::string>> field_before;
    std::string instruction, text;
    bool in_t = false, in_instr = false;
    XmlHandlers h;
    h.start = [&](std::string_view local, const XmlAttributes& a) {
        if (local == "t") {
            in_t = true;
            text.clear();
        } else if (local == "instrText") {
            in_instr = true;
        } else if (local == "fldChar") {
            const auto type = a.get("fldCharType");
            if (type == std::optional<std::string_view>("begin")) {
                field_before = std::move(pieces);
                // The moved-from vector has no guaranteed content, so it is cleared before reuse.
                pieces.clear();
                instruction.clear();
            } else if (type == std::optional<std::string_view>("end") && field_before) {
                fields.push_back(Field{std::move(*field_before), instruction});
                field_before.reset();
                instruction.clear();
            }
        }
    };
    h.end = [&](std::string_view local) {
        if (local == "t") {
            // Text inside a field is its stored result, such as the page number last shown, and
            // must not become part of the wording.
            if (!field_before) pieces.push_back(text);
            in_t = false;
        } else if (local == "instrText") {
            in_instr = false;
        }
    };
    h.text = [&](std::string_view t) {
        if (in_t) text.append(t);
        // Appended, because one instruction may be split over several elements: "PA" and "GE" make
        // "PAGE".
        if (in_instr) instruction.append(t);
    };
    const XmlPassResult pass = run_xml_pass(xml, h);
    if (!pass.ok) return std::unexpected("解析页码字段失败: " + pass.error);
    const auto join = [](const std::vector<std::string>& v, std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) out += v[i];
        return out;
    };
    const auto page = std::find_if(fields.begin(), fields.end(),
                                   [](const Field& x) { return field_instruction_is(x.instruction, "PAGE"); });
    if (page != fields.end()) {
        StoredPageNumberStyle n;
        n.before_page = join(page->before, 0, page->before.size());
        // The search starts after the PAGE field, so a total that stands before the page number
        // isn't picked up.
        const auto total = std::find_if(page + 1, fields.end(),
                                        [](const Field& x) { return field_instruction_is(x.instruction, "NUMPAGES"); });
        const std::string after_last = join(pieces, 0, pieces.size());
        if (total == fields.end()) {
            n.after_page = after_last;
        } else {
            const auto& between = total->before;
            // With the texts "第", PAGE, "页", "共", NUMPAGES, "页", between is {"页", "共"}: the last
            // piece leads into the total and the rest closes the page number. A single piece can't
            // be divided and goes wholly to after_page.
            if (between.size() == 1) {
                n.after_page = between.front();
            } else if (between.size() >= 2) {
                n.after_page = join(between, 0, between.size() - 1);
                n.before_total = between.back();
            }
            n.after_total = after_last;
            n.include_total = true;
        }
        f.page_number = std::move(n);
        f.has_page_number = true;
    }
    // The first paragraph that yields a run style speaks for the whole part.
    for (const WordParagraph& p : parsed->paragraphs)
        if (auto run = paragraph_run_style(p, catalog)) {
            f.text_style = std::move(run);
            break;
        }
    for (const WordParagraph& p : parsed->paragraphs) {
        for (const auto& [side, b] : p.borders)
            if (b.color != "auto" && b.size != 0 && b.style != "nil" && b.style != "none") {
                f.border_color = b.color;
                break;
            }
        // The break above leaves only the border loop; this one stops at the first paragraph with
        // a visible, explicitly colored border.
        if (f.border_color) break;
    }
    return f;
}

// Reads every referenced header and footer before touching the state, so an error in one of them
// leaves the state unchanged. After that, presence is decided by any part of a group, while page
// number, border color and text style come from the first part that has one.
std::expected<void, std::string> learn_headers_footers(const WordSampleParts& parts, const ParsedWordPart& document,
                                                       const StyleCatalog& catalog, LearningState& state) {
    auto findings = [&](const std::vector<std::string>& refs,
                        HeaderFooterKind kind) -> std::expected<std::vector<HeaderFooterFindings>, std::string> {
        auto texts = resolve_header_footer_parts(parts, refs, kind);
        if (!texts) return std::unexpected(std::move(texts.error()));
        std::vector<HeaderFooterFindings> out;
        for (const std::string& text : *texts) {
            auto f = learn_header_footer_part(text, catalog);
            if (!f) return std::unexpected(std::move(f.error()));
            out.push_back(std::move(*f));
        }
        return out;
    };
    auto headers = findings(document.header_refs, HeaderFooterKind::Header);
    if (!headers) return std::unexpected(std::move(headers.error()));
    auto footers = findings(document.footer_refs, HeaderFooterKind::Footer);
    if (!footers) return std::unexpected(std::move(footers.error()));

    StoredPresentationProfile* pr = state.profile.presentation ? &*state.profile.presentation : nullptr;
    StoredPresentationHeaderFooter* hf = pr && pr->header_footer ? &*pr->header_footer : nullptr;
    auto any = [](const std::vector<HeaderFooterFindings>& v, auto pred) { return std::any_of(v.begin(), v.end(), pred); };
    if (any(*headers, [](const auto& f) { return f.has_content; })) {
        if (hf) hf->header_present = true;
        state.mark_field_extracted("header_footer.header");
    }
    if (any(*headers, [](const auto& f) { return f.running_header; })) {
        if (hf) hf->running_header = true;
        state.mark_field_extracted("header_footer.running_header");
    }
    // A footer may hold nothing but a page field, so a page number counts as presence too.
    if (any(*footers, [](const auto& f) { return f.has_content || f.has_page_number; })) {
        if (hf) hf->footer_present = true;
        state.mark_field_extracted("header_footer.footer");
    }
    // Only footers are searched; a page number found in a header isn't stored.
    for (const auto& f : *footers)
        if (f.page_number) {
            state.profile.page_number = f.page_number;
            state.mark_field_extracted("header_footer.page_number");
            break;
        }
    std::optional<std::string> border;
    // Headers come first, so a footer's color is used only when no header has one.
    for (const auto* group : {&*headers, &*footers})
        for (const auto& f : *group)
            if (!border && f.border_color) border = f.border_color;
    if (border) {
        if (hf) hf->border_color = *border;
        state.mark_field_extracted("header_footer.style");
    }
    // The targets are null without a presentation profile; the style fields are then marked but
    // not stored.
    const std::tuple<const std::vector<HeaderFooterFindings>*, std::optional<StoredPresentationTextStyle>*, const char*>
        styles[] = {{&*headers, pr ? &pr->header_text : nullptr, "header"},
                    {&*footers, pr ? &pr->footer_text : nullptr, "footer"}};
    for (const auto& [group, target, prefix] : styles)
        for (const auto& f : *group)
            if (f.text_style) {
                if (target) *target = header_footer_text_style(*f.text_style);
                mark_text_style_extracted(state, prefix, *f.text_style);
                // Ends the search in this group only; the other group still gets its turn.
                break;
            }
    return {};
}

// Records the section count, then decides whether the document opens with a cover: a large centred
// title, perhaps a centred subtitle, then alternating labels and values. Each early return means
// that no cover was recognised, and no cover field is stored or marked until all tests have
// passed.
void learn_sections_and_cover(const ParsedWordPart& part, const StyleCatalog& catalog, LearningState& state) {
    StoredPresentationProfile* pr = state.profile.presentation ? &*state.profile.presentation : nullptr;
    StoredPresentationSectionsCover* cover = pr && pr->sections_cover ? &*pr->sections_cover : nullptr;
    if (part.section_count >= 1 && part.section_count <= 3) {
        if (cover) cover->section_count = std::uint8_t(part.section_count);
        state.mark_field_extracted("sections.count");
    }
    const auto& ps = part.paragraphs;
    // The cover, if there is one, ends at the first paragraph with a page break, a section break
    // or a role from 1 to 3. That paragraph itself counts neither as cover nor as body below.
    std::size_t boundary = 0;
    while (boundary < ps.size()) {
        const WordParagraph& p = ps[boundary];
        const auto role = paragraph_role(p, catalog);
        if (p.page_break || p.section_break || (role && *role >= 1 && *role <= 3)) break;
        ++boundary;
    }
    // Without such a paragraph nothing separates a cover from the body.
    if (boundary >= ps.size()) return;
    std::vector<const WordParagraph*> candidates;
    for (std::size_t i = 0; i < boundary; ++i)
        if (paragraph_has_text(ps[i]) && !ps[i].in_table) candidates.push_back(&ps[i]);
    // Four is a title, a subtitle and one pair of label and value.
    if (candidates.size() < 4) return;
    std::vector<std::uint16_t> sizes;
    for (std::size_t i = boundary + 1; i < ps.size(); ++i)
        if (paragraph_has_text(ps[i]) && !ps[i].in_table)
            if (const auto run = paragraph_run_style(ps[i], catalog); run && run->half_point) sizes.push_back(*run->half_point);
    // The most telling body size is settled by a vote over the text paragraphs behind the
    // boundary, and the title is measured against it.
    const auto body = vote(sizes);
    if (!body) return;
    const auto centred = [&](const WordParagraph& p) {
        return effective_paragraph_props(p, catalog).alignment == Alignment::Center;
    };
    const auto title = paragraph_run_style(*candidates[0], catalog);
    // The title must be centred and at least 8 half-points, that is 4 points, above the body: a
    // body of 21 asks for 29. The cap at 65535 keeps the limit within 16 bits.
    if (!title || !title->half_point || !centred(*candidates[0]) ||
        *title->half_point < std::min<std::uint32_t>(std::uint32_t(body->first) + 8, 65535))
        return;
    std::optional<RunStyle> subtitle;
    std::size_t next = 1;
    if (centred(*candidates[1])) {
        subtitle = paragraph_run_style(*candidates[1], catalog);
        // A centred second paragraph is passed over here even when no run style could be read from
        // it, so it never becomes a label.
        next = 2;
    }
    std::vector<const WordParagraph*> labels, values;
    std::size_t lines = 0;
    for (std::size_t i = next; i < candidates.size(); ++i) {
        const auto first_line = effective_paragraph_props(*candidates[i], catalog).first_line;
        if (first_line && *first_line > 0) continue;
        (lines % 2 == 0 ? labels : values).push_back(candidates[i]);
        ++lines;
    }
    // An odd count would leave a label without its value, so the whole cover is rejected.
    if (lines < 2 || lines % 2 != 0) return;
    const auto label = first_paragraph_run_style(labels, catalog);
    const auto value = first_paragraph_run_style(values, catalog);
    if (cover) {
        cover->cover_enabled = true;
        apply_run_style_to_text_style(cover->cover_title, *title);
        if (subtitle) apply_run_style_to_text_style(cover->cover_subtitle, *subtitle);
        if (label) apply_run_style_to_text_style(cover->cover_metadata_label, *label);
        if (value) apply_run_style_to_text_style(cover->cover_metadata_value, *value);
    }
    state.mark_field_extracted("cover.title");
    if (subtitle) state.mark_field_extracted("cover.subtitle");
    if (label) state.mark_field_extracted("cover.metadata_label");
    if (value) state.mark_field_extracted("cover.metadata_value");
}

}  // namespace qm::export_templates
