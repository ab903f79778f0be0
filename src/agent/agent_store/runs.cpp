// Capability snapshots, runs and their skill-set references.
#include <fmt/format.h>

#include <algorithm>

#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/run_events.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/store_internal.h"
#include "foundation/core/hash.h"
#include "models/skills/snapshots.h"

namespace qm::agent_store {

using detail::blank;
using detail::db_error;

// Kinds with a variable cause append `detail`, Conflict prints the two revisions, and the others
// have a fixed text that ignores `detail`. Tests compare these texts literally. The return after
// the switch is reached only by a kind that has no case.
std::string RuntimeRepositoryError::text() const {
    switch (kind) {
        case Kind::Database: return "runtime repository database error:" + detail;
        case Kind::Serialization: return "runtime repository serialization error:" + detail;
        case Kind::NotFound: return "runtime object not found";
        case Kind::InvalidSnapshot: return "runtime snapshot is invalid:" + detail;
        case Kind::ImmutableSnapshotConflict: return "immutable snapshot id is already bound to different content";
        case Kind::Conflict: return fmt::format("optimistic concurrency conflict:expected={},actual={}", expected, actual);
        case Kind::TerminalTask: return "terminal task cannot transition";
        case Kind::InvalidTaskTransition: return "task transition is invalid";
        case Kind::InvalidTask: return "task is invalid";
        case Kind::InvalidSession: return "session is invalid";
        case Kind::InvalidRunEvent: return "run event is invalid:" + detail;
        case Kind::CrossScope: return "runtime reference crosses data space or session";
        case Kind::Corrupt: return "runtime repository data is corrupt:" + detail;
    }
    return detail;
}

namespace detail {

// The strict handler makes the library throw on text that is not valid UTF-8. The exception is
// caught here and becomes an error value, so callers handle it like their other failures. The
// output is compact, which matters because it goes into the content hash.
std::expected<std::string, std::string> dump_strict(const Json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Gives the string quoted and escaped, ready to be placed in JSON text assembled by hand.
std::expected<std::string, std::string> json_string_strict(std::string_view s) {
    return dump_strict(Json(std::string(s)));
}

// Three kinds of invocation carry a task id; for others the result is nullopt. The variant holds
// one alternative at a time, so the order of the tests does not matter.
std::optional<std::string> invocation_task_id(const case_domain::RunInvocation& inv) {
    if (auto* s = std::get_if<case_domain::SkillTaskInvocation>(&inv.value)) return s->task_id;
    if (auto* m = std::get_if<case_domain::ModuleBackgroundInvocation>(&inv.value)) return m->task_id;
    if (auto* d = std::get_if<case_domain::DelegatedTaskInvocation>(&inv.value)) return d->task_id;
    return std::nullopt;
}

bool is_delegated(const AgentRunEnvelope& e) {
    return std::holds_alternative<case_domain::DelegatedTaskInvocation>(e.invocation.value);
}

}  // namespace detail

// --- model capability -----------------------------------------------------------------------

namespace {

std::string_view image_text(ImageCapability c) {
    switch (c) {
        case ImageCapability::supported: return "supported";
        case ImageCapability::unsupported: return "unsupported";
        case ImageCapability::unknown: return "unknown";
    }
    return "unknown";
}

// The keys are written in insertion order and the text is part of capability_content_hash.
// Reordering, renaming or adding a key changes the hash of every model, so a snapshot stored
// earlier would no longer match the same content built again.
Json model_json(const ModelCapabilitySnapshot& m) {
    Json j = Json::object();
    j["provider_id"] = m.provider_id;
    j["model_id"] = m.model_id;
    j["supports_text"] = m.supports_text;
    j["supports_images"] = m.supports_images;
    j["image_capability"] = std::string(image_text(m.image_capability));
    j["supports_tools"] = m.supports_tools;
    j["supports_strict_schema"] = m.supports_strict_schema;
    j["context_window_tokens"] = m.context_window_tokens;
    return j;
}

}  // namespace

// Invalid UTF-8 is replaced here instead of reported, so this form can differ from what
// ensure_capability_snapshot stores, where the same input is a serialization error.
std::string model_capability_to_json(const ModelCapabilitySnapshot& m) {
    return model_json(m).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Fields are checked in a fixed order and the first problem is returned; keys that are not looked
// up are ignored. Only presence and type are tested: a context window of 0 is read without
// complaint, though build_capability_snapshot refuses it.
std::expected<ModelCapabilitySnapshot, std::string> parse_model_capability(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    const Json& j = *parsed;
    if (!j.is_object()) return std::unexpected("invalid type: expected struct ModelCapabilitySnapshot");
    ModelCapabilitySnapshot m;
    // The pointer leads into `parsed`, so it is valid only while that lives. A key whose value is
    // null counts as present and fails at the type check that follows.
    auto need = [&](const char* key) -> std::expected<const Json*, std::string> {
        auto it = j.find(key);
        if (it == j.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        return &*it;
    };
    auto text_field = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
        const Json* v = QM_TRY(need(key));
        if (!v->is_string()) return std::unexpected(fmt::format("invalid type: `{}` is not a string", key));
        out = v->get<std::string>();
        return {};
    };
    auto bool_field = [&](const char* key, bool& out) -> std::expected<void, std::string> {
        const Json* v = QM_TRY(need(key));
        if (!v->is_boolean()) return std::unexpected(fmt::format("invalid type: `{}` is not a boolean", key));
        out = v->get<bool>();
        return {};
    };
    QM_TRY(text_field("provider_id", m.provider_id));
    QM_TRY(text_field("model_id", m.model_id));
    QM_TRY(bool_field("supports_text", m.supports_text));
    QM_TRY(bool_field("supports_images", m.supports_images));
    // The one optional field: when the key is absent, the struct's default stays.
    if (auto it = j.find("image_capability"); it != j.end()) {
        // A value that is not a string, null included, becomes empty text and so ends in the
        // unknown variant error, not in the default.
        const std::string v = it->is_string() ? it->get<std::string>() : "";
        if (v == "supported") m.image_capability = ImageCapability::supported;
        else if (v == "unsupported") m.image_capability = ImageCapability::unsupported;
        else if (v == "unknown") m.image_capability = ImageCapability::unknown;
        else
            return std::unexpected(
                fmt::format("unknown variant `{}`, expected one of `supported`, `unsupported`, `unknown`", v));
    }
    QM_TRY(bool_field("supports_tools", m.supports_tools));
    QM_TRY(bool_field("supports_strict_schema", m.supports_strict_schema));
    const Json* w = QM_TRY(need("context_window_tokens"));
    // Integers are accepted whether held as unsigned or as a non-negative signed number. So 8192
    // passes, while -1 and 8192.0 are refused.
    if (!w->is_number_unsigned() && !(w->is_number_integer() && w->get<int64_t>() >= 0))
        return std::unexpected("invalid type: `context_window_tokens` is not an unsigned integer");
    m.context_window_tokens = w->get<uint64_t>();
    return m;
}

// --- capability snapshots ---------------------------------------------------------------------

RepoResult<std::string> capability_content_hash(std::string_view data_space_id,
                                                const std::vector<std::string>& capabilities,
                                                const ModelCapabilitySnapshot& model) {
    auto ser = [](std::string e) { return RuntimeRepositoryError::serialization(std::move(e)); };
    // The hashed text is a compact JSON array put together by hand: space "s" with capabilities a
    // and b gives [1,"s",["a","b"],{model}]. The names are taken in the order given, so the same
    // set in another order hashes differently; build_capability_snapshot sorts them first.
    std::string text = "[1,";
    text += QM_TRY_MAP(detail::json_string_strict(data_space_id), ser);
    text += ",[";
    for (std::size_t i = 0; i < capabilities.size(); ++i) {
        if (i) text += ',';
        text += QM_TRY_MAP(detail::json_string_strict(capabilities[i]), ser);
    }
    text += "],";
    text += QM_TRY_MAP(detail::dump_strict(model_json(model)), ser);
    text += ']';
    return core::sha256_hex(text);
}

// Puts the capabilities into one canonical form before hashing, so {"b","a","b"} and {"a","b"}
// give the same content hash. The id is not part of the hash: two snapshots with different ids can
// share one.
RepoResult<CapabilitySnapshot> build_capability_snapshot(std::string id, std::string data_space_id,
                                                         std::vector<std::string> capabilities,
                                                         ModelCapabilitySnapshot model) {
    // A snapshot needs its identities, a model that supports text and a context window above zero.
    // Support for images or tools is not required.
    if (blank(id) || blank(data_space_id) || blank(model.provider_id) || blank(model.model_id) ||
        !model.supports_text || model.context_window_tokens == 0)
        return std::unexpected(
            RuntimeRepositoryError::invalid_snapshot("capability snapshot 缺少必需身份或文本/上下文能力"));
    for (const auto& c : capabilities)
        if (blank(c)) return std::unexpected(RuntimeRepositoryError::invalid_snapshot("capability 名称不能为空"));
    // Sorting must come first, because std::unique removes only duplicates that stand next to each
    // other.
    std::sort(capabilities.begin(), capabilities.end());
    capabilities.erase(std::unique(capabilities.begin(), capabilities.end()), capabilities.end());
    CapabilitySnapshot s{std::move(id), std::move(data_space_id), std::move(capabilities), std::move(model), {}};
    // Hashed from the fields of `s`, since the parameters have been moved from by now.
    s.content_hash = QM_TRY(capability_content_hash(s.data_space_id, s.capabilities, s.model));
    return s;
}

// Can be called again with the same snapshot: the first call inserts it and later ones find it
// unchanged. An id already bound to other content gives ImmutableSnapshotConflict, and the stored
// row is never overwritten.
RepoResult<void> ensure_capability_snapshot(db::Connection& txn, const CapabilitySnapshot& snapshot) {
    // Computed again because the struct may have been filled or changed outside
    // build_capability_snapshot. Unsorted capabilities under a hash made from the sorted list are
    // refused here.
    const std::string hash = QM_TRY(capability_content_hash(snapshot.data_space_id, snapshot.capabilities, snapshot.model));
    if (hash != snapshot.content_hash)
        return std::unexpected(
            RuntimeRepositoryError::invalid_snapshot("capability snapshot content_hash 与规范内容不一致"));
    auto ser = [](std::string e) { return RuntimeRepositoryError::serialization(std::move(e)); };
    const std::string caps = QM_TRY_MAP(detail::dump_strict(Json(snapshot.capabilities)), ser);
    const std::string model = QM_TRY_MAP(detail::dump_strict(model_json(snapshot.model)), ser);
    // For an id that already exists the insert does nothing and raises no error, so the row keeps
    // its first creation time. Whether that row matches is settled by the read below.
    QM_TRY_MAP(txn.execute("INSERT INTO capability_snapshots (id, data_space_id, schema_version, capabilities_json, "
                           "model_capability_json, content_hash, created_at) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6) "
                           "ON CONFLICT(id) DO NOTHING",
                           snapshot.id, snapshot.data_space_id, caps, model, snapshot.content_hash, detail::now()),
               db_error);
    auto read = QM_TRY_MAP(txn.prepare("SELECT data_space_id, content_hash FROM capability_snapshots WHERE id = ?1"),
                           db_error);
    QM_TRY_MAP(read.bind(1, snapshot.id), db_error);
    QM_TRY_MAP(read.step_row(), db_error);
    // The hash covers the capabilities and the model, so comparing it stands in for comparing both
    // JSON columns.
    if (read.column_text(0) != snapshot.data_space_id || read.column_text(1) != snapshot.content_hash)
        return std::unexpected(RuntimeRepositoryError::of(RuntimeRepositoryError::Kind::ImmutableSnapshotConflict));
    return {};
}

// --- skill-set verification ------------------------------------------------------------------

std::expected<void, std::string> verify_sealed_skill_set_snapshot(db::Connection& conn, std::string_view data_space_id,
                                                                  std::string_view skill_set_snapshot_id) {
    // Reduces the error to its message, which gives this function the same result type as a
    // caller's own verifier in create_agent_run.
    auto verified = skills::verify_run_skill_set_snapshot(conn, data_space_id, skill_set_snapshot_id);
    if (!verified) return std::unexpected(verified.error().message());
    return {};
}

// --- runs -------------------------------------------------------------------------------------

std::string envelope_data_space(const AgentRunEnvelope& e) {
    // A workspace scope is itself a variant, and each of its alternatives must have a
    // data_space_id for the visitor to compile. Any other scope is taken to be an external
    // projection; std::get throws if it is not.
    if (auto* w = std::get_if<case_domain::WorkspaceScope>(&e.scope.value)) {
        return std::visit([](const auto& s) { return s.data_space_id; }, w->value);
    }
    return std::get<case_domain::ExternalProjectionScope>(e.scope.value).data_space_id;
}

std::string run_envelope_to_json(const AgentRunEnvelope& e) { return case_domain::agent_run_envelope_to_text(e); }

// Writes the snapshot, the run, its skill-set reference and the accepted event, in that order. It
// neither begins nor commits a transaction, and a failure at a later step leaves the earlier rows
// in place, so the caller must roll back on error.
RepoResult<void> create_agent_run(db::Connection& txn, const AgentRunEnvelope& envelope,
                                  const CapabilitySnapshot& snapshot, const SkillSetVerifier& verify) {
    const std::string space = envelope_data_space(envelope);
    // The run row takes its snapshot id and space from the envelope, so a snapshot that differs in
    // either is refused before anything is written.
    if (snapshot.id != envelope.capability_snapshot_id || snapshot.data_space_id != space)
        return std::unexpected(RuntimeRepositoryError::invalid_snapshot("capability snapshot 与 validated envelope 不一致"));
    QM_TRY(ensure_capability_snapshot(txn, snapshot));
    const std::string json = run_envelope_to_json(envelope);
    // One timestamp serves the run's created_at and updated_at and the reference row, so a new run
    // shows equal times.
    const std::string ts = detail::now();
    QM_TRY_MAP(txn.execute("INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
                           "envelope_json, state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'accepted', "
                           "?7, ?7)",
                           envelope.run_id, space, envelope.principal_id, envelope.session_id,
                           envelope.capability_snapshot_id, json, ts),
               db_error);
    QM_TRY_MAP(txn.execute("INSERT INTO run_skill_set_refs (run_id, data_space_id, skill_set_snapshot_id, created_at) "
                           "VALUES (?1, ?2, ?3, ?4)",
                           envelope.run_id, space, envelope.skill_set_snapshot_id, ts),
               db_error);
    // An empty verifier selects the built-in check. Either one runs on the same connection after
    // the inserts, so it can see the run and its reference, and a refusal relies on the caller's
    // rollback to remove them.
    auto verified = verify ? verify(txn, space, envelope.skill_set_snapshot_id)
                           : verify_sealed_skill_set_snapshot(txn, space, envelope.skill_set_snapshot_id);
    if (!verified) return std::unexpected(RuntimeRepositoryError::invalid_snapshot(verified.error()));
    // Comes last because the append compares the event's session with that of the run, so the run
    // row must exist by now.
    QM_TRY(append_run_event(txn, envelope.run_id,
                            NewRunEvent{payload::Accepted{}, envelope.session_id, std::nullopt, std::nullopt,
                                        RunEventPersistence::durable}));
    return {};
}

// The check of the current state and the change are one UPDATE, so no other writer can slip in
// between. False means that nothing matched: the run is unknown or in a state outside `from`, and
// the two are not told apart. Errors are kept for database failures.
RepoResult<bool> transition_agent_run(db::Connection& conn, std::string_view run_id,
                                      std::initializer_list<std::string_view> from, std::string_view to) {
    std::string in;
    // Parameters 1 to 3 are the new state, the time and the run id, so the list starts at 4: two
    // states give "?4,?5". An empty `from` gives IN (), which SQLite accepts and which matches no
    // row.
    for (std::size_t i = 0; i < from.size(); ++i) in += fmt::format("{}?{}", i ? "," : "", i + 4);
    auto stmt = QM_TRY_MAP(conn.prepare("UPDATE agent_runs SET state = ?1, updated_at = ?2 WHERE id = ?3 AND state IN (" +
                                        in + ")"),
                           db_error);
    QM_TRY_MAP(stmt.bind(1, to), db_error);
    QM_TRY_MAP(stmt.bind(2, detail::now()), db_error);
    QM_TRY_MAP(stmt.bind(3, run_id), db_error);
    int index = 4;
    // Binds in the same order and from the same starting number as the placeholders built above;
    // the two must change together.
    for (auto state : from) QM_TRY_MAP(stmt.bind(index++, state), db_error);
    const int64_t changed = QM_TRY_MAP(stmt.run(), db_error);
    return changed == 1;
}

}  // namespace qm::agent_store
