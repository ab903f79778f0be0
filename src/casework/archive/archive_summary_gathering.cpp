/*
 * Reads a command's arguments, collects the recognised texts of the case's materials and passes
 * both to the local drafting. The arguments are checked before the database and paths are fetched,
 * so a malformed call is refused without touching either. A failure to load the case context, the
 * data space or the material list ends the command, whereas a material whose text is absent,
 * unreadable, blank or ambiguous only adds a note.
 */
#include "casework/archive/archive_summary_gathering.h"

#include "casework/archive/archive.h"
#include "foundation/base/paths.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/material_access/material_access.h"
#include "case/materials/source_page_count.h"

namespace qm::material_access {
namespace {

using commands::CommandCall;
using core::Json;

// Decodes the elements in order and refuses the whole list at the first failure, wording it as an
// invalid argument under the given key. An empty array is accepted.
std::expected<Json, std::string> list_of(const CommandCall& call, const char* key,
                                         std::expected<Json, std::string> (*decode)(const Json&)) {
    auto raw = call.arg<Json>(key);
    if (!raw) return std::unexpected(raw.error().text());
    auto refuse = [&](const std::string& why) { return std::unexpected(commands::invalid_args_text(key, call.command(), why)); };
    if (!raw->is_array()) return refuse("invalid type: expected a sequence");
    Json out = Json::array();
    for (const Json& element : *raw) {
        auto decoded = decode(element);
        if (!decoded) return refuse(decoded.error());
        out.push_back(std::move(*decoded));
    }
    return out;
}

}  // namespace

std::expected<LocalArchiveSummary, std::string> draft_local_archive_summary(CommandCall& call) {
    auto case_id = call.arg<std::string>("caseId");
    if (!case_id) return std::unexpected(case_id.error().text());
    auto retention = call.arg<std::string>("retention");
    if (!retention) return std::unexpected(retention.error().text());
    if (*retention != "permanent" && *retention != "long20" && *retention != "short10") {
        // The values listed in this message have to be kept in step with the comparison above.
        return std::unexpected(commands::invalid_args_text(
            "retention", call.command(),
            "unknown variant `" + *retention + "`, expected one of `permanent`, `long20`, `short10`"));
    }
    auto assignments = list_of(call, "assignments", archive::decode_sort_assignment);
    if (!assignments) return std::unexpected(assignments.error());
    // Left undecoded here; the drafting decodes and checks the units itself.
    auto units_arg = call.opt_arg<Json>("units");
    if (!units_arg) return std::unexpected(units_arg.error().text());
    auto database = call.state<db::V5Database>("database");
    if (!database) return std::unexpected(database.error().text());
    auto paths = call.state<base::V5Paths>("paths");
    if (!paths) return std::unexpected(paths.error().text());
    db::Pool& pool = (*database)->pool();

    const archive::ArchiveContextSources* sources = call.managed_state().get<archive::ArchiveContextSources>();
    // The sources are optional in the managed state, so a null pointer falls back to a
    // default-constructed set.
    auto context = archive::load_archive_case_context(pool, *case_id, sources ? *sources : archive::ArchiveContextSources{});
    if (!context) return std::unexpected(context.error());
    auto space = db::resolve_host_data_space(pool);
    if (!space) return std::unexpected(space.error());
    auto listed = list_accessible_case_materials(pool, *space, *case_id);
    if (!listed) return std::unexpected(listed.error());

    archive::SummaryDraftInput input;
    std::set<std::string> repeated;
    for (const AccessibleCaseMaterial& m : *listed) {
        // One separator gives a material the same key whichever way its path was stored, and lets
        // it match the paths in the sorting.
        const std::string rel = core::replace_every(m.display_relative_path, "\\", "/");
        if (!m.has_derived_text) {
            input.notes.push_back(rel + "：没有识别稿");
            continue;
        }
        auto text = read_case_material_text(pool, **paths, *space,
                                            MaterialReference{*case_id, m.inventory_ref, m.document_link_id, m.content_key},
                                            CaseMaterialTextKind::derived);
        if (!text) {
            input.notes.push_back(rel + "：" + archive::recognised_text_failure_message(text.error()));
            continue;
        }
        // Tested before the duplicate check, so a blank copy does not spoil a good text under the
        // same path.
        if (core::is_blank(*text)) {
            input.notes.push_back(rel + "：识别稿是空的");
            continue;
        }
        // Needed because the second text removes the first: without this line a third one would
        // find the path free and be adopted. It also keeps the duplicate note to one per path.
        if (repeated.contains(rel)) continue;
        if (input.texts.contains(rel)) {
            // Two texts under one path: neither can be trusted as the material's.
            input.texts.erase(rel);
            repeated.insert(rel);
            input.notes.push_back(rel + "：同一路径有多份识别稿，未采用");
            continue;
        }
        input.texts.emplace(rel, std::move(*text));
    }
    input.context = std::move(*context);
    input.assignments = std::move(*assignments);
    // An absent argument and an explicit null both leave file mode on; an empty array does not.
    if (*units_arg && !(*units_arg)->is_null()) input.units = std::move(**units_arg);
    input.retention = *retention;
    input.data_root = (*paths)->v5_dir;
    input.pdf_page_count = [](const std::filesystem::path& path) -> std::optional<std::uint32_t> {
        auto n = materials::pdf_page_count(path);
        // A negative count has to be dropped before the cast, which would turn -1 into 4294967295
        // pages.
        if (!n || *n < 0) return std::nullopt;
        return static_cast<std::uint32_t>(*n);
    };
    auto base = archive::draft_archive_summary_base(input);
    if (!base) return std::unexpected(base.error());
    // Only the joined excerpt text goes on to the caller; the separate excerpts end with the base.
    return LocalArchiveSummary{archive::summary_draft_to_json(base->draft), std::move(base->excerpt_text)};
}

}  // namespace qm::material_access
