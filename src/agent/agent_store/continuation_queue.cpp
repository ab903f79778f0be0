// The continuation queue: a durable request to open the next run of a
// session. The body is kept only as ciphertext under the local master key;
// one claimer at a time holds an entry, by compare-and-set on its token and
// revision, also across a restart.
#include <sodium.h>

#include "agent/agent_store/continuation_queue.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/store_internal.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/credentials/master_key.h"

namespace qm::agent_store {

using Kind = ContinuationError::Kind;

// The kinds that carry no detail have a fixed text. The final return covers a value outside the
// enumerators.
std::string ContinuationError::text() const {
    switch (kind) {
        case Kind::Database: return "continuation database error:" + detail;
        case Kind::Serialization: return "continuation serialization error:" + detail;
        case Kind::InputInvalid: return "continuation input invalid:" + detail;
        case Kind::EncryptionFailed: return "continuation encryption failed";
        case Kind::ClaimLost: return "continuation claim lost";
        case Kind::MasterKeyUnavailable: return "continuation master key unavailable:" + detail;
    }
    return detail;
}

namespace {

// 31 bytes, the same at every seal and open.
constexpr std::string_view kLabel = "quillmark.continuation-queue.v1";
// The label is part of the authenticated data, so changing a single byte makes entries already in
// the queue impossible to open. The assertion catches a change of length.
static_assert(kLabel.size() == 31);
constexpr std::string_view kCipher = "xchacha20poly1305-v1";

ContinuationError dberr(const db::DbError& e) { return {Kind::Database, e.text()}; }
ContinuationError encryption_failed() { return {Kind::EncryptionFailed, {}}; }

// Binds a sealed body to its session, run and envelope. The zero bytes keep the fields apart:
// without them session "ab" with run "c" would give the same bytes as "a" with "bc". The claimer
// rebuilds this from the row, so the order and separators must match on both sides.
std::string associated_data(std::string_view session_id, std::string_view run_id, std::string_view envelope_ref) {
    std::string ad(kLabel);
    ad += '\0';
    ad += session_id;
    ad += '\0';
    ad += run_id;
    ad += '\0';
    ad += envelope_ref;
    return ad;
}

// The operation works on a copy of the key that is wiped whatever happens.
struct KeyCopy {
    explicit KeyCopy(const std::array<uint8_t, 32>& k) : bytes(k) {}
    // sodium_memzero is not optimised away, as a plain memset on a dying object may be.
    ~KeyCopy() { sodium_memzero(bytes.data(), bytes.size()); }
    std::array<uint8_t, 32> bytes;
};

}  // namespace

// Depends on the exact JSON text, so a change in how envelopes are serialised gives the same
// envelope a different reference.
std::string envelope_fingerprint(const AgentRunEnvelope& envelope) {
    return core::sha256_hex(run_envelope_to_json(envelope));
}

// Makes the key if needed, then loads it; loading first would fail where no key exists yet. The
// context keeps a plain pointer to the pool, so the pool must outlive it.
std::expected<ContinuationContext, ContinuationError> prepare_continuation_context(
    db::Pool& pool, const std::filesystem::path& master_key_path) {
    // The vault makes its key on the first saved credential; a follow-up
    // sent before any credential was saved must not be refused for that.
    if (auto made = credentials::ensure_master_key(master_key_path); !made)
        return std::unexpected(ContinuationError{Kind::MasterKeyUnavailable, made.error().text()});
    auto key = credentials::load_master_key(master_key_path);
    if (!key) return std::unexpected(ContinuationError{Kind::MasterKeyUnavailable, key.error().text()});
    ContinuationContext ctx;
    ctx.pool = &pool;
    ctx.key = key->bytes();
    // Marks the line between old and current claims: claim_continuation may take over an entry
    // claimed before this moment. A context kept for long leaves later claims alone, while a
    // freshly prepared one can take them over.
    ctx.reference_time = detail::now();
    return ctx;
}

// Validates, seals the body, then inserts one queued row and returns its id. The plaintext is not
// stored, just its hash beside the ciphertext.
std::expected<std::string, ContinuationError> enqueue_continuation(
    const ContinuationContext& ctx, const AgentRunEnvelope& envelope, std::string_view body,
    std::optional<std::string> task_id, int64_t expected_session_revision, int64_t expected_next_run_epoch,
    ContinuationKind kind) {
    // Epochs count from 1 and revisions from 0 here, so revision 0 with epoch 1 passes while epoch
    // 0 is refused. A body of nothing but blanks is refused too.
    if (expected_next_run_epoch <= 0 || expected_session_revision < 0 || detail::blank(body) ||
        detail::blank(envelope.session_id))
        return std::unexpected(ContinuationError{Kind::InputInvalid, "正文、session revision 或 next epoch 无效"});
    if (detail::blank(envelope.run_id))
        return std::unexpected(ContinuationError{Kind::InputInvalid, "validated envelope 缺少 run id"});
    const std::string envelope_ref = envelope_fingerprint(envelope);
    Json content = Json::object();
    // The trimmed body is wrapped in an object, so "  x  " is sealed as {"content":"x"}. The
    // claimer looks for this same key.
    content["content"] = std::string(core::trim_unicode_whitespace(body));
    auto plaintext = detail::dump_strict(content);
    if (!plaintext) return std::unexpected(ContinuationError{Kind::Serialization, plaintext.error()});
    // Taken before sealing because the plaintext is wiped further down.
    const std::string body_sha256 = core::sha256_hex(*plaintext);

    // A fresh random nonce for each entry; reusing one under the same key would break the cipher's
    // secrecy. XChaCha20's 24 bytes make a random collision negligible.
    std::vector<uint8_t> nonce(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    core::fill_random(nonce.data(), nonce.size());
    const std::string ad = associated_data(envelope.session_id, envelope.run_id, envelope_ref);
    // The tag adds 16 bytes, so the 15 bytes of {"content":"x"} need 31.
    std::vector<uint8_t> sealed(plaintext->size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long sealed_len = 0;
    {
        KeyCopy key(ctx.key);
        // sodium_init returns 1 when the library is already initialised, so just a negative value
        // is a failure.
        if (sodium_init() < 0 ||
            crypto_aead_xchacha20poly1305_ietf_encrypt(
                sealed.data(), &sealed_len, reinterpret_cast<const unsigned char*>(plaintext->data()), plaintext->size(),
                reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce.data(),
                key.bytes.data()) != 0)
            return std::unexpected(encryption_failed());
    }
    sealed.resize(sealed_len);
    sodium_memzero(plaintext->data(), plaintext->size());

    const std::string id = core::new_uuid_v4();
    const std::string ts = detail::now();
    auto conn = ctx.pool->acquire();
    if (!conn) return std::unexpected(dberr(conn.error()));
    // Entries start at claim revision 0, and the first claim makes it 1. The expected revision and
    // epoch are stored as given, without comparing them with the session here.
    auto inserted = (*conn)->execute(
        "INSERT INTO agent_continuation_queue (id, data_space_id, session_id, task_id, kind, requested_run_id, "
        "validated_envelope_ref, expected_session_revision, expected_next_run_epoch, cipher, nonce, encrypted_body, "
        "body_sha256, state, claim_revision, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 'queued', 0, ?14, ?14)",
        id, envelope_data_space(envelope), envelope.session_id, task_id,
        std::string_view(kind == ContinuationKind::resume ? "resume" : "follow_up"), envelope.run_id, envelope_ref,
        expected_session_revision, expected_next_run_epoch, kCipher, nonce, sealed, body_sha256, ts);
    if (!inserted) return std::unexpected(dberr(inserted.error()));
    return id;
}

// Takes the entry first and opens it afterwards. If decryption or parsing then fails, the row
// stays claimed, and a context with a later reference time is needed to claim it again.
std::expected<ClaimedContinuation, ContinuationError> claim_continuation(const ContinuationContext& ctx,
                                                                         std::string_view id) {
    const std::string token = core::new_uuid_v4();
    auto conn = ctx.pool->acquire();
    if (!conn) return std::unexpected(dberr(conn.error()));
    // One statement both tests and takes the entry, so two claimers cannot both win the same
    // state. A claimed row qualifies when claimed_at is strictly earlier than the reference time;
    // equal times lose. The times are compared as text, so both must be written in the same format
    // for that to follow time order. Raising claim_revision and replacing the token invalidates
    // the previous holder's claim.
    auto stmt = (*conn)->prepare(
        "UPDATE agent_continuation_queue SET state = 'claimed', claim_token = ?1, claim_revision = claim_revision + 1, "
        "claimed_at = ?2, updated_at = ?2 "
        "WHERE id = ?3 AND (state = 'queued' OR (state = 'claimed' AND claimed_at < ?4)) "
        "RETURNING id, kind, claim_token, claim_revision, requested_run_id, session_id, expected_session_revision, "
        "expected_next_run_epoch, validated_envelope_ref, nonce, encrypted_body, body_sha256");
    if (!stmt) return std::unexpected(dberr(stmt.error()));
    const std::string ts = detail::now();
    for (auto bound : {stmt->bind(1, token), stmt->bind(2, ts), stmt->bind(3, id), stmt->bind(4, ctx.reference_time)})
        if (!bound) return std::unexpected(dberr(bound.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(dberr(row.error()));
    // No row means an unknown id, an applied entry, or a claim that is not older than the
    // reference time; the caller cannot tell these apart.
    if (!*row) return std::unexpected(ContinuationError{Kind::ClaimLost, {}});
    ClaimedContinuation c;
    c.id = stmt->column_text(0);
    const std::string kind = stmt->column_text(1);
    c.claim_token = stmt->column_text(2);
    c.claim_revision = stmt->column_int64(3);
    c.requested_run_id = stmt->column_text(4);
    c.session_id = stmt->column_text(5);
    c.expected_session_revision = stmt->column_int64(6);
    c.expected_next_run_epoch = stmt->column_int64(7);
    c.validated_envelope_ref = stmt->column_text(8);
    const std::vector<uint8_t> nonce = stmt->column_blob(9);
    const std::vector<uint8_t> sealed = stmt->column_blob(10);
    const std::string body_sha256 = stmt->column_text(11);
    // Runs the statement to its end so that the update completes. The columns were copied out
    // above because a further step ends the current row.
    if (auto done = stmt->step(); !done) return std::unexpected(dberr(done.error()));
    stmt->reset();
    conn->release();

    // Needed before the sizes are used: a one-byte body minus the 16-byte tag would wrap to a huge
    // unsigned length, and the decrypt call reads a full nonce without being told its size.
    if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES ||
        sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES)
        return std::unexpected(encryption_failed());
    // Built from the row's own columns, so a body copied under another session, run or envelope
    // reference fails authentication.
    const std::string ad = associated_data(c.session_id, c.requested_run_id, c.validated_envelope_ref);
    std::string plaintext(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long plain_len = 0;
    {
        KeyCopy key(ctx.key);
        if (sodium_init() < 0 ||
            crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plaintext.data()), &plain_len,
                                                       nullptr, sealed.data(), sealed.size(),
                                                       reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                                       nonce.data(), key.bytes.data()) != 0)
            return std::unexpected(encryption_failed());
    }
    plaintext.resize(plain_len);
    if (core::sha256_hex(plaintext) != body_sha256) return std::unexpected(encryption_failed());
    auto parsed = core::parse_json(plaintext);
    // Wiped once parsing is done and before the checks that can return early; from here on the
    // code reads the parsed value.
    sodium_memzero(plaintext.data(), plaintext.size());
    if (!parsed) return std::unexpected(ContinuationError{Kind::Serialization, parsed.error().text()});
    if (!parsed->is_object()) return std::unexpected(ContinuationError{Kind::Serialization, "invalid type: expected struct ContinuationBody"});
    auto content = parsed->find("content");
    if (content == parsed->end()) return std::unexpected(ContinuationError{Kind::Serialization, "missing field `content`"});
    if (!content->is_string()) return std::unexpected(ContinuationError{Kind::Serialization, "invalid type: `content` is not a string"});
    c.content = content->get<std::string>();
    // Any other stored text is an error, reported after the row has already been claimed.
    if (kind == "follow_up") c.kind = ContinuationKind::follow_up;
    else if (kind == "resume") c.kind = ContinuationKind::resume;
    else return std::unexpected(ContinuationError{Kind::InputInvalid, "continuation kind 已损坏"});
    return c;
}

// Succeeds for the holder of the current claim alone. If another claimer took over, token and
// revision no longer match; if the entry is already applied, the state does not. Both give false,
// while a database failure is an error. It runs on the caller's connection, so it can join the
// caller's transaction.
db::DbResult<bool> mark_continuation_applied(db::Connection& conn, const ClaimedContinuation& claim) {
    const std::string ts = detail::now();
    const int64_t changed = QM_TRY(conn.execute(
        "UPDATE agent_continuation_queue SET state = 'applied', applied_at = ?1, updated_at = ?1 "
        "WHERE id = ?2 AND state = 'claimed' AND claim_token = ?3 AND claim_revision = ?4",
        ts, claim.id, claim.claim_token, claim.claim_revision));
    return changed == 1;
}

}  // namespace qm::agent_store
