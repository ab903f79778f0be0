/*
 * Turns a markdown document into numbered source units, renders them into a prompt, and converts
 * the JSON lecture script that comes back into a checked deck. The unit numbers join the two
 * halves: the prompt prints them, the script cites them per slide, and the parser rebuilds the
 * units from the same markdown to resolve them, so both steps need identical input. Slide bodies,
 * bullets and tables are copied from the cited units, while wording supplied by the script is kept
 * only if it is grounded in the source text. Shape errors in the JSON reject the whole script; a
 * slide that merely lacks usable content is dropped, and the deck fails only if too few remain.
 */
#include "desks/decks/lecture_script.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "agent/agent_run/tool_arguments.h"
#include "foundation/core/utf8.h"
#include "foundation/core/json_span.h"
#include "foundation/core/trim.h"
#include "documents/export_design/grounding.h"

namespace qm::decks {
namespace {

namespace ed = export_design;
using core::Json;

// Whitespace is only remembered when seen and written out before the next visible character. That
// collapses a run of Unicode whitespace to one ASCII space, drops leading space because the output
// is still empty, and drops trailing space because nothing follows to flush it.
std::string squash_spaces(std::string_view text) {
    std::string out;
    bool space = false;
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // A zero-length step would leave pos where it is and loop forever, so decoding stops and
        // the text gathered so far is returned.
        if (step.length == 0) break;
        if (core::is_unicode_whitespace(step.scalar)) {
            space = true;
        } else {
            if (space && !out.empty()) out += ' ';
            space = false;
            out.append(text.substr(pos, step.length));
        }
        pos += step.length;
    }
    return out;
}

// Cuts after the full-width 。！？ only and keeps the mark with its sentence: "甲。乙！丙" gives "甲。",
// "乙！" and "丙". ASCII punctuation does not split, so a long Latin paragraph stays in one piece.
std::vector<std::string> split_sentences(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        if (step.length == 0) break;
        cur.append(text.substr(pos, step.length));
        pos += step.length;
        if (step.scalar == U'。' || step.scalar == U'！' || step.scalar == U'？') {
            if (!core::is_blank(cur)) out.push_back(core::trim_copy(cur));
            cur.clear();
        }
    }
    // Text after the last terminator still counts as a sentence; without this the tail of an
    // unpunctuated paragraph would be lost.
    if (!core::is_blank(cur)) out.push_back(core::trim_copy(cur));
    return out;
}

// ---- the script's records, read leniently

struct LooseNote {
    std::optional<std::string> purpose, transition;
    std::vector<std::string> points;
    // Held as raw JSON because it may be a number or text such as "90秒"; flexible_u32_value reads
    // it when the slide is built. The same goes for the entries of LooseSlide::units.
    std::optional<Json> seconds;
};
struct LooseSlide {
    std::optional<std::string> kind, title;
    std::vector<Json> units;
    std::optional<LooseNote> note;
};
struct LooseDeck {
    std::optional<std::string> title, subtitle;
    std::vector<LooseSlide> slides;
};

using Fields = std::vector<std::pair<std::string, const Json*>>;

// The record's fields by name, from an object or an array of values in
// field order.
std::expected<Fields, std::string> record_fields(const Json& v, std::string_view record,
                                                 const std::vector<std::string_view>& names) {
    // The result holds pointers into v, so v has to outlive it. Unknown object keys are skipped
    // without an error, and absent ones simply do not appear, which leaves the caller's field at
    // its default.
    Fields out;
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it)
            for (std::string_view n : names)
                if (it.key() == n) out.emplace_back(it.key(), &it.value());
        return out;
    }
    if (v.is_array()) {
        if (v.size() > names.size())
            return std::unexpected(fmt::format("{} 的数组形式最多 {} 个值，实际 {} 个", record, names.size(), v.size()));
        // Position decides the name, so the order of names is part of the accepted format: for a
        // deck, ["T", null, []] reads as title, subtitle, slides. A shorter array leaves the
        // trailing fields absent.
        for (size_t i = 0; i < v.size(); ++i) out.emplace_back(std::string(names[i]), &v[i]);
        return out;
    }
    return std::unexpected(fmt::format("应为 struct {}（对象或数组）", record));
}

// Null counts as absent rather than as an error; the outer expected carries the type error and the
// inner optional the missing value.
std::expected<std::optional<std::string>, std::string> opt_text(const Json& v, std::string_view key) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return std::unexpected(fmt::format("字段 `{}` 应为文本", key));
    return v.get<std::string>();
}

// Checks the JSON type only. Text without digits passes here and is ignored later, when
// flexible_u32_value finds no number in it, whereas a boolean, null, array or object rejects the
// script at once.
std::expected<void, std::string> check_flexible(const Json& v, std::string_view where) {
    if (v.is_number() || v.is_string()) return {};
    return std::unexpected(fmt::format("{} 不是 FlexibleU32（应为数字或文本）", where));
}

// Null is accepted for purpose, transition and seconds, but points must be an array of text if
// present. record_fields yields no other names, so the last branch can only be seconds.
std::expected<LooseNote, std::string> decode_note(const Json& v) {
    auto fields = record_fields(v, "LooseNote", {"purpose", "points", "transition", "seconds"});
    if (!fields) return std::unexpected(fields.error());
    LooseNote note;
    for (const auto& [key, value] : *fields) {
        if (key == "purpose" || key == "transition") {
            auto t = opt_text(*value, key);
            if (!t) return std::unexpected(t.error());
            (key == "purpose" ? note.purpose : note.transition) = *t;
        } else if (key == "points") {
            if (!value->is_array()) return std::unexpected(std::string("字段 `points` 应为数组"));
            for (const Json& p : *value) {
                if (!p.is_string()) return std::unexpected(std::string("字段 `points` 的元素应为文本"));
                note.points.push_back(p.get<std::string>());
            }
        } else if (!value->is_null()) {
            if (auto ok = check_flexible(*value, "字段 `seconds`"); !ok) return std::unexpected(ok.error());
            note.seconds = *value;
        }
    }
    return note;
}

std::expected<LooseDeck, std::string> decode_deck(const Json& v) {
    auto fields = record_fields(v, "LooseDeck", {"title", "subtitle", "slides"});
    if (!fields) return std::unexpected(fields.error());
    LooseDeck deck;
    for (const auto& [key, value] : *fields) {
        if (key == "title" || key == "subtitle") {
            auto t = opt_text(*value, key);
            if (!t) return std::unexpected(t.error());
            (key == "title" ? deck.title : deck.subtitle) = *t;
            // Past this point the key can only be slides, the one remaining name passed to
            // record_fields.
            continue;
        }
        if (!value->is_array()) return std::unexpected(std::string("字段 `slides` 应为数组"));
        for (size_t i = 0; i < value->size(); ++i) {
            const Json& sv = (*value)[i];
            auto sf = record_fields(sv, "LooseSlide", {"kind", "title", "units", "note"});
            // Errors inside a slide get its zero-based index as a prefix, so that the message
            // tells which slide to correct.
            if (!sf) return std::unexpected(fmt::format("slides[{}]：{}", i, sf.error()));
            LooseSlide slide;
            for (const auto& [k, x] : *sf) {
                if (k == "kind" || k == "title") {
                    auto t = opt_text(*x, k);
                    if (!t) return std::unexpected(fmt::format("slides[{}]：{}", i, t.error()));
                    (k == "kind" ? slide.kind : slide.title) = *t;
                } else if (k == "units") {
                    if (!x->is_array()) return std::unexpected(fmt::format("slides[{}]：字段 `units` 应为数组", i));
                    for (const Json& u : *x) {
                        if (auto ok = check_flexible(u, fmt::format("slides[{}] 的 units 元素", i)); !ok)
                            return std::unexpected(ok.error());
                        slide.units.push_back(u);
                    }
                } else if (!x->is_null()) {
                    auto note = decode_note(*x);
                    if (!note) return std::unexpected(fmt::format("slides[{}]：{}", i, note.error()));
                    slide.note = std::move(*note);
                }
            }
            deck.slides.push_back(std::move(slide));
        }
    }
    return deck;
}

// Rounds half away from zero, so 2.5 becomes 3, and raises negatives to 0. Infinity, NaN and
// results above 4294967295 are refused before the cast, since converting an out-of-range double to
// an integer is undefined behaviour.
std::optional<uint32_t> float_u32(double x) {
    if (!std::isfinite(x)) return std::nullopt;
    double r = std::round(x);
    if (r < 0) r = 0;
    if (r > 4294967295.0) return std::nullopt;
    return static_cast<uint32_t>(r);
}

// Case and surrounding whitespace are ignored. An unrecognised name gives nullopt, which makes the
// parser drop the slide. The figure kind cannot be requested by a script.
std::optional<ed::SlideKind> script_kind(std::string_view raw) {
    const std::string k = core::ascii_lower(core::trim_unicode_whitespace(raw));
    if (k == "cover") return ed::SlideKind::cover;
    if (k == "section") return ed::SlideKind::section;
    if (k == "content") return ed::SlideKind::content;
    if (k == "table") return ed::SlideKind::table;
    if (k == "matrix") return ed::SlideKind::matrix;
    if (k == "bignumber" || k == "big_number" || k == "big-number") return ed::SlideKind::bignumber;
    return std::nullopt;
}

// The limit counts Unicode scalars, not bytes, so 40 Chinese characters fit a limit of 40. Missing
// or blank text counts as not grounded, which lets callers dereference the optional once this
// returns true.
bool short_grounded(const std::optional<std::string>& text, std::string_view source, size_t max_chars) {
    if (!text || core::is_blank(*text)) return false;
    const std::string t = core::trim_copy(*text);
    return core::count_scalars(t) <= max_chars && ed::is_grounded(t, source);
}

}  // namespace

SourceUnits build_source_units(std::string_view markdown) {
    SourceUnits out;
    // Sole place where numbers are given out: 1, 2, 3 and so on in document order without gaps.
    // The zero placed in the number field by callers is overwritten here.
    auto add = [&](SourceUnit unit) {
        unit.number = static_cast<uint32_t>(out.units.size() + 1);
        out.units.push_back(std::move(unit));
    };
    for (const ed::IrBlock& block : ed::read_markdown_blocks(markdown)) {
        // A return inside this visitor leaves only the current block, so empty blocks use up no
        // number. Block types without a branch contribute nothing.
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, ed::IrTitle> || std::is_same_v<T, ed::IrHeading>) {
                    const std::string t = core::trim_copy(v.text);
                    if (t.empty()) return;
                    SourceUnit u;
                    u.kind = SourceUnit::Kind::heading;
                    if constexpr (std::is_same_v<T, ed::IrHeading>) u.level = v.level;
                    u.text = t;
                    add(std::move(u));
                } else if constexpr (std::is_same_v<T, ed::IrParagraph>) {
                    const std::string t = squash_spaces(ed::inline_plain_text(v.inlines));
                    if (t.empty()) return;
                    // A paragraph of up to 120 characters stays one unit; a longer one becomes a
                    // unit per sentence, so that a slide can cite just the part it needs.
                    std::vector<std::string> pieces =
                        core::count_scalars(t) <= 120 ? std::vector<std::string>{t} : split_sentences(t);
                    for (auto& p : pieces) add(SourceUnit{0, SourceUnit::Kind::paragraph, 1, std::move(p), {}, {}});
                } else if constexpr (std::is_same_v<T, ed::IrList>) {
                    // A whole list is one unit. Each item is flattened to a single line, blank
                    // items are dropped, and text repeats the items joined by newlines so that
                    // code reading only text still sees the content.
                    SourceUnit u;
                    u.kind = SourceUnit::Kind::list;
                    for (const ed::IrBlocks& item : v.items) {
                        std::string joined;
                        for (const ed::IrBlock& b : item) {
                            if (!joined.empty()) joined += ' ';
                            joined += ed::block_plain_text(b);
                        }
                        joined = core::trim_copy(joined);
                        if (!joined.empty()) u.items.push_back(std::move(joined));
                    }
                    if (u.items.empty()) return;
                    for (size_t i = 0; i < u.items.size(); ++i) u.text += (i ? "\n" : "") + u.items[i];
                    add(std::move(u));
                } else if constexpr (std::is_same_v<T, ed::IrQuote>) {
                    std::string t;
                    for (const ed::IrBlock& b : v.blocks) t += ed::block_plain_text(b);
                    t = core::trim_copy(t);
                    if (!t.empty()) add(SourceUnit{0, SourceUnit::Kind::paragraph, 1, std::move(t), {}, {}});
                } else if constexpr (std::is_same_v<T, ed::IrTable>) {
                    // A table without body rows is skipped altogether. For the others text stays
                    // empty, so consumers have to read header and rows instead.
                    if (v.rows.empty()) return;
                    SourceUnit u;
                    u.kind = SourceUnit::Kind::table;
                    for (const auto& cell : v.header) u.table.header.push_back(ed::inline_plain_text(cell));
                    for (const auto& row : v.rows) {
                        std::vector<std::string> cells;
                        for (const auto& cell : row) cells.push_back(ed::inline_plain_text(cell));
                        u.table.rows.push_back(std::move(cells));
                    }
                    add(std::move(u));
                }
            },
            block.value);
        // Tested after a complete block, so a long paragraph split into sentences can take the
        // count past the limit; the remaining blocks are then left out and the prompt says so.
        if (out.units.size() >= kMaxSourceUnits) {
            out.truncated = true;
            break;
        }
    }
    return out;
}

// Writes each unit behind its number in brackets, the number the script must cite. The page
// ceiling grows with the material and then levels off: 3 units give min(6, 11) + 3 = 9 pages, and
// 6 or more give 11 + 3 = 14.
std::string build_script_prompt(std::string_view title, const SourceUnits& units) {
    std::string lines;
    for (const SourceUnit& u : units.units) {
        switch (u.kind) {
            case SourceUnit::Kind::heading:
                lines += fmt::format("[{}] 标题(第 {} 级)：{}", u.number, u.level, u.text);
                break;
            case SourceUnit::Kind::paragraph: lines += fmt::format("[{}] 段落：{}", u.number, u.text); break;
            case SourceUnit::Kind::list:
                lines += fmt::format("[{}] 列表：", u.number);
                for (const auto& e : u.items) lines += "\n- " + e;
                break;
            case SourceUnit::Kind::table:
                lines += fmt::format("[{}] 表格：", u.number);
                lines += "\n|";
                for (const auto& h : u.table.header) lines += " " + h + " |";
                for (const auto& row : u.table.rows) {
                    lines += "\n|";
                    for (const auto& c : row) lines += " " + c + " |";
                }
                break;
        }
        lines += "\n";
    }
    const size_t n = units.units.size();
    return fmt::format(
        "【文书标题】\n{}\n\n【原文单元清单】共 {} 个单元（页数建议 6–10，且不超过 {}）\n{}{}\n请只输出讲稿 JSON 对象，units "
        "填单元编号。",
        title, n, std::min<size_t>(2 * n, 11) + 3, lines, units.truncated ? "\n（原文过长，以上仅为前若干单元）\n" : "");
}

// Repeats the complete first prompt and appends the reason, so the retry can be answered without
// the earlier exchange.
std::string build_retry_prompt(std::string_view title, const SourceUnits& units, std::string_view reason) {
    return fmt::format("{}\n\n【上次输出无法使用的原因】\n{}\n\n请只输出修正后的完整 JSON 对象，不要解释。",
                       build_script_prompt(title, units), reason);
}

// Cuts away prose around the object. When the braces never balance, as in output that stops
// midway, everything from the first brace on is kept for the later repair; when there is no brace
// the text comes back unchanged.
std::string extract_json_object(std::string_view text) {
    const size_t start = text.find('{');
    if (start == std::string_view::npos) return std::string(text);
    return std::string(core::balanced_json_object(text, start).value_or(text.substr(start)));
}

// Reads slide unit numbers and note seconds alike. A nullopt means no usable number, and callers
// then ignore the value instead of failing.
std::optional<uint32_t> flexible_u32_value(const Json& value) {
    // Unsigned comes before the general integer test because values above the int64 range would
    // not survive being read as signed.
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        return static_cast<uint32_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return std::nullopt;
        return static_cast<uint32_t>(v);
    }
    if (value.is_number_float()) return float_u32(value.get<double>());
    if (!value.is_string()) return std::nullopt;
    std::string t;
    const std::string raw = value.get<std::string>();
    for (size_t pos = 0; pos < raw.size();) {
        const auto step = core::decode_utf8_at(raw, pos);
        if (step.length == 0) break;
        // Full-width digits become ASCII so that the scan below finds them: "约９０秒" turns into
        // "约90秒" and yields 90.
        if (step.scalar >= U'０' && step.scalar <= U'９') t += static_cast<char>('0' + (step.scalar - U'０'));
        else t.append(raw, pos, step.length);
        pos += step.length;
    }
    const size_t first = t.find_first_of("0123456789");
    if (first == std::string::npos) return std::nullopt;
    size_t end = first;
    bool dot = false;
    // Takes the first run of digits with at most one dot, so "12.3.4" gives "12.3". Dots at the
    // end are stripped afterwards, so "3." is read as the integer 3. The run starts with a digit
    // and therefore cannot end up empty.
    while (end < t.size() && (std::isdigit(static_cast<unsigned char>(t[end])) || (t[end] == '.' && !dot))) {
        if (t[end] == '.') dot = true;
        ++end;
    }
    std::string run = t.substr(first, end - first);
    while (!run.empty() && run.back() == '.') run.pop_back();
    if (run.find('.') == std::string::npos) {
        // Ten digits reach at most 9999999999, which fits in uint64_t, so stoull cannot throw
        // here. Longer runs, such as 60 written with many leading zeros, go through the double
        // conversion below.
        if (run.size() <= 10) {
            const uint64_t v = std::stoull(run);
            if (v <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(v);
        }
    }
    // stod throws when the digits exceed the range of a double; that is treated as no number. A
    // fraction is rounded by float_u32, so "1.5" gives 2.
    try {
        return float_u32(std::stod(run));
    } catch (...) {
        return std::nullopt;
    }
}

// Works in stages: isolate the JSON, decode it into loose records, resolve each slide against the
// rebuilt units, then check page count and total time. The returned errors are readable sentences,
// in a form that fits the reason argument of build_retry_prompt.
std::expected<ParsedScriptDeck, std::string> parse_lecture_script(std::string_view output, std::string_view markdown,
                                                                  const ed::IdentityContext& context) {
    // 1. The object: after any thinking, inside a fence when there is one.
    std::string_view text = core::trim_unicode_whitespace(output);
    if (const size_t think = text.find("</think>"); think != std::string_view::npos)
        text = core::trim_unicode_whitespace(text.substr(think + 8));
    std::string candidate(text);
    if (const size_t fence = text.find("```"); fence != std::string_view::npos) {
        std::string_view rest = text.substr(fence + 3);
        // Drops the language tag after the fence, in either all-lower or all-upper case; both are
        // four characters long.
        if (rest.size() > 3 && (rest.starts_with("json") || rest.starts_with("JSON"))) rest.remove_prefix(4);
        while (!rest.empty() && rest.front() == '\r') rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
        // An unclosed fence leaves candidate as the whole text, and extract_json_object then finds
        // the object by its first brace.
        if (const size_t close = rest.find("```"); close != std::string_view::npos)
            candidate = core::trim_copy(rest.substr(0, close));
    }
    candidate = extract_json_object(candidate);
    if (core::is_blank(candidate)) return std::unexpected(std::string("模型没有返回讲稿 JSON"));

    // 2. Lenient reading, then the records. A key given twice names itself
    // (the repair keeps the last one, which would hide it).
    core::JsonReadOptions refuse;
    refuse.duplicate_keys = core::DuplicateKeys::Refuse;
    // Only a duplicate key is fatal in this strict pass. Other syntax errors are passed over,
    // because the repair below may still mend them.
    if (auto strict = core::parse_json(candidate, refuse);
        !strict && strict.error().duplicate_key)
        return std::unexpected("讲稿 JSON 结构无法识别：" + strict.error().text());
    auto parsed = agent_run::repair_json_text(candidate);
    if (!parsed) return std::unexpected("讲稿 JSON 无法解析：" + parsed.error());
    auto loose = decode_deck(parsed->value);
    if (!loose) return std::unexpected("讲稿 JSON 结构无法识别：" + loose.error());

    const SourceUnits units = build_source_units(markdown);
    if (units.units.empty()) return std::unexpected(std::string("原文没有可用的单元"));
    // Counts the slides as written, before unusable ones are dropped, so surplus pages cannot be
    // excused by being empty.
    if (loose->slides.size() > kMaxScriptSlides)
        return std::unexpected(fmt::format("讲稿页数超过 {} 页，实际 {} 页", kMaxScriptSlides, loose->slides.size()));

    // Everything the script words itself is checked against this text. Table cells are added one
    // per line because table units have no text of their own.
    std::string source;
    for (const SourceUnit& u : units.units) {
        if (!u.text.empty()) source += u.text + "\n";
        for (const auto& item : u.items) source += item + "\n";
        if (u.kind == SourceUnit::Kind::table) {
            for (const auto& h : u.table.header) source += h + "\n";
            for (const auto& row : u.table.rows)
                for (const auto& c : row) source += c + "\n";
        }
    }

    std::vector<ed::Slide> slides;
    uint32_t total = 0;
    // A slide that cannot be used is skipped with continue, not reported; the minimum page count
    // after the loop judges what is left.
    for (const LooseSlide& ls : loose->slides) {
        auto kind = ls.kind ? script_kind(*ls.kind) : std::nullopt;
        if (!kind) continue;
        std::vector<const SourceUnit*> refs;
        // Unreadable or unknown numbers are ignored. Order and repeats are kept as the script gave
        // them, so a unit cited twice contributes twice. The pointers refer to elements of units,
        // which is const and outlives the loop.
        for (const Json& u : ls.units)
            if (auto n = flexible_u32_value(u))
                for (const SourceUnit& unit : units.units)
                    if (unit.number == *n) {
                        refs.push_back(&unit);
                        break;
                    }
        std::optional<std::string> heading, first_text;
        const ed::SlideTable* table = nullptr;
        std::vector<std::string> entries, texts;
        // Sorts the cited units into slide material: the first heading, the first text and the
        // first table win, while items from all cited lists are concatenated and headings join
        // paragraphs in the body.
        for (const SourceUnit* u : refs) {
            if (!heading && u->kind == SourceUnit::Kind::heading) heading = u->text;
            if (!first_text && !core::is_blank(u->text)) first_text = u->text;
            if (!table && u->kind == SourceUnit::Kind::table) table = &u->table;
            if (u->kind == SourceUnit::Kind::list) entries.insert(entries.end(), u->items.begin(), u->items.end());
            if ((u->kind == SourceUnit::Kind::heading || u->kind == SourceUnit::Kind::paragraph) &&
                !core::is_blank(u->text))
                texts.push_back(u->text);
        }
        // The requested kind gives way to what was cited. A table or matrix slide without a table
        // becomes content, or is dropped if it has no text either; a content slide citing nothing
        // but a table becomes a table slide. With a heading cited as well it stays content, since
        // the heading counts as text.
        if ((*kind == ed::SlideKind::table || *kind == ed::SlideKind::matrix) && !table) {
            if (entries.empty() && texts.empty()) continue;
            kind = ed::SlideKind::content;
        } else if (*kind == ed::SlideKind::content && table && entries.empty() && texts.empty()) {
            kind = ed::SlideKind::table;
        }
        ed::Slide s;
        s.kind = *kind;
        if (!texts.empty()) {
            std::string body;
            for (size_t i = 0; i < texts.size(); ++i) body += (i ? "\n" : "") + texts[i];
            s.body = body;
        }
        // The script's title is used if grounded and at most 40 characters; otherwise the first
        // cited heading, then the first cited text. A cover without cited units can reach the
        // placeholder below.
        if (short_grounded(ls.title, source, 40)) s.title = core::trim_copy(*ls.title);
        else if (heading) s.title = *heading;
        else if (first_text) s.title = *first_text;
        if (core::is_blank(s.title)) s.title = "（未命名）";
        if (s.kind == ed::SlideKind::bignumber) {
            std::optional<std::string> number;
            // Detection only chooses the unit; the number shown is that unit's full text. Without
            // a match the slide is dropped.
            for (const SourceUnit* u : refs)
                if (auto n = ed::detect_big_number(u->text)) {
                    number = u->text;
                    break;
                }
            if (!number) continue;
            std::string caption;
            // Only the first paragraph other than the number is considered. If it has more than 30
            // characters the caption stays empty, as the loop ends there instead of looking for a
            // shorter one.
            for (const SourceUnit* u : refs) {
                if (u->kind != SourceUnit::Kind::paragraph || core::trim_copy(u->text) == core::trim_copy(*number))
                    continue;
                const std::string t = core::trim_copy(u->text);
                if (core::count_scalars(t) <= 30) caption = t;
                break;
            }
            s.big = ed::BigNumber{*number, caption};
            if (entries.size() > 3) entries.resize(3);
        }
        // A matrix slide needs both a recognised risk matrix header and a result from
        // risk_matrix_ungraded; failing either, the same data is shown as a plain table.
        if (s.kind == ed::SlideKind::matrix && table) {
            auto ungraded = ed::risk_matrix_ungraded(*table);
            if (ungraded && ed::is_risk_matrix_table(table->header)) s.ungraded = *ungraded;
            else s.kind = ed::SlideKind::table;
        }
        // Runs after all changes of kind, so it tests the final one. Cover and section slides can
        // stand on a title alone; the rest need their own content.
        const bool keep = [&] {
            switch (s.kind) {
                case ed::SlideKind::cover:
                case ed::SlideKind::section: return true;
                case ed::SlideKind::content: return s.body.has_value() || !entries.empty();
                case ed::SlideKind::bignumber: return s.big && !core::is_blank(s.big->number);
                case ed::SlideKind::table:
                case ed::SlideKind::matrix: return table && !table->rows.empty();
                case ed::SlideKind::figure: return s.figure.has_value();
            }
            return false;
        }();
        if (!keep) continue;
        s.bullets = entries;
        if (table) s.table = *table;

        // Speaker points of last resort: the bullets, else the body as a single point, else the
        // title. Since the title is already non-blank, a slide ends up with at least one point.
        std::vector<std::string> fallback;
        if (!entries.empty()) fallback = entries;
        else if (s.body && !core::is_blank(*s.body)) fallback = {core::trim_copy(*s.body)};
        else fallback = {s.title};
        const LooseNote note = ls.note.value_or(LooseNote{});
        // The maximum size_t switches the length limit off, leaving only the grounding test; a
        // purpose that fails it is replaced by the slide title.
        s.note.purpose = short_grounded(note.purpose, source, std::numeric_limits<size_t>::max())
                             ? core::trim_copy(*note.purpose)
                             : s.title;
        // Points are judged one by one, so an ungrounded point disappears without taking the
        // others along.
        for (const auto& p : note.points) {
            const std::string t = core::trim_copy(p);
            if (!t.empty() && ed::is_grounded(t, source)) s.note.points.push_back(t);
        }
        if (s.note.points.empty()) s.note.points = fallback;
        // Unlike purpose and points, a transition has no substitute: when ungrounded it is left
        // empty.
        if (note.transition) {
            s.note.transition = core::trim_copy(*note.transition);
            if (!s.note.transition.empty() && !ed::is_grounded(s.note.transition, source)) s.note.transition.clear();
        }
        // A missing or unreadable duration counts as 60 seconds; readable ones are held between 5
        // and 600, so 0 becomes 5 and 900 becomes 600.
        s.note.seconds = 60;
        if (note.seconds)
            if (auto x = flexible_u32_value(*note.seconds)) s.note.seconds = std::clamp<uint32_t>(*x, 5, 600);
        // Saturates instead of wrapping, because a wrapped sum could look small and pass the
        // duration check below.
        total = total > std::numeric_limits<uint32_t>::max() - s.note.seconds ? std::numeric_limits<uint32_t>::max()
                                                                              : total + s.note.seconds;
        slides.push_back(std::move(s));
    }
    if (slides.size() < 3) return std::unexpected(fmt::format("可用页数不足 {} 页（实际 {} 页）", 3, slides.size()));
    // The bound is exclusive: six slides at 600 seconds make 3600 and are refused, while 3599
    // passes.
    if (total >= 3600) return std::unexpected(fmt::format("讲稿总计划时长 {} 秒过长（须小于 {} 秒）", total, 3600));

    ParsedScriptDeck out;
    // Records whether the script itself left the title blank, independent of the substitute chosen
    // next.
    out.script_title_blank = !loose->title || core::is_blank(*loose->title);
    if (short_grounded(loose->title, source, 40)) {
        out.deck.title = core::trim_copy(*loose->title);
    } else if (context.title && !core::is_blank(*context.title)) {
        out.deck.title = core::trim_copy(*context.title);
    } else {
        // With no usable title from script or context, the first level 1 heading is taken, then
        // the first heading of any level, and finally a fixed word.
        const SourceUnit* h1 = nullptr;
        const SourceUnit* any = nullptr;
        for (const SourceUnit& u : units.units) {
            if (u.kind != SourceUnit::Kind::heading) continue;
            if (!any) any = &u;
            if (!h1 && u.level == 1) h1 = &u;
        }
        const SourceUnit* pick = h1 ? h1 : any;
        out.deck.title = pick && !core::is_blank(pick->text) ? pick->text : "讲演";
    }
    // A subtitle has no length limit and no substitute; if blank or ungrounded it stays unset.
    if (loose->subtitle && !core::is_blank(*loose->subtitle) &&
        ed::is_grounded(core::trim_copy(*loose->subtitle), source))
        out.deck.subtitle = core::trim_copy(*loose->subtitle);
    out.deck.slides = std::move(slides);
    out.pages = static_cast<uint32_t>(out.deck.slides.size());
    // Passes on how far the JSON repair had to go, so the caller can tell it from the result.
    out.repair_stage = static_cast<int>(parsed->stage);
    return out;
}

}  // namespace qm::decks
