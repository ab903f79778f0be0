/*
 * Joins the signed-in user's Feishu tool to one creditors table. require_creditors_table applies
 * the refusals and binds two tools, one for reading and one carrying the write scope; the backend
 * then reads through the first and hands out write and update roads, sets of callbacks that send
 * through the second and read back through the first.
 */
#include "projects/bankruptcy/creditors/backend.h"

#include "foundation/feishu_base/feishu_identity.h"
#include "projects/bankruptcy/core/write_pipeline.h"

namespace qm::bankruptcy::creditors {

FeishuCliContext creditors_write_context(const OpenedCreditors& opened, const std::string& table_id) {
    const CreditorsContext& c = opened.context;
    // Both Base tokens are kept: the one the command was given, which is empty for the project's
    // own Base, and the one the scope resolved to.
    CreditorsWriteScope scope{c.account_fingerprint, opened.target.base_token, opened.target.project_id,
                              c.scope.base_token, table_id};
    // The pool is dereferenced here, so the opened context must hold one.
    return bind_write_scope(opened.cli, *opened.pool, opened.installation_id, std::move(scope),
                            FeishuPrincipal{c.account_fingerprint, c.user_id, c.user_name});
}

std::expected<CreditorsReadOutcome, std::string> FeishuCreditorsBackend::read_creditor_rows() const {
    // The namespace prefix is needed: inside the class the bare name would find this member
    // instead of the free function.
    return creditors::read_creditor_rows(cli_, table_, user_.id);
}

std::expected<std::optional<CreditorRow>, std::string> FeishuCreditorsBackend::read_creditor_row(
    const std::string& record_id) const {
    auto one = creditors::read_creditor_rows(cli_, table_, user_.id, record_id);
    if (!one) return std::unexpected(one.error());
    if (one->rows.empty()) return std::optional<CreditorRow>();
    // At most one row can be here, because the reader refuses other records when an id is given.
    return std::optional<CreditorRow>(std::move(one->rows.front()));
}

// The callbacks hold a pointer to this backend, so it must outlive the road and stay where it is.
// The same goes for update_road.
CreditorWriteRoad FeishuCreditorsBackend::write_road() const {
    CreditorWriteRoad road;
    road.send_batch = [this](const std::filesystem::path& folder,
                             const std::string& payload) -> std::expected<Json, FeishuCliError> {
        FeishuOperation op;
        op.kind = FeishuOperation::Kind::CreateCreditorRecords;
        op.base_token = table_.base_token;
        op.table_id = table_.table_id;
        op.json = payload;
        return execute_feishu_write(write_cli_, folder, op).result;
    };
    road.read_rows = [this]() -> std::expected<std::vector<CreditorRow>, std::string> {
        auto all = read_creditor_rows();
        if (!all) return std::unexpected(all.error());
        // Only the rows go on; the counts of unreadable cells are dropped here.
        return std::move(all->rows);
    };
    return road;
}

CreditorUpdateRoad FeishuCreditorsBackend::update_road() const {
    CreditorUpdateRoad road;
    road.send_update = [this](const std::filesystem::path& folder, const std::string& payload) {
        FeishuOperation op;
        op.kind = FeishuOperation::Kind::UpdateCreditorRecords;
        op.base_token = table_.base_token;
        op.table_id = table_.table_id;
        op.json = payload;
        CreditorUpdateRoad::Answer answer;
        // Either failure or printed is filled, so the caller can examine how the sending failed as
        // well as what the tool answered.
        auto sent = execute_feishu_write(write_cli_, folder, op).result;
        if (!sent)
            answer.failure = std::move(sent.error());
        else
            answer.printed = std::move(*sent);
        return answer;
    };
    road.read_row = [this](const std::string& record_id) { return read_creditor_row(record_id); };
    return road;
}

std::expected<FeishuCreditorsBackend, std::string> require_creditors_table(const OpenedCreditors& opened) {
    auto table = usable_creditors_table(opened.context);
    if (!table) return std::unexpected(table.error());
    // Reading is bound to the user alone, writing also to the project, Base and table. The table
    // description is copied into the backend, so it does not depend on the opened context for it.
    const CreditorsContext& c = opened.context;
    const FeishuCliContext bound =
        with_feishu_scope(opened.cli, FeishuPrincipal{c.account_fingerprint, c.user_id, c.user_name});
    return FeishuCreditorsBackend(bound, creditors_write_context(opened, (*table)->table_id), **table,
                                  Member{c.user_id, c.user_name});
}

}  // namespace qm::bankruptcy::creditors
