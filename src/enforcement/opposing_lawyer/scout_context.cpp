// The case's cause, court and agents as the scouting reads them.
#include "enforcement/opposing_lawyer/scout_context.h"

#include <set>

#include "case/case_detail/case_detail.h"
#include "case/case_domain/projection.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::opposing_lawyer {

namespace {

// A non-blank text (trimmed) or a number (in decimal).
std::optional<std::string> value_text(const Json& v) {
    if (v.is_string()) {
        std::string t(core::trim_unicode_whitespace(v.get_ref<const std::string&>()));
        if (t.empty()) return std::nullopt;
        return t;
    }
    // A boolean, null, array or object falls through to no value, so the caller can try its next
    // source.
    if (v.is_number()) return core::to_json_text(v);
    return std::nullopt;
}

std::optional<std::string> confirmed_field(const case_domain::CaseProjection& projection, const std::string& path) {
    auto it = projection.scalar_fields.find(path);
    // A field in any state other than confirmed counts as missing, which lets the overview's value
    // take its place.
    if (it == projection.scalar_fields.end() || it->second.state != case_domain::ProjectedFieldState::confirmed)
        return std::nullopt;
    return value_text(it->second.value);
}

// Decides where a firm's name may begin inside a longer text. Both the ASCII and the full-width
// forms of the punctuation are listed, because either can stand before the name.
bool is_separator(char32_t c) {
    if (core::is_unicode_whitespace(c)) return true;
    switch (c) {
        case U'(': case U')': case U',': case U':': case U';':
        case U'（': case U'）': case U'，': case U'：': case U'；': case U'、':
            return true;
        default: return false;
    }
}

// An unknown side matches neither value of `ours`, so such a contact is left out of both lists.
// The role is matched as a substring, so 委托代理人 qualifies as well as 代理人. The input order is kept,
// and callers rely on it when they take the first agent or the first contact of a name.
std::vector<PartyContact> agents_of_side(const std::vector<PartyContact>& contacts, bool ours) {
    std::vector<PartyContact> out;
    for (const auto& c : contacts)
        if (c.is_our_side && *c.is_our_side == ours && c.role.find("代理人") != std::string::npos) out.push_back(c);
    return out;
}

}  // namespace

ScoutContextRead unread_scout_case_context(std::string_view reason) {
    ScoutContextRead out;
    const std::string text(reason);
    out.notes.push_back("读取案件资料失败，本案案由 / 法院按未知处理：案件投影数据库失败：" + text);
    out.notes.push_back("读取案件总览失败，本案案由 / 法院按未知处理：" + text);
    // The rows are still empty here and there is no projection, so cause and court both come out
    // unset.
    out.context = scout_case_context_of(nullptr, out.rows);
    return out;
}

ScoutContextRead read_scout_case_context(const db::V5Database& database, std::string_view data_space_id,
                                         std::string_view case_id) {
    auto conn = database.acquire();
    if (!conn) return unread_scout_case_context(conn.error().text());
    ScoutContextRead out;
    std::optional<case_domain::CaseProjection> projection;
    // A failed load adds a note and leaves the projection empty. The overview is still read, so
    // cause and court can come from its rows.
    if (auto loaded = case_domain::load_active_case_projection_json(conn->get(), case_id); !loaded)
        out.notes.push_back("读取案件资料失败，本案案由 / 法院按未知处理：" + loaded.error().text());
    else
        projection = std::move(*loaded);

    // The overview is given the projection loaded above, so this read has to come second.
    auto overview = case_detail::load_case_elements_projection(conn->get(), data_space_id, case_id,
                                                               projection ? &*projection : nullptr);
    if (!overview) {
        out.notes.push_back("读取案件总览失败，本案案由 / 法院按未知处理：" + overview.error());
    } else if (overview->is_object()) {
        if (auto rows = overview->find("rows"); rows != overview->end() && rows->is_array())
            for (const Json& row : *rows) {
                if (!row.is_object()) continue;
                // A missing table name becomes empty and matches none of the tables looked for
                // later. Missing values become null, which the readers of the rows pass over
                // because they accept an object payload only.
                out.rows.push_back({row.value("tableName", std::string()), row.value("logicalKey", std::string()),
                                    row.contains("values") ? row["values"] : Json(nullptr)});
            }
    }

    out.context = scout_case_context_of(projection ? &*projection : nullptr, out.rows);
    return out;
}

ScoutCaseContext scout_case_context_of(const case_domain::CaseProjection* projection,
                                       const std::vector<OverviewRow>& rows) {
    const Json* elements = nullptr;
    // The first case_elements row decides. If its payload is not an object the search still ends
    // there, and later rows of that table are not consulted. `elements` points into `rows`, so
    // nothing is copied.
    for (const auto& row : rows)
        if (row.table_name == "case_elements") {
            if (row.payload.is_object()) elements = &row.payload;
            break;
        }
    auto element = [&](const char* key) -> std::optional<std::string> {
        if (!elements) return std::nullopt;
        auto it = elements->find(key);
        return it == elements->end() ? std::nullopt : value_text(*it);
    };
    ScoutCaseContext out;
    // Cause and court fall back separately: a confirmed cause can stand beside a court taken from
    // the overview row.
    if (projection) out.cause = confirmed_field(*projection, "case.cause");
    if (!out.cause) out.cause = element("cause");
    if (projection) out.court = confirmed_field(*projection, "case.authority");
    if (!out.court) out.court = element("authority");
    return out;
}

std::vector<PartyContact> party_contacts_from_rows(const std::vector<OverviewRow>& rows) {
    std::vector<PartyContact> out;
    for (const auto& row : rows) {
        if (row.table_name != "party_contacts" || !row.payload.is_object()) continue;
        PartyContact c;
        c.name = core::json_trimmed_text_member(row.payload, "name").value_or("");
        // A contact without a name is dropped, since names are what agents are later matched and
        // made distinct by.
        if (c.name.empty()) continue;
        c.role = core::json_trimmed_text_member(row.payload, "role").value_or("");
        c.address = core::json_trimmed_text_member(row.payload, "address").value_or("");
        c.aliases = core::json_trimmed_text_member(row.payload, "aliases").value_or("");
        // The side may be a boolean or the text true or false in any ASCII case, so "True" gives
        // true. Anything else, such as "yes" or the number 1, leaves the side unknown.
        if (auto it = row.payload.find("is_our_side"); it != row.payload.end()) {
            if (it->is_boolean()) {
                c.is_our_side = it->get<bool>();
            } else if (it->is_string()) {
                const std::string lower = core::ascii_lower(it->get_ref<const std::string&>());
                if (lower == "true") c.is_our_side = true;
                else if (lower == "false") c.is_our_side = false;
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<PartyContact> opposing_agents(const std::vector<PartyContact>& contacts) {
    return agents_of_side(contacts, false);
}

std::vector<PartyContact> own_agents(const std::vector<PartyContact>& contacts) { return agents_of_side(contacts, true); }

std::vector<AgentChoice> distinct_opposing_agents(const std::vector<PartyContact>& agents) {
    std::vector<AgentChoice> out;
    // Names are compared exactly. If two contacts share a name and only the second gives a firm,
    // the choice has no firm, because the second is skipped.
    std::set<std::string> seen;
    for (const auto& a : agents)
        if (seen.insert(a.name).second) out.push_back({a.name, law_firm_of_contact(a)});
    return out;
}

std::optional<std::string> law_firm_of_contact(const PartyContact& contact) {
    if (auto firm = law_firm_from_text(contact.address)) return firm;
    return law_firm_from_text(contact.aliases);
}

std::optional<std::string> law_firm_from_text(std::string_view text) {
    static constexpr std::string_view kFirm = "律师事务所";
    const std::size_t at = text.find(kFirm);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t start = 0;
    // Positions are in bytes but separators are whole characters, so the text is walked by scalar.
    // The last separator before the firm suffix wins: in "朝阳区，甲乙律师事务所" `start` lands just after
    // the comma and the result is "甲乙律师事务所".
    const core::Utf8Scalars before(text.substr(0, at));
    for (auto it = before.begin(); it != before.end(); ++it)
        if (is_separator(it->scalar)) start = it.offset() + it->length;
    // `start` cannot pass `at`, because only the text before the suffix was walked, so the length
    // does not underflow. The suffix itself is part of the slice.
    const std::string_view candidate = core::trim_unicode_whitespace(text.substr(start, at + kFirm.size() - start));
    // A bare suffix names no firm: "地址：律师事务所" leaves five characters, which is not more than five,
    // so the result is none.
    if (core::count_scalars(candidate) <= core::count_scalars(kFirm)) return std::nullopt;
    return std::string(candidate);
}

}  // namespace qm::opposing_lawyer
