// The continuation queue: a follow-up or resumption sealed under the
// credential vault's master key until the session it continues takes it
// up, claimed once and marked applied.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_store/agent_store.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::agent_store {

struct ContinuationError {
    enum class Kind { Database, Serialization, InputInvalid, EncryptionFailed, ClaimLost, MasterKeyUnavailable };
    Kind kind = Kind::Database;
    std::string detail;
    std::string text() const;
};

struct ContinuationContext {
    db::Pool* pool = nullptr;
    std::array<uint8_t, 32> key{};
    std::string reference_time;  // RFC 3339, when the context was prepared
};
// Reads the local master key of the credential vault at `master_key_path`,
// made first (as the vault makes it) when no credential was saved yet.
std::expected<ContinuationContext, ContinuationError> prepare_continuation_context(
    db::Pool& pool, const std::filesystem::path& master_key_path);

enum class ContinuationKind { follow_up, resume };

struct ClaimedContinuation {
    std::string id;
    ContinuationKind kind = ContinuationKind::follow_up;
    std::string claim_token;
    int64_t claim_revision = 0;
    std::string requested_run_id, session_id;
    int64_t expected_session_revision = 0, expected_next_run_epoch = 0;
    std::string validated_envelope_ref;
    std::string content;
};

std::expected<std::string, ContinuationError> enqueue_continuation(
    const ContinuationContext& ctx, const AgentRunEnvelope& validated_envelope, std::string_view body,
    std::optional<std::string> task_id, int64_t expected_session_revision, int64_t expected_next_run_epoch,
    ContinuationKind kind);
std::expected<ClaimedContinuation, ContinuationError> claim_continuation(const ContinuationContext& ctx,
                                                                         std::string_view id);
// Marks a claimed entry applied; false when the claim was taken over.
db::DbResult<bool> mark_continuation_applied(db::Connection& conn, const ClaimedContinuation& claim);

}  // namespace qm::agent_store
