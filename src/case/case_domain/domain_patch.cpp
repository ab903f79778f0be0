/*
 * Turns the gateway's records into JSON and back, and holds the small rules that need no database.
 * Enum and change kind names come from tables indexed by position, so those tables and the
 * declarations must keep the same order. Read sets and stored payloads are written as objects,
 * while their readers also accept a positional array. The readers report failures as plain text,
 * which leaves the caller to choose the error kind, and the domain rules report DomainChangeError.
 * The lock flags and the evidence selection are computed from their arguments alone.
 */
#include "case/case_domain/domain_patch.h"

#include <fmt/format.h>

#include <set>

#include "foundation/core/error.h"
#include "foundation/core/time.h"
#include "foundation/core/json_member.h"

namespace qm::case_domain {

using core::Json;

// Builds the user-facing text from the kind and the members that kind uses.
// ClassificationUnchanged shares the wording of InvalidPatch, so code that must tell them apart
// has to test kind and not the text. Without a default case, a compiler can warn when a new kind
// is added and not handled here.
std::string DomainChangeError::text() const {
    switch (kind) {
        case Kind::RevisionConflict: return fmt::format("expected revision {} 已过期，当前 revision 为 {}", expected, actual);
        case Kind::PrincipalOutsideDataSpace: return "执行主体不属于目标 CaseFile 的 DataSpace";
        case Kind::EvidenceCrossesCase: return fmt::format("EvidenceAnchor {} 跨 CaseFile", message);
        case Kind::InvalidEvidence: return "EvidenceAnchor 无效：" + message;
        case Kind::AuthorityRejected: return "领域写入缺少有效的一次性 Host authority，或 authority 已过期、复用、错绑";
        case Kind::CriminalBootstrapReceiptMissing: return "criminal_bootstrap_receipt_missing";
        case Kind::CriminalBootstrapQuestionMismatch: return "criminal_bootstrap_question_mismatch";
        case Kind::CriminalBootstrapAnswerMismatch: return "criminal_bootstrap_answer_mismatch";
        case Kind::InvalidPatch:
        case Kind::ClassificationUnchanged: return "领域 patch 无效：" + message;
        case Kind::ProcedureTypeNotRegistered: return "程序类型未注册：" + message;
        case Kind::Corrupt: return "领域变更数据损坏：" + message;
        case Kind::Database: return "领域变更数据库失败：" + message;
    }
    return message;
}

// --- read sets -----------------------------------------------------------------

Json read_set_to_json(const FieldReadSet& r) {
    // Each key is written even when the lock revision is absent, which becomes null. The key names
    // are camelCase and must match the list in read_set_from_json, which rejects unknown names.
    Json j = Json::object();
    j["domainRevision"] = r.domain_revision;
    j["fieldRevision"] = r.field_revision;
    j["factIds"] = r.fact_ids;
    j["sourceViewRevisions"] = r.source_view_revisions;
    j["userLockRevision"] = r.user_lock_revision ? Json(*r.user_lock_revision) : Json(nullptr);
    return j;
}

std::string read_set_to_text(const FieldReadSet& r) {
    // Writes one compact line. The replace handler substitutes invalid UTF-8 bytes, where the
    // library's default handler would throw.
    return read_set_to_json(r).dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

std::expected<int64_t, std::string> json_i64(const Json& v, std::string_view key) {
    // The JSON library parses non-negative integers as unsigned, so 5 takes the range check and
    // passes, while 9223372036854775808 is refused because it would wrap to a negative number. A
    // value such as 1.0 is a float and is refused too.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) return v.get<int64_t>();
    return std::unexpected(fmt::format("invalid type for `{}`: expected i64", key));
}

// One element that is not a string fails the whole list, so no partial list gets out. An empty
// array is valid.
std::expected<std::vector<std::string>, std::string> json_strings(const Json& v, std::string_view key) {
    if (!v.is_array()) return std::unexpected(fmt::format("invalid type for `{}`: expected a sequence", key));
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) return std::unexpected(fmt::format("invalid type in `{}`: expected a string", key));
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace

// Accepts an object with the named keys or an array of exactly five values in the order of keys.
// Only the types are checked here; the ranges are left to validate_read_set.
std::expected<FieldReadSet, std::string> read_set_from_json(const Json& v) {
    constexpr std::string_view keys[] = {"domainRevision", "fieldRevision", "factIds", "sourceViewRevisions",
                                         "userLockRevision"};
    // These point into v and copy nothing, so both input forms fill the same five slots and share
    // the decoding below.
    const Json* values[5] = {};
    if (v.is_array()) {
        if (v.size() != 5) return std::unexpected(fmt::format("invalid length {}, expected 5 elements", v.size()));
        for (size_t i = 0; i < 5; ++i) values[i] = &v[i];
    } else if (v.is_object()) {
        for (const auto& [k, val] : v.items()) {
            size_t i = 0;
            while (i < 5 && keys[i] != k) ++i;
            // The search ran off the end, so the name is unknown. It is refused and not ignored,
            // so a misspelt optional key cannot pass for an absent one.
            if (i == 5) {
                return std::unexpected(fmt::format("unknown field `{}`, expected one of `domainRevision`, "
                                                   "`fieldRevision`, `factIds`, `sourceViewRevisions`, "
                                                   "`userLockRevision`",
                                                   k));
            }
            values[i] = &val;
        }
        // Stops at 4 because the fifth key, userLockRevision, may be left out. The array form has
        // no such leeway and needs an explicit null there.
        for (size_t i = 0; i < 4; ++i) {
            if (!values[i]) return std::unexpected(fmt::format("missing field `{}`", keys[i]));
        }
    } else {
        return std::unexpected(std::string("invalid type: expected struct FieldReadSet"));
    }
    FieldReadSet r;
    r.domain_revision = QM_TRY(json_i64(*values[0], keys[0]));
    r.field_revision = QM_TRY(json_i64(*values[1], keys[1]));
    r.fact_ids = QM_TRY(json_strings(*values[2], keys[2]));
    r.source_view_revisions = QM_TRY(json_strings(*values[3], keys[3]));
    // A missing key and an explicit null both leave the lock revision unset.
    if (values[4] && !values[4]->is_null()) r.user_lock_revision = QM_TRY(json_i64(*values[4], keys[4]));
    return r;
}

// Returns the failure text, or nothing when the shape holds. Revisions start at 1, so a
// default-constructed read set with its zeros fails. The fact ids and the lock revision are not
// examined.
std::optional<std::string> validate_read_set(const FieldReadSet& r) {
    if (r.domain_revision < 1 || r.field_revision < 1) return std::string("read_set revision 必须大于等于 1");
    for (const auto& s : r.source_view_revisions) {
        if (!is_trimmed_non_empty(s)) return std::string("read_set SourceView 绑定无效");
    }
    return std::nullopt;
}

// --- change kinds ----------------------------------------------------------------

std::string_view party_entity_kind_text(PartyEntityKind k) {
    // Indexed by the enum's position, so legal_person, at 1, gives the second entry. Reordering
    // the enum without this table would silently change the text.
    constexpr std::string_view t[] = {"natural_person", "legal_person", "organization", "authority", "other"};
    return t[static_cast<size_t>(k)];
}
std::string_view lifecycle_state_text(LifecycleState s) {
    constexpr std::string_view t[] = {"candidate", "in_progress", "suspended", "completed", "unknown"};
    return t[static_cast<size_t>(s)];
}
std::string_view work_attribution_text(WorkAttribution w) {
    constexpr std::string_view t[] = {"firm_handled", "objective_background", "partial", "unknown"};
    return t[static_cast<size_t>(w)];
}

// Uses the index of the active alternative, so this table must follow the order of ChangeBody. An
// AddProcedureParty has index 6 and gives "add_procedure_party".
std::string_view change_kind_text(const ChangeBody& body) {
    constexpr std::string_view t[] = {"set_case_classification", "create_party_entity", "create_procedure",
                                      "add_procedure_relation",  "add_fact_assertion",  "set_focus",
                                      "add_procedure_party",     "undo_operation"};
    return t[body.index()];
}

// Reports whether a change confirms something, locks something or moves the focus. It reads the
// body and not the attached authority. A lock on an object that is not confirmed is an error, so
// whenever user_locked comes back true, confirmed is true as well.
DomainResult<ChangeLockFlags> change_lock_flags(const DomainChange& change) {
    const auto locked_wrongly = [] {
        return std::unexpected(DomainChangeError::invalid_patch("user lock 只能用于 confirmed 领域对象"));
    };
    return std::visit(
        [&](const auto& c) -> DomainResult<ChangeLockFlags> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SetCaseClassification>) {
                // A classification carries no status of its own and counts as both confirmed and
                // locked.
                return ChangeLockFlags{true, true, false};
            } else if constexpr (std::is_same_v<T, PartyEntity>) {
                return ChangeLockFlags{true, false, false};
            } else if constexpr (std::is_same_v<T, Procedure>) {
                if (c.user_locked && c.assertion_status != AssertionStatus::confirmed) return locked_wrongly();
                // Starts from the procedure itself and then folds in its parties. An observed,
                // unlocked procedure with one confirmed and locked party ends as confirmed and
                // locked, because one such party is enough to raise the flags for the whole
                // change.
                ChangeLockFlags f{c.assertion_status == AssertionStatus::confirmed, c.user_locked, false};
                for (const auto& p : c.parties) {
                    // Each party is checked on its own: a confirmed procedure does not excuse a
                    // lock on an observed party.
                    if (p.user_locked && p.assertion_status != AssertionStatus::confirmed) return locked_wrongly();
                    f.confirmed = f.confirmed || p.assertion_status == AssertionStatus::confirmed;
                    f.user_locked = f.user_locked || p.user_locked;
                }
                return f;
            } else if constexpr (std::is_same_v<T, ProcedureRelation> || std::is_same_v<T, FactAssertion>) {
                if (c.user_locked && c.assertion_status != AssertionStatus::confirmed) return locked_wrongly();
                return ChangeLockFlags{c.assertion_status == AssertionStatus::confirmed, c.user_locked, false};
            } else if constexpr (std::is_same_v<T, SetFocus>) {
                // The one branch that sets sets_focus; choosing a focus counts as confirmed but
                // locks nothing.
                return ChangeLockFlags{true, false, true};
            } else if constexpr (std::is_same_v<T, AddProcedureParty>) {
                const auto& p = c.party;
                if (p.user_locked && p.assertion_status != AssertionStatus::confirmed) return locked_wrongly();
                return ChangeLockFlags{p.assertion_status == AssertionStatus::confirmed, p.user_locked, false};
            } else {
                // What remains is UndoOperation, which counts as confirmed. A new alternative of
                // ChangeBody would also land here without a compile error, so give it its own
                // branch if its flags differ.
                return ChangeLockFlags{true, false, false};
            }
        },
        change.body);
}

// Picks the anchors that support one object out of those of the whole operation. With operation
// anchors a, b and c and the list [c, a], the result is c and then a, in the order of the list.
DomainResult<std::vector<VerifiedEvidenceAnchor>> select_object_evidence(
    EvidenceObjectKind kind, const std::vector<std::string>* listed, bool map_present,
    const std::vector<VerifiedEvidenceAnchor>& operation_evidence) {
    // Without a map, each object is supported by the complete evidence of the operation.
    if (!map_present) return operation_evidence;
    // Once a map is in use, an object with no entry is an error and does not fall back to the
    // operation's evidence. The kind affects nothing but this message.
    if (!listed) {
        return std::unexpected(DomainChangeError::invalid_evidence(
            kind == EvidenceObjectKind::fact_assertion ? "逐事实 evidence 映射缺失" : "逐程序 evidence 映射缺失"));
    }
    std::set<std::string> seen(listed->begin(), listed->end());
    // A set drops repeats, so [a, a] gives a set of one against a list of two and is refused.
    if (listed->empty() || seen.size() != listed->size()) {
        return std::unexpected(DomainChangeError::invalid_evidence("逐对象 evidence 必须非空且不得重复"));
    }
    std::vector<VerifiedEvidenceAnchor> out;
    for (const auto& id : *listed) {
        auto it = std::find_if(operation_evidence.begin(), operation_evidence.end(),
                               [&](const VerifiedEvidenceAnchor& a) { return a.anchor.id == id; });
        // An object may cite only anchors that the operation itself carries, so the map cannot
        // bring in an anchor from elsewhere.
        if (it == operation_evidence.end()) {
            return std::unexpected(
                DomainChangeError::invalid_evidence("逐对象 evidence 必须闭合于 operation evidence 并集"));
        }
        // Copies the verified record whole, so its staleness flag stays with the anchor.
        out.push_back(*it);
    }
    return out;
}

// Unreadable status text is reported as Corrupt, which marks it as damaged data and not as a bad
// request.
DomainResult<ObjectStatus> parse_object_status(std::string_view text) {
    auto s = parse_object_status_text(text);
    if (!s) return std::unexpected(DomainChangeError::corrupt(s.error()));
    return *s;
}

// --- stored payload ------------------------------------------------------------------

namespace {

// Writes the variant as an object whose kind member tells inverse_from_json which fields to
// expect. The kind strings must stay equal in both functions, or stored operations could no longer
// be decoded.
Json inverse_to_json(const StoredInverseChange& c) {
    Json j = Json::object();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, StoredSetCaseClassification>) {
                j["kind"] = "set_case_classification";
                j["classification"] = case_classification_text(v.classification);
            } else if constexpr (std::is_same_v<T, StoredSetObjectStatus>) {
                j["kind"] = "set_object_status";
                j["object_type"] = v.object_type;
                j["object_id"] = v.object_id;
                j["state"] = object_status_text(v.state);
            } else {
                j["kind"] = "set_focus";
                // An unset procedure id is written as null, so the inverse change can record that
                // there is no focus to return to.
                j["procedure_id"] = v.procedure_id ? Json(*v.procedure_id) : Json(nullptr);
            }
        },
        c);
    return j;
}

// Separates a missing member from one of the wrong type, so the error text says which of the two
// it was.
std::expected<std::string, std::string> member_string(const Json& o, std::string_view key) {
    const Json* member = core::json_member(o, key);
    if (member == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!member->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    return member->get<std::string>();
}

std::expected<CaseClassification, std::string> classification_from(const Json& v) {
    if (!v.is_string()) return std::unexpected(std::string("invalid type: expected a classification string"));
    return parse_case_classification(v.get<std::string>());
}

// Reads kind first and then just the members that kind needs. Extra members are ignored, unlike in
// read_set_from_json, while an unknown kind is an error.
std::expected<StoredInverseChange, std::string> inverse_from_json(const Json& v) {
    if (!v.is_object()) return std::unexpected(std::string("invalid type: expected internally tagged enum"));
    const auto kind = QM_TRY(member_string(v, "kind"));
    if (kind == "set_case_classification") {
        auto it = v.find("classification");
        if (it == v.end()) return std::unexpected(std::string("missing field `classification`"));
        return StoredSetCaseClassification{QM_TRY(classification_from(*it))};
    }
    if (kind == "set_object_status") {
        StoredSetObjectStatus s;
        s.object_type = QM_TRY(member_string(v, "object_type"));
        s.object_id = QM_TRY(member_string(v, "object_id"));
        auto state = parse_object_status_text(QM_TRY(member_string(v, "state")));
        // Replaces the parser's own message with the list of accepted variants.
        if (!state) return std::unexpected(fmt::format("unknown variant, expected one of `active`, `retracted`"));
        s.state = *state;
        return s;
    }
    if (kind == "set_focus") {
        StoredSetFocus f;
        auto it = v.find("procedure_id");
        // An absent procedure_id reads the same as null: both give a focus change without a
        // procedure.
        if (it != v.end() && !it->is_null()) {
            if (!it->is_string()) return std::unexpected(std::string("invalid type for `procedure_id`"));
            f.procedure_id = it->get<std::string>();
        }
        return f;
    }
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `set_case_classification`, `set_object_status`, `set_focus`", kind));
}

}  // namespace

Json stored_payload_to_json(const StoredOperationPayload& p) {
    Json j = Json::object();
    j["schema_version"] = p.schema_version;
    j["forward_kinds"] = p.forward_kinds;
    Json inv = Json::array();
    for (const auto& c : p.inverse_changes) inv.push_back(inverse_to_json(c));
    j["inverse_changes"] = std::move(inv);
    j["undo_of_operation_id"] = p.undo_of_operation_id ? Json(*p.undo_of_operation_id) : Json(nullptr);
    // Left out when empty, so the key appears only for operations that changed a classification.
    // The reader accepts its absence.
    if (!p.classification_changes.empty()) {
        Json cc = Json::array();
        for (const auto& c : p.classification_changes) {
            Json o = Json::object();
            o["from"] = case_classification_text(c.from);
            o["to"] = case_classification_text(c.to);
            cc.push_back(std::move(o));
        }
        j["classification_changes"] = std::move(cc);
    }
    return j;
}

std::string stored_payload_to_text(const StoredOperationPayload& p) {
    return stored_payload_to_json(p).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Accepts an object or a positional array, and requires the first three fields in either form.
// Unknown object keys and array elements past the fifth are ignored. No range is checked, and
// schema_version is passed on as read.
std::expected<StoredOperationPayload, std::string> stored_payload_from_json(const Json& v) {
    const Json* fields[5] = {};
    constexpr std::string_view keys[] = {"schema_version", "forward_kinds", "inverse_changes", "undo_of_operation_id",
                                         "classification_changes"};
    if (v.is_array()) {
        // The last two fields are optional, so an array of three or four elements is accepted
        // although the message speaks of five.
        if (v.size() < 3) return std::unexpected(fmt::format("invalid length {}, expected 5 elements", v.size()));
        for (size_t i = 0; i < v.size() && i < 5; ++i) fields[i] = &v[i];
    } else if (v.is_object()) {
        for (size_t i = 0; i < 5; ++i) {
            auto it = v.find(std::string(keys[i]));
            if (it != v.end()) fields[i] = &*it;
        }
    } else {
        return std::unexpected(std::string("invalid type: expected struct StoredOperationPayload"));
    }
    // Needed for the object form, where keys may be absent; an array that got this far has filled
    // these three slots. The decoding below dereferences them without another check.
    for (size_t i = 0; i < 3; ++i) {
        if (!fields[i]) return std::unexpected(fmt::format("missing field `{}`", keys[i]));
    }
    StoredOperationPayload p;
    p.schema_version = QM_TRY(json_i64(*fields[0], keys[0]));
    p.forward_kinds = QM_TRY(json_strings(*fields[1], keys[1]));
    if (!fields[2]->is_array()) return std::unexpected(std::string("invalid type for `inverse_changes`"));
    // Keeps the stored order of the inverse changes. One entry that cannot be decoded fails the
    // whole payload, so an undo is not built from part of its steps.
    for (const auto& c : *fields[2]) p.inverse_changes.push_back(QM_TRY(inverse_from_json(c)));
    if (fields[3] && !fields[3]->is_null()) {
        if (!fields[3]->is_string()) return std::unexpected(std::string("invalid type for `undo_of_operation_id`"));
        p.undo_of_operation_id = fields[3]->get<std::string>();
    }
    // Absent and null both leave the list empty, matching the writer, which omits the key when
    // there is nothing to record.
    if (fields[4] && !fields[4]->is_null()) {
        if (!fields[4]->is_array()) return std::unexpected(std::string("invalid type for `classification_changes`"));
        for (const auto& c : *fields[4]) {
            ClassificationChange cc{};
            // Each change may be a pair in the order from, to, or an object with those two keys.
            // An array of any other length reaches the final error.
            if (c.is_array() && c.size() == 2) {
                cc.from = QM_TRY(classification_from(c[0]));
                cc.to = QM_TRY(classification_from(c[1]));
            } else if (c.is_object()) {
                auto f = c.find("from");
                auto t = c.find("to");
                if (f == c.end()) return std::unexpected(std::string("missing field `from`"));
                if (t == c.end()) return std::unexpected(std::string("missing field `to`"));
                cc.from = QM_TRY(classification_from(*f));
                cc.to = QM_TRY(classification_from(*t));
            } else {
                return std::unexpected(std::string("invalid type: expected struct ClassificationChange"));
            }
            p.classification_changes.push_back(cc);
        }
    }
    return p;
}

// Malformed JSON and a well-formed value of the wrong shape both come back as plain text, so the
// caller cannot tell them apart by type.
std::expected<StoredOperationPayload, std::string> parse_stored_payload(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    return stored_payload_from_json(*parsed);
}

}  // namespace qm::case_domain
