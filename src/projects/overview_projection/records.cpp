// The payload records: their compact JSON in both directions, the payload's
// invariants and its rows with their logical keys and ordinals.
#include <set>

#include "foundation/db/sql_functions.h"
#include "projects/overview_projection/overview_projection.h"
#include "projects/overview_projection/text.h"

namespace qm::overview_projection {

using core::Json;
using Fail = std::unexpected<std::string>;

namespace {

// An absent text becomes JSON null rather than a dropped key, so a written record carries its full
// set of member names whatever it holds.
Json text_value(const Text& t) { return t ? Json(*t) : Json(nullptr); }

// The keys written here must stay in step with contact_members plus the is_our_side flag. A key
// added on this side alone would make read_record refuse the text as having an unknown field.
Json contact_value(const PartyContactProjection& r) {
    Json o = Json::object();
    o["role"] = text_value(r.role);
    o["name"] = text_value(r.name);
    o["aliases"] = text_value(r.aliases);
    o["phone"] = text_value(r.phone);
    o["email"] = text_value(r.email);
    o["id_no"] = text_value(r.id_no);
    o["address"] = text_value(r.address);
    // Three states survive the trip: true, false, and null for "not stated". Writing false for an
    // unset flag would turn missing information into a claim.
    o["is_our_side"] = r.is_our_side ? Json(*r.is_our_side) : Json(nullptr);
    return o;
}
// These names mirror fee_members, which reads them back. Amounts and dates stay text, so nothing
// is parsed or rounded on the way.
Json fee_value(const FeeRecordProjection& r) {
    Json o = Json::object();
    o["item"] = text_value(r.item);
    o["amount"] = text_value(r.amount);
    o["charged_at"] = text_value(r.charged_at);
    o["receipt_no"] = text_value(r.receipt_no);
    o["note"] = text_value(r.note);
    return o;
}
Json timeline_value(const TimelineProjection& r) {
    Json o = Json::object();
    o["event"] = text_value(r.event);
    o["date"] = text_value(r.date);
    o["note"] = text_value(r.note);
    o["expires_at"] = text_value(r.expires_at);
    return o;
}

// Pairs a JSON name with a pointer to the member it fills, which lets one reader serve several
// record types. It fits Text members alone; a boolean needs the separate flag argument of
// read_record.
template <class R>
using Members = std::vector<std::pair<std::string_view, Text R::*>>;

// Used in both directions: case_elements_json writes from this table and read_payload_json reads
// through it, so one new entry extends both sides together.
const Members<CaseElementsProjection>& element_members() {
    using E = CaseElementsProjection;
    static const Members<E> m = {
        {"cause", &E::cause},
        {"trial_case_number", &E::trial_case_number},
        {"enforcement_case_number", &E::enforcement_case_number},
        {"authority", &E::authority},
        {"case_type", &E::case_type},
        {"case_domain", &E::case_domain},
        {"procedure_stage", &E::procedure_stage},
        {"case_status", &E::case_status},
        {"our_side", &E::our_side},
        {"client", &E::client},
        {"opponent", &E::opponent},
        {"claim_amount", &E::claim_amount},
        {"filed_at", &E::filed_at},
        {"expected_close_at", &E::expected_close_at},
        {"handling_judge", &E::handling_judge},
        {"note", &E::note},
    };
    return m;
}

// Reads one record object strictly: every member known, once, of its type.
template <class R>
std::expected<R, std::string> read_record(const Json& v, const Members<R>& members, std::string_view what,
                                          std::optional<bool> R::*flag = nullptr, std::string_view flag_name = {}) {
    // A missing member is no error: R starts out empty, and a key that never appears leaves its
    // member absent, just as an explicit null does. Rules about required content belong to
    // validate_projection_payload.
    if (!v.is_object()) return Fail("invalid type: " + core::describe_json_value(v) + ", expected struct " + std::string(what));
    R r{};
    // Repeats can be noticed here only if parsing left them in the object, which is why the
    // callers ask for DuplicateKeys::KeepAll.
    std::set<std::string> seen;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        // Runs before the value is looked at, so a repeat counts even when one copy is null:
        // {"note":null,"note":"a"} fails on the second note.
        if (!seen.insert(key).second) return Fail("duplicate field `" + key + "`");
        // The optional boolean cannot sit in the Text table, so it is matched first. Callers that
        // pass no flag skip this branch, and is_our_side is then an unknown field for fees and
        // timeline rows.
        if (flag && key == flag_name) {
            if (it->is_null()) continue;
            if (!it->is_boolean()) return Fail("invalid type: " + core::describe_json_value(*it) + ", expected a boolean");
            r.*flag = it->get<bool>();
            continue;
        }
        bool known = false;
        for (const auto& [name, member] : members) {
            if (name != key) continue;
            // Set before the null test, because a null value leaves the loop early and must still
            // count as a recognised name.
            known = true;
            if (it->is_null()) break;
            if (!it->is_string())
                return Fail("invalid type: " + core::describe_json_value(*it) + ", expected a string");
            r.*member = it->get<std::string>();
            break;
        }
        if (!known) return Fail("unknown field `" + key + "`");
    }
    return r;
}

// is_our_side is left out because it is a boolean; read_payload_json hands it to read_record as
// the flag.
const Members<PartyContactProjection>& contact_members() {
    using P = PartyContactProjection;
    static const Members<P> m = {{"role", &P::role},   {"name", &P::name},   {"aliases", &P::aliases},
                                 {"phone", &P::phone}, {"email", &P::email}, {"id_no", &P::id_no},
                                 {"address", &P::address}};
    return m;
}
const Members<FeeRecordProjection>& fee_members() {
    using F = FeeRecordProjection;
    static const Members<F> m = {{"item", &F::item},
                                 {"amount", &F::amount},
                                 {"charged_at", &F::charged_at},
                                 {"receipt_no", &F::receipt_no},
                                 {"note", &F::note}};
    return m;
}
// Shared by parse_timeline_row_payload and read_payload_json, so a single stored row and a row
// inside a whole payload obey the same rules.
const Members<TimelineProjection>& timeline_members() {
    using T = TimelineProjection;
    static const Members<T> m = {
        {"event", &T::event}, {"date", &T::date}, {"note", &T::note}, {"expires_at", &T::expires_at}};
    return m;
}

// Text that trims to nothing counts as absent, so a cell of spaces cannot pass for content in the
// validation below.
bool blank(const Text& t) { return !t || core::trim(*t).empty(); }

}  // namespace

// projection_row_groups uses this exact text twice, as the stored row and as the input of its
// logical key. A change to the names or the null handling therefore changes what the keys are
// computed from.
std::string party_contact_json(const PartyContactProjection& row) { return core::to_json_text(contact_value(row)); }
std::string fee_record_json(const FeeRecordProjection& row) { return core::to_json_text(fee_value(row)); }
std::string timeline_json(const TimelineProjection& row) { return core::to_json_text(timeline_value(row)); }

// Walks the member table, so absent elements appear as null and the result always has the same
// sixteen names.
std::string case_elements_json(const CaseElementsProjection& elements) {
    Json o = Json::object();
    for (const auto& [name, member] : element_members()) o[std::string(name)] = text_value(elements.*member);
    return core::to_json_text(o);
}

// Writes the three record lists and zero_reason. Case elements, the ignored key count and skipped
// rows are left out, so reading this text back with read_payload_json yields a payload without
// them.
std::string stored_payload_json(const CaseOverviewProjectionPayload& payload) {
    Json o = Json::object();
    // The array is created before the loop so that an empty list is written as [].
    // read_payload_json insists on finding all three list keys.
    o["party_contacts"] = Json::array();
    for (const auto& r : payload.party_contacts) o["party_contacts"].push_back(contact_value(r));
    o["fee_records"] = Json::array();
    for (const auto& r : payload.fee_records) o["fee_records"].push_back(fee_value(r));
    o["case_timeline"] = Json::array();
    for (const auto& r : payload.case_timeline) o["case_timeline"].push_back(timeline_value(r));
    o["zero_reason"] = text_value(payload.zero_reason);
    return core::to_json_text(o);
}

// Reads the JSON of one timeline row. A record error is prefixed with row_id so the caller can
// tell which row was refused; a JSON syntax error is passed on without it.
std::expected<TimelineProjection, std::string> parse_timeline_row_payload(std::string_view row_id,
                                                                         std::string_view payload_json) {
    core::JsonReadOptions options;
    options.duplicate_keys = core::DuplicateKeys::KeepAll;
    auto parsed = core::parse_json(payload_json, options);
    if (!parsed) return Fail(parsed.error().text());
    auto r = read_record(*parsed, timeline_members(), "TimelineProjection");
    if (!r) return Fail(std::string(row_id) + ": " + r.error());
    return r;
}

// Turns a payload text into records and stops at the first problem. It checks shape and types; the
// record limit, blank rows and the zero_reason rule need a separate call to
// validate_projection_payload.
std::expected<CaseOverviewProjectionPayload, std::string> read_payload_json(std::string_view text) {
    core::JsonReadOptions options;
    options.duplicate_keys = core::DuplicateKeys::KeepAll;
    auto parsed = core::parse_json(text, options);
    if (!parsed) return Fail(parsed.error().text());
    const Json& v = *parsed;
    if (!v.is_object())
        return Fail("invalid type: " + core::describe_json_value(v) + ", expected struct CaseOverviewProjectionPayload");
    CaseOverviewProjectionPayload p;
    // Does two jobs: it catches repeated keys in the loop and, afterwards, shows which required
    // lists were present.
    std::set<std::string> seen;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        if (!seen.insert(key).second) return Fail("duplicate field `" + key + "`");
        // Applies a reader to the elements of the current array and puts the key in front of the
        // first error. It refers to the loop's own iterator and key, so it has to be created
        // inside the loop.
        auto each = [&](auto read) -> std::expected<void, std::string> {
            if (!it->is_array())
                return Fail("invalid type: " + core::describe_json_value(*it) + ", expected a sequence");
            for (const Json& e : *it)
                if (auto r = read(e); !r) return Fail(key + ": " + r.error());
            return {};
        };
        // Starts out as success, so the branches that return their errors directly pass the common
        // check at the end of the loop body.
        std::expected<void, std::string> ok;
        if (key == "party_contacts") {
            ok = each([&](const Json& e) -> std::expected<void, std::string> {
                auto r = read_record(e, contact_members(), "PartyContactProjection", &PartyContactProjection::is_our_side,
                                     "is_our_side");
                if (!r) return Fail(r.error());
                p.party_contacts.push_back(*r);
                return {};
            });
        } else if (key == "fee_records") {
            ok = each([&](const Json& e) -> std::expected<void, std::string> {
                auto r = read_record(e, fee_members(), "FeeRecordProjection");
                if (!r) return Fail(r.error());
                p.fee_records.push_back(*r);
                return {};
            });
        } else if (key == "case_timeline") {
            ok = each([&](const Json& e) -> std::expected<void, std::string> {
                auto r = read_record(e, timeline_members(), "TimelineProjection");
                if (!r) return Fail(r.error());
                p.case_timeline.push_back(*r);
                return {};
            });
        } else if (key == "case_elements") {
            // Null is treated like a missing key and leaves case_elements untouched.
            if (!it->is_null()) {
                auto r = read_record(*it, element_members(), "CaseElementsProjection");
                if (!r) return Fail("case_elements: " + r.error());
                p.case_elements = *r;
            }
        } else if (key == "ignored_case_element_key_count") {
            // Both integer forms are accepted as long as the value is not negative: 0 and 12 pass,
            // while -1 and 1.5 are refused before the conversion to uint64_t could alter them.
            if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
                return Fail("invalid type: " + core::describe_json_value(*it) + ", expected u64");
            p.ignored_case_element_key_count = it->get<uint64_t>();
        } else if (key == "zero_reason") {
            if (it->is_string()) p.zero_reason = it->get<std::string>();
            else if (!it->is_null()) return Fail("invalid type: " + core::describe_json_value(*it) + ", expected a string");
        } else if (key == "skipped_rows") {
            // Unlike zero_reason, null is not accepted here; the key is either omitted or holds an
            // array of strings.
            if (!it->is_array()) return Fail("invalid type: " + core::describe_json_value(*it) + ", expected a sequence");
            for (const Json& e : *it) {
                if (!e.is_string()) return Fail("invalid type: " + core::describe_json_value(e) + ", expected a string");
                p.skipped_rows.push_back(e.get<std::string>());
            }
        } else {
            return Fail("unknown field `" + key + "`");
        }
        if (!ok) return Fail(ok.error());
    }
    // Tests presence, not content. An empty array satisfies it, so a payload without records still
    // has to name all three lists.
    for (std::string_view required : {"party_contacts", "fee_records", "case_timeline"})
        if (!seen.contains(std::string(required))) return Fail("missing field `" + std::string(required) + "`");
    return p;
}

// Enforces the rules shared by payloads of different origin. parse_projectable_records_section
// ends with this call; payloads from read_payload_json have not been through it yet.
std::expected<void, std::string> validate_projection_payload(const CaseOverviewProjectionPayload& p) {
    const size_t records = p.party_contacts.size() + p.fee_records.size() + p.case_timeline.size();
    // The limit covers the three lists together: 1000 contacts and 536 fees pass, and one timeline
    // row more fails.
    if (records > 1536) return Fail(std::string("投影记录总数超过 1536"));
    // Records and a reason for having none exclude each other. Mere presence is tested here, so an
    // empty string beside records fails too, while the zero case below demands text that is not
    // blank.
    if (records > 0 && p.zero_reason) return Fail(std::string("非零投影不得携带 zero_reason"));
    if (records == 0 && blank(p.zero_reason)) return Fail(std::string("零行成功必须说明 zero_reason"));
    // is_our_side does not count as content: a contact that holds nothing but that flag is still
    // an all-blank row.
    for (const auto& c : p.party_contacts)
        if (blank(c.role) && blank(c.name) && blank(c.aliases) && blank(c.phone) && blank(c.email) && blank(c.id_no) &&
            blank(c.address))
            return Fail(std::string("投影包含全空行"));
    for (const auto& f : p.fee_records)
        if (blank(f.item) && blank(f.amount) && blank(f.charged_at) && blank(f.receipt_no) && blank(f.note))
            return Fail(std::string("投影包含全空行"));
    for (const auto& t : p.case_timeline)
        if (blank(t.event) && blank(t.date) && blank(t.note) && blank(t.expires_at))
            return Fail(std::string("投影包含全空行"));
    return {};
}

// Prepares the rows per table, in payload order. On success there are always three groups in this
// fixed order, empty ones included; one failing row discards the whole result.
std::expected<std::vector<ProjectionRowGroup>, std::string> projection_row_groups(const CaseOverviewProjectionPayload& p) {
    std::vector<ProjectionRowGroup> groups(3);
    groups[0].table_name = "party_contacts";
    groups[1].table_name = "fee_records";
    groups[2].table_name = "case_timeline";
    auto add = [&](ProjectionRowGroup& g, std::string json) -> std::expected<void, std::string> {
        // A payload that passed validate_projection_payload has at most 1536 records in all, so it
        // cannot trip this guard.
        if (g.rows.size() > 1536) return Fail(std::string("projection ordinal overflow"));
        // The key is computed before json is moved into the row; the other way round it would be
        // derived from a moved-from string.
        auto key = db::projection_logical_key(g.table_name, json);
        if (!key) return Fail(key.error());
        g.rows.push_back({std::move(*key), std::move(json)});
        return {};
    };
    for (const auto& r : p.party_contacts)
        if (auto a = add(groups[0], party_contact_json(r)); !a) return Fail(a.error());
    for (const auto& r : p.fee_records)
        if (auto a = add(groups[1], fee_record_json(r)); !a) return Fail(a.error());
    for (const auto& r : p.case_timeline)
        if (auto a = add(groups[2], timeline_json(r)); !a) return Fail(a.error());
    return groups;
}

}  // namespace qm::overview_projection
