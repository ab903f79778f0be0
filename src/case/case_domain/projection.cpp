/*
 * Converts a case projection to JSON and back, and checks and keys the targets its fields are
 * addressed by. Writing builds the tree from small per-type helpers. Reading mirrors it: Reader
 * looks keys up, typed getters check kind and range, and per-type functions build values until the
 * first error ends the whole read with a message. Extra keys in objects with fixed members are
 * ignored. Validation is separate from both directions, so code that needs its rules must call it.
 * Names written and names read have to stay in step.
 */
#include "case/case_domain/projection.h"

#include <fmt/format.h>

#include <limits>

#include "foundation/core/error.h"

namespace qm::case_domain {

using core::Json;

// Each part is preceded by its length in bytes, so a `|` inside a name cannot make two targets
// collide. Row `a|b` with column `c` gives `v1|row_cell|3:a|b|1:c`, while row `a` with column
// `b|c` gives `v1|row_cell|1:a|3:b|c`.
std::string field_target_logical_key(const FieldTarget& t) {
    if (t.kind == FieldTarget::Kind::scalar) return fmt::format("v1|scalar|{}:{}", t.field_path.size(), t.field_path);
    return fmt::format("v1|row_cell|{}:{}|{}:{}", t.row_id.size(), t.row_id, t.column.size(), t.column);
}

namespace {

// Catches two ways of writing an index: a bracket followed by a digit, as in `parties[0].name`,
// and a dotted segment made only of digits, as in `parties.0.name`. A segment such as `court2`
// passes, since it has letters.
bool addresses_by_index(std::string_view path) {
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty path.
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        if (path[i] == '[' && path[i + 1] >= '0' && path[i + 1] <= '9') return true;
    }
    size_t start = 0;
    // `<=` lets the segment after a trailing dot be visited; substr at size() is valid and gives
    // an empty one. After the last segment `start` becomes size() + 1, which ends the loop.
    while (start <= path.size()) {
        size_t dot = path.find('.', start);
        if (dot == std::string_view::npos) dot = path.size();
        const auto seg = path.substr(start, dot - start);
        // The empty test is needed because find_first_not_of also returns npos for an empty
        // segment, which would make `a..b` look like an index.
        if (!seg.empty() && seg.find_first_not_of("0123456789") == std::string_view::npos) return true;
        start = dot + 1;
    }
    return false;
}

}  // namespace

// Returns the message for the first broken rule, or nullopt when the target is valid. Only scalar
// paths are tested for indexes; a row cell is addressed by its row id, so an id of digits alone is
// accepted.
std::optional<std::string> validate_field_target(const FieldTarget& t) {
    constexpr std::string_view suffix = " 必须是无首尾空白的非空标识";
    if (t.kind == FieldTarget::Kind::scalar) {
        if (!is_trimmed_non_empty(t.field_path)) return "field_path" + std::string(suffix);
        if (addresses_by_index(t.field_path)) return std::string("禁止用数组下标寻址案件字段");
        return std::nullopt;
    }
    if (!is_trimmed_non_empty(t.row_id)) return "row_id" + std::string(suffix);
    if (!is_trimmed_non_empty(t.column)) return "column" + std::string(suffix);
    return std::nullopt;
}

std::optional<std::string> validate_field_provenance(const FieldProvenance& p) {
    if (auto bad = validate_field_target(p.target)) return bad;
    if (p.source_revision < 1) return std::string("FieldProvenance source_revision 必须大于等于 1");
    // A field of AI origin needs a fact id and at least one anchor; having just one of the two is
    // refused, while other origins may lack both.
    if ((p.origin == FieldOrigin::ai || p.origin == FieldOrigin::legacy_ai) && (!p.fact_id || p.anchors.empty())) {
        return std::string("AI 派生字段必须同时关联 FactAssertion 与 EvidenceAnchor");
    }
    return std::nullopt;
}

// --- writing -----------------------------------------------------------------

namespace {

// The default also covers values outside the enumeration, so the text written is one of the three
// names field_from accepts.
std::string_view field_state_text(ProjectedFieldState s) {
    switch (s) {
        case ProjectedFieldState::confirmed: return "confirmed";
        case ProjectedFieldState::candidate: return "candidate";
        default: return "unknown";
    }
}

std::string_view basis_text(RepresentationBasis b) {
    switch (b) {
        case RepresentationBasis::exact: return "exact";
        case RepresentationBasis::side: return "side";
        default: return "unknown";
    }
}

// An empty optional becomes an explicit null, so the key is still written; Reader::maybe treats
// null and absence alike when reading back.
template <typename T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json range_json(const std::optional<SourceRangeProjection>& r) {
    if (!r) return nullptr;
    Json j = Json::object();
    j["start"] = r->start;
    j["end"] = r->end;
    return j;
}

Json anchor_json(const EvidenceAnchorProjection& a) {
    Json j = Json::object();
    j["documentId"] = a.document_id;
    j["pageNumber"] = a.page_number;
    j["lineRange"] = range_json(a.line_range);
    j["characterRange"] = range_json(a.character_range);
    j["matchedFragment"] = a.matched_fragment;
    j["sourceViewRevision"] = a.source_view_revision;
    j["staleSource"] = a.stale_source;
    return j;
}

Json field_json(const ProjectedField& f) {
    Json j = Json::object();
    j["value"] = f.value;
    j["state"] = field_state_text(f.state);
    j["provenance"] = f.provenance ? field_provenance_to_json(*f.provenance) : Json(nullptr);
    return j;
}

Json party_json(const PartyProjectionItem& p) {
    Json j = Json::object();
    j["rowId"] = p.row_id;
    j["name"] = p.name;
    j["legalRole"] = p.legal_role;
    return j;
}

}  // namespace

Json field_target_to_json(const FieldTarget& t) {
    Json j = Json::object();
    if (t.kind == FieldTarget::Kind::scalar) {
        j["kind"] = "scalar";
        j["fieldPath"] = t.field_path;
    } else {
        j["kind"] = "row_cell";
        j["rowId"] = t.row_id;
        j["column"] = t.column;
    }
    return j;
}

Json field_provenance_to_json(const FieldProvenance& p) {
    Json j = Json::object();
    j["target"] = field_target_to_json(p.target);
    j["origin"] = change_origin_text(p.origin);
    j["factId"] = opt(p.fact_id);
    Json anchors = Json::array();
    for (const auto& a : p.anchors) anchors.push_back(anchor_json(a));
    j["anchors"] = std::move(anchors);
    j["assertionStatus"] = assertion_status_text(p.assertion_status);
    j["confidenceBasis"] = opt(p.confidence_basis);
    j["userLocked"] = p.user_locked;
    j["staleSource"] = p.stale_source;
    j["sourceRevision"] = p.source_revision;
    return j;
}

// Sub-trees are built in locals and moved in, which spares a deep copy of each finished table or
// list. Arrays keep the order of their source containers.
Json case_projection_to_json(const CaseProjection& p) {
    Json j = Json::object();
    j["schemaVersion"] = p.schema_version;
    j["caseId"] = p.case_id;
    j["domainRevision"] = p.domain_revision;
    j["title"] = p.title;
    j["primaryClassification"] = p.primary_classification;
    Json scalars = Json::object();  // std::map iterates in byte order of its keys
    for (const auto& [k, f] : p.scalar_fields) scalars[k] = field_json(f);
    j["scalarFields"] = std::move(scalars);
    Json tables = Json::object();
    for (const auto& [name, rows] : p.row_tables) {
        Json arr = Json::array();
        for (const auto& r : rows) {
            Json row = Json::object();
            row["rowId"] = r.row_id;
            Json cells = Json::object();
            for (const auto& [c, f] : r.cells) cells[c] = field_json(f);
            row["cells"] = std::move(cells);
            arr.push_back(std::move(row));
        }
        tables[name] = std::move(arr);
    }
    j["rowTables"] = std::move(tables);
    Json candidates = Json::array();
    for (const auto& c : p.candidates) {
        Json cj = Json::object();
        cj["target"] = field_target_to_json(c.target);
        cj["value"] = c.value;
        cj["provenance"] = field_provenance_to_json(c.provenance);
        candidates.push_back(std::move(cj));
    }
    j["candidates"] = std::move(candidates);
    Json parties = Json::object();
    parties["basis"] = basis_text(p.represented_parties.basis);
    Json clients = Json::array();
    for (const auto& c : p.represented_parties.clients) clients.push_back(party_json(c));
    Json opponents = Json::array();
    for (const auto& o : p.represented_parties.opponents) opponents.push_back(party_json(o));
    parties["clients"] = std::move(clients);
    parties["opponents"] = std::move(opponents);
    j["representedParties"] = std::move(parties);
    return j;
}

// Compact output with non-ASCII text kept as UTF-8. The `replace` handler puts U+FFFD in place of
// invalid UTF-8, where the default handler would throw.
std::string case_projection_to_text(const CaseProjection& p) {
    return case_projection_to_json(p).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// --- reading -----------------------------------------------------------------

namespace {

using Err = std::string;

// Borrows the JSON object it reads, so the document must outlive the Reader and the pointers it
// returns. `where` is appended to missing-field messages, as in "missing field `caseId` in
// CaseProjection".
struct Reader {
    const Json& obj;
    std::string where;

    // A null value counts as present here and is returned; the typed getters then refuse it by
    // type.
    std::expected<const Json*, Err> need(std::string_view key) const {
        auto it = obj.find(std::string(key));
        if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`{}", key, where));
        return &*it;
    }
    const Json* maybe(std::string_view key) const {
        auto it = obj.find(std::string(key));
        if (it == obj.end() || it->is_null()) return nullptr;
        return &*it;
    }
};

Err type_error(std::string_view key, std::string_view expected) {
    return fmt::format("invalid type for `{}`: expected {}", key, expected);
}

std::expected<Reader, Err> as_object(const Json& v, std::string_view what) {
    if (!v.is_object()) return std::unexpected(type_error(what, "an object"));
    return Reader{v, fmt::format(" in {}", what)};
}

std::expected<std::string, Err> get_string(const Reader& r, std::string_view key) {
    const Json* v = QM_TRY(r.need(key));
    if (!v->is_string()) return std::unexpected(type_error(key, "a string"));
    return v->get<std::string>();
}

// Only absence or null gives an empty optional; a value of another type is still an error, and an
// empty string is a value.
std::expected<std::optional<std::string>, Err> get_opt_string(const Reader& r, std::string_view key) {
    const Json* v = r.maybe(key);
    if (!v) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(type_error(key, "a string"));
    return std::optional<std::string>{v->get<std::string>()};
}

std::expected<bool, Err> get_bool(const Reader& r, std::string_view key) {
    const Json* v = QM_TRY(r.need(key));
    if (!v->is_boolean()) return std::unexpected(type_error(key, "a boolean"));
    return v->get<bool>();
}

// The unsigned branch comes first because a non-negative integer may be held as unsigned, and
// converting a large one straight to int64_t would wrap to a negative. 9223372036854775807 is
// accepted, 9223372036854775808 refused. A number such as 1.0 is refused too, since it is held as
// floating point.
std::expected<int64_t, Err> get_i64(const Reader& r, std::string_view key) {
    const Json* v = QM_TRY(r.need(key));
    if (v->is_number_unsigned()) {
        if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::unexpected(type_error(key, "i64"));
        return static_cast<int64_t>(v->get<uint64_t>());
    }
    if (!v->is_number_integer()) return std::unexpected(type_error(key, "i64"));
    return v->get<int64_t>();
}

// is_number_integer is true for signed and unsigned values alike, so each is range-checked in its
// own type before narrowing: -1 fails the signed test, and 4294967296 fails whichever way it is
// held.
std::expected<uint32_t, Err> get_u32(const Reader& r, std::string_view key) {
    const Json* v = QM_TRY(r.need(key));
    if (!v->is_number_integer()) return std::unexpected(type_error(key, "u32"));
    if (v->is_number_unsigned()) {
        if (v->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) return std::unexpected(type_error(key, "u32"));
        return static_cast<uint32_t>(v->get<uint64_t>());
    }
    const auto n = v->get<int64_t>();
    if (n < 0 || n > std::numeric_limits<uint32_t>::max()) return std::unexpected(type_error(key, "u32"));
    return static_cast<uint32_t>(n);
}

std::expected<const Json*, Err> get_array(const Reader& r, std::string_view key) {
    const Json* v = QM_TRY(r.need(key));
    if (!v->is_array()) return std::unexpected(type_error(key, "an array"));
    return v;
}

Err unknown_variant(std::string_view text, std::string_view expected) {
    return fmt::format("unknown variant `{}`, expected one of {}", text, expected);
}

std::expected<FieldTarget, Err> target_from(const Json& v) {
    auto r = QM_TRY(as_object(v, "target"));
    auto kind = QM_TRY(get_string(r, "kind"));
    if (kind == "scalar") return FieldTarget::scalar(QM_TRY(get_string(r, "fieldPath")));
    if (kind == "row_cell") {
        // Read into a local first: the order in which arguments are evaluated is unspecified, and
        // this way a missing `rowId` is reported before a missing `column`.
        auto row = QM_TRY(get_string(r, "rowId"));
        return FieldTarget::row_cell(std::move(row), QM_TRY(get_string(r, "column")));
    }
    return std::unexpected(unknown_variant(kind, "`scalar`, `row_cell`"));
}

// Absent or null gives no range; once an object is there, both ends are required as u32.
std::expected<std::optional<SourceRangeProjection>, Err> range_from(const Reader& r, std::string_view key) {
    const Json* v = r.maybe(key);
    if (!v) return std::optional<SourceRangeProjection>{};
    auto rr = QM_TRY(as_object(*v, key));
    SourceRangeProjection out;
    out.start = QM_TRY(get_u32(rr, "start"));
    out.end = QM_TRY(get_u32(rr, "end"));
    return std::optional<SourceRangeProjection>{out};
}

std::expected<EvidenceAnchorProjection, Err> anchor_from(const Json& v) {
    auto r = QM_TRY(as_object(v, "anchor"));
    EvidenceAnchorProjection a;
    a.document_id = QM_TRY(get_string(r, "documentId"));
    a.page_number = QM_TRY(get_u32(r, "pageNumber"));
    a.line_range = QM_TRY(range_from(r, "lineRange"));
    a.character_range = QM_TRY(range_from(r, "characterRange"));
    a.matched_fragment = QM_TRY(get_string(r, "matchedFragment"));
    a.source_view_revision = QM_TRY(get_i64(r, "sourceViewRevision"));
    a.stale_source = QM_TRY(get_bool(r, "staleSource"));
    return a;
}

// Checks shapes and names only; the rules on revisions and AI origins belong to
// validate_field_provenance, so a `sourceRevision` of 0 reads without error.
std::expected<FieldProvenance, Err> provenance_from(const Json& v) {
    auto r = QM_TRY(as_object(v, "provenance"));
    FieldProvenance p;
    p.target = QM_TRY(target_from(*QM_TRY(r.need("target"))));
    auto origin = parse_change_origin(QM_TRY(get_string(r, "origin")));
    if (!origin) return std::unexpected(origin.error());
    p.origin = *origin;
    p.fact_id = QM_TRY(get_opt_string(r, "factId"));
    for (const auto& a : *QM_TRY(get_array(r, "anchors"))) p.anchors.push_back(QM_TRY(anchor_from(a)));
    auto status = parse_assertion_status(QM_TRY(get_string(r, "assertionStatus")));
    if (!status) return std::unexpected(status.error());
    p.assertion_status = *status;
    p.confidence_basis = QM_TRY(get_opt_string(r, "confidenceBasis"));
    p.user_locked = QM_TRY(get_bool(r, "userLocked"));
    p.stale_source = QM_TRY(get_bool(r, "staleSource"));
    p.source_revision = QM_TRY(get_i64(r, "sourceRevision"));
    return p;
}

std::expected<ProjectedField, Err> field_from(const Json& v) {
    auto r = QM_TRY(as_object(v, "field"));
    ProjectedField f;
    // `value` may be missing, and null is then stored, so a missing and a null value cannot be
    // told apart afterwards. A candidate differs: its `value` key must exist, though it may hold
    // null.
    const Json* value = r.maybe("value");
    f.value = value ? *value : Json(nullptr);
    auto state = QM_TRY(get_string(r, "state"));
    if (state == "confirmed") f.state = ProjectedFieldState::confirmed;
    else if (state == "candidate") f.state = ProjectedFieldState::candidate;
    else if (state == "unknown") f.state = ProjectedFieldState::unknown;
    else return std::unexpected(unknown_variant(state, "`confirmed`, `candidate`, `unknown`"));
    if (const Json* p = r.maybe("provenance")) f.provenance = QM_TRY(provenance_from(*p));
    return f;
}

// The keys are data, not fixed field names, so none is refused. One bad field fails the whole map,
// and `what` appears only when the map itself is not an object.
std::expected<std::map<std::string, ProjectedField>, Err> field_map_from(const Json& v, std::string_view what) {
    if (!v.is_object()) return std::unexpected(type_error(what, "an object"));
    std::map<std::string, ProjectedField> out;
    for (const auto& [k, f] : v.items()) out[k] = QM_TRY(field_from(f));
    return out;
}

std::expected<PartyProjectionItem, Err> party_from(const Json& v) {
    auto r = QM_TRY(as_object(v, "party"));
    PartyProjectionItem p;
    p.row_id = QM_TRY(get_string(r, "rowId"));
    p.name = QM_TRY(get_string(r, "name"));
    p.legal_role = QM_TRY(get_string(r, "legalRole"));
    return p;
}

}  // namespace

// Members are read in the order they are written, and the first failure ends the read, so a partly
// filled projection is never returned.
std::expected<CaseProjection, std::string> case_projection_from_json(const Json& v) {
    auto r = QM_TRY(as_object(v, "CaseProjection"));
    CaseProjection p;
    p.schema_version = QM_TRY(get_u32(r, "schemaVersion"));
    p.case_id = QM_TRY(get_string(r, "caseId"));
    p.domain_revision = QM_TRY(get_i64(r, "domainRevision"));
    p.title = QM_TRY(get_string(r, "title"));
    p.primary_classification = QM_TRY(get_string(r, "primaryClassification"));
    p.scalar_fields = QM_TRY(field_map_from(*QM_TRY(r.need("scalarFields")), "scalarFields"));
    const Json* tables = QM_TRY(r.need("rowTables"));
    if (!tables->is_object()) return std::unexpected(type_error("rowTables", "an object"));
    for (const auto& [name, rows] : tables->items()) {
        if (!rows.is_array()) return std::unexpected(type_error(name, "an array"));
        // Creating the entry before the rows are read keeps a table with no rows: an empty array
        // becomes an empty table under its name, not a missing one.
        auto& out = p.row_tables[name];
        for (const auto& row : rows) {
            auto rr = QM_TRY(as_object(row, "row"));
            ProjectedRow pr;
            pr.row_id = QM_TRY(get_string(rr, "rowId"));
            pr.cells = QM_TRY(field_map_from(*QM_TRY(rr.need("cells")), "cells"));
            out.push_back(std::move(pr));
        }
    }
    for (const auto& c : *QM_TRY(get_array(r, "candidates"))) {
        auto cr = QM_TRY(as_object(c, "candidate"));
        ProjectedCandidate pc;
        pc.target = QM_TRY(target_from(*QM_TRY(cr.need("target"))));
        pc.value = *QM_TRY(cr.need("value"));
        pc.provenance = QM_TRY(provenance_from(*QM_TRY(cr.need("provenance"))));
        p.candidates.push_back(std::move(pc));
    }
    auto parties = QM_TRY(as_object(*QM_TRY(r.need("representedParties")), "representedParties"));
    auto basis = QM_TRY(get_string(parties, "basis"));
    if (basis == "exact") p.represented_parties.basis = RepresentationBasis::exact;
    else if (basis == "side") p.represented_parties.basis = RepresentationBasis::side;
    else if (basis == "unknown") p.represented_parties.basis = RepresentationBasis::unknown;
    else return std::unexpected(unknown_variant(basis, "`exact`, `side`, `unknown`"));
    for (const auto& c : *QM_TRY(get_array(parties, "clients")))
        p.represented_parties.clients.push_back(QM_TRY(party_from(c)));
    for (const auto& o : *QM_TRY(get_array(parties, "opponents")))
        p.represented_parties.opponents.push_back(QM_TRY(party_from(o)));
    return p;
}

// The result holds its own copies, so the parsed document may go when this function ends. Syntax
// errors and shape errors both come back as plain text, so the error type does not tell them
// apart.
std::expected<CaseProjection, std::string> parse_case_projection(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    return case_projection_from_json(*parsed);
}

}  // namespace qm::case_domain
