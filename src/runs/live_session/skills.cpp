// The legal skills a turn may use: gated by the case's scenario and the
// conversation's hearing binding, offered through `read_legal_skill` and a
// catalog in the prompt.
#include <algorithm>
#include <set>

#include "agent/agent_host/agent_host.h"
#include "tools/kb_tools/legal_skill_reader.h"
#include "foundation/base/diagnostic_log.h"
#include "runs/live_session/live_session.h"
#include "runs/live_session/run_request.h"
#include "runs/live_session/skills.h"
#include "models/promptvault/scenario_contract.h"

namespace qm::live_session {
namespace {

constexpr std::string_view kReadLegalSkill = "read_legal_skill";

// Skills closed when the case's scenario is listed.
struct ScenarioList {
    std::string_view skill;
    // Refers to its numbers without owning them. The tables below sit at namespace scope, which
    // keeps the numbers alive for the whole program; an entry built inside a function must not
    // outlive it.
    std::initializer_list<std::uint8_t> scenarios;
};
constexpr ScenarioList kDenyByScenario[] = {{"enforcement-person-lookup", {1}}};
// Skills closed unless the case's scenario is listed.
const ScenarioList kAllowByScenario[] = {
    {"diligence-checklist", {3}},       {"diligence-public-compare", {3}}, {"diligence-section-facts", {3}},
    {"diligence-legal-evaluation", {3}}, {"hearing-quick-lookup", {0}},     {"judge-reference", {0}},
    {"lawyer-power", {0}},              {"dingtalk-minutes", {0, 1, 2}},   {"adversarial-review", {0, 1, 2}},
};

bool listed(const ScenarioList& l, std::uint8_t scenario) {
    return std::find(l.scenarios.begin(), l.scenarios.end(), scenario) != l.scenarios.end();
}

// The run's own tools behind `read_legal_skill`, which takes the place of
// any tool of that name: the skill reader of the tool catalog over the
// turn's frozen skills.
class LegalSkillRouter final : public agent_run::HostToolDispatcher {
public:
    // `inner` is the dispatcher the run had before and may be null, so the methods below check for
    // that before forwarding a call.
    LegalSkillRouter(std::shared_ptr<agent_host::RunToolHost> reader_host,
                     std::shared_ptr<agent_run::HostToolDispatcher> inner)
        : reader_(std::move(reader_host)), inner_(std::move(inner)) {}
    bool has_tool(std::string_view name) const override {
        return name == kReadLegalSkill || (inner_ && inner_->has_tool(name));
    }
    std::optional<std::string> activity_label(std::string_view tool, const Json& arguments) const override {
        if (tool == kReadLegalSkill) return reader_.activity_label(tool, arguments);
        return inner_ ? inner_->activity_label(tool, arguments) : std::nullopt;
    }
    std::optional<std::string> validate_arguments(std::string_view tool, const Json& arguments) const override {
        if (tool == kReadLegalSkill) return reader_.validate_arguments(tool, arguments);
        // With no inner dispatcher there is nothing to check another tool's arguments against, so
        // they are refused with this message.
        if (!inner_) return std::string("修复后的工具参数无法匹配本轮冻结 Tool，已拒绝执行");
        return inner_->validate_arguments(tool, arguments);
    }
    agent_run::HostToolCallOutcome dispatch(const core::CancelToken& cancel, std::string_view id, std::string_view tool,
                                            const Json& arguments) override {
        // With no inner dispatcher other names go to the reader as well, so the call still gets an
        // outcome and the null pointer is not followed.
        if (tool == kReadLegalSkill || !inner_) return reader_.dispatch(cancel, id, tool, arguments);
        return inner_->dispatch(cancel, id, tool, arguments);
    }
    agent_run::HostToolCallOutcome dispatch_reporting(const core::CancelToken& cancel, std::string_view id,
                                                      std::string_view tool, const Json& arguments,
                                                      const agent_run::ToolProgressReporter& progress) override {
        // The reader is called through plain dispatch, so `progress` goes unused for a skill read;
        // only inner tools receive it.
        if (tool == kReadLegalSkill || !inner_) return reader_.dispatch(cancel, id, tool, arguments);
        return inner_->dispatch_reporting(cancel, id, tool, arguments, progress);
    }

private:
    agent_host::ToolSetDispatcher reader_;
    std::shared_ptr<agent_run::HostToolDispatcher> inner_;
};

}  // namespace

// Collects the closed names rule by rule and may name a skill twice. For a case in scenario 3
// without a hearing, the case scope closes legal-question-brief, the allow table closes the five
// skills that do not list 3, and the last rule adds hearing-quick-lookup again: seven entries, six
// distinct names.
std::vector<std::string> closed_turn_skills(bool case_scope, std::optional<std::uint8_t> scenario, bool hearing_bound) {
    std::vector<std::string> closed;
    if (case_scope) closed.emplace_back("legal-question-brief");
    // The two tables treat a missing scenario in opposite ways: the deny table is passed over,
    // leaving its skill open, while the allow table below closes every skill it names.
    if (scenario)
        for (const auto& d : kDenyByScenario)
            if (listed(d, *scenario)) closed.emplace_back(d.skill);
    for (const auto& a : kAllowByScenario)
        if (!scenario || !listed(a, *scenario)) closed.emplace_back(a.skill);
    // Comes on top of the allow table, so hearing-quick-lookup stays open only in scenario 0 with
    // a bound hearing.
    if (!hearing_bound) closed.emplace_back("hearing-quick-lookup");
    return closed;
}

// Gathers the scenario and the hearing binding, then removes what closed_turn_skills names from
// its own copy of the list. Database failures are not returned to the caller: they are logged, and
// the fact concerned counts as unknown or unbound.
std::vector<FrozenLegalSkill> gate_turn_skills(const db::V5Database& database, std::string_view data_space_id,
                                               std::string_view session_id, const std::optional<std::string>& case_id,
                                               std::vector<FrozenLegalSkill> skills) {
    std::optional<std::uint8_t> scenario;
    auto conn = database.acquire();
    // A turn without a case leaves the scenario empty too, but without a log line, because nothing
    // failed to load.
    if (case_id) {
        std::optional<promptvault::WorkbenchScenario> s;
        if (conn) {
            if (auto loaded = promptvault::load_case_matter_scenario(conn->get(), data_space_id, *case_id)) s = *loaded;
        }
        // The enum's numeric value is what the scenario tables compare with, so renumbering the
        // enum would silently change which skills are open.
        if (s) scenario = static_cast<std::uint8_t>(*s);
        else base::append_diagnostic_log_line("[skills] scenario unreadable; denylist not tightened, allowlist stays closed");
    }
    // Stays false unless the query below proves a binding, so each failure path ends with the
    // hearing skill closed.
    bool hearing = false;
    std::string hearing_error = conn ? "" : conn.error().text();
    if (conn) {
        // The session must belong to an unarchived conversation of purpose 'user' that a hearing
        // in the same data space names as its assistant conversation. EXISTS yields a single row
        // holding 0 or 1, however many hearings match.
        auto st = conn->get().prepare(
            "SELECT EXISTS (SELECT 1 FROM hearing_sessions h JOIN workbench_conversations c ON "
            "c.id = h.assistant_conversation_id AND c.data_space_id = h.data_space_id AND c.archived_at IS NULL "
            "AND c.purpose = 'user' JOIN workbench_conversation_sessions b ON b.conversation_id = c.id "
            "AND b.session_id = ?2 WHERE h.data_space_id = ?1)");
        if (!st) {
            hearing_error = st.error().text();
        } else {
            (void)st->bind(1, data_space_id);
            (void)st->bind(2, session_id);
            auto row = st->step();
            if (!row) hearing_error = row.error().text();
            else hearing = *row && st->column_int64(0) == 1;
        }
    }
    // Logs failures only; a query that ran and found no binding closes the skill silently.
    if (!hearing_error.empty())
        base::append_diagnostic_log_line("[skills] hearing conversation bind unreadable; hearing-quick-lookup stays closed: " +
                                         hearing_error);
    const auto closed = closed_turn_skills(case_id.has_value(), scenario, hearing);
    // The set absorbs names that were listed twice.
    const std::set<std::string> shut(closed.begin(), closed.end());
    std::erase_if(skills, [&](const FrozenLegalSkill& s) { return shut.contains(s.skill_id); });
    return skills;
}

// Matches the exact name and returns a copy of the first hit, so the result does not depend on the
// caller's list staying alive.
std::expected<FrozenLegalSkill, std::string> find_frozen_legal_skill(const std::vector<FrozenLegalSkill>& skills,
                                                                     std::string_view name) {
    for (const auto& s : skills)
        if (s.name == name) return s;
    return std::unexpected("本轮 SkillSetSnapshot 未包含法律 Skill: " + std::string(name));
}

// Builds the text without touching the run. No skills and no request give an empty text, while a
// requested skill missing from the list is an error, even when the list is empty.
std::expected<std::string, std::string> render_legal_skill_catalog(const std::vector<FrozenLegalSkill>& skills,
                                                                   const std::optional<std::string>& requested) {
    std::string out;
    if (!skills.empty()) {
        out = "\n\n【本轮冻结的法律 Skills】\n以下清单来自案件绑定的 v5 SkillSetSnapshot。任务与下列某项技能的描述相符时，"
              "先调用 read_legal_skill(name) 读全文，再按其步骤办理，不要凭名称或描述自行补步骤；本轮已展开正文的技能"
              "（快捷任务或明确指定）不必重读。不得读取清单外 Skill：\n";
        for (const auto& s : skills) out += "- " + s.name + "：" + s.description + "\n";
    }
    // Puts the full instructions in the prompt, which is why the catalog's heading tells the model
    // that skills already expanded need not be read again.
    if (requested) {
        auto found = find_frozen_legal_skill(skills, *requested);
        if (!found) return std::unexpected(found.error());
        out += "\n【本轮明确指定 Skill：" + found->name + "】\n" + found->instructions + "\n";
    }
    return out;
}

// Either changes the tools, dispatcher and prompt together or leaves the run alone. Call it once
// per run: a second call would replace the tool definition but append the catalog again.
LiveResult<LegalSkillCatalogResult> append_legal_skill_catalog(bool host_write, const std::vector<FrozenLegalSkill>& skills,
                                                               const std::optional<std::string>& requested,
                                                               agent_run::PiRunRequest& run) {
    using S = LegalSkillCatalogResult::Status;
    // Hands the rows back and leaves the run unchanged; `requested` is not checked on this path.
    if (host_write) return LegalSkillCatalogResult{S::HostWriteRows, skills.size(), skills};
    // Also returns before `requested` is looked up, so naming a skill while none is left gives
    // Skipped and not an error.
    if (skills.empty()) return LegalSkillCatalogResult{S::Skipped, 0, {}};
    // Rendered before the first change to `run`, so an unknown requested skill fails with the run
    // still intact.
    auto text = render_legal_skill_catalog(skills, requested);
    if (!text) return std::unexpected(LiveSessionError::invalid_input(text.error()));
    std::vector<kb_tools::FrozenSkillEntry> entries;
    for (const auto& s : skills) entries.push_back({s.name, s.version, s.content_sha256, s.instructions});
    auto reader = std::make_shared<agent_host::RunToolHost>();
    reader->tools.push_back(kb_tools::read_legal_skill_tool(std::move(entries)));
    // Drops an earlier definition of the same name, so the model is offered one read_legal_skill,
    // matching the router, which sends that name to the reader.
    std::erase_if(run.tools, [](const agent_protocol::PiToolDefinition& d) { return d.name == kReadLegalSkill; });
    for (auto& d : agent_host::pi_tool_definitions(reader->tools)) run.tools.push_back(std::move(d));
    // Must follow the loop above, which still needs `reader` before it is moved away. The run's
    // previous dispatcher becomes the router's inner one and keeps serving the other tools.
    run.dispatcher = std::make_shared<LegalSkillRouter>(std::move(reader), run.dispatcher);
    run.system_prompt += *text;
    return LegalSkillCatalogResult{S::Appended, skills.size(), {}};
}

// All five identifiers must agree between plan and binding; one difference rejects the pair, and
// the error does not tell which field it was.
LiveResult<void> check_run_ledger_binding(const PreparedRunEpoch& plan, const PreparedRunBinding& binding) {
    if (plan.run_id != binding.run_id || plan.session_id != binding.session_id || plan.run_epoch != binding.run_epoch ||
        plan.capability_snapshot_id != binding.capability_snapshot_id ||
        plan.runtime_provenance_id != binding.runtime_provenance_id)
        return std::unexpected(LiveSessionError::invalid_input("run ledger binding 不一致"));
    return {};
}

}  // namespace qm::live_session
