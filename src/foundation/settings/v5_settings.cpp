/*
 * Reads, checks, creates and replaces the v5 settings document, and carries the knowledge-base
 * settings from it to the flat settings.json in the app root. Text is parsed, stripped of retired
 * keys and decoded; loading then validates the result against the running variant. An update
 * validates the new document, compares its identity with the stored one and replaces the file as a
 * whole. The leftover sweep and the two start-up migrations take the settings write lock
 * themselves and keep it until they return, whereas update_v5_settings takes none.
 */
#include "foundation/settings/v5_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/trim.h"
#include "foundation/settings/settings_internal.h"
#include "foundation/settings/settings_json.h"
#include "foundation/settings/settings_store.h"

namespace qm::settings {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- errors

std::string V5SettingsError::text() const {
    // Each kind reads only the members that belong to it, so whoever builds an error must fill
    // those. There is no default branch, and the return after the switch is reached only by a
    // value outside the enumeration.
    switch (kind) {
        case Kind::Path: return path_error ? path_error->text() : detail;
        case Kind::UnsupportedSchema: return fmt::format("不支持的 v5 settings schema：{}", schema_version);
        case Kind::VariantMismatch:
            return fmt::format("v5 settings variant 不匹配：期望 {}，实际 {}", base::app_variant_debug_name(expected),
                               base::app_variant_debug_name(actual));
        case Kind::ImmutableIdentity: return "v5 settings 的 installation_id/created_at 是不可变身份字段";
        case Kind::InvalidAi: return "v5 AI 设置无效：" + detail;
        case Kind::InvalidInstallationId: return "installation ID 必须是 UUID";
        case Kind::Io: return "无法读写 v5 settings：" + detail;
        case Kind::Json: return "v5 settings JSON 无效：" + detail;
    }
    return {};
}

namespace {

// Leaves schema_version, expected, actual and path_error at their defaults; validate_v5_settings
// fills in the ones its kinds need afterwards.
V5SettingsError make_error(V5SettingsError::Kind kind, std::string detail = {}) {
    V5SettingsError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
}

V5SettingsError path_failure(base::V5PathError error) {
    V5SettingsError e;
    e.kind = V5SettingsError::Kind::Path;
    // The text has to be taken before `error` is moved from on the next line.
    e.detail = error.text();
    e.path_error = std::move(error);
    return e;
}

V5SettingsError io_failure(const core::IoError& error) { return make_error(V5SettingsError::Kind::Io, error.text()); }

// Keys that earlier versions wrote and that no record declares any more;
// they are dropped before decoding so that old documents still load (and
// secrets of retired providers leave the file with the next write).
constexpr std::string_view kRetiredAiKeys[] = {
    "vision_provider",
    "reradivi_llm_endpoint",
    "reradivi_llm_model",
    "reradivi_llm_api_key",
    "reradivi_llm_verified_at",
    "reradivi_llm_supports_tools",
    "reradivi_llm_supports_strict_schema",
    "reradivi_llm_supports_stream_usage",
    "reradivi_llm_context_window",
    "reradivi_llm_capabilities_probed_at",
    "reradivi_llm_box_profile",
    "reradivi_llm_models",
    "minimax_endpoint",
    "minimax_model",
    "compat_llm_endpoint",
    "compat_llm_model",
    "glm_llm_endpoint",
    "glm_llm_model",
    "mimo_llm_endpoint",
    "mimo_llm_model",
    "kimi_llm_endpoint",
    "kimi_llm_model",
    "chat_context_budget_total",
    "chat_loop_max_iters",
    "chat_context_budget_system",
    "chat_context_budget_attached",
    "chat_context_budget_history",
    "cloud_llm_endpoint",
    "cloud_llm_model",
};

void erase_keys(core::Json& object, std::initializer_list<std::string_view> keys) {
    // Lets the callers pass `ocr` and `knowledge` without testing their type. The `ai` branch
    // erases its keys directly and so makes the test itself.
    if (!object.is_object()) return;
    for (std::string_view k : keys) object.erase(std::string(k));
}

// Edits the parsed value in place. For example, {"migrated":{"ai":{"glm_llm_model":"x"}}} becomes
// {"migrated":{"ai":{}}}. A section that is absent or not an object is left as it is, so that
// decoding, not this step, judges its type. A retired key left behind would make the whole
// document fail, since the records refuse unknown keys.
void remove_retired_keys(core::Json& root) {
    if (!root.is_object()) return;
    erase_keys(root, {"migration_policy"});
    auto migrated = root.find("migrated");
    if (migrated == root.end() || !migrated->is_object()) return;
    erase_keys(*migrated, {"embedding", "ui"});
    if (auto ocr = migrated->find("ocr"); ocr != migrated->end()) {
        erase_keys(*ocr, {"ocr_cloud_primary", "ocr_cloud_allowed_providers"});
    }
    if (auto ai = migrated->find("ai"); ai != migrated->end() && ai->is_object()) {
        for (std::string_view k : kRetiredAiKeys) ai->erase(std::string(k));
    }
    if (auto knowledge = migrated->find("knowledge"); knowledge != migrated->end()) {
        erase_keys(*knowledge, {"kb_semantic_auto_index"});
    }
}

// Answers false for every stat failure and sets `err` only then. Callers must tell ENOENT from the
// rest: taking EACCES for absence would make an unreachable document look like a first start.
// Anything at the path counts as existing, even a directory.
bool file_exists(const fs::path& path, int& err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    err = errno;
    return false;
}

}  // namespace

// ---------------------------------------------------------------- the document

std::string v5_settings_to_json_text(const V5Settings& settings) {
    return core::to_json_text_pretty(core::encode_json(settings)) + "\n";
}

std::expected<V5Settings, V5SettingsError> v5_settings_from_json_text(std::string_view text) {
    // Read as a plain value first (a repeated key keeps its last value), so
    // that retired keys can be dropped before the records see them.
    auto value = core::parse_json(text);
    if (!value) return std::unexpected(make_error(V5SettingsError::Kind::Json, value.error().text()));
    remove_retired_keys(*value);
    auto decoded = core::decode_json<V5Settings>(*value);
    if (!decoded) return std::unexpected(make_error(V5SettingsError::Kind::Json, decoded.error().text()));
    return std::move(*decoded);
}

std::optional<std::string> normalize_installation_id(std::string_view text) {
    return core::parse_uuid(core::trim(text));
}

std::expected<std::string, std::string> installation_id_for_startup(const V5Settings& settings) {
    auto id = normalize_installation_id(settings.installation_id);
    if (!id) {
        return std::unexpected("初始化 installation ID 失败: " +
                               make_error(V5SettingsError::Kind::InvalidInstallationId).text());
    }
    return *id;
}

std::expected<void, V5SettingsError> validate_v5_settings(const V5Settings& s, base::AppVariant running) {
    // The first failure decides the error, and the schema comes first: a document with schema 2
    // and a foreign variant is reported as an unsupported schema, because its other fields may not
    // mean what they do in schema 1.
    if (s.settings_schema_version != 1) {
        V5SettingsError e = make_error(V5SettingsError::Kind::UnsupportedSchema);
        e.schema_version = s.settings_schema_version;
        return std::unexpected(std::move(e));
    }
    if (!normalize_installation_id(s.installation_id)) {
        return std::unexpected(make_error(V5SettingsError::Kind::InvalidInstallationId));
    }
    if (s.variant != running) {
        V5SettingsError e = make_error(V5SettingsError::Kind::VariantMismatch);
        e.expected = running;
        e.actual = s.variant;
        return std::unexpected(std::move(e));
    }
    if (s.migrated && s.migrated->ai.custom_llm_input_modalities) {
        const auto& m = *s.migrated->ai.custom_llm_input_modalities;
        // The lists are compared whole and in order, so ["image","text"], ["image"] and an empty
        // list are all refused. An absent list passes, being skipped by the condition above.
        if (m != std::vector<std::string>{"text"} && m != std::vector<std::string>{"text", "image"}) {
            return std::unexpected(make_error(V5SettingsError::Kind::InvalidAi, std::string(kInvalidModalitiesReason)));
        }
    }
    return {};
}

std::expected<V5Settings, V5SettingsError> load_v5_settings(const base::V5Paths& paths, base::AppVariant running) {
    // Comes before anything touches the settings file, so a wrong layout is reported as a path
    // error and the document is not read.
    if (auto layout = base::verify_credential_paths_layout(paths, running); !layout) {
        return std::unexpected(path_failure(std::move(layout).error()));
    }
    // Placed ahead of the read, so it runs even when the document then proves unreadable or
    // invalid.
    detail::repair_loosened_mode(paths.settings_path);
    auto bytes = core::read_file(paths.settings_path);
    if (!bytes) return std::unexpected(io_failure(bytes.error()));
    auto doc = QM_TRY(v5_settings_from_json_text(*bytes));
    QM_TRY(validate_v5_settings(doc, running));
    return doc;
}

std::expected<void, V5SettingsError> update_v5_settings(const base::V5Paths& paths, base::AppVariant running,
                                                        const V5Settings& next) {
    if (auto dirs = base::ensure_v5_directories(paths); !dirs) {
        return std::unexpected(path_failure(std::move(dirs).error()));
    }
    // Checks `next` before the stored document is looked at, so an invalid replacement is refused
    // whether or not a document exists.
    QM_TRY(validate_v5_settings(next, running));
    int err = 0;
    if (file_exists(paths.settings_path, err)) {
        // The stored document must itself load and validate. One that is damaged or belongs to
        // another variant therefore blocks the update instead of being overwritten. With no stored
        // document there is no identity to compare, and `next` is written as it is.
        const V5Settings stored = QM_TRY(load_v5_settings(paths, running));
        // The ids are compared as plain strings, not in normalized form: the same UUID in other
        // letter case counts as a change.
        if (stored.installation_id != next.installation_id || stored.created_at != next.created_at) {
            return std::unexpected(make_error(V5SettingsError::Kind::ImmutableIdentity));
        }
    } else if (err != ENOENT) {
        // Here it is unknown whether a document exists. Going on could replace an identity that
        // was never compared.
        return std::unexpected(io_failure(core::IoError::from_errno(err)));
    }
    const std::string text = v5_settings_to_json_text(next);
    // Mode 0600 lets only the owner read and write the document.
    if (auto w = detail::replace_file_atomically(paths.settings_path, text, 0600); !w) {
        return std::unexpected(io_failure(w.error()));
    }
    return {};
}

std::expected<V5Settings, V5SettingsError> load_or_create_v5_settings(const base::V5Paths& paths,
                                                                      base::AppVariant running,
                                                                      const core::Clock& clock) {
    if (auto dirs = base::ensure_v5_directories(paths); !dirs) {
        return std::unexpected(path_failure(std::move(dirs).error()));
    }
    int err = 0;
    if (file_exists(paths.settings_path, err)) return load_v5_settings(paths, running);
    // Only a file that is certainly absent leads to a new identity; any other stat failure ends
    // here.
    if (err != ENOENT) return std::unexpected(io_failure(core::IoError::from_errno(err)));

    // Fills the fields validate_v5_settings looks at, so the next load in the same variant accepts
    // the document. The optional sections stay absent until something such as ensure_migrated
    // creates them.
    V5Settings doc;
    doc.settings_schema_version = 1;
    doc.installation_id = core::new_uuid_v4();
    doc.variant = running;
    doc.created_at = clock.now();
    std::string text;
    text.reserve(128);
    text += v5_settings_to_json_text(doc);
    // The identity is written once: a document that appeared meanwhile is
    // loaded, never replaced.
    auto w = detail::create_file_atomically(paths.settings_path, text, 0600);
    if (!w) {
        // Two processes starting together can both find no file and each make an id. The one whose
        // create comes second gets AlreadyExists and loads the first one's document, so both go on
        // with the same id.
        if (w.error().is(core::IoErrorKind::AlreadyExists)) return load_v5_settings(paths, running);
        return std::unexpected(io_failure(w.error()));
    }
    return doc;
}

// The reference points into `settings` and is valid only as long as that object and its `migrated`
// section live.
V5MigratedSettings& ensure_migrated(V5Settings& settings) {
    if (!settings.migrated) settings.migrated.emplace();
    return *settings.migrated;
}

void set_kuaidi100_customer(V5Settings& settings, const OptText& customer) {
    ensure_migrated(settings).tools.kuaidi100_customer = non_empty_clone(customer);
}

std::string endpoint_or(const V5Settings& settings, OptText V5ServiceEndpoints::* field, std::string_view builtin) {
    if (settings.service_endpoints) {
        const OptText& value = (*settings.service_endpoints).*field;
        // is_blank has to answer true for an absent value, because the return dereferences it. A
        // field of spaces gives `builtin`, just like an absent section.
        if (!detail::is_blank(value)) return core::trim_copy(*value);
    }
    return std::string(builtin);
}

std::expected<std::size_t, std::string> sweep_settings_write_leftovers(const base::V5Paths& paths) {
    // Without the lock, the temporary file of a write still under way could be taken for a
    // leftover and deleted.
    auto guard = lock_settings_write();
    if (!guard) return std::unexpected(std::move(guard.error()));
    std::size_t removed = 0;
    for (const fs::path& file : {paths.app_root / "settings.json", paths.settings_path}) {
        auto swept = core::remove_atomic_write_leftovers(file.parent_path(), file.filename().string());
        // A failure on the second file ends the sweep with an error, though what was removed
        // beside the first stays removed and its count is not reported.
        if (!swept) return std::unexpected(file.string() + ": " + swept.error().text());
        removed += *swept;
    }
    return removed;
}

// ---------------------------------------------------------------- typed reads

std::expected<TypedV5Settings, std::string> resolve_typed_v5_layout() {
    auto variant = base::current_app_variant();
    if (!variant) return std::unexpected("解析 AppVariant 失败: " + variant.error().text());
    auto root = base::resolve_app_data_root(*variant);
    if (!root) return std::unexpected("解析 v5 数据目录失败: " + root.error().text());
    // `settings` keeps its defaults here; load_typed fills it from the document.
    TypedV5Settings out;
    out.paths = base::build_v5_paths(*root, *variant);
    out.variant = *variant;
    return out;
}

namespace {

// The prefix is put only before errors from loading the document. Layout errors pass through with
// the text resolve_typed_v5_layout gave them.
std::expected<TypedV5Settings, std::string> load_typed(std::string_view prefix) {
    auto typed = QM_TRY(resolve_typed_v5_layout());
    auto doc = load_v5_settings(typed.paths, typed.variant);
    if (!doc) return std::unexpected(std::string(prefix) + doc.error().text());
    typed.settings = std::move(*doc);
    return typed;
}

}  // namespace

std::expected<TypedV5Settings, std::string> load_typed_v5_settings() {
    return load_typed("读取 typed v5 settings 失败: ");
}

std::expected<TypedV5Settings, std::string> load_typed_v5_settings_with_variant() {
    return load_typed("读取 typed v5 快递设置失败: ");
}

// ---------------------------------------------------------------- start-up migrations

bool migrate_ai_kb_maintenance_default(const base::V5Paths& paths, base::AppVariant running) {
    // Held from the read to the last write, so that no other holder of the lock can change either
    // document in between and have its change overwritten.
    auto guard = lock_settings_write();
    if (!guard) return false;
    auto doc = load_v5_settings(paths, running);
    if (!doc) return false;
    // Tells the log whether a stored `false` was overridden. It stays false when the section is
    // new or the switch was already on, yet the marker is written in those cases too.
    bool flipped = false;
    if (!doc->migrated) {
        ensure_migrated(*doc);
    } else {
        const V5KnowledgeSettings& k = doc->migrated->knowledge;
        // The marker makes this a one-time change: a switch turned off later stays off at the next
        // start. False is also what failures return, so it means only that nothing was migrated in
        // this run.
        if (k.ai_kb_maintenance_default_migrated) return false;
        flipped = !k.ai_kb_maintenance_enabled;
    }
    doc->migrated->knowledge.ai_kb_maintenance_enabled = true;
    // Goes into the same write as the switch. If that write fails, neither is stored and the next
    // start tries again.
    doc->migrated->knowledge.ai_kb_maintenance_default_migrated = true;
    if (auto w = update_v5_settings(paths, running, *doc); !w) {
        base::log_operation_failure("startup", "migrate_ai_kb_maintenance_default", w.error().text());
        return false;
    }
    // The flat record follows only once the v5 document is stored. A failure from here on is
    // logged and the answer is still true; the marker keeps this function from trying again, but
    // sync_legacy_kb_settings copies the switch whenever the two differ.
    const fs::path flat_path = paths.app_root / "settings.json";
    auto flat = load_settings_from(flat_path);
    if (!flat) {
        base::log_operation_failure("startup", "write_legacy_kb_settings", flat.error());
    } else {
        flat->ai_kb_maintenance_enabled = true;
        if (auto w = write_settings_file(*flat, flat_path); !w) {
            base::log_operation_failure("startup", "write_legacy_kb_settings", w.error());
        }
    }
    base::append_diagnostic_log_line(fmt::format("[startup] AI 知识库维护开关一次性迁移完成 flipped_from_false={}",
                                                 flipped ? "true" : "false"));
    return true;
}

void sync_legacy_kb_settings(const base::V5Paths& paths, base::AppVariant running,
                             const std::optional<fs::path>& stable_default_kb_root) {
    auto fail = [](std::string_view text) { base::log_operation_failure("startup", "sync_legacy_kb_settings", text); };
    auto guard = lock_settings_write();
    if (!guard) return fail(guard.error());
    auto doc = load_v5_settings(paths, running);
    if (!doc) return fail(doc.error().text());
    const fs::path flat_path = paths.app_root / "settings.json";
    auto flat = load_settings_from(flat_path);
    if (!flat) return fail(flat.error());
    // Without this section the v5 document holds no knowledge settings to copy, and the flat
    // record stays as it is.
    if (!doc->migrated) return;

    bool changed = false;
    const V5KnowledgeSettings& k = doc->migrated->knowledge;
    // The root only fills a gap in the flat record, whereas the maintenance switch further down
    // always takes the v5 value.
    if (const OptText v5_root = non_empty_clone(k.local_kb_root)) {
        bool flat_unset = detail::is_blank(flat->local_kb_root);
        if (!flat_unset && running == base::AppVariant::Dev && stable_default_kb_root) {
            // Compares text, not paths: with a stable default of /a/kb, a flat root of /a/kb
            // counts as unset but /a/kb/ does not. The dereference relies on the root having been
            // found not blank.
            flat_unset = core::trim(*flat->local_kb_root) == stable_default_kb_root->string();
        }
        if (flat_unset) {
            flat->local_kb_root = *v5_root;
            // Switched on only together with a root filled in here. When the flat record has a
            // root of its own, both its root and this flag are kept.
            flat->local_kb_enabled = true;
            changed = true;
        }
    }
    if (flat->ai_kb_maintenance_enabled != k.ai_kb_maintenance_enabled) {
        flat->ai_kb_maintenance_enabled = k.ai_kb_maintenance_enabled;
        changed = true;
    }
    // Once the two records agree, later starts leave the flat file unwritten and log nothing.
    if (!changed) return;
    if (auto w = write_settings_file(*flat, flat_path); !w) return fail(w.error());
    base::append_diagnostic_log_line("[startup] 旧 settings.json 知识库设置已按 v5 补齐");
}

}  // namespace qm::settings
