/*
 * Converts a SuggestionItem to and from its stored JSON form, and decides whether a suggestion
 * stays within the material sent in a batch. The two conversions mirror each other: what
 * suggestion_item_json writes, suggestion_item_from_json reads back. Reading checks only presence
 * and type, while rules that tie fields together, such as start and end being given as a pair, are
 * left to suggestion_in_batch_scope.
 */
#include <set>

#include "casework/archive_sorting/archive_sorting.h"
#include "casework/archive_sorting/json_members.h"
#include "foundation/core/utf8.h"

namespace qm::archive_sorting {

namespace {
using core::Json;
}

// The order of the add calls is the order of the keys in the result. Unset pages are left out, not
// written as null.
Json suggestion_item_json(const SuggestionItem& s) {
    JsonMembers out(10);
    out.add("relPath", s.rel_path).add("code", s.code).add("confidence", s.confidence).add("reason", s.reason);
    out.add("sourceRole", s.source_role);
    if (s.start) out.add("start", *s.start);
    if (s.end) out.add("end", *s.end);
    out.add("quote", s.quote).add("candidateId", s.candidate_id).add("decision", s.decision);
    return out.take();
}

std::expected<SuggestionItem, std::string> suggestion_item_from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("ParsedSuggestion 应为对象"));
    SuggestionItem s;
    // The members are reached through pointers, so one loop fills the seven texts. Each is
    // required, though it may be empty; keys not asked for are ignored.
    for (auto [key, field] : {std::pair{"relPath", &s.rel_path}, std::pair{"code", &s.code},
                              std::pair{"reason", &s.reason}, std::pair{"sourceRole", &s.source_role},
                              std::pair{"quote", &s.quote}, std::pair{"candidateId", &s.candidate_id},
                              std::pair{"decision", &s.decision}}) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::unexpected(std::string("ParsedSuggestion 缺少 ") + key);
        *field = it->get<std::string>();
    }
    const auto c = value.find("confidence");
    if (c == value.end() || !c->is_number()) return std::unexpected(std::string("ParsedSuggestion 缺少 confidence"));
    s.confidence = c->get<float>();
    for (auto [key, field] : {std::pair{"start", &s.start}, std::pair{"end", &s.end}}) {
        const auto it = value.find(key);
        if (it == value.end() || it->is_null()) continue;
        // Only an unsigned JSON number is taken, so a value stored with a signed type is refused
        // even when it is positive.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 4'294'967'295ULL) {
            return std::unexpected(std::string("ParsedSuggestion 的 ") + key + " 不是页码");
        }
        *field = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    return s;
}

// A suggestion with pages must fit inside one sent window. One without pages stands for the whole
// source, which for a PDF with a page map requires that each of its windows was sent, unless the
// suggestion is a reject.
bool suggestion_in_batch_scope(const SuggestionItem& item, const std::vector<archive::PreparedSource>& sources,
                               const std::vector<archive::SortWorkUnit>& units) {
    std::optional<std::size_t> source;
    bool candidate_found = false;
    std::vector<const archive::SortWorkUnit*> matching;
    for (const archive::SortWorkUnit& u : units) {
        // The bounds test must come first, as it guards the index into sources.
        if (u.source_index >= sources.size() || sources[u.source_index].rel_path != item.rel_path) continue;
        // The first unit with this path fixes the source; units of another source with an equal
        // path are skipped in the window checks.
        if (!source) source = u.source_index;
        if (!item.candidate_id.empty() && u.candidate_id == item.candidate_id) candidate_found = true;
        matching.push_back(&u);
    }
    if (!source) return false;
    const archive::PreparedSource& src = sources[*source];
    const bool candidate_ok = item.candidate_id.empty() || candidate_found;
    if (item.start || item.end) {
        if (!item.start || !item.end || *item.end < *item.start) return false;
        for (const archive::SortWorkUnit* u : matching) {
            if (u->source_index != *source || u->window_index >= src.windows.size()) continue;
            const archive::SourceWindow& w = src.windows[u->window_index];
            // A first page of 0 marks a window without page numbers, which can hold no range. With
            // windows 1 to 10 and 11 to 20, pages 8 to 12 fit neither and are refused.
            if (w.first_page == 0 || w.first_page > *item.start || w.last_page < *item.end) continue;
            // The candidate must belong to the very window that holds the range, not just to the
            // same source.
            if (item.candidate_id.empty() || u->candidate_id == item.candidate_id) return true;
        }
        return false;
    }
    const bool pdf = core::ascii_lower(src.rel_path).ends_with(".pdf");
    if (item.decision == "reject" || !src.page_map || !pdf) return candidate_ok;
    // Without this test a source with no windows would pass the loop below, which would find
    // nothing uncovered.
    if (!candidate_ok || src.windows.empty()) return false;
    // A set, because several units may share a window, one for each candidate, so counting units
    // would prove nothing.
    std::set<std::size_t> covered;
    for (const archive::SortWorkUnit* u : matching) {
        if (u->source_index == *source) covered.insert(u->window_index);
    }
    for (std::size_t w = 0; w < src.windows.size(); ++w) {
        if (!covered.contains(w)) return false;
    }
    return true;
}

}  // namespace qm::archive_sorting
