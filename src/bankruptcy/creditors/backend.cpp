/*
 * Connects the creditor logic to one Feishu table through the lark CLI. require_creditors_table
 * checks the opened context and yields a backend bound to one table and one account. The backend
 * then hands out two roads, bundles of callbacks for creating and for updating records, each with
 * a way to read rows back. Both kinds of write pass a scope check and then go through
 * run_creditors_write, which invalidates cached reads before it launches the CLI.
 */
#include "bankruptcy/creditors/backend.h"

#include "bankruptcy/feishu_identity.h"

namespace qm::bankruptcy::creditors {

// Fails either when the CLI run itself fails or when its answer does not unwrap; both arrive as
// the same error type.
std::expected<Json, FeishuCliError> run_creditors_write(const FeishuCliContext& cli, const FeishuOperation& operation,
                                                        const std::filesystem::path& folder) {
    // Every cached read of the Base is stale from the start of the write on.
    const FeishuWriteMark mark = begin_write_invalidation(operation.base_token, account_key(cli));
    // The invocation only points at cli, which therefore has to stay alive until the run returns.
    CliInvocation invocation{
        .args = build_operation_args(operation), .context = &cli, .working_folder = folder, .record_file = std::nullopt};
    auto answer = run_lark_cli(invocation);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return unwrap_cli_envelope(*answer);
}

std::expected<CreditorsReadOutcome, std::string> FeishuCreditorsBackend::read_creditor_rows() const {
    return creditors::read_creditor_rows(cli_, table_, user_.id);
}

// Reads all rows and scans them for the id, so each call costs a full table read. An empty
// optional means the read worked but the row is not there; an error means the read failed.
std::expected<std::optional<CreditorRow>, std::string> FeishuCreditorsBackend::read_creditor_row(
    const std::string& record_id) const {
    auto all = read_creditor_rows();
    if (!all) return std::unexpected(all.error());
    for (CreditorRow& row : all->rows)
        if (row.id == record_id) return std::optional<CreditorRow>(std::move(row));
    return std::optional<CreditorRow>();
}

// The callbacks capture this, so the road must not be used after the backend is destroyed or moved
// elsewhere.
CreditorWriteRoad FeishuCreditorsBackend::write_road() const {
    CreditorWriteRoad road;
    road.send_batch = [this](const std::filesystem::path& folder,
                             const std::string& payload) -> std::expected<Json, FeishuCliError> {
        FeishuOperation op;
        op.kind = FeishuOperation::Kind::CreateCreditorRecords;
        op.base_token = table_.base_token;
        op.table_id = table_.table_id;
        op.json = payload;
        // Checked before run_creditors_write, so a refused payload neither starts the CLI nor
        // invalidates cached reads, and the error says the request was not launched.
        if (!is_creditor_write_to(op, table_.base_token, table_.table_id))
            return std::unexpected(request_not_launched("债权写入范围无效。"));
        return run_creditors_write(cli_, op, folder);
    };
    road.read_rows = [this]() -> std::expected<std::vector<CreditorRow>, std::string> {
        auto all = read_creditor_rows();
        if (!all) return std::unexpected(all.error());
        return std::move(all->rows);
    };
    return road;
}

// Captures this as write_road does, with the same limit on lifetime. Its read_row fetches a single
// record by id rather than the whole list.
CreditorUpdateRoad FeishuCreditorsBackend::update_road() const {
    CreditorUpdateRoad road;
    road.send_update = [this](const std::filesystem::path& folder, const std::string& payload) {
        FeishuOperation op;
        op.kind = FeishuOperation::Kind::UpdateCreditorRecords;
        op.base_token = table_.base_token;
        op.table_id = table_.table_id;
        op.json = payload;
        CreditorUpdateRoad::Answer answer;
        if (!is_creditor_write_to(op, table_.base_token, table_.table_id)) {
            answer.failure = request_not_launched("债权写入范围无效。");
            return answer;
        }
        // One send fills either failure or printed, not both, so the caller can tell from failure
        // whether there is output to look at.
        auto sent = run_creditors_write(cli_, op, folder);
        if (!sent)
            answer.failure = std::move(sent.error());
        else
            answer.printed = std::move(*sent);
        return answer;
    };
    road.read_row = [this](const std::string& record_id) { return read_creditor_row(record_id); };
    return road;
}

// The backend keeps the table, the member and the bound CLI context together, so later calls need
// no further account arguments.
std::expected<FeishuCreditorsBackend, std::string> require_creditors_table(const OpenedCreditors& opened) {
    auto table = usable_creditors_table(opened.context);
    if (!table) return std::unexpected(table.error());
    const CreditorsContext& c = opened.context;
    // Binds the CLI to the account named in the opened context. The write path derives its
    // account_key from this bound context, so invalidation and the CLI run use the same account.
    const FeishuCliContext bound =
        with_feishu_scope(opened.cli, FeishuPrincipal{c.account_fingerprint, c.user_id, c.user_name});
    return FeishuCreditorsBackend(bound, **table, Member{c.user_id, c.user_name});
}

}  // namespace qm::bankruptcy::creditors
