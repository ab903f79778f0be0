// What the loop needs of the store: committing the runtime's compactions to
// the host projection, and authorizing sub-agent delegations.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "models/agent_protocol/messages.h"
#include "agent/agent_run/agent_run.h"

namespace qm::agent_run {

// Declares the two interfaces through which a run reaches the store, with the plain values they
// exchange. A compaction goes one way, as a commit that succeeds or returns an AgentLlmError. A
// delegation takes two calls: authorize_delegation turns the parent's identity and a request into
// the child's ids, and complete_delegation later takes the parent and child run ids with the
// outcome.
struct CompactionCommit {
    std::string compaction_event_id, summary;
    std::uint64_t folded_through_revision = 0;
};
class HostProjectionCommitter {
 public:
    virtual ~HostProjectionCommitter() = default;
    virtual std::expected<void, AgentLlmError> commit_compaction(const CompactionCommit& commit) = 0;
};

struct DelegationError {
    enum class Kind { Database, Serialization, InvalidRequest, ParentNotFound, ExpandsParent, RuntimeValidation };
    // An error built without a kind reads as an invalid request.
    Kind kind = Kind::InvalidRequest;
    std::string detail;
    std::string text() const;
};
struct AuthorizedChild {
    std::string parent_run_id, child_run_id, child_task_id, child_session_id, capability_snapshot_id;
};
struct RunIdentity {
    std::string run_id, session_id, capability_snapshot_id;
    std::uint64_t run_epoch = 0, session_revision = 0;
};
// The store's side of sub-agent delegation.
class DelegationAuthority {
 public:
    virtual ~DelegationAuthority() = default;
    virtual std::expected<AuthorizedChild, DelegationError> authorize_delegation(
        const RunIdentity& parent, const ap::msg::DelegationRequest& request) = 0;
    // The child's outcome goes in as `success`; a failure of this call itself comes back as a
    // DelegationError.
    virtual std::expected<void, DelegationError> complete_delegation(std::string_view parent_run_id,
                                                                     std::string_view child_run_id, bool success) = 0;
};

}  // namespace qm::agent_run
