// The per-instance procedure history of the closing summary, merged from
// the procedure records, the case's own court decisions among the
// materials, the contacts known per instance and the case timeline.
#include <set>

#include "casework/archive/archive_summary.h"
#include "casework/archive/archive_summary_text.h"
#include "casework/archive/archive_text.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"

namespace qm::archive {
namespace {

using SV = std::string_view;
using core::Json;

using StageFacts = ProcedureStageFacts;

// Trims first and drops blank values. The size of these sets later decides between pending, a
// value and a conflict, so stray spaces must not turn one fact into two.
void add(std::set<std::string>& set, SV value) {
    const SV t = core::trim_unicode_whitespace(value);
    if (!t.empty()) set.insert(std::string(t));
}

// An empty needle matches nothing here, whereas a plain find would report it at position 0 and let
// an empty name match every text.
bool has(SV text, SV needle) { return !needle.empty() && text.find(needle) != SV::npos; }

std::string no_ws(SV text) { return without_white_space(text); }

// Reads a form field that holds JSON text. A missing field, unreadable JSON and a value that is no
// array all give nullopt, so the caller skips that source.
std::optional<Json> hidden_array(const std::map<std::string, std::string>& fields, const char* key) {
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    auto parsed = core::parse_json(it->second);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

// For facts that can have only one true value. Two or more distinct values give the conflict text
// without naming them, so no source silently wins.
std::string procedure_field_text(const std::set<std::string>& values) {
    if (values.empty()) return "待补";
    if (values.size() == 1) return *values.begin();
    return "待核对（来源不一致）";
}

namespace {

// For facts that may rightly have several values, such as hearing dates. The set's order puts ISO
// dates in time order.
std::string joined_or_pending(const std::set<std::string>& set) {
    if (set.empty()) return "待补";
    std::string out;
    for (const std::string& v : set) out += (out.empty() ? "" : "、") + v;
    return out;
}

}  // namespace

// A key other than 1, 2 or 3 still gets a block, under the general label. Hearings, judges and
// agents are listed in full, while the other fields must agree on one value.
std::string procedure_history_block(std::uint8_t stage_key, const ProcedureStageFacts& f) {
    const char* label = stage_key == 1 ? "一审" : stage_key == 2 ? "二审" : stage_key == 3 ? "再审" : "程序";
    return std::string(label) + "\n案号：" + procedure_field_text(f.dockets) + "\n法院：" +
           procedure_field_text(f.courts) + "\n立案/受理日期：" + procedure_field_text(f.filed) +
           "\n开庭日期：" + joined_or_pending(f.hearing) + "\n裁判作出日期：" + procedure_field_text(f.decided) +
           "\n文书落款日期：" + procedure_field_text(f.signed_on) + "\n审判人员：" + joined_or_pending(f.judges) +
           "\n我方代理人：" + joined_or_pending(f.agents) + "\n处理结果：" + procedure_field_text(f.results);
}

std::vector<std::string> iso_dates_in_text(SV text) {
    // Candidates of the form dddd-dd-dd, left to right without overlap; only
    // real calendar dates are kept (2024-02-30 is not one).
    std::vector<std::string> out;
    // Adding to i instead of subtracting from the size keeps the unsigned arithmetic from wrapping
    // on texts shorter than ten bytes. Stepping by bytes is fine in UTF-8, as digits and hyphens
    // never occur inside a multi-byte character.
    for (std::size_t i = 0; i + 10 <= text.size();) {
        const SV cand = text.substr(i, 10);
        bool ok = cand[4] == '-' && cand[7] == '-';
        for (std::size_t k : {0, 1, 2, 3, 5, 6, 8, 9}) ok = ok && cand[k] >= '0' && cand[k] <= '9';
        // A candidate of the right form is consumed even when it is no real date; otherwise the
        // window moves one byte. In "12024-03-01" the window at 0 fails and the one at 1 yields
        // 2024-03-01.
        if (ok) {
            if (is_iso_calendar_date(cand)) out.emplace_back(cand);
            i += 10;
        } else {
            ++i;
        }
    }
    return out;
}

namespace {

// Chinese or ASCII numerals of a date part.
std::optional<std::uint32_t> parse_chinese_number(SV text) {
    // Without this check an empty text would pass the ASCII test below and be read as 0.
    if (text.empty()) return std::nullopt;
    bool ascii = true;
    for (char c : text) ascii = ascii && c >= '0' && c <= '9';
    if (ascii) {
        std::uint64_t v = 0;
        for (char c : text) {
            v = v * 10 + (c - '0');
            // Checked after each digit, so the 64-bit value stays far from its own overflow.
            if (v > UINT32_MAX) return std::nullopt;
        }
        return static_cast<std::uint32_t>(v);
    }
    // Each Chinese numeral takes three bytes in UTF-8, so the search for 十 and the digit lookup
    // work on decoded characters.
    std::vector<char32_t> cs;
    for (core::Utf8Step s : core::Utf8Scalars(text)) cs.push_back(s.scalar);
    auto digit = [](char32_t c) -> std::optional<std::uint32_t> {
        if (c == U'〇' || c == U'○' || c == U'零') return 0;
        const std::u32string_view ds = U"一二三四五六七八九";
        const auto at = ds.find(c);
        if (at == std::u32string_view::npos) return std::nullopt;
        // The position in the string is the value minus one: 三 stands at 2 and gives 3.
        return static_cast<std::uint32_t>(at + 1);
    };
    // With 十 the number is built from tens and units: 十 is 10, 十二 is 12, 二十 is 20 and 二十三 is 2 *
    // 10 + 3 = 23. A missing digit before 十 means one ten, a missing one after it means no units.
    const auto ten = std::find(cs.begin(), cs.end(), U'十');
    if (ten != cs.end()) {
        std::uint32_t tens = 10;
        if (ten != cs.begin()) {
            auto d = digit(cs.front());
            if (!d) return std::nullopt;
            tens = *d * 10;
        }
        std::uint32_t units = 0;
        if (ten + 1 != cs.end()) {
            auto d = digit(*(ten + 1));
            if (!d) return std::nullopt;
            units = *d;
        }
        return tens + units;
    }
    // Without 十 the numerals are read by position: 二〇二三 grows as 2, 20, 202, 2023. A text that
    // mixes ASCII and Chinese digits ends in nullopt, since digit knows only the Chinese ones.
    std::uint64_t v = 0;
    for (char32_t c : cs) {
        auto d = digit(c);
        if (!d) return std::nullopt;
        v = v * 10 + *d;
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// 二〇二三年五月十日 → 2023-05-10 where it is a real date.
std::string normalize_chinese_dates(SV text) {
    // Matching runs over characters, while the output is copied by byte offsets from the original
    // text.
    const std::vector<TextChar> cs = text_chars(text);
    auto is_year_digit = [](char32_t c) {
        return (c >= U'0' && c <= U'9') || std::u32string_view(U"零〇○一二三四五六七八九").find(c) != std::u32string_view::npos;
    };
    auto is_part_digit = [](char32_t c) {
        return (c >= U'0' && c <= U'9') || std::u32string_view(U"一二三四五六七八九十").find(c) != std::u32string_view::npos;
    };
    // Turns a character range, end excluded, into its bytes; an index past the last character
    // stands for the end of the text.
    auto sub = [&](std::size_t a, std::size_t b) {
        const std::size_t start = a < cs.size() ? cs[a].offset : text.size();
        const std::size_t end = b < cs.size() ? cs[b].offset : text.size();
        return text.substr(start, end - start);
    };
    std::string out;
    // copied is a byte offset, the end of the source text already written out, while i is a
    // character index.
    std::size_t copied = 0, i = 0;
    while (i + 4 <= cs.size()) {
        bool year = true;
        for (std::size_t k = i; k < i + 4; ++k) year = year && is_year_digit(cs[k].scalar);
        std::size_t p = i + 4;
        auto skip_ws = [&] {
            while (p < cs.size() && core::is_unicode_whitespace(cs[p].scalar)) ++p;
        };
        // Reads one to three numerals and then the unit, with white space allowed around the
        // numerals. Three are needed for days such as 三十一. The returned range holds the numerals
        // only, and p is left behind the unit; after a failure p is of no further use, because the
        // search restarts from i.
        auto part = [&](char32_t unit) -> std::optional<std::pair<std::size_t, std::size_t>> {
            skip_ws();
            const std::size_t a = p;
            while (p < cs.size() && p - a < 3 && is_part_digit(cs[p].scalar)) ++p;
            if (p == a) return std::nullopt;
            const std::size_t b = p;
            skip_ws();
            if (p >= cs.size() || cs[p].scalar != unit) return std::nullopt;
            ++p;
            return std::pair{a, b};
        };
        std::optional<std::pair<std::size_t, std::size_t>> m, d;
        bool matched = false;
        if (year) {
            skip_ws();
            if (p < cs.size() && cs[p].scalar == U'年') {
                ++p;
                m = part(U'月');
                if (m) d = part(U'日');
                matched = m && d;
            }
        }
        // A miss moves on by one character only, so in "12024年5月1日" the year is still found at the
        // second digit.
        if (!matched) {
            ++i;
            continue;
        }
        const auto y = parse_chinese_number(sub(i, i + 4));
        const auto mo = parse_chinese_number(sub(m->first, m->second));
        const auto da = parse_chinese_number(sub(d->first, d->second));
        // These limits keep the formatted date at ten characters, which fits buf; three ASCII
        // digits could otherwise give a month of 999.
        if (y && mo && da && *y <= 9999 && *mo <= 99 && *da <= 99) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", *y, *mo, *da);
            // For a date such as 2023年2月30日 nothing is written and copied stays put, so the
            // original wording goes out with the next piece.
            if (is_iso_calendar_date(buf)) {
                out.append(text.substr(copied, cs[i].offset - copied));
                out += buf;
                copied = p < cs.size() ? cs[p].offset : text.size();
            }
        }
        i = p;
    }
    out.append(text.substr(copied));
    return out;
}

// The names form one list joined by "、", and a single name found in the head is enough. An empty
// list matches nothing.
bool head_names_any(SV head, SV names) {
    if (names.empty()) return false;
    for (const std::string& piece : split_trimmed(names, {"、"}))
        if (has(head, piece)) return true;
    return false;
}

}  // namespace

// Collects facts per level from the records, the case's own number, the decisions, the contacts
// and the timeline, then writes the form fields. The records and the case number must come before
// the decisions, because a decision may be accepted for a docket that is already known. The sets
// merge repeated values, so sources that agree leave one entry and sources that differ show up as
// a conflict.
void fill_procedure_history(const ArchiveCaseContext& c, SummaryDraft& d, const MaterialTexts& texts) {
    std::map<int, StageFacts> levels;
    // Known records.
    if (auto records = hidden_array(c.fields, "__procedure_records")) {
        // The list is taken whole or not at all: one entry without an integer rank from 0 to 255
        // discards it. With a readable list, a rank outside 1 to 3 or an empty docket skips just
        // that entry.
        bool readable = true;
        for (const Json& r : *records)
            readable = readable && r.is_object() && r.contains("rank") && r["rank"].is_number_integer() &&
                       r["rank"].get<std::int64_t>() >= 0 && r["rank"].get<std::int64_t>() <= 255;
        auto text = [](const Json& r, const char* key) {
            return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : std::string();
        };
        if (readable) {
            for (const Json& r : *records) {
                const auto rank = r["rank"].get<std::int64_t>();
                const std::string docket = text(r, "docket");
                if (docket.empty() || rank < 1 || rank > 3) continue;
                StageFacts& f = levels[static_cast<int>(rank)];
                add(f.dockets, normalize_docket(docket));
                add(f.courts, text(r, "court"));
                add(f.filed, text(r, "filed"));
                add(f.results, text(r, "result"));
            }
        }
    }
    // Current level and own dockets.
    int current = 0;
    std::vector<std::string> own;
    // A valid rank brings its own list of dockets; otherwise both the level and the single own
    // docket come from the case number.
    if (c.top_instance_rank >= 1 && c.top_instance_rank <= 3) {
        current = c.top_instance_rank;
        // Compared as docket keys, like every docket here: the procedure may
        // write half-width brackets or spaces that the decision does not.
        for (const std::string& docket : c.top_instance_dockets) own.push_back(normalize_docket(docket));
    } else {
        current = summary_instance_level(c.case_number);
        own = {normalize_docket(c.case_number)};
    }
    // Guarded because levels[current] creates the level, and a blank case number should not add a
    // block by itself.
    if (!core::is_blank(c.case_number)) {
        StageFacts& f = levels[current];
        add(f.dockets, normalize_docket(c.case_number));
        add(f.courts, c.authority);
    }
    // The case's court decisions.
    for (const auto& [path, text] : texts) {
        const std::string plain = markdown_to_plain_text(text);
        const std::string head = judgment_header_part(plain);
        // The kind of document, its docket and the parties are all looked up in the head alone, so
        // a docket cited later in the text does not count as the document's own.
        if (!is_court_decision_document(head)) continue;
        const auto docket = extract_docket_from_text(head);
        if (!docket) continue;
        const int r = summary_instance_level(*docket);
        // A decision above the current level cannot belong to the history leading up to it.
        if (r > current) continue;
        const bool names_client = head_names_any(head, c.client);
        const bool names_opponent = head_names_any(head, c.opponent);
        // contains comes first because levels[r] would create an empty level, which would then be
        // printed as a block full of pending fields.
        const bool known = levels.contains(r) && levels[r].dockets.contains(*docket);
        bool accepted = false;
        // At the current level the docket must be one of the case's own. At a lower level the head
        // must name the client and, if an opponent is recorded, the opponent too; a docket already
        // known for that level replaces either requirement.
        if (r == current) accepted = std::find(own.begin(), own.end(), *docket) != own.end();
        else if (names_client) accepted = c.opponent.empty() || names_opponent || known;
        else accepted = known;
        if (!accepted) continue;
        StageFacts& f = levels[r];
        f.dockets.insert(*docket);
        // Takes the first line that yields a plain court name, cut right after 人民法院, so a heading
        // that runs on into the document title gives just the court. Lines with punctuation before
        // that point or more than 40 characters are running text and are passed over.
        for (SV line : core::split_lines(head)) {
            const std::string l = no_ws(line);
            const std::size_t at = l.find("人民法院");
            if (at == std::string::npos) continue;
            const std::string court = l.substr(0, at + std::string_view("人民法院").size());
            bool plain_name = core::count_scalars(court) <= 40;
            for (SV bad : {"：", "，", "。", "（", "("}) plain_name = plain_name && !has(court, bad);
            if (plain_name) {
                f.courts.insert(court);
                break;
            }
        }
        // Dates are normalized before the search because both the filing sentences and the
        // signature lines are read in ISO form.
        const std::string n = normalize_chinese_dates(plain);
        for (const std::string& piece : split_trimmed(n, {"。", "\n"})) {
            // Sentences that mention the first-instance or original court are left out, as their
            // filing dates belong to another level.
            if ((has(piece, "本院于") || has(piece, "本院立案")) && (has(piece, "立案") || has(piece, "受理")) &&
                !has(piece, "一审法院") && !has(piece, "原审法院"))
                for (const std::string& date : iso_dates_in_text(piece)) f.filed.insert(date);
        }
        add(f.results, decision_section_of_judgment(plain));
        // Signatures follow the operative part, so only the lines from this marker on are read for
        // the signing date and the judges. Without either marker both stay unfilled by this
        // decision.
        std::size_t marker = n.find("判决如下");
        if (marker == std::string::npos) marker = n.find("裁定如下");
        if (marker != std::string::npos) {
            for (SV line : core::split_lines(SV(n).substr(marker))) {
                const std::string l = no_ws(line);
                // The date must fill the whole line once white space is removed; a date inside a
                // sentence is not a signature.
                if (l.size() == 10 && is_iso_calendar_date(l)) f.signed_on.insert(l);
                for (SV prefix : {"审判长", "审判员"}) {
                    if (!SV(l).starts_with(prefix)) continue;
                    // The full-width colon takes three bytes in UTF-8 and the ASCII one a single
                    // byte, hence the two lengths removed below.
                    SV rest = SV(l).substr(prefix.size());
                    while (rest.starts_with("：") || rest.starts_with(":")) rest.remove_prefix(rest.starts_with(":") ? 1 : 3);
                    const std::size_t k = core::count_scalars(rest);
                    // Two to four Chinese characters pass as a name, so 审判长张三 gives 张三, while a
                    // line that goes on as a sentence is refused.
                    bool cjk = k >= 2 && k <= 4;
                    for (core::Utf8Step s : core::Utf8Scalars(rest)) cjk = cjk && s.scalar >= 0x4E00 && s.scalar <= 0x9FFF;
                    if (cjk) f.judges.insert(std::string(rest));
                }
            }
        }
        // Agents are looked up under each client name, so those of the opponent do not enter the
        // field for our side.
        for (const std::string& piece : split_trimmed(c.client, {"、"}))
            for (const std::string& name : agent_names_for_party(head, piece, {"委托诉讼代理人", "委托代理人", "辩护人"}))
                f.agents.insert(name);
    }
    // Known contacts.
    if (auto contacts = hidden_array(c.fields, "__procedure_contacts")) {
        for (const Json& e : *contacts) {
            // Unlike the records, a malformed contact is skipped alone and the rest are still
            // used.
            if (!e.is_object() || !e.contains("rank") || !e["rank"].is_number_integer() || !e.contains("name") ||
                !e["name"].is_string() || e["name"].get<std::string>().empty())
                continue;
            const auto rank = e["rank"].get<std::int64_t>();
            if (rank < 1 || rank > 3) continue;
            StageFacts& f = levels[static_cast<int>(rank)];
            const std::string kind = e.contains("kind") && e["kind"].is_string() ? e["kind"].get<std::string>() : "";
            if (kind == "agent") add(f.agents, e["name"].get<std::string>());
            if (kind == "judge") add(f.judges, e["name"].get<std::string>());
        }
    }
    // The contacts were working data read from the context, so the draft must not keep them as a
    // form field; the records are removed at the end for the same reason.
    d.form_fields.erase("__procedure_contacts");
    // Case timeline.
    if (auto it = c.fields.find("case_timeline"); it != c.fields.end()) {
        for (SV line : core::split_lines(it->second)) {
            // A line that names several levels counts for the highest one, so an entry on a 二审
            // against a 一审 judgment goes to level 2.
            const int level = has(line, "再审") ? 3 : has(line, "二审") ? 2 : has(line, "一审") ? 1 : 0;
            if (level == 0) continue;
            StageFacts& f = levels[level];
            std::set<std::string>* target = nullptr;
            // The first matching kind takes all dates of the line, so the order of these tests
            // decides for lines that mention two events.
            if (has(line, "立案") || has(line, "受理")) target = &f.filed;
            else if (has(line, "开庭")) target = &f.hearing;
            else if (has(line, "判决书落款") || has(line, "裁定书落款")) target = &f.signed_on;
            else if (has(line, "判决作出") || has(line, "裁定作出")) target = &f.decided;
            if (!target) continue;
            for (const std::string& date : iso_dates_in_text(line)) target->insert(date);
        }
    }
    // Current level: the result is the form's; filing date when only one.
    if (auto it = levels.find(current); it != levels.end()) {
        StageFacts& f = it->second;
        // Results gathered for the current level give way to the form's final result, so the
        // history and that field cannot disagree. If the form has none, the block shows the result
        // as pending.
        f.results.clear();
        if (auto r = d.form_fields.find("final_result"); r != d.form_fields.end()) add(f.results, r->second);
        // A single date fills the field unless an earlier note already reports an inconsistency,
        // which must not be covered up by a value.
        if (f.filed.size() == 1) {
            auto note = d.field_notes.find("filed_on");
            if (note == d.field_notes.end() || !has(note->second, "不一致")) d.form_fields["filed_on"] = *f.filed.begin();
        } else if (f.filed.size() > 1) {
            // Several dates clear the field, so that no unproven choice remains in the form.
            d.form_fields["filed_on"] = "";
            d.field_notes["filed_on"] = "当前审级立案日期来源不一致，请核对原件。";
        }
    }
    // Several first-instance dockets only add a note; the value already in the field stays.
    if (auto it = levels.find(1); it != levels.end()) {
        if (it->second.dockets.size() == 1) d.form_fields["first_instance_docket"] = *it->second.dockets.begin();
        else if (it->second.dockets.size() > 1) d.field_notes["first_instance_docket"] = "一审案号不唯一，请核对。";
    }
    std::string history;
    // The map is ordered by level, so the blocks run from the lowest instance to the highest.
    for (const auto& [level, facts] : levels) {
        if (!history.empty()) history += "\n\n";
        history += procedure_history_block(static_cast<std::uint8_t>(level), facts);
    }
    if (!history.empty()) d.form_fields["procedure_history"] = history;
    d.form_fields.erase("__procedure_records");
}

}  // namespace qm::archive
