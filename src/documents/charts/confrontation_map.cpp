/*
 * Brings a confrontation analysis to one spelling before it is validated. It edits a copy in
 * place, walking the claims and then each element under parts and claim_bases. Members of an
 * unexpected shape are passed over without an error, so reporting them is left to others.
 */
#include "documents/charts/chart_rendering.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::charts {

namespace {

// Absent, null, or a string that says nothing.
bool is_blank_value(const Json* v) {
    if (!v || v->is_null()) return true;
    // Numbers, lists and objects count as content, even an empty list.
    if (!v->is_string()) return false;
    const std::string_view t = core::trim_unicode_whitespace(v->get_ref<const std::string&>());
    return t.empty() || t == "—" || t == "（无书面记载）";
}

// Fills 对象 from the first alternative key that holds content, in the order listed. The alternative
// itself stays in place, and a 对象 that already has text wins.
void normalize_claim(Json& claim) {
    const Json* type = core::json_member(claim, "type");
    if (!type || !type->is_string() || (*type != "确认" && *type != "形成")) return;
    const auto fields = claim.find("fields");
    if (fields == claim.end() || !fields->is_object()) return;
    const Json* object = core::json_member(*fields, "对象");
    if (object && object->is_string() && !core::is_blank(object->get_ref<const std::string&>())) return;
    for (std::string_view key : {"确认或形成的具体对象", "具体对象", "确认或形成对象"}) {
        const Json* candidate = core::json_member(*fields, key);
        if (is_blank_value(candidate)) continue;
        (*fields)["对象"] = *candidate;
        return;
    }
}

// Words outside the two lists stay as they are, including "claim" and "defend", so a second run
// changes nothing.
void normalize_burden(Json& element, std::string_view key) {
    const auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return;
    const std::string_view word = core::trim_unicode_whitespace(it->get_ref<const std::string&>());
    // The word is a view into the string being overwritten, so it must not be read after either
    // assignment.
    if (word == "请求方" || word == "提出请求的一方" || word == "仍在提出请求的一方") *it = "claim";
    else if (word == "抗辩方" || word == "抗辩的一方") *it = "defend";
}

void normalize_element(Json& element) {
    if (!element.is_object()) return;
    normalize_burden(element, "response_burden");
    normalize_burden(element, "second_burden");
    const Json* decisive = core::json_member(element, "decisive");
    if (decisive && decisive->is_string() &&
        core::trim_unicode_whitespace(decisive->get_ref<const std::string&>()) == "是") {
        // "（无书面记载）" is a finding about the record, not a placeholder: it stays.
        const Json* prospect = core::json_member(element, "prospect");
        const std::string_view said =
            prospect && prospect->is_string() ? core::trim_unicode_whitespace(prospect->get_ref<const std::string&>())
                                              : std::string_view{};
        const bool undecided = !prospect || !prospect->is_string() || said.empty() || said == "—" || said == "待定";
        if (undecided) element["prospect"] = "存疑";
    }
    // Only the blank source of a blank cell goes; a filled cell keeps whatever
    // source it names, and members that name no cell are not ours to drop.
    if (const auto src = element.find("src"); src != element.end() && src->is_object()) {
        for (std::string_view cell : {"claim", "response", "counter", "second"}) {
            if (!is_blank_value(core::json_member(element, cell))) continue;
            // Each pass looks its cell up afresh, so no iterator is used after an erase.
            if (const auto it = src->find(cell); it != src->end() && is_blank_value(&*it)) src->erase(it);
        }
    }
}

// The pointer refers into the holder; null covers a non-object holder, a missing key and a value
// that is no array.
Json* array_member(Json& holder, std::string_view key) {
    if (!holder.is_object()) return nullptr;
    const auto it = holder.find(key);
    return it != holder.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

Json normalize_trial_confrontation_map(const Json& map) {
    // The caller's map stays untouched; all edits go to this copy.
    Json out = map;
    if (Json* claims = array_member(out, "claims")) {
        for (Json& claim : *claims) normalize_claim(claim);
    }
    if (Json* parts = array_member(out, "parts")) {
        for (Json& part : *parts) {
            Json* bases = array_member(part, "claim_bases");
            if (!bases) continue;
            for (Json& basis : *bases) {
                Json* elements = array_member(basis, "elements");
                if (!elements) continue;
                for (Json& element : *elements) normalize_element(element);
            }
        }
    }
    return out;
}

}  // namespace qm::charts
