/*
 * Stores assistant memories as rows of assistant_memories, each looked up by id together with its
 * data space. Public calls first settle which data space applies, then check and normalise their
 * input, and the SQL comes last. Reads share one projection and one row decoder, so list and load
 * give records of the same shape. The create, update, delete and restore calls each open and
 * commit their own immediate transaction, while the insert for accepted candidates runs inside one
 * the caller owns. Except for delete, those four reload the row after commit and return what the
 * database holds. Database errors become message strings with a prefix naming the failed step.
 */
#include "models/assistant_memory/memory_store.h"

#include <fmt/format.h>

#include <vector>

#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::assistant_memory {

namespace {

using Fail = std::unexpected<std::string>;
using core::Json;

// Update and delete give this same text whether the id is unknown or the row sits in another data
// space, since their WHERE clauses test both at once.
constexpr std::string_view kNotFound = "AI 记忆不存在或已不属于当前 DataSpace";
// compose_memory_content uses this both to recognise old scope lines and to write the new one, so
// changing it would leave lines already stored under the former prefix unrecognised.
constexpr std::string_view kAppliesToPrefix = "适用范围：";

std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

// An absent value becomes an explicit JSON null, so the key is still present in the output.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Returns the whole list rather than one row, so that the caller can tell no personal space from
// several.
db::DbResult<std::vector<std::string>> personal_spaces(const db::V5Database& database) {
    auto conn = QM_TRY(database.acquire());
    auto stmt = QM_TRY(conn->query("SELECT id FROM data_spaces WHERE kind = 'personal' ORDER BY created_at, id"));
    std::vector<std::string> out;
    while (QM_TRY(stmt.step())) out.push_back(QM_TRY(stmt.get<std::string>(0)));
    return out;
}

// An unknown case is a successful result holding an empty optional; the error side is left for
// database failures.
db::DbResult<std::optional<std::string>> case_space(const db::V5Database& database, std::string_view case_id) {
    auto conn = QM_TRY(database.acquire());
    auto stmt = QM_TRY(conn->query("SELECT data_space_id FROM case_files WHERE id = ?", std::string(case_id)));
    if (!QM_TRY(stmt.step())) return std::optional<std::string>();
    return std::optional<std::string>(QM_TRY(stmt.get<std::string>(0)));
}

// Drains the statement. One row that fails to decode fails the whole read, so callers don't get a
// partial list.
db::DbResult<std::vector<AssistantMemory>> read_all(db::Statement& stmt) {
    std::vector<AssistantMemory> out;
    while (QM_TRY(stmt.step())) out.push_back(QM_TRY(read_memory_row(stmt)));
    return out;
}

}  // namespace

// Blank text and missing text both end up as nullopt, which lets compose_memory_content treat a
// whitespace-only scope as no scope.
std::optional<std::string> non_empty_trimmed(std::string_view text) {
    const auto t = core::trim_unicode_whitespace(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return non_empty_trimmed(std::string_view(*text));
}

// Whitespace is dropped everywhere in the label, not just at the ends, then closing punctuation is
// peeled off. " 合同 审查。：" becomes "合同审查". A label made only of these marks comes back empty.
std::string normalize_applies_to_label(std::string_view label) {
    std::string out;
    for (const core::Utf8Step& s : core::Utf8Scalars(core::trim_unicode_whitespace(label)))
        if (!core::is_unicode_whitespace(s.scalar)) core::append_utf8(out, s.scalar);
    // Repeats until a full pass cuts nothing, because the marks can be stacked in any order. With
    // "。：" at the end, the first pass removes "：" after "。" has already been tested, and the
    // second pass removes "。". Resizing by the mark's byte length takes off a whole UTF-8
    // character.
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view mark : {std::string_view("。"), std::string_view("："), std::string_view(":")})
            if (out.ends_with(mark)) {
                out.resize(out.size() - mark.size());
                cut = true;
            }
    }
    return out;
}

// The column order is a contract with read_memory_row, which reads by position. The LEFT JOIN
// keeps memories that have no case, leaving title and archive time null. The join also compares
// data spaces, so a case from another space doesn't supply its title. The trailing space lets
// callers append their WHERE clause directly.
const std::string_view kMemoryProjection =
    "SELECT memory.id, memory.data_space_id, memory.scope, memory.case_id, case_file.title AS case_title, "
    "case_file.archived_at AS case_archived_at, memory.category, memory.content, memory.source, memory.status, "
    "memory.applies_to, memory.supersedes_id, memory.supersede_reason, memory.last_injected_at, "
    "memory.injected_count, memory.created_at, memory.updated_at FROM assistant_memories memory "
    "LEFT JOIN case_files case_file ON case_file.id = memory.case_id AND case_file.data_space_id = memory.data_space_id ";

// Indexes 0 to 16 follow the select list of kMemoryProjection, so a column added or moved there
// must be matched here. Columns read as optional accept SQL null.
db::DbResult<AssistantMemory> read_memory_row(const db::Statement& row) {
    AssistantMemory m;
    m.id = QM_TRY(row.get<std::string>(0));
    m.data_space_id = QM_TRY(row.get<std::string>(1));
    m.scope = QM_TRY(row.get<std::string>(2));
    m.case_id = QM_TRY(row.get<std::optional<std::string>>(3));
    m.case_title = QM_TRY(row.get<std::optional<std::string>>(4));
    m.case_archived_at = QM_TRY(row.get<std::optional<std::string>>(5));
    m.category = QM_TRY(row.get<std::string>(6));
    m.content = QM_TRY(row.get<std::string>(7));
    m.source = QM_TRY(row.get<std::string>(8));
    m.status = QM_TRY(row.get<std::string>(9));
    m.applies_to = QM_TRY(row.get<std::optional<std::string>>(10));
    m.supersedes_id = QM_TRY(row.get<std::optional<std::string>>(11));
    m.supersede_reason = QM_TRY(row.get<std::optional<std::string>>(12));
    m.last_injected_at = QM_TRY(row.get<std::optional<std::string>>(13));
    m.injected_count = QM_TRY(row.get<std::int64_t>(14));
    m.created_at = QM_TRY(row.get<std::string>(15));
    m.updated_at = QM_TRY(row.get<std::string>(16));
    return m;
}

core::Json memory_json(const AssistantMemory& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["dataSpaceId"] = m.data_space_id;
    j["scope"] = m.scope;
    j["caseId"] = opt(m.case_id);
    j["caseTitle"] = opt(m.case_title);
    j["caseArchivedAt"] = opt(m.case_archived_at);
    j["category"] = m.category;
    j["content"] = m.content;
    j["source"] = m.source;
    j["status"] = m.status;
    j["appliesTo"] = opt(m.applies_to);
    j["supersedesId"] = opt(m.supersedes_id);
    j["supersedeReason"] = opt(m.supersede_reason);
    j["lastInjectedAt"] = opt(m.last_injected_at);
    j["injectedCount"] = m.injected_count;
    j["createdAt"] = m.created_at;
    j["updatedAt"] = m.updated_at;
    return j;
}

// With a case id, the space is the one the case belongs to, whatever its kind. Without one,
// exactly one personal space must exist.
MemoryResult<std::string> resolve_memory_data_space(const db::V5Database& database,
                                                    const std::optional<std::string>& case_id) {
    if (case_id) {
        auto space = case_space(database, *case_id);
        if (!space) return Fail(db_text("读取案件所属 DataSpace 失败：", space.error()));
        if (!*space) return Fail(std::string("案件不存在或不属于当前 DataSpace"));
        return std::move(**space);
    }
    auto spaces = personal_spaces(database);
    if (!spaces) return Fail(db_text("读取当前 DataSpace 失败：", spaces.error()));
    if (spaces->empty()) return Fail(std::string("当前没有可用的个人 DataSpace"));
    // With two or more personal spaces the call refuses instead of taking the oldest, since a
    // guess could put a memory in the wrong space.
    if (spaces->size() > 1) return Fail(std::string("当前个人 DataSpace 不唯一，已拒绝写入 AI 记忆"));
    return std::move(spaces->front());
}

// A missing row is a success with an empty optional, so callers must test both levels: first for
// an error, then for a record.
MemoryResult<std::optional<AssistantMemory>> load_assistant_memory(const db::V5Database& database, std::string_view id,
                                                                   std::string_view data_space_id) {
    // The lambda gives QM_TRY a DbResult to return into, so the DbError can be turned into a
    // prefixed message below. Its locals, the connection and statement, are gone once the result
    // is examined.
    auto read = [&]() -> db::DbResult<std::optional<AssistantMemory>> {
        auto conn = QM_TRY(database.acquire());
        auto stmt = QM_TRY(conn->query(std::string(kMemoryProjection) + "WHERE memory.id = ? AND memory.data_space_id = ?",
                                       std::string(id), std::string(data_space_id)));
        if (!QM_TRY(stmt.step())) return std::optional<AssistantMemory>();
        return std::optional<AssistantMemory>(QM_TRY(read_memory_row(stmt)));
    }();
    if (!read) return Fail(db_text("读取 AI 记忆失败：", read.error()));
    return std::move(*read);
}

// The limit is measured after trimming and in Unicode scalars, not bytes: "记忆" counts as 2
// although it takes 6 bytes in UTF-8. A text of exactly kMaxMemoryChars is accepted.
MemoryResult<std::string> normalize_memory_content(std::string_view content) {
    const auto t = core::trim_unicode_whitespace(content);
    if (t.empty()) return Fail(std::string("记忆内容不能为空"));
    if (core::count_scalars(t) > kMaxMemoryChars) return Fail(fmt::format("单条记忆不能超过 {} 字", kMaxMemoryChars));
    return std::string(t);
}

// Does not fail: missing or unrecognised input falls back to needs_review. Matching ignores
// surrounding whitespace but not letter case, so " writing " is kept as "writing" while "Writing"
// becomes needs_review.
std::string normalize_memory_category(const std::optional<std::string>& category) {
    if (!category) return "needs_review";
    const auto t = core::trim_unicode_whitespace(*category);
    for (std::string_view known : {"writing", "casework", "terminology", "workflow", "other", "needs_review"})
        if (t == known) return std::string(known);
    return "needs_review";
}

// Leaves exactly one scope line, at the end. Content "用简体\n适用范围：合同" with scope "起诉状" gives
// "用简体\n适用范围：起诉状", so composing again replaces the line instead of stacking another. With no
// usable scope, the normalised content is returned unchanged, including any scope line it already
// has.
MemoryResult<std::string> compose_memory_content(std::string_view content, const std::optional<std::string>& applies_to) {
    auto normalized = normalize_memory_content(content);
    if (!normalized) return normalized;
    const auto applies = non_empty_trimmed(applies_to);
    if (!applies) return normalized;
    std::vector<std::string_view> lines = core::split_lines(*normalized);
    if (!lines.empty() && lines.back().empty() && normalized->ends_with('\n')) lines.pop_back();
    std::string kept;
    bool first = true;
    for (std::string_view line : lines) {
        // Leading whitespace is ignored, so indented scope lines are dropped too. The first flag
        // changes only when a line is kept, which avoids a stray newline when the opening line is
        // dropped.
        if (core::trim_start_unicode_whitespace(line).starts_with(kAppliesToPrefix)) continue;
        if (!first) kept += '\n';
        kept += line;
        first = false;
    }
    // Dropping lines can expose blank ones at either end, hence the second trim. If nothing else
    // was kept, the newline added next is removed by the final normalisation and the scope line
    // stands alone.
    std::string composed(core::trim_unicode_whitespace(kept));
    composed += '\n';
    composed += kAppliesToPrefix;
    composed += *applies;
    // The length must be checked again: content that fitted on its own can exceed the limit once
    // the scope line is added.
    return normalize_memory_content(composed);
}

// Neither commits nor normalises: the row lasts only if the caller commits txn, and category and
// content are stored as passed. Returns the generated id. Scope, case and data space come from the
// candidate, without a check here that they agree.
MemoryResult<std::string> insert_assistant_memory(db::WriteTxn& txn, const CandidateOrigin& candidate,
                                                  std::string_view category, std::string_view content,
                                                  const std::optional<std::string>& applies_to,
                                                  const std::optional<std::string>& supersedes_id,
                                                  const std::optional<std::string>& supersede_reason,
                                                  std::string_view time) {
    std::string id = core::new_uuid_v4();
    // The fixed source value sets these rows apart from the 'manual' ones written by
    // create_assistant_memory_entry. One time value fills both timestamps.
    auto done = txn->execute(
        "INSERT INTO assistant_memories (id, data_space_id, scope, case_id, category, content, source, status, "
        "applies_to, supersedes_id, supersede_reason, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, 'assistant_suggested', 'active', ?, ?, ?, ?, ?)",
        id, candidate.data_space_id, candidate.scope, candidate.case_id, std::string(category), std::string(content),
        applies_to, supersedes_id, supersede_reason, std::string(time), std::string(time));
    if (!done) return Fail(db_text("收下 AI 记忆候选失败：", done.error()));
    return id;
}

// Lists memories of the single personal space in every status, most recently updated first. A case
// id merely narrows the result, so an unknown one gives an empty array, not an error.
MemoryResult<core::Json> list_assistant_memories(const db::V5Database& database, const std::optional<std::string>& scope,
                                                 const std::optional<std::string>& case_id) {
    std::optional<std::string> filter;
    // "all" and a missing scope both leave the filter empty, which switches the scope condition
    // off in the query.
    if (scope && *scope != "all") filter = *scope;
    auto space = resolve_memory_data_space(database, std::nullopt);
    if (!space) return Fail(space.error());
    if (filter && *filter != "global" && *filter != "case") return Fail(std::string("scope 必须是 all、global 或 case"));
    auto rows = [&]() -> db::DbResult<std::vector<AssistantMemory>> {
        auto conn = QM_TRY(database.acquire());
        // Each filter is bound twice: once for the null test that disables it, once for the
        // comparison. Scope "case" with no case id therefore returns the memories of every case in
        // the space. Ordering by id as well keeps rows with equal timestamps in a stable order.
        auto stmt = QM_TRY(conn->query(std::string(kMemoryProjection) +
                                           "WHERE memory.data_space_id = ? AND (? IS NULL OR memory.scope = ?) "
                                           "AND (? IS NULL OR memory.case_id = ?) "
                                           "ORDER BY memory.updated_at DESC, memory.id DESC",
                                       *space, filter, filter, case_id, case_id));
        return read_all(stmt);
    }();
    if (!rows) return Fail(db_text("读取 AI 记忆失败：", rows.error()));
    Json out = Json::array();
    for (const auto& m : *rows) out.push_back(memory_json(m));
    return out;
}

// The order of checks decides which error is seen: case problems come before content problems, and
// an unknown scope is reported only once the content has passed.
MemoryResult<AssistantMemory> create_assistant_memory_entry(const db::V5Database& database,
                                                            const CreateAssistantMemoryInput& input) {
    // A missing category means "workflow" here, whereas one that is given but not recognised
    // becomes needs_review further down.
    const std::string category_in = input.category.value_or("workflow");
    const std::string scope = input.scope.value_or("global");
    if (scope == "case") {
        if (!input.case_id) return Fail(std::string("请选择案件"));
        auto space = resolve_memory_data_space(database, std::nullopt);
        if (!space) return Fail(space.error());
        // Three conditions are tested in one query: the case exists, lies in the personal space
        // and isn't archived. The shared error message can't say which one failed.
        auto open_case = [&]() -> db::DbResult<bool> {
            auto conn = QM_TRY(database.acquire());
            auto stmt = QM_TRY(conn->query(
                "SELECT 1 FROM case_files WHERE id = ? AND data_space_id = ? AND archived_at IS NULL", *input.case_id,
                *space));
            return QM_TRY(stmt.step());
        }();
        if (!open_case) return Fail(db_text("核对案件状态失败：", open_case.error()));
        if (!*open_case) return Fail(std::string("案件不存在或已归档，不能新增案件记忆"));
    }
    auto content = normalize_memory_content(input.content);
    if (!content) return Fail(content.error());
    if (scope == "global" && input.case_id) return Fail(std::string("全局记忆不能绑定案件"));
    if (scope != "global" && scope != "case") return Fail(std::string("scope 必须是 global 或 case"));
    const std::string category = normalize_memory_category(category_in);
    // By now the scope is either global or case, and a global request carrying a case id has been
    // refused. A row therefore has a case id exactly when its scope is "case".
    const std::optional<std::string> case_id = scope == "case" ? input.case_id : std::nullopt;
    auto space = resolve_memory_data_space(database, case_id);
    if (!space) return Fail(space.error());
    const std::string id = core::new_uuid_v4();
    const std::string now = core::now_rfc3339();
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return Fail(db_text("开始 AI 记忆写事务失败：", txn.error()));
    auto done = (*txn)->execute(
        "INSERT INTO assistant_memories (id, data_space_id, scope, case_id, category, content, source, status, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'manual', 'active', ?, ?)",
        id, *space, scope, case_id, category, *content, now, now);
    if (!done) return Fail(db_text("保存 AI 记忆失败：", done.error()));
    if (auto c = txn->commit(); !c) return Fail(db_text("提交 AI 记忆失败：", c.error()));
    // The INSERT leaves out columns such as injected_count, and the case title comes from a join,
    // so the full record has to be read back.
    auto loaded = load_assistant_memory(database, id, *space);
    if (!loaded) return Fail(loaded.error());
    if (!*loaded) return Fail(std::string("AI 记忆已写入但读回失败"));
    return std::move(**loaded);
}

// Absent input fields leave their columns as they are, but updated_at is refreshed even if nothing
// else was supplied.
MemoryResult<AssistantMemory> update_assistant_memory(const db::V5Database& database,
                                                      const UpdateAssistantMemoryInput& input) {
    auto space = resolve_memory_data_space(database, std::nullopt);
    if (!space) return Fail(space.error());
    std::optional<std::string> content;
    if (input.content) {
        auto c = normalize_memory_content(*input.content);
        if (!c) return Fail(c.error());
        content = std::move(*c);
    }
    if (input.status && *input.status != "active" && *input.status != "disabled" && *input.status != "superseded")
        return Fail(std::string("status 必须是 active、disabled 或 superseded"));
    std::optional<std::string> category;
    // Normalised only when supplied; otherwise the needs_review fallback would overwrite the
    // stored category on each unrelated edit.
    if (input.category) category = normalize_memory_category(input.category);
    const std::string now = core::now_rfc3339();
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return Fail(db_text("开始 AI 记忆更新事务失败：", txn.error()));
    // New content for a memory with a stored applies_to gets its scope line rebuilt from that
    // column, so an edit can't drop or alter it. The read happens inside the write transaction,
    // alongside the UPDATE that depends on it.
    if (content) {
        auto applies = [&]() -> db::DbResult<std::optional<std::string>> {
            auto stmt = QM_TRY((*txn)->query("SELECT applies_to FROM assistant_memories WHERE id = ? AND data_space_id = ?",
                                             input.id, *space));
            // A missing row looks like one without a scope here; the UPDATE below then changes
            // nothing and reports it.
            if (!QM_TRY(stmt.step())) return std::optional<std::string>();
            return QM_TRY(stmt.get<std::optional<std::string>>(0));
        }();
        if (!applies) return Fail(db_text("读取 AI 记忆适用范围失败：", applies.error()));
        if (*applies) {
            auto composed = compose_memory_content(*content, *applies);
            if (!composed) return Fail(composed.error());
            content = std::move(*composed);
        }
    }
    const bool make_global = input.make_global.value_or(false);
    // A null parameter makes COALESCE keep the old column. In the WHERE clause, COALESCE(?, '')
    // matters for a different reason: with a bare null, the condition on a superseded row would
    // evaluate to null and block even a plain content edit. Moving to global clears case_id in the
    // same statement, and a false make_global leaves scope and case untouched.
    auto changed = (*txn)->execute(
        "UPDATE assistant_memories SET content = COALESCE(?, content), category = COALESCE(?, category), "
        "status = COALESCE(?, status), scope = CASE WHEN ? THEN 'global' ELSE scope END, "
        "case_id = CASE WHEN ? THEN NULL ELSE case_id END, updated_at = ? "
        "WHERE id = ? AND data_space_id = ? AND NOT (status = 'superseded' AND COALESCE(?, '') = 'active')",
        content, category, input.status, make_global, make_global, now, input.id, *space, input.status);
    if (!changed) return Fail(db_text("更新 AI 记忆失败：", changed.error()));
    if (*changed != 1) {
        // No row changed, which means either that the row is missing or that it is superseded and
        // activation was requested. Only a request for "active" can hit the second case, so only
        // then is the extra query needed. An empty status compares unequal to "active".
        if (input.status == "active") {
            auto superseded = [&]() -> db::DbResult<bool> {
                auto stmt = QM_TRY((*txn)->query(
                    "SELECT 1 FROM assistant_memories WHERE id = ? AND data_space_id = ? AND status = 'superseded'",
                    input.id, *space));
                return QM_TRY(stmt.step());
            }();
            if (!superseded) return Fail(db_text("核对 AI 记忆替代状态失败：", superseded.error()));
            if (*superseded) return Fail(std::string("已被替代的记忆必须使用恢复操作，不能直接启用"));
        }
        return Fail(std::string(kNotFound));
    }
    if (auto c = txn->commit(); !c) return Fail(db_text("提交 AI 记忆更新失败：", c.error()));
    auto loaded = load_assistant_memory(database, input.id, *space);
    if (!loaded) return Fail(loaded.error());
    if (!*loaded) return Fail(std::string("AI 记忆更新后读回失败"));
    return std::move(**loaded);
}

// Deleting is not idempotent: a second call with the same id affects no row and returns the
// not-found error.
MemoryResult<void> delete_assistant_memory(const db::V5Database& database, std::string_view id) {
    auto space = resolve_memory_data_space(database, std::nullopt);
    if (!space) return Fail(space.error());
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return Fail(db_text("开始 AI 记忆删除事务失败：", txn.error()));
    auto deleted =
        (*txn)->execute("DELETE FROM assistant_memories WHERE id = ? AND data_space_id = ?", std::string(id), *space);
    if (!deleted) return Fail(db_text("删除 AI 记忆失败：", deleted.error()));
    if (*deleted != 1) return Fail(std::string(kNotFound));
    if (auto c = txn->commit(); !c) return Fail(db_text("提交 AI 记忆删除失败：", c.error()));
    return {};
}

// Makes a superseded memory active again and marks whatever replaced it, directly or through a
// chain, as superseded. If B replaced A and C replaced B, restoring A activates A and supersedes
// both B and C. The whole change shares one transaction and one timestamp.
MemoryResult<AssistantMemory> restore_assistant_memory(const db::V5Database& database, std::string_view id_in) {
    const std::string id(id_in);
    auto space = resolve_memory_data_space(database, std::nullopt);
    if (!space) return Fail(space.error());
    const std::string now = core::now_rfc3339();
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return Fail(db_text("开始 AI 记忆恢复事务失败：", txn.error()));
    auto status = [&]() -> db::DbResult<std::optional<std::string>> {
        auto stmt =
            QM_TRY((*txn)->query("SELECT status FROM assistant_memories WHERE id = ? AND data_space_id = ?", id, *space));
        if (!QM_TRY(stmt.step())) return std::optional<std::string>();
        return std::optional<std::string>(QM_TRY(stmt.get<std::string>(0)));
    }();
    if (!status) return Fail(db_text("读取待恢复 AI 记忆失败：", status.error()));
    // An empty optional also compares unequal to "superseded", so an unknown id gets this same
    // message.
    if (*status != "superseded") return Fail(std::string("只有已被替代的记忆可以恢复"));
    auto chain = [&]() -> db::DbResult<std::vector<std::pair<std::string, std::string>>> {
        // supersedes_id points from the newer memory to the older one, so the recursion climbs
        // from the restored row to its successors. UNION discards ids already found, which ends
        // the walk even if links form a loop. A successor with no recorded reason is given
        // 'overturn'.
        auto stmt = QM_TRY((*txn)->query(
            "WITH RECURSIVE downstream(id) AS ("
            " SELECT memory.id FROM assistant_memories memory WHERE memory.data_space_id = ?1 AND memory.supersedes_id = ?2"
            " UNION"
            " SELECT memory.id FROM assistant_memories memory JOIN downstream ON memory.supersedes_id = downstream.id"
            " WHERE memory.data_space_id = ?1) "
            "SELECT memory.id, COALESCE(memory.supersede_reason, 'overturn') FROM downstream "
            "JOIN assistant_memories memory ON memory.id = downstream.id AND memory.data_space_id = ?1",
            *space, id));
        // The chain is copied into a vector first, so the reading statement has ended before the
        // updates touch the same table.
        std::vector<std::pair<std::string, std::string>> out;
        while (QM_TRY(stmt.step())) out.emplace_back(QM_TRY(stmt.get<std::string>(0)), QM_TRY(stmt.get<std::string>(1)));
        return out;
    }();
    if (!chain) return Fail(db_text("读取 AI 记忆替代链失败：", chain.error()));
    if (auto r = (*txn)->execute(
            "UPDATE assistant_memories SET status = 'active', updated_at = ? WHERE id = ? AND data_space_id = ?", now, id,
            *space);
        !r)
        return Fail(db_text("恢复 AI 记忆失败：", r.error()));
    // Successors are set to superseded whatever their status was, including disabled. A failure at
    // any step returns before the commit.
    for (const auto& [successor, reason] : *chain) {
        if (auto r = (*txn)->execute(
                "UPDATE assistant_memories SET status = 'superseded', updated_at = ? WHERE id = ? AND data_space_id = ?",
                now, successor, *space);
            !r)
            return Fail(db_text("回退 AI 记忆下游替代链失败：", r.error()));
        // The predecessor is always the restored memory, even for indirect successors: in the A,
        // B, C chain, the rows recorded are A with B and A with C. The reason is the one stored on
        // that successor.
        if (auto r = (*txn)->execute(
                "INSERT INTO assistant_memory_supersession_history (id, data_space_id, predecessor_memory_id, "
                "successor_memory_id, reason, action, created_at) VALUES (?, ?, ?, ?, ?, 'restore', ?)",
                core::new_uuid_v4(), *space, id, successor, reason, now);
            !r)
            return Fail(db_text("记录 AI 记忆恢复关系失败：", r.error()));
    }
    if (auto c = txn->commit(); !c) return Fail(db_text("提交 AI 记忆恢复事务失败：", c.error()));
    auto loaded = load_assistant_memory(database, id, *space);
    if (!loaded) return Fail(loaded.error());
    if (!*loaded) return Fail(std::string("AI 记忆恢复后读回失败"));
    return std::move(**loaded);
}

}  // namespace qm::assistant_memory
