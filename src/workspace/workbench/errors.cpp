/*
 * Turns a WorkbenchRepositoryError's kind into the sentence shown to callers and into its fixed
 * code, through two switches that must gain a case together when a kind is added. Neither looks at
 * version_race, so a lost race reads like any other Corrupt error.
 */
#include "workspace/workbench/errors.h"

namespace qm::workbench {

std::string WorkbenchRepositoryError::text() const {
    switch (kind) {
        case Kind::Database: return "workbench 数据库操作失败:" + detail;
        case Kind::NotFound: return "workbench 对象不存在";
        case Kind::CrossDataSpace: return "拒绝跨 DataSpace 访问 workbench 对象";
        case Kind::RevisionConflict:
            // revision_conflict(3, 5) ends in "expected_revision=3,当前 revision=5".
            return "乐观并发冲突:expected_revision=" + std::to_string(expected) + ",当前 revision=" + std::to_string(current);
        case Kind::Archived: return "workbench 对象已归档,拒绝写入";
        case Kind::RestoreConflict: return "workbench 对象无法恢复:" + detail;
        case Kind::SessionAlreadyAttached: return "该 session 已绑定到此 conversation";
        case Kind::InvalidInput: return "workbench 非法输入:" + detail;
        case Kind::Corrupt: return "workbench 数据损坏:" + detail;
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return "workbench 数据库操作失败:" + detail;
}

// The views point at string literals, so they outlive the error object.
std::string_view WorkbenchRepositoryError::code() const {
    switch (kind) {
        case Kind::Database: return "database";
        case Kind::NotFound: return "not_found";
        case Kind::CrossDataSpace: return "cross_data_space";
        case Kind::RevisionConflict: return "revision_conflict";
        case Kind::Archived: return "archived";
        case Kind::RestoreConflict: return "restore_conflict";
        case Kind::SessionAlreadyAttached: return "session_already_attached";
        case Kind::InvalidInput: return "invalid_input";
        case Kind::Corrupt: return "corrupt";
    }
    return "database";
}

}  // namespace qm::workbench
