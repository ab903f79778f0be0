// Legal-context checkpoints, with the binding checks of the session
// projection they rest on.
#include <fmt/format.h>

#include "agent/agent_store/checkpoints.h"
#include "agent/agent_store/session_projection.h"
#include "agent/agent_store/store_internal.h"
#include "foundation/base/redaction.h"
#include "foundation/core/hash.h"

namespace qm::agent_store {

using PK = PiSessionProjectionError::Kind;
using CK = CheckpointError::Kind;

// Which fields matter depends on the kind: RevisionConflict reads expected and actual, most other
// kinds append detail, and the replay, boundary and not-found texts are fixed. The return after
// the switch covers a value with no case.
std::string PiSessionProjectionError::text() const {
    switch (kind) {
        case PK::Database: return "Pi session projection database error:" + detail;
        case PK::Serialization: return "Pi session projection serialization error:" + detail;
        case PK::InvalidRuntimeProvenance: return "Runtime provenance 无效:" + detail;
        case PK::InvalidInput: return "Pi session projection 输入无效:" + detail;
        case PK::Stale: return "Pi session projection 已失效:" + detail;
        case PK::ReplayConflict: return "Pi protocol event 重放内容冲突";
        case PK::RevisionConflict: return fmt::format("Pi session revision 冲突:expected={},actual={}", expected, actual);
        case PK::BoundaryExists: return "同一消息边界已存在 compaction";
        case PK::NotFound: return "Pi session projection 不存在";
    }
    return detail;
}

// Supplies the reason that CheckpointError::text appends for a validation failure. A value with no
// case gives an empty string.
std::string_view checkpoint_rejection_text(CheckpointRejection r) {
    switch (r) {
        case CheckpointRejection::UnsupportedSchema: return "checkpoint schema version 不受支持";
        case CheckpointRejection::BindingMismatch: return "checkpoint 与当前 scope/capability/runtime revision 不一致";
        case CheckpointRejection::NoPersistableActivity: return "当前 Pi stable 没有可持久化的公开 plan/activity event";
        case CheckpointRejection::UnsafeContent: return "checkpoint 含不安全或不稳定内容";
    }
    return "";
}

// Validation takes its reason from rejection and ignores detail, so code that builds such an error
// must set rejection. For BindingFailed, detail already holds the rendered text of a projection
// error.
std::string CheckpointError::text() const {
    switch (kind) {
        case CK::Database: return "checkpoint database error:" + detail;
        case CK::Serialization: return "checkpoint serialization error:" + detail;
        case CK::Validation: return "checkpoint validation error:" + std::string(checkpoint_rejection_text(rejection));
        case CK::BindingFailed: return "checkpoint projection binding error:" + detail;
        case CK::RevisionConflict: return fmt::format("checkpoint revision 冲突:expected={},actual={}", expected, actual);
        case CK::StableReferenceStale: return "checkpoint stable reference 已失效";
        case CK::NotFound: return "checkpoint 不存在";
        case CK::Corrupt: return "checkpoint 持久内容损坏";
    }
    return detail;
}

// --- untrusted text -----------------------------------------------------------------------------

bool is_safe_identifier(std::string_view t) {
    // The limit is in bytes, which equals characters here because the loop below admits ASCII
    // alone. For example "agent:tool.v1_2" passes, while "a/b", an empty string or an id with a
    // trailing space is refused.
    if (t.empty() || t.size() > 160 || core::trim_unicode_whitespace(t) != t) return false;
    for (unsigned char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == ':';
        if (!ok) return false;
    }
    // An id that the redactor would alter looks like a secret token, so it is refused instead of
    // being stored in masked form.
    return base::redact_secret_tokens(t) == t;
}

bool is_safe_summary_text(std::string_view t) {
    // Surrounding whitespace is tolerated and left out of the count, but blank text fails. The
    // limit counts Unicode scalars, not bytes, so 8000 Chinese characters taking 24000 bytes in
    // UTF-8 still pass.
    const std::string_view trimmed = core::trim_unicode_whitespace(t);
    return !trimmed.empty() && base::redact_secret_tokens(trimmed) == trimmed && core::count_scalars(trimmed) <= 8000;
}

std::string cap_summary_text(std::string_view t) {
    // The kept prefix and the notice together fit the limit in is_safe_summary_text: 7988 scalars
    // plus the 12 of the notice, newline included, make exactly 8000. Lengthening the notice means
    // shortening the prefix. Secret tokens are not looked for here, so capped text can still fail
    // that check.
    const std::string_view trimmed = core::trim_unicode_whitespace(t);
    if (core::count_scalars(trimmed) <= 8000) return std::string(trimmed);
    return std::string(core::prefix_scalars(trimmed, 7988)) + "\n…（摘要过长，已截断）";
}

// --- binding -------------------------------------------------------------------------------------

namespace {

bool hex64(std::string_view s) { return s.size() == 64 && core::is_sha256_hex(s); }
// Adapts a database error to the projection error type, in the shape QM_TRY_MAP needs for its
// second argument.
PiSessionProjectionError pdb(const db::DbError& e) { return {PK::Database, e.text()}; }

}  // namespace

// Confirms that the binding describes the newest epoch of its session and that the stored row for
// that epoch agrees on run, capability, provenance, scope and both fingerprints. The session
// revision is only range-checked here; check_session_revision compares it with the database.
std::expected<void, PiSessionProjectionError> verify_projection_binding(db::Connection& conn, const ProjectionBinding& b) {
    // Revisions may be 0 but epochs start at 1. Malformed values are reported as InvalidInput
    // before a query runs, which keeps them apart from values that are merely out of date.
    if (b.session_revision < 0 || b.scope_revision < 0 || b.run_epoch < 1 || !hex64(b.workspace_fingerprint) ||
        !hex64(b.source_fingerprint))
        return std::unexpected(PiSessionProjectionError{PK::InvalidInput, "projection expectation 无效"});
    // MAX without GROUP BY yields one row even when nothing matches, with NULL in it. A session
    // without epochs is therefore caught by the null test and reported as Stale, not NotFound.
    auto latest = QM_TRY_MAP(conn.prepare("SELECT MAX(run_epoch) FROM agent_run_epochs WHERE session_id = ?1"), pdb);
    QM_TRY_MAP(latest.bind(1, b.session_id), pdb);
    QM_TRY_MAP(latest.step_row(), pdb);
    const bool stale_epoch = latest.column_is_null(0) || latest.column_int64(0) != b.run_epoch;
    // The column has to be read before the reset, so the outcome is kept in stale_epoch and the
    // statement is released before the next query.
    latest.reset();
    if (stale_epoch) return std::unexpected(PiSessionProjectionError{PK::Stale, "event 来自旧 run epoch"});
    auto row = QM_TRY_MAP(conn.prepare("SELECT run_id, capability_snapshot_id, runtime_provenance_id, scope_revision, "
                                       "workspace_fingerprint, source_fingerprint FROM agent_run_epochs "
                                       "WHERE session_id = ?1 AND run_epoch = ?2"),
                          pdb);
    QM_TRY_MAP(row.bind(1, b.session_id), pdb);
    QM_TRY_MAP(row.bind(2, b.run_epoch), pdb);
    // The preceding query just found this epoch, so an empty result here means the row went away
    // between the two reads.
    if (!QM_TRY_MAP(row.step(), pdb)) return std::unexpected(PiSessionProjectionError{PK::NotFound, {}});
    const bool same = row.column_text(0) == b.run_id && row.column_text(1) == b.capability_snapshot_id &&
                      row.column_text(2) == b.runtime_provenance_id && row.column_int64(3) == b.scope_revision &&
                      row.column_text(4) == b.workspace_fingerprint && row.column_text(5) == b.source_fingerprint;
    row.reset();
    if (!same)
        return std::unexpected(PiSessionProjectionError{PK::Stale, "runtime/capability/scope/source fingerprint 已变化"});
    return {};
}

// Requires the stored revision to equal the caller's exactly; being ahead is as much a conflict as
// being behind. Both numbers travel in the error, so the message can show them, for example
// expected=3, actual=5.
std::expected<void, PiSessionProjectionError> check_session_revision(db::Connection& conn, const ProjectionBinding& b) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT revision FROM agent_sessions WHERE id = ?1"), pdb);
    QM_TRY_MAP(stmt.bind(1, b.session_id), pdb);
    if (!QM_TRY_MAP(stmt.step(), pdb)) return std::unexpected(PiSessionProjectionError{PK::NotFound, {}});
    const int64_t stored = stmt.column_int64(0);
    stmt.reset();
    if (stored != b.session_revision) {
        PiSessionProjectionError e{PK::RevisionConflict, {}};
        e.expected = b.session_revision;
        e.actual = stored;
        return std::unexpected(e);
    }
    return {};
}

// --- the document ---------------------------------------------------------------------------------

namespace {

// An absent value becomes an explicit null, so a written reference has the same eight keys
// whatever its kind. The parser accepts both null and a missing key for these fields.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

Json ref_json(const StableContextRef& r) {
    Json j = Json::object();
    j["kind"] = r.kind;
    j["id"] = r.id;
    j["run_id"] = opt_json(r.run_id);
    j["run_epoch"] = opt_json(r.run_epoch);
    j["run_event_sequence"] = opt_json(r.run_event_sequence);
    j["turn_id"] = opt_json(r.turn_id);
    j["version"] = opt_json(r.version);
    j["fingerprint"] = r.fingerprint;
    return j;
}

Json refs_json(const std::vector<StableContextRef>& refs) {
    Json a = Json::array();
    for (const auto& r : refs) a.push_back(ref_json(r));
    return a;
}

using Err = std::string;

// Separates three situations: a missing required key is an error, a missing optional key gives
// nullptr, and a key holding null gives a pointer to that null. The pointer refers into the given
// object, so it must not outlive it.
std::expected<const Json*, Err> member(const Json& o, const char* key, bool required = true) {
    auto it = o.find(key);
    if (it == o.end()) {
        if (required) return std::unexpected(fmt::format("missing field `{}`", key));
        return nullptr;
    }
    return &*it;
}
// A null counts as present but is not a string, so it fails with the type error and not the
// missing-field one.
std::expected<std::string, Err> text_of(const Json& o, const char* key) {
    const Json* v = QM_TRY(member(o, key));
    if (!v->is_string()) return std::unexpected(fmt::format("invalid type: `{}` is not a string", key));
    return v->get<std::string>();
}
// Numbers written with a fraction, such as 1.0, are refused even when their value is whole.
std::expected<int64_t, Err> int_of(const Json& o, const char* key) {
    const Json* v = QM_TRY(member(o, key));
    if (!v->is_number_integer()) return std::unexpected(fmt::format("invalid type: `{}` is not an integer", key));
    return v->get<int64_t>();
}
// Missing and null both mean no value. Something present with the wrong type is still an error, so
// a malformed field cannot pass for an absent one.
std::expected<std::optional<std::string>, Err> opt_text_of(const Json& o, const char* key) {
    const Json* v = QM_TRY(member(o, key, false));
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(fmt::format("invalid type: `{}` is not a string", key));
    return std::optional<std::string>(v->get<std::string>());
}
std::expected<std::optional<int64_t>, Err> opt_int_of(const Json& o, const char* key) {
    const Json* v = QM_TRY(member(o, key, false));
    if (!v || v->is_null()) return std::optional<int64_t>{};
    if (!v->is_number_integer()) return std::unexpected(fmt::format("invalid type: `{}` is not an integer", key));
    return std::optional<int64_t>(v->get<int64_t>());
}
// Returns a pointer into the parsed document to avoid copying the array; callers loop over it
// while the document is still alive.
std::expected<const Json*, Err> array_of(const Json& o, const char* key) {
    const Json* v = QM_TRY(member(o, key));
    if (!v->is_array()) return std::unexpected(fmt::format("invalid type: `{}` is not a sequence", key));
    return v;
}

// Checks types and the kind name but not ranges or which optional fields belong together.
// ref_well_formed applies those rules later, so a parsed reference is not yet a valid one.
std::expected<StableContextRef, Err> parse_ref(const Json& j) {
    if (!j.is_object()) return std::unexpected("invalid type: expected struct StableContextRef");
    StableContextRef r;
    r.kind = QM_TRY(text_of(j, "kind"));
    if (r.kind != "message" && r.kind != "tool_receipt" && r.kind != "artifact")
        return std::unexpected(
            fmt::format("unknown variant `{}`, expected one of `message`, `tool_receipt`, `artifact`", r.kind));
    r.id = QM_TRY(text_of(j, "id"));
    r.run_id = QM_TRY(opt_text_of(j, "run_id"));
    r.run_epoch = QM_TRY(opt_int_of(j, "run_epoch"));
    r.run_event_sequence = QM_TRY(opt_int_of(j, "run_event_sequence"));
    r.turn_id = QM_TRY(opt_text_of(j, "turn_id"));
    r.version = QM_TRY(opt_int_of(j, "version"));
    r.fingerprint = QM_TRY(text_of(j, "fingerprint"));
    return r;
}

// The first bad element ends the parse and its error is returned, so a caller does not receive a
// partial list.
std::expected<std::vector<StableContextRef>, Err> parse_refs(const Json& o, const char* key) {
    std::vector<StableContextRef> out;
    for (const auto& e : *QM_TRY(array_of(o, key))) out.push_back(QM_TRY(parse_ref(e)));
    return out;
}

// The epoch is optional in the struct yet required here for every kind, because the lookups in
// verify_checkpoint_stable_refs filter on it.
bool ref_well_formed(const StableContextRef& r) {
    if (!r.run_epoch || *r.run_epoch < 1 || !hex64(r.fingerprint) || !is_safe_identifier(r.id)) return false;
    // Fields that do not belong to a kind must be absent, not just ignored. A message with a
    // version is refused, since the number would be stored without ever being checked against a
    // row.
    if (r.kind == "message") return !r.run_id && !r.run_event_sequence && !r.turn_id && !r.version;
    // A receipt needs run, sequence and turn together, as its lookup uses all three. With run_id
    // "r", sequence 1 and turn "t" it passes; adding a version or using sequence 0 makes it fail.
    if (r.kind == "tool_receipt")
        return r.run_id && !detail::blank(*r.run_id) && r.run_event_sequence && *r.run_event_sequence >= 1 && r.turn_id &&
               is_safe_identifier(*r.turn_id) && !r.version;
    if (r.kind == "artifact") return !r.run_id && !r.run_event_sequence && !r.turn_id && r.version && *r.version >= 1;
    return false;
}

// The limit is inclusive: with 128, a list of 128 references passes and one of 129 fails before
// its entries are looked at.
bool refs_well_formed(const std::vector<StableContextRef>& refs, std::size_t limit) {
    if (refs.size() > limit) return false;
    for (const auto& r : refs)
        if (!ref_well_formed(r)) return false;
    return true;
}

}  // namespace

// Produces the text that is both stored and hashed at commit. Loading hashes the stored string as
// it was read and does not serialize again, so a change to this layout leaves the hashes of
// existing rows valid, but the parser must still accept their form.
std::string legal_context_checkpoint_to_json(const LegalContextCheckpoint& c) {
    Json j = Json::object();
    j["schema_version"] = c.schema_version;
    j["objective"] = c.objective;
    auto items = [](const std::vector<CheckpointItem>& list) {
        Json a = Json::array();
        for (const auto& i : list) {
            Json o = Json::object();
            o["id"] = i.id;
            o["text"] = i.text;
            o["refs"] = refs_json(i.refs);
            a.push_back(std::move(o));
        }
        return a;
    };
    j["confirmed_items"] = items(c.confirmed_items);
    j["unresolved_items"] = items(c.unresolved_items);
    Json conflicts = Json::array();
    for (const auto& x : c.conflicts) {
        Json o = Json::object();
        o["id"] = x.id;
        o["description"] = x.description;
        o["refs"] = refs_json(x.refs);
        conflicts.push_back(std::move(o));
    }
    j["conflicts"] = std::move(conflicts);
    j["stable_refs"] = refs_json(c.stable_refs);
    j["pi_activity_event_ref"] = opt_json(c.pi_activity_event_ref);
    Json actions = Json::array();
    for (const auto& a : c.pending_actions) {
        Json o = Json::object();
        o["task_id"] = a.task_id;
        o["action_kind"] = a.action_kind;
        actions.push_back(std::move(o));
    }
    j["pending_actions"] = std::move(actions);
    j["scope_revision"] = c.scope_revision;
    j["runtime_provenance_id"] = c.runtime_provenance_id;
    j["capability_snapshot_id"] = c.capability_snapshot_id;
    // Indent -1 gives compact single-line output. The replace handler swaps invalid UTF-8 for the
    // replacement character, where the default handler would throw.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<LegalContextCheckpoint, std::string> parse_legal_context_checkpoint(std::string_view text) {
    // Parsing covers structure alone: required keys, types and known reference kinds. Limits,
    // binding and content rules belong to validate_legal_context_checkpoint, which has to follow
    // before the result is used.
    auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    const Json& j = *parsed;
    if (!j.is_object()) return std::unexpected("invalid type: expected struct LegalContextCheckpoint");
    LegalContextCheckpoint c;
    const int64_t schema = QM_TRY(int_of(j, "schema_version"));
    // The range has to be checked before the cast. Otherwise 4294967297 would be cut down to 1 and
    // pass as the supported schema version.
    if (schema < 0 || schema > 0xffffffffLL) return std::unexpected("invalid value: `schema_version`, expected u32");
    c.schema_version = static_cast<uint32_t>(schema);
    c.objective = QM_TRY(text_of(j, "objective"));
    auto items = [&](const char* key) -> std::expected<std::vector<CheckpointItem>, Err> {
        std::vector<CheckpointItem> out;
        for (const auto& e : *QM_TRY(array_of(j, key))) {
            if (!e.is_object()) return std::unexpected("invalid type: expected struct CheckpointItem");
            out.push_back({QM_TRY(text_of(e, "id")), QM_TRY(text_of(e, "text")), QM_TRY(parse_refs(e, "refs"))});
        }
        return out;
    };
    c.confirmed_items = QM_TRY(items("confirmed_items"));
    c.unresolved_items = QM_TRY(items("unresolved_items"));
    for (const auto& e : *QM_TRY(array_of(j, "conflicts"))) {
        if (!e.is_object()) return std::unexpected("invalid type: expected struct CheckpointConflict");
        c.conflicts.push_back({QM_TRY(text_of(e, "id")), QM_TRY(text_of(e, "description")), QM_TRY(parse_refs(e, "refs"))});
    }
    c.stable_refs = QM_TRY(parse_refs(j, "stable_refs"));
    // Any non-null value is kept, with non-strings turned into their JSON text, instead of failing
    // the parse. Validation then sees that the field is set and can answer with
    // NoPersistableActivity.
    if (const Json* a = QM_TRY(member(j, "pi_activity_event_ref", false)); a && !a->is_null())
        c.pi_activity_event_ref = a->is_string() ? a->get<std::string>() : a->dump();
    for (const auto& e : *QM_TRY(array_of(j, "pending_actions"))) {
        if (!e.is_object()) return std::unexpected("invalid type: expected struct PendingActionRef");
        c.pending_actions.push_back({QM_TRY(text_of(e, "task_id")), QM_TRY(text_of(e, "action_kind"))});
    }
    c.scope_revision = QM_TRY(int_of(j, "scope_revision"));
    c.runtime_provenance_id = QM_TRY(text_of(j, "runtime_provenance_id"));
    c.capability_snapshot_id = QM_TRY(text_of(j, "capability_snapshot_id"));
    return c;
}

// Sums the free text alone; ids, references and pending actions are not counted. Unlike the check
// on a single text, it counts surrounding whitespace too.
std::size_t checkpoint_text_chars(const LegalContextCheckpoint& c) {
    std::size_t n = core::count_scalars(c.objective);
    for (const auto& i : c.confirmed_items) n += core::count_scalars(i.text);
    for (const auto& i : c.unresolved_items) n += core::count_scalars(i.text);
    for (const auto& x : c.conflicts) n += core::count_scalars(x.description);
    return n;
}

// The rules run in a fixed order and the first one broken decides the reason. A document with both
// a wrong schema and unsafe text is therefore reported as UnsupportedSchema.
std::expected<void, CheckpointRejection> validate_legal_context_checkpoint(const LegalContextCheckpoint& c,
                                                                           std::string_view runtime_provenance_id,
                                                                           std::string_view capability_snapshot_id,
                                                                           int64_t scope_revision) {
    if (c.schema_version != 1) return std::unexpected(CheckpointRejection::UnsupportedSchema);
    if (c.scope_revision != scope_revision || c.runtime_provenance_id != runtime_provenance_id ||
        c.capability_snapshot_id != capability_snapshot_id)
        return std::unexpected(CheckpointRejection::BindingMismatch);
    // Setting this field at all is refused, whatever it contains, so a checkpoint that gets stored
    // carries null here.
    if (c.pi_activity_event_ref) return std::unexpected(CheckpointRejection::NoPersistableActivity);
    auto unsafe = std::unexpected(CheckpointRejection::UnsafeContent);
    // The values already equal the caller's at this point, so this catches the case where both
    // sides agree on something unusable, such as a revision of -1 or a blank id.
    if (c.scope_revision < 0 || detail::blank(c.runtime_provenance_id) || detail::blank(c.capability_snapshot_id)) return unsafe;
    if (!is_safe_summary_text(c.objective)) return unsafe;
    if (c.confirmed_items.size() > 64 || c.unresolved_items.size() > 64 || c.conflicts.size() > 64) return unsafe;
    for (const auto* list : {&c.confirmed_items, &c.unresolved_items})
        for (const auto& i : *list)
            if (!is_safe_identifier(i.id) || !is_safe_summary_text(i.text) || !refs_well_formed(i.refs, 128)) return unsafe;
    for (const auto& x : c.conflicts)
        if (!is_safe_identifier(x.id) || !is_safe_summary_text(x.description) || !refs_well_formed(x.refs, 128))
            return unsafe;
    if (!refs_well_formed(c.stable_refs, 128)) return unsafe;
    // A task id merely has to be non-blank, while the action kind must meet the stricter
    // identifier rules.
    for (const auto& a : c.pending_actions)
        if (detail::blank(a.task_id) || !is_safe_identifier(a.action_kind)) return unsafe;
    // The total is tighter than the single limits allow. An objective and three items of 8000
    // scalars each reach 32000 and pass; a fourth such item is fine on its own but pushes the sum
    // over.
    if (checkpoint_text_chars(c) > 32000) return unsafe;
    return {};
}

std::expected<void, CheckpointError> verify_checkpoint_stable_refs(db::Connection& conn, std::string_view session_id,
                                                                   const LegalContextCheckpoint& c) {
    // Looks up the digest currently stored for each reference in this session and compares it with
    // the fingerprint in the checkpoint. It expects a validated document, because the branches
    // below rely on a known kind and on the fields that kind requires.
    auto dberr = [](const db::DbError& e) { return CheckpointError{CK::Database, e.text()}; };
    auto check = [&](const StableContextRef& r) -> std::expected<void, CheckpointError> {
        std::optional<std::string> digest;
        // Validated references have an epoch of at least 1, so the fallback to 0 does not apply to
        // them.
        const int64_t epoch = r.run_epoch.value_or(0);
        // Messages are hashed here from their stored content, while the other two kinds compare
        // against a digest column.
        if (r.kind == "message") {
            auto s = QM_TRY_MAP(conn.prepare("SELECT content FROM agent_session_messages WHERE session_id = ?1 "
                                             "AND run_epoch = ?2 AND event_id = ?3"),
                                dberr);
            QM_TRY_MAP(s.bind(1, session_id), dberr);
            QM_TRY_MAP(s.bind(2, epoch), dberr);
            QM_TRY_MAP(s.bind(3, r.id), dberr);
            if (QM_TRY_MAP(s.step(), dberr)) digest = core::sha256_hex(s.column_text(0));
            s.reset();
        } else if (r.kind == "tool_receipt") {
            // For a receipt, the reference id is the tool call id, and run, sequence and turn must
            // all match the same row.
            auto s = QM_TRY_MAP(conn.prepare("SELECT result_sha256 FROM agent_tool_receipts WHERE session_id = ?1 "
                                             "AND run_epoch = ?2 AND run_id = ?3 AND run_event_sequence = ?4 "
                                             "AND turn_id = ?5 AND tool_call_id = ?6"),
                                dberr);
            QM_TRY_MAP(s.bind(1, session_id), dberr);
            QM_TRY_MAP(s.bind(2, epoch), dberr);
            QM_TRY_MAP(s.bind(3, r.run_id), dberr);
            QM_TRY_MAP(s.bind(4, r.run_event_sequence), dberr);
            QM_TRY_MAP(s.bind(5, r.turn_id), dberr);
            QM_TRY_MAP(s.bind(6, r.id), dberr);
            if (QM_TRY_MAP(s.step(), dberr)) digest = s.column_text(0);
            s.reset();
        } else {
            // This branch takes whatever is not a message or receipt. After validation that can
            // only be an artifact, whose version is then known to be set.
            auto s = QM_TRY_MAP(conn.prepare("SELECT content_sha256 FROM agent_session_artifact_refs WHERE session_id = ?1 "
                                             "AND run_epoch = ?2 AND artifact_id = ?3 AND artifact_version = ?4"),
                                dberr);
            QM_TRY_MAP(s.bind(1, session_id), dberr);
            QM_TRY_MAP(s.bind(2, epoch), dberr);
            QM_TRY_MAP(s.bind(3, r.id), dberr);
            QM_TRY_MAP(s.bind(4, r.version), dberr);
            if (QM_TRY_MAP(s.step(), dberr)) digest = s.column_text(0);
            s.reset();
        }
        // A row that is gone and a row whose content changed end in the same error, since the
        // reference no longer proves anything in either case.
        if (!digest || *digest != r.fingerprint) return std::unexpected(CheckpointError{CK::StableReferenceStale, {}});
        return {};
    };
    // Every reference costs one query, and a reference repeated in several lists is looked up
    // again each time. The first stale one stops the walk.
    for (const auto& r : c.stable_refs) QM_TRY(check(r));
    for (const auto* list : {&c.confirmed_items, &c.unresolved_items})
        for (const auto& i : *list)
            for (const auto& r : i.refs) QM_TRY(check(r));
    for (const auto& x : c.conflicts)
        for (const auto& r : x.refs) QM_TRY(check(r));
    return {};
}

// --- writing and reading ------------------------------------------------------------------------

std::expected<CommittedCheckpoint, CheckpointError> commit_legal_context_checkpoint(
    db::Connection& txn, const ProjectionBinding& binding, int64_t expected, const LegalContextCheckpoint& checkpoint) {
    // Moves the head row first, then runs the binding, content and reference checks, and finally
    // inserts the document. Nothing here commits or rolls back, so when a check fails the moved
    // head is still pending in txn and the caller has to roll it back.
    auto dberr = [](const db::DbError& e) { return CheckpointError{CK::Database, e.text()}; };
    auto conflict = [&](int64_t actual) {
        CheckpointError e{CK::RevisionConflict, {}};
        e.expected = expected;
        e.actual = actual;
        return std::unexpected(e);
    };
    // A negative revision cannot match a head, so it is refused without a query and reported with
    // an actual value of 0.
    if (expected < 0) return conflict(0);
    const int64_t next = expected + 1;
    const std::string now = detail::now();
    {
        // An expected revision of 0 means the session has no checkpoint yet, so a head is inserted
        // at 1 and an existing one yields no row. Otherwise the update applies only while the head
        // still holds the expected number: with 4, it moves to 5 or touches nothing. Two writers
        // starting from the same revision cannot both succeed.
        auto head = QM_TRY_MAP(
            txn.prepare(expected == 0
                            ? "INSERT INTO legal_context_checkpoint_heads (session_id, checkpoint_revision, updated_at) "
                              "VALUES (?1, 1, ?2) ON CONFLICT(session_id) DO NOTHING RETURNING checkpoint_revision"
                            : "UPDATE legal_context_checkpoint_heads SET checkpoint_revision = ?3, updated_at = ?2 "
                              "WHERE session_id = ?1 AND checkpoint_revision = ?4 RETURNING checkpoint_revision"),
            dberr);
        QM_TRY_MAP(head.bind(1, binding.session_id), dberr);
        QM_TRY_MAP(head.bind(2, now), dberr);
        // The insert form has just the first two parameters, so the other two are bound for the
        // update alone.
        if (expected != 0) {
            QM_TRY_MAP(head.bind(3, next), dberr);
            QM_TRY_MAP(head.bind(4, expected), dberr);
        }
        const bool moved = QM_TRY_MAP(head.step(), dberr) && head.column_int64(0) == next;
        // The first step stops at the returned row; this one runs the statement to its end before
        // it is reset.
        if (moved) QM_TRY_MAP(head.step(), dberr);
        head.reset();
        if (!moved) {
            // Reads the current head so the error can name it. If the caller expected 4 and the
            // head is at 6, the conflict reports expected=4, actual=6; without a head row, actual
            // is 0.
            auto current = QM_TRY_MAP(
                txn.prepare("SELECT checkpoint_revision FROM legal_context_checkpoint_heads WHERE session_id = ?1"), dberr);
            QM_TRY_MAP(current.bind(1, binding.session_id), dberr);
            const int64_t actual = QM_TRY_MAP(current.step(), dberr) ? current.column_int64(0) : 0;
            current.reset();
            return conflict(actual);
        }
    }
    // Projection errors of every kind are folded into BindingFailed with their text. A caller can
    // tell a stale epoch from a session revision conflict by the message but not by the kind.
    if (auto b = verify_projection_binding(txn, binding); !b)
        return std::unexpected(CheckpointError{CK::BindingFailed, b.error().text()});
    if (auto r = check_session_revision(txn, binding); !r)
        return std::unexpected(CheckpointError{CK::BindingFailed, r.error().text()});
    // The document is compared with the binding, which the two calls above have just matched to
    // the database, so its ids and scope revision are tied to the live session.
    if (auto v = validate_legal_context_checkpoint(checkpoint, binding.runtime_provenance_id,
                                                   binding.capability_snapshot_id, binding.scope_revision);
        !v) {
        CheckpointError e{CK::Validation, {}};
        e.rejection = v.error();
        return std::unexpected(e);
    }
    // Has to come after validation, which guarantees the kinds and fields the lookups depend on.
    QM_TRY(verify_checkpoint_stable_refs(txn, binding.session_id, checkpoint));
    // The same string is stored and hashed. Serializing a second time for the hash would risk a
    // mismatch that loading reports as Corrupt.
    const std::string json = legal_context_checkpoint_to_json(checkpoint);
    QM_TRY_MAP(txn.execute("INSERT INTO legal_context_checkpoints (session_id, run_epoch, checkpoint_revision, "
                           "session_revision, scope_revision, capability_snapshot_id, runtime_provenance_id, "
                           "workspace_fingerprint, source_fingerprint, checkpoint_json, checkpoint_hash, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                           binding.session_id, binding.run_epoch, next, binding.session_revision, binding.scope_revision,
                           binding.capability_snapshot_id, binding.runtime_provenance_id, binding.workspace_fingerprint,
                           binding.source_fingerprint, json, core::sha256_hex(json), now),
               dberr);
    return CommittedCheckpoint{checkpoint, next, binding.session_revision};
}

std::expected<CommittedCheckpoint, CheckpointError> load_latest_legal_context_checkpoint(
    db::Connection& conn, const ProjectionBinding& expectation) {
    // Reads the highest checkpoint revision and accepts it only if it fits the expectation,
    // matches its hash, parses, validates and still has live references. The expectation itself is
    // taken as given and is not checked against the epoch table here.
    auto dberr = [](const db::DbError& e) { return CheckpointError{CK::Database, e.text()}; };
    auto s = QM_TRY_MAP(conn.prepare("SELECT run_epoch, checkpoint_revision, session_revision, scope_revision, "
                                     "capability_snapshot_id, runtime_provenance_id, workspace_fingerprint, "
                                     "source_fingerprint, checkpoint_json, checkpoint_hash FROM legal_context_checkpoints "
                                     "WHERE session_id = ?1 ORDER BY checkpoint_revision DESC LIMIT 1"),
                        dberr);
    QM_TRY_MAP(s.bind(1, expectation.session_id), dberr);
    if (!QM_TRY_MAP(s.step(), dberr)) return std::unexpected(CheckpointError{CK::NotFound, {}});
    // All columns are copied out before the reset, because the statement no longer provides them
    // afterwards.
    const int64_t run_epoch = s.column_int64(0), revision = s.column_int64(1), session_revision = s.column_int64(2),
                  scope_revision = s.column_int64(3);
    const std::string capability = s.column_text(4), provenance = s.column_text(5), workspace_fp = s.column_text(6),
                      source_fp = s.column_text(7), json = s.column_text(8), hash = s.column_text(9);
    s.reset();
    // Epoch and session revision may lag behind the expectation but not lead it; the other five
    // values must be equal. With an expectation of epoch 3 and revision 9, a row from epoch 2 and
    // revision 7 is accepted, while one from epoch 4 is reported as Corrupt.
    if (run_epoch > expectation.run_epoch || session_revision > expectation.session_revision ||
        scope_revision != expectation.scope_revision || capability != expectation.capability_snapshot_id ||
        provenance != expectation.runtime_provenance_id || workspace_fp != expectation.workspace_fingerprint ||
        source_fp != expectation.source_fingerprint)
        return std::unexpected(CheckpointError{CK::Corrupt, {}});
    // The hash is tested before parsing, so altered text shows up as Corrupt and a Serialization
    // error means the text is as stored but does not fit the expected structure.
    if (core::sha256_hex(json) != hash) return std::unexpected(CheckpointError{CK::Corrupt, {}});
    auto doc = parse_legal_context_checkpoint(json);
    if (!doc) return std::unexpected(CheckpointError{CK::Serialization, doc.error()});
    // A matching hash shows that the text agrees with its row, not that it meets the current
    // rules, so the full validation runs again on every load.
    if (auto v = validate_legal_context_checkpoint(*doc, expectation.runtime_provenance_id,
                                                   expectation.capability_snapshot_id, expectation.scope_revision);
        !v) {
        CheckpointError e{CK::Validation, {}};
        e.rejection = v.error();
        return std::unexpected(e);
    }
    // Messages, receipts or artifacts may have changed since the commit, so references that were
    // good then are looked up again now.
    QM_TRY(verify_checkpoint_stable_refs(conn, expectation.session_id, *doc));
    // The session revision returned is the one stored with the checkpoint, which may be lower than
    // the caller's. The checkpoint revision is the value to pass as expected to the next commit.
    return CommittedCheckpoint{std::move(*doc), revision, session_revision};
}

}  // namespace qm::agent_store
