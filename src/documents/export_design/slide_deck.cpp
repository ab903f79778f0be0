/*
 * Turns Markdown into a deck of plain slide data and writes that deck as JSON. build_slide_deck
 * splits the blocks into title, subtitle, preface and level 1 sections, and section_slides reduces
 * a section to a flat list of items and walks it once. Paragraphs pile up until a list, table,
 * figure or big number closes the group and decides the slide kind. One TitleCursor per section
 * runs through the slide helpers, so the order of calls decides which titles are marked as
 * continued. Text that is shortened on a slide goes in full into its speaker note, next to remarks
 * on what was skipped.
 */
#include "documents/export_design/slide_deck.h"

#include <algorithm>
#include <variant>

#include "foundation/core/scalars.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "documents/export_design/pictures.h"

namespace qm::export_design {
namespace {

using core::is_blank;

// Replaces "{}" marks from left to right with the values in turn. Inserted text is not scanned
// again, so a title that itself contains "{}" comes out unchanged. Marks beyond the last value
// stay as they are, and surplus values are ignored.
std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
    std::string out;
    auto it = values.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}' && it != values.end()) {
            out += *it++;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

// The use of text depends on kind: the words of a paragraph, the picture URL of a figure, or the
// reason for a skipped block. Lists fill only entries and tables fill only table.
struct Item {
    enum class Kind { paragraph, list, table, figure, skipped } kind = Kind::paragraph;
    std::string text;
    std::vector<std::string> entries;
    SlideTable table;
};

std::string skipped_note(std::string_view text) { return fill("本页已略过：{}", {text}); }

bool all_code(const IrInlines& inlines) {
    // all_of is true for an empty range, so without this check an empty paragraph would be
    // reported as a code block.
    if (inlines.empty()) return false;
    return std::all_of(inlines.begin(), inlines.end(),
                       [](const IrInline& r) { return std::holds_alternative<IrCode>(r.value); });
}

// Flattens blocks into items in document order. Blank paragraphs, lists without text and block
// types not named below leave no item at all, so later code can rely on paragraphs and list
// entries having text.
std::vector<Item> slide_items(const IrBlocks& blocks, const IdentityContext& context) {
    std::vector<Item> items;
    auto skipped = [&](std::string text) {
        Item item;
        item.kind = Item::Kind::skipped;
        item.text = std::move(text);
        items.push_back(std::move(item));
    };
    auto paragraph = [&](std::string text) {
        Item item;
        item.text = std::move(text);
        items.push_back(std::move(item));
    };
    for (const IrBlock& block : blocks) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, IrHeading>) {
                    // Deeper headings carry on as ordinary paragraphs. Level 1 is dropped because
                    // build_slide_deck has already used it to open a section.
                    if (v.level >= 2 && !is_blank(v.text)) paragraph(v.text);
                } else if constexpr (std::is_same_v<T, IrParagraph>) {
                    if (all_code(v.inlines)) {
                        // Code paragraphs in a row share one remark; an item of another kind in
                        // between starts a new one.
                        if (!(!items.empty() && items.back().kind == Item::Kind::skipped &&
                              items.back().text == "代码块"))
                            skipped("代码块");
                        // This leaves only the visitor for the current block; the loop goes on
                        // with the next one.
                        return;
                    }
                    std::string text = inline_plain_text(v.inlines);
                    if (!is_blank(text)) paragraph(std::move(text));
                } else if constexpr (std::is_same_v<T, IrList>) {
                    Item item;
                    item.kind = Item::Kind::list;
                    for (const IrBlocks& entry : v.items) {
                        std::string joined;
                        // An entry made of several blocks becomes one line. Empty parts are passed
                        // over before the space is added, so no double spaces arise.
                        for (const IrBlock& b : entry) {
                            const std::string t = core::trim_copy(block_plain_text(b));
                            if (t.empty()) continue;
                            if (!joined.empty()) joined += ' ';
                            joined += t;
                        }
                        if (!joined.empty()) item.entries.push_back(std::move(joined));
                    }
                    if (!item.entries.empty()) items.push_back(std::move(item));
                } else if constexpr (std::is_same_v<T, IrQuote>) {
                    std::string text;
                    // The quoted blocks are joined with nothing between them and then count as one
                    // paragraph.
                    for (const IrBlock& b : v.blocks) text += block_plain_text(b);
                    if (!is_blank(text)) paragraph(std::move(text));
                } else if constexpr (std::is_same_v<T, IrTable>) {
                    Item item;
                    item.kind = Item::Kind::table;
                    for (const IrInlines& cell : v.header) item.table.header.push_back(inline_plain_text(cell));
                    for (const auto& row : v.rows) {
                        std::vector<std::string> cells;
                        for (const IrInlines& cell : row) cells.push_back(inline_plain_text(cell));
                        item.table.rows.push_back(std::move(cells));
                    }
                    // A table is kept even without rows; table_slides still makes a slide for it.
                    items.push_back(std::move(item));
                } else if constexpr (std::is_same_v<T, IrImage>) {
                    // Only pictures with a drawing in svg_images become figures. The others
                    // survive as a remark in the notes, with their alt text if there is one.
                    if (context.svg_images.contains(v.url)) {
                        Item item;
                        item.kind = Item::Kind::figure;
                        item.text = v.url;
                        items.push_back(std::move(item));
                        return;
                    }
                    skipped(is_blank(v.alt) ? std::string("图片（无说明）") : fill("图片（{}）", {v.alt}));
                } else if constexpr (std::is_same_v<T, IrRule>) {
                    skipped("分隔线");
                }
            },
            block.value);
    }
    return items;
}

// A title-only slide for sections with nothing to show; the remarks on skipped blocks go into its
// note.
Slide divider_slide(std::string_view title, const std::vector<std::string>& notes) {
    Slide s;
    s.kind = SlideKind::section;
    s.title = std::string(title);
    s.note = new_speaker_note(title, notes, {}, 20);
    return s;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Puts two paragraphs on a slide, so five paragraphs give slides of 2, 2 and 1. The body shows
// only the lead of each paragraph, while the note gets the full text. With no paragraphs nothing
// is added and the skipped remarks are lost, so the caller must keep them in that case.
void content_slides(TitleCursor& cursor, const std::vector<std::string>& paragraphs,
                    const std::vector<std::string>& skipped, std::vector<Slide>& out) {
    for (size_t start = 0; start < paragraphs.size(); start += 2) {
        const std::vector<std::string> chunk(paragraphs.begin() + start,
                                             paragraphs.begin() + std::min(start + 2, paragraphs.size()));
        Slide s;
        s.kind = SlideKind::content;
        s.title = next_slide_title(cursor);
        std::string body;
        for (size_t i = 0; i < chunk.size(); ++i) {
            if (i) body += '\n';
            body += lead_text(chunk[i]);
        }
        if (!body.empty()) s.body = body;
        // Remarks on skipped blocks belong to the group as a whole and are given once, on its
        // first slide.
        s.note = new_speaker_note(s.title, chunk, start == 0 ? skipped : std::vector<std::string>{}, 60);
        out.push_back(std::move(s));
    }
}

// Puts six entries on a slide, so 13 entries give 6, 6 and 1. The lead-in text, its full version
// and the skipped remarks go with the first slide only. An empty entry list would produce no
// slide, which is why both callers pass at least one entry.
void list_slides(TitleCursor& cursor, const std::vector<std::string>& paragraphs,
                 const std::vector<std::string>& entries, const std::vector<std::string>& skipped,
                 std::vector<Slide>& out) {
    auto [body, extra] = lead_and_rest(paragraphs);
    for (size_t start = 0; start < entries.size(); start += 6) {
        const std::vector<std::string> chunk(entries.begin() + start,
                                             entries.begin() + std::min(start + 6, entries.size()));
        Slide s;
        s.kind = SlideKind::content;
        s.title = next_slide_title(cursor);
        s.bullets = chunk;
        if (start == 0) {
            s.body = body;
            s.note = new_speaker_note(s.title, chunk, concat(extra, skipped), 60);
        } else {
            s.note = new_speaker_note(s.title, chunk, {}, 60);
        }
        out.push_back(std::move(s));
    }
}

// Rows without cells are passed over, so the result can be shorter than the number of rows.
std::vector<std::string> first_cells(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
        if (!row.empty()) out.push_back(row.front());
    return out;
}

void table_slides(TitleCursor& cursor, const SlideTable& table, const std::vector<std::string>& paragraphs,
                  const std::vector<std::string>& skipped, std::vector<Slide>& out) {
    // The title is taken once, before the loop, so a table spread over several slides counts as
    // one table for the cursor.
    const std::string title = next_table_title(cursor);
    auto [body, extra] = lead_and_rest(paragraphs);
    std::vector<std::vector<std::string>> rows = table.rows;
    // One empty row lets the loop run once, so a table with only a header still gets its slide.
    if (rows.empty()) rows.emplace_back();
    // Five rows fit on a slide: 12 rows give 5, 5 and 2, each part under a copy of the full
    // header.
    for (size_t start = 0; start < rows.size(); start += 5) {
        Slide s;
        s.kind = SlideKind::table;
        // Continuations build on the finished title, so the second slide of a second table reads
        // "X（表 2）（续）".
        s.title = start == 0 ? title : fill("{}（续）", {title});
        SlideTable part;
        part.header = table.header;
        part.rows.assign(rows.begin() + start, rows.begin() + std::min(start + 5, rows.size()));
        const auto points = first_cells(part.rows);
        if (start == 0) {
            s.body = body;
            s.note = new_speaker_note(s.title, points, concat(extra, skipped), 60);
        } else {
            s.note = new_speaker_note(s.title, points, {}, 60);
        }
        s.table = std::move(part);
        out.push_back(std::move(s));
    }
}

}  // namespace

std::string_view slide_kind_name(SlideKind kind) {
    switch (kind) {
        case SlideKind::cover: return "cover";
        case SlideKind::section: return "section";
        case SlideKind::content: return "content";
        case SlideKind::bignumber: return "bignumber";
        case SlideKind::table: return "table";
        case SlideKind::matrix: return "matrix";
        case SlideKind::figure: return "figure";
    }
    // Reached only by a value outside the named enumerators.
    return "content";
}

// Optional parts are left out when absent and not written as null, and ungraded is left out when
// empty. A reader can count on kind, title, bullets and note for each slide, with bullets possibly
// an empty array.
core::Json deck_json(const Deck& deck) {
    core::Json out = core::Json::object();
    out["title"] = deck.title;
    if (deck.subtitle) out["subtitle"] = *deck.subtitle;
    core::Json slides = core::Json::array();
    for (const Slide& s : deck.slides) {
        core::Json j = core::Json::object();
        j["kind"] = std::string(slide_kind_name(s.kind));
        j["title"] = s.title;
        j["bullets"] = s.bullets;
        if (s.body) j["body"] = *s.body;
        if (s.table) j["table"] = core::Json{{"header", s.table->header}, {"rows", s.table->rows}};
        if (s.big) j["big"] = core::Json{{"number", s.big->number}, {"caption", s.big->caption}};
        if (!s.ungraded.empty()) j["ungraded"] = s.ungraded;
        if (s.figure) j["figure"] = *s.figure;
        j["note"] = core::Json{{"purpose", s.note.purpose},
                               {"points", s.note.points},
                               {"transition", s.note.transition},
                               {"seconds", s.note.seconds}};
        slides.push_back(std::move(j));
    }
    out["slides"] = std::move(slides);
    return out;
}

std::optional<IrInlines> block_as_inlines(const IrBlock& block) {
    // A paragraph's runs are returned even when they are empty or blank; the blank check below
    // applies to other blocks only.
    if (const auto* p = std::get_if<IrParagraph>(&block.value)) return p->inlines;
    std::string text = block_plain_text(block);
    if (is_blank(text)) return std::nullopt;
    return IrInlines{IrInline{IrText{std::move(text)}}};
}

// Collects the points of both lists in order, without blanks and repeats; the first occurrence
// keeps its place. Texts are compared exactly, so two that differ by one space both stay. The
// transition is left empty.
SpeakerNote new_speaker_note(std::string_view purpose, const std::vector<std::string>& first,
                             const std::vector<std::string>& second, uint32_t seconds) {
    SpeakerNote note;
    note.purpose = std::string(purpose);
    note.seconds = seconds;
    for (const auto* list : {&first, &second})
        for (const std::string& t : *list) {
            if (is_blank(t)) continue;
            if (std::find(note.points.begin(), note.points.end(), t) != note.points.end()) continue;
            note.points.push_back(t);
        }
    return note;
}

// The first call in a section returns the bare title, later calls add the continuation mark. Call
// it exactly once per slide, since each call moves the count.
std::string next_slide_title(TitleCursor& cursor) {
    const bool first = cursor.uses == 0;
    ++cursor.uses;
    return first ? cursor.title : fill("{}（续）", {cursor.title});
}

// Counts tables apart from slides but also counts as a use of the title. For a section "费用" that
// opens with a paragraph slide, the first table is "费用（续）" and the second "费用（表 2）". If a table
// comes first, it gets the bare title.
std::string next_table_title(TitleCursor& cursor) {
    ++cursor.tables;
    std::string out;
    if (cursor.tables >= 2)
        out = fill("{}（表 {}）", {cursor.title, std::to_string(cursor.tables)});
    else if (cursor.uses == 0)
        out = cursor.title;
    else
        out = fill("{}（续）", {cursor.title});
    ++cursor.uses;
    return out;
}

// Returns the first two sentences, at most 80 characters. "甲。乙。丙。" gives "甲。乙。", and text without
// a sentence end is taken whole up to the limit. It works on code points, so a cut cannot split a
// UTF-8 sequence.
std::string lead_text(std::string_view text) {
    const std::u32string t = core::to_scalars(core::trim_unicode_whitespace(text));
    if (t.empty()) return {};
    size_t ends = 0;
    size_t cut = t.size();
    for (size_t i = 0; i < t.size(); ++i) {
        const char32_t c = t[i];
        bool end = c == U'。' || c == U'！' || c == U'？' || c == U'!' || c == U'?';
        // A full stop ends a sentence only at the end of the text or before a space or closing
        // quote, so "3.5" stays in one piece.
        if (c == U'.') {
            end = i + 1 == t.size() || core::is_unicode_whitespace(t[i + 1]) || t[i + 1] == U'"' ||
                  t[i + 1] == U'’' || t[i + 1] == U'”';
        }
        // Each mark counts by itself, so "?!" already makes up two ends.
        if (end && ++ends == 2) {
            cut = i + 1;
            break;
        }
        // Remembers the first end: with only one sentence end, the unfinished text after it is
        // dropped, so "甲。乙" gives "甲。".
        if (end) cut = i + 1;
    }
    if (ends == 0) cut = t.size();
    if (cut > 80) return core::from_scalars(t.substr(0, 80));
    return core::from_scalars(t.substr(0, cut));
}

// Joins the paragraphs without a separator and returns the lead plus, if the lead differs from the
// joined text, that whole text and not just the remainder. "甲。乙。" and "丙。" give the lead "甲。乙。"
// and the extra "甲。乙。丙。". No paragraphs means no body at all.
std::pair<std::optional<std::string>, std::vector<std::string>> lead_and_rest(const std::vector<std::string>& paragraphs) {
    if (paragraphs.empty()) return {std::nullopt, {}};
    std::string joined;
    for (const auto& p : paragraphs) joined += p;
    std::string body = lead_text(joined);
    std::vector<std::string> extra;
    if (body != joined) extra.push_back(joined);
    return {std::move(body), std::move(extra)};
}

// Accepts a paragraph that is nothing but one figure: optional sign, optional currency mark,
// digits, optional percent sign, optional known unit. "+¥1,200.5 万元" comes back as "+¥1,200.5万元",
// with whitespace removed. Any other wording around the figure makes it an ordinary paragraph.
std::optional<std::string> detect_big_number(std::string_view text) {
    std::u32string t;
    for (char32_t c : core::to_scalars(text))
        if (!core::is_unicode_whitespace(c)) t.push_back(c);
    if (t.empty()) return std::nullopt;
    for (char32_t c : t)
        if (std::u32string_view(U"年月日！，：；？!:;?、。").find(c) != std::u32string_view::npos) return std::nullopt;
    size_t i = 0;
    // The order is fixed: "+$5" passes, but in "$+5" the sign stops the digit scan and the text is
    // refused.
    if (i < t.size() && (t[i] == U'+' || t[i] == U'-')) ++i;
    if (i < t.size() && (t[i] == U'$' || t[i] == U'¥' || t[i] == U'￥')) ++i;
    bool digit = false, dot = false;
    for (; i < t.size(); ++i) {
        const char32_t c = t[i];
        if (c >= U'0' && c <= U'9') {
            digit = true;
        } else if (c == U',') {
        } else if (c == U'.') {
            // A second dot ends the number. In "1.2.3" the rest, ".3", is then tested as a unit
            // and fails.
            if (dot) {
                if (!digit) return std::nullopt;
                break;
            }
            dot = true;
        } else {
            break;
        }
    }
    if (!digit) return std::nullopt;
    if (i < t.size() && t[i] == U'%') ++i;
    const std::string unit = core::from_scalars(t.substr(i));
    static const std::vector<std::string_view> units = {"万元", "亿元", "个月", "万", "亿", "元", "家", "份", "项",
                                                        "天",   "人",   "千",   "件", "笔", "起", "宗", "日"};
    // The whole remainder must equal a unit, so "5万元" passes and "5万元左右" does not.
    if (!unit.empty() && std::find(units.begin(), units.end(), unit) == units.end()) return std::nullopt;
    return core::from_scalars(t);
}

// Goes through the columns from left to right and returns the first whose trimmed header equals
// one of the names. The order of the names therefore gives no priority.
std::optional<size_t> find_column(const std::vector<std::string>& header, const std::vector<std::string_view>& names) {
    for (size_t i = 0; i < header.size(); ++i) {
        const std::string t = core::trim_copy(header[i]);
        if (std::find(names.begin(), names.end(), t) != names.end()) return i;
    }
    return std::nullopt;
}

namespace {
std::optional<size_t> level_column(const std::vector<std::string>& header) { return find_risk_column(header); }
// A missing column and a row too short for it both read as an empty cell, so ragged tables need no
// checks by the caller.
std::string cell_at(const std::vector<std::string>& row, std::optional<size_t> column) {
    if (!column || *column >= row.size()) return {};
    return row[*column];
}
}  // namespace

// All three columns must be present: risk level, impact and likelihood. A header of "风险等级", "影响"
// and "可能性" qualifies.
bool is_risk_matrix_table(const std::vector<std::string>& header) {
    return level_column(header) && find_column(header, {"影响"}) && find_column(header, {"可能性", "可能"});
}

// Impact counts down from high, 0 for "高", while likelihood_level counts up from low and gives 2
// for "高". The two scales are not interchangeable.
std::optional<int> impact_level(std::string_view cell) {
    const std::string t = core::trim_copy(cell);
    if (t == "高") return 0;
    if (t == "中") return 1;
    if (t == "低") return 2;
    return std::nullopt;
}

std::optional<int> likelihood_level(std::string_view cell) {
    const std::string t = core::trim_copy(cell);
    if (t == "低") return 0;
    if (t == "中") return 1;
    if (t == "高") return 2;
    return std::nullopt;
}

// Finds the column that names each risk: a known label header first, then the first column that
// has none of the listed roles, then column 0. With "序号", "条款", "影响" the answer is 1.
size_t matrix_label_column(const std::vector<std::string>& header) {
    if (auto c = find_column(header, {"事项", "风险", "风险事项"})) return *c;
    if (auto c = std::find_if(header.begin(), header.end(),
                              [](const std::string& h) {
                                  static const std::vector<std::string_view> roles = {
                                      "等级", "影响", "可能", "序号", "可能性", "风险等级"};
                                  return std::find(roles.begin(), roles.end(), core::trim_copy(h)) == roles.end();
                              });
        c != header.end())
        return static_cast<size_t>(c - header.begin());
    return 0;
}

// Decides whether a table is shown as a matrix and returns descriptions of the rows that cannot be
// placed in it. An empty list means every row is graded, while no value means the table stays an
// ordinary one; callers must tell these two apart.
std::optional<std::vector<std::string>> risk_matrix_ungraded(const SlideTable& table) {
    if (!is_risk_matrix_table(table.header)) return std::nullopt;
    const auto impact = find_column(table.header, {"影响"});
    const auto likely = find_column(table.header, {"可能性", "可能"});
    const auto level = level_column(table.header);
    const size_t label = matrix_label_column(table.header);
    size_t graded = 0;
    std::vector<std::string> ungraded;
    for (const auto& row : table.rows) {
        const std::string i = cell_at(row, impact), l = cell_at(row, likely);
        // A row is placed only if both cells hold a known grade; one unreadable cell is enough to
        // make it ungraded.
        if (impact_level(i) && likelihood_level(l)) {
            ++graded;
            continue;
        }
        const std::string lv = core::trim_copy(cell_at(row, level));
        // The level is mentioned only when its cell has text, as in "付款（影响 高 · 可能性 不详 · 等级 中）".
        const std::string level_part = lv.empty() ? std::string() : fill(" · 等级 {}", {lv});
        ungraded.push_back(fill("{}（影响 {} · 可能性 {}{}）", {core::trim_copy(cell_at(row, label)),
                                                                core::trim_copy(i), core::trim_copy(l), level_part}));
    }
    // Ungraded rows must be fewer than half. Two out of five pass, since 4 < 5; two out of four do
    // not, since 4 < 4 is false.
    if (graded >= 1 && 2 * ungraded.size() < table.rows.size()) return ungraded;
    return std::nullopt;
}

// Works through the items group by group. A group is a run of plain paragraphs and skipped blocks
// together with the item that ends it, and the index only moves forward, so slides keep the
// document's order. The result holds at least one slide.
std::vector<Slide> section_slides(std::string_view title, const IrBlocks& blocks, const IdentityContext& context) {
    std::vector<Item> items = slide_items(blocks, context);
    // This is also true for a section without items, which therefore gets a divider slide with no
    // remarks.
    const bool all_skipped =
        std::all_of(items.begin(), items.end(), [](const Item& i) { return i.kind == Item::Kind::skipped; });
    if (all_skipped) {
        std::vector<std::string> notes;
        for (const Item& i : items) notes.push_back(skipped_note(i.text));
        return {divider_slide(title, notes)};
    }
    TitleCursor cursor{std::string(title)};
    std::vector<Slide> out;
    size_t at = 0;
    // Holds remarks that have no later slide to go with; they are added to the last slide after
    // the loop.
    std::vector<std::string> left_over;
    while (at < items.size()) {
        std::vector<std::string> skipped, pending;
        while (at < items.size() && items[at].kind == Item::Kind::skipped) skipped.push_back(skipped_note(items[at++].text));
        if (at >= items.size()) {
            left_over = skipped;
            break;
        }
        while (at < items.size()) {
            const Item& item = items[at];
            // Only plain paragraphs are collected. One that holds a big number ends the group just
            // as a list or table does.
            if (item.kind == Item::Kind::paragraph && !detect_big_number(item.text)) {
                pending.push_back(item.text);
            } else if (item.kind == Item::Kind::skipped) {
                skipped.push_back(skipped_note(item.text));
            } else {
                break;
            }
            ++at;
        }
        // The section ended without a closing item, so the paragraphs get slides of their own.
        if (at >= items.size()) {
            if (pending.empty()) {
                left_over = skipped;
            } else {
                content_slides(cursor, pending, skipped, out);
            }
            break;
        }
        // The index moves past the closing item here, so the big number branch can look at what
        // follows it.
        const Item& stop = items[at++];
        if (stop.kind == Item::Kind::list) {
            list_slides(cursor, pending, stop.entries, skipped, out);
        } else if (stop.kind == Item::Kind::table) {
            // A risk matrix stays on one slide whatever its row count; other tables are split by
            // table_slides.
            if (auto ungraded = risk_matrix_ungraded(stop.table)) {
                auto [body, extra] = lead_and_rest(pending);
                Slide s;
                s.kind = SlideKind::matrix;
                s.title = next_table_title(cursor);
                s.table = stop.table;
                s.ungraded = *ungraded;
                s.body = body;
                s.note = new_speaker_note(s.title, first_cells(stop.table.rows),
                                          concat(concat(extra, skipped), *ungraded), 60);
                out.push_back(std::move(s));
            } else {
                table_slides(cursor, stop.table, pending, skipped, out);
            }
        } else if (stop.kind == Item::Kind::figure) {
            // The drawing fills its slide; the paragraphs before it lead in.
            Slide s;
            s.kind = SlideKind::figure;
            s.title = next_slide_title(cursor);
            s.body = lead_and_rest(pending).first;
            s.figure = stop.text;
            // The note gets the full paragraphs, because the slide shows only their lead.
            s.note = new_speaker_note(s.title, pending, skipped, 60);
            out.push_back(std::move(s));
        } else {
            // The value is present here: lists, tables and figures are handled above, skipped
            // items were collected earlier, and a paragraph stops the group only when detection
            // succeeds.
            BigNumber big{*detect_big_number(stop.text), {}};
            if (at < items.size() && items[at].kind == Item::Kind::paragraph && !detect_big_number(items[at].text)) {
                const std::string t = core::trim_copy(items[at].text);
                // The next paragraph becomes the caption only if it has at most 30 characters and
                // no leading mark. Otherwise it is not consumed and opens the next group.
                if (!t.empty() && core::count_scalars(t) <= 30 && !t.starts_with("#") && !t.starts_with("*") &&
                    !t.starts_with("-")) {
                    big.caption = t;
                    ++at;
                }
            }
            std::vector<std::string> bullets, aside;
            if (at < items.size() && items[at].kind == Item::Kind::list) {
                const auto& entries = items[at++].entries;
                // The first three entries of a directly following list stand beside the figure.
                // With five entries, the other two go into the note and onto a continued list
                // slide.
                for (size_t i = 0; i < entries.size(); ++i) (i < 3 ? bullets : aside).push_back(entries[i]);
            } else if (!big.caption.empty()) {
                // Without a list, the caption also serves as the only bullet.
                bullets.push_back(big.caption);
            }
            auto [body, extra] = lead_and_rest(pending);
            Slide s;
            s.kind = SlideKind::bignumber;
            s.title = next_slide_title(cursor);
            s.bullets = bullets;
            s.body = body;
            s.big = big;
            s.note = new_speaker_note(s.title, bullets, concat(concat(extra, skipped), aside), 60);
            out.push_back(std::move(s));
            // Must follow the push above, so that the overflow comes right after its figure.
            if (!aside.empty()) list_slides(cursor, {}, aside, {}, out);
        }
    }
    if (!left_over.empty()) {
        if (!out.empty()) {
            auto& points = out.back().note;
            // Passing the note's own parts is fine, since a new note is built completely before it
            // replaces the old one. Remarks already among the points are not repeated.
            points = new_speaker_note(points.purpose, points.points, left_over, points.seconds);
        } else {
            out.push_back(divider_slide(title, left_over));
        }
    }
    if (out.empty()) out.push_back(divider_slide(title, {}));
    return out;
}

// One pass sorts the blocks, then the slides are built. Blocks before the first level 1 heading
// form the preface, later ones belong to the latest such heading.
Deck build_slide_deck(std::string_view markdown, const IdentityContext& context) {
    const IrBlocks blocks = read_markdown_blocks(markdown);
    std::optional<std::string> doc_title, subtitle;
    bool after_title = false;
    IrBlocks preface;
    std::vector<std::pair<std::string, IrBlocks>> sections;
    for (const IrBlock& block : blocks) {
        if (const auto* t = std::get_if<IrTitle>(&block.value); t && !doc_title) {
            doc_title = t->text;
            after_title = true;
            continue;
        }
        const auto* p = std::get_if<IrParagraph>(&block.value);
        // Only a paragraph directly after the title can give the subtitle; any other block in
        // between clears the flag. The paragraph is used up here, and a blank one also ends the
        // search.
        if (p && after_title && !subtitle) {
            after_title = false;
            const std::u32string text = core::to_scalars(core::trim_unicode_whitespace(inline_plain_text(p->inlines)));
            if (text.empty()) continue;
            // Takes the first sentence with its end mark, or the whole text if there is none.
            size_t end = text.find_first_of(U"。！？；");
            std::u32string sentence = end == std::u32string::npos ? text : text.substr(0, end + 1);
            // A sentence over 40 characters is cut to 40, then back to the last punctuation mark
            // in that stretch, and gets an ellipsis. If that mark is the 25th character, 25
            // characters and "…" remain.
            if (sentence.size() > 40) {
                std::u32string head = sentence.substr(0, 40);
                const size_t mark = head.find_last_of(U"，,.、。！；？");
                // A mark at position 0 is ignored, since cutting there would leave only the mark.
                if (mark != std::u32string::npos && mark != 0) head = head.substr(0, mark + 1);
                sentence = head + U"…";
            }
            subtitle = core::from_scalars(sentence);
            continue;
        }
        after_title = false;
        if (const auto* h = std::get_if<IrHeading>(&block.value); h && h->level == 1) {
            sections.emplace_back(h->text, IrBlocks{});
        } else if (sections.empty()) {
            preface.push_back(block);
        } else {
            sections.back().second.push_back(block);
        }
    }
    Deck deck;
    // The document's title wins over the one in the context; if both are blank or absent, the deck
    // title stays empty.
    if (doc_title && !is_blank(*doc_title))
        deck.title = *doc_title;
    else if (context.title && !is_blank(*context.title))
        deck.title = core::trim_copy(*context.title);
    deck.subtitle = subtitle;
    Slide cover;
    cover.kind = SlideKind::cover;
    cover.title = deck.title;
    cover.body = subtitle;
    cover.note = new_speaker_note(deck.title, subtitle ? std::vector<std::string>{*subtitle} : std::vector<std::string>{},
                                  {}, 30);
    std::vector<Slide> body;
    if (!preface.empty()) {
        // The preface is named "正文" when it is the whole document and "前言" when sections follow.
        auto slides = section_slides(sections.empty() ? "正文" : "前言", preface, context);
        body.insert(body.end(), slides.begin(), slides.end());
    }
    for (const auto& [title, blocks_of] : sections) {
        auto slides = section_slides(title, blocks_of, context);
        body.insert(body.end(), slides.begin(), slides.end());
    }
    deck.slides.push_back(std::move(cover));
    // An agenda appears from four level 1 sections on; the preface does not count. It is made
    // after the body because it lists the titles of all body slides, continued ones included.
    if (sections.size() >= 4) {
        Slide agenda;
        agenda.kind = SlideKind::section;
        agenda.title = "议程";
        for (const Slide& s : body) agenda.bullets.push_back(s.title);
        agenda.note = new_speaker_note("议程", agenda.bullets, {}, 60);
        deck.slides.push_back(std::move(agenda));
    }
    deck.slides.insert(deck.slides.end(), body.begin(), body.end());
    return deck;
}

}  // namespace qm::export_design
