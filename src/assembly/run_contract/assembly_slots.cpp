#include "assembly/run_contract/assembly_slots.h"

#include "agent/agent_store/runs.h"
#include "models/skills/snapshots.h"
#include "models/skills/verification.h"

namespace qm::run_contract {

namespace wm = workbench_messages;

// ---------------------------------------------------------------- skills

std::expected<RunSkillSet, std::string> resolve_run_skill_set(const db::V5Database& database, const base::V5Paths& paths,
                                                              std::string_view data_space_id,
                                                              std::string_view skill_set_snapshot_id) {
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(conn.error().text());
        if (auto sealed = agent_store::verify_sealed_skill_set_snapshot(conn->get(), data_space_id, skill_set_snapshot_id);
            !sealed)
            return std::unexpected(sealed.error());
    }
    RunSkillSet out;
    // A sealed set without entries reads nothing.
    auto snapshot = skills::load_skill_set_snapshot(database.pool(), data_space_id, skill_set_snapshot_id);
    if (!snapshot) return std::unexpected(snapshot.error().message());
    if (snapshot->entries.empty()) return out;
    auto verified = skills::verify_frozen_skill_revisions(database.pool(), paths, data_space_id, skill_set_snapshot_id);
    if (!verified) return std::unexpected(verified.error().message());
    for (auto& v : *verified) {
        agent_protocol::PiFrozenSkill frozen;
        frozen.name = v.name;
        frozen.description = v.description;
        frozen.file_path = v.skill_md_path.string();
        frozen.base_dir = v.revision_root.string();
        frozen.source = v.source_kind;
        frozen.version = v.version;
        frozen.sha256 = v.content_sha256;
        frozen.instruction_content = v.body;
        frozen.instruction_sha256 = v.skill_md_sha256;
        frozen.snapshot_binding =
            agent_protocol::PiSkillSnapshotBinding{1, std::string(skill_set_snapshot_id), v.revision_id, v.content_sha256};
        out.frozen.push_back(std::move(frozen));
        // Skills are gated by their name, which is unique in the data space.
        out.legal.push_back({v.name, v.name, std::move(v.description), std::move(v.body), std::move(v.version),
                             std::move(v.content_sha256)});
    }
    return out;
}

std::expected<std::string, std::string> read_case_skill_for_run(
    const std::vector<live_session::FrozenLegalSkill>& frozen_set, std::string_view skill_id) {
    for (const auto& skill : frozen_set)
        if (skill.name == skill_id) return skill.instructions;
    return std::unexpected("本轮冻结的技能集没有 Skill " + std::string(skill_id));
}

}  // namespace qm::run_contract
