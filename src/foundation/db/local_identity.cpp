/*
 * Brings the database to the state the program starts from: opened, holding one personal data
 * space with one local_user principal, and seeded. bootstrap_v5_database runs the steps in order,
 * and ensure_local_identity does its reading, repairing or creating inside a single write
 * transaction. Stored rows pass through decode_local_identity, which turns a malformed value into
 * SchemaDamage instead of mending it. The first failing step ends the sequence, and a return
 * before the commit leaves the identity tables as they were.
 */
#include "foundation/db/local_identity.h"

#include <utility>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/db/connection.h"

namespace qm::db {
namespace {

using Kind = V5BootstrapError::Kind;

// The inner join yields no row for a data space without a principal and two rows for a space with
// two principals. There is no filter on kind, so a pair of another kind is read and refused
// instead of a second pair being created beside it. Columns are read by position, so their order
// must match read_pairs.
constexpr std::string_view kPairQuery =
    "SELECT ds.id AS data_space_id, ds.kind AS data_space_kind, ds.created_at AS data_space_created_at, "
    "ep.id AS principal_id, ep.data_space_id AS principal_data_space_id, ep.kind AS principal_kind, "
    "ep.installation_id, ep.created_at AS principal_created_at "
    "FROM data_spaces ds JOIN execution_principals ep ON ep.data_space_id = ds.id "
    "ORDER BY ep.created_at, ep.id";

V5BootstrapError damage(std::string message) { return {Kind::SchemaDamage, std::move(message)}; }
V5BootstrapError database_error(DbError e) { return V5BootstrapError::database(e); }

// Gives the normalised spelling, so ids can be compared as strings. No version is demanded here,
// unlike in check_installation_id.
std::expected<std::string, V5BootstrapError> uuid_of(const std::string& text) {
    auto parsed = core::parse_uuid_detailed(text);
    if (!parsed) return std::unexpected(damage(parsed.error().text()));
    return std::move(*parsed);
}

std::expected<core::SystemTime, V5BootstrapError> time_of(const std::string& text) {
    auto parsed = core::parse_rfc3339_detailed(text);
    if (!parsed) return std::unexpected(damage(parsed.error().text()));
    return parsed->utc;
}

// Reads to the end instead of stopping at the first row, because the caller must tell one pair
// from several.
DbResult<std::vector<LocalIdentityRow>> read_pairs(Connection& conn) {
    auto st = QM_TRY(conn.prepare(kPairQuery));
    std::vector<LocalIdentityRow> rows;
    while (QM_TRY(st.step())) {
        // Positional on both sides: column n of kPairQuery fills field n of LocalIdentityRow. All
        // are strings, so a swap would still compile.
        rows.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3),
                        st.column_text(4), st.column_text(5), st.column_text(6), st.column_text(7)});
    }
    return rows;
}

}  // namespace

// The parser's output has its groups at fixed places, so the version digit is at index 8 + 1 + 4 +
// 1 = 14: in "0f8fad5b-d9cb-469f-..." that is the 4 of 469f. The parse result is tested first,
// since there is nothing to index after a failure.
std::expected<std::string, V5BootstrapError> check_installation_id(std::string_view installation_id) {
    auto parsed = core::parse_uuid(installation_id);
    // In the hyphenated form the version is the first digit of the third group.
    if (!parsed || (*parsed)[14] != '4') {
        return std::unexpected(V5BootstrapError{Kind::InstallationId, std::string(installation_id)});
    }
    return std::move(*parsed);
}

// The space ids are parsed before the kinds are judged, so a malformed id reports the parser's
// message and not the general one. The installation id is copied unparsed; a stale or odd value
// there is no damage, because ensure_local_identity overwrites it.
std::expected<LocalIdentity, V5BootstrapError> decode_local_identity(const LocalIdentityRow& row) {
    LocalIdentity out;
    out.data_space.id = QM_TRY(uuid_of(row.data_space_id));
    out.principal.data_space_id = QM_TRY(uuid_of(row.principal_data_space_id));
    if (out.data_space.id != out.principal.data_space_id || row.data_space_kind != "personal" ||
        row.principal_kind != "local_user") {
        return std::unexpected(damage("invalid local identity row"));
    }
    out.data_space.kind = row.data_space_kind;
    out.data_space.created_at = QM_TRY(time_of(row.data_space_created_at));
    out.principal.id = QM_TRY(uuid_of(row.principal_id));
    out.principal.kind = row.principal_kind;
    out.principal.created_at = QM_TRY(time_of(row.principal_created_at));
    out.principal.installation_id = row.installation_id;
    return out;
}

std::expected<LocalIdentity, V5BootstrapError> ensure_local_identity(Pool& pool, std::string_view installation_id,
                                                                     const core::Clock& clock) {
    const std::string settings_id = QM_TRY(check_installation_id(installation_id));
    // Taking SQLite's write lock before the read keeps another connection from adding a pair
    // between finding none and inserting one.
    auto txn = QM_TRY_MAP(begin_immediate_transaction(pool), database_error);
    auto rows = QM_TRY_MAP(read_pairs(txn.conn()), database_error);
    if (rows.size() > 1) return std::unexpected(damage("expected exactly one personal/local_user pair"));

    LocalIdentity identity;
    if (rows.size() == 1) {
        identity = QM_TRY(decode_local_identity(rows.front()));
        // A comparison of text, not of UUID values: a stored upper-case spelling of the same id
        // also differs and is rewritten in lower case.
        if (identity.principal.installation_id != settings_id) {
            // The row is addressed by its id as stored, so the rewrite cannot
            // miss it whatever form that id was written in.
            QM_TRY_MAP(txn->execute("UPDATE execution_principals SET installation_id = ? WHERE id = ?", settings_id,
                                    rows.front().principal_id),
                       database_error);
            base::append_diagnostic_log_line(
                "[v5-db] local principal installation_id 与 settings 不一致，已按 settings 修正");
            // The identity was decoded before the update, so it must be brought in line with the
            // row by hand.
            identity.principal.installation_id = settings_id;
        }
    } else {
        const std::string space_id = core::new_uuid_v4();
        const std::string principal_id = core::new_uuid_v4();
        const std::string created_at = core::now_rfc3339(clock);
        QM_TRY_MAP(txn->execute("INSERT INTO data_spaces(id, kind, created_at) VALUES(?, 'personal', ?)", space_id,
                                created_at),
                   database_error);
        QM_TRY_MAP(txn->execute("INSERT INTO execution_principals(id, data_space_id, kind, installation_id, "
                                "created_at) VALUES(?, ?, 'local_user', ?, ?)",
                                principal_id, space_id, settings_id, created_at),
                   database_error);
        // Reads back the text just stored, so the first start returns the same instant that later
        // starts decode from the row.
        const core::SystemTime at = core::parse_rfc3339(created_at).value_or(core::SystemTime{});
        identity.data_space = {space_id, "personal", at};
        identity.principal = {principal_id, space_id, "local_user", settings_id, at};
    }
    QM_TRY_MAP(txn.commit(), database_error);
    return identity;
}

std::expected<V5Database, V5BootstrapError> bootstrap_v5_database(const base::V5Paths& paths,
                                                                   std::string_view installation_id,
                                                                   const core::Clock& clock,
                                                                   const OpenLimits& limits,
                                                                   const V5BootstrapSeeds& seeds) {
    auto db = QM_TRY(open_v5_pool(paths, limits));
    // ensure_local_identity repeats this check. Standing after the open, it lets a failure to open
    // be reported ahead of a bad id.
    QM_TRY(check_installation_id(installation_id));
    const LocalIdentity identity = QM_TRY(ensure_local_identity(db.pool(), installation_id, clock));
    // An unset std::function tests false and skips the step. Begin and commit failures are
    // replaced by the fixed message, while the step's own error text is passed on.
    if (seeds.diligence_templates) {
        constexpr std::string_view kPersistFailed = "尽调清单持久化失败";
        auto txn = begin_immediate_transaction(db.pool());
        if (!txn) return std::unexpected(damage(std::string(kPersistFailed)));
        if (auto seeded = seeds.diligence_templates(*txn); !seeded) return std::unexpected(damage(seeded.error()));
        if (!txn->commit()) return std::unexpected(damage(std::string(kPersistFailed)));
    }
    // This step receives the pool and not a transaction, so it runs after the templates'
    // transaction has left its scope. If it fails, the identity and the templates are already
    // committed.
    if (seeds.built_in_skills) {
        if (auto seeded = seeds.built_in_skills(db.pool(), paths, identity); !seeded)
            return std::unexpected(V5BootstrapError{Kind::SkillsBootstrap, seeded.error()});
    }
    return db;
}

}  // namespace qm::db
