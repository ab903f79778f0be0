// The one road to the legal-data service for every agent run: the run
// identity (an agent session, a capability snapshot and a running run, for
// an independent agent turn, a citation re-check or a knowledge-base
// curation) and one legal-data tool call at a time through the connector
// road under that run, so every call is authorised, metered and settled in
// the ledger like a workbench call.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/connector_road/road.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "law/yuandian/yuandian.h"

namespace qm::db {
class Connection;
}  // namespace qm::db

namespace qm::citation_preview {

// Which kind of run a legal-data identity is made for; each kind has its
// own key prefix, envelope kind and envelope session key.
enum class YuandianRunKind { independent, web_recheck, kb_curate };

struct YuandianRunIdentity {
    // `workspace_id` is the run's connector conversation key.
    std::string data_space_id, session_id, run_id, principal_id, workspace_id;
    std::string capability_snapshot_id;
    // One legal-data call of the run at a time, shared by every copy.
    std::shared_ptr<std::mutex> call_lock = std::make_shared<std::mutex>();
    // Keeps the citation receipts of a successful call (connector tool, call
    // id, result text), under the call lock; none: the run keeps none.
    std::function<void(std::string_view, std::string_view, std::string_view)> record_receipt;
    // Shared by every copy of the identity: a run is settled once.
    std::shared_ptr<std::atomic<bool>> settled = std::make_shared<std::atomic<bool>>(false);
};

// The model a run's capability snapshot records.
struct YuandianRunModel {
    std::string provider_id, model_id;
    bool supports_images = false;
    std::uint64_t context_window = 0;  // 0: unknown (frozen as 32768)
    std::vector<std::string> capabilities;
};

// The model of a run that only carries legal-data calls (no model runs in
// it): a re-check, a curation lookup, a cited-law fetch. It sets no limit
// of its own, so its snapshot records the default 32768.
YuandianRunModel legal_data_only_model();

// "independent-pi:" + session id for an agent session; a re-check's or a
// curation's session id as it is (it carries its own prefix).
std::string yuandian_session_label(YuandianRunKind kind, std::string_view session_id);

// In one transaction: the agent session (kept when it exists; refused when
// it belongs to another data space or a conversation), the capability
// snapshot (shared by runs of the same model in the data space) and a
// running run whose envelope names the kind, the session and, for a
// re-check, the run it re-checks. A failure is logged with its step and
// answers "无法为本轮建立运行身份（{failure}）", for an independent turn
// "无法为本轮建立运行身份（{step}）".
std::expected<YuandianRunIdentity, std::string> establish_yuandian_run_identity(
    const db::V5Database& database, YuandianRunKind kind, std::string_view data_space_id, std::string_view session_id,
    std::string_view run_id, const std::optional<std::string>& source_run_id, const YuandianRunModel& model);

// What a completed run seals: the sealed file's digest and, in source
// order, the legal-data calls its sources came from.
struct CitationSealPlan {
    std::string run_id, session_id, data_space_id, file_digest;
    std::vector<std::pair<std::string, std::string>> sources;  // (tool, tool call id)
};

// True when exactly one succeeded, authorised and terminally persisted
// legal-data call of the run has that tool call as its turn.
std::expected<bool, std::string> count_matching_citation_invocations(db::Connection& conn,
                                                                     std::string_view data_space_id,
                                                                     std::string_view session_id,
                                                                     std::string_view run_id, std::string_view turn_id,
                                                                     std::string_view tool_id);

// The end of a run in one write transaction: with a plan (a completed run
// only, every source with its one call) the seal row, then the run's open
// legal-data calls marked unknown and the run moved to `final_state`.
// Nothing is written on a failure. `before_commit` runs once everything is
// written, before the commit.
std::expected<void, std::string> end_yuandian_run(const db::V5Database& database, std::string_view run_id,
                                                  std::string_view final_state,
                                                  const std::optional<CitationSealPlan>& plan,
                                                  const std::function<void()>& before_commit = {});

// Ends the run once, as `end_yuandian_run` does; settling an identity a
// second time changes nothing. It never fails towards the caller: when the
// end cannot be written nothing is changed and only
// "[kb_curate] code=yuandian_run_close_failed" is logged, without the error.
void settle_yuandian_run(const db::V5Database& database, const YuandianRunIdentity& run, std::string_view final_state,
                         const std::optional<CitationSealPlan>& plan = std::nullopt);

// The connector road as the program composed it.
struct LegalDataRoad {
    std::shared_ptr<const connector_road::ConnectorFamilies> families;
    std::shared_ptr<const connector_road::RoadServices> services;
};

// The twelve legal-data tools, as the connector's manifest names them.
using yuandian::yuandian_connector_tool;
using yuandian::yuandian_tool_of_connector;

// A run's legal-data identity, or the text its making failed with.
using YuandianRunOrFailure = std::expected<YuandianRunIdentity, std::string>;

// One legal-data call under a run, the one road for every kind of run:
// a failed run answers "本轮元典不可用：{failure}"; the tool must be one of
// the twelve ("未知的元典工具「{tool}」"); the call id 1 to 160 ASCII
// letters, digits, "-", ".", ":" or "_" ("本轮元典不可用：工具调用编号无效。").
// Then, holding the run's call lock, the connector call is built (refused:
// "本轮元典不可用：这个元典工具当前不开放。"), made for the case the calling
// session is linked to when it has one, and a success's receipts recorded
// before the lock is let go. Every answer but a success is an error.
host_tools::ToolResult<host_tools::ToolOutput> run_yuandian_tool_call(
    const LegalDataRoad& road, const YuandianRunOrFailure& run, std::string_view tool, std::string_view call_id,
    const core::Json& arguments, const std::optional<std::string>& linked_case_id = std::nullopt);

}  // namespace qm::citation_preview
