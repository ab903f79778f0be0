// The creditors table's Feishu backend as the commands use it: bound to the
// command-line tool of the signed-in user, the Base and the table, it reads
// the whole table or one record and sends batch creates and updates through
// the write pipeline under the creditors write scope, each write in a folder
// of its own.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "projects/bankruptcy/creditors/backend_read.h"
#include "projects/bankruptcy/creditors/backend_write.h"
#include "projects/bankruptcy/creditors/context.h"
#include "foundation/feishu_base/feishu_args.h"
#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/core/feishu_client.h"

namespace qm::bankruptcy::creditors {

// The opened context's tool bound to the creditors write scope of its
// project, Base and table (none while the table is to be made) and to its
// signed-in user: every creditors write runs under it.
FeishuCliContext creditors_write_context(const OpenedCreditors& opened, const std::string& table_id);

class FeishuCreditorsBackend {
public:
    FeishuCreditorsBackend(FeishuCliContext cli, FeishuCliContext write_cli, CreditorsTableContext table, Member user)
        : cli_(std::move(cli)), write_cli_(std::move(write_cli)), table_(std::move(table)), user_(std::move(user)) {}

    const CreditorsTableContext& table() const { return table_; }
    const Member& current_creditor_member() const { return user_; }

    std::expected<CreditorsReadOutcome, std::string> read_creditor_rows() const;
    // None when the table has no such record.
    std::expected<std::optional<CreditorRow>, std::string> read_creditor_row(const std::string& record_id) const;
    CreditorWriteRoad write_road() const;
    CreditorUpdateRoad update_road() const;

private:
    FeishuCliContext cli_;        // reads
    FeishuCliContext write_cli_;  // writes, bound to the write scope
    CreditorsTableContext table_;
    Member user_;
};

// The refusals before any row work, then the backend of the usable table.
std::expected<FeishuCreditorsBackend, std::string> require_creditors_table(const OpenedCreditors& opened);

}  // namespace qm::bankruptcy::creditors
