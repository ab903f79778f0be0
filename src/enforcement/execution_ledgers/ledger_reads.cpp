/*
 * Reads one case's ledgers for display and turns database rows into records. Repayments take three
 * reads: the live receipts fill a vector and an id-to-position map, then each of the two link
 * tables is read once for the whole case and its rows are handed out through that map. Progress
 * entries and work records need a single query each and share one row-collecting helper. A failed
 * read returns its error in place of the rows gathered so far. The notes on time limits do not
 * touch the database: they are a fixed table built on first use.
 */
#include "enforcement/execution_ledgers/ledger_reads.h"

#include <map>

#include "enforcement/execution_ledgers/ledger_internal.h"

namespace qm::execution_ledgers {

namespace {

using detail::each_row;

// One link table's rows of the case's live receipts (the table and its
// columns are the ledgers' own names), each handed to `on_link` with the
// receipt it belongs to; column 0 is the receipt id.
template <class F>
db::DbResult<void> each_live_link(db::Connection& conn, std::string_view table, std::string_view columns,
                                  const std::map<std::string, size_t>& at, std::vector<ExecutionRepayment>& receipts,
                                  std::string_view space, std::string_view case_id, F&& on_link) {
    // A statement parameter can stand for a value but not for a table or column name, so `table`
    // and `columns` are spliced into the SQL and must come from constants in the code; space and
    // case are bound. The join repeats the space and case match, so a link row whose receipt is
    // deleted or belongs elsewhere drops out.
    return each_row(
        conn,
        "SELECT l.repayment_id, " + std::string(columns) + " FROM " + std::string(table) +
            " l JOIN execution_repayments r ON r.id = l.repayment_id "
            "AND r.data_space_id = l.data_space_id AND r.case_file_id = l.case_file_id AND r.deleted_at IS NULL "
            "WHERE l.data_space_id = ?1 AND l.case_file_id = ?2 ORDER BY l.created_at, l.id",
        [&](const db::Statement& st) {
            // The receipts were read by an earlier statement. A receipt that shows up only in this
            // one has no entry in the map, so its links are skipped instead of being put on the
            // wrong receipt.
            const auto it = at.find(st.column_text(0));
            // The map holds positions, not pointers, so `receipts` must keep the order it had when
            // the map was filled.
            if (it != at.end()) on_link(receipts[it->second], st);
        },
        space, case_id);
}

// Every row a case-scoped query gives, each read as one record.
template <class T, class Read>
db::DbResult<std::vector<T>> case_rows(db::Connection& conn, std::string_view sql, Read&& read, std::string_view space,
                                       std::string_view case_id) {
    // No matching rows gives an empty vector, which is a success and not an error.
    std::vector<T> out;
    // Space and case are bound in this order, so every query passed in must use ?1 for the space
    // and ?2 for the case.
    auto rows = each_row(conn, sql, [&](const db::Statement& st) { out.push_back(read(st)); }, space, case_id);
    if (!rows) return std::unexpected(rows.error());
    return out;
}

}  // namespace

// The receipts have to be read first, because both link reads look up their target in the map
// filled here. Links are appended in row order, which leaves each receipt's evidence and
// allocations sorted by created_at and then id.
db::DbResult<std::vector<ExecutionRepayment>> list_execution_repayments(db::Connection& conn, std::string_view space,
                                                                        std::string_view case_id) {
    std::vector<ExecutionRepayment> out;
    std::map<std::string, size_t> at;
    auto rows = each_row(
        conn,
        "SELECT " + std::string(detail::kRepaymentColumns) +
            " FROM execution_repayments WHERE data_space_id = ?1 AND case_file_id = ?2 AND deleted_at IS NULL "
        "ORDER BY paid_on, created_at, id",
        [&](const db::Statement& st) {
            ExecutionRepayment r = detail::read_repayment_row(st);
            // The size before the push is the position this receipt is about to take: the first
            // gets 0, the second 1. It must be noted before the move below, which may empty r.id.
            at[r.id] = out.size();
            out.push_back(std::move(r));
        },
        space, case_id);
    if (!rows) return std::unexpected(rows.error());
    // With no live receipts the join could not match a link, so both link reads are skipped.
    if (out.empty()) return out;
    // The links of all live receipts in two reads rather than two per receipt.
    auto evidence = each_live_link(conn, "execution_repayment_evidence", detail::kEvidenceColumns, at, out, space,
                                   case_id, [](ExecutionRepayment& r, const db::Statement& st) {
                                       // Column 0 is the receipt id that each_live_link uses, so
                                       // the evidence columns start at 1.
                                       r.evidence.push_back(detail::read_evidence_row(st, 1));
                                   });
    if (!evidence) return std::unexpected(evidence.error());
    auto allocations = each_live_link(conn, "execution_repayment_allocations", detail::kAllocationColumns, at, out,
                                      space, case_id, [](ExecutionRepayment& r, const db::Statement& st) {
                                          r.allocations.push_back(detail::read_allocation_row(st, 1));
                                      });
    if (!allocations) return std::unexpected(allocations.error());
    return out;
}

db::DbResult<std::vector<ExecutionProgressEvent>> list_execution_progress_events(db::Connection& conn,
                                                                                 std::string_view space,
                                                                                 std::string_view case_id) {
    // SQLite counts NULL as smaller than any value, so under the descending order entries without
    // occurred_on come after all dated ones.
    return case_rows<ExecutionProgressEvent>(
        conn,
        "SELECT id, case_file_id, procedure_id, occurred_on, label, summary, next_action, due_on, source_kind, "
        "source_reference, supersedes_event_id, created_at FROM execution_progress_events "
        "WHERE data_space_id = ?1 AND case_file_id = ?2 ORDER BY occurred_on DESC, created_at DESC, id DESC",
        [](const db::Statement& st) -> ExecutionProgressEvent {
            // The record is filled by position: the select list, these column numbers and the
            // struct's field order must change together. A swap of two text columns would still
            // compile.
            return {st.column_text(0), st.column_text(1), st.column_optional_text(2), st.column_optional_text(3),
                    st.column_text(4), st.column_text(5), st.column_optional_text(6), st.column_optional_text(7),
                    st.column_text(8), st.column_optional_text(9), st.column_optional_text(10), st.column_text(11)};
        },
        space, case_id);
}

db::DbResult<std::vector<ExecutionWorkRecord>> list_execution_work_records(db::Connection& conn,
                                                                           std::string_view space,
                                                                           std::string_view case_id) {
    // occurred_at may hold a plain date or a full timestamp, and the two compare as text.
    // "2026-01-02" is a prefix of "2026-01-02T10:00:00Z" and so smaller, which puts the date-only
    // record below the timed ones of that day.
    return case_rows<ExecutionWorkRecord>(
        conn,
        "SELECT id, case_file_id, occurred_at, content, created_at FROM execution_work_records "
        "WHERE data_space_id = ?1 AND case_file_id = ?2 ORDER BY occurred_at DESC, created_at DESC, id DESC",
        [](const db::Statement& st) -> ExecutionWorkRecord {
            return {st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3), st.column_text(4)};
        },
        space, case_id);
}

// Each cited provision is found by its name in the national database of laws
// and judicial interpretations.
const std::vector<DeadlineRuleNote>& execution_deadline_rule_notes() {
    // Built once, on the first call, and thread-safe as a function-local static. The vector is
    // never destroyed, so references to it stay valid even while other statics are torn down at
    // exit.
    static const auto* notes = new std::vector<DeadlineRuleNote>{
        {"seal-2020.1", "查封、扣押、冻结的期限与续行",
         "冻结银行存款及其他资金不得超过1年；查封、扣押动产不得超过2年；查封不动产、冻结其他财产权不得超过3年。"
         "申请延长的，法院应当在期限届满前办理续行手续，续行期限不得超过前款期限；法院也可依职权续行。",
         "民诉法解释第487条（2020修正）", "https://flk.npc.gov.cn/", "2026-09-06"},
        {"zhongben-2016.1", "终结本次执行程序后的恢复",
         "终本后5年内，执行法院应当每6个月通过网络执行查控系统查询一次被执行人财产，并将结果告知申请执行人；"
         "符合恢复执行条件的应当及时恢复执行。申请恢复执行不受申请执行时效期间的限制。",
         "法〔2016〕373号终本规定", "https://flk.npc.gov.cn/", "2026-09-06"},
        {"shixin-2017.1", "失信被执行人名单期限",
         "具有该规定第一条第二至六项情形的，纳入失信名单期限为2年；以暴力、威胁方法妨碍或抗拒执行情节严重或有多项"
         "失信行为的，可以延长1至3年。",
         "失信被执行人名单若干规定（2017修正）", "https://flk.npc.gov.cn/", "2026-09-06"},
        {"xiangao-2015.1", "限制高消费",
         "限制消费令没有固定期限。限制消费期间，被执行人提供确实有效的担保或经申请执行人同意的，法院可以解除；"
         "被执行人履行完毕生效法律文书确定的义务的，法院应当及时解除。",
         "法释〔2015〕17号限制高消费规定", "https://flk.npc.gov.cn/", "2026-09-06"},
        {"yiyi-2023.1", "执行异议、复议与申请执行期间",
         "对执行行为异议被驳回后，自裁定送达之日起10日内申请复议；案外人异议被驳回后，自裁定送达之日起15日内提起"
         "执行异议之诉。申请执行期间为2年。末日为节假日的顺延规则未纳入，请自行核对。",
         "民诉法（2023修正）第236/238/250条", "https://flk.npc.gov.cn/",
         "2026-09-06"},
    };
    return *notes;
}

// The strings are copied, not moved, since the note usually lives in the shared static table.
core::Json deadline_rule_note_json(const DeadlineRuleNote& n) {
    core::Json j = core::Json::object();
    j["ruleVersion"] = n.rule_version;
    j["title"] = n.title;
    j["summary"] = n.summary;
    j["sourceLabel"] = n.source_label;
    j["sourceUrl"] = n.source_url;
    j["checkedOn"] = n.checked_on;
    return j;
}

}  // namespace qm::execution_ledgers
