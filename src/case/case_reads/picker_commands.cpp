/*
 * Answers the two picker commands by resolving the personal data space, running the agent-facing
 * read inside it, and converting that answer into the front end's JSON. Each step returns its
 * error text at once, so a later step can rely on the earlier ones. The material command also goes
 * from a project to its linked case, checks that the case is active before the tool runs, and logs
 * a failure with the time it took.
 */
#include "case/case_reads/picker_commands.h"

#include <chrono>

#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/case_brief.h"
#include "case/case_reads/case_data_access.h"
#include "case/case_reads/case_material_root.h"
#include "case/case_reads/pickers.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::case_reads {

namespace {

// Returns a reference, so a clock set in the reads must outlive the call that uses it.
const core::Clock& clock_of(const PickerReads& reads) {
    return reads.clock ? *reads.clock : core::system_clock_instance();
}

CaseDataAccess access_for(const PickerReads& reads, std::string data_space_id) {
    CaseDataAccess access;
    access.paths = reads.paths;
    access.data_space_id = std::move(data_space_id);
    access.database = reads.database;
    access.documents = reads.documents;
    return access;
}

// The order of the checks decides which sentence the user sees: the project and its link are
// settled before the database is looked at, so an unlinked project is reported as such even when
// the database is missing.
std::expected<std::string, std::string> list_materials(const PickerReads& reads, std::string_view project_id) {
    if (!reads.projects) return std::unexpected(std::string(kLocalProjectsUnavailable));
    auto project = reads.projects->load_project(project_id);
    if (!project) return std::unexpected(std::move(project).error());
    if (!project->case_id)
        return std::unexpected(std::string("这个本机项目还没有关联案件，请先关联案件再查看材料。"));
    if (!reads.database) return std::unexpected(std::string("读取当前 DataSpace 失败：业务数据库不可用"));

    auto space = resolve_personal_data_space(*reads.database);
    if (!space) return std::unexpected(std::move(space).error());
    const CaseDataAccess access = access_for(reads, std::move(*space));

    // Two different failures: the lookup itself can fail with its own error, or succeed with
    // false. A blank, archived or foreign case id ends in the second, with the advice to link
    // again.
    auto active = is_active_case(access.read_context(), *project->case_id);
    if (!active) return std::unexpected(std::move(active).error());
    if (!*active) return std::unexpected(std::string("关联的案件不存在或已归档，请重新关联案件。"));

    auto listed = run_read_only_case_tool(access, "list_case_docs", *project->case_id, core::Json::object());
    if (!listed) return std::unexpected(std::move(listed).error());
    // Must come before the conversion. A flagged output is a JSON object, which the conversion
    // would refuse with the general format message, and the tool's own text would be lost.
    if (listed->doc_id_invalid) return std::unexpected(std::move(listed->output));

    auto materials = to_project_case_materials(listed->output);
    if (!materials) return std::unexpected(std::string("案件材料清单格式无法识别。"));
    return project_case_materials_json(*materials);
}

}  // namespace

std::expected<std::string, std::string> independent_pi_list_linkable_cases(const PickerReads& reads,
                                                                           bool include_ended) {
    if (!reads.database) return std::unexpected(std::string("读取当前 DataSpace 失败：业务数据库不可用"));
    auto space = resolve_personal_data_space(*reads.database);
    if (!space) return std::unexpected(std::move(space).error());
    const CaseDataAccess access = access_for(reads, std::move(*space));
    const ReadContext ctx = access.read_context();
    // Ended cases are filtered by this call alone; the conversion below only marks them. A missing
    // home projection also surfaces here as an error.
    auto list = list_cases_for_tools(ctx, include_ended, home_cards_loader(reads.home_projection, ctx, clock_of(reads)),
                                     reads.overview);
    if (!list) return std::unexpected(std::move(list).error());
    return linkable_cases_json(to_linkable_cases(*list));
}

std::expected<std::string, std::string> bankruptcy_list_case_materials(const PickerReads& reads,
                                                                       std::string_view project_id) {
    // Taken before any work, so the logged time covers the project lookup as well as the reads.
    // The steady clock keeps a change of the system time out of the difference.
    const core::SteadyTime started = clock_of(reads).steady_now();
    auto answer = list_materials(reads, project_id);
    // The error is only copied into the log line; the caller still gets the same text.
    if (!answer) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_of(reads).steady_now() - started).count();
        base::append_diagnostic_log_line("[bankruptcy] command_failed op=list_case_materials elapsed_ms=" +
                                         std::to_string(elapsed) + " error_class=host_error message=" +
                                         answer.error());
    }
    return answer;
}

}  // namespace qm::case_reads
