/*
 * Reads rows of credential metadata from SQLite, turns them into typed records, and shapes those
 * into views and JSON for the front end. Both reads go through query, which runs one SELECT,
 * decodes each row into plain texts and integers, and only then parses them. Keeping the two steps
 * apart separates a table of the wrong shape from a row with damaged content. The first failure
 * ends a read, so a caller gets a complete result or an error. The view and JSON functions work on
 * values alone and need no store.
 */
#include "foundation/credentials/credential_metadata.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_metadata_json.h"
#include "foundation/credentials/credential_model_json.h"
#include "foundation/db/connection.h"

namespace qm::credentials {
namespace {

CredentialError column_error(std::string message) {
    return CredentialError::database(db::DbError::other(std::move(message)));
}

// Checks the storage class before each read, because SQLite converts silently: the text "abc" read
// as an integer would give 0 instead of an error. It keeps a reference to the statement, so it
// must not outlive it.
class ColumnReader {
public:
    explicit ColumnReader(const db::Statement& st) : st_(st) {}

    CredentialResult<std::string> text(std::string_view name) const {
        const int i = QM_TRY(index(name));
        if (st_.column_type(i) != SQLITE_TEXT) return std::unexpected(wrong_type(name, "TEXT"));
        return st_.column_text(i);
    }
    CredentialResult<std::optional<std::string>> optional_text(std::string_view name) const {
        const int i = QM_TRY(index(name));
        // NULL is tested before the type check, which would otherwise reject it; here it is a
        // legal value and becomes an empty optional.
        if (st_.column_type(i) == SQLITE_NULL) return std::optional<std::string>{};
        if (st_.column_type(i) != SQLITE_TEXT) return std::unexpected(wrong_type(name, "TEXT"));
        return std::optional<std::string>{st_.column_text(i)};
    }
    CredentialResult<int64_t> integer(std::string_view name) const {
        const int i = QM_TRY(index(name));
        if (st_.column_type(i) != SQLITE_INTEGER) return std::unexpected(wrong_type(name, "INTEGER"));
        return st_.column_int64(i);
    }

private:
    // Looking the column up by name makes decoding independent of the order in the SELECT.
    CredentialResult<int> index(std::string_view name) const {
        if (auto i = st_.column_index(name)) return *i;
        return std::unexpected(column_error(fmt::format("no column found for name: {}", name)));
    }
    static CredentialError wrong_type(std::string_view name, std::string_view expected) {
        return column_error(fmt::format("column `{}` is not of storage type {}", name, expected));
    }
    const db::Statement& st_;
};

// Only the UTC instant is kept, so the offset in the stored text is lost: 11:04:05.5+08:00 becomes
// 03:04:05.5 UTC.
CredentialResult<core::SystemTime> parse_time(const std::string& text) {
    auto t = core::parse_rfc3339_detailed(text);
    if (!t) return std::unexpected(CredentialError::metadata_corrupt(t.error().message));
    return t->utc;
}

CredentialResult<std::optional<core::SystemTime>> parse_optional_time(const std::optional<std::string>& text) {
    if (!text) return std::optional<core::SystemTime>{};
    return std::optional<core::SystemTime>{QM_TRY(parse_time(*text))};
}

// The where text is pasted into the SQL, so it must be a fixed fragment with exactly one
// placeholder; the variable part goes in through key, which is bound. With first_only the loop
// stops after one row.
CredentialResult<std::vector<CredentialMetadata>> query(const CredentialMetadataStore& store, std::string_view where,
                                                        std::string_view key, bool first_only) {
    // Declared before the statement, so that the statement is destroyed first, while its
    // connection is still held.
    auto conn = QM_TRY_MAP(store.pool().acquire(), CredentialError::database);
    auto st = QM_TRY_MAP(conn->prepare(fmt::format("SELECT {} FROM credential_metadata {}",
                                                    kCredentialMetadataColumns, where)),
                         CredentialError::database);
    // SQLite numbers bound parameters from 1, not from 0.
    QM_TRY_MAP(st.bind_text(1, key), CredentialError::database);
    std::vector<CredentialMetadata> out;
    while (QM_TRY_MAP(st.step(), CredentialError::database)) {
        auto row = QM_TRY(decode_credential_metadata_row(st));
        out.push_back(QM_TRY(credential_metadata_from_row(row)));
        if (first_only) break;
    }
    return out;
}

int64_t unix_ms(core::SystemTime t) {
    // The cast cuts off what is finer than a millisecond: 45.5009 seconds count as 45500.
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The statement must stand on a row, that is, its last step must have returned true; SQLite leaves
// column reads undefined otherwise.
CredentialResult<CredentialMetadataRow> decode_credential_metadata_row(const db::Statement& statement) {
    const ColumnReader r(statement);
    CredentialMetadataRow row;
    row.handle = QM_TRY(r.text("handle"));
    row.owner_scope = QM_TRY(r.text("owner_scope"));
    row.provider_or_connector_id = QM_TRY(r.text("provider_or_connector_id"));
    row.kind = QM_TRY(r.text("kind"));
    row.revision = QM_TRY(r.integer("revision"));
    row.state = QM_TRY(r.text("state"));
    row.secret_present = QM_TRY(r.integer("secret_present"));
    row.origin = QM_TRY(r.text("origin"));
    row.verified_at = QM_TRY(r.optional_text("verified_at"));
    row.expires_at = QM_TRY(r.optional_text("expires_at"));
    row.updated_at = QM_TRY(r.text("updated_at"));
    return row;
}

// When several columns are damaged, the order of the checks decides which one is reported: the
// handle first, then scope, kind, state and origin, and the times last. The provider id and the
// revision are copied without a check.
CredentialResult<CredentialMetadata> credential_metadata_from_row(const CredentialMetadataRow& row) {
    auto handle = CredentialHandle::parse_detailed(row.handle);
    // The handle parser's error is a bare message, so it is wrapped by hand; the parsers below
    // return errors that QM_TRY can pass on directly.
    if (!handle) return std::unexpected(CredentialError::metadata_corrupt(std::move(handle.error())));
    CredentialMetadata m;
    m.handle = std::move(*handle);
    m.owner_scope = QM_TRY(parse_owner_scope(row.owner_scope));
    m.kind = QM_TRY(parse_credential_kind(row.kind));
    m.state = QM_TRY(parse_credential_state(row.state));
    m.origin = QM_TRY(parse_credential_origin(row.origin));
    m.verified_at = QM_TRY(parse_optional_time(row.verified_at));
    m.expires_at = QM_TRY(parse_optional_time(row.expires_at));
    m.updated_at = QM_TRY(parse_time(row.updated_at));
    m.provider_or_connector_id = row.provider_or_connector_id;
    m.revision = row.revision;
    // Only 1 means present; any other integer reads as no secret.
    m.secret_present = row.secret_present == 1;
    return m;
}

CredentialResult<std::optional<CredentialMetadata>> get_by_handle(const CredentialMetadataStore& store,
                                                                  const CredentialHandle& handle) {
    auto rows = QM_TRY(query(store, "WHERE handle = ?", handle.text(), true));
    // An unknown handle is a success with an empty optional, so callers must test the result and
    // then the optional.
    if (rows.empty()) return std::optional<CredentialMetadata>{};
    return std::optional<CredentialMetadata>{std::move(rows.front())};
}

CredentialResult<std::vector<CredentialMetadata>> list_by_owner_scope(const CredentialMetadataStore& store,
                                                                      const CredentialOwnerScope& scope) {
    // Scopes are matched by their text form, such as "provider:pi.deepseek", so owner_scope_text
    // must spell a scope just as the stored rows do.
    return query(store, "WHERE owner_scope = ? ORDER BY handle", owner_scope_text(scope), false);
}

std::string_view courier_credential_status(const std::optional<std::string>& customer,
                                           const std::optional<CredentialMetadata>& metadata) {
    // These checks come before the state, so a valid state without a stored secret still answers
    // "missing". A customer of nothing but whitespace counts as none. The order also guards the
    // dereference of metadata.
    if (!customer || core::trim_unicode_whitespace(*customer).empty() || !metadata || !metadata->secret_present)
        return "missing";
    switch (metadata->state) {
        case CredentialState::valid: return "valid";
        case CredentialState::unverified: return "saved_unverified";
        // Takes in revoked, expired and unreadable, and also the missing state when a secret is
        // nevertheless marked present.
        default: return "reconnect_required";
    }
}

std::string credential_time_text(core::SystemTime t) { return core::format_rfc3339(t); }

// Leaves verification empty; a caller that has such a result sets it on the view afterwards.
CredentialMetadataView credential_metadata_view(const CredentialMetadata& m) {
    CredentialMetadataView v;
    v.handle = m.handle.text();
    v.revision = m.revision;
    v.state = std::string(credential_state_text(m.state));
    v.secret_present = m.secret_present;
    v.provider_or_connector_id = m.provider_or_connector_id;
    v.kind = std::string(credential_kind_text(m.kind));
    v.owner_scope = m.owner_scope;
    v.origin = std::string(credential_origin_text(m.origin));
    v.created_at_ms = unix_ms(m.updated_at);
    v.updated_at_ms = v.created_at_ms;
    if (m.verified_at) v.verified_at = credential_time_text(*m.verified_at);
    if (m.expires_at) v.expires_at = credential_time_text(*m.expires_at);
    return v;
}

// Keys appear in the output in the order they are assigned here. An absent time is written as
// null, so its key is there in either case, while an absent verification leaves no key at all.
core::Json credential_metadata_view_json(const CredentialMetadataView& v) {
    core::Json out = core::Json::object();
    out["handle"] = v.handle;
    out["revision"] = v.revision;
    out["state"] = v.state;
    out["secret_present"] = v.secret_present;
    out["provider_or_connector_id"] = v.provider_or_connector_id;
    out["kind"] = v.kind;
    core::JsonCodec<CredentialOwnerScope>::encode(v.owner_scope, out["owner_scope"]);
    out["origin"] = v.origin;
    out["created_at_ms"] = v.created_at_ms;
    out["updated_at_ms"] = v.updated_at_ms;
    out["verified_at"] = v.verified_at ? core::Json(*v.verified_at) : core::Json(nullptr);
    out["expires_at"] = v.expires_at ? core::Json(*v.expires_at) : core::Json(nullptr);
    if (v.verification) out["verification"] = *v.verification;
    return out;
}

core::Json credential_metadata_views_json(const std::vector<CredentialMetadataView>& views) {
    // Created as an array so that no views give [] and not null.
    core::Json out = core::Json::array();
    for (const auto& v : views) out.push_back(credential_metadata_view_json(v));
    return out;
}

core::Json kuaidi100_config_view_json(const Kuaidi100ConfigView& view) {
    core::Json out = core::Json::object();
    out["customer"] = view.customer ? core::Json(*view.customer) : core::Json(nullptr);
    out["credential"] = view.credential ? credential_metadata_view_json(*view.credential) : core::Json(nullptr);
    // The state is copied, not derived from the two fields above, so whoever fills the view must
    // keep them consistent, for instance with courier_credential_status.
    out["state"] = view.state;
    return out;
}

// Has no customer key, unlike the kuaidi100 view; an absent credential is still written as null.
core::Json juhe_express_config_view_json(const JuheExpressConfigView& view) {
    core::Json out = core::Json::object();
    out["credential"] = view.credential ? credential_metadata_view_json(*view.credential) : core::Json(nullptr);
    out["state"] = view.state;
    return out;
}

}  // namespace qm::credentials
