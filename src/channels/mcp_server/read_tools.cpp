// The read tools' bodies: each calls the case reads the in-app agent uses,
// so an outside agent sees what the program's own agent sees.
#include "channels/mcp_server/read_tools.h"

#include "case/case_reads/analysis_progress.h"
#include "case/case_reads/case_brief.h"
#include "case/case_reads/case_elements.h"
#include "case/case_reads/read_scope.h"
#include "foundation/core/time.h"
#include "channels/mcp_server/export.h"

namespace qm::mcp_server {

using core::Json;

// Text for the calling agent that case_brief_object puts under "note". It names tools such as
// attach_case_file and export_case_copy literally, so renaming a tool means editing this text too.
// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this file.
const std::string_view kMcpCaseBriefNote =
    "material_root_path 是本案原件文件夹的绝对路径，仅供你了解原件在哪。不要直接改原件文件夹，也不要去卷宗台数据目录里找数据库、"
    "镜像或缓存文件。要把文件放进本案，用 attach_case_file（需要卷宗台开着、用户已打开写入开关；只新增，不覆盖不删除），放完用 "
    "analyze_case 让新材料进识别稿；要改工作区里的普通文稿，用 update_case_workspace_doc（带 revision，对不上会退回让你重读）；"
    "需要修改其它文稿或材料时，先用 export_case_copy 导出副本再改副本；改副本不影响卷宗台。识别稿和工作区文稿存在卷宗台数据库里，只能用 "
    "list_case_docs / read_case_doc / list_case_workspace_docs / read_case_workspace_doc 读取。";

// Goes onto the workspace list through workspace_docs_object. It refers to the fields editable and
// revision by name, so it only makes sense beside a list whose entries carry them.
const std::string_view kWorkspaceDocsNote =
    "工作区文稿正文用 read_case_workspace_doc 读取，不要去磁盘上找镜像文件改。editable=true 的普通文稿可用 "
    "update_case_workspace_doc 修改（需卷宗台开着 + 写入开关，带上这里的 revision）；其余（案件总览、团队做法、案件结构底稿、"
    "材料识别稿）不能经 MCP 修改，要改请用 export_case_copy 导出副本再改副本。";

namespace {

// Returns a reference to the caller's clock without copying it, so a clock set in the services
// must outlive the call.
const core::Clock& clock_of(const McpReadServices& services) {
    return services.clock ? *services.clock : core::system_clock_instance();
}

// Our own JSON text back into a value; a text that does not parse stays text.
std::expected<Json, std::string> value_of(const std::expected<std::string, std::string>& text) {
    // A failure passes through with its text untouched; only a successful text is parsed.
    if (!text) return std::unexpected(text.error());
    auto parsed = core::parse_json(*text);
    // The unparsed text becomes a JSON string value. with_note then leaves it alone, and
    // json_output prints it in quotes.
    if (!parsed) return Json(*text);
    return std::move(*parsed);
}

// Overwrites a "note" that the case read may already have set. A failure or a value that is not an
// object goes back unchanged, so the note can be absent from an answer.
std::expected<Json, std::string> with_note(std::expected<Json, std::string> value, std::string_view note) {
    if (value && value->is_object()) (*value)["note"] = std::string(note);
    return value;
}

McpToolOutput json_output(const Json& value) { return {pretty_sorted_json(value), false}; }

// A non-negative JSON integer, else nothing.
bool is_non_negative_integer(const Json& value) {
    // An unsigned value is accepted before the signed conversion is tried, so a number above
    // INT64_MAX is never turned into a negative one. A signed 5 passes by the second half; -1
    // fails the comparison, and 5.0 is a float and is refused.
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace

case_reads::CaseDataAccess case_data_access(const McpReadContext& context, const McpReadServices& services) {
    case_reads::CaseDataAccess access;
    access.paths = context.paths;
    access.data_space_id = context.data_space_id;
    access.database = context.database;
    access.documents = services.documents;
    return access;
}

// The sources are handed over as plain pointers taken from the shared ones in services, which
// therefore must stay alive during the call. A source that is not set is passed on as null.
std::expected<Json, std::string> case_brief_object(const McpReadContext& context, const McpReadServices& services,
                                                   std::string_view case_id) {
    case_reads::CaseBriefSources sources{services.case_detail.get(), services.report_head.get(),
                                         services.home_projection.get()};
    const case_reads::ReadContext ctx{context.database, context.data_space_id};
    // The brief arrives as JSON text, so it has to be parsed before with_note can set a key in it.
    return with_note(value_of(case_reads::get_case_brief(ctx, case_id, sources, clock_of(services))),
                     kMcpCaseBriefNote);
}

std::expected<Json, std::string> workspace_docs_object(const McpReadContext& context, const McpReadServices& services,
                                                       std::string_view case_id) {
    // This read already yields a value rather than text, so it skips value_of.
    return with_note(case_reads::list_case_workspace_docs(case_data_access(context, services), case_id),
                     kWorkspaceDocsNote);
}

// Picks the body by exact name. Failures leave here as bare text; read_path adds the tool's name
// in front, so the bodies must not add it themselves.
std::expected<McpToolOutput, std::string> run_read_tool(std::string_view name, const Json& arguments,
                                                        const McpReadContext& context,
                                                        const McpReadServices& services) {
    const case_reads::ReadContext ctx{context.database, context.data_space_id};
    if (name == "list_cases") {
        // Anything but a JSON true counts as false: a missing key, null or the string "true"
        // leaves ended cases out without a refusal.
        const auto it = arguments.find("include_ended");
        const bool include_ended = it != arguments.end() && it->is_boolean() && it->get<bool>();
        auto list = value_of(case_reads::list_cases_for_tools(
            ctx, include_ended, case_reads::home_cards_loader(services.home_projection.get(), ctx, clock_of(services)),
            services.overview));
        if (!list) return std::unexpected(list.error());
        return json_output(*list);
    }
    // Handled before the shared case_id check and given the whole arguments, so
    // run_export_case_copy does its own checking.
    if (name == "export_case_copy") {
        auto result = run_export_case_copy(context, services, arguments);
        if (!result) return std::unexpected(result.error());
        return json_output(*result);
    }

    // Every branch below needs a case, so the id is checked once here. An unknown name without a
    // case_id therefore gets the case_id refusal, not the last line's text.
    auto case_id = required_text_argument(arguments, "case_id");
    if (!case_id) return std::unexpected(case_id.error());

    if (name == "get_case_brief") {
        auto brief = case_brief_object(context, services, *case_id);
        if (!brief) return std::unexpected(brief.error());
        return json_output(*brief);
    }
    if (name == "get_import_status") {
        auto status = with_note(value_of(case_reads::read_case_analysis_progress(ctx, *case_id)), kImportStatusNote);
        if (!status) return std::unexpected(status.error());
        return json_output(*status);
    }
    if (name == "list_case_docs" || name == "read_case_doc" || name == "find_in_case_doc") {
        // Checks presence only: the trimmed values are dropped and the original arguments are
        // passed on. The keys are taken in order, so find_in_case_doc with neither key set reports
        // doc_id first.
        for (std::string_view key : name == "list_case_docs"  ? std::vector<std::string_view>{}
                                    : name == "read_case_doc" ? std::vector<std::string_view>{"doc_id"}
                                                              : std::vector<std::string_view>{"doc_id", "query"}) {
            if (auto required = required_text_argument(arguments, key); !required)
                return std::unexpected(required.error());
        }
        // The host tool behind find_in_case_doc goes by another name; the other two names are the
        // same on both sides.
        const std::string_view host_tool = name == "find_in_case_doc" ? "find_in_document" : name;
        auto ran = case_reads::run_read_only_case_tool(case_data_access(context, services), host_tool, *case_id,
                                                       arguments);
        if (!ran) return std::unexpected(ran.error());
        // An invalid doc_id is not a failure of the body. Its output is still returned as text
        // with the error flag set, and so gets no failure prefix in read_path.
        return McpToolOutput{strip_host_read_ordinal(ran->output), ran->doc_id_invalid};
    }
    if (name == "list_case_workspace_docs") {
        auto docs = workspace_docs_object(context, services, *case_id);
        if (!docs) return std::unexpected(docs.error());
        return json_output(*docs);
    }
    if (name == "read_case_workspace_doc") {
        auto document_id = required_text_argument(arguments, "document_id");
        if (!document_id) return std::unexpected(document_id.error());
        // Built afresh so that only checked values reach the read. With offset 10 and length -1,
        // offset is handed on and length is silently left out, as if it had not been given.
        Json handed{{"document_id", *document_id}};
        for (const char* key : {"offset", "length"}) {
            const auto it = arguments.find(key);
            if (it != arguments.end() && is_non_negative_integer(*it)) handed[key] = *it;
        }
        auto doc = case_reads::read_case_workspace_doc(case_data_access(context, services), *case_id, handed);
        if (!doc) return std::unexpected(doc.error());
        return json_output(*doc);
    }
    // Reached when a usable case_id came with a name that no branch above knows.
    return std::unexpected("未知读工具 " + std::string(name));
}

}  // namespace qm::mcp_server
