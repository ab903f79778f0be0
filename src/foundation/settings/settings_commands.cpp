/*
 * Carries out the settings commands, answering with JSON on success or a sentence of text on
 * failure. Tool choices and profile changes hold the settings lock across reading, changing and
 * writing, so that two writers cannot undo each other. Whole-settings answers pass through
 * settings_view, which leaves out certain keys. The knowledge-base commands do their work on disk
 * first and point the settings at the folder only when that has succeeded.
 */
#include "foundation/settings/settings_commands.h"

#include <exception>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/local_kb.h"
#include "foundation/settings/settings_internal.h"
#include "foundation/settings/settings_json.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace qm::settings {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- JSON of the records

JsonValue settings_to_json(const Settings& settings) { return core::encode_json(settings); }

namespace {

// Reduces a decoding error to its text, so the functions built on it hand their callers plain
// strings.
template <class T>
std::expected<T, std::string> decode_value(const JsonValue& value) {
    auto decoded = core::decode_json<T>(value);
    if (!decoded) return std::unexpected(decoded.error().text());
    return std::move(*decoded);
}

}  // namespace

std::expected<Settings, std::string> settings_from_json(const JsonValue& value) {
    return decode_value<Settings>(value);
}

std::expected<IndependentPiAcknowledgement, std::string> independent_pi_acknowledgement_from_json(
    const JsonValue& value) {
    return decode_value<IndependentPiAcknowledgement>(value);
}

std::expected<ExportIdentitySettings, std::string> export_identity_from_json(const JsonValue& value) {
    return decode_value<ExportIdentitySettings>(value);
}

JsonValue export_identity_to_json(const ExportIdentitySettings& identity) { return core::encode_json(identity); }

JsonValue settings_view(const Settings& settings) {
    // The rewrites below change their argument, so they work on a copy and the caller's settings
    // stay as they were.
    Settings copy = settings;
    rewrite_reradivi_backend(copy);
    rewrite_retired_cloud_backend(copy);
    core::Json view = core::encode_json(copy);
    // The removals below need an object; anything else is answered as an empty one.
    if (!view.is_object()) return core::Json::object();
    // get_settings_command and the profile commands both answer through this function, so a key
    // removed here is absent from both.
    for (const char* key : {"feishu_bot_user_chat_type", "feishu_bot_user_receive_id", "feishu_bot_user_tenant_key",
                            "feishu_bot_binding_version", "feishu_bot_auto_start", "export_identity"}) {
        view.erase(key);
    }
    // The team entry may be absent or not an object. Only the two named fields are taken out, and
    // the rest of the team stays in the view.
    if (auto team = view.find("team"); team != view.end() && team->is_object()) {
        team->erase("team_secret");
        team->erase("pairing_code");
    }
    return view;
}

// ---------------------------------------------------------------- settings and providers

namespace {

// Gives back a bare unexpected, which converts to CommandResult as well as to the other
// string-error results used here.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

JsonValue view_with_defaults(const Settings& settings) {
    // Defaults are filled in first, so the rewrites and removals of settings_view apply to them
    // too.
    return settings_view(settings_with_effective_defaults(settings));
}

// Reads, changes and writes the v5 document under the settings lock.
CommandResult save_v5_tool_choice(std::string_view canonical, std::string_view failure_prefix,
                                  const std::function<void(V5ToolSettings&, std::string)>& set) {
    // Taken before the read and held until return. With the read outside, a save by another writer
    // in between would be overwritten with old values.
    auto guard = lock_settings_write();
    if (!guard) return refuse(std::move(guard.error()));
    auto typed = load_typed_v5_settings_with_variant();
    if (!typed) return refuse(std::move(typed.error()));
    set(ensure_migrated(typed->settings).tools, std::string(canonical));
    // Writes back with the same paths and variant that the load reported, so the document is
    // updated where it was found.
    if (auto w = update_v5_settings(typed->paths, typed->variant, typed->settings); !w) {
        return refuse(std::string(failure_prefix) + w.error().text());
    }
    return JsonValue(std::string(canonical));
}

}  // namespace

CommandResult get_settings_command() {
    auto settings = load_settings();
    if (!settings) return refuse(std::move(settings.error()));
    return view_with_defaults(*settings);
}

CommandResult save_settings_command(const Settings& payload) {
    auto guard = lock_settings_write();
    if (!guard) return refuse(std::move(guard.error()));
    // The payload is handed over as it came, without a read first, so the lock is needed only
    // around the save.
    if (auto saved = save_typed_v5_settings(payload, false, false); !saved) return refuse(std::move(saved.error()));
    return JsonValue(nullptr);
}

CommandResult load_v5_courier_provider_command() {
    auto typed = load_typed_v5_settings_with_variant();
    if (!typed) return refuse(std::move(typed.error()));
    const auto& doc = typed->settings;
    // Only "juhe", with or without spaces around it, selects that provider. A document not yet
    // migrated, a missing value and an unknown one all read as kuaidi100.
    if (doc.migrated && doc.migrated->tools.courier_provider &&
        core::trim(*doc.migrated->tools.courier_provider) == "juhe") {
        return JsonValue("juhe");
    }
    return JsonValue("kuaidi100");
}

CommandResult save_v5_courier_provider_command(std::string_view provider) {
    // The trimmed text is both checked and stored, so " juhe " is saved as "juhe".
    const std::string_view wanted = core::trim(provider);
    if (wanted != "kuaidi100" && wanted != "juhe") return refuse("不支持的快递查询服务商");
    return save_v5_tool_choice(wanted, "保存快递查询服务商失败: ",
                               [](V5ToolSettings& tools, std::string value) { tools.courier_provider = std::move(value); });
}

CommandResult load_v5_web_search_provider_command() {
    auto typed = load_typed_v5_settings_with_variant();
    if (!typed) return refuse(std::move(typed.error()));
    const auto& doc = typed->settings;
    // No choice made yet is an ordinary state and gives the default without a log line.
    if (!doc.migrated || !doc.migrated->tools.web_search_provider) return JsonValue("deepseek");
    const std::string& stored = *doc.migrated->tools.web_search_provider;
    // Compared exactly, without trimming: a stored "exa " counts as unknown.
    if (stored == "deepseek" || stored == "exa" || stored == "firecrawl") return JsonValue(stored);
    // The stored value is neither corrected in the file nor written to the log; only the answer
    // falls back.
    base::append_diagnostic_log_line("[web-service] settings_provider_unknown using_default=deepseek");
    return JsonValue("deepseek");
}

CommandResult save_v5_web_search_provider_command(std::string_view provider) {
    // Accepts the same three names that the load command recognises. A new provider has to be
    // added in both places, or it would be saved and then read back as deepseek.
    if (provider != "deepseek" && provider != "exa" && provider != "firecrawl") return refuse("不支持的联网服务");
    return save_v5_tool_choice(provider, "保存联网服务失败: ", [](V5ToolSettings& tools, std::string value) {
        tools.web_search_provider = std::move(value);
    });
}

CommandResult load_contract_review_reviewer_name_command() {
    auto settings = load_settings();
    if (!settings) return refuse(std::move(settings.error()));
    // A name never set is answered as an empty string, so the caller gets a string either way.
    return JsonValue(settings->contract_review_reviewer_name.value_or(""));
}

CommandResult save_contract_review_reviewer_name_command(std::string_view reviewer_name) {
    auto stored = store_reviewer_name_setting(reviewer_name);
    if (!stored) return refuse(std::move(stored.error()));
    // Answers with the value the store handed back, not with the argument.
    return JsonValue(*stored);
}

CommandResult independent_pi_acknowledge_risk_command(const IndependentPiAcknowledgement& ack) {
    // Checked before storing, so an acknowledgement that fails the check does not reach the
    // settings.
    if (!is_valid_independent_acknowledgement(ack)) return refuse("风险声明版本无效，请重新确认");
    if (auto stored = store_independent_pi_acknowledgement(ack); !stored) return refuse(std::move(stored.error()));
    return core::encode_json(ack);
}

JsonValue report_ui_stage_command(std::string_view stage) {
    base::write_diagnostic_log_line_direct(
        fmt::format("[startup] ui_stage={} elapsed_ms={}", stage, base::elapsed_ms_since_process_start()));
    return JsonValue(nullptr);
}

// ---------------------------------------------------------------- custom model profiles

namespace {

// Says how change_profiles gets its answer: UnderLock reads the file while the lock is still held,
// so no other lock holder can save in between; AfterRelease lets go first and uses load_settings.
enum class Reread { UnderLock, AfterRelease };

// Lock, read, change, save (the profile catalogue and the active profile
// are the operation's own business), then answer the settings view read
// back from the file.
CommandResult change_profiles(const std::function<std::expected<void, std::string>(Settings&)>& op, Reread reread) {
    auto locked = lock_settings_write();
    if (!locked) return refuse(std::move(locked.error()));
    // The guard sits in an optional so that it can be released midway. On the other paths it is
    // released on return.
    std::optional<SettingsWriteLock::Guard> guard;
    guard.emplace(std::move(*locked));
    auto settings = read_settings_file();
    if (!settings) return refuse(std::move(settings.error()));
    // The operation works on settings in memory. When it fails, this returns before the save, so a
    // half-made change is dropped.
    if (auto changed = op(*settings); !changed) return refuse(std::move(changed.error()));
    if (auto saved = save_typed_v5_settings(*settings, true, true); !saved) return refuse(std::move(saved.error()));
    std::expected<Settings, std::string> after;
    if (reread == Reread::UnderLock) {
        after = read_settings_file();
    } else {
        // From here another writer may save before the read below, and the answer then includes
        // that change too.
        guard.reset();
        after = load_settings();
    }
    // The save is already done at this point: a failure here concerns the answer, not the change.
    if (!after) return refuse(std::move(after.error()));
    return view_with_defaults(*after);
}

}  // namespace

CommandResult add_custom_llm_profile_command(std::string_view name, bool activate) {
    return change_profiles(
        [&](Settings& s) -> std::expected<void, std::string> {
            // Adding and activating work on the same settings and share one save. If activation
            // fails, the added profile is not saved either.
            const std::string id = add_custom_profile(s, name);
            if (activate) return activate_custom_profile(s, id);
            return {};
        },
        Reread::UnderLock);
}

CommandResult rename_custom_llm_profile_command(std::string_view id, std::string_view name) {
    return change_profiles([&](Settings& s) { return rename_custom_profile(s, id, name); }, Reread::AfterRelease);
}

CommandResult activate_custom_llm_profile_command(std::string_view id) {
    return change_profiles([&](Settings& s) { return activate_custom_profile(s, id); }, Reread::AfterRelease);
}

CommandResult select_custom_llm_model_command(std::string_view profile_id, std::string_view model_id) {
    // Trimmed and checked before the lock is taken, so a blank model id costs no read of the
    // settings.
    const std::string model = core::trim_copy(model_id);
    if (model.empty()) return refuse(std::string(kModelIdEmpty));
    return change_profiles(
        [&](Settings& s) -> std::expected<void, std::string> {
            QM_TRY(activate_custom_profile(s, profile_id));
            // Copied after the activation, so what reconcile_custom_capabilities sees as changed
            // is the model alone and not the switch of profile.
            const Settings before = s;
            // The same id goes into three places, which have to stay in step.
            s.custom_llm_model = model;
            s.pi_model_id = model;
            s.pi_provider_models[std::string(kCustomProviderId)] = model;
            reconcile_custom_capabilities(s, before);
            return {};
        },
        Reread::AfterRelease);
}

CommandResult remove_custom_llm_profile_command(std::string_view id, CredentialRevoker& revoker) {
    // Removal and revocation both use this trimmed copy, so " p1 " removes profile "p1" and
    // revokes the key under that same id.
    const std::string removed = core::trim_copy(id);
    auto view = change_profiles([&](Settings& s) { return remove_custom_profile(s, removed); }, Reread::UnderLock);
    // A refusal ends the command before the revoker is called.
    if (!view) return view;
    // The key is revoked after the lock is released: the broker is another
    // subsystem and the settings are already saved without the profile.
    // The revoker's failure is already the sentence for the user: whether the
    // lookup or the revocation failed is only known there.
    if (auto revoked = revoker.revoke(removed); !revoked) return refuse(std::move(revoked.error()));
    return view;
}

// ---------------------------------------------------------------- knowledge-base location

namespace {

std::expected<std::string, std::string> path_text(const fs::path& p) {
    // A file name on a POSIX system may hold any bytes but "/" and zero, while JSON text has to be
    // valid UTF-8.
    if (!core::is_valid_utf8(p.native())) return refuse("path contains invalid UTF-8 characters");
    return p.string();
}

// A knowledge base lives where the lawyer chose: a relative path would put it
// in whatever folder the program was started from.
std::optional<std::string> relative_kb_path_refusal(std::string_view given, const std::string& expanded,
                                                    std::string_view outcome) {
    // The expanded form is tested, but the message quotes what was typed. "~/kb" passes once home
    // is known; "kb" and "~kb" stay relative and are refused. The outcome closes the sentence by
    // saying what was not done.
    if (expanded.empty() || !fs::path(expanded).is_absolute())
        return "知识库目录必须是完整路径（以 / 或 ~ 开头）：「" + std::string(given) + "」，" + std::string(outcome);
    return std::nullopt;
}

}  // namespace

CommandResult create_local_kb_command(std::string_view path) {
    const std::string expanded = expand_home_path(path);
    if (auto refused = relative_kb_path_refusal(path, expanded, "未创建")) return refuse(*refused);
    auto created = create_local_kb_layout(expanded);
    if (!created) return refuse(created.error().text());
    // An unreadable settings file is not replaced by defaults: that would
    // lose every other setting. The folder that was set up stays.
    auto settings = load_settings();
    if (!settings) return refuse("写 settings 失败: " + settings.error());
    // Stored as typed, so a "~" stays in the settings and is expanded again when
    // migrate_local_kb_command reads it.
    settings->local_kb_root = std::string(path);
    settings->local_kb_enabled = true;
    if (auto saved = save_settings_under_lock(*settings); !saved) return refuse("写 settings 失败: " + saved.error());
    core::Json out = core::Json::object();
    out["created_at"] = core::format_rfc3339_local(created->created_at);
    out["path"] = QM_TRY(path_text(created->path));
    out["files_created"] = created->files_created;
    out["dirs_created"] = created->dirs_created;
    out["reused_existing"] = created->reused_existing;
    return out;
}

CommandResult migrate_local_kb_command(std::string_view target_path) {
    auto settings = load_settings();
    if (!settings) return refuse("读取 settings 失败: " + settings.error());
    // A missing root and an empty one are treated alike: there is nothing to migrate.
    const OptText root = non_empty_clone(settings->local_kb_root);
    if (!root) return refuse("当前未配置知识库目录，无法迁移");
    const std::string source = expand_home_path(*root);
    const std::string target = expand_home_path(target_path);
    if (auto refused = relative_kb_path_refusal(target_path, target, "未迁移")) return refuse(*refused);
    // Declared outside the try block because the result is needed after it.
    std::expected<LocalKbMigrateResult, LocalKbError> moved;
    try {
        moved = migrate_local_kb_tree(source, target);
    } catch (const std::exception& e) {
        return refuse(std::string("迁移任务异常: ") + e.what());
    }
    if (!moved) return refuse(moved.error().text());
    // Made before the settings are changed: a target whose name is not valid UTF-8 ends the
    // command with the old root still in place.
    const std::string target_text = QM_TRY(path_text(moved->target));
    // The resolved target is stored, not the typed text, unlike in create_local_kb_command. With
    // home /home/u and no links on the way, "~/new" is saved as /home/u/new.
    settings->local_kb_root = target_text;
    settings->local_kb_enabled = true;
    if (auto saved = save_settings_under_lock(*settings); !saved) {
        // The finished copy is not taken back. Both folders exist and the saved settings were not
        // switched, so the message asks the user to bind the new one by hand.
        return refuse("资料已安全复制到新目录，但切换设置失败；源目录仍保留。请手动绑定新目录: " + saved.error());
    }
    core::Json out = core::Json::object();
    out["source"] = QM_TRY(path_text(moved->source));
    out["target"] = target_text;
    out["files_copied"] = moved->files_copied;
    out["dirs_copied"] = moved->dirs_copied;
    out["bytes_copied"] = moved->bytes_copied;
    out["source_preserved"] = moved->source_preserved;
    return out;
}

}  // namespace qm::settings
