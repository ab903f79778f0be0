/*
 * Remembers that a provider was verified with a certain credential revision and configuration, and
 * decides later whether that still counts. The configuration is reduced to a SHA-256 fingerprint,
 * which record_verified_activation stores with the check's receipt in one row per data space,
 * capability and provider. resolve_capability_activation asks the broker about the credential
 * first, then compares the row with the current configuration, and in one case moves the row to a
 * newer credential revision. load_v5_capability_activation sits on top: it settles provider,
 * endpoint and data space and turns the result into JSON. Having no valid activation is an empty
 * result, not an error.
 */
#include "foundation/credentials/capability_activation.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_sources.h"
#include "foundation/db/database.h"
#include "foundation/settings/box_profile.h"
#include "foundation/settings/settings_record.h"
#include "foundation/settings/settings_store.h"

namespace qm::credentials {

namespace {

// The storage classes of SQLite, as `column_type` reports them.
constexpr int kSqliteInteger = 1;
constexpr int kSqliteText = 3;
constexpr int kSqliteNull = 5;

// Keeps the database's own text in the error. Users do not see it:
// capability_activation_error_text answers this kind with a fixed sentence.
CapabilityActivationError db_failure(const db::DbError& e) { return CapabilityActivationError::database(e.text()); }

// Gives two lines whether or not there is a binding: handle H at revision 3 becomes "H\n3", no
// binding becomes a lone line feed. The number of lines in the hashed text thus stays the same.
std::string binding_lines(const std::optional<CredentialBinding>& binding) {
    return (binding ? binding->handle.text() : std::string()) + "\n" +
           (binding ? std::to_string(binding->revision) : std::string());
}

// Ends each line with a line feed, then adds the two binding lines, the last without one. Lines
// v1, pi, p and an empty model with handle H at revision 3 are hashed as "v1\npi\np\n\nH\n3".
// Stored fingerprints depend on these exact bytes, so a change to the separators or the order
// makes them differ from newly computed ones.
std::string sha256_of_lines(std::initializer_list<std::string_view> lines,
                            const std::optional<CredentialBinding>& binding) {
    std::string text;
    for (std::string_view line : lines) {
        text += line;
        text += '\n';
    }
    text += binding_lines(binding);
    return core::sha256_hex(text);
}

// Upper-case hex is refused as well, because fingerprints are compared as plain text and the same
// hash in capitals would not match.
bool is_lower_sha256(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string rfc3339(core::SystemTime t) { return core::format_rfc3339(t); }

}  // namespace

// ---------------------------------------------------------------- the record

std::string_view capability_kind_text(CapabilityKind kind) { return kind == CapabilityKind::pi ? "pi" : "ocr"; }

// These texts are what the status column holds, so renaming one makes existing rows unreadable:
// load_capability_activation reports an unknown status as corrupt.
std::string_view activation_status_text(ActivationStatus status) {
    switch (status) {
        case ActivationStatus::needs_verification: return "needs_verification";
        case ActivationStatus::verified: return "verified";
        case ActivationStatus::verification_failed: return "verification_failed";
        case ActivationStatus::reconnect_required: return "reconnect_required";
    }
    // Reached only by a value outside the enum; the answer is then a status that does not count as
    // verified.
    return "needs_verification";
}

// Whatever is not real_minimal is written as bridge_import, so a third method would need its own
// branch here and in parse_verification_method.
std::string_view verification_method_text(VerificationMethod method) {
    return method == VerificationMethod::real_minimal ? "real_minimal" : "bridge_import";
}

// Matches the exact lower-case text. An unknown one gives an empty result, leaving the caller to
// decide what that means; the row loader treats it as corrupt data.
std::optional<CapabilityKind> parse_capability_kind(std::string_view text) {
    if (text == "pi") return CapabilityKind::pi;
    if (text == "ocr") return CapabilityKind::ocr;
    return std::nullopt;
}

// Searches the statuses by the text activation_status_text gives them, so writing and reading
// cannot drift apart. A new status must be added to this list, or rows holding it are rejected on
// load.
std::optional<ActivationStatus> parse_activation_status(std::string_view text) {
    for (auto s : {ActivationStatus::needs_verification, ActivationStatus::verified,
                   ActivationStatus::verification_failed, ActivationStatus::reconnect_required}) {
        if (activation_status_text(s) == text) return s;
    }
    return std::nullopt;
}

std::optional<VerificationMethod> parse_verification_method(std::string_view text) {
    if (text == "real_minimal") return VerificationMethod::real_minimal;
    if (text == "bridge_import") return VerificationMethod::bridge_import;
    return std::nullopt;
}

// Puts a record together without checking it; blank identifiers or a malformed fingerprint are
// caught by validate_capability_activation when the record is saved. The configuration is taken by
// value so that its strings can be moved out.
CapabilityActivation CapabilityActivation::verified(std::string data_space_id, ValidatedCapabilityConfig config,
                                                    VerificationMethod method, std::string receipt_id,
                                                    core::SystemTime verified_at) {
    CapabilityActivation a;
    a.credential = std::move(config.credential);
    a.provider_id = std::move(config.provider_id);
    a.config_fingerprint = std::move(config.config_fingerprint);
    a.model_id = std::move(config.model_id);
    a.capability = config.capability;
    a.data_space_id = std::move(data_space_id);
    a.verification_receipt_id = std::move(receipt_id);
    a.verified_at = verified_at;
    a.verification_method = method;
    a.status = ActivationStatus::verified;
    return a;
}

// One fixed sentence per kind, without the detail, so it can be shown even when the detail holds
// internal text.
std::string CapabilityActivationError::display_text() const {
    switch (kind) {
        case Kind::Verification: return "能力验证失败";
        case Kind::Corrupt: return "能力激活数据损坏";
        case Kind::InvalidInput: return "能力激活输入无效";
        case Kind::Database: return "能力激活数据库失败";
        case Kind::Credential: return "凭据元数据读取失败";
    }
    return "能力激活数据库失败";
}

// Chooses how much of the detail a user sees. A failed verification shows its detail after
// redaction, since that text may carry secrets or personal data. An input error shows its detail
// unchanged, so callers must not put sensitive values in one. The other kinds show only their
// fixed sentence.
std::string capability_activation_error_text(const CapabilityActivationError& error) {
    switch (error.kind) {
        case CapabilityActivationError::Kind::Verification: return base::redact_secrets_and_personal_info(error.detail);
        case CapabilityActivationError::Kind::InvalidInput: return error.detail;
        default: return error.display_text();
    }
}

// ---------------------------------------------------------------- configuration

ValidatedCapabilityConfig capability_config_fingerprint(CapabilityKind capability, std::string_view provider_id,
                                                        const std::optional<std::string>& model_id,
                                                        const std::optional<std::string>& endpoint_descriptor,
                                                        const CredentialBinding& binding) {
    ValidatedCapabilityConfig config;
    config.credential = binding;
    config.provider_id = std::string(provider_id);
    config.model_id = model_id;
    config.capability = capability;
    const std::string_view cap = capability_kind_text(capability);
    // The leading tag keeps the two layouts apart. With an endpoint the model is left out, so
    // switching models at the same endpoint keeps the fingerprint. Without one the model is part
    // of the text, and a missing model hashes like an empty one. Handle and revision go into both,
    // so a new revision gives a new fingerprint.
    config.config_fingerprint =
        endpoint_descriptor
            ? sha256_of_lines({"quillmark-capability-v3", cap, provider_id, *endpoint_descriptor}, config.credential)
            : sha256_of_lines({"quillmark-capability-v1", cap, provider_id, model_id.value_or("")}, config.credential);
    return config;
}

bool capability_config_matches(const CapabilityActivation& stored, const ValidatedCapabilityConfig& current,
                               const std::optional<std::string>& endpoint_descriptor) {
    // Capability, provider and the whole credential binding must agree before a fingerprint is
    // looked at. A row for revision 3 does not match a request for revision 4, even with the same
    // handle.
    if (stored.capability != current.capability || stored.provider_id != current.provider_id) return false;
    if (stored.credential != current.credential) return false;
    // Without an endpoint the fingerprint is not compared at all, so a row verified with one model
    // also matches a request for another model of that provider.
    if (!endpoint_descriptor) return true;
    if (stored.config_fingerprint == current.config_fingerprint) return true;
    // Rows written while the model was still part of an endpoint's
    // fingerprint stay valid for the same endpoint.
    const std::string legacy =
        sha256_of_lines({"quillmark-capability-v2", capability_kind_text(stored.capability), stored.provider_id,
                         stored.model_id.value_or(""), *endpoint_descriptor},
                        stored.credential);
    // The older text is rebuilt with the model stored in the row, not the requested one, because
    // that is the model its fingerprint was made from. The endpoint is the current one, so a
    // changed endpoint still fails.
    return legacy == stored.config_fingerprint;
}

// ---------------------------------------------------------------- repository

ActivationResult<void> validate_capability_activation(const CapabilityActivation& a) {
    // Runs before the save takes a connection, so a rejected record leaves the database untouched.
    // Text made only of white space counts as empty.
    if (core::is_blank(a.data_space_id) || core::is_blank(a.provider_id) || core::is_blank(a.verification_receipt_id))
        return std::unexpected(CapabilityActivationError::invalid_input("activation identifiers must not be empty"));
    if (!is_lower_sha256(a.config_fingerprint))
        return std::unexpected(CapabilityActivationError::invalid_input("config fingerprint must be lowercase sha256"));
    // Only verified records may be written through this path. The other statuses can be read from
    // a row but not saved here, and resolve_capability_activation does not accept a row that has
    // one.
    if (a.status != ActivationStatus::verified)
        return std::unexpected(
            CapabilityActivationError::invalid_input("repository accepts completed activation records only"));
    return {};
}

// Reads the row for one data space, capability and provider. No row gives an empty optional; a
// failing query, a wrong column type or an unreadable value gives an error. One step is enough,
// because the upsert in save_capability_activation relies on these three columns being unique
// together.
ActivationResult<std::optional<CapabilityActivation>> load_capability_activation(const db::V5Database& pool,
                                                                                std::string_view data_space_id,
                                                                                CapabilityKind capability,
                                                                                std::string_view provider_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto st = (*conn)->prepare(
        "SELECT data_space_id, capability_id, provider_id, model_id, config_fingerprint, credential_handle, "
        "credential_revision, status, verification_method, verification_receipt_id, verified_at "
        "FROM capability_activation_state WHERE data_space_id = ? AND capability_id = ? AND provider_id = ?");
    if (!st) return std::unexpected(db_failure(st.error()));
    if (auto b = st->bind_text(1, data_space_id); !b) return std::unexpected(db_failure(b.error()));
    if (auto b = st->bind_text(2, capability_kind_text(capability)); !b) return std::unexpected(db_failure(b.error()));
    if (auto b = st->bind_text(3, provider_id); !b) return std::unexpected(db_failure(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    // The step has two layers: the outer one tells whether it failed, the inner one whether there
    // was a row.
    if (!*row) return std::optional<CapabilityActivation>{};

    // Each column must hold the type it is read as.
    for (int i : {0, 1, 2, 4, 7, 8, 9, 10}) {
        // SQLite can store a value of another type than the column declares and converts it
        // silently on reading, so the type is checked first. The numbers are positions in the
        // SELECT list above; reordering that list means changing these checks and the reads below.
        if (st->column_type(i) != kSqliteText)
            return std::unexpected(CapabilityActivationError::database(
                fmt::format("column {} of capability_activation_state is not text", st->column_name(i))));
    }
    // Model and credential handle may be NULL: a provider can be recorded without a model, and a
    // record without a credential.
    for (int i : {3, 5}) {
        if (st->column_type(i) != kSqliteText && st->column_type(i) != kSqliteNull)
            return std::unexpected(CapabilityActivationError::database(
                fmt::format("column {} of capability_activation_state is not text", st->column_name(i))));
    }
    // NULL is allowed here only together with a NULL handle; that pairing is checked further down.
    if (st->column_type(6) != kSqliteInteger && st->column_type(6) != kSqliteNull)
        return std::unexpected(
            CapabilityActivationError::database("column credential_revision of capability_activation_state is not an integer"));

    const std::string capability_text = st->column_text(1);
    const std::string status_text = st->column_text(7);
    const std::string method_text = st->column_text(8);
    const auto handle_text = st->column_optional_text(5);
    const auto revision = st->column_optional_int64(6);
    const std::string verified_text = st->column_text(10);

    CapabilityActivation a;
    auto kind = parse_capability_kind(capability_text);
    if (!kind) return std::unexpected(CapabilityActivationError::corrupt("unknown capability: " + capability_text));
    auto status = parse_activation_status(status_text);
    if (!status) return std::unexpected(CapabilityActivationError::corrupt("unknown activation status: " + status_text));
    auto method = parse_verification_method(method_text);
    if (!method) return std::unexpected(CapabilityActivationError::corrupt("unknown verification method: " + method_text));
    // Handle and revision come as a pair or not at all. The check also makes it valid to read the
    // revision below once the handle is known to be there.
    if (handle_text.has_value() != revision.has_value())
        return std::unexpected(CapabilityActivationError::corrupt("partial activation credential binding"));
    if (handle_text) {
        // Parsed again instead of trusting the column, so a damaged handle ends as corrupt data
        // and does not reach the broker.
        auto handle = CredentialHandle::parse(*handle_text);
        if (!handle) return std::unexpected(CapabilityActivationError::corrupt("invalid activation credential handle"));
        a.credential = CredentialBinding{*handle, *revision};
    }
    auto verified_at = core::parse_rfc3339(verified_text);
    if (!verified_at) return std::unexpected(CapabilityActivationError::corrupt("invalid activation timestamp"));

    a.data_space_id = st->column_text(0);
    a.capability = *kind;
    a.provider_id = st->column_text(2);
    a.model_id = st->column_optional_text(3);
    a.config_fingerprint = st->column_text(4);
    a.status = *status;
    a.verification_method = *method;
    a.verification_receipt_id = st->column_text(9);
    a.verified_at = *verified_at;
    return a;
}

// Validates the record, then inserts it or overwrites the row with the same data space, capability
// and provider. A provider thus has one current activation per capability, and the earlier receipt
// is replaced, not kept beside it.
ActivationResult<void> save_capability_activation(const db::V5Database& pool, const CapabilityActivation& a,
                                                  const core::Clock& clock) {
    QM_TRY(validate_capability_activation(a));
    const std::string now = core::now_rfc3339(clock);
    // Both stay NULL without a credential, which is the pairing the loader insists on.
    std::optional<std::string> handle;
    std::optional<int64_t> revision;
    if (a.credential) {
        handle = a.credential->handle.text();
        revision = a.credential->revision;
    }
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // The values follow the column list by position. On conflict the update leaves out created_at,
    // so a row verified again keeps its first creation time while updated_at moves on.
    auto done = (*conn)->execute(
        "INSERT INTO capability_activation_state (data_space_id, capability_id, provider_id, model_id, "
        "config_fingerprint, credential_handle, credential_revision, status, verification_method, "
        "verification_receipt_id, verified_at, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (data_space_id, capability_id, provider_id) DO UPDATE SET model_id = excluded.model_id, "
        "config_fingerprint = excluded.config_fingerprint, credential_handle = excluded.credential_handle, "
        "credential_revision = excluded.credential_revision, status = excluded.status, "
        "verification_method = excluded.verification_method, "
        "verification_receipt_id = excluded.verification_receipt_id, verified_at = excluded.verified_at, "
        "updated_at = excluded.updated_at",
        a.data_space_id, std::string(capability_kind_text(a.capability)), a.provider_id, a.model_id,
        a.config_fingerprint, handle, revision, std::string(activation_status_text(a.status)),
        std::string(verification_method_text(a.verification_method)), a.verification_receipt_id,
        rfc3339(a.verified_at), now, now);
    if (!done) return std::unexpected(db_failure(done.error()));
    return {};
}

// Returns the id only if there is exactly one data space. With none the database is not set up
// yet; with two or more there is no telling which one the activation belongs to, so the call
// refuses instead of taking the first.
std::expected<std::string, std::string> resolve_capability_activation_data_space(const db::V5Database& pool) {
    auto failed = [] { return std::unexpected(std::string("读取 v5 data_space 失败")); };
    auto conn = pool.acquire();
    if (!conn) return failed();
    auto st = (*conn)->prepare("SELECT id FROM data_spaces ORDER BY created_at, id");
    if (!st) return failed();
    std::vector<std::string> ids;
    // Reads on to the end, since a second id must be noticed, and a failure partway must not look
    // like a shorter list.
    while (true) {
        auto row = st->step();
        if (!row) return failed();
        if (!*row) break;
        ids.push_back(st->column_text(0));
    }
    if (ids.empty()) return std::unexpected(std::string("v5 data_space 尚未初始化"));
    if (ids.size() > 1) return std::unexpected(std::string("v5 data_space 不唯一，拒绝写入能力激活状态"));
    return ids.front();
}

// ---------------------------------------------------------------- resolving and recording

namespace {

// The credential when it exists at exactly that revision, is valid with its
// secret, belongs to the provider (the "pi." storage form allowed for model
// access) and is still the provider's canonical credential.
ActivationResult<std::optional<CredentialMetadata>> check_activation_credential(const CredentialBroker& broker,
                                                                               std::string_view provider_id,
                                                                               CapabilityKind capability,
                                                                               const CredentialBinding& binding) {
    // The last argument is true for OCR and false for model access; it decides whether the "pi."
    // storage form of the provider id is accepted.
    auto checked = broker.check_credential_still_canonical(binding.handle, binding.revision, provider_id,
                                                           capability == CapabilityKind::ocr);
    // An error means the check could not be carried out. A credential that fails the check comes
    // back as an empty optional, which callers treat differently.
    if (!checked) return std::unexpected(CapabilityActivationError::credential(checked.error()));
    return std::move(*checked);
}

}  // namespace

ActivationResult<std::optional<CapabilityActivation>> resolve_capability_activation(
    const db::V5Database& pool, const CredentialBroker& broker, const CapabilityActivationRequest& request,
    const ActivationWriterOpener& open_writer, const core::Clock& clock) {
    using None = std::optional<CapabilityActivation>;
    // The credential comes first: if it is gone, replaced or belongs to another provider, the
    // stored row is not read at all, however well it would match.
    auto credential = QM_TRY(check_activation_credential(broker, request.provider_id, request.capability, request.credential));
    if (!credential) return None{};
    const ValidatedCapabilityConfig current =
        capability_config_fingerprint(request.capability, request.provider_id, request.model_id,
                                      request.endpoint_descriptor, request.credential);
    auto row = QM_TRY(load_capability_activation(pool, request.data_space_id, request.capability, request.provider_id));
    // The plain case: the row is returned as stored and nothing is written. The credential's state
    // is tested here too, so a matching row does not outlive a credential that stopped being
    // valid.
    if (credential->state == CredentialState::valid && row && row->status == ActivationStatus::verified &&
        capability_config_matches(*row, current, request.endpoint_descriptor))
        return row;

    // An OAuth refresh of a Pi sign-in moves the credential to a newer
    // revision without a new check against the provider: the activation
    // follows it. Nothing else carries an activation over.
    const bool rebind = request.capability == CapabilityKind::pi && !settings::is_custom_provider_ref(request.provider_id) &&
                        !request.endpoint_descriptor && credential->kind == CredentialKind::pi_credential_bundle &&
                        credential->state == CredentialState::valid && credential->secret_present && row &&
                        row->status == ActivationStatus::verified && row->capability == request.capability &&
                        row->provider_id == request.provider_id && row->credential &&
                        row->credential->handle == request.credential.handle &&
                        row->credential->revision < request.credential.revision;
    // The stored revision must be the lower one. A row at revision 3 follows a request for 4, but
    // a row at 4 does not go back to 3. Providers with an endpoint are shut out, since a new
    // revision there has to be verified again.
    if (!rebind) return None{};
    const int64_t from = row->credential->revision;
    // Keeps the model, method and receipt of the last real check, taking the model from the row
    // and not from the request. The fingerprint is computed anew for the new revision, and
    // verified_at becomes the time of this move. The next call with the same revision then finds a
    // direct match and writes nothing.
    CapabilityActivation moved = CapabilityActivation::verified(
        request.data_space_id,
        capability_config_fingerprint(request.capability, request.provider_id, row->model_id, std::nullopt,
                                      request.credential),
        row->verification_method, row->verification_receipt_id, clock.now());
    // A caller whose pool is meant for reading can pass an opener, which is called only now that a
    // write is really due. Without one the write goes to the pool the row was read from. If either
    // fails, the caller gets the error and not the moved activation.
    if (open_writer) {
        auto writer = open_writer();
        if (!writer) return std::unexpected(CapabilityActivationError::database(writer.error()));
        QM_TRY(save_capability_activation(*writer, moved, clock));
    } else {
        QM_TRY(save_capability_activation(pool, moved, clock));
    }
    // Written after the save, so the line stands for a move that took place. It names the provider
    // and the two revisions but not the credential's handle.
    base::append_diagnostic_log_line(fmt::format("[activation] pi oauth refresh rebind provider={} from_rev={} to_rev={}",
                                                 request.provider_id, from, request.credential.revision));
    return std::optional<CapabilityActivation>(std::move(moved));
}

// One receipt kind per capability; record_verified_activation uses the same mapping to tell
// whether a receipt fits.
VerificationReceiptKind receipt_kind_for(CapabilityKind capability) {
    return capability == CapabilityKind::pi ? VerificationReceiptKind::pi_minimal : VerificationReceiptKind::ocr_minimal;
}

// Takes the time of this call as the time of verification, so the receipt should be made when the
// check has succeeded, not before it starts.
CapabilityVerificationReceipt CapabilityVerificationReceipt::fresh(CapabilityKind capability, const core::Clock& clock) {
    CapabilityVerificationReceipt r;
    r.kind = receipt_kind_for(capability);
    // The parentheses are needed: + binds tighter than ?:, so without them the id would be added
    // to the OCR prefix alone.
    r.receipt_id = (capability == CapabilityKind::pi ? "pi-minimal-" : "ocr-minimal-") + core::new_uuid_v4();
    r.verified_at = clock.now();
    return r;
}

// Stores the outcome of a real check. The caller vouches for the check by passing the receipt;
// what is tested here is that receipt, capability and credential still belong together.
ActivationResult<CapabilityActivation> record_verified_activation(const db::V5Database& pool,
                                                                  const CredentialBroker& broker,
                                                                  const VerifiedActivationInput& input,
                                                                  const core::Clock& clock) {
    // Keeps a receipt from an OCR check from activating model access, and the other way round.
    if (input.receipt.kind != receipt_kind_for(input.capability))
        return std::unexpected(CapabilityActivationError::invalid_input("verification receipt does not match capability"));
    auto credential = QM_TRY(check_activation_credential(broker, input.provider_id, input.capability, input.credential));
    // The credential can be replaced while the provider is being contacted. A check made with the
    // old revision then must not activate the new one, so this is an error here, while
    // resolve_capability_activation merely returns nothing.
    if (!credential)
        return std::unexpected(
            CapabilityActivationError::invalid_input("credential binding is not the current valid broker revision"));
    // The time comes from the receipt, not from the clock. The clock passed to the save sets only
    // created_at and updated_at.
    CapabilityActivation activation = CapabilityActivation::verified(
        input.data_space_id,
        capability_config_fingerprint(input.capability, input.provider_id, input.model_id, input.endpoint_descriptor,
                                      input.credential),
        VerificationMethod::real_minimal, input.receipt.receipt_id, input.receipt.verified_at);
    QM_TRY(save_capability_activation(pool, activation, clock));
    return activation;
}

// ---------------------------------------------------------------- freezing a run's capabilities

bool is_usable_credential_candidate(std::string_view provider_or_connector_id, std::string_view kind_name,
                                    core::SystemTime now, const CredentialMetadata& candidate) {
    // The provider id must be equal as stored, so a "pi." prefix is not stripped here. The cheap
    // comparisons come first; readiness is judged at the given time, which lets a caller use one
    // moment for a whole list of candidates.
    return candidate.provider_or_connector_id == provider_or_connector_id &&
           credential_kind_text(candidate.kind) == kind_name && credential_is_ready(candidate, now);
}

// Compares whole entries, so the same handle at another revision does not count as contained.
bool contains_credential_revision(std::span<const CredentialRevisionEntry> entries, const CredentialRevisionEntry& entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// ---------------------------------------------------------------- the front end's view

nlohmann::ordered_json capability_activation_view(const CapabilityActivation& a) {
    core::Json out = core::Json::object();
    out["capability"] = capability_kind_text(a.capability);
    // A user's own provider is shown under the one general id instead of its profile's reference.
    // load_v5_capability_activation accepts that id back and finds the profile again through the
    // credential.
    out["providerId"] = settings::is_custom_provider_ref(a.provider_id) ? std::string(settings::kCustomProviderId)
                                                                         : a.provider_id;
    // A missing model or credential is written as null, so the members are present in every view.
    out["modelId"] = a.model_id ? core::Json(*a.model_id) : core::Json(nullptr);
    out["configFingerprint"] = a.config_fingerprint;
    if (a.credential) {
        // The record holds neither state nor kind of the credential. The state is a fixed text,
        // which fits records from resolve_capability_activation, since that returns one only for a
        // credential in the valid state; the kind is left null.
        out["credential"] = core::Json{{"handle", a.credential->handle.text()},
                                       {"revision", a.credential->revision},
                                       {"state", "valid"},
                                       {"kind", nullptr}};
    } else {
        out["credential"] = nullptr;
    }
    out["status"] = activation_status_text(a.status);
    out["method"] = verification_method_text(a.verification_method);
    out["verificationReceiptId"] = a.verification_receipt_id;
    out["verifiedAt"] = rfc3339(a.verified_at);
    return out;
}

// ---------------------------------------------------------------- the command

std::expected<nlohmann::ordered_json, std::string> load_v5_capability_activation(const db::V5Database& pool,
                                                                                const CredentialBroker& broker,
                                                                                const LoadActivationArgs& args) {
    // A malformed handle ends the call here, before the broker, the settings or the database are
    // asked.
    const CredentialHandle handle = QM_TRY(parse_credential_handle(args.credential_handle));
    std::string provider_id(core::trim_unicode_whitespace(args.provider_id));
    std::optional<std::string> endpoint;
    if (args.capability == CapabilityKind::pi) {
        // The user's own provider is kept under the id of the profile its
        // credential belongs to.
        if (provider_id == settings::kCustomProviderId) {
            // A missing credential and a failed read give different messages, because only the
            // first means that the user has to set one up.
            auto metadata = broker.get_credential_metadata(handle);
            if (!metadata) return std::unexpected(credential_error_user_message(std::move(metadata.error())));
            if (!*metadata) return std::unexpected(std::string("v5 凭据不存在"));
            std::string_view owner = (*metadata)->provider_or_connector_id;
            // The owner must read "pi." followed by a custom provider reference; the 3 is the
            // length of that prefix, and testing it first makes the cut valid. The view points
            // into metadata, so the id is copied out below before metadata goes away with this
            // block.
            if (!owner.starts_with("pi.") || !settings::is_custom_provider_ref(owner.substr(3)))
                return std::unexpected(std::string("该凭据不属于自建模型通道"));
            provider_id = std::string(owner.substr(3));
        }
        // Stands outside the block above because the caller may already send the profile's
        // reference instead of the general id. Both ways end with the same provider id and
        // endpoint fingerprint.
        if (settings::is_custom_provider_ref(provider_id)) {
            // Computed from the settings as they are now, so a profile changed after its
            // verification gets another descriptor and the stored row no longer matches.
            endpoint = settings::custom_provider_config_fingerprint(provider_id,
                                                                    settings::settings_or_default(settings::load_settings()));
        }
    }
    // Several data spaces, or none, stop the command even if a fitting activation exists.
    const std::string data_space = QM_TRY(resolve_capability_activation_data_space(pool));
    CapabilityActivationRequest request;
    request.data_space_id = data_space;
    request.provider_id = provider_id;
    request.model_id = args.model_id;
    request.endpoint_descriptor = std::move(endpoint);
    request.credential = CredentialBinding{handle, args.credential_revision};
    request.capability = args.capability;
    // Although this is a load, it can write: after an OAuth refresh the resolve step saves the row
    // under the newer revision.
    auto resolved = resolve_capability_activation(pool, broker, request);
    if (!resolved) return std::unexpected(capability_activation_error_text(resolved.error()));
    // JSON null tells the front end that nothing valid is stored and a verification is due, while
    // a failure goes back as error text.
    if (!*resolved) return nlohmann::ordered_json(nullptr);
    return capability_activation_view(**resolved);
}

}  // namespace qm::credentials
