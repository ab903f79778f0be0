// The typed records of a tool execution's display: the preview and the
// records its lists hold. Each record is described by a table of members;
// one reader and one writer serve them all, so that a preview read back
// from a stored event and written again keeps exactly the members the
// record knows.
#include <limits>
#include <set>

#include "agent/agent_tools/display_records.h"

namespace qm::agent_tools {

using core::Json;

namespace {

// The kind decides which JSON values read_member accepts and in what form it hands them on. u32
// and u64 differ only in their upper bound, since both are stored as uint64_t. record and
// record_list also need the member's record pointer, which read_member dereferences without a
// test.
enum class Kind { text, i64, u32, u64, boolean, text_list, i64_list, record, record_list };
// Only boolean members consult this, in write_member. Other kinds are left out when null or when
// an empty list, whatever is set here. A boolean left at when_present would behave like only_true,
// so a flag whose false must be written has to say always.
enum class Write { when_present, always, only_true };

// Declared ahead because the two structs refer to each other: a member points to the table of its
// nested record, and a table holds members.
struct RecordDesc;

struct MemberDesc {
    std::string_view name;
    Kind kind;
    // A required member fails the read both when it is absent and when it is null, though with
    // different messages.
    bool required = false;
    Write write = Write::when_present;
    // Not owned. It points at one of the constant tables below and must be set for record and
    // record_list.
    const RecordDesc* record = nullptr;
};

// The name appears only in error messages. The order of the members is the order in which
// read_record adds them to its output, so moving a row moves the member in the written form.
struct RecordDesc {
    std::string_view name;
    std::vector<MemberDesc> members;
};

// kPreview takes the address of this table and the ones that follow, so they have to be declared
// before it.
const RecordDesc kLawHit{"ToolExecutionLawHit",
                         {{"law", Kind::text, true},
                          {"article", Kind::text, true},
                          {"version", Kind::text},
                          {"regulation_id", Kind::text},
                          {"non_current", Kind::boolean, false, Write::always},
                          {"excerpt", Kind::text},
                          {"effective_date", Kind::text},
                          {"validity", Kind::text},
                          {"verdict", Kind::text}}};

const RecordDesc kLawNameNote{"ToolExecutionLawNameNote",
                              {{"law", Kind::text, true},
                               {"article", Kind::text},
                               {"status", Kind::text, true},
                               {"resolved_law", Kind::text},
                               {"article_count", Kind::i64},
                               {"candidates", Kind::text_list},
                               {"yuandian", Kind::text},
                               {"yuandian_source", Kind::text},
                               {"yuandian_validity", Kind::text},
                               {"yuandian_reason", Kind::text},
                               {"fetched_on", Kind::text},
                               {"excerpt", Kind::text}}};

const RecordDesc kDocumentRead{"ToolExecutionDocumentRead",
                               {{"document_link_id", Kind::text, true},
                                {"title", Kind::text, true},
                                {"source_view_revision", Kind::i64},
                                {"workspace_attachment", Kind::boolean, false, Write::always}}};

const RecordDesc kPublicLink{"ToolExecutionPublicLink",
                             {{"title", Kind::text, true},
                              {"url", Kind::text, true},
                              {"snippet", Kind::text},
                              {"published_at", Kind::text}}};

// Member names are compared exactly, case included, so the camelCase spellings here must stay as
// they appear in the stored JSON.
const RecordDesc kDetailCitation{"DetailCitation",
                                 {{"kind", Kind::text, true},
                                  {"targetId", Kind::text, true},
                                  {"label", Kind::text, true},
                                  {"lawName", Kind::text},
                                  {"article", Kind::text},
                                  {"caseNo", Kind::text},
                                  {"contentChars", Kind::u64, true},
                                  {"contentHash", Kind::text, true},
                                  {"localPath", Kind::text},
                                  {"sourceId", Kind::text},
                                  {"historical", Kind::boolean, false, Write::always},
                                  {"issued", Kind::boolean, false, Write::always},
                                  {"lawSource", Kind::text},
                                  {"corpusVersion", Kind::text}}};

// The three flags are written even when the input lacks them: a hit with just relative_path and
// title comes out with reference_only, lawyer_verified and is_case added as false.
const RecordDesc kKbHit{"ToolExecutionKbHit",
                        {{"relative_path", Kind::text, true},
                         {"title", Kind::text, true},
                         {"zone", Kind::text},
                         {"kind", Kind::text},
                         {"source_kind", Kind::text},
                         {"card_source_path", Kind::text},
                         {"reference_only", Kind::boolean, false, Write::always},
                         {"lawyer_verified", Kind::boolean, false, Write::always},
                         {"wiki_status", Kind::text},
                         {"is_case", Kind::boolean, false, Write::always}}};

// No member is required, so an empty object is a valid preview and reads as {"truncated": false},
// truncated being the one flag here with Write::always. This is also the only table that nests
// others, which keeps the recursion between read_record and read_member to two levels.
const RecordDesc kPreview{"ToolExecutionPreview",
                          {{"count", Kind::i64},
                           {"status", Kind::text},
                           {"law", Kind::text},
                           {"article", Kind::text},
                           {"replaced_count", Kind::i64},
                           {"written_document_id", Kind::text},
                           {"file_name", Kind::text},
                           {"relative_location", Kind::text},
                           {"template", Kind::text},
                           {"document_id", Kind::text},
                           {"overwritten", Kind::boolean, false, Write::only_true},
                           {"results", Kind::record_list, false, Write::when_present, &kPublicLink},
                           {"laws", Kind::record_list, false, Write::when_present, &kLawHit},
                           {"kb_hits", Kind::record_list, false, Write::when_present, &kKbHit},
                           {"document_read", Kind::record, false, Write::when_present, &kDocumentRead},
                           {"detail_citation", Kind::record, false, Write::when_present, &kDetailCitation},
                           {"retrieval_source", Kind::text},
                           {"truncated", Kind::boolean, false, Write::always},
                           {"yuandian_unavailable", Kind::boolean, false, Write::only_true},
                           {"entity_unresolved", Kind::boolean, false, Write::only_true},
                           {"source", Kind::text},
                           {"provider", Kind::text},
                           {"fallback_reason", Kind::text},
                           {"reason_code", Kind::text},
                           {"estimatedCredits", Kind::u32},
                           {"validity", Kind::text},
                           {"data_version", Kind::text},
                           {"cutoff", Kind::text},
                           {"version_warning", Kind::boolean, false, Write::only_true},
                           {"law_source", Kind::text},
                           {"match_level", Kind::text},
                           {"unresolved", Kind::record_list, false, Write::when_present, &kLawHit},
                           {"detail_citations", Kind::record_list, false, Write::when_present, &kDetailCitation},
                           {"missing_numbers", Kind::i64_list},
                           {"law_name_notes", Kind::record_list, false, Write::when_present, &kLawNameNote},
                           {"procedure", Kind::text},
                           {"court", Kind::text},
                           {"judgment_date", Kind::text},
                           {"gist", Kind::text},
                           {"gist_field", Kind::text}}};

const RecordDesc kGateFinding{"DeliveryGateFindingDisplay", {{"code", Kind::text, true}, {"detail", Kind::text, true}}};
const RecordDesc kGateTrace{"DeliveryGateTraceSummary", {{"finding_count", Kind::u32, true}}};

// The reference is to a constant at namespace scope, so callers may keep it. The switch has no
// default, which lets a compiler warn when a new DisplayRecord value lacks a case; the last return
// serves values outside the enumerators.
const RecordDesc& desc_of(DisplayRecord record) {
    switch (record) {
        case DisplayRecord::preview: return kPreview;
        case DisplayRecord::law_hit: return kLawHit;
        case DisplayRecord::law_name_note: return kLawNameNote;
        case DisplayRecord::document_read: return kDocumentRead;
        case DisplayRecord::public_link: return kPublicLink;
        case DisplayRecord::detail_citation: return kDetailCitation;
        case DisplayRecord::kb_hit: return kKbHit;
        case DisplayRecord::delivery_gate_finding: return kGateFinding;
        case DisplayRecord::delivery_gate_trace: return kGateTrace;
    }
    return kPreview;
}

using ReadResult = std::expected<Json, std::string>;

// For a nested record the inner table's name is used, for example "ToolExecutionLawHit: invalid
// type for `law`". The outer reader passes that text on unchanged, without the list position.
std::string wrong_type(const RecordDesc& d, const MemberDesc& m) {
    return std::string(d.name) + ": invalid type for `" + std::string(m.name) + "`";
}

// The unsigned case comes first because is_number_integer is also true for unsigned values.
// 9223372036854775807 fits and 9223372036854775808 does not. Floating-point numbers fail even when
// whole, such as 3.0.
bool fits_i64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return v.is_number_integer();
}

// The sign is tested before the cast. Without that, -1 would turn into 18446744073709551615 and
// pass the u64 bound.
bool fits_unsigned(const Json& v, uint64_t max) {
    if (v.is_number_unsigned()) return v.get<uint64_t>() <= max;
    if (v.is_number_integer()) {
        const int64_t n = v.get<int64_t>();
        return n >= 0 && static_cast<uint64_t>(n) <= max;
    }
    return false;
}

// Declared here because read_member calls it for nested records and it calls read_member for each
// known member.
ReadResult read_record(const RecordDesc& d, const Json& object);

// The member's value as the record holds it; null for an absent optional.
ReadResult read_member(const RecordDesc& d, const MemberDesc& m, const Json& v) {
    // These kinds take null as absent when optional. Booleans and lists skip this step, so null
    // fails their type check below: a null truncated is an error, while a missing one reads as
    // false.
    switch (m.kind) {
        case Kind::text:
        case Kind::i64:
        case Kind::u32:
        case Kind::u64:
        case Kind::record:
            if (v.is_null()) {
                if (m.required) return std::unexpected(wrong_type(d, m));
                return Json(nullptr);
            }
            break;
        default: break;
    }
    switch (m.kind) {
        case Kind::text:
            if (!v.is_string()) return std::unexpected(wrong_type(d, m));
            return v;
        case Kind::i64:
            if (!fits_i64(v)) return std::unexpected(wrong_type(d, m));
            // Both integer forms end up as int64_t, so the same number is stored alike however it
            // was parsed. fits_i64 has already ruled out a cast that overflows.
            return Json(v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>());
        case Kind::u32:
            if (!fits_unsigned(v, 0xFFFFFFFFull)) return std::unexpected(wrong_type(d, m));
            return Json(v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>()));
        case Kind::u64:
            // With this maximum the check turns away just negative numbers and values that are not
            // integers.
            if (!fits_unsigned(v, std::numeric_limits<uint64_t>::max())) return std::unexpected(wrong_type(d, m));
            return Json(v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>()));
        case Kind::boolean:
            if (!v.is_boolean()) return std::unexpected(wrong_type(d, m));
            return v;
        case Kind::text_list:
        case Kind::i64_list:
        case Kind::record_list: {
            if (!v.is_array()) return std::unexpected(wrong_type(d, m));
            Json list = Json::array();
            // One bad element fails the whole list; none is skipped. A null element is bad too, in
            // lists of records as well.
            for (const auto& e : v) {
                if (m.kind == Kind::text_list) {
                    if (!e.is_string()) return std::unexpected(wrong_type(d, m));
                    list.push_back(e);
                } else if (m.kind == Kind::i64_list) {
                    if (!fits_i64(e)) return std::unexpected(wrong_type(d, m));
                    list.push_back(e.is_number_unsigned() ? static_cast<int64_t>(e.get<uint64_t>()) : e.get<int64_t>());
                } else {
                    auto item = read_record(*m.record, e);
                    if (!item) return item;
                    list.push_back(std::move(*item));
                }
            }
            return list;
        }
        case Kind::record: return read_record(*m.record, v);
    }
    return std::unexpected(wrong_type(d, m));
}

// Expects a value that read_member produced or the false that read_record fills in, so get<bool>
// always meets a boolean. Null is tested first because an absent optional of any other kind
// arrives as null.
bool write_member(const MemberDesc& m, const Json& value) {
    if (value.is_null()) return false;
    if (value.is_array()) return !value.empty();
    if (m.kind == Kind::boolean) {
        if (m.write == Write::always) return true;
        return value.get<bool>();
    }
    return true;
}

// Reads the record and gives it in its written form: members in table
// order, absent ones and empty lists left out, booleans as the table says.
ReadResult read_record(const RecordDesc& d, const Json& object) {
    if (!object.is_object()) return std::unexpected(std::string(d.name) + ": invalid type: expected a map");
    // Both vectors run parallel to d.members. Values are collected by table position first, so the
    // output order does not depend on the input order.
    std::vector<Json> values(d.members.size());
    std::vector<bool> seen(d.members.size(), false);
    // A key that matches no member is dropped without an error. For example, {"results": [],
    // "other": 1, "count": 3} read as a preview gives {"count": 3, "truncated": false}.
    for (auto it = object.begin(); it != object.end(); ++it) {
        for (size_t i = 0; i < d.members.size(); ++i) {
            if (it.key() != d.members[i].name) continue;
            // Can only trigger when the object still holds repeated keys, as
            // read_display_record_text arranges. seen is set before the value is read, so a repeat
            // is refused even if the first value was null. Repeated unknown keys are not reported.
            if (seen[i]) return std::unexpected(std::string(d.name) + ": duplicate field `" + it.key() + "`");
            seen[i] = true;
            auto value = read_member(d, d.members[i], it.value());
            if (!value) return value;
            values[i] = std::move(*value);
            break;
        }
    }
    Json out = Json::object();
    for (size_t i = 0; i < d.members.size(); ++i) {
        const MemberDesc& m = d.members[i];
        // Runs after the whole input has been read, so a wrong type is reported ahead of a missing
        // member. A required null was already refused in read_member, so what reaches the error
        // below is a member that never appeared.
        if (!seen[i] || values[i].is_null()) {
            if (m.required) return std::unexpected(std::string(d.name) + ": missing field `" + std::string(m.name) + "`");
            // Gives write_member a real boolean to judge: always then writes false, only_true
            // leaves it out.
            if (m.kind == Kind::boolean) values[i] = false;
        }
        if (write_member(m, values[i])) out[std::string(m.name)] = values[i];
    }
    return out;
}

}  // namespace

// For JSON that is already parsed. The result is a new object in written form, not the input; the
// error text names the record at fault.
std::expected<Json, std::string> read_display_record(DisplayRecord record, const Json& object) {
    return read_record(desc_of(record), object);
}

std::expected<Json, std::string> read_display_record_text(DisplayRecord record, std::string_view text) {
    core::JsonReadOptions options;
    // Keeps repeated keys in the parsed object, so that read_record can refuse them instead of one
    // value silently winning.
    options.duplicate_keys = core::DuplicateKeys::KeepAll;
    auto parsed = core::parse_json(text, options);
    // Syntax errors and record errors come back through the same string, so a caller cannot tell
    // them apart by type.
    if (!parsed) return std::unexpected(parsed.error().message);
    return read_record(desc_of(record), *parsed);
}

// Works without the tables: it checks the item by hand and returns nullopt, with no reason given,
// when the item does not qualify. Members other than the four copied below are dropped.
std::optional<Json> shape_court_delivery_document_item(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    auto status = item.find("status");
    // The end test has to come first, since the iterator may not be dereferenced when status is
    // absent.
    if (status == item.end() || !status->is_string()) return std::nullopt;
    const std::string& s = status->get_ref<const std::string&>();
    // A closed list: any other status, including a different letter case, rejects the whole item.
    if (s != "failed" && s != "ingested" && s != "already_ingested" && s != "downloaded_pending_rescan") {
        return std::nullopt;
    }
    auto ref = item.find("documentRef");
    auto name = item.find("displayName");
    // Both must be strings, but an empty string is accepted.
    if (ref == item.end() || !ref->is_string() || name == item.end() || !name->is_string()) return std::nullopt;
    Json out = Json::object();
    out["documentRef"] = *ref;
    out["displayName"] = *name;
    out["status"] = s;
    auto reason = item.find("reasonCode");
    // The key is always present in the result, as null when the item has none, and an existing
    // value is copied as it stands.
    out["reasonCode"] = reason == item.end() ? Json(nullptr) : *reason;
    return out;
}

}  // namespace qm::agent_tools
