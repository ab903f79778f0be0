// Documents from the phone: a new document in the chat's workspace, a new
// version of one, or one saved version read back. Every task that completes
// does so in one write transaction that first claims the chat's write grant,
// so a grant revoked or expired meanwhile stops the task and nothing of it is
// kept. The phone sees only opaque references.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "channels/feishu_bot/governed_reservation.h"
#include "channels/feishu_bot/scope.h"

namespace qm::feishu_bot {

// The id of the document a creating task makes: a UUID (version and variant
// bits set) from the SHA-256 of "quillmark:remote-document:" and the task id,
// so a task run again names the same document.
std::string remote_document_id(std::string_view task_id);

// Runs a running document task and closes it 'completed' with its result;
// a completed task gives its stored row back once its stored result is
// proved to be its command's (nothing is written; a refusal leaves it as it
// is). Errors leave a running task to the caller to fail.
BindingResult<RemoteTask> execute_governed_document_task(const db::V5Database& database, const RemoteTask& task);

bool is_document_task_kind(std::string_view kind);
// Whether the task's chat still leads to a live user workspace inside the
// frozen scope (ScopeViolation otherwise).
BindingResult<void> check_remote_document_task_scope(const db::V5Database& database, const RemoteTask& task,
                                                     const RemoteChannelBinding& binding,
                                                     const RemoteScopeSnapshot& snapshot);

// A stored document task result, read strictly: a JSON object tagged by
// "result" with exactly the members of its kind, texts as strings and
// numbers as 64-bit integers; nothing otherwise.
std::optional<core::Json> decode_remote_document_task_result(std::string_view text);

}  // namespace qm::feishu_bot
