/*
 * Creates analysis job rows in the database, reads them back as checked values, and moves running
 * jobs through their phases. An insert first compares the caller's model with a stored capability
 * snapshot and gathers the entries of a sealed skill set, then freezes both into the new row as
 * JSON. Reads go through one shared column list and one decoder, which refuses rows whose state,
 * phase and worker disagree. The phase change depends on that decoder and on a revision number: it
 * reads the job, checks it, then repeats the checks inside the UPDATE, so a concurrent change
 * makes it miss instead of being overwritten.
 */
#include "case/analysis_jobs/analysis_job.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/core/hash.h"
#include "foundation/core/trim.h"

namespace qm::analysis_jobs {

namespace {

// A name's position is its enum value: to_text indexes these tables with the enum and parse_in
// casts the index back. Reordering a table without its enum would silently change the meaning of
// stored text.
constexpr std::array<std::string_view, 7> kGoals = {
    "initial_case_analysis", "diligence_material_index_v1", "diligence_checklist_match_v1", "migration_reanalysis",
    "full_case_analysis",    "case_overview",               "timeline_hearing_promote"};
constexpr std::array<std::string_view, 8> kStates = {"queued",  "running",   "awaiting_provider", "paused",
                                                     "partial", "succeeded", "failed",            "cancelled"};
// Listed in the order a running job passes through them; advance_analysis_job_phase spells out the
// permitted steps itself and does not derive them from this order.
constexpr std::array<std::string_view, 3> kPhases = {"observing", "extracting", "analyzing"};

// Linear search with an exact, case-sensitive match; the index found becomes the enum value. On a
// miss the error is the prefix in what followed by the rejected text, so callers can pass it on as
// a finished message.
template <typename E, std::size_t N>
std::expected<E, std::string> parse_in(const std::array<std::string_view, N>& names, std::string_view text,
                                       std::string_view what) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::unexpected(std::string(what) + std::string(text));
}

PipelineError db_error(const db::DbError& e) { return PipelineError::database(e); }


// SQLite's JSON string form: '"' and '\\' escaped, the five short control
// escapes, other control characters as \u00xx, everything else as it is.
void append_sqlite_json_string(std::string& out, std::string_view v) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : v) {
        // Without the unsigned cast, bytes of multi-byte UTF-8 characters could be negative where
        // char is signed, and the test below 0x20 would then escape them as control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            switch (c) {
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default:
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
            }
        } else {
            out += ch;
        }
    }
    out += '"';
}

// Nesting deeper than 128 is refused before parsing.
bool nesting_within(std::string_view text, int limit) {
    // Counts open brackets outside strings. With a limit of 128, the 128th nested opener passes
    // and the 129th returns false. Balance and bracket kind are not checked here; the JSON parser
    // that runs afterwards rejects malformed text.
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is skipped whatever it is, so an escaped quote does
            // not end the string and a bracket inside a string is not counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// The part of a stored capability snapshot that insert_analysis_job compares with the caller's
// catalog model.
struct PersistedModelCapability {
    std::string provider_id, model_id;
    bool supports_text = false, supports_images = false, supports_tools = false, supports_strict_schema = false;
    int64_t context_window_tokens = 0;
};

// Gives nullopt for text that is too deep, is not JSON, lacks a key or holds a value of the wrong
// type, so the caller handles one failure case. Keys beyond those read are ignored.
std::optional<PersistedModelCapability> parse_persisted_capability(std::string_view text) {
    if (!nesting_within(text, 128)) return std::nullopt;
    try {
        // Both parse and at() report problems by throwing; the catch below turns that into
        // nullopt, so no JSON exception leaves this function.
        const auto j = nlohmann::json::parse(text);
        PersistedModelCapability c;
        c.provider_id = j.at("provider_id").get<std::string>();
        c.model_id = j.at("model_id").get<std::string>();
        c.supports_text = j.at("supports_text").get<bool>();
        c.supports_images = j.at("supports_images").get<bool>();
        c.supports_tools = j.at("supports_tools").get<bool>();
        c.supports_strict_schema = j.at("supports_strict_schema").get<bool>();
        c.context_window_tokens = j.at("context_window_tokens").get<int64_t>();
        return c;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool blank(std::string_view s) { return core::is_blank(s, core::is_ascii_whitespace); }

// The counterpart of db_error for functions that return AnalysisJobManagerError; it keeps the
// database message as text and leaves the nested pipeline error empty.
AnalysisJobManagerError manager_db(const db::DbError& e) {
    return {AnalysisJobManagerError::Kind::database, e.text(), {}};
}

}  // namespace

// Expects a bound statement that has not been stepped yet. No row is a normal result, an empty
// optional; callers decide whether that means not found or a lost update.
std::expected<std::optional<AnalysisJob>, PipelineError> take_analysis_job_row(db::Statement& stmt) {
    const bool has_row = QM_TRY_MAP(stmt.step(), db_error);
    if (!has_row) return std::optional<AnalysisJob>{};
    // Decoded before the next step, because the column values belong to the current row. The
    // result is held back, even when it is an error, until the statement has finished.
    auto job = decode_analysis_job(stmt);
    // Stepping to the end lets an UPDATE with RETURNING complete and brings out errors raised only
    // at that point. Further rows are discarded, and a database error here takes precedence over a
    // decoding error.
    while (true) {
        auto more = stmt.step();
        if (!more) return std::unexpected(db_error(more.error()));
        if (!*more) break;
    }
    if (!job) return std::unexpected(std::move(job).error());
    return std::optional<AnalysisJob>{std::move(*job)};
}

// A count(*) query without GROUP BY yields one row even when nothing matches, so a job with no
// requests gives 0 and step_row can demand a row.
std::expected<int64_t, PipelineError> count_cancel_requests(db::Connection& conn, const AnalysisJob& job) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT count(*) FROM analysis_job_cancel_requests WHERE data_space_id = ?1 "
                                        "AND analysis_job_id = ?2"),
                           db_error);
    QM_TRY_MAP(stmt.bind(1, job.data_space_id), db_error);
    QM_TRY_MAP(stmt.bind(2, job.id), db_error);
    QM_TRY_MAP(stmt.step_row(), db_error);
    return stmt.column_int64(0);
}

// Which member carries the detail depends on kind: pipeline errors speak through the nested error,
// missing_provenance has a fixed text and ignores message, and the others append message.
std::string AnalysisJobManagerError::text() const {
    switch (kind) {
        case Kind::database: return "AnalysisJob manager 数据库失败：" + message;
        case Kind::pipeline: return pipeline.text();
        case Kind::missing_provenance: return "AnalysisJob capability snapshot 缺少真实 Pi catalog provenance";
        case Kind::invalid_input: return "AnalysisJob manager 输入无效：" + message;
    }
    return message;
}

// The bytes returned here are both stored and hashed by insert_analysis_job. ordered_json keeps
// keys in insertion order, so renaming, reordering or adding a key changes the digest for the same
// model.
std::string frozen_catalog_model_json(const FrozenPiCatalogModel& m) {
    nlohmann::ordered_json j;
    j["provider_id"] = m.provider_id;
    j["model_id"] = m.model_id;
    j["model_name"] = m.model_name;
    j["model_api"] = m.model_api;
    j["reasoning"] = m.reasoning;
    j["thinking_levels"] = m.thinking_levels;
    j["supports_text_input"] = m.supports_text_input;
    j["supports_image_input"] = m.supports_image_input;
    j["supports_tool_calls"] = m.supports_tool_calls;
    j["supports_strict_tool_sampling"] = m.supports_strict_tool_sampling;
    j["context_window_tokens"] = m.context_window_tokens;
    j["max_tokens"] = m.max_tokens;
    j["catalog_revision"] = m.catalog_revision;
    j["input_tokenizer_id"] = m.input_tokenizer_id;
    j["input_tokenizer_version"] = m.input_tokenizer_version;
    j["input_tokenizer_sha256"] = m.input_tokenizer_sha256;
    j["input_token_safety_strategy"] = m.input_token_safety_strategy;
    // Invalid UTF-8 is replaced rather than thrown: serialising cannot fail.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Written by hand to keep SQLite's compact form and this key order. One pin gives
// [{"position":0,"skill_id":"a","revision_id":"r","content_sha256":"c"}], and an empty list gives
// []. The pins appear in the order given, so sorting is the caller's part.
std::string skill_pins_json(const std::vector<SkillRevisionPin>& pins) {
    std::string out = "[";
    for (std::size_t i = 0; i < pins.size(); ++i) {
        if (i) out += ',';
        out += "{\"position\":" + std::to_string(pins[i].position) + ",\"skill_id\":";
        append_sqlite_json_string(out, pins[i].skill_id);
        out += ",\"revision_id\":";
        append_sqlite_json_string(out, pins[i].revision_id);
        out += ",\"content_sha256\":";
        append_sqlite_json_string(out, pins[i].content_sha256);
        out += '}';
    }
    return out + "]";
}

// Runs its checks in a fixed order, cheap input checks first, then the capability snapshot, then
// the skill set, and writes only after all have passed. It opens no transaction, so the reads and
// the insert form one unit only if the caller has begun one on conn.
std::expected<void, AnalysisJobManagerError> insert_analysis_job(db::Connection& conn, const NewAnalysisJob& in,
                                                                 const core::Clock& clock) {
    using K = AnalysisJobManagerError::Kind;
    // Shared by every capability failure below: no such snapshot, unreadable JSON, a mismatch with
    // the model, or token counts out of range all look the same to the caller.
    const AnalysisJobManagerError missing{K::missing_provenance, {}, {}};
    if (blank(in.id) || in.owner_kind != "case_file" || blank(in.owner_id) || blank(in.material_root_id) ||
        in.scan_generation < 1)
        return std::unexpected(AnalysisJobManagerError{K::invalid_input, "缺少 Job identity/owner/material root/goal", {}});
    // Only validity matters here; the parsed value is dropped and the original text is stored.
    if (auto goal = parse_analysis_job_goal(in.goal); !goal)
        return std::unexpected(AnalysisJobManagerError{K::invalid_input, goal.error(), {}});

    // The capability snapshot must agree with the catalog model in advance
    // of the insert guard, so that the caller gets this step's message.
    auto cap_stmt = QM_TRY_MAP(
        conn.prepare("SELECT model_capability_json FROM capability_snapshots WHERE id = ? AND data_space_id = ?"),
        manager_db);
    QM_TRY_MAP(cap_stmt.bind(1, in.capability_snapshot_id), manager_db);
    QM_TRY_MAP(cap_stmt.bind(2, in.data_space_id), manager_db);
    // The query also filters on the data space, so a snapshot that belongs to another space counts
    // as missing.
    if (!QM_TRY_MAP(cap_stmt.step(), manager_db)) return std::unexpected(missing);
    const auto cap = parse_persisted_capability(cap_stmt.column_text(0));
    // Ends the read once it is no longer needed; cap owns copies of its strings, so the row may
    // go.
    cap_stmt.reset();
    if (!cap) return std::unexpected(missing);
    const auto& m = in.model;
    // The stored window must be positive before it is cast to unsigned, since -1 would become a
    // huge number; the order of the && terms ensures that. With a window of 200000, max_tokens of
    // 8192 passes, while 0 or 200001 fails.
    const bool matches = !blank(cap->provider_id) && !blank(cap->model_id) && cap->context_window_tokens != 0 &&
                         cap->supports_text && m.provider_id == cap->provider_id && m.model_id == cap->model_id &&
                         m.supports_text_input && m.supports_image_input == cap->supports_images &&
                         m.supports_tool_calls == cap->supports_tools &&
                         m.supports_strict_tool_sampling == cap->supports_strict_schema &&
                         cap->context_window_tokens > 0 &&
                         m.context_window_tokens == static_cast<uint64_t>(cap->context_window_tokens) &&
                         m.max_tokens >= 1 && m.max_tokens <= m.context_window_tokens && !blank(m.catalog_revision);
    if (!matches) return std::unexpected(missing);
    const std::string entry_json = frozen_catalog_model_json(m);
    // Hashes the exact string that is stored beside it, so the digest can be recomputed from the
    // column without serialising the model again.
    const std::string entry_sha = core::sha256_hex(entry_json);

    // Wraps a pipeline error in the manager's type, leaving message empty because text() reads the
    // nested error for this kind.
    auto pipeline = [](PipelineError e) { return AnalysisJobManagerError{K::pipeline, {}, std::move(e)}; };
    auto snap = QM_TRY_MAP(conn.prepare("SELECT entry_count FROM skill_set_snapshots WHERE id = ? AND "
                                        "data_space_id = ? AND sealed_at IS NOT NULL"),
                           manager_db);
    QM_TRY_MAP(snap.bind(1, in.skill_set_snapshot_id), manager_db);
    QM_TRY_MAP(snap.bind(2, in.data_space_id), manager_db);
    // An unknown snapshot, one from another data space and one not yet sealed all end here with
    // the same error.
    if (!QM_TRY_MAP(snap.step(), manager_db))
        return std::unexpected(pipeline(PipelineError::invalid_input("AnalysisJob 必须固定已 sealed 的 SkillSetSnapshot")));
    // Copied out before the reset, which gives up the current row.
    const int64_t entry_count = snap.column_int64(0);
    snap.reset();

    auto entries = QM_TRY_MAP(conn.prepare("SELECT position, skill_id, revision_id, content_sha256 FROM "
                                           "skill_set_snapshot_entries WHERE snapshot_id = ? AND data_space_id = ? "
                                           "ORDER BY position"),
                              manager_db);
    QM_TRY_MAP(entries.bind(1, in.skill_set_snapshot_id), manager_db);
    QM_TRY_MAP(entries.bind(2, in.data_space_id), manager_db);
    std::vector<SkillRevisionPin> pins;
    while (QM_TRY_MAP(entries.step(), manager_db))
        pins.push_back({entries.column_int64(0), entries.column_text(1), entries.column_text(2), entries.column_text(3)});
    // Guards against freezing an incomplete list: a snapshot that records 3 entries but yields 2
    // rows is reported as corrupt and no job is created.
    if (static_cast<int64_t>(pins.size()) != entry_count)
        return std::unexpected(pipeline(PipelineError::corrupt("SkillSetSnapshot entry_count 与实际条目不一致")));
    // The rows came sorted by position, so the same snapshot gives the same text each time.
    const std::string pins_json = skill_pins_json(pins);

    // Taken once, so created_at and updated_at are identical on a new job.
    const std::string now = core::now_rfc3339(clock);
    // SQLite integers are signed 64-bit, so this bounds the casts in the INSERT. The match above
    // already implies it: the window equals a positive int64_t and max_tokens does not exceed the
    // window.
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (m.context_window_tokens > kMax || m.max_tokens > kMax) return std::unexpected(missing);
    // Values bind by position, so a new column needs its placeholder and argument at the same
    // place in all three lists. A new job is queued with NULL phase and worker, the combination
    // decode_analysis_job demands of a job that is not running, and starts at revision 0.
    QM_TRY_MAP(conn.execute("INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, "
                            "material_root_id, scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, "
                            "state, phase, active_worker_id, revision, created_at, updated_at, terminal_at, "
                            "capability_snapshot_id, provider_id, model_id, context_window_tokens, max_output_tokens, "
                            "capability_catalog_revision, capability_catalog_entry_sha256, "
                            "capability_catalog_entry_json, publication_fence_state, publication_fence_revision) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'queued', NULL, NULL, 0, ?, ?, NULL, ?, ?, ?, ?, ?, "
                            "?, ?, ?, 'open', 0)",
                            in.id, in.data_space_id, in.agent_task_id, in.owner_kind, in.owner_id, in.material_root_id,
                            in.scan_generation, in.goal, in.skill_set_snapshot_id, pins_json, now, now,
                            in.capability_snapshot_id, m.provider_id, m.model_id,
                            static_cast<int64_t>(m.context_window_tokens), static_cast<int64_t>(m.max_tokens),
                            m.catalog_revision, entry_sha, entry_json),
               manager_db);
    return {};
}

// Used for both SELECT and RETURNING. The decoder looks columns up by name, so their order is
// free, but a name it reads must be present here or decoding fails. The capability and publication
// fence columns are not read back through this list.
const std::string_view kAnalysisJobColumns =
    "id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, scan_generation, goal, "
    "skill_set_snapshot_id, skill_revisions_json, state, phase, active_worker_id, revision, created_at, updated_at, "
    "terminal_at";

// Expects a value that has an entry in the table, as the index is not checked. The view points at
// a string literal and stays valid for the whole run.
std::string_view to_text(AnalysisJobGoal goal) { return kGoals[static_cast<std::size_t>(goal)]; }
std::string_view to_text(AnalysisJobState state) { return kStates[static_cast<std::size_t>(state)]; }
std::string_view to_text(AnalysisPhase phase) { return kPhases[static_cast<std::size_t>(phase)]; }

std::expected<AnalysisJobGoal, std::string> parse_analysis_job_goal(std::string_view text) {
    return parse_in<AnalysisJobGoal>(kGoals, text, "unknown analysis job goal: ");
}
// The error text serves as the detail of a corrupt-row error when decode_analysis_job meets an
// unknown state.
std::expected<AnalysisJobState, std::string> parse_analysis_job_state(std::string_view text) {
    return parse_in<AnalysisJobState>(kStates, text, "unknown analysis job state: ");
}
std::expected<AnalysisPhase, std::string> parse_analysis_phase(std::string_view text) {
    return parse_in<AnalysisPhase>(kPhases, text, "unknown analysis phase: ");
}

// A partial result ends the job like success, failure or cancellation does; paused and
// awaiting_provider do not.
bool is_terminal(AnalysisJobState s) {
    return s == AnalysisJobState::partial || s == AnalysisJobState::succeeded || s == AnalysisJobState::failed ||
           s == AnalysisJobState::cancelled;
}

// Reads the row the statement stands on and never steps it, so the caller must have stepped onto a
// row first. The first failing column ends decoding.
std::expected<AnalysisJob, PipelineError> decode_analysis_job(const db::Statement& row) {
    // A column absent from the query is reported as a database error, which keeps a wrong query
    // apart from bad stored data, reported as corrupt.
    auto col = [&](std::string_view name) -> std::expected<int, PipelineError> {
        auto i = row.column_index(name);
        if (!i) return std::unexpected(PipelineError::database(db::DbError::other("missing column " + std::string(name))));
        return *i;
    };
    auto text = [&](std::string_view name) -> std::expected<std::string, PipelineError> {
        return QM_TRY_MAP(row.get<std::string>(QM_TRY(col(name))), db_error);
    };
    // For the columns that may be NULL: phase, active_worker_id and terminal_at.
    auto opt = [&](std::string_view name) -> std::expected<std::optional<std::string>, PipelineError> {
        return QM_TRY_MAP(row.get<std::optional<std::string>>(QM_TRY(col(name))), db_error);
    };
    auto integer = [&](std::string_view name) -> std::expected<int64_t, PipelineError> {
        return QM_TRY_MAP(row.get<int64_t>(QM_TRY(col(name))), db_error);
    };

    AnalysisJob j;
    j.id = QM_TRY(text("id"));
    j.data_space_id = QM_TRY(text("data_space_id"));
    j.agent_task_id = QM_TRY(text("agent_task_id"));
    j.owner_kind = QM_TRY(text("owner_kind"));
    j.owner_id = QM_TRY(text("owner_id"));
    j.material_root_id = QM_TRY(text("material_root_id"));
    j.scan_generation = QM_TRY(integer("scan_generation"));
    // Kept as text and not checked against kGoals here, unlike state and phase, so an unknown goal
    // does not stop a row from being read.
    j.goal = QM_TRY(text("goal"));
    j.skill_set_snapshot_id = QM_TRY(text("skill_set_snapshot_id"));
    j.skill_revisions_json = QM_TRY(text("skill_revisions_json"));
    const std::string state = QM_TRY(text("state"));
    const auto phase = QM_TRY(opt("phase"));
    j.active_worker_id = QM_TRY(opt("active_worker_id"));
    j.revision = QM_TRY(integer("revision"));
    j.created_at = QM_TRY(text("created_at"));
    j.updated_at = QM_TRY(text("updated_at"));
    j.terminal_at = QM_TRY(opt("terminal_at"));

    auto parsed_state = parse_analysis_job_state(state);
    if (!parsed_state) return std::unexpected(PipelineError::corrupt(parsed_state.error()));
    j.state = *parsed_state;
    // A NULL phase leaves the field empty; the consistency check below decides whether that is
    // allowed.
    if (phase) {
        auto parsed_phase = parse_analysis_phase(*phase);
        if (!parsed_phase) return std::unexpected(PipelineError::corrupt(parsed_phase.error()));
        j.phase = *parsed_phase;
    }
    const bool running = j.state == AnalysisJobState::running;
    // A job has a phase and a worker exactly when it is running. A queued row with phase observing
    // is refused, and so is a running row without a worker. Any UPDATE that changes state must
    // therefore set or clear all three together, or the row can no longer be read.
    if (running != j.phase.has_value() || running != j.active_worker_id.has_value())
        return std::unexpected(PipelineError::corrupt("AnalysisJob state/phase/worker 不一致"));
    return j;
}

// Both ids must match, so a job in another data space is reported as not found, just like an id
// that does not exist.
std::expected<AnalysisJob, PipelineError> fetch_analysis_job(db::Connection& conn, std::string_view job_id,
                                                             std::string_view data_space_id) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT " + std::string(kAnalysisJobColumns) +
                                        " FROM analysis_jobs WHERE id = ? AND data_space_id = ?"),
                           db_error);
    QM_TRY_MAP(stmt.bind(1, job_id), db_error);
    QM_TRY_MAP(stmt.bind(2, data_space_id), db_error);
    auto job = QM_TRY(take_analysis_job_row(stmt));
    if (!job) return std::unexpected(PipelineError::not_found());
    return std::move(*job);
}

// Moves a running job one phase on for the worker that holds it and returns the updated row. For
// example, at revision 4 observing becomes extracting and the row becomes revision 5; a second
// call still expecting 4 gets a conflict naming 4 and 5.
std::expected<AnalysisJob, PipelineError> advance_analysis_job_phase(db::Pool& pool, std::string_view job_id,
                                                                     std::string_view data_space_id,
                                                                     std::string_view worker_id,
                                                                     int64_t expected_revision, AnalysisPhase target,
                                                                     const core::Clock& clock) {
    auto conn = QM_TRY_MAP(pool.acquire(), db_error);
    const AnalysisJob job = QM_TRY(fetch_analysis_job(conn.get(), job_id, data_space_id));
    // Tested first, so a caller with an outdated view hears about the conflict before any
    // complaint about state or worker.
    if (job.revision != expected_revision)
        return std::unexpected(PipelineError::revision_conflict(expected_revision, job.revision));
    if (job.state != AnalysisJobState::running) return std::unexpected(PipelineError::invalid_transition());
    if (!job.active_worker_id || *job.active_worker_id != worker_id)
        return std::unexpected(PipelineError::active_worker_conflict());
    // The decoder already refuses a running row without a phase; this keeps the dereferences below
    // valid on their own terms.
    if (!job.phase) return std::unexpected(PipelineError::corrupt("running AnalysisJob 缺少 phase"));
    // One step forward at a time: observing to analyzing, a step back and a repeat of the current
    // phase are all invalid transitions.
    const bool step_ok = (*job.phase == AnalysisPhase::observing && target == AnalysisPhase::extracting) ||
                         (*job.phase == AnalysisPhase::extracting && target == AnalysisPhase::analyzing);
    if (!step_ok) return std::unexpected(PipelineError::invalid_transition());

    // No transaction spans the read and this update, so the WHERE clause repeats the revision,
    // state, phase and worker just checked. If one has changed, no row matches and nothing is
    // written.
    auto stmt = QM_TRY_MAP(
        conn->prepare("UPDATE analysis_jobs SET phase = ?1, revision = revision + 1, updated_at = ?2 "
                      "WHERE id = ?3 AND data_space_id = ?4 AND revision = ?5 AND state = 'running' AND phase = ?6 "
                      "AND active_worker_id = ?7 RETURNING " + std::string(kAnalysisJobColumns)),
        db_error);
    QM_TRY_MAP(stmt.bind(1, to_text(target)), db_error);
    QM_TRY_MAP(stmt.bind(2, core::now_rfc3339(clock)), db_error);
    QM_TRY_MAP(stmt.bind(3, job_id), db_error);
    QM_TRY_MAP(stmt.bind(4, data_space_id), db_error);
    QM_TRY_MAP(stmt.bind(5, expected_revision), db_error);
    QM_TRY_MAP(stmt.bind(6, to_text(*job.phase)), db_error);
    QM_TRY_MAP(stmt.bind(7, worker_id), db_error);
    // RETURNING yields the row as it stands after the update, with the new phase and raised
    // revision, and it passes through the same decoder as a fetch.
    auto updated = QM_TRY(take_analysis_job_row(stmt));
    if (updated) return std::move(*updated);
    // Changed by someone else between the read and the update.
    const AnalysisJob now = QM_TRY(fetch_analysis_job(conn.get(), job_id, data_space_id));
    // A miss is reported as a revision conflict whichever condition failed. If the row has since
    // gone, the fetch above has already returned not found.
    return std::unexpected(PipelineError::revision_conflict(expected_revision, now.revision));
}

// The digest is computed on the first call and kept in a static, so the returned view remains
// valid and concurrent first calls are handled by the language.
std::string_view input_tokenizer_sha256() {
    // Identifies the tokenizer's data by its name and version.
    static const std::string digest =
        core::sha256_hex(std::string(kInputTokenizerId) + "@" + std::string(kInputTokenizerVersion));
    return digest;
}

}  // namespace qm::analysis_jobs
