/*
 * Reads the court level out of dockets and labels by searching for fixed marks, and uses it to
 * choose the fields and the result of the highest level a case has reached. Where a docket and a
 * label disagree, the docket decides. A value is taken over only if the entries of that level
 * agree on it; otherwise it stays empty, in most cases with a note for the reader. Two small
 * helpers join such notes and turn failure reasons into messages. The functions keep no state
 * between calls.
 */
#include "casework/archive/archive_procedures.h"

#include <algorithm>
#include <set>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::archive {

namespace {

constexpr const char* kLabelConflict = "程序标签与案号审级不一致，已按案号确定审级，未采用互相矛盾的标签。";

bool contains_any(std::string_view text, std::initializer_list<std::string_view> marks) {
    return std::any_of(marks.begin(), marks.end(), [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

// The one distinct non-empty value of the top records, or empty with `note`.
std::string single_value(const std::vector<const ProcedureRecord*>& top, std::string ProcedureRecord::*member,
                         const char* note, std::vector<std::string>& notes, bool* conflict = nullptr) {
    std::set<std::string> values;
    for (const ProcedureRecord* r : top) {
        std::string v = core::trim_copy(r->*member);
        if (!v.empty()) values.insert(std::move(v));
    }
    // Blank values were left out above, so a record without a value does not break an agreement:
    // "A", "" and "A" give "A". If all are blank the result is empty and no note is added.
    if (values.size() == 1) return *values.begin();
    if (values.size() > 1) {
        notes.emplace_back(note);
        // The flag is only ever raised here, so its starting value is up to the caller.
        if (conflict) *conflict = true;
    }
    return {};
}

}  // namespace

// The marks are tested from the highest level down, so a text naming several levels gets the
// highest. nullopt keeps "no mark found" apart from first instance.
std::optional<int> stage_level_from_text(std::string_view text) {
    if (contains_any(text, {"再审", "民再", "刑再", "行再"})) return 3;
    if (contains_any(text, {"二审", "民终", "刑终", "行终"})) return 2;
    if (contains_any(text, {"一审", "民初", "刑初", "行初"})) return 1;
    return std::nullopt;
}

// Uses the same marks, but a text without any of them counts as first instance.
int docket_stage_level(std::string_view text) {
    if (contains_any(text, {"再审", "民再", "刑再", "行再"})) return 3;
    if (contains_any(text, {"二审", "民终", "刑终", "行终"})) return 2;
    return 1;
}

std::string stage_level_name(int level) {
    switch (level) {
        case 1: return "一审";
        case 2: return "二审";
        case 3: return "再审";
        default: return {};
    }
}

TopLevelFields top_level_procedure_fields(const std::vector<ProcedureRecord>& records) {
    struct Leveled {
        const ProcedureRecord* record;
        int level;
        bool conflicting;
    };
    std::vector<Leveled> leveled;
    for (const ProcedureRecord& r : records) {
        const auto by_docket = stage_level_from_text(r.docket);
        const auto by_label = stage_level_from_text(r.label);
        // A record whose level cannot be told is left out entirely, so its values can neither fill
        // a field nor cause a conflict.
        if (!by_docket && !by_label) continue;
        // A docket with 民终 and the label 一审 give level 2 and mark the record as conflicting.
        leveled.push_back({&r, by_docket ? *by_docket : *by_label, by_docket && by_label && *by_docket != *by_label});
    }
    TopLevelFields out;
    if (leveled.empty()) return out;
    int top_level = 0;
    for (const Leveled& l : leveled) top_level = std::max(top_level, l.level);
    std::vector<const Leveled*> top;
    // top points into leveled, so leveled must not grow from here on.
    for (const Leveled& l : leveled) {
        if (l.level == top_level) top.push_back(&l);
    }
    const auto current = std::count_if(top.begin(), top.end(), [](const Leveled* l) { return l->record->current; });
    // The current flag narrows the choice only if exactly one top record carries it; with none or
    // several, all of them stay and have to agree.
    if (current == 1) {
        std::erase_if(top, [](const Leveled* l) { return !l->record->current; });
    }
    std::vector<std::string> notes;
    // Checked after the narrowing, so a contradictory label on a dropped record causes no note.
    if (std::any_of(top.begin(), top.end(), [](const Leveled* l) { return l->conflicting; })) notes.emplace_back(kLabelConflict);
    std::vector<const ProcedureRecord*> records_of_top;
    for (const Leveled* l : top) records_of_top.push_back(l->record);
    out.docket = single_value(records_of_top, &ProcedureRecord::docket, "最高审级有多个不同案号，案号已留空。", notes);
    out.court = single_value(records_of_top, &ProcedureRecord::court, "最高审级法院不一致，法院已留空。", notes,
                             &out.court_conflict);
    out.filed = single_value(records_of_top, &ProcedureRecord::filed,
                             "最高审级立案日期不一致，已留空。请到案件总览卡片补正「立案日期」。", notes);
    out.stage_label = stage_level_name(top_level);
    for (const std::string& n : notes) out.notes += (out.notes.empty() ? "" : " ") + n;
    return out;
}

StageChoice stage_label_by_docket(std::string_view label, std::string_view docket) {
    const auto by_label = stage_level_from_text(label);
    const auto by_docket = stage_level_from_text(docket);
    // The label is replaced only when both texts name a level and the levels differ; in all other
    // cases it is returned as written, even if empty.
    if (by_label && by_docket && *by_label != *by_docket) return {stage_level_name(*by_docket), kLabelConflict};
    return {std::string(label), {}};
}

TopLevelResult final_result_at_top_level(const std::vector<ResultEntry>& entries) {
    TopLevelResult out;
    if (entries.empty()) return out;
    // Every entry gets a level here, falling back to first instance, whereas
    // top_level_procedure_fields drops records without one.
    auto level_of = [](const ResultEntry& e) {
        if (auto l = stage_level_from_text(e.docket)) return *l;
        if (auto l = stage_level_from_text(e.label)) return *l;
        return 1;
    };
    for (const ResultEntry& e : entries) out.level = std::max(out.level, level_of(e));
    std::set<std::string> dockets, results;
    bool incomplete = false;
    for (const ResultEntry& e : entries) {
        if (level_of(e) != out.level) continue;
        if (std::string d = core::trim_copy(e.docket); !d.empty()) dockets.insert(std::move(d));
        // A missing result and a blank one both count as not yet confirmed.
        const std::string r = e.result ? core::trim_copy(*e.result) : std::string();
        if (r.empty()) {
            incomplete = true;
        } else {
            results.insert(r);
        }
    }
    out.dockets.assign(dockets.begin(), dockets.end());
    // Differing results are reported first, even if others are missing. One result beside a
    // missing one gives a note but no value, and if no entry has a result both stay empty. A
    // result is chosen only when all entries of the level carry the same one.
    if (results.size() >= 2) {
        out.note = "各审级已确认结果不一致，未自动选择。";
    } else if (incomplete) {
        if (results.size() == 1) out.note = "最高审级已确认结果不完整，未自动选择。";
    } else if (results.size() == 1) {
        out.result = *results.begin();
    }
    return out;
}

std::optional<std::string> join_distinct_notes(const std::vector<std::optional<std::string>>& notes) {
    std::string out;
    bool any = false;
    for (const auto& n : notes) {
        if (!n) continue;
        const std::string t = core::trim_copy(*n);
        // A note is dropped if the joined text already contains it anywhere, so a short note
        // vanishes after a longer one that includes it, while the reverse order keeps both.
        if (t.empty() || out.find(t) != std::string::npos) continue;
        out += (any ? "；" : "") + t;
        any = true;
    }
    if (!any) return std::nullopt;
    return out;
}

std::string recognised_text_failure_message(std::string_view reason) {
    auto has = [&](std::string_view part) { return reason.find(part) != std::string_view::npos; };
    // The first match wins, so a reason holding both "markdown" and "too_large" is reported as
    // over the limit and not as a read failure.
    if (has("invalid_or_too_large") || has("too_large")) return "识别稿超过可读取上限";
    if (has("已变化") || has("stale")) return "原件已变更，未采用旧识别稿";
    if (has("source_unavailable")) return "原件读取失败";
    if (has("not_ready") || has("markdown") || has("text_unreadable")) return "识别稿读取失败";
    return "原件校验未通过";
}

}  // namespace qm::archive
