// Vision in a workbench turn: what the lawyer pointed at for image reading,
// by which route the pages can be read (the primary model's own image input
// or the local vision service on a DeepSeek key), which pages are
// candidates, the `inspect_visual_material` the run gets (a reading tool or
// one that answers with the reason it cannot read), and the two notes the
// system prompt takes.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/credentials/agent_runtime_credentials.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"
#include "runs/live_session/prepare.h"
#include "case/materials/visual_inspection_tool.h"
#include "assembly/run_contract/support_ops_context.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::run_contract {

// What the vision decisions read of the turn.
struct VisionTurn {
    std::string scope_kind;  // "case" or "standalone"
    bool skill_assistant = false;
    bool execution_report_run = false;
    bool general_chat = false;  // a general chat workspace
    std::string data_space_id, workspace_id;
    std::optional<std::string> case_id, selected_material_id;
    std::vector<workbench_messages::QuotedReference> references;
};

// The binding rules of the turn's workspace (support_ops_context.h), read
// off the vision turn.
bool is_bound_case_workspace(const VisionTurn& turn);
std::optional<SourceBindingIds> source_binding_ids(const VisionTurn& turn);

// What the turn points at.
struct VisionTarget {
    enum class Kind { none, case_materials, attachments };
    Kind kind = Kind::none;
    std::vector<std::string> ids;  // material (document link) ids or attachment ids
    bool auto_listed = false;      // the newest pictures of a general chat, listed by the host
    std::optional<std::string> notice;
};
// The target before the history is read. A quoted recognition draft leads
// to its material; a general chat takes its newest selected pictures (at
// most 8). Failed lookups count as not found; nothing here refuses.
VisionTarget resolve_vision_target(const VisionTurn& turn, const db::V5Database& database);

// One source the tool may read this turn, with its page references.
struct VisionCandidate {
    std::string source_ref;
    std::string display_name;
    std::vector<std::string> page_refs;
};
// What the port froze of the candidates, handed back to it with the set when
// the tool is built; none for candidates the run contract listed itself.
struct VisionFrozenPages {
    virtual ~VisionFrozenPages() = default;
};
struct VisionCandidateSet {
    std::vector<VisionCandidate> candidates;
    std::vector<std::string> not_taken_in;  // display names of sources that could not be taken in
    std::shared_ptr<const VisionFrozenPages> frozen;
};

enum class VisionReadRoute { native, service };

// What the vision tool is built for.
struct VisionToolRequest {
    VisionReadRoute route = VisionReadRoute::native;
    std::string data_space_id, workspace_id, run_id;
    // The frozen pages; none when the tool reads the case's materials on demand.
    std::optional<VisionCandidateSet> candidates;
    // With a case: any material of the case may be read (by the doc_id of
    // list_case_docs and a page number).
    std::optional<std::string> case_id;
    // The vision service's credential on the service route.
    std::optional<credentials::CredentialMetadata> service_credential;
};

// The reading side of vision: the page candidates of case materials and the
// reading tool itself, each with a fresh state of its own.
class VisionToolPort {
public:
    virtual ~VisionToolPort() = default;
    // The pages with page images of the named materials of the case.
    virtual std::expected<VisionCandidateSet, std::string> list_case_candidates(
        std::string_view data_space_id, std::string_view workspace_id, std::string_view case_id,
        const std::vector<std::string>& material_ids) = 0;
    virtual std::unique_ptr<host_tools::HostTool> inspect_visual_material_tool(const VisionToolRequest& request) = 0;
};

// No execution report kind, not a skill library assistant, and the prepared
// session runs on the agent runtime.
bool vision_surface(bool execution_report_run, bool skill_assistant, const live_session::PreparedLiveSession& prepared);

// What the prepared run gives the vision decisions.
struct VisionRun {
    bool surface = false;
    live_session::TextOnly text_only = live_session::TextOnly::Undetermined;  // No: the model takes images
    std::string run_id;
};

struct VisionEnv {
    std::shared_ptr<const db::V5Database> database;
    credentials::CredentialMetadataReader read_credential;
    // Empty while this build has no reading tool: vision is then not
    // offered, and no note speaks of it.
    std::shared_ptr<VisionToolPort> port;
    const core::Clock* clock = nullptr;  // null: the system clock
};

struct VisionOutcome {
    // Takes the placeholder's place in the binding; none: no vision tool.
    std::unique_ptr<host_tools::HostTool> tool;
    bool route_available = false;  // the tool reads pages
    bool accepts_images = false;   // the primary model takes the page images itself
    // The candidate list and the case guidance, and the "[Host 视觉说明]" note.
    std::optional<std::string> candidate_note;
    std::optional<std::string> notice_note;
    // The names of the candidates frozen for the run, in their order.
    std::vector<std::string> candidate_labels;
};

// The route, the candidates and the tool after the session is prepared.
// Refuses only an attachment that cannot be a target and a run id that is
// not a UUID where the tool is bound to the run; every other problem
// becomes a notice and a tool that answers with its reason.
std::expected<VisionOutcome, std::string> prepare_run_vision(const VisionTurn& turn, const VisionTarget& target,
                                                             const VisionRun& run, const VisionEnv& env);

// "\n本轮可识图的材料（共 N 份 / M 页）：…", its guidance, the page rule of the
// route and the sources not taken in.
std::string build_vision_candidate_note(const VisionCandidateSet& set, bool auto_listed, VisionReadRoute route);
// "\n[Host 视觉说明] 本轮无法识图：…".
std::string vision_notice_note(std::string_view notice);

}  // namespace qm::run_contract
