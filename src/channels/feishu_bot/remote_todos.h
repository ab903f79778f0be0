// Case to-dos changed from the phone: every create, completion, new due date
// or cancellation is one governed write on the case (the case revision moves
// by compare-and-set from the one the phone last saw), committed together
// with the Feishu event in remote_event_ledger and the receipt stored there,
// so a message Feishu delivers again is answered with the first receipt and
// nothing is written twice. To-dos are named to the phone only by opaque
// references.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "channels/feishu_bot/remote_reads.h"

namespace qm::feishu_bot {

// Told the case whose to-dos a committed write changed (the open pages read
// them again); empty: nobody listens.
using TodoChangeNotice = std::function<void(const std::string& case_id)>;

struct TodoMutationReceipt {
    std::string todo_ref;  // issued afresh for every answer
    std::string title;
    std::string status;
    std::optional<std::string> due_date;
    std::int64_t base_revision = 0;
    std::int64_t result_revision = 0;
    std::string committed_at;
    friend bool operator==(const TodoMutationReceipt&, const TodoMutationReceipt&) = default;
};

// None stays none; a text is trimmed and must read as a "%Y-%m-%d" date
// (white space before each number, nothing after the day). The trimmed text
// is kept as typed, never reformatted. InvalidInput otherwise.
BindingResult<std::optional<std::string>> parse_remote_due_date(const std::optional<std::string>& text);

// The lower-case SHA-256 of the compact JSON array of the request's parts.
BindingResult<std::string> remote_todo_fingerprint(const core::Json& parts);

// A new open to-do on the case the reference names; needs "todo.write".
BindingResult<TodoMutationReceipt> create_remote_todo(const db::V5Database& database, const RemoteAuthority& authority,
                                                      std::string_view event_id, std::string_view case_ref,
                                                      std::string_view title,
                                                      const std::optional<std::string>& due_date,
                                                      std::int64_t expected_revision,
                                                      const TodoChangeNotice& changed = {});

// "complete", "reschedule" (a new due date, none clears it) or "delete"
// (cancelled) on an open to-do, under the capability the caller names.
BindingResult<TodoMutationReceipt> change_remote_todo(const db::V5Database& database, const RemoteAuthority& authority,
                                                      std::string_view event_id, std::string_view todo_ref,
                                                      const std::optional<std::string>& due_date,
                                                      std::int64_t expected_revision, std::string_view action,
                                                      std::string_view capability, const TodoChangeNotice& changed = {});

// The stored receipt of this event when it was processed before with the
// same content; RevisionConflict when the event carried other content.
BindingResult<std::optional<TodoMutationReceipt>> replay_remote_todo_change(
    const db::V5Database& database, const RemoteAuthority& authority, std::string_view event_id,
    std::string_view action, std::string_view todo_ref, const std::optional<std::string>& due_date,
    std::string_view capability);

}  // namespace qm::feishu_bot
