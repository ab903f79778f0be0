// The journal of what publishing sends to a team Base: every record update,
// attachment column creation and upload is written here before it is sent.
// An open row ('pending' or 'unknown') admits only reading back, never a
// second send; only a 'success' or 'not_sent' row takes a new intent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/transfer/push_fields.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// SHA-256 of the canonical compact text (members sorted at every depth).
std::expected<std::string, std::string> json_value_digest(const core::Json& value);
// The digest of a whole team record as read; the sync baseline keeps it.
std::expected<std::string, std::string> remote_record_hash(const core::Json& record);
// The normal form every comparison of a team cell takes: a person column
// gives the byte-sorted open ids, other kinds their pushed normal form.
core::Json normalize_transfer_cell(const core::Json& value, const FeishuWriteField& column);
// The digest of the normal forms of the named columns' values in `record`
// (null where the record lacks one); a name the table does not have fails
// with "字段已变化。".
std::expected<std::string, std::string> remote_keys_digest(const std::vector<std::string>& keys,
                                                           const core::Json& record, const PushFieldMap& columns);
// Whether the team record is still the one whose digest the sync baseline
// keeps. Rows pushed before the baseline was taken at every depth hold the
// digest of the record with only its top-level members sorted; that form
// still counts for them.
bool transfer_baseline_holds(const std::optional<std::string>& stored, const core::Json& record);
core::Json record_without_field(const core::Json& record, const std::string& field);
// The field's attachment entries without those of `token` (all when none),
// ordered by their file token.
core::Json attachments_except_token(const core::Json& record, const std::string& field,
                                    const std::optional<std::string>& token);

// Open rows are refused with "上次发送结果待核对，本次未重复发送。".
std::expected<void, std::string> record_transfer_intent(db::Pool& pool, const BaseTarget& target,
                                                        const std::string& item_key,
                                                        const std::string& expected_json);
struct TransferOperation {
    std::string status;
    core::Json expected;
};
std::expected<std::optional<TransferOperation>, std::string> load_transfer_operation(db::Pool& pool,
                                                                                    const BaseTarget& target,
                                                                                    const std::string& item_key);
std::expected<void, std::string> set_transfer_operation_status(db::Pool& pool, const BaseTarget& target,
                                                               const std::string& item_key,
                                                               const std::string& status);
// Reads back an update whose answer is still open ('pending' or
// 'unknown'): when the team record `before` holds the journaled cells, the
// write landed, so the entry is closed as 'success' and the baseline moves
// to `before`. Answers true while the row still awaits its read-back.
std::expected<bool, std::string> settle_open_update(db::Pool& pool, const BaseTarget& target,
                                                    const std::string& entity, const std::string& local_id,
                                                    std::int64_t revision, const core::Json& before,
                                                    const PushFieldMap& columns);
// Moves the row's sync baseline to the team record as read back.
std::expected<void, std::string> record_transfer_baseline(db::Pool& pool, const BaseTarget& target,
                                                          const std::string& entity, const std::string& local_id,
                                                          std::int64_t revision, const core::Json& record);

}  // namespace qm::bankruptcy
