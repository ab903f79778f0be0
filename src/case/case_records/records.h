// Small records and conversions that the case features share: the procedure
// row, the bankruptcy workbench's task-session row and table kinds, the
// due-diligence project errors, the Word batch package file, the relation
// graph's layout key and a bounded text read from JSON objects.
//
// JSON forms of these records are declared in case_records/json_forms.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "foundation/db/connection.h"
#include "case/case_domain/task_origin.h"

namespace qm::case_records {

// ---------------------------------------------------------------------------
// One row of `procedures`: a stage of proceedings of a case. The texts are
// taken as stored; the table's checks keep them within their value lists.

struct ProcedureRow {
    std::string id;
    std::string data_space_id;
    std::string case_file_id;
    std::string procedure_type_id;
    std::string domain;
    std::optional<std::string> legacy_level_raw;
    std::int64_t sequence = 0;
    std::optional<std::string> case_number_raw;
    std::optional<std::string> authority;
    std::optional<std::string> authority_type;
    std::optional<std::string> filed_at;
    std::optional<std::string> result_summary;
    std::optional<std::string> note;
    bool legacy_is_current = false;
    std::string lifecycle_state;
    std::string work_attribution;
    std::string assertion_status;
    std::string origin;
    bool user_locked = false;
    std::string created_at;

    bool operator==(const ProcedureRow&) const = default;
};

// Decodes the current row of `row` (a statement that has just stepped onto a
// row), finding the twenty columns by name. The first column, in the order
// above, that is missing or holds a value of another type fails the
// decoding with a column error naming it.
db::DbResult<ProcedureRow> decode_procedure_row(const db::Statement& row);

// ---------------------------------------------------------------------------
// The bankruptcy workbench.

// Where a bound task session came from; stored as "local" or "feishu".
using case_domain::Origin;
using case_domain::origin_name;
using case_domain::parse_origin;

struct TaskSessionListRow {
    std::string base_token;  // empty when the query selects no `base_token`
    Origin origin = Origin::Local;
    std::string project_id;
    std::string task_id;
    std::string session_id;
    std::string case_id;

    bool operator==(const TaskSessionListRow&) const = default;
};

// By column name; only `base_token` may be absent from the result. A stored
// origin other than "local" or "feishu" fails the row.
db::DbResult<TaskSessionListRow> decode_task_session_list_row(const db::Statement& row);

// The Base tables of the bankruptcy workbench.
enum class TableKind {
    TaskOutput,
    TaskReference,
    Archive,
    ArchiveRequest,
    FinalDraft,
    SealedDraft,
    DispatchProof,
    WorkingPaper,
};

// The kind's name as written ("TaskOutput"), the last part of the read
// side's colon-joined keys.
std::string_view table_kind_name(TableKind kind);

// ---------------------------------------------------------------------------
// The due-diligence project operations' failures.

struct DiligenceProjectError {
    enum class Kind {
        InvalidInput,         // 尽调项目输入无效
        InvalidMaterialRoot,  // 尽调材料目录无效或不可读
        MaterialRootTaken,    // 尽调材料根已被其他项目占用
        ProjectNotFound,      // 尽调项目不存在或不属于当前数据空间
        RevisionChanged,      // 尽调项目 revision 已变化
        StateConflict,        // 尽调项目状态冲突
        IndexNotReady,        // 尽调材料索引还没跑过或还在跑
        NoUsableText,         // 没有任何一份材料读出可用正文
        EmptyChecklist,       // 本轮清单没有任何条目
        NoComparablePairs,    // 清单条目与已索引材料没有可比对的组合
        Persistence,          // 尽调项目持久化失败
        RescanFailed,         // 尽调材料补扫失败: <cause>
        MaterialWorkBusy,     // 已有排队或正在处理的材料任务…
    };
    Kind kind = Kind::InvalidInput;
    std::string cause;  // RescanFailed only

    static DiligenceProjectError rescan_failed(std::string cause);

    // The fixed sentence the commands return and the log lines carry.
    std::string text() const;
    bool operator==(const DiligenceProjectError&) const = default;
};

// ---------------------------------------------------------------------------
// One file of a Word batch package, as the front end sends it: JSON
// {"name": …, "dataBase64": …}; other keys ignored, a missing or repeated
// key refused.

struct PackageFile {
    std::string name;
    std::string data_base64;

    bool operator==(const PackageFile&) const = default;
};

// ---------------------------------------------------------------------------
// The key of a prepared relation-graph layout, matched byte for byte:
// "[A,B][0>1][0]" — the node names, each relation as the positions of its two
// nodes, and whether some relation's labels take more than two lines.

using RelationEnds = std::pair<std::size_t, std::size_t>;

std::string relation_layout_key(std::span<const std::string> node_names,
                                std::span<const RelationEnds> relations, bool tall_labels);

// ---------------------------------------------------------------------------
// A string member of a JSON object cut to its first 240 characters (not
// bytes); nothing when `object` is no object, the key is missing or not a
// string, or the cut text is blank. The cut text is answered untrimmed.

inline constexpr std::size_t kBoundedJsonTextMaxChars = 240;

std::optional<std::string> bounded_json_text(const nlohmann::ordered_json& object, std::string_view key);

}  // namespace qm::case_records
