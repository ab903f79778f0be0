/*
 * Freezes the set of usable skills of a data space into a numbered, digested list and checks such
 * lists when they are read again. Candidates come from the live skill tables, are given positions
 * and a digest, and are written with their header in one transaction that ends by sealing the
 * header. Loading and verifying refuse an unsealed header, rebuild the entries and recompute the
 * digest with the same function that produced it. Any change to that function's byte layout would
 * therefore make stored snapshots fail.
 */
#include "models/skills/snapshots.h"

#include <set>

#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "models/skills/registry.h"

namespace qm::skills {
namespace {

using Kind = SkillLibraryError::Kind;

SkillLibraryError corrupt(std::string detail) { return skill_error(Kind::Corrupt, std::move(detail)); }

// The name comes from the skills table, not from the entry, so a loaded snapshot shows the skill's
// present name. The inner join drops an entry whose skill is absent from the data space; the
// loader notices this through the entry count.
constexpr std::string_view kEntriesQuery =
    "SELECT e.position, e.skill_id, s.name, e.revision_id, e.content_sha256 FROM skill_set_snapshot_entries e "
    "JOIN skills s ON s.id = e.skill_id AND s.data_space_id = e.data_space_id "
    "WHERE e.snapshot_id = ? AND e.data_space_id = ? ORDER BY e.position";

}  // namespace

// Offers the current revision of each skill that is installed, enabled, not marked incompatible
// and made of instructions. The order by name and then id is part of the result, since it becomes
// the positions and thereby enters the digest.
SkillResult<std::vector<SnapshotCandidate>> list_snapshot_candidates(db::Pool& pool, std::string_view data_space_id) {
    auto conn = QM_TRY_MAP(pool.acquire(), skill_database_error);
    auto st = QM_TRY_MAP(
        conn.get().query("SELECT s.id, s.name, r.id, r.content_sha256 FROM skills s "
                         "JOIN skill_revisions r ON r.id = s.current_revision_id "
                         "WHERE s.data_space_id = ? AND s.lifecycle_state = 'installed' AND s.enabled = 1 "
                         "AND s.incompatible_reason IS NULL AND r.content_kind = 'instruction' "
                         "ORDER BY s.name, s.id",
                         data_space_id),
        skill_database_error);
    std::vector<SnapshotCandidate> out;
    while (QM_TRY_MAP(st.step(), skill_database_error))
        out.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)});
    return out;
}

// Hashes position, skill id, revision id and content hash for each entry, in the order given. The
// name is left out, so renaming a skill does not invalidate a snapshot. Callers must pass entries
// in position order, or the same set gives another digest.
Sha256Digest skill_set_content_digest(const std::vector<SkillSetSnapshotEntry>& entries) {
    core::Sha256Hasher hasher;
    // The length is given explicitly, because a view built from the bare literal would stop at the
    // zero byte and be empty.
    const std::string_view nul("\0", 1);
    for (const auto& e : entries) {
        // The separators keep neighbouring fields apart: without them position 1 with id "23" and
        // position 12 with id "3" would feed the same bytes.
        hasher.update(std::to_string(e.position));
        hasher.update(nul);
        hasher.update(e.skill_id);
        hasher.update(nul);
        hasher.update(e.revision_id);
        hasher.update(nul);
        hasher.update(e.content_sha256.hex());
        hasher.update("\n");
    }
    // Dereferenced without a check, since the hasher's own output is a well-formed digest.
    return *parse_sha256_digest(hasher.finish_hex());
}

// Numbers the candidates as given and stores them. Hashes are parsed before the transaction opens,
// so a malformed one fails with nothing written.
SkillResult<SkillSetSnapshot> insert_sealed_skill_set_snapshot(db::Pool& pool, std::string_view data_space_id,
                                                               const std::vector<SnapshotCandidate>& candidates,
                                                               const core::Clock& clock) {
    SkillSetSnapshot snapshot;
    snapshot.data_space_id = std::string(data_space_id);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        // Positions start at 1: three candidates get 1, 2 and 3.
        snapshot.entries.push_back({static_cast<std::int64_t>(i + 1), c.skill_id, c.name, c.revision_id,
                                    QM_TRY(parse_sha256_digest(c.content_sha256))});
    }
    snapshot.entry_count = static_cast<std::int64_t>(snapshot.entries.size());
    snapshot.content_digest = skill_set_content_digest(snapshot.entries);
    snapshot.id = core::new_uuid_v4();
    // The clock is read once, so creation and sealing carry the same time.
    const std::string created_at = core::now_rfc3339(clock);

    // An immediate transaction takes the write lock at the start instead of at the first insert.
    // Each failing statement returns early, so the commit is reached only after all of them
    // succeeded.
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), skill_database_error);
    // The header goes in first and without a sealing time, which the readers below treat as not
    // yet frozen.
    QM_TRY_MAP(txn->execute("INSERT INTO skill_set_snapshots(id, data_space_id, entry_count, content_digest, "
                            "created_at) VALUES(?, ?, ?, ?, ?)",
                            snapshot.id, data_space_id, snapshot.entry_count, snapshot.content_digest.hex(),
                            created_at),
               skill_database_error);
    for (const auto& e : snapshot.entries) {
        // The content kind is a fixed text here, not taken from the candidate. A caller that
        // builds its own list must pass instruction revisions only, as list_snapshot_candidates
        // does.
        QM_TRY_MAP(txn->execute("INSERT INTO skill_set_snapshot_entries(snapshot_id, data_space_id, position, "
                                "skill_id, revision_id, content_kind, content_sha256) "
                                "VALUES(?, ?, ?, ?, ?, 'instruction', ?)",
                                snapshot.id, data_space_id, e.position, e.skill_id, e.revision_id,
                                e.content_sha256.hex()),
                   skill_database_error);
    }
    // Sealing comes last, when the entries are in place. The NULL condition keeps an existing seal
    // from being overwritten.
    QM_TRY_MAP(txn->execute("UPDATE skill_set_snapshots SET sealed_at = ? WHERE id = ? AND data_space_id = ? "
                            "AND sealed_at IS NULL",
                            created_at, snapshot.id, data_space_id),
               skill_database_error);
    QM_TRY_MAP(txn.commit(), skill_database_error);
    // Parsed from the text that was stored, so the returned snapshot has the same time as one
    // loaded later.
    snapshot.created_at = QM_TRY(parse_skill_timestamp(created_at));
    return snapshot;
}

// Having no candidates is not refused here: it leads to a snapshot with a count of 0 and the
// digest of no input.
SkillResult<SkillSetSnapshot> freeze_skill_set_snapshot(db::Pool& pool, std::string_view data_space_id,
                                                        const core::Clock& clock) {
    const auto candidates = QM_TRY(list_snapshot_candidates(pool, data_space_id));
    return insert_sealed_skill_set_snapshot(pool, data_space_id, candidates, clock);
}

// Freezes exactly the named skills or fails; a partial set is never written. An empty list of
// names asks for a snapshot without entries.
SkillResult<SkillSetSnapshot> freeze_named_skill_set_snapshot(db::Pool& pool, std::string_view data_space_id,
                                                              const std::vector<std::string>& names,
                                                              const core::Clock& clock) {
    const auto invalid = [] { return std::unexpected(skill_error(Kind::InvalidInput, "远程技能白名单含重复或非法名称")); };
    const std::set<std::string> wanted(names.begin(), names.end());
    // The set drops repeats, so {"a", "a"} shrinks from 2 to 1 and is refused.
    if (wanted.size() < names.size()) return invalid();
    // The limit is in bytes: 42 three-byte characters make 126 and pass, 43 make 129 and do not.
    for (const auto& name : wanted)
        if (name.size() > 128 || core::is_blank(name)) return invalid();
    std::vector<SnapshotCandidate> kept;
    // Walks the candidates rather than the names, so the caller's order has no influence on
    // positions or digest. Names must match exactly.
    for (auto& c : QM_TRY(list_snapshot_candidates(pool, data_space_id)))
        if (wanted.contains(c.name)) kept.push_back(std::move(c));
    // A name is missing if it is unknown, but also if its skill is disabled, incompatible,
    // uninstalled or scripted. The error does not say which name it was. Comparing sizes works
    // because a data space holds a name only once.
    if (kept.size() < wanted.size()) return std::unexpected(skill_error(Kind::NotFound));
    return insert_sealed_skill_set_snapshot(pool, data_space_id, kept, clock);
}

// Reads the header, then the entries, and hands out a snapshot only if the two agree.
SkillResult<SkillSetSnapshot> load_skill_set_snapshot(db::Connection& conn, std::string_view data_space_id,
                                                      std::string_view snapshot_id) {
    std::int64_t entry_count = 0;
    std::string digest_text, created_at;
    {
        // The inner scope ends this statement before the entries are queried; the needed columns
        // are copied into locals first.
        auto st = QM_TRY_MAP(conn.query("SELECT entry_count, content_digest, created_at, sealed_at "
                                        "FROM skill_set_snapshots WHERE id = ? AND data_space_id = ?",
                                        snapshot_id, data_space_id),
                             skill_database_error);
        // A snapshot that belongs to another data space is reported as not found too.
        if (!QM_TRY_MAP(st.step(), skill_database_error)) return std::unexpected(skill_error(Kind::NotFound));
        if (st.column_is_null(3)) return std::unexpected(corrupt("技能集快照尚未完成冻结"));
        entry_count = st.column_int64(0);
        digest_text = st.column_text(1);
        created_at = st.column_text(2);
    }
    SkillSetSnapshot snapshot;
    {
        auto st = QM_TRY_MAP(conn.query(kEntriesQuery, snapshot_id, data_space_id), skill_database_error);
        while (QM_TRY_MAP(st.step(), skill_database_error)) {
            snapshot.entries.push_back({st.column_int64(0), st.column_text(1), st.column_text(2), st.column_text(3),
                                        QM_TRY(parse_sha256_digest(st.column_text(4)))});
        }
    }
    snapshot.content_digest = QM_TRY(parse_sha256_digest(digest_text));
    // Both checks are needed. The stored count is not part of the digest and must be compared
    // separately, while the digest catches changed ids, hashes or positions that leave the count
    // the same.
    if (static_cast<std::int64_t>(snapshot.entries.size()) != entry_count ||
        skill_set_content_digest(snapshot.entries) != snapshot.content_digest)
        return std::unexpected(corrupt("技能集快照条目数或内容摘要不一致"));
    snapshot.created_at = QM_TRY(parse_skill_timestamp(created_at));
    snapshot.id = std::string(snapshot_id);
    snapshot.data_space_id = std::string(data_space_id);
    snapshot.entry_count = entry_count;
    return snapshot;
}

// Holds one pooled connection for the whole call, so header and entries are read through the same
// one.
SkillResult<SkillSetSnapshot> load_skill_set_snapshot(db::Pool& pool, std::string_view data_space_id,
                                                      std::string_view snapshot_id) {
    auto conn = QM_TRY_MAP(pool.acquire(), skill_database_error);
    return load_skill_set_snapshot(conn.get(), data_space_id, snapshot_id);
}

// Goes further than loading: it also compares each entry with the revision row it points to, and
// returns only success or the first mismatch.
SkillResult<void> verify_run_skill_set_snapshot(db::Connection& conn, std::string_view data_space_id,
                                                std::string_view snapshot_id) {
    std::int64_t entry_count = 0;
    std::string digest_text;
    {
        auto st = QM_TRY_MAP(conn.query("SELECT entry_count, content_digest, sealed_at FROM skill_set_snapshots "
                                        "WHERE id = ? AND data_space_id = ?",
                                        snapshot_id, data_space_id),
                             skill_database_error);
        if (!QM_TRY_MAP(st.step(), skill_database_error)) return std::unexpected(skill_error(Kind::NotFound));
        if (st.column_is_null(2)) return std::unexpected(corrupt("run 引用的技能集快照尚未冻结"));
        entry_count = st.column_int64(0);
        digest_text = st.column_text(1);
    }
    // Keeps the two hashes as raw text, so the row count can be judged before any of them is
    // parsed.
    struct Row {
        SkillSetSnapshotEntry entry;
        std::string entry_hash, revision_hash;
    };
    std::vector<Row> rows;
    {
        // The revision must match by id, skill and data space together. An entry pointing to a
        // revision of a different skill yields no row and shows up as a wrong count.
        auto st = QM_TRY_MAP(
            conn.query("SELECT e.position, e.skill_id, s.name, e.revision_id, e.content_sha256, r.content_sha256 "
                       "FROM skill_set_snapshot_entries e "
                       "JOIN skills s ON s.id = e.skill_id AND s.data_space_id = e.data_space_id "
                       "JOIN skill_revisions r ON r.id = e.revision_id AND r.skill_id = e.skill_id "
                       "AND r.data_space_id = e.data_space_id "
                       "WHERE e.snapshot_id = ? AND e.data_space_id = ? ORDER BY e.position",
                       snapshot_id, data_space_id),
            skill_database_error);
        while (QM_TRY_MAP(st.step(), skill_database_error)) {
            Row row;
            row.entry.position = st.column_int64(0);
            row.entry.skill_id = st.column_text(1);
            row.entry.name = st.column_text(2);
            row.entry.revision_id = st.column_text(3);
            row.entry_hash = st.column_text(4);
            row.revision_hash = st.column_text(5);
            rows.push_back(std::move(row));
        }
    }
    if (static_cast<std::int64_t>(rows.size()) != entry_count)
        return std::unexpected(corrupt("run 快照条目数与 registry revision 不一致"));
    std::vector<SkillSetSnapshotEntry> entries;
    for (auto& row : rows) {
        const Sha256Digest entry_hash = QM_TRY(parse_sha256_digest(row.entry_hash));
        const Sha256Digest revision_hash = QM_TRY(parse_sha256_digest(row.revision_hash));
        // The digest covers the entry's copy of the hash alone, so a revision row with different
        // content would go unnoticed without this comparison.
        if (entry_hash != revision_hash)
            return std::unexpected(corrupt("run skill_set_snapshot content_digest 与 registry revision 内容不一致"));
        row.entry.content_sha256 = entry_hash;
        entries.push_back(std::move(row.entry));
    }
    const Sha256Digest stored = QM_TRY(parse_sha256_digest(digest_text));
    // The entries are in position order from the query, as they were when sealed. Since each hash
    // already equals its revision's, a match here ties the sealed digest to the registry's stored
    // hashes.
    if (skill_set_content_digest(entries) != stored)
        return std::unexpected(corrupt("run skill_set_snapshot content_digest 与 registry 实际内容不一致"));
    return {};
}

}  // namespace qm::skills
