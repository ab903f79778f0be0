// The analysis authority: the AI configuration an analysis runs under, frozen
// once (model, abilities, tools, skills, credential) and carried with the work.
#include <algorithm>

#include "agent/agent_store/builtin_agents.h"
#include "agent/agent_store/runs.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "workspace/case_import/case_import.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "models/skills/snapshots.h"

namespace qm::case_import {

// The engine lives in pi-runtime beside the program and must be executable.
const std::string_view kRuntimeMissingText =
    "内置 AI 引擎不在程序目录的 pi-runtime 文件夹里，可能被误删或安装不完整。请重新安装卷宗台，"
    "或从安装包恢复 pi-runtime 文件夹（其中的引擎要可执行：chmod u+x），然后完全退出重开";

// An earlier access that a caller already took through get stays alive through that caller's own
// reference, so a freeze under way finishes on the runtime it started with.
void AnalysisRuntimeRegistry::set(std::shared_ptr<AnalysisRuntimeAccess> access) {
    std::lock_guard lock(mu_);
    access_ = std::move(access);
}

// Hands out a copy of the pointer, so the lock covers the copy and not the caller's later use. The
// result is null until an access has been set.
std::shared_ptr<AnalysisRuntimeAccess> AnalysisRuntimeRegistry::get() const {
    std::lock_guard lock(mu_);
    return access_;
}

namespace {

// Both names must be found among the built-in agents, or the freeze stops with
// capabilities_unavailable. Their tools go into the frozen capability names.
constexpr std::string_view kReporterAgent = "quillmark.case-overview-reporter.v1";
constexpr std::string_view kProjectionRefillAgent = "quillmark.case-overview-projection-refill.v1";

AnalysisAuthority fail(std::string code) {
    base::append_diagnostic_log_line("[case-import] operation=freeze_analysis_authority status=failed reason_code=" +
                                     code);
    return AnalysisAuthority::unavailable(std::move(code));
}

// The detail goes to the log only; the caller receives just the code. Only the first line is kept,
// so "timeout\r\ntrace" is logged as "timeout". Redaction runs before the cut to 300 characters,
// because a secret cut in half could no longer be recognised.
AnalysisAuthority fail_with_detail(std::string code, std::string_view detail) {
    std::string_view first = detail.substr(0, std::min(detail.find('\n'), detail.size()));
    if (first.ends_with('\r')) first.remove_suffix(1);
    const std::string redacted = base::redact_secrets_and_personal_info(first);
    base::append_diagnostic_log_line("[case-import] operation=freeze_analysis_authority status=failed reason_code=" +
                                     code + " detail=" + std::string(core::prefix_scalars(redacted, 300)));
    return AnalysisAuthority::unavailable(std::move(code));
}

// A record without an expiry time never expires, and one whose time equals the clock's now already
// counts as expired.
bool expired(const RunCredentialRecord& record, const core::Clock& clock) {
    return record.expires_at && *record.expires_at <= clock.now();
}

}  // namespace

// Runs the checks in a fixed order and returns at the first one that fails, so the reason code
// names the earliest problem: runtime, settings, catalogue, model choice, tools, snapshots,
// credential. The capability snapshot is committed before the credential is resolved, so it stays
// stored when that last step fails; a later freeze with the same inputs derives the same id again.
AnalysisAuthority freeze_analysis_authority(AnalysisRuntimeAccess* access, db::V5Database& database,
                                            std::string_view data_space_id, const core::Clock& clock) {
    if (!access) return fail_with_detail("pi_runtime_missing", kRuntimeMissingText);
    auto choice = access->read_model_choice();
    if (!choice) return fail("settings_unreadable");
    if (!access->runtime_installed()) return fail_with_detail("pi_runtime_missing", kRuntimeMissingText);
    auto catalog = access->fetch_catalog();
    if (!catalog) return fail_with_detail("pi_catalog_unavailable", catalog.error());
    // Provenance only has to be obtainable here; its value is not carried into the frozen
    // authority.
    if (auto provenance = access->runtime_provenance(); !provenance)
        return fail_with_detail("runtime_provenance_unavailable", provenance.error());

    // The model selection.
    const bool custom = choice->provider_id == kCustomProviderId;
    // Past this check model_id holds a non-empty string, which the dereferences below rely on.
    if (choice->provider_id.empty() || !choice->model_id || choice->model_id->empty())
        return fail(custom ? "custom_model_unselected" : "pi_selection_invalid");
    // A custom provider is not looked up in the catalogue, since its model comes from the profile.
    // For the others an unknown provider gives pi_selection_invalid, while a known provider with
    // an unknown model gives catalog_model_unavailable further down.
    const bool provider_known =
        custom || std::any_of(catalog->begin(), catalog->end(),
                              [&](const auto& m) { return m.provider_id == choice->provider_id; });
    if (!provider_known) return fail("pi_selection_invalid");

    analysis_jobs::FrozenPiCatalogModel model;
    if (custom) {
        // The chosen id has to agree with the profile's model id and with the id inside the
        // profile's model. Choosing "a" while the profile holds "b" is refused, so the work never
        // runs on a model other than the chosen one.
        if (!choice->custom_profile_model || choice->custom_profile_model_id != choice->model_id ||
            choice->custom_profile_model->model_id != *choice->model_id)
            return fail("custom_model_inconsistent");
        model = *choice->custom_profile_model;
        if (model.context_window_tokens == 0) return fail("context_window_missing");
    } else {
        const auto found = std::find_if(catalog->begin(), catalog->end(), [&](const auto& m) {
            return m.provider_id == choice->provider_id && m.model_id == *choice->model_id;
        });
        // A zero context window or an empty catalogue revision is treated like a missing model, so
        // an incomplete entry is not frozen.
        if (found == catalog->end() || found->context_window_tokens == 0 || found->catalog_revision.empty())
            return fail("catalog_model_unavailable");
        model = *found;
    }

    // From here on custom and catalogue models take the same path, because both were copied into
    // model.
    agent_store::ModelCapabilitySnapshot capability;
    capability.provider_id = model.provider_id;
    capability.model_id = model.model_id;
    capability.supports_text = model.supports_text_input;
    capability.supports_images = model.supports_image_input;
    capability.image_capability =
        model.supports_image_input ? agent_store::ImageCapability::supported : agent_store::ImageCapability::unsupported;
    capability.supports_tools = model.supports_tool_calls;
    capability.supports_strict_schema = model.supports_strict_tool_sampling;
    capability.context_window_tokens = model.context_window_tokens;

    // Starts from the analysis ability itself and adds the tools of both agents, which may
    // overlap.
    std::vector<std::string> names{"material_analysis"};
    for (std::string_view agent : {kReporterAgent, kProjectionRefillAgent}) {
        const auto definition = agent_store::find_builtin_agent(agent);
        if (!definition) return fail("capabilities_unavailable");
        names.insert(names.end(), definition->tools.begin(), definition->tools.end());
    }
    // unique drops only neighbouring duplicates, so the sort has to come first. The sorted list
    // also keeps the id below independent of the order in which the agents list their tools.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    const std::string entry_sha = core::sha256_hex(analysis_jobs::frozen_catalog_model_json(model));

    // The id is a digest of the space, the abilities, the catalogue entry's digest and the tool
    // names, so equal inputs lead to the same stored row and a change in one of them leads to a
    // new id. Reordering these array elements would change the id for unchanged inputs. The strict
    // handler throws on invalid UTF-8, which the catch turns into a reason code.
    std::string snapshot_id;
    try {
        core::Json id_input = core::Json::array();
        id_input.push_back(std::string(data_space_id));
        id_input.push_back(core::Json::parse(agent_store::model_capability_to_json(capability)));
        id_input.push_back(entry_sha);
        id_input.push_back(names);
        snapshot_id = "case-import-capability-" + core::sha256_hex(id_input.dump(-1, ' ', false,
                                                                                  core::Json::error_handler_t::strict));
    } catch (const std::exception&) {
        return fail("capability_snapshot_id_failed");
    }

    auto snapshot = agent_store::build_capability_snapshot(snapshot_id, std::string(data_space_id), names, capability);
    if (!snapshot) return fail("capability_snapshot_invalid");

    auto skills = skills::freeze_skill_set_snapshot(database.pool(), data_space_id, clock);
    if (!skills) return fail("skill_snapshot_failed");

    {
        // The inner scope ends the transaction before the credential is resolved, so no write
        // transaction is held open while the runtime answers.
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return fail("snapshot_persist_failed");
        if (auto stored = agent_store::ensure_capability_snapshot(txn->conn(), *snapshot); !stored)
            return fail("snapshot_persist_failed");
        if (auto c = txn->commit(); !c) return fail("snapshot_persist_failed");
    }

    auto credential = access->resolve_run_credential(model.provider_id, choice->active_custom_profile_id);
    if (!credential) return fail("credential_unavailable");

    FrozenAnalysisAuthority frozen;
    frozen.provider_id = model.provider_id;
    frozen.model_id = model.model_id;
    frozen.model = model;
    frozen.catalog_entry_sha256 = entry_sha;
    frozen.capability_names = std::move(names);
    frozen.capability_snapshot_id = snapshot_id;
    frozen.skill_set_snapshot_id = std::move(skills->id);
    frozen.credential = credential->record;
    // With a record, readiness needs it verified and unexpired; without one, only a custom
    // provider that needs no key is ready. A verified key that ran out a minute ago therefore
    // still gives an available authority, but with provider_ready false.
    frozen.provider_ready = credential->record ? credential->record->verified && !expired(*credential->record, clock)
                                               : credential->needs_no_key && custom;
    return AnalysisAuthority{std::move(frozen), {}};
}

namespace {

// Asks the registry on each call instead of keeping an access, so a runtime set after construction
// is used from the next call on.
class FreezingResolver final : public DurableAuthorityResolver {
public:
    FreezingResolver(std::shared_ptr<db::V5Database> database, std::shared_ptr<AnalysisRuntimeRegistry> runtime)
        : database_(std::move(database)), runtime_(std::move(runtime)) {}

    // The local shared pointer keeps the access alive while the freeze works with the raw pointer.
    // A null registry and an empty one both pass null on, which ends as pi_runtime_missing.
    AnalysisAuthority freeze(std::string_view data_space_id) override {
        auto access = runtime_ ? runtime_->get() : nullptr;
        return freeze_analysis_authority(access.get(), *database_, data_space_id);
    }
    analysis_jobs::CredentialLookup credential_broker() override {
        auto access = runtime_ ? runtime_->get() : nullptr;
        if (!access) return {};
        return access->credential_broker();
    }

private:
    std::shared_ptr<db::V5Database> database_;
    std::shared_ptr<AnalysisRuntimeRegistry> runtime_;
};

}  // namespace

// The database must not be null, since freeze dereferences it; the registry may be.
std::shared_ptr<DurableAuthorityResolver> make_durable_authority_resolver(
    std::shared_ptr<db::V5Database> database, std::shared_ptr<AnalysisRuntimeRegistry> runtime) {
    return std::make_shared<FreezingResolver>(std::move(database), std::move(runtime));
}

}  // namespace qm::case_import
