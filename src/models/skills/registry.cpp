/*
 * Stores installed skills, their revisions and their receipts, and turns stored rows back into
 * typed records. A read has two stages: columns are copied by position into a plain row struct,
 * then a conversion parses enums, timestamps, digests, addresses and JSON, so text that does not
 * parse gives an error instead of a record. Database failures are mapped to one error kind on the
 * way out. Installing writes all three tables in one transaction and returns the skill by reading
 * it back through the same two stages.
 */
#include "models/skills/registry.h"

#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "models/skills/sources.h"

namespace qm::skills {
namespace {

using Kind = SkillLibraryError::Kind;

// The order of these names is a contract with read_skill_row, which fetches by index: enabled is
// the eighth name and is read as column 7. Adding or moving a name means renumbering the reader as
// well.
constexpr std::string_view kSkillColumns =
    "id, data_space_id, name, source_kind, removable, current_revision_id, lifecycle_state, enabled, "
    "incompatible_reason, available_update_revision, created_at, updated_at";
// Twelve names, matched to indexes 0 to 11 in read_revision_row.
constexpr std::string_view kRevisionColumns =
    "id, skill_id, data_space_id, source_kind, canonical_url, immutable_revision, version, content_kind, "
    "content_sha256, file_inventory_json, content_root, installed_at";
// Fourteen names for read_receipt_row. data_space_id is left out on purpose of the row struct,
// which has no field for it; load_skill_receipt uses it only as a filter.
constexpr std::string_view kReceiptColumns =
    "revision_id, skill_id, source_kind, canonical_url, immutable_revision, archive_sha256, content_sha256, "
    "file_count, total_bytes, capability_findings_json, publisher_signals_json, effect_ceiling_json, "
    "confirmed_by_principal_id, confirmed_at";

// Wraps the plain detail of the JSON column parsers as Corrupt. Errors from the enum, digest,
// timestamp and address parsers are passed on as they come.
SkillLibraryError deserialize_error(const std::string& detail) {
    return skill_error(Kind::Corrupt, "技能库反序列化失败：" + detail);
}

// A stored address is read through the same canonical rules that wrote it.
SkillResult<std::optional<std::string>> renormalize(const std::optional<std::string>& url) {
    // A missing address is valid and stays missing; it is not an error.
    if (!url) return std::optional<std::string>{};
    if (url->starts_with("file:///")) return std::optional<std::string>(QM_TRY(local_canonical_url(url->substr(8))));
    // Whatever lacks the file prefix must satisfy the https rule, and a stored address that fails
    // it fails the whole record.
    return std::optional<std::string>(QM_TRY(normalize_https_source_url(*url)));
}

// Copies the statement's current row without judging its values; skill_record_from_row does that.
// Columns 5, 8 and 9 are read as optional because they may be NULL, and the two flags stay
// integers until conversion.
db::DbResult<SkillRow> read_skill_row(db::Statement& st) {
    SkillRow r;
    r.id = QM_TRY(st.get<std::string>(0));
    r.data_space_id = QM_TRY(st.get<std::string>(1));
    r.name = QM_TRY(st.get<std::string>(2));
    r.source_kind = QM_TRY(st.get<std::string>(3));
    r.removable = QM_TRY(st.get<std::int64_t>(4));
    r.current_revision_id = QM_TRY(st.get<std::optional<std::string>>(5));
    r.lifecycle_state = QM_TRY(st.get<std::string>(6));
    r.enabled = QM_TRY(st.get<std::int64_t>(7));
    r.incompatible_reason = QM_TRY(st.get<std::optional<std::string>>(8));
    r.available_update_revision = QM_TRY(st.get<std::optional<std::string>>(9));
    r.created_at = QM_TRY(st.get<std::string>(10));
    r.updated_at = QM_TRY(st.get<std::string>(11));
    return r;
}

// Follows kRevisionColumns. Only the address (4) and the version (6) may be NULL.
db::DbResult<SkillRevisionRow> read_revision_row(db::Statement& st) {
    SkillRevisionRow r;
    r.id = QM_TRY(st.get<std::string>(0));
    r.skill_id = QM_TRY(st.get<std::string>(1));
    r.data_space_id = QM_TRY(st.get<std::string>(2));
    r.source_kind = QM_TRY(st.get<std::string>(3));
    r.canonical_url = QM_TRY(st.get<std::optional<std::string>>(4));
    r.immutable_revision = QM_TRY(st.get<std::string>(5));
    r.version = QM_TRY(st.get<std::optional<std::string>>(6));
    r.content_kind = QM_TRY(st.get<std::string>(7));
    r.content_sha256 = QM_TRY(st.get<std::string>(8));
    r.file_inventory_json = QM_TRY(st.get<std::string>(9));
    r.content_root = QM_TRY(st.get<std::string>(10));
    r.installed_at = QM_TRY(st.get<std::string>(11));
    return r;
}

// Follows kReceiptColumns. Only the address (3) may be NULL.
db::DbResult<SkillReceiptRow> read_receipt_row(db::Statement& st) {
    SkillReceiptRow r;
    r.revision_id = QM_TRY(st.get<std::string>(0));
    r.skill_id = QM_TRY(st.get<std::string>(1));
    r.source_kind = QM_TRY(st.get<std::string>(2));
    r.canonical_url = QM_TRY(st.get<std::optional<std::string>>(3));
    r.immutable_revision = QM_TRY(st.get<std::string>(4));
    r.archive_sha256 = QM_TRY(st.get<std::string>(5));
    r.content_sha256 = QM_TRY(st.get<std::string>(6));
    r.file_count = QM_TRY(st.get<std::int64_t>(7));
    r.total_bytes = QM_TRY(st.get<std::int64_t>(8));
    r.capability_findings_json = QM_TRY(st.get<std::string>(9));
    r.publisher_signals_json = QM_TRY(st.get<std::string>(10));
    r.effect_ceiling_json = QM_TRY(st.get<std::string>(11));
    r.confirmed_by_principal_id = QM_TRY(st.get<std::string>(12));
    r.confirmed_at = QM_TRY(st.get<std::string>(13));
    return r;
}

// Runs a query of which only the first row matters. The arguments are bound in the order of the
// question marks, and the reader turns the row into a value. No match is a success holding an
// empty optional, which keeps it apart from a database error: the load functions turn it into
// NotFound, and the find functions hand it to their caller.
template <class Row, class Reader, class... Args>
SkillResult<std::optional<Row>> query_one(db::Pool& pool, std::string_view sql, Reader reader, const Args&... args) {
    auto conn = QM_TRY_MAP(pool.acquire(), skill_database_error);
    auto st = QM_TRY_MAP(conn.get().prepare(sql), skill_database_error);
    QM_TRY_MAP(st.bind_all(args...), skill_database_error);
    if (!QM_TRY_MAP(st.step(), skill_database_error)) return std::optional<Row>{};
    // The reader has to run here, while the statement and its connection are still alive; the
    // values it returns own their strings.
    return std::optional<Row>(QM_TRY_MAP(reader(st), skill_database_error));
}

}  // namespace

SkillLibraryError skill_database_error(const db::DbError& error) { return skill_error(Kind::Database, error.text()); }

// Source kind, lifecycle state and both timestamps must parse, or no record is returned. The
// remaining fields are copied as stored.
SkillResult<SkillRecord> skill_record_from_row(const SkillRow& row) {
    SkillRecord r;
    r.source_kind = QM_TRY(parse_skill_source_kind(row.source_kind));
    r.lifecycle_state = QM_TRY(parse_skill_lifecycle_state(row.lifecycle_state));
    r.created_at = QM_TRY(parse_skill_timestamp(row.created_at));
    r.updated_at = QM_TRY(parse_skill_timestamp(row.updated_at));
    r.id = row.id;
    r.data_space_id = row.data_space_id;
    r.name = row.name;
    // Any nonzero integer counts as true, so 2 reads the same as 1.
    r.removable = row.removable != 0;
    r.enabled = row.enabled != 0;
    r.current_revision_id = row.current_revision_id;
    r.incompatible_reason = row.incompatible_reason;
    r.available_update_revision = row.available_update_revision;
    return r;
}

// Besides parsing, this puts the stored address through renormalize, so the record holds the
// canonical form.
SkillResult<SkillRevisionRecord> revision_record_from_row(const SkillRevisionRow& row) {
    SkillRevisionRecord r;
    r.source_kind = QM_TRY(parse_skill_source_kind(row.source_kind));
    r.canonical_url = QM_TRY(renormalize(row.canonical_url));
    r.content_kind = QM_TRY(parse_skill_content_kind(row.content_kind));
    r.content_sha256 = QM_TRY(parse_sha256_digest(row.content_sha256));
    // Checked by hand because the parser's error is only a detail text and must first become a
    // library error through deserialize_error.
    auto inventory = parse_skill_inventory_json(row.file_inventory_json);
    if (!inventory) return std::unexpected(deserialize_error(inventory.error()));
    r.file_inventory = std::move(*inventory);
    r.installed_at = QM_TRY(parse_skill_timestamp(row.installed_at));
    r.id = row.id;
    r.skill_id = row.skill_id;
    r.data_space_id = row.data_space_id;
    r.immutable_revision = row.immutable_revision;
    r.version = row.version;
    r.content_root = row.content_root;
    return r;
}

// The two digests cover different things, the archive as received and the content, and both must
// parse. file_count and total_bytes are taken as stored and are not compared with the revision's
// inventory.
SkillResult<SkillReceiptRecord> receipt_record_from_row(const SkillReceiptRow& row) {
    SkillReceiptRecord r;
    r.source_kind = QM_TRY(parse_skill_source_kind(row.source_kind));
    r.canonical_url = QM_TRY(renormalize(row.canonical_url));
    r.archive_sha256 = QM_TRY(parse_sha256_digest(row.archive_sha256));
    r.content_sha256 = QM_TRY(parse_sha256_digest(row.content_sha256));
    auto findings = parse_capability_findings_json(row.capability_findings_json);
    if (!findings) return std::unexpected(deserialize_error(findings.error()));
    auto signals = parse_publisher_signals_json(row.publisher_signals_json);
    if (!signals) return std::unexpected(deserialize_error(signals.error()));
    auto ceiling = parse_effect_ceiling_json(row.effect_ceiling_json);
    if (!ceiling) return std::unexpected(deserialize_error(ceiling.error()));
    r.confirmed_at = QM_TRY(parse_skill_timestamp(row.confirmed_at));
    r.capability_findings = std::move(*findings);
    r.publisher_signals = std::move(*signals);
    r.effect_ceiling = std::move(*ceiling);
    r.revision_id = row.revision_id;
    r.skill_id = row.skill_id;
    r.immutable_revision = row.immutable_revision;
    r.file_count = row.file_count;
    r.total_bytes = row.total_bytes;
    r.confirmed_by_principal_id = row.confirmed_by_principal_id;
    return r;
}

// The enum value is the index, so this array must keep the order of SkillStatus: UpdateAvailable
// is 2 and gives "update_available". A new status needs its name at the same position. The names
// are static, so the returned view stays valid.
std::string_view skill_status_wire_name(SkillStatus status) {
    static constexpr std::string_view names[] = {"enabled",     "disabled",    "update_available",
                                                 "incompatible", "quarantined", "uninstalled"};
    return names[static_cast<std::size_t>(status)];
}

// The order of the tests is the precedence, and the first match wins. A disabled skill with an
// update waiting reports Disabled, and an uninstalled one reports Uninstalled even if it has an
// incompatible reason. Quarantined is never returned here, since no field of the record leads to
// it.
SkillStatus skill_status(const SkillRecord& s) {
    if (s.lifecycle_state == SkillLifecycleState::Uninstalled) return SkillStatus::Uninstalled;
    // Presence decides, not content: an empty reason string still makes the skill incompatible.
    if (s.incompatible_reason) return SkillStatus::Incompatible;
    if (!s.enabled) return SkillStatus::Disabled;
    if (!s.available_update_revision) return SkillStatus::Enabled;
    return SkillStatus::UpdateAvailable;
}

SkillResult<SkillRecord> load_skill(db::Pool& pool, std::string_view data_space_id, std::string_view skill_id) {
    const std::string sql = "SELECT " + std::string(kSkillColumns) + " FROM skills WHERE id = ? AND data_space_id = ?";
    // The bound values follow the question marks, skill id first, which is the reverse of this
    // function's parameters. Both are string views, so a swap would compile and match the wrong
    // columns.
    auto row = QM_TRY(query_one<SkillRow>(pool, sql, read_skill_row, skill_id, data_space_id));
    if (!row) return std::unexpected(skill_error(Kind::NotFound));
    return skill_record_from_row(*row);
}

// A space without skills gives an empty vector, not NotFound. The id in the ordering keeps the
// result stable if names are equal.
SkillResult<std::vector<SkillRecord>> list_skills(db::Pool& pool, std::string_view data_space_id) {
    const std::string sql =
        "SELECT " + std::string(kSkillColumns) + " FROM skills WHERE data_space_id = ? ORDER BY name, id";
    auto conn = QM_TRY_MAP(pool.acquire(), skill_database_error);
    auto st = QM_TRY_MAP(conn.get().prepare(sql), skill_database_error);
    QM_TRY_MAP(st.bind_all(data_space_id), skill_database_error);
    std::vector<SkillRecord> out;
    while (QM_TRY_MAP(st.step(), skill_database_error)) {
        // Failing to read a column is a database error, while failing to convert the row keeps the
        // converter's own error. Either one ends the listing, so callers get no partial list.
        const SkillRow row = QM_TRY_MAP(read_skill_row(st), skill_database_error);
        out.push_back(QM_TRY(skill_record_from_row(row)));
    }
    return out;
}

SkillResult<SkillRevisionRecord> load_skill_revision(db::Pool& pool, std::string_view data_space_id,
                                                     std::string_view revision_id) {
    const std::string sql =
        "SELECT " + std::string(kRevisionColumns) + " FROM skill_revisions WHERE id = ? AND data_space_id = ?";
    // As in load_skill, the object's id is bound before the data space.
    auto row = QM_TRY(query_one<SkillRevisionRow>(pool, sql, read_revision_row, revision_id, data_space_id));
    if (!row) return std::unexpected(skill_error(Kind::NotFound));
    return revision_record_from_row(*row);
}

// An empty result means the skill has no such revision, which a caller can tell apart from a
// failed query.
SkillResult<std::optional<std::string>> find_skill_revision_id(db::Pool& pool, std::string_view skill_id,
                                                               std::string_view immutable_revision) {
    return query_one<std::string>(
        pool, "SELECT id FROM skill_revisions WHERE skill_id = ? AND immutable_revision = ?",
        [](db::Statement& st) { return st.get<std::string>(0); }, skill_id, immutable_revision);
}

// Lifecycle state is not part of the filter, so the row of an uninstalled skill still answers to
// its name.
SkillResult<std::optional<std::string>> find_skill_id_by_name(db::Pool& pool, std::string_view data_space_id,
                                                              std::string_view name) {
    return query_one<std::string>(
        pool, "SELECT id FROM skills WHERE data_space_id = ? AND name = ?",
        [](db::Statement& st) { return st.get<std::string>(0); }, data_space_id, name);
}

// Receipts are looked up by the id of the revision they belong to; they have no id of their own
// here.
SkillResult<SkillReceiptRecord> load_skill_receipt(db::Pool& pool, std::string_view data_space_id,
                                                   std::string_view revision_id) {
    const std::string sql = "SELECT " + std::string(kReceiptColumns) +
                            " FROM skill_receipts WHERE revision_id = ? AND data_space_id = ?";
    auto row = QM_TRY(query_one<SkillReceiptRow>(pool, sql, read_receipt_row, revision_id, data_space_id));
    if (!row) return std::unexpected(skill_error(Kind::NotFound));
    return receipt_record_from_row(*row);
}

SkillResult<std::string> effect_ceiling_json(const SkillEffectCeiling& ceiling) {
    // Our writer cannot fail on these values; the error form is kept for
    // callers that share the install's wording.
    return effect_ceiling_json_text(ceiling);
}

// Checks and serialization come first, so bad input returns before a transaction is opened and the
// transaction covers nothing but the three writes. The digest strings are bound as given and
// parsed only when read back, so callers must supply valid ones.
SkillResult<SkillRecord> install_skill_revision(db::Pool& pool, const SkillInstallInput& in, const core::Clock& clock) {
    if (core::is_blank(in.name)) return std::unexpected(skill_error(Kind::InvalidInput, "技能名不得为空"));
    if (core::is_blank(in.immutable_revision)) return std::unexpected(skill_error(Kind::UnresolvedRevision));
    // One timestamp serves the skill, revision and receipt rows, so their times agree exactly.
    const std::string now = core::now_rfc3339(clock);
    std::int64_t total = 0;
    // The totals come from the inventory, not from the caller: files of 100 and 250 bytes store a
    // count of 2 and a total of 350.
    for (const auto& f : in.file_inventory) total += static_cast<std::int64_t>(f.byte_size);
    const auto file_count = static_cast<std::int64_t>(in.file_inventory.size());
    const std::string inventory = skill_inventory_json(in.file_inventory);
    const std::string findings = capability_findings_json(in.capability_findings);
    const std::string signals = publisher_signals_json(in.publisher_signals);
    const std::string ceiling = QM_TRY(effect_ceiling_json(in.effect_ceiling));
    const std::string_view source = skill_source_kind_text(in.source_kind);
    {
        // In SQLite an immediate transaction takes the write lock at its start rather than at the
        // first write. The enclosing block destroys txn before load_skill asks the pool for a
        // connection.
        auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), skill_database_error);
        // For an existing id this switches the skill to the new revision, marks it installed again
        // even if it was uninstalled, and clears the pending update. name, data_space_id and
        // created_at are not in the update list, so they keep their first values: installing under
        // another name does not rename the skill.
        QM_TRY_MAP(txn->execute(
                       "INSERT INTO skills(id, data_space_id, name, source_kind, removable, current_revision_id, "
                       "lifecycle_state, enabled, incompatible_reason, available_update_revision, created_at, "
                       "updated_at) VALUES(?, ?, ?, ?, ?, ?, 'installed', ?, ?, NULL, ?, ?) "
                       "ON CONFLICT(id) DO UPDATE SET current_revision_id = excluded.current_revision_id, "
                       "source_kind = excluded.source_kind, removable = excluded.removable, "
                       "enabled = excluded.enabled, incompatible_reason = excluded.incompatible_reason, "
                       "lifecycle_state = 'installed', available_update_revision = NULL, "
                       "updated_at = excluded.updated_at",
                       in.skill_id, in.data_space_id, in.name, source, in.removable, in.revision_id, in.enabled,
                       in.incompatible_reason, now, now),
                   skill_database_error);
        // There is no conflict clause, so a violated constraint is an error that returns before
        // the commit. revision_id is bound twice, first as the id and then as content_root.
        QM_TRY_MAP(txn->execute("INSERT INTO skill_revisions(id, skill_id, data_space_id, source_kind, canonical_url, "
                                "immutable_revision, version, content_kind, content_sha256, file_inventory_json, "
                                "content_root, installed_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                in.revision_id, in.skill_id, in.data_space_id, source, in.canonical_url,
                                in.immutable_revision, in.version, skill_content_kind_text(in.content_kind),
                                in.content_sha256, inventory, in.revision_id, now),
                   skill_database_error);
        // Source, address, revision and content hash are bound from the same input as the revision
        // row, so the two rows agree. This insert has the same early return on failure.
        QM_TRY_MAP(txn->execute("INSERT INTO skill_receipts(revision_id, skill_id, data_space_id, source_kind, "
                                "canonical_url, immutable_revision, archive_sha256, content_sha256, file_count, "
                                "total_bytes, capability_findings_json, publisher_signals_json, effect_ceiling_json, "
                                "confirmed_by_principal_id, confirmed_at) "
                                "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                in.revision_id, in.skill_id, in.data_space_id, source, in.canonical_url,
                                in.immutable_revision, in.archive_sha256, in.content_sha256, file_count, total,
                                findings, signals, ceiling, in.confirmed_by_principal_id, now),
                   skill_database_error);
        // The three rows take effect together here; no earlier return reaches this commit.
        QM_TRY_MAP(txn.commit(), skill_database_error);
    }
    // Reading back returns what is stored, so a skill that already existed shows its original
    // created_at and name. An error from this read comes after the commit and does not undo the
    // install.
    return load_skill(pool, in.data_space_id, in.skill_id);
}

}  // namespace qm::skills
