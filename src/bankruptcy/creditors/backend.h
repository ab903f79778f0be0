// The creditors table's Feishu backend as the commands use it: bound to the
// command-line tool of the signed-in user, the Base and the table, it reads
// the whole table or one record and sends batch creates, updates and the
// table's creation through the tool, each write in a folder of its own.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "bankruptcy/creditors/backend_read.h"
#include "bankruptcy/creditors/backend_write.h"
#include "bankruptcy/creditors/context.h"
#include "bankruptcy/feishu_args.h"

namespace qm::bankruptcy::creditors {

// One write through the tool in `folder`: the answer's data, or the
// gateway's failure. Nothing outside the operation's Base is touched.
std::expected<Json, FeishuCliError> run_creditors_write(const FeishuCliContext& cli, const FeishuOperation& operation,
                                                        const std::filesystem::path& folder);

class FeishuCreditorsBackend {
public:
    FeishuCreditorsBackend(FeishuCliContext cli, CreditorsTableContext table, Member user)
        : cli_(std::move(cli)), table_(std::move(table)), user_(std::move(user)) {}

    const CreditorsTableContext& table() const { return table_; }
    const Member& current_creditor_member() const { return user_; }

    std::expected<CreditorsReadOutcome, std::string> read_creditor_rows() const;
    // None when the table has no such record.
    std::expected<std::optional<CreditorRow>, std::string> read_creditor_row(const std::string& record_id) const;
    CreditorWriteRoad write_road() const;
    CreditorUpdateRoad update_road() const;

private:
    FeishuCliContext cli_;
    CreditorsTableContext table_;
    Member user_;
};

// The refusals before any row work, then the backend of the usable table.
std::expected<FeishuCreditorsBackend, std::string> require_creditors_table(const OpenedCreditors& opened);

}  // namespace qm::bankruptcy::creditors
