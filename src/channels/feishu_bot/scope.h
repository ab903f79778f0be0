// What a channel binding may reach from the phone, frozen at one moment: a
// row of remote_scope_snapshots whose id is the SHA-256 of its own content,
// so a row whose columns were changed afterwards no longer loads. Also the
// desktop-confirmed write grant that makes a selected scope usable for the
// bot's commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/base/coded_error.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "channels/feishu_bot/bindings.h"

namespace qm::feishu_bot {

// The sixteen capabilities of the remote bridge, in byte order.
const std::vector<std::string>& governed_capabilities();

struct AllActiveScope {
    std::vector<std::string> capabilities;
};
struct SelectedScope {
    std::vector<std::string> case_ids;
    std::vector<std::string> workspace_ids;
    std::vector<std::string> capabilities;
};
using RemoteScopeRequest = std::variant<AllActiveScope, SelectedScope>;

struct RemoteScopeProvenance {
    std::string provider_provenance;
    std::string model_provenance;
    std::string runtime_provenance;
    std::int64_t paid_limit = 0;
    std::int64_t ttl_hours = 12;
};

struct RemoteScopeSnapshot {
    std::string snapshot_id;
    std::string binding_id;
    std::int64_t binding_revision = 0;
    std::string data_space_id;
    std::string scope_kind;
    std::vector<std::string> case_ids;
    std::vector<std::string> workspace_ids;
    std::vector<std::string> capabilities;
    std::string expires_at;
};

// The lower-case SHA-256 of the compact digest document of a snapshot.
std::string scope_snapshot_digest(std::string_view binding_id, std::int64_t binding_revision,
                                  std::string_view data_space_id, std::string_view scope_kind,
                                  const std::vector<std::string>& case_ids,
                                  const std::vector<std::string>& workspace_ids,
                                  const std::vector<std::string>& capabilities,
                                  const std::optional<RemoteScopeProvenance>& provenance, std::string_view expires_at);

// Selected cases and workspaces must be live rows of the binding's data
// space (ScopeViolation otherwise). Without provenance the scope lives 12 hours.
BindingResult<RemoteScopeSnapshot> create_remote_scope_snapshot(
    const db::V5Database& database, const RemoteChannelBinding& binding, const RemoteScopeRequest& request,
    const std::optional<RemoteScopeProvenance>& provenance = std::nullopt,
    const core::Clock& clock = core::system_clock_instance());
BindingResult<RemoteScopeSnapshot> freeze_remote_scope_for_binding(const db::V5Database& database,
                                                                   std::string_view binding_id,
                                                                   const RemoteScopeRequest& request);
// Re-verified against its own id; expired ones refused unless allowed.
BindingResult<RemoteScopeSnapshot> load_remote_scope_snapshot(const db::V5Database& database,
                                                              std::string_view snapshot_id, bool allow_expired,
                                                              const core::Clock& clock = core::system_clock_instance());
// The same on the caller's connection, for reads inside its transaction.
BindingResult<RemoteScopeSnapshot> load_remote_scope_snapshot(db::Connection& conn, std::string_view snapshot_id,
                                                              bool allow_expired,
                                                              const core::Clock& clock = core::system_clock_instance());
// The authority a remote action carries, checked: the binding active at that
// revision, the snapshot its own and still valid, the capability in it.
BindingResult<std::pair<RemoteChannelBinding, RemoteScopeSnapshot>> load_active_remote_scope(
    const db::V5Database& database, std::string_view binding_id, std::int64_t binding_revision,
    std::string_view snapshot_id, std::string_view capability);
bool remote_scope_allows_case(const RemoteScopeSnapshot& snapshot, std::string_view case_id);

// The binding's write grant in force.
struct ActiveWriteGrant {
    std::string binding_id;
    std::string scope_snapshot_id;
    std::int64_t binding_revision = 0;
};
// ScopeViolation when no enabled, unexpired, consistent grant exists.
BindingResult<ActiveWriteGrant> load_active_write_grant(const db::V5Database& database, std::string_view binding_id);
BindingResult<ActiveWriteGrant> load_active_write_grant(db::Connection& conn, std::string_view binding_id);

// The sealed skill set of the snapshot's enabled, unexpired grant, still
// matching the digest confirmed with it; ScopeViolation otherwise.
BindingResult<std::string> load_scope_write_grant(const db::V5Database& database, std::string_view binding_id,
                                                  std::int64_t binding_revision, std::string_view scope_snapshot_id);
// A skill the phone may run under the snapshot's grant: listed by the grant
// with the very revision and content its sealed skill set holds.
struct GrantedRemoteSkill {
    std::string skill_set_snapshot_id;
    std::string name, revision_id, content_sha256;
};
// InvalidInput for a malformed name, ScopeViolation for a skill not granted.
BindingResult<GrantedRemoteSkill> load_scope_skill_grant(const db::V5Database& database, std::string_view binding_id,
                                                         std::int64_t binding_revision,
                                                         std::string_view scope_snapshot_id,
                                                         std::string_view skill_name);
BindingResult<GrantedRemoteSkill> load_scope_skill_grant(db::Connection& conn, std::string_view binding_id,
                                                         std::int64_t binding_revision,
                                                         std::string_view scope_snapshot_id,
                                                         std::string_view skill_name);

}  // namespace qm::feishu_bot

namespace qm::feishu_bot {

// The provider, model and runtime current at the confirmation.
struct RemoteProvenance {
    std::string provider_provenance;
    std::string model_provenance;
    std::string runtime_provenance;
};

// The provider and model the assistant runs on, as its verification
// accepted them.
struct AcceptedRemoteProvider {
    std::string provider_id;
    std::string model_id;
    std::string credential_handle;
    std::int64_t credential_revision = 0;
    std::optional<std::string> custom_endpoint;  // the custom provider's endpoint, for it alone
};
// label + "@sha256:" + the SHA-256 of the bytes in lower-case hexadecimal.
std::string provenance_label(std::string_view label, std::string_view bytes);
// The three texts a write grant freezes: provider, model and runtime, each
// the label of its compact JSON; `runtime` is the runtime's own provenance
// record with its members in their declared order.
RemoteProvenance compute_remote_provenance(const AcceptedRemoteProvider& provider, const core::Json& runtime);

struct FeishuWriteGrantSelection {
    std::vector<std::string> case_ids;
    std::vector<std::string> workspace_ids;
    std::vector<std::string> allowed_skill_names;
    std::int64_t paid_limit = 0;
    std::string ttl;  // "24h", "7d" or "30d"
};

// The desk's choice with its confirmation of all controlled write
// capabilities: an object of exactly the keys caseIds, workspaceIds,
// allowedSkillNames, paidLimit, confirmAllCapabilities and ttl, or the same
// six values as an array in that order. The ttl is "24h", "7d" or "30d", as
// the text or as an object with that text as its only key. Anything else is
// none.
struct DecodedWriteGrantSelection {
    FeishuWriteGrantSelection selection;
    bool confirm_all = false;
};
std::optional<DecodedWriteGrantSelection> decode_write_grant_selection(const core::Json& input);

struct FeishuWriteGrantStatus {
    bool enabled = false;
    std::optional<std::string> confirmed_at;
    std::optional<std::string> expires_at;
    std::int64_t selected_case_count = 0;
    std::int64_t selected_workspace_count = 0;
    std::int64_t allowed_skill_count = 0;
    std::int64_t paid_limit = 0;
};
core::Json feishu_write_grant_status_json(const FeishuWriteGrantStatus& status);

inline constexpr std::string_view kMobileAssistantWorkspaceTitle = "飞书手机助理";
// Shown when no verified model and agent runtime can run the phone's work.
inline constexpr std::string_view kEngineUnavailableText = workbench::kRemoteEngineUnavailableText;
// The codes of a failed provenance read: no engine can run the phone's work,
// or the provenance could not be read for another reason (its text says why).
inline constexpr std::string_view kEngineUnavailableCode = "remote_engine_unavailable";
inline constexpr std::string_view kProvenanceUnreadableCode = "remote_provenance_unreadable";
inline base::CodedError engine_unavailable_failure() {
    return base::new_coded_error(kEngineUnavailableCode, kEngineUnavailableText);
}
// The oldest live standalone user workspace of that title, if any.
BindingResult<std::optional<std::string>> find_mobile_assistant_workspace(const db::V5Database& database,
                                                                         std::string_view data_space_id);

// The lawyer's confirmation on the desktop: the selection (with the mobile
// assistant workspace) frozen with every governed capability, the named
// skills and the provenance, replacing the binding's previous grant in one
// transaction. InvalidInput for a paid limit other than 0 or an empty
// selection.
BindingResult<FeishuWriteGrantStatus> confirm_write_grant(const db::V5Database& database,
                                                          const RemoteChannelBinding& binding,
                                                          FeishuWriteGrantSelection selection,
                                                          const RemoteProvenance& provenance);
BindingResult<FeishuWriteGrantStatus> load_write_grant_status(const db::V5Database& database,
                                                              const RemoteChannelBinding& binding);
// The binding's enabled grant at its revision disabled (RevisionConflict
// when there is none or the binding is no longer active), with its open
// remote tasks and undelivered files failed "remote_scope_rejected".
BindingResult<void> revoke_write_grants(const db::V5Database& database, const RemoteChannelBinding& binding);

// What the lawyer may pick for a grant: live cases, live standalone
// workspaces and usable instruction skills, and the current grant.
struct WriteGrantChoice {
    std::string id;
    std::string label;
};
struct FeishuWriteGrantSetup {
    std::vector<WriteGrantChoice> cases;
    std::vector<WriteGrantChoice> workspaces;
    std::vector<WriteGrantChoice> skills;
    FeishuWriteGrantStatus status;
};
BindingResult<FeishuWriteGrantSetup> load_write_grant_setup(const db::V5Database& database,
                                                            const RemoteChannelBinding& binding);
core::Json feishu_write_grant_setup_json(const FeishuWriteGrantSetup& setup);

}  // namespace qm::feishu_bot
