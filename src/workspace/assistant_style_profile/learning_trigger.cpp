/*
 * Decides whether a data space has enough new writing to learn from and, if so, sees that its one
 * job row describes what to learn. trigger_style_learning reads the profile and its counts,
 * records progress, applies the switch and the stride rules, then hashes the evidence list,
 * memories and counts into a signature that tells new input from input already there. Under the
 * write lock the job is then inserted, requeued or, while it is running, given the new input to
 * hold in waiting. All this needs a profile with its five dimension rows, which the trigger has
 * ensure_style_profile create when they are missing.
 */
#include "workspace/assistant_style_profile/learning_trigger.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"

namespace qm::assistant_style_profile {

namespace {

// ensure_style_profile makes one row per entry and takes the profile as complete when the row
// count equals this size. merge in learning_run.cpp fails on a dimension with no row, so a key
// added to the accepted answers must be added here too.
constexpr std::array<std::string_view, 5> kDimensions = {"detail", "conclusion_position", "analysis_path", "structure",
                                                         "tone"};
constexpr std::string_view kPlaceholderStatement = "还在观察";
// Caps both the list sent to the model and the progress figure: with 37 recent documents the
// recorded count is 20.
constexpr int64_t kEvidenceLimit = 20;
// Must equal the LIMIT 50 of the memory query in run_style_learning; a smaller figure would miss
// changes to memories the prompt contains.
constexpr int64_t kMemorySignatureLimit = 50;
constexpr int64_t kDocumentTriggerStride = 4;
constexpr int64_t kAdoptionTriggerStride = 3;

std::unexpected<std::string> fail(std::string_view prefix, const db::DbError& e) {
    return std::unexpected(std::string(prefix) + e.text());
}

// Documents that hold a material's recognised text are not the lawyer's
// writing and never count.
constexpr std::string_view kNotRecognitionDocument =
    "NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE m.data_space_id = d.data_space_id AND "
    "m.document_id = d.id)";

// The two counts straight from the rows, for a data space whose kept
// counts are missing.
std::expected<std::pair<int64_t, int64_t>, std::string> count_evidence_rows(db::Connection& c, const std::string& space,
                                                                            const std::string& since) {
    auto count = [&](std::string_view sql, std::string_view prefix) -> std::expected<int64_t, std::string> {
        auto stmt = c.query(sql, space, since);
        if (!stmt) return fail(prefix, stmt.error());
        if (auto row = stmt->step_row(); !row) return fail(prefix, row.error());
        auto n = stmt->get<int64_t>(0);
        if (!n) return fail(prefix, n.error());
        return *n;
    };
    // Counts documents, once each however many versions were saved, while the query below counts
    // versions that carry a source_run_id. A document with three recent versions, two of them from
    // a run, adds 1 here and 2 there.
    const int64_t documents = QM_TRY(count(
        "SELECT count(*) FROM workbench_documents d WHERE d.data_space_id = ?1 AND d.archived_at IS NULL AND " +
            std::string(kNotRecognitionDocument) +
            " AND EXISTS (SELECT 1 FROM workbench_document_versions v WHERE v.document_id = d.id AND v.created_at >= ?2)",
        "统计近期保存文稿失败："));
    const int64_t adoptions = QM_TRY(count(
        "SELECT count(*) FROM workbench_document_versions v JOIN workbench_documents d ON d.id = v.document_id WHERE "
        "d.data_space_id = ?1 AND d.archived_at IS NULL AND v.created_at >= ?2 AND v.source_run_id IS NOT NULL AND " +
            std::string(kNotRecognitionDocument),
        "统计已保存 AI 产出失败："));
    return std::pair{documents, adoptions};
}

// The recent documents: at most 20 live documents whose current version
// was saved since the observation start, newest first.
std::expected<std::vector<StyleEvidenceRef>, std::string> choose_evidence(db::Connection& c, const std::string& space,
                                                                        const std::string& since) {
    std::vector<StyleEvidenceRef> documents;
    {
        // CROSS JOIN keeps SQLite from reordering the join, and INDEXED BY makes the statement
        // fail when the named index is missing instead of falling back to a scan, so dropping or
        // renaming either index breaks this query. document_id settles ties in created_at, which
        // keeps the list, and with it the signature, stable between evaluations.
        auto stmt = c.query(
            // The versions are walked newest first, so the choice stops after
            // the twentieth current version of a counted document. A version
            // written by the governed save has its body's digest in the
            // save's ledger row; only the other chosen bodies are read and
            // hashed.
            "SELECT e.id, e.current_version, COALESCE((SELECT s.payload_sha256 FROM workbench_document_save_operations "
            "s INDEXED BY idx_workbench_document_save_operations_version WHERE s.document_id = e.id AND "
            "s.saved_version = e.current_version LIMIT 1), (SELECT quillmark_sha256_hex(b.body) FROM "
            "workbench_document_versions b WHERE b.document_id = e.id AND b.version = e.current_version)) FROM "
            "(SELECT v.document_id AS id, "
            "v.version AS current_version, v.created_at AS at FROM workbench_document_versions v INDEXED BY "
            "idx_workbench_document_versions_created CROSS JOIN workbench_documents d ON d.id = v.document_id AND "
            "d.current_version = v.version WHERE v.created_at >= ?2 AND d.data_space_id = ?1 AND d.archived_at IS NULL "
            "AND " +
                std::string(kNotRecognitionDocument) +
                " ORDER BY v.created_at DESC, v.document_id DESC LIMIT ?3) e ORDER BY e.at DESC, e.id DESC",
            space, since, kEvidenceLimit);
        if (!stmt) return fail("读取近期保存文稿失败：", stmt.error());
        while (true) {
            auto row = stmt->step();
            if (!row) return fail("读取近期保存文稿失败：", row.error());
            if (!*row) break;
            StyleEvidenceRef ref;
            auto id = stmt->get<std::string>(0);
            auto version = stmt->get<int64_t>(1);
            auto digest = stmt->get<std::string>(2);
            if (!id || !version || !digest) return fail("读取近期保存文稿失败：", !id ? id.error() : !version ? version.error() : digest.error());
            // The digest travels with the reference into the job, and read_evidence later compares
            // the stored body against it.
            documents.push_back({std::move(*id), *version, std::move(*digest)});
        }
    }
    return documents;
}

// The order is part of the hash, and having no memories still gives a valid signature, that of an
// empty array. Content is not read: an edit shows only through updated_at, so code that changes a
// memory must move that column too.
std::expected<std::string, std::string> memory_signature(db::Connection& c, const std::string& space) {
    // The confirmed memories the learning run reads, as (id, updated_at)
    // pairs: any change among them changes the signature.
    auto stmt = c.query(
        "SELECT id, updated_at FROM assistant_memories WHERE data_space_id = ?1 AND status = 'active' AND category <> "
        "'needs_review' ORDER BY updated_at DESC, id DESC LIMIT ?2",
        space, kMemorySignatureLimit);
    if (!stmt) return fail("读取已确认记忆签名失败：", stmt.error());
    core::Json pairs = core::Json::array();
    while (true) {
        auto row = stmt->step();
        if (!row) return fail("读取已确认记忆签名失败：", row.error());
        if (!*row) break;
        auto id = stmt->get<std::string>(0);
        auto updated = stmt->get<std::string>(1);
        if (!id || !updated) return fail("读取已确认记忆签名失败：", !id ? id.error() : updated.error());
        pairs.push_back(core::Json::array({std::move(*id), std::move(*updated)}));
    }
    return core::sha256_hex(pairs.dump(-1, ' ', false, core::Json::error_handler_t::replace));
}

// The marks that the due check in trigger_style_learning measures against. Without a
// last_learned_at no learning has been recorded yet, and that alone makes learning due.
struct ProfileCheckpoints {
    std::optional<std::string> last_learned_at;
    int64_t last_document_checkpoint = 0, last_adoption_checkpoint = 0;
    bool enabled = true;
};

// The job row as the evaluation left it; a stored trigger outside the three
// is refused rather than guessed.
std::expected<std::optional<StyleProfileJobSnapshot>, std::string> read_job(db::Pool& pool, const std::string& space) {
    // Holds the trigger texts unparsed, because the lambda below can report only database errors;
    // a text that won't parse gets its own message further down.
    struct Row {
        StyleProfileJobSnapshot job;
        std::string trigger;
        std::optional<std::string> queued_trigger;
    };
    auto read = [&]() -> db::DbResult<std::optional<Row>> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn->query(
            "SELECT id, state, \"trigger\", input_signature, queued_trigger, queued_input_signature, attempt_count, "
            "error_code FROM assistant_style_profile_jobs WHERE data_space_id = ?1",
            space));
        if (!QM_TRY(stmt.step())) return std::nullopt;
        Row r;
        r.job.id = QM_TRY(stmt.get<std::string>(0));
        r.job.state = QM_TRY(stmt.get<std::string>(1));
        r.trigger = QM_TRY(stmt.get<std::string>(2));
        r.job.input_signature = QM_TRY(stmt.get<std::string>(3));
        r.queued_trigger = QM_TRY(stmt.get<std::optional<std::string>>(4));
        r.job.queued_input_signature = QM_TRY(stmt.get<std::optional<std::string>>(5));
        r.job.attempt_count = QM_TRY(stmt.get<int64_t>(6));
        r.job.error_code = QM_TRY(stmt.get<std::optional<std::string>>(7));
        return r;
    };
    auto row = read();
    if (!row) return fail("读取写作风格学习任务失败：", row.error());
    if (!*row) return std::nullopt;
    Row& r = **row;
    const auto trigger = parse_style_learning_trigger(r.trigger);
    if (!trigger) return std::unexpected(std::string("写作风格学习任务状态损坏"));
    r.job.trigger = *trigger;
    // No queued trigger is the normal case and leaves the field empty; a text that is there but
    // doesn't parse fails the read, so the two can't be confused.
    if (r.queued_trigger) {
        r.job.queued_trigger = parse_style_learning_trigger(*r.queued_trigger);
        if (!r.job.queued_trigger) return std::unexpected(std::string("写作风格学习排队状态损坏"));
    }
    return std::move(r.job);
}

}  // namespace

// These texts are stored in the job's trigger columns, so changing one makes existing rows
// unreadable to read_job.
std::string_view style_learning_trigger_text(StyleLearningTrigger trigger) {
    switch (trigger) {
        case StyleLearningTrigger::saved_documents: return "saved_documents";
        case StyleLearningTrigger::accepted_outputs: return "accepted_outputs";
        case StyleLearningTrigger::manual_relearn: return "manual_relearn";
    }
    return "saved_documents";
}

// Inverts style_learning_trigger_text by trying each value, so the spellings live in one place. A
// new trigger must join this list as well as the switch, or its rows would be written but not read
// back.
std::optional<StyleLearningTrigger> parse_style_learning_trigger(std::string_view text) {
    for (auto t : {StyleLearningTrigger::saved_documents, StyleLearningTrigger::accepted_outputs,
                   StyleLearningTrigger::manual_relearn})
        if (style_learning_trigger_text(t) == text) return t;
    return std::nullopt;
}

// Can be called again at any time: existing rows are kept and only missing ones are added. The
// timestamp becomes the observation start of a new profile, and versions saved before it are not
// counted, so the caller's choice matters: trigger_style_learning passes kObservationSinceEver,
// run_style_learning the current time.
std::expected<void, std::string> ensure_style_profile(db::Pool& pool, std::string_view data_space_id,
                                                      std::string_view timestamp) {
    const std::string space(data_space_id), at(timestamp);
    // Nearly always everything is there already: a read settles that
    // without taking the write lock.
    {
        // A missing profile row gives false, and so does a profile with fewer than five
        // dimensions; both go on to the inserts.
        auto complete = [&]() -> db::DbResult<bool> {
            auto conn = QM_TRY(pool.acquire());
            auto stmt = QM_TRY(conn->query(
                "SELECT (SELECT count(*) FROM assistant_style_profile_dimensions WHERE data_space_id = ?1) FROM "
                "assistant_style_profiles WHERE data_space_id = ?1",
                space));
            if (!QM_TRY(stmt.step())) return false;
            return QM_TRY(stmt.get<int64_t>(0)) == static_cast<int64_t>(kDimensions.size());
        };
        auto found = complete();
        if (!found) return fail("建立写作风格画像失败：", found.error());
        if (*found) return {};
    }
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail("开始写作风格画像事务失败：", txn.error());
    // Another writer may have created the rows since the read above. OR IGNORE lets that pass and
    // keeps what is stored, including statements already learned or locked.
    if (auto r = txn->conn().execute("INSERT OR IGNORE INTO assistant_style_profiles (data_space_id, "
                                     "observation_started_at, created_at, updated_at) VALUES (?1, ?2, ?2, ?2)",
                                     space, at);
        !r)
        return fail("建立写作风格画像失败：", r.error());
    // The commit comes only after all five, so a failure partway does not commit a profile with
    // some of its dimensions missing.
    for (std::string_view dimension : kDimensions) {
        if (auto r = txn->conn().execute(
                "INSERT OR IGNORE INTO assistant_style_profile_dimensions (data_space_id, dimension, value, statement, "
                "origin, user_locked, evidence_count, updated_at) VALUES (?1, ?2, NULL, ?3, 'learned', 0, 0, ?4)",
                space, dimension, kPlaceholderStatement, at);
            !r)
            return fail("建立写作风格维度失败：", r.error());
    }
    if (auto done = txn->commit(); !done) return fail("提交写作风格画像事务失败：", done.error());
    return {};
}

// Identifies one learning input: the chosen versions with their digests in list order, the memory
// signature and both counts. Because the counts take part, going from 8 to 9 documents gives a new
// signature even if the list were the same.
std::string compute_style_input_signature(const std::vector<StyleEvidenceRef>& documents,
                                          std::string_view context_signature, int64_t document_count,
                                          int64_t adoption_count) {
    core::Json refs = core::Json::array();
    for (const auto& d : documents)
        refs.push_back(core::Json{{"bodySha256", d.body_sha256}, {"documentId", d.document_id}, {"version", d.version}});
    const core::Json input{{"adoptionCount", adoption_count},
                           {"contextSignature", context_signature},
                           {"documentCount", document_count},
                           {"documents", std::move(refs)}};
    std::string material("assistant-style-profile-input:v1");
    // The zero byte marks where the label ends and the JSON begins. It is pushed separately
    // because building a string from a literal stops at the first zero byte. A changed label
    // changes every signature, and stored jobs would then look like different input.
    material.push_back('\0');
    material += input.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    return core::sha256_hex(material);
}

// Returns nothing when learning isn't called for: too little evidence, a disabled profile or no
// stride reached. Otherwise it returns the job row as it stands after the evaluation, which may be
// an earlier job with the same signature. A manual_relearn skips the strides but neither the
// minimum evidence nor the switch.
std::expected<std::optional<StyleProfileJobSnapshot>, std::string> trigger_style_learning(
    db::Pool& pool, std::string_view data_space_id, StyleLearningTrigger trigger) {
    const std::string space(data_space_id);
    struct KeptCounts {
        int64_t documents = 0, current = 0, adoptions = 0;
    };
    struct ProfileRow {
        std::string observed_since;
        int64_t recorded_count = 0, dimensions = 0;
        ProfileCheckpoints checkpoints;
        std::optional<KeptCounts> counts;
    };
    // The profile as the evaluation needs it, with the counts the database
    // keeps for it; a profile not complete yet is created first.
    auto read_profile = [&](db::Connection& c) -> db::DbResult<std::optional<ProfileRow>> {
        auto stmt = QM_TRY(c.query(
            "SELECT p.observation_started_at, p.last_evidence_count, p.last_learned_at, p.last_document_checkpoint, "
            "p.last_adoption_checkpoint, p.enabled, (SELECT count(*) FROM assistant_style_profile_dimensions WHERE "
            "data_space_id = ?1), k.document_count, k.current_count, k.adoption_count FROM assistant_style_profiles p "
            "LEFT JOIN assistant_style_evidence_counts k ON k.data_space_id = p.data_space_id WHERE p.data_space_id = ?1",
            space));
        if (!QM_TRY(stmt.step())) return std::nullopt;
        ProfileRow p;
        p.observed_since = QM_TRY(stmt.get<std::string>(0));
        p.recorded_count = QM_TRY(stmt.get<int64_t>(1));
        p.checkpoints.last_learned_at = QM_TRY(stmt.get<std::optional<std::string>>(2));
        p.checkpoints.last_document_checkpoint = QM_TRY(stmt.get<int64_t>(3));
        p.checkpoints.last_adoption_checkpoint = QM_TRY(stmt.get<int64_t>(4));
        p.checkpoints.enabled = QM_TRY(stmt.get<int64_t>(5)) == 1;
        p.dimensions = QM_TRY(stmt.get<int64_t>(6));
        const auto documents = QM_TRY(stmt.get<std::optional<int64_t>>(7));
        const auto current = QM_TRY(stmt.get<std::optional<int64_t>>(8));
        const auto adoptions = QM_TRY(stmt.get<std::optional<int64_t>>(9));
        // The LEFT JOIN yields NULLs when no counts are kept. Taking the three only together sends
        // such a profile to the row counts instead of mixing the two sources.
        if (documents && current && adoptions) p.counts = KeptCounts{*documents, *current, *adoptions};
        return p;
    };

    // The evidence list is needed only when learning is due; while the
    // counts are kept, its length is the kept count of documents whose
    // current version is recent, up to 20.
    std::optional<std::vector<StyleEvidenceRef>> documents;
    int64_t document_count = 0, adoption_count = 0, evidence_count = 0;
    std::optional<ProfileRow> row;
    // At most two passes: the first reads, and if the profile or a dimension is missing, the
    // second creates it and reads again. By the end of the second pass either row is set or the
    // function has returned.
    for (int attempt = 0; !row; ++attempt) {
        if (attempt == 1) QM_TRY(ensure_style_profile(pool, space, kObservationSinceEver));
        auto conn = pool.acquire();
        if (!conn) return fail("读取写作风格观察起点失败：", conn.error());
        auto read = read_profile(conn->get());
        if (!read) return fail("读取写作风格观察起点失败：", read.error());
        const bool complete = *read && (*read)->dimensions == static_cast<int64_t>(kDimensions.size());
        if (!complete && attempt == 0) continue;  // the connection goes back before the profile is made
        if (!*read) return std::unexpected(std::string("写作风格画像缺失"));
        row = std::move(**read);
        if (row->counts) {
            document_count = row->counts->documents;
            adoption_count = row->counts->adoptions;
            // A kept count of 37 becomes 20, the length the list would have. The list itself stays
            // unset and is fetched further down only if learning is due.
            evidence_count = std::clamp<int64_t>(row->counts->current, 0, kEvidenceLimit);
        } else {
            documents = QM_TRY(choose_evidence(conn->get(), space, row->observed_since));
            std::tie(document_count, adoption_count) =
                QM_TRY(count_evidence_rows(conn->get(), space, row->observed_since));
            evidence_count = static_cast<int64_t>(documents->size());
        }
    }

    // Recorded whenever it changed, due or not, so the profile shows how far
    // the observation has come. Once twenty documents are there it rarely
    // changes, and rewriting the same figure would cost every save a commit.
    auto record = [&](int64_t count) -> std::expected<void, std::string> {
        if (count == row->recorded_count) return {};
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return fail("更新写作风格观察进度失败：", txn.error());
        auto r = txn->conn().execute(
            "UPDATE assistant_style_profiles SET last_evidence_count = ?1, updated_at = ?2 WHERE data_space_id = ?3",
            count, core::now_rfc3339(), space);
        if (!r) return fail("更新写作风格观察进度失败：", r.error());
        if (auto done = txn->commit(); !done) return fail("更新写作风格观察进度失败：", done.error());
        // Keeps the row in step with the database, so the second call below is compared with what
        // the first one wrote.
        row->recorded_count = count;
        return {};
    };
    QM_TRY(record(evidence_count));
    // Checked after recording, so the profile shows progress even below the minimum.
    if (evidence_count < kMinimumEvidenceCount) return std::nullopt;

    const ProfileCheckpoints& profile = row->checkpoints;
    // A profile the lawyer switched off keeps counting but sends nothing to
    // the learning model; switching it on lets the next evaluation queue.
    if (!profile.enabled) return std::nullopt;
    // Greater than the stride minus one means at least the stride: with an adoption checkpoint of
    // 5, a count of 7 gives 2 and waits, while 8 gives 3 and is due. Any one of the four
    // conditions is enough.
    const bool due = adoption_count - profile.last_adoption_checkpoint > kAdoptionTriggerStride - 1 ||
                     !profile.last_learned_at ||
                     document_count - profile.last_document_checkpoint > kDocumentTriggerStride - 1 ||
                     trigger == StyleLearningTrigger::manual_relearn;
    if (!due) return std::nullopt;

    if (!documents) {
        {
            auto conn = pool.acquire();
            if (!conn) return fail("读取近期保存文稿失败：", conn.error());
            documents = QM_TRY(choose_evidence(conn->get(), space, row->observed_since));
        }
        // Only a clock set back between two saves can make the list differ
        // from the kept count; the list is what is learned from.
        if (static_cast<int64_t>(documents->size()) != evidence_count) {
            evidence_count = static_cast<int64_t>(documents->size());
            QM_TRY(record(evidence_count));
            if (evidence_count < kMinimumEvidenceCount) return std::nullopt;
        }
    }
    std::string context_signature;
    {
        // The block hands the connection back before the write transaction below asks the pool for
        // one.
        auto conn = pool.acquire();
        if (!conn) return fail("读取已确认记忆签名失败：", conn.error());
        context_signature = QM_TRY(memory_signature(conn->get(), space));
    }

    const std::string signature =
        compute_style_input_signature(*documents, context_signature, document_count, adoption_count);
    // The job row keeps the list itself, since the signature can't be turned back into references.
    core::Json refs = core::Json::array();
    for (const auto& d : *documents)
        refs.push_back(core::Json{{"documentId", d.document_id}, {"version", d.version}, {"bodySha256", d.body_sha256}});
    const std::string refs_json = refs.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    const std::string_view trigger_text = style_learning_trigger_text(trigger);

    {
        // The job is read and written under one write lock, so two evaluations at the same time
        // can't both find no job and each insert one.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return fail("开始写作风格排队事务失败：", txn.error());
        db::Connection& c = txn->conn();
        struct Job {
            std::string id, state, input_signature;
        };
        std::optional<Job> job;
        {
            auto stmt = c.query(
                "SELECT id, state, input_signature FROM assistant_style_profile_jobs WHERE data_space_id = ?1", space);
            if (!stmt) return fail("读取写作风格排队状态失败：", stmt.error());
            auto row = stmt->step();
            if (!row) return fail("读取写作风格排队状态失败：", row.error());
            if (*row) {
                auto id = stmt->get<std::string>(0);
                auto state = stmt->get<std::string>(1);
                auto sig = stmt->get<std::string>(2);
                if (!id || !state || !sig)
                    return fail("读取写作风格排队状态失败：", !id ? id.error() : !state ? state.error() : sig.error());
                job = Job{std::move(*id), std::move(*state), std::move(*sig)};
            }
        }
        const std::string now = core::now_rfc3339();
        // A data space without a job gets its first row here; the branches below reuse that row
        // and its id.
        if (!job) {
            auto r = c.execute(
                "INSERT INTO assistant_style_profile_jobs (id, data_space_id, state, \"trigger\", input_signature, "
                "evidence_refs_json, document_count, adoption_count, created_at, updated_at) VALUES (?1, ?2, 'queued', "
                "?3, ?4, ?5, ?6, ?7, ?8, ?8)",
                core::new_uuid_v4(), space, trigger_text, signature, refs_json, document_count,
                adoption_count, now);
            if (!r) return fail("排队写作风格学习失败：", r.error());
        } else if (job->input_signature == signature) {
            // The same input is already there, whatever became of it.
        } else if (job->state == "running") {
            // A running job keeps its own trigger, signature and evidence, because the run in
            // progress was started from them, and it stays in the running state that merge checks
            // for. The new input goes into the queued columns, where a later one overwrites an
            // earlier one, so at most one input is waiting.
            auto r = c.execute(
                "UPDATE assistant_style_profile_jobs SET queued_trigger = ?1, queued_input_signature = ?2, "
                "queued_evidence_refs_json = ?3, queued_document_count = ?4, queued_adoption_count = ?5, "
                "updated_at = ?6 WHERE id = ?7",
                trigger_text, signature, refs_json, document_count, adoption_count, now, job->id);
            if (!r) return fail("合并写作风格学习触发失败：", r.error());
        } else {
            // Any state other than running is restarted in place. What the last attempt left is
            // cleared in the same statement: the waiting input, the worker, the recovery count,
            // the error and the start and finish times. A leftover queued input would otherwise
            // outlive the newer one stored here.
            auto r = c.execute(
                "UPDATE assistant_style_profile_jobs SET state = 'queued', \"trigger\" = ?1, input_signature = ?2, "
                "evidence_refs_json = ?3, document_count = ?4, adoption_count = ?5, queued_trigger = NULL, "
                "queued_input_signature = NULL, queued_evidence_refs_json = NULL, queued_document_count = NULL, "
                "queued_adoption_count = NULL, active_worker_id = NULL, recovery_count = 0, error_code = NULL, "
                "started_at = NULL, finished_at = NULL, updated_at = ?6 WHERE id = ?7",
                trigger_text, signature, refs_json, document_count, adoption_count, now, job->id);
            if (!r) return fail("重新排队写作风格学习失败：", r.error());
        }
        if (auto done = txn->commit(); !done) return fail("提交写作风格排队事务失败：", done.error());
    }
    // Read again after the commit, so the snapshot shows what is stored, including a row left
    // alone because its signature matched.
    return read_job(pool, space);
}

}  // namespace qm::assistant_style_profile
