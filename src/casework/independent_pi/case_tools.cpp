/*
 * Answers an agent's case tool call by passing it to the case reads and turning the result into
 * text with an error flag. The three material tools go to one shared runner that picks the case
 * through a callback. The others go through case_json, which checks the arguments, opens the data
 * access and calls the read that fits the name. Both ways build their host from the call's
 * context, so no state is kept between calls. The registered arms share one set of sources and
 * differ just in the tool name they hold.
 */
#include "casework/independent_pi/case_tools.h"

#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::independent_pi {

using core::Json;

namespace {

// The search goes on after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, as an empty text matches everywhere.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Without an application in the context the host's application stays unset, and no error is raised
// here; opening the data access reports it. The paths are copied if the managed state holds them,
// else they keep their default.
case_reads::IndependentToolHost tool_host(const IndependentCaseToolSources& sources,
                                          const IndependentToolContext& context) {
    case_reads::IndependentToolHost host;
    host.data_space_id = context.data_space_id;
    if (context.application) {
        case_reads::CaseReadApplication app;
        app.managed_state = context.application;
        app.database = context.database;
        if (const auto* paths = context.application->get<base::V5Paths>()) app.paths = *paths;
        app.documents = sources.documents;
        host.application = std::move(app);
    }
    return host;
}

// The service's JSON as indented text; a text that is not JSON passes as it is.
std::string indented(const std::string& text) {
    auto parsed = core::parse_json(text);
    return parsed ? parsed->dump(2) : text;
}

// The arguments are checked before the data access is opened, so a missing case_id or document_id
// is reported first, even outside the application. Errors come back without the tool's name, which
// the caller adds.
std::expected<std::string, std::string> case_json(const IndependentCaseToolSources& sources, std::string_view tool,
                                                  const Json& args, const IndependentToolContext& context) {
    const core::Clock& clock = sources.clock ? *sources.clock : core::system_clock_instance();
    if (tool == "list_my_cases") {
        // Nothing but the JSON boolean true counts: "true" and 1 leave ended cases out. args may
        // be something other than an object, so that is tested again before the iterator is used.
        const auto it = args.is_object() ? args.find("include_ended") : args.end();
        const bool include_ended = args.is_object() && it != args.end() && it->is_boolean() && it->get<bool>();
        auto access = case_reads::open_case_data_access(tool_host(sources, context));
        if (!access) return std::unexpected(access.error());
        const auto ctx = access->read_context();
        auto list = case_reads::list_cases_for_tools(
            ctx, include_ended, case_reads::home_cards_loader(sources.home_projection.get(), ctx, clock),
            sources.overview);
        if (!list) return std::unexpected(list.error());
        return indented(*list);
    }
    // From here on each tool is about one case: listing the cases had to come first because it
    // needs no id.
    auto case_id = read_case_id_argument(args, context);
    if (!case_id) return std::unexpected(case_id.error());
    std::optional<std::string> document_id;
    if (tool == "read_case_workspace_doc") {
        auto id = read_required_text(args, "document_id");
        if (!id) return std::unexpected(id.error());
        document_id = *id;
    }
    auto access = case_reads::open_case_data_access(tool_host(sources, context));
    if (!access) return std::unexpected(access.error());
    if (tool == "get_case_brief") {
        case_reads::CaseBriefSources brief{sources.case_detail.get(), sources.report_head.get(),
                                           sources.home_projection.get()};
        auto text = case_reads::get_case_brief(access->read_context(), *case_id, brief, clock);
        if (!text) return std::unexpected(text.error());
        return indented(*text);
    }
    if (tool == "list_case_workspace_docs") {
        auto docs = case_reads::list_case_workspace_docs(*access, *case_id);
        if (!docs) return std::unexpected(docs.error());
        return docs->dump(2);
    }
    // Reached by read_case_workspace_doc, the one tool that filled document_id above. A new tool
    // needs its own branch before this point, or the empty optional would be dereferenced.
    Json handed{{"document_id", *document_id}, {"offset", non_negative_int_arg(args, "offset").value_or(0)}};
    // A missing offset becomes 0, but a missing length is left out, so the reader applies its own
    // rule for it.
    if (auto length = non_negative_int_arg(args, "length")) handed["length"] = *length;
    auto doc = case_reads::read_case_workspace_doc(*access, *case_id, handed);
    if (!doc) return std::unexpected(doc.error());
    return doc->dump(2);
}

}  // namespace

IndependentToolOutcome run_independent_case_tool(const IndependentCaseToolSources& sources, std::string_view tool,
                                                 const Json& args, const IndependentToolContext& context) {
    if (tool == "list_case_docs" || tool == "read_case_doc" || tool == "find_in_case_doc") {
        // The case is chosen by the same argument reader as for the other tools, handed over as a
        // callback that holds the context by reference; it is used within this call.
        auto ran = case_reads::run_independent_agent_case_tool(
            tool_host(sources, context), tool, args,
            [&context](const Json& a) { return read_case_id_argument(a, context); });
        // This error is passed on as it is, without tool_failure_text. An invalid doc_id is
        // different: it comes back as normal output, whose text is kept while the call is flagged
        // as an error.
        if (!ran) return {ran.error(), true};
        // The agent knows the in-document search only by its own name.
        return {replace_all(std::move(ran->output), "find_in_document", "find_in_case_doc"), ran->doc_id_invalid};
    }
    auto text = case_json(sources, tool, args, context);
    if (!text) return {tool_failure_text(tool, text.error()), true};
    return {std::move(*text), false};
}

void register_case_tool_arms(IndependentToolArms& arms, std::shared_ptr<const IndependentCaseToolSources> sources) {
    for (std::string_view name : {"list_my_cases", "get_case_brief", "list_case_docs", "read_case_doc",
                                  "find_in_case_doc", "list_case_workspace_docs", "read_case_workspace_doc"}) {
        // Each arm keeps its own copy of the name and a share of the sources, so both live as long
        // as the arm, whatever the caller does with its pointer.
        arms.add(name, [sources, tool = std::string(name)](const Json& args, const IndependentToolContext& context) {
            return run_independent_case_tool(*sources, tool, args, context);
        });
    }
}

}  // namespace qm::independent_pi
