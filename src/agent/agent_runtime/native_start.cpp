/*
 * Checks the parameters of a run, assembles its start request, and separately lists the models
 * that can be offered. build_native_start returns either a filled request or the text of the first
 * check that failed; the setters then add optional fields to that request in place. Empty lists
 * are stored as absent fields. set_native_start_access and set_native_start_bankruptcy_scope write
 * the same allowlist, so the later call decides it.
 */
#include "agent/agent_runtime/native_start.h"

#include <algorithm>
#include <filesystem>

#include "agent/agent_runtime/launcher.h"
#include "foundation/core/utf8.h"

namespace qm::agent_runtime {

namespace ap = agent_protocol;

namespace {

// Text made of whitespace alone counts as missing.
bool blank(std::string_view s) { return core::trim_unicode_whitespace(s).empty(); }

// Since the result is assigned to the field, calling a setter again with an empty list removes the
// earlier value.
template <class T>
std::optional<std::vector<T>> unless_empty(std::vector<T> v) {
    if (v.empty()) return std::nullopt;
    return v;
}

}  // namespace

std::expected<ap::NativeStartRequest, std::string> build_native_start(const NativeStartInput& in) {
    // A run needs something to do: a compaction, some text or at least one image, so an image with
    // blank text is enough.
    const bool asks = in.compaction || !blank(in.user_message) || !in.images.empty();
    if (blank(in.request_id) || blank(in.run.run_id) || in.run.run_epoch == 0 || blank(in.run.session_id) ||
        blank(in.run.capability_snapshot_id) || !asks || blank(in.model.provider_id) || blank(in.model.model_id))
        return std::unexpected(std::string("native_start 缺少有效的冻结运行参数"));
    // An empty path is not absolute, so a missing cwd is refused here too.
    if (!std::filesystem::path(in.cwd).is_absolute()) return std::unexpected(std::string("native_start.cwd 必须是绝对路径"));
    // The session file is optional, and whitespace alone means none. The request carries the
    // trimmed path, whereas cwd is passed on as given.
    const std::string session_file(core::trim_unicode_whitespace(in.session_file));
    if (!session_file.empty() && !std::filesystem::path(session_file).is_absolute())
        return std::unexpected(std::string("native_start.session_file 必须是绝对路径"));
    // This asks only that a path was given, not that the file exists.
    if (session_file.empty() && in.compaction) return std::unexpected(std::string("上下文压缩需要已持久化的会话文件"));
    const auto& b = in.binding;
    // The credential binding must name this very run: one made for epoch 2 is refused when the run
    // is at epoch 3, even if all ids agree.
    if (b.run_id != in.run.run_id || b.session_id != in.run.session_id || b.run_epoch != in.run.run_epoch ||
        b.provider_id != in.model.provider_id)
        return std::unexpected(std::string("native_start credential binding 不匹配"));
    // Together with the next check, this makes the model object present exactly when the provider
    // is the custom one.
    if (in.model.provider_id == kCustomProviderId && !in.model.quillmark_custom)
        return std::unexpected(std::string("native_start 的 quillmark-custom model 必须是对象"));
    if (in.model.provider_id != kCustomProviderId && in.model.quillmark_custom)
        return std::unexpected(std::string("native_start 只有 quillmark-custom provider 可以携带 model 对象"));
    ap::NativeStartRequest r;
    r.request_id = in.request_id;
    r.run_id = in.run.run_id;
    r.run_epoch = in.run.run_epoch;
    r.session_id = in.run.session_id;
    r.session_revision = in.run.session_revision;
    r.capability_snapshot_id = in.run.capability_snapshot_id;
    r.runtime_provenance.value = in.run.runtime_provenance;
    r.credential_binding = b;
    r.cwd = in.cwd;
    r.session_file = session_file;
    r.append_system_prompt = in.append_system_prompt;
    // An ordinary run leaves `operation` at its default.
    if (in.compaction) r.operation = std::string(ap::kOperationCompactOnly);
    r.user_message = in.user_message;
    r.images = unless_empty(in.images);
    r.model = in.model;
    return r;
}

void set_native_start_access(ap::NativeStartRequest& request, bool read_only, bool ephemeral,
                             std::vector<std::string> allowlist) {
    // False is stored as an absent field, not as an explicit false.
    request.read_only = read_only ? std::optional(true) : std::nullopt;
    request.ephemeral = ephemeral ? std::optional(true) : std::nullopt;
    // A read-only run loses the two web tools: {"web_search", "x"} becomes {"x"}. The list was
    // passed by value, so the caller's copy stays whole.
    if (read_only)
        std::erase_if(allowlist, [](const std::string& n) { return n == "web_search" || n == "web_fetch"; });
    request.host_tool_allowlist = unless_empty(std::move(allowlist));
}

void set_native_start_protected_roots(ap::NativeStartRequest& request, std::vector<std::string> roots) {
    request.protected_roots = unless_empty(std::move(roots));
}

void set_native_start_skills_and_tools(ap::NativeStartRequest& request, std::vector<std::string> skills,
                                       std::vector<std::string> tools) {
    request.additional_skill_paths = unless_empty(std::move(skills));
    request.enabled_host_tools = unless_empty(std::move(tools));
}

// Replaces an allowlist stored earlier but leaves the read_only and ephemeral fields as they were.
void set_native_start_bankruptcy_scope(ap::NativeStartRequest& request, std::vector<std::string> allowlist) {
    request.workspace_scope = std::string("bankruptcy");
    request.host_tool_allowlist = unless_empty(std::move(allowlist));
}

std::vector<ap::NativeAvailableModel> native_model_roster(const std::expected<Catalog, PiCatalogError>& catalog,
                                                          const std::function<bool(std::string_view)>& has_credential,
                                                          const settings::Settings& settings) {
    std::vector<ap::NativeAvailableModel> roster;
    // A catalog that could not be fetched is not an error here; the roster then holds at most the
    // custom entry.
    if (catalog) {
        for (const auto& provider : *catalog) {
            // The credential is looked up once per provider, not per model. The custom provider is
            // skipped because its entry comes from the settings below.
            if (provider.id == kCustomProviderId || !has_credential(provider.id)) continue;
            for (const auto& model : provider.models) roster.push_back({provider.id, provider.name, model.id, model.name});
        }
    }
    const std::string provider(core::trim_unicode_whitespace(settings.pi_provider_id.value_or("")));
    const std::string model(core::trim_unicode_whitespace(settings.pi_model_id.value_or("")));
    // This entry needs no catalog and no credential lookup. A model "m1" is listed last under the
    // name "m1（自定义）".
    if (provider == kCustomProviderId && !model.empty())
        roster.push_back({std::string(kCustomProviderId), "跟随云端配置", model, model + "（自定义）"});
    return roster;
}

std::vector<ap::NativeAvailableModel> native_model_roster(const credentials::CredentialBroker* broker,
                                                          const settings::Settings& settings) {
    auto has_credential = [broker](std::string_view provider_id) {
        // Without a broker no provider has a credential, which leaves only the custom entry.
        if (!broker) return false;
        auto found = resolve_pi_provider_credential(*broker, provider_id, "");
        // A failed lookup counts like a missing credential: the provider is left out and the rest
        // of the roster is still built.
        return found && found->has_value();
    };
    return native_model_roster(fetch_pi_provider_catalog(), has_credential, settings);
}

}  // namespace qm::agent_runtime
