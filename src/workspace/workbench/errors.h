// The one error type of every workbench repository operation (workspaces,
// documents, conversations, artifacts). Each kind renders as one fixed
// Chinese sentence; callers that pass the text on show it unchanged, and
// write the kind's code into their log lines.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/db/connection.h"

namespace qm::workbench {

struct WorkbenchRepositoryError {
    enum class Kind {
        Database,
        NotFound,
        CrossDataSpace,
        RevisionConflict,
        Archived,
        RestoreConflict,
        SessionAlreadyAttached,
        InvalidInput,
        Corrupt,
    };
    Kind kind = Kind::Database;
    std::string detail;               // Database, RestoreConflict, InvalidInput, Corrupt
    int64_t expected = 0, current = 0;  // RevisionConflict
    // Corrupt only: the version counter moved between the read and the
    // compare-and-set, so the caller may answer with where it is now.
    bool version_race = false;

    // The sentence shown to callers, e.g. "workbench 对象不存在".
    std::string text() const;
    // The kind's fixed snake_case name ("revision_conflict").
    std::string_view code() const;

    static WorkbenchRepositoryError database(const db::DbError& e) { return {Kind::Database, e.text()}; }
    static WorkbenchRepositoryError not_found() { return {Kind::NotFound, {}}; }
    static WorkbenchRepositoryError cross_data_space() { return {Kind::CrossDataSpace, {}}; }
    static WorkbenchRepositoryError revision_conflict(int64_t expected_revision, int64_t current_revision) {
        return {Kind::RevisionConflict, {}, expected_revision, current_revision};
    }
    static WorkbenchRepositoryError archived() { return {Kind::Archived, {}}; }
    static WorkbenchRepositoryError restore_conflict(std::string d) { return {Kind::RestoreConflict, std::move(d)}; }
    static WorkbenchRepositoryError session_already_attached() { return {Kind::SessionAlreadyAttached, {}}; }
    static WorkbenchRepositoryError invalid(std::string d) { return {Kind::InvalidInput, std::move(d)}; }
    static WorkbenchRepositoryError corrupt(std::string d) { return {Kind::Corrupt, std::move(d)}; }
    static WorkbenchRepositoryError lost_version_race(std::string d) {
        WorkbenchRepositoryError e{Kind::Corrupt, std::move(d)};
        e.version_race = true;
        return e;
    }
    static WorkbenchRepositoryError of(Kind k) { return {k, {}}; }
};

// The code that commands put into their log lines and answers' reasons.
inline std::string_view repository_error_reason(const WorkbenchRepositoryError& e) { return e.code(); }

template <class T>
using WorkbenchResult = std::expected<T, WorkbenchRepositoryError>;

// Lifts a database result into the workbench error.
template <class T>
WorkbenchResult<T> from_db(db::DbResult<T> r) {
    if (!r) return std::unexpected(WorkbenchRepositoryError::database(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

}  // namespace qm::workbench
