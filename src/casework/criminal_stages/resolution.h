// The reads with which a criminal write finds who and what it is about,
// inside the writer's transaction: the run's execution principal, the case
// (criminal, not archived) with its domain revision, the person and the
// procedure with its defendant link, and what of them a first record must
// create with the lawyer's confirmation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "casework/criminal_stages/criminal_tools.h"
#include "foundation/db/connection.h"

namespace qm::criminal_stages {

// A failed read or write of a criminal record: "刑事写入数据库失败：" + the
// database's or the gateway's own text.
host_tools::HostToolError criminal_db_failure(std::string_view text);

struct ExecutionPrincipal {
    std::string id, data_space_id, kind, installation_id, created_at;
};

// The binding's principal in the binding's data space, its id, data space
// id and time checked.
host_tools::ToolResult<ExecutionPrincipal> read_criminal_principal(db::Connection& conn,
                                                                   const CriminalWriteBinding& binding);

// The case's current domain revision, for a criminal case not archived.
host_tools::ToolResult<int64_t> read_criminal_case_revision(db::Connection& conn, const CriminalWriteBinding& binding);

struct ResolvedPerson {
    std::string id;  // empty for a person to create
    std::string display_name;
    bool create = false;
};

// By stable id, else by name (white space collapsed; creation only when
// `allow_bootstrap`); a name that matches existing persons is refused with
// them listed, so that the lawyer chooses.
host_tools::ToolResult<ResolvedPerson> resolve_criminal_person(db::Connection& conn,
                                                               const CriminalWriteBinding& binding,
                                                               const std::optional<std::string>& person_id,
                                                               const std::optional<std::string>& subject_name,
                                                               bool allow_bootstrap);

struct ResolvedProcedure {
    std::optional<std::string> id;  // none when a procedure is to be created
    std::optional<CriminalProcedureStage> stage;
    bool create = false;
};

// The given procedure when it is criminal and the existing person is its
// only linked party; otherwise (with `allow_bootstrap`) a procedure to
// create.
host_tools::ToolResult<ResolvedProcedure> resolve_criminal_procedure(
    db::Connection& conn, const CriminalWriteBinding& binding, const ResolvedPerson& person,
    const std::optional<std::string>& procedure_id, std::optional<CriminalProcedureStage> stage,
    bool allow_bootstrap);

}  // namespace qm::criminal_stages
