/*
 * Turns the rows of a case overview, the reviewed case projection and the procedure records into
 * prefill values for the archive forms. The main path is derive_archive_form_fields: it settles
 * the parties first, because the contact rows are matched against them, then picks each scalar by
 * a fixed precedence, builds the docket and court lines, and fills the field map. Disagreeing
 * sources mostly leave a field unset, often with a note for the reader. The functions share no
 * state beyond their arguments, but row order matters wherever the first match wins.
 */
#include "casework/archive/archive_case_fields.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "casework/archive/archive_text.h"
#include "foundation/core/json_member.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::archive {

namespace {

using core::Json;

// An empty needle counts as found, so a needle taken from data has to be non-empty; the party
// names used this way come from a split that drops blanks.
bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// A string trimmed (none when blank) or a number in decimal form.
std::optional<std::string> json_value_text(const Json& v) {
    // Booleans, null, arrays and objects give none, just like a blank string, so callers see one
    // kind of "no value".
    if (v.is_string()) {
        std::string t = core::trim_copy(v.get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        return t;
    }
    // Unsigned comes first because the JSON library also calls an unsigned number an integer;
    // reading a value above the signed maximum as int64 would change it.
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_float()) return v.dump();
    return std::nullopt;
}

// The separator goes in only once the output has text, so empty leading parts add nothing: "", "甲"
// gives "甲". An empty part after that still brings its separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

template <class F>
void for_each_row(const OverviewRows& rows, std::string_view table, F&& f) {
    // The payload passed on is an object, so callbacks may use find without checking. A return
    // inside a callback skips that one row and does not end the walk.
    for (const OverviewRow& r : rows) {
        if (r.table == table && r.payload.is_object()) f(r.payload);
    }
}

// Distinct in the order met.
void push_distinct(std::vector<std::string>& list, const std::string& value) {
    // Keeps the position of the first appearance, unlike the std::set used elsewhere in these
    // functions, which sorts. Use it where the order of the rows should show in the form.
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The side's names, split at "、", trimmed, blanks dropped.
std::vector<std::string> side_parties(std::string_view names) { return split_trimmed(names, {"、"}); }

// Fen as yuan: 12345 → 123.45元, 500 → 5元; none for zero, less, or no integer.
std::optional<std::string> yuan_from_minor(const Json& v) {
    std::int64_t fen = 0;
    if (v.is_number_integer()) {
        // Refused before the conversion, because a value above the signed maximum would not fit
        // into fen.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
        fen = v.get<std::int64_t>();
    } else if (v.is_string()) {
        std::string_view t = core::trim_unicode_whitespace(v.get_ref<const std::string&>());
        bool negative = false;
        // The sign is taken off by hand since from_chars reads none for an unsigned type. "+500"
        // becomes 5元; a lone sign and a second sign are both rejected.
        if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
            negative = t.front() == '-';
            t.remove_prefix(1);
        }
        if (t.empty()) return std::nullopt;
        std::uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
        // The whole text must be digits: "12a" stops before the end and gives none, and so does a
        // number too large for 64 bits.
        if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
        if (negative) return std::nullopt;  // a negative amount is no amount
        if (magnitude > std::uint64_t(INT64_MAX)) return std::nullopt;
        fen = static_cast<std::int64_t>(magnitude);
    } else {
        return std::nullopt;
    }
    if (fen <= 0) return std::nullopt;
    const std::int64_t yuan = fen / 100, rest = fen % 100;
    if (rest == 0) return std::to_string(yuan) + "元";
    // The remainder is padded to two digits: 1205 fen is 12 yuan and 5 fen, so it must read 12.05元
    // and not 12.5元.
    return std::to_string(yuan) + "." + (rest < 10 ? "0" : "") + std::to_string(rest) + "元";
}

const case_domain::ProjectedField* projected_field(const case_domain::CaseProjection* projection,
                                                  std::string_view path) {
    // A case without a projection is allowed and reads like a missing field. The returned pointer
    // refers into the projection, so it must not outlive it.
    if (!projection) return nullptr;
    auto it = projection->scalar_fields.find(std::string(path));
    return it == projection->scalar_fields.end() ? nullptr : &it->second;
}

// The level a stage text or a case number names by its markers, for the
// stage/case-number comparison of the forms.
std::optional<int> stage_word_level(std::string_view stage) {
    // The highest level is tested first, so a text that names several instances counts as the
    // highest: one with both 一审 and 再审 gives 3.
    if (contains_any(stage, {"再审", "申诉"})) return 3;
    if (contains_any(stage, {"二审", "上诉"})) return 2;
    if (contains_any(stage, {"一审", "初审"})) return 1;
    return std::nullopt;
}
std::optional<int> docket_marker_level(std::string_view docket) {
    // Works on a single number or on several lines at once, and the highest marker decides.
    // Numbers without one of these markers, such as enforcement numbers, have no level and cause
    // no comparison.
    if (contains_any(docket, {"民再", "刑再", "行再"})) return 3;
    if (contains_any(docket, {"民终", "刑终", "行终"})) return 2;
    if (contains_any(docket, {"民初", "刑初", "行初"})) return 1;
    return std::nullopt;
}

std::optional<std::string> stage_docket_note(std::string_view stage, std::string_view docket) {
    const std::string s = core::trim_copy(stage), d = core::trim_copy(docket);
    if (s.empty() || d.empty()) return std::nullopt;
    // Both levels must be known and differ. Stage 一审 with a number containing 民终 compares 1 with 2
    // and gives the note; a number without a marker gives none.
    const auto ls = stage_word_level(s), ld = docket_marker_level(d);
    if (!ls || !ld || *ls == *ld) return std::nullopt;
    return "审级与案号不一致：案号「" + d + "」与阶段「" + s + "」冲突，请核对。";
}

// A marked entry belongs to the current procedure or to the chosen stage; a confirmed value
// replaces the values of marked entries and leaves the others alone.
struct LabeledEntry {
    std::string label, value;
    bool marked = false;
};

// The docket or court lines of the forms: one line per procedure, the
// confirmed value where it belongs, report values only when nothing else
// is known.
std::string procedure_lines(const std::vector<ProcedureRecord>& records, std::string ProcedureRecord::*member,
                            std::string_view chosen_stage, const std::optional<std::string>& confirmed,
                            const std::vector<std::optional<std::string>>& report, std::string_view word,
                            std::vector<std::optional<std::string>>& notes) {
    // The member pointer selects docket or court, so both kinds of line follow the same rules.
    // Conflicts go to notes, and the lines are formatted at the end, after the confirmed and
    // report values have been worked in.
    std::vector<LabeledEntry> entries;
    for (const ProcedureRecord& r : records) {
        const std::string value = core::trim_copy(r.*member);
        if (value.empty()) continue;
        // A repeat needs the same label and the same value. One value under two labels stays as
        // two entries here, because either may be marked; format_labeled_lines later shows the
        // value once.
        const bool dup = std::any_of(entries.begin(), entries.end(), [&](const LabeledEntry& e) {
            return e.label == r.label && e.value == value;
        });
        if (dup) continue;
        entries.push_back({r.label, value, r.current || same_procedure_stage(r.label, chosen_stage)});
    }
    // Looks at the entries as they stand at the time of the call, so after the confirmed value has
    // replaced others, the report values are compared with the replacement.
    auto holds = [&](const std::string& v) {
        return std::any_of(entries.begin(), entries.end(), [&](const LabeledEntry& e) { return e.value == v; });
    };
    // With a marked entry 二审 A and a confirmed B, the line becomes 二审 B. Without a marked entry, B
    // is added under the chosen stage unless it is already listed, so no confirmed value is lost.
    if (confirmed && !confirmed->empty()) {
        bool any_marked = false;
        for (LabeledEntry& e : entries) {
            if (e.marked) {
                e.value = *confirmed;
                any_marked = true;
            }
        }
        if (!any_marked && !holds(*confirmed)) entries.push_back({std::string(chosen_stage), *confirmed, false});
    }
    // At most one report value gets in, and only into an empty list. With no records and no
    // confirmed value, the first candidate becomes an unlabeled line and a different second one
    // becomes a note.
    for (const auto& candidate : report) {
        if (!candidate || candidate->empty() || holds(*candidate)) continue;
        if (!entries.empty()) {
            notes.push_back("报告" + std::string(word) + "「" + *candidate + "」与已确认" + std::string(word) +
                            "不一致，未并入，请核对。");
        } else {
            entries.push_back({"", *candidate, false});
        }
    }
    std::vector<std::pair<std::string, std::string>> lines;
    for (const LabeledEntry& e : entries) lines.emplace_back(e.label, e.value);
    return format_labeled_lines(lines);
}

// The result of the highest procedures, when they agree on one.
std::optional<std::string> derived_final_result(const std::vector<ProcedureRecord>& records,
                                                std::vector<std::optional<std::string>>& notes) {
    if (records.empty()) return std::nullopt;
    int top = 0;
    std::vector<int> levels;
    for (const ProcedureRecord& r : records) {
        // The higher of the two levels counts, so a record labeled 一審-style but carrying an appeal
        // number is still ranked as an appeal.
        const int level = std::max(docket_stage_level(r.label), docket_stage_level(r.docket));
        levels.push_back(level);
        top = std::max(top, level);
    }
    std::set<std::string> results;
    for (size_t i = 0; i < records.size(); ++i) {
        if (levels[i] != top) continue;
        const std::string text = core::trim_copy(clean_result_text(markdown_to_plain_text(records[i].result)));
        // One top record without a result is enough to stop: the others may not speak for it, and
        // a result from a lower instance is not used in its place.
        if (text.empty()) {
            notes.push_back("最高已确认程序未取得完整结果，请核对。");
            return std::nullopt;
        }
        results.insert(text);
    }
    // Texts are compared after cleaning, so differences in markup do not matter. Two appeals that
    // both say 驳回上诉 give that result; two different results give a note and no value.
    if (results.size() == 1) return *results.begin();
    notes.push_back("各审级已确认结果不一致，未自动选择。");
    return std::nullopt;
}

// The representative or agent of a side in the derivation: the contacts of
// that side in those roles; several representatives are never chosen from.
void derived_contact_field(FieldMap& map, const OverviewRows& rows, const std::string& key, bool our_side,
                           bool agent, std::string_view client, std::string_view opponent,
                           std::vector<std::optional<std::string>>& notes) {
    const std::vector<std::string_view> roles =
        agent ? std::vector<std::string_view>{"代理人", "辩护人"} : std::vector<std::string_view>{"法定代表人", "法人代表"};
    // Agents are checked against the parties of both sides by normalized name, so that a party
    // listed in an agent's role does not end up as its own agent. Representatives skip this check.
    std::set<std::string> party_names;
    if (agent) {
        for (std::string_view names : {client, opponent}) {
            for (const std::string& n : side_parties(names)) {
                std::string norm = normalize_party_name(n);
                if (!norm.empty()) party_names.insert(std::move(norm));
            }
        }
    }
    std::vector<std::string> candidates;
    for_each_row(rows, "party_contacts", [&](const Json& c) {
        // Compares an optional with a bool: a contact whose side is missing or unreadable equals
        // neither value and is left out for both sides.
        if (contact_our_side_flag(c) != our_side) return;
        if (!contains_any(json_text_field(c, "role"), roles)) return;
        const std::string name = json_text_field(c, "name");
        if (name.empty()) return;
        if (agent && party_names.count(normalize_party_name(name))) return;
        push_distinct(candidates, name);
    });
    if (candidates.empty()) return;
    // Several agents may act together and are joined with "、". Two representatives contradict each
    // other, so the field stays unset and the names go into a note; no candidate at all leaves
    // neither.
    if (candidates.size() == 1 || agent) {
        map[key] = join(candidates, "、");
        return;
    }
    notes.push_back("法定代表人存在多个不一致姓名（" + join(candidates, "、") + "），请核对。");
}

}  // namespace

// --- readers ---------------------------------------------------------------

std::optional<std::string> case_element_text(const OverviewRows& rows, std::string_view key) {
    // The first case_elements row decides. If it lacks the key, the search ends with none, even
    // when a later row has it.
    for (const OverviewRow& r : rows) {
        if (r.table != "case_elements") continue;
        if (!r.payload.is_object()) return std::nullopt;
        auto it = r.payload.find(std::string(key));
        if (it == r.payload.end()) return std::nullopt;
        return json_value_text(*it);
    }
    return std::nullopt;
}

std::optional<std::string> case_field_text(const case_domain::CaseProjection* projection, std::string_view path) {
    const case_domain::ProjectedField* f = projected_field(projection, path);
    // A value that is not confirmed reads as missing here, so the fallbacks of the callers apply.
    // case_field_text_any is the reader that ignores the state.
    if (!f || f->state != case_domain::ProjectedFieldState::confirmed) return std::nullopt;
    return json_value_text(f->value);
}

std::optional<std::string> case_field_text_any(const case_domain::CaseProjection* projection, std::string_view path) {
    const case_domain::ProjectedField* f = projected_field(projection, path);
    if (!f) return std::nullopt;
    return json_value_text(f->value);
}

std::string json_text_field(const Json& payload, std::string_view key) {
    return core::json_trimmed_text_member(payload, key).value_or("");
}

std::optional<bool> contact_our_side_flag(const Json& contact) {
    if (!contact.is_object()) return std::nullopt;
    auto it = contact.find("is_our_side");
    if (it == contact.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>();
    // Strings "true" and "false" are accepted in any ASCII case, while several other readers here
    // take JSON booleans only. A row with a string flag therefore counts in derived_contact_field
    // but not in our_lawyers_from_contacts.
    if (it->is_string()) {
        const std::string v = core::ascii_lower(it->get_ref<const std::string&>());
        if (v == "true") return true;
        if (v == "false") return false;
    }
    return std::nullopt;
}

// --- small joins -----------------------------------------------------------

std::string append_with_semicolon(std::string_view accumulated, std::string_view further) {
    // Starting from an empty text adds no separator, so callers can build up a list from a freshly
    // created map entry.
    if (accumulated.empty()) return std::string(further);
    return std::string(accumulated) + "；" + std::string(further);
}

std::optional<std::string> cleaned_party_name(std::string_view name) {
    std::string cleaned = normalize_party_name(name);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

bool list_text_contains_item(std::string_view list, std::string_view item) {
    // Compares whole pieces, so 张三 is not found in a list that holds 张三丰. The pieces are trimmed
    // but the item is not, so it has to come in trimmed.
    for (const std::string& piece : split_trimmed(list, {"；", ";", "、"})) {
        if (piece == item) return true;
    }
    return false;
}

void set_if_single_candidate(FieldMap& map, const std::string& key, const std::vector<std::string>& candidates) {
    // Repeated equal values count as one: 甲, 甲 sets 甲, while 甲, 乙 sets nothing. A non-blank value
    // already in the map is kept, so earlier sources take precedence.
    std::set<std::string> distinct(candidates.begin(), candidates.end());
    if (distinct.size() != 1) return;
    auto it = map.find(key);
    if (it != map.end() && !core::is_blank(it->second)) return;
    map[key] = *distinct.begin();
}

void overlay_nonempty_fields(FieldMap& target, const FieldMap& source) {
    for (const auto& [key, value] : source) {
        // A blank source value is written only where the key does not exist yet. It can create an
        // entry but cannot wipe a filled one, while a non-blank value replaces whatever is there.
        if (!core::is_blank(value) || !target.count(key)) target[key] = value;
    }
}

void insert_plain_text_field(FieldMap& map, const std::string& key, std::string_view text) {
    std::string plain = markdown_to_plain_text(text);
    // The test comes after the conversion, since a text made of markup alone may turn out blank.
    // In that case an earlier value under the key stays; otherwise it is overwritten.
    if (core::is_blank(plain)) return;
    map[key] = std::move(plain);
}

// --- overview rows ---------------------------------------------------------

bool timeline_event_matches_field(std::string_view key, std::string_view event) {
    // Applies before any key is looked at: something planned or cancelled did not take place and
    // must not give a date, even when it names a hearing.
    if (contains_any(event, {"计划", "取消", "拟定", "拟于"})) return false;
    if (key == "met_on") return contains_any(event, {"会见", "谈话", "接谈"});
    if (key == "closed_on") return contains_any(event, {"结案", "办结", "判决生效"});
    // A notice of a hearing mentions 开庭 as well, but its date is that of the notice, hence the
    // exclusion.
    if (key == "hearing_on") return contains_any(event, {"开庭", "庭审"}) && !has(event, "通知");
    // Signing the engagement contract belongs to entrusted_on, so an event that names it is kept
    // out of the receiving date.
    if (key == "received_on") return contains_any(event, {"收案", "接受委托"}) && !has(event, "委托合同签订");
    if (key == "reviewed_on") return has(event, "阅卷");
    if (key == "entrusted_on") {
        // 接案 has to be the whole event, since as part of a longer text it may mean something else.
        // The longer phrases may appear anywhere in the event.
        return core::trim_unicode_whitespace(event) == "接案" ||
               contains_any(event, {"委托合同签订", "签订委托", "签订代理", "授权委托", "签署委托", "委托书签订",
                                    "委托书签署"});
    }
    return false;
}

std::optional<FeeClass> classify_fee_record(std::string_view item, std::string_view note) {
    // The blank between the two parts prevents a keyword from forming across the end of the item
    // and the start of the note.
    const std::string text = std::string(item) + " " + std::string(note);
    // Court fees, the other side's costs and amounts from a judgment are sorted out first, because
    // such a record could also contain words like 已付 that are tested below.
    if (contains_any(text, {"对方", "诉讼费", "受理费", "保全费", "赔偿", "鉴定", "判决", "判令", "判项", "裁定"})) {
        return std::nullopt;
    }
    // The item itself must name a lawyer's fee; a mention in the note is not enough.
    if (!contains_any(item, {"律师费", "代理费", "法律服务费"})) return std::nullopt;
    // The order of the tests settles overlaps: a lawyer's fee noted as 已付 with 发票 is an invoice,
    // and one noted as 风险代理 with 约定 is a fee method, not a fee due.
    if (has(text, "发票")) return FeeClass::invoice;
    if (contains_any(text, {"实收", "已收", "已支付", "已付"})) return FeeClass::fee_paid;
    if (has(text, "预收")) return FeeClass::fee_advance;
    if (has(text, "收费方式") || contains_any(note, {"风险代理", "按件"})) return FeeClass::fee_method;
    if (contains_any(text, {"约定", "应收", "合同"})) return FeeClass::fee_due;
    return std::nullopt;
}

bool contact_is_side_party(const Json& contact, std::string_view side_names, std::optional<bool> side) {
    const std::string role = json_text_field(contact, "role");
    if (contains_any(role, {"代理人", "辩护人", "律师"})) return false;
    // With names given, the normalized name alone decides and the side flag is not consulted.
    // Without names, the flag and the role must both fit.
    if (!side_names.empty()) {
        const std::string name = normalize_party_name(json_text_field(contact, "name"));
        if (name.empty()) return false;
        for (const std::string& piece : split_trimmed(side_names, {"、", "，", ","})) {
            if (normalize_party_name(piece) == name) return true;
        }
        return false;
    }
    if (!side) return false;
    // The side is known at this point, so a contact without a readable flag cannot match it. The
    // final exclusion is needed because a role such as 被告法定代表人 contains 被告 but describes a person
    // acting for the party.
    return contact_our_side_flag(contact) == side &&
           contains_any(role, {"原告", "被告", "申请人", "被申请人", "上诉人", "被上诉人", "被执行人", "委托人",
                               "当事人", "第三人"}) &&
           !contains_any(role, {"代理人", "辩护人", "法定代表人", "法人代表", "委托代理人"});
}

void apply_party_contact_fields(FieldMap& map, const OverviewRows& rows, bool our_side, std::string_view side_names) {
    // Without party names nothing can be assigned, so the map is left untouched. Names are
    // compared exactly here, without the normalization used by contact_is_side_party.
    const std::vector<std::string> parties = side_parties(side_names);
    if (parties.empty()) return;
    const std::string side = our_side ? "client" : "opponent";
    auto is_party = [&](const std::string& n) { return std::find(parties.begin(), parties.end(), n) != parties.end(); };
    std::vector<std::string> phones, contacts, agents;
    std::map<std::string, std::set<std::string>> representatives;
    bool unresolved = false;
    for_each_row(rows, "party_contacts", [&](const Json& c) {
        auto flag = c.find("is_our_side");
        if (flag == c.end() || !flag->is_boolean() || flag->get<bool>() != our_side) return;
        const std::string name = json_text_field(c, "name"), role = json_text_field(c, "role");
        const std::string aliases = json_text_field(c, "aliases"), phone = json_text_field(c, "phone");
        if (has(name, "律师事务所") || has(role, "律师事务所")) return;
        bool related = false;
        // A row is related when it is the party itself or lists the party among its aliases; only
        // then may its phone or contact person stand for the side.
        for (const std::string& p : parties) {
            if (name == p || list_text_contains_item(aliases, p)) related = true;
        }
        if (related) {
            if (!phone.empty()) phones.push_back(phone);
            // A party's own name is not a contact person for itself, so it is left out even when
            // its role says 联系人.
            if (has(role, "联系人") && !name.empty() && !is_party(name)) contacts.push_back(name);
        }
        if (is_party(name)) {
            for (std::string_view label : {std::string_view("法定代表人"), std::string_view("法人代表")}) {
                // A party's aliases may hold its representative as free text. The search goes on
                // after each hit, so two different names under the labels are both collected and
                // later show up as a conflict.
                for (size_t at = aliases.find(label); at != std::string::npos; at = aliases.find(label, at + 1)) {
                    std::string_view rest = std::string_view(aliases).substr(at + label.size());
                    // Strips joining words in any order and number until none is left: after the
                    // label, "为：王五" loses 为, then the colon, and leaves 王五 for the name reader.
                    for (bool skipped = true; skipped;) {
                        skipped = false;
                        for (std::string_view s : {"为", "：", ":", " "}) {
                            if (rest.starts_with(s)) {
                                rest.remove_prefix(s.size());
                                skipped = true;
                            }
                        }
                    }
                    if (auto person = person_name_after_label(rest)) representatives[name].insert(*person);
                }
            }
        }
        std::vector<std::string> belongs;
        for (const std::string& p : parties) {
            if (list_text_contains_item(aliases, p) || has(role, p)) belongs.push_back(p);
        }
        if (contains_any(role, {"法定代表人", "法人代表"})) {
            // A representative has to be tied to a party by alias or role. With a single party
            // there is no doubt, so an unassigned representative is counted as that party's.
            std::vector<std::string> owners = belongs;
            if (owners.empty() && parties.size() == 1) owners = parties;
            if (owners.size() == 1 && name != owners.front()) {
                if (!name.empty()) representatives[owners.front()].insert(name);
            } else if (!name.empty()) {
                // Reached when the person fits no party, fits several, or bears the party's own
                // name. One such row blocks the representative for the whole side, because the
                // assignment can no longer be trusted to be complete.
                unresolved = true;
            }
        }
        if (contains_any(role, {"律师", "辩护人", "代理人"}) && !name.empty() && !has(name, "事务所")) {
            // All our agents count, but with several opponents an agent must be tied to one of
            // them by alias or role.
            if (our_side || parties.size() == 1 || !belongs.empty()) push_distinct(agents, name);
        }
    });
    set_if_single_candidate(map, side + "_phone", phones);
    set_if_single_candidate(map, side + "_contact", contacts);
    bool conflict = unresolved;
    for (const auto& [party, names] : representatives) {
        if (names.size() > 1) conflict = true;
    }
    // A single party needs exactly one name. With several, each needs exactly one, and the value
    // reads like "甲公司：张三；乙公司：李四".
    if (!unresolved) {
        std::optional<std::string> value;
        if (parties.size() == 1) {
            auto it = representatives.find(parties.front());
            if (it != representatives.end() && it->second.size() == 1) value = *it->second.begin();
        } else if (!conflict) {
            std::vector<std::string> lines;
            for (const std::string& p : parties) {
                auto it = representatives.find(p);
                if (it == representatives.end() || it->second.size() != 1) break;
                lines.push_back(p + "：" + *it->second.begin());
            }
            // The loop above stops at the first party without a clear name, which leaves fewer
            // lines than parties; a partial list is then not offered.
            if (lines.size() == parties.size()) value = join(lines, "；");
        }
        if (value) {
            map["__" + side + "_representative_source"] = "来自案件总览联系人中已提取的法定代表人信息。";
            set_if_single_candidate(map, side + "_representative", {*value});
        }
    }
    // Set for two names under one party as well as for an unassignable person, so the reader
    // learns why the representative field is empty.
    if (conflict) map["__" + side + "_representative_conflict"] = "案件总览里的法定代表人信息不一致，请核对。";
    // Several agents leave this field unset, whereas derived_contact_field joins them; the two
    // maps can differ here.
    set_if_single_candidate(map, side + "_agent", agents);
}

std::optional<std::string> procedure_contacts_json(const OverviewRows& rows) {
    Json out = Json::array();
    for_each_row(rows, "party_contacts", [&](const Json& c) {
        const std::string name = json_text_field(c, "name"), role = json_text_field(c, "role");
        // Rows naming an office are skipped, as this list is about persons. Rows that are neither
        // our agents nor judges are dropped below.
        if (name.empty() || has(name, "事务所")) return;
        std::string kind;
        auto flag = c.find("is_our_side");
        const bool ours = flag != c.end() && flag->is_boolean() && flag->get<bool>();
        if (ours && contains_any(role, {"代理人", "律师", "辩护人"})) {
            kind = "agent";
        } else if (contains_any(role, {"审判员", "审判长", "合议庭"})) {
            kind = "judge";
        } else {
            return;
        }
        std::vector<int> ranks;
        // Needs its own branch because "一、二审" and "一二审" contain 二审 but not 一审; the single tests
        // below would miss rank 1.
        if (contains_any(role, {"一、二审", "一二审"})) {
            ranks = {1, 2};
        } else {
            if (has(role, "一审")) ranks.push_back(1);
            if (has(role, "二审")) ranks.push_back(2);
            if (has(role, "再审")) ranks.push_back(3);
        }
        // One entry per rank and name: role "一、二审代理人" with name "甲、乙" gives four. A role that
        // names no instance yields no entry, since the person cannot be placed.
        for (int rank : ranks) {
            for (const std::string& piece : split_trimmed(name, {"、", "，", ",", "；", ";"})) {
                out.push_back(Json{{"rank", rank}, {"kind", kind}, {"name", piece}});
            }
        }
    });
    // No entries means none and not an empty array, so the caller does not create the field at
    // all.
    if (out.empty()) return std::nullopt;
    return out.dump();
}

std::vector<ArchiveLawyer> our_lawyers_from_contacts(const OverviewRows& rows) {
    std::vector<ArchiveLawyer> out;
    for_each_row(rows, "party_contacts", [&](const Json& c) {
        auto flag = c.find("is_our_side");
        if (flag == c.end() || !flag->is_boolean() || !flag->get<bool>()) return;
        const std::string name = json_text_field(c, "name"), role = json_text_field(c, "role");
        if (name.empty() || has(name, "律师事务所") || has(role, "对方")) return;
        // A plain 代理人 is not enough, since an agent need not be a lawyer. Contacts give no
        // representation text, so that part stays empty; repeated names are removed later in
        // choose_lawyer_list.
        if (contains_any(role, {"律师", "辩护人"})) out.push_back({name, std::nullopt});
    });
    return out;
}

std::vector<ArchiveLawyer> choose_lawyer_list(const std::vector<ArchiveLawyer>& confirmed,
                                              const std::vector<ArchiveLawyer>& fallback) {
    // The confirmed list is returned as it is and is not mixed with the fallback. Trimming and
    // removing repeats apply to the fallback alone.
    if (!confirmed.empty()) return confirmed;
    std::vector<ArchiveLawyer> out;
    std::set<std::string> seen;
    for (const ArchiveLawyer& l : fallback) {
        std::string name = core::trim_copy(l.name);
        // The set stores its own copy of the name, so moving the name into the result afterwards
        // is fine. For a repeated name the first entry wins, including its representation.
        if (name.empty() || !seen.insert(name).second) continue;
        out.push_back({std::move(name), l.representation});
    }
    return out;
}

OverviewLawFirm our_law_firm_from_contacts(const OverviewRows& rows) {
    OverviewLawFirm out;
    for_each_row(rows, "party_contacts", [&](const Json& c) {
        auto flag = c.find("is_our_side");
        if (flag == c.end() || !flag->is_boolean() || !flag->get<bool>()) return;
        const std::string name = json_text_field(c, "name"), role = json_text_field(c, "role");
        if (has(name, "对方") || has(role, "对方") || !has(name, "律师事务所")) return;
        // A firm's name with another role, such as a litigant, does not make it the firm that
        // represents us. A blank role is accepted.
        if (!role.empty() && !has(role, "律师事务所")) return;
        push_distinct(out.names, name);
    });
    return out;
}

std::optional<std::string> timeline_field_date(const OverviewRows& rows, std::string_view key, bool& received_seen,
                                               bool& entrusted_seen) {
    for (const OverviewRow& r : rows) {
        if (r.table != "case_timeline" || !r.payload.is_object()) continue;
        auto event = r.payload.find("event");
        if (event == r.payload.end() || !event->is_string()) continue;
        if (!timeline_event_matches_field(key, event->get_ref<const std::string&>())) continue;
        // Set before the date is checked, so the caller learns that the event exists even when its
        // date is missing or malformed. The flags are not reset here; the caller has to start them
        // at false.
        if (key == "received_on") received_seen = true;
        if (key == "entrusted_on") entrusted_seen = true;
        auto date = r.payload.find("date");
        if (date != r.payload.end() && date->is_string() && is_iso_calendar_date(date->get_ref<const std::string&>())) {
            // The first fitting row with a valid date wins, unlike overview_projection_fields,
            // which compares all dates of a key and refuses most disagreements.
            return date->get<std::string>();
        }
    }
    return std::nullopt;
}

std::optional<std::string> party_address_by_side(const OverviewRows& rows, std::string_view role_key,
                                                 std::string_view names) {
    // Any key that does not begin with "client" is taken as the opponent's side.
    const bool ours = role_key.starts_with("client");
    const std::vector<std::string> wanted = side_parties(names);
    for (const OverviewRow& r : rows) {
        if (r.table != "party_contacts" || !r.payload.is_object()) continue;
        auto side = r.payload.find("is_our_side");
        auto name = r.payload.find("name");
        auto address = r.payload.find("address");
        if (side == r.payload.end() || !side->is_boolean() || side->get<bool>() != ours) continue;
        if (name == r.payload.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
        // The row's name is compared untrimmed with the trimmed party names, so a name padded with
        // blanks in the row does not match. No party names means no address.
        if (std::find(wanted.begin(), wanted.end(), name->get<std::string>()) == wanted.end()) continue;
        // A blank address moves on to the next row, so a later row of the same side can still
        // supply one.
        if (address == r.payload.end() || !address->is_string() || core::is_blank(address->get_ref<const std::string&>())) {
            continue;
        }
        return address->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> party_address_for_names(const OverviewRows& rows,
                                                   const std::function<bool(const Json&)>& is_party) {
    for (const OverviewRow& r : rows) {
        // The payload's type is tested before the predicate runs, so a predicate may rely on
        // getting an object.
        if (r.table != "party_contacts" || !r.payload.is_object() || !is_party(r.payload)) continue;
        std::string address = json_text_field(r.payload, "address");
        if (!address.empty()) return address;
    }
    return std::nullopt;
}

FieldMap overview_projection_fields(const OverviewRows& rows, std::string_view client, std::string_view opponent) {
    FieldMap map;
    std::vector<std::string> timeline;
    for_each_row(rows, "case_timeline", [&](const Json& e) {
        const std::string event = json_text_field(e, "event"), date = json_text_field(e, "date");
        if (!event.empty() && !date.empty()) timeline.push_back(date + "  " + event);
    });
    if (!timeline.empty()) map["case_timeline"] = join(timeline, "\n");
    if (auto filed = case_element_text(rows, "filed_at")) map["filed_on"] = *filed;
    for (const char* key : {"received_on", "entrusted_on", "reviewed_on", "met_on", "hearing_on", "closed_on"}) {
        std::set<std::string> dates;
        for_each_row(rows, "case_timeline", [&](const Json& e) {
            auto ev = e.find("event");
            auto date = e.find("date");
            if (ev == e.end() || !ev->is_string() || date == e.end() || !date->is_string()) return;
            if (!timeline_event_matches_field(key, ev->get_ref<const std::string&>())) return;
            if (is_iso_calendar_date(date->get_ref<const std::string&>())) dates.insert(date->get<std::string>());
        });
        const std::string k = key;
        // Different dates for one event leave the field out, except for hearings, where several
        // are normal and the earliest is taken. ISO dates sort by time, so 2024-03-01 and
        // 2024-05-01 give 2024-03-01 for hearing_on.
        if (dates.size() == 1 || (k == "hearing_on" && !dates.empty())) map[k] = *dates.begin();
    }
    if (map.count("entrusted_on")) {
        map["__entrusted_on_source"] = "委托日期来自时间轴「委托合同签订」，不是收案日，也不是立案日期。";
    }
    // An empty name list is passed on as it is; contact_is_side_party then selects by side flag
    // and role.
    for (const auto& [key, names, side] : {std::tuple{"client_address", client, true},
                                           std::tuple{"opponent_address", opponent, false}}) {
        std::set<std::string> addresses;
        for_each_row(rows, "party_contacts", [&](const Json& c) {
            if (!contact_is_side_party(c, names, side)) return;
            std::string address = json_text_field(c, "address");
            if (!address.empty()) addresses.insert(std::move(address));
        });
        if (!addresses.empty()) map[key] = join({addresses.begin(), addresses.end()}, "；");
    }
    std::vector<std::string> invoices;
    for_each_row(rows, "fee_records", [&](const Json& f) {
        auto item_it = f.find("item");
        auto note_it = f.find("note");
        const std::string item = item_it != f.end() && item_it->is_string() ? item_it->get<std::string>() : "";
        const std::string note = note_it != f.end() && note_it->is_string() ? note_it->get<std::string>() : "";
        const auto cls = classify_fee_record(item, note);
        if (!cls) return;
        if (*cls == FeeClass::invoice) {
            for (const char* k : {"charged_at", "date"}) {
                auto d = f.find(k);
                if (d != f.end() && d->is_string()) {
                    if (is_iso_calendar_date(d->get_ref<const std::string&>())) invoices.push_back(d->get<std::string>());
                    // The first of the two keys that holds a string decides, even if it is no
                    // valid date; the other key is then not tried.
                    break;
                }
            }
            return;
        }
        std::string key, line;
        if (*cls == FeeClass::fee_method) {
            key = "fee_method";
            // The note usually describes the method better than the item, so the item is used only
            // when the note is blank.
            line = core::trim_copy(note).empty() ? core::trim_copy(item) : core::trim_copy(note);
        } else {
            key = *cls == FeeClass::fee_due ? "fee_due" : *cls == FeeClass::fee_paid ? "fee_paid" : "fee_advance";
            const std::string amount = json_text_field(f, "amount");
            if (amount.empty()) return;
            line = item + "：" + amount;
        }
        // The lookup creates an empty entry on first use, which the join treats as a start without
        // separator. Lines stay in row order, and equal lines are repeated.
        map[key] = append_with_semicolon(map[key], line);
    });
    if (!invoices.empty()) map["invoice_on"] = *std::min_element(invoices.begin(), invoices.end());
    apply_party_contact_fields(map, rows, true, client);
    apply_party_contact_fields(map, rows, false, opponent);
    if (auto contacts = procedure_contacts_json(rows)) map["__procedure_contacts"] = *contacts;
    return map;
}

// --- procedures ------------------------------------------------------------

std::string format_labeled_lines(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> lines;
    for (const auto& [label, value] : entries) {
        if (core::is_blank(value)) continue;
        // A value already shown is not listed again under another label: 一审 A followed by 二审 A
        // gives the single line "一审：A", so the order of the entries decides which label survives.
        const bool shown = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l == value || l.ends_with("：" + value);
        });
        if (shown) continue;
        const std::string t = core::trim_copy(label);
        std::string line = t.empty() ? value : t + "：" + value;
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
    }
    return join(lines, "\n");
}

void apply_stage_choice(FieldMap& map, std::string_view chosen, std::string_view earlier_note) {
    std::optional<std::string> conflict;
    auto it = map.find("stage");
    if (it != map.end() && !core::is_blank(it->second) && !core::is_blank(chosen)) {
        const auto a = stage_level_from_text(it->second), b = stage_level_from_text(chosen);
        // An unknown level against a known one counts as a conflict too; two unknown levels do
        // not. 二审 in the map and 一审 chosen compare 2 with 1 and give the note.
        if ((a || b) && a != b) {
            conflict = "总览审级「" + it->second + "」与归档所选程序「" + std::string(chosen) +
                       "」不一致；表件按归档所选程序预填，请核对。";
        }
    }
    // Written after the comparison, which needs the old value. The choice replaces it even when
    // blank, so a stage already in the map does not survive an empty choice.
    map["stage"] = std::string(chosen);
    if (auto note = join_distinct_notes({std::string(earlier_note), conflict})) map["__stage_source"] = *note;
}

// --- the derivation --------------------------------------------------------

DerivedCaseFields derive_archive_form_fields(const case_domain::CaseProjection* projection, const OverviewRows& rows,
                                             std::string_view stage, const std::vector<ProcedureRecord>& records,
                                             std::string_view lawyers, std::string_view classification,
                                             std::string_view title) {
    DerivedCaseFields out;
    std::vector<std::optional<std::string>> notes;
    // Takes the first non-empty source, so the order of the arguments is the order of precedence.
    // All sources are evaluated before the choice.
    auto first = [](std::initializer_list<std::optional<std::string>> sources) {
        for (const auto& s : sources) {
            if (s && !s->empty()) return *s;
        }
        return std::string();
    };
    std::vector<std::string> ours, theirs, our_roles;
    if (projection) {
        for (const auto& p : projection->represented_parties.clients) {
            std::string n = core::trim_copy(p.name);
            if (!n.empty()) ours.push_back(std::move(n));
            std::string role = core::trim_copy(p.legal_role);
            if (!role.empty()) push_distinct(our_roles, role);
        }
        for (const auto& p : projection->represented_parties.opponents) {
            std::string n = core::trim_copy(p.name);
            if (!n.empty()) theirs.push_back(std::move(n));
        }
    }
    // The fallback to the overview is made for each side on its own, so a reviewed client can
    // stand next to an opponent from the overview.
    out.client = ours.empty() ? case_element_text(rows, "client").value_or("") : join(ours, "、");
    out.opponent = theirs.empty() ? case_element_text(rows, "opponent").value_or("") : join(theirs, "、");
    if (ours.empty() && theirs.empty()) {
        std::vector<std::string> both;
        for (const std::string* s : {&out.client, &out.opponent}) {
            if (!s->empty()) both.push_back(*s);
        }
        out.parties = join(both, "、");
    } else {
        std::vector<std::string> all;
        // A name that appears on both sides is listed once, at its place among our parties.
        for (const std::string& n : ours) push_distinct(all, n);
        for (const std::string& n : theirs) push_distinct(all, n);
        out.parties = join(all, "、");
    }
    // When neither the review nor the overview states our position, the distinct legal roles of
    // the clients serve instead, in the order met.
    out.our_side = first({case_field_text(projection, "case.our_side"), case_element_text(rows, "our_side"),
                          our_roles.empty() ? std::nullopt : std::optional(join(our_roles, "、"))});
    out.cause = first({case_field_text(projection, "case.cause"), case_element_text(rows, "cause")});
    std::optional<std::string> minor;
    if (const auto* f = projected_field(projection, "case.claim_amount_minor");
        f && f->state == case_domain::ProjectedFieldState::confirmed) {
        minor = yuan_from_minor(f->value);
    }
    // A confirmed text amount comes before the confirmed amount in fen, and both before the
    // overview. For example, a confirmed 12345 fen without a text amount arrives here as 123.45元.
    const ClaimAmount claim = split_claim_amount(
        first({case_field_text(projection, "case.claim_amount"), minor, case_element_text(rows, "claim_amount")}));
    out.claim_amount = claim.amount;
    notes.push_back(claim.note);

    const std::string stage_text = first({case_field_text(projection, "case.stage"),
                                          core::is_blank(stage) ? std::nullopt : std::optional(core::trim_copy(stage)),
                                          case_element_text(rows, "procedure_stage")});
    // The entries are matched with the stage passed in, not with stage_text, which may come from
    // the projection or the overview and need not be the procedure chosen for the archive.
    const std::string docket = procedure_lines(
        records, &ProcedureRecord::docket, stage, case_field_text(projection, "case.case_number"),
        {case_element_text(rows, "trial_case_number"), case_element_text(rows, "enforcement_case_number")}, "案号",
        notes);
    std::vector<std::optional<std::string>> court_notes;
    const std::string court =
        procedure_lines(records, &ProcedureRecord::court, stage, case_field_text(projection, "case.authority"),
                        {case_element_text(rows, "authority")}, "法院", court_notes);
    // The stage/case-number note comes before the court's.
    notes.push_back(stage_docket_note(stage_text, docket));
    notes.insert(notes.end(), court_notes.begin(), court_notes.end());
    const std::optional<std::string> final_result = derived_final_result(records, notes);

    FieldMap& map = out.fields;
    const FieldMap overview = overview_projection_fields(rows, out.client, out.opponent);
    // Only these keys are copied from the overview map. Representatives, agents, fees and invoice
    // dates are worked out again below under this function's own rules.
    for (const char* key : {"case_timeline", "filed_on", "client_address", "opponent_address"}) {
        if (auto it = overview.find(key); it != overview.end() && !it->second.empty()) map[key] = it->second;
    }
    derived_contact_field(map, rows, "client_representative", true, false, out.client, out.opponent, notes);
    derived_contact_field(map, rows, "opponent_representative", false, false, out.client, out.opponent, notes);
    derived_contact_field(map, rows, "client_agent", true, true, out.client, out.opponent, notes);
    derived_contact_field(map, rows, "opponent_agent", false, true, out.client, out.opponent, notes);
    // A set per key removes identical fee lines and sorts the rest, while
    // overview_projection_fields keeps repeats in row order.
    std::map<std::string, std::set<std::string>> fee_lines;
    std::set<std::string> invoice_dates;
    for_each_row(rows, "fee_records", [&](const Json& f) {
        // The key is tested before the access because the index operator on a constant JSON object
        // requires it to exist.
        const std::string item = f.contains("item") && f["item"].is_string() ? f["item"].get<std::string>() : "";
        const std::string note = f.contains("note") && f["note"].is_string() ? f["note"].get<std::string>() : "";
        if (const auto cls = classify_fee_record(item, note);
            cls && (*cls == FeeClass::fee_due || *cls == FeeClass::fee_paid || *cls == FeeClass::fee_advance)) {
            const std::string amount = json_text_field(f, "amount");
            const char* key = *cls == FeeClass::fee_due ? "fee_due" : *cls == FeeClass::fee_paid ? "fee_paid"
                                                                                               : "fee_advance";
            if (!amount.empty()) fee_lines[key].insert(item + "：" + amount);
        }
        // Invoice dates are read from every fee row, whatever its class. The first key holding a
        // string decides for the row, and different valid dates are all kept, joined with "；".
        for (const char* k : {"invoice_on", "invoice_date", "invoiced_at"}) {
            if (f.contains(k) && f[k].is_string()) {
                const std::string d = core::trim_copy(f[k].get_ref<const std::string&>());
                if (is_iso_calendar_date(d)) invoice_dates.insert(d);
                break;
            }
        }
    });
    for (const auto& [key, lines] : fee_lines) map[key] = join({lines.begin(), lines.end()}, "；");
    if (!invoice_dates.empty()) map["invoice_on"] = join({invoice_dates.begin(), invoice_dates.end()}, "；");
    // Has to run after the overview values were copied, so that a confirmed filing date replaces
    // the overview's; without one, the overview's date stays.
    if (auto filed = case_field_text(projection, "case.filed_at")) insert_plain_text_field(map, "filed_on", *filed);
    insert_plain_text_field(map, "title", title);
    insert_plain_text_field(map, "client", out.client);
    insert_plain_text_field(map, "opponent", out.opponent);
    insert_plain_text_field(map, "lawyer", lawyers);
    insert_plain_text_field(map, "court", court);
    insert_plain_text_field(map, "docket", docket);
    insert_plain_text_field(map, "cause", out.cause);
    insert_plain_text_field(map, "stage", stage_text);
    insert_plain_text_field(map, "claim_amount", out.claim_amount);
    if (final_result) insert_plain_text_field(map, "final_result", *final_result);
    // The overview's own case type is preferred; the label derived from the classification fills
    // in when it is missing.
    insert_plain_text_field(map, "case_type",
                            case_element_text(rows, "case_type").value_or(case_type_label(classification)));
    // Done after the last step that can add a note, since anything appended later would be missing
    // from the field.
    if (auto joined = join_distinct_notes(notes)) map["_archive_notes"] = *joined;
    out.case_status = case_element_text(rows, "case_status").value_or("");
    out.handling_judge = case_element_text(rows, "handling_judge").value_or("");
    return out;
}

}  // namespace qm::archive
