/*
 * Turns an analysis into the model that the figure renderer draws. Each part's elements are
 * gathered across its claim bases, the disputed ones are selected, and each selected element
 * becomes a row with a centre card and its side cards. The scope's list of documents not obtained
 * acts in three places: on the text of an empty claim, on the source labels and on the closing
 * note. Missing members fall back to empty values or placeholders.
 */
#include "casework/trial_confrontation/figure_model.h"

#include "foundation/core/utf8.h"
#include "casework/trial_confrontation/text_geometry.h"
#include "casework/trial_confrontation/values.h"

namespace qm::trial_confrontation {

namespace {

// Both values are repeated in figure_render.cpp, which refuses the figure when a label at this
// size is wider than the limit. They must change together. The limit holds five full-width
// characters: 5 × 26.4 = 132.
constexpr double kEdgeFont = 26.4;
constexpr double kEdgeMax = 138.6;

struct Slot {
    std::string_view side, title, key, source;
};
// The order matters: within a side, cards are appended in this order, and the renderer pairs the
// first left card with the first right one.
constexpr Slot kSlots[] = {{"claim", "请求方主张", "claim", "起诉状"},
                           {"defend", "抗辩方回应", "response", "答辩状"},
                           {"claim", "请求方反制", "counter", "代理意见"},
                           {"defend", "抗辩方再回应", "second", "质证意见"}};

bool is_empty_marker(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    return t.empty() || t == "—" || t == "（无书面记载）" || t == "无书面记载";
}

const Slot* slot_of(std::string_view key) {
    for (const Slot& s : kSlots) {
        if (s.key == key) return &s;
    }
    return nullptr;
}

// A non-empty string under the slot's key in src wins over the slot's default document. An unknown
// slot gives an empty label.
std::string source_label(const Slot* slot, const Json& src) {
    if (!slot) return {};
    if (const Json* named = json_member(src, slot->key); named && named->is_string() && !named->get_ref<const std::string&>().empty()) {
        return named->get<std::string>();
    }
    return std::string(slot->source);
}

// The display text must equal the label exactly; a partial match does not count.
bool not_obtained(const Json& scope, const std::string& label) {
    for (const Json& doc : json_array_field(scope, "not_obtained")) {
        if (json_value_display_text(doc) == label) return true;
    }
    return false;
}

std::string shorten_edge_label(const std::string& label) {
    if (estimate_text_width(label, kEdgeFont) <= kEdgeMax) return label;
    // The ellipsis is charged first, so the kept characters together with the mark stay within the
    // limit.
    double running = estimate_text_width("…", kEdgeFont);
    std::string out;
    for (size_t pos = 0; pos < label.size();) {
        const core::Utf8Step step = core::decode_utf8_at(label, pos);
        if (step.length == 0) break;
        // Scalars above 0x2E80 count as one full width and the rest as half, so 26.4 or 13.2 each.
        // Cutting at whole scalars keeps the UTF-8 valid.
        const double w = step.scalar > 0x2E80 ? kEdgeFont : kEdgeFont / 2;
        if (running + w > kEdgeMax) break;
        running += w;
        out.append(label, pos, step.length);
        pos += step.length;
    }
    return out + "…";
}

std::string slot_text(const Json& element, std::string_view key) {
    const Json* v = json_member(element, key);
    return v && !v->is_null() ? json_value_display_text(*v) : std::string();
}

// Strips the fixed prefix, then at most one bullet and the spaces around it: "庭审对抗分析表 · 某案"
// becomes "某案". A title without the prefix is returned as it is.
std::string subtitle_of(std::string title) {
    constexpr std::string_view prefix = "庭审对抗分析表";
    if (!title.starts_with(prefix)) return title;
    std::string_view rest = core::trim_start_unicode_whitespace(std::string_view(title).substr(prefix.size()));
    for (std::string_view bullet : {"·", "•", "・"}) {
        if (rest.starts_with(bullet)) {
            rest.remove_prefix(bullet.size());
            break;
        }
    }
    return std::string(core::trim_start_unicode_whitespace(rest));
}

}  // namespace

// Separates a document that was never obtained from one that says nothing. With 起诉状 on the list,
// an unnamed source gives "（未获取：起诉状）".
std::string empty_claim_body(std::string_view slot_key, const Json& src, const Json& scope) {
    const std::string label = source_label(slot_of(slot_key), src);
    if (not_obtained(scope, label)) return "（未获取：" + label + "）";
    return "（无书面记载）";
}

Json build_element_cards(const Json& element, const Json& scope) {
    const Json* src_ptr = json_member(element, "src");
    const Json src = src_ptr ? *src_ptr : Json();
    Json claim_cards = Json::array(), defend_cards = Json::array();
    for (const Slot& slot : kSlots) {
        const std::string text = slot_text(element, slot.key);
        Json card;
        if (is_empty_marker(text)) {
            // Only the claim gets a placeholder card; the other empty slots are skipped. This
            // gives each row the left card that the renderer requires. An element with a response
            // and a second but no counter yields one card left and two right, which the renderer
            // refuses with L2.
            if (slot.key != "claim") continue;
            card = Json{{"side", slot.side}, {"title", slot.title}, {"body", empty_claim_body(slot.key, src, scope)}, {"edge", ""}};
        } else {
            const std::string label = source_label(&slot, src);
            std::string edge;
            // A source that is not obtained, or is itself a blank marker, leaves the line without
            // a label.
            if (!is_empty_marker(label) && !not_obtained(scope, label)) edge = shorten_edge_label(label);
            card = Json{{"side", slot.side}, {"title", slot.title}, {"body", text}, {"edge", std::move(edge)}};
        }
        (slot.side == "claim" ? claim_cards : defend_cards).push_back(std::move(card));
    }
    // Claim cards come first, followed by the defence cards in slot order.
    for (Json& c : defend_cards) claim_cards.push_back(std::move(c));
    return claim_cards;
}

Json to_figure(const Json& analysis) {
    const Json* case_ptr = json_member(analysis, "case");
    const Json* scope_ptr = json_member(analysis, "scope");
    const Json scope = scope_ptr && !scope_ptr->is_null() ? *scope_ptr : Json::object();
    Json rows = Json::array();
    for (const Json& part : json_array_field(analysis, "parts")) {
        std::vector<const Json*> elements;
        for (const Json& basis : json_array_field(part, "claim_bases")) {
            for (const Json& e : json_array_field(basis, "elements")) elements.push_back(&e);
        }
        std::vector<const Json*> selected;
        for (const Json* e : elements) {
            if (is_disputed_element(*e)) selected.push_back(e);
        }
        // A part without disputed elements is still shown, by its first element. A part with no
        // elements at all adds no row.
        if (selected.empty() && !elements.empty()) selected.push_back(elements.front());
        const Json* bases = json_member(part, "claim_bases");
        const std::string part_label = json_text_field(part, "label");
        for (const Json* e : selected) {
            const std::string id = json_text_field(*e, "id");
            const std::string name = json_text_field(*e, "name");
            const std::string concl = id + "\u3000" + name;
            const Json* standard = json_member(*e, "court_standard");
            // Any burden other than the exact text 提出请求的一方 becomes "defend". The renderer calls an
            // element decisive only for "claim", so this comparison also decides what can be
            // highlighted.
            Json center{{"title", concl},
                        {"body", standard ? json_value_display_text(*standard) : std::string()},
                        {"disputed", is_disputed_element(*e)},
                        {"burden", json_text_field(*e, "burden") == "提出请求的一方" ? "claim" : "defend"},
                        {"prospect", json_text_field(*e, "prospect", "—")}};
            // The whole part's claim bases go into each of its rows, because the renderer reads
            // their norm type and concurrence to decide on emphasis.
            rows.push_back(Json{{"id", id},
                                {"label", part_label + "\u3000·\u3000" + name},
                                {"ref", id},
                                {"concl", concl},
                                {"claim_bases", bases ? *bases : Json::array()},
                                {"center", std::move(center)},
                                {"cards", build_element_cards(*e, scope)}});
        }
    }
    std::vector<std::string> missing;
    for (const Json& doc : json_array_field(scope, "not_obtained")) missing.push_back(json_value_display_text(doc));
    std::string note;
    if (!missing.empty()) {
        note = "本图所据材料范围：缺 ";
        // Joins the names with "、" and no trailing mark. With nothing missing the note stays
        // empty, and the renderer then leaves out its third note line.
        for (size_t i = 0; i < missing.size(); ++i) note += (i ? "、" : "") + missing[i];
    }
    const Json* stance = case_ptr ? json_member(*case_ptr, "stance") : nullptr;
    const Json* maturity = json_member(scope, "maturity");
    return Json{{"title", "庭审对抗图"},
                {"subtitle", subtitle_of(case_ptr ? json_text_field(*case_ptr, "title") : std::string())},
                {"parts", std::move(rows)},
                {"stance", stance ? *stance : Json()},
                {"maturity", maturity ? *maturity : Json()},
                {"scope_note", std::move(note)}};
}

}  // namespace qm::trial_confrontation
