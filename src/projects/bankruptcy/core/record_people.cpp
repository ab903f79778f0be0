/*
 * Reads the people attached to a local project, task or management item, and decides whether a
 * stored identity binding still fits them. record_names fetches the typed names at one exact
 * revision; valid_record_people takes a list of names and returns the binding when each bound name
 * is among them. Both copy the JSON out of the database first and decode it afterwards. Database
 * and decoding details go to the diagnostic log, while callers receive fixed sentences.
 */
#include "projects/bankruptcy/core/record_people.h"

#include <algorithm>

#include "projects/bankruptcy/core/repository.h"
#include "foundation/base/diagnostic_log.h"

namespace qm::bankruptcy {

// The kind picks one of three statements, and all three take the same four parameters in the same
// order, so a single query call serves them. A new kind has to keep that order.
std::expected<std::vector<std::string>, std::string> record_names(db::Pool& pool, const std::string& installation_id,
                                                                  const RecordRef& record) {
    std::string sql;
    if (record.kind == "project") {
        // A project is its own record, so id is compared with both the project id and the record
        // id. A reference with project_id p1 and record_id p2 therefore finds nothing, even when
        // both projects exist.
        sql = "SELECT owners_json FROM bankruptcy_local_projects WHERE installation_id=? AND id=? AND id=? AND "
              "revision=? AND deleted_at IS NULL";
    } else if (record.kind == "task") {
        sql = "SELECT owners_json FROM bankruptcy_local_tasks WHERE installation_id=? AND project_id=? AND id=? AND "
              "revision=? AND deleted_at IS NULL";
    } else if (record.kind == "item") {
        sql = "SELECT owners_json FROM bankruptcy_local_management_items WHERE installation_id=? AND project_id=? "
              "AND id=? AND revision=? AND deleted_at IS NULL";
    } else {
        return std::unexpected(std::string("人员所属记录类型无效。"));
    }
    const auto failure = [](const std::string& detail) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=team_members.record_names error_class=database detail=" + detail);
        return std::string("无法核对本机人员记录。");
    };
    // The inner block ends the query and gives up the connection before decoding starts; the text
    // survives in this string.
    std::string owners;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(failure(conn.error().text()));
        auto q = conn->get().query(sql, installation_id, record.project_id, record.record_id, record.revision);
        if (!q) return std::unexpected(failure(q.error().text()));
        auto row = q->step();
        if (!row) return std::unexpected(failure(row.error().text()));
        // A missing record, a soft-deleted one and one at another revision look the same here,
        // since the statement filters on all three. The user is asked to refresh in each case.
        if (!*row) return std::unexpected(std::string("本机记录已变化，请刷新后重新选择人员。"));
        owners = q->column_text(0);
    }
    auto names = core::decode_json_text<std::vector<std::string>>(owners);
    if (!names) {
        log_json_failure("team_members.record_names", names.error());
        return std::unexpected(std::string("本机人员记录无法识别。"));
    }
    return std::move(*names);
}

// Strictness comes from the PersonRef record description, which denies unknown fields. The raw
// JsonError is returned so that the caller can log it under its own operation name.
std::expected<std::vector<PersonRef>, core::JsonError> parse_record_people_refs(std::string_view text) {
    return core::decode_json_text<std::vector<PersonRef>>(text);
}

// The record's revision takes no part in this lookup; whether a binding is still current is judged
// by the names alone. An empty list can mean no binding, an empty binding or an outdated one, and
// callers cannot tell these apart.
std::expected<std::vector<PersonRef>, std::string> valid_record_people(db::Pool& pool,
                                                                       const std::string& installation_id,
                                                                       const std::string& account_fingerprint,
                                                                       const std::string& base_token,
                                                                       const RecordRef& record,
                                                                       const std::vector<std::string>& names) {
    const auto failure = [](const std::string& detail) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=team_members.valid_record_people error_class=database detail=" + detail);
        return std::string("无法读取人员身份绑定。");
    };
    std::string refs_json;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(failure(conn.error().text()));
        auto q = conn->get().query(
            "SELECT refs_json FROM bankruptcy_record_people WHERE installation_id=? AND account_fingerprint=? AND "
            "base_token=? AND project_id=? AND record_kind=? AND record_id=?",
            installation_id, account_fingerprint, base_token, record.project_id, record.kind, record.record_id);
        if (!q) return std::unexpected(failure(q.error().text()));
        auto row = q->step();
        if (!row) return std::unexpected(failure(row.error().text()));
        if (!*row) return std::vector<PersonRef>{};
        refs_json = q->column_text(0);
    }
    auto refs = parse_record_people_refs(refs_json);
    if (!refs) {
        log_json_failure("team_members.valid_record_people", refs.error());
        return std::unexpected(std::string("人员身份绑定无法识别。"));
    }
    // One unmatched name drops the whole binding, not just that person. With names 张三 and 李四, a
    // binding of 张三 and 王五 yields nothing. The check runs one way: a record name without a bound
    // identity is accepted, so the result may be shorter than names.
    for (const PersonRef& ref : *refs)
        if (std::find(names.begin(), names.end(), ref.name) == names.end()) return std::vector<PersonRef>{};
    return std::move(*refs);
}

}  // namespace qm::bankruptcy
