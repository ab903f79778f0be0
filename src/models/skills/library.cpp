/*
 * Keeps skill rows, revision folders and the JSON shown for them in step. Reads begin with
 * read_skill_library_status, whose snapshot entries and epoch feed build_installed_metadata and
 * compute_pending_change. Enabling, uninstalling and confirming share one path: check, change the
 * row, build_mutation_result without touching files, then verify_mutation_result, which takes the
 * description from the verified revision. Installing a candidate also moves files: staged content
 * is rehashed, copied to a pending folder, renamed into place and only then recorded in the
 * database. Results announce a change as effective from the next agent run.
 */
#include "models/skills/library.h"

#include <filesystem>
#include <system_error>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "foundation/db/host_scope.h"
#include "models/skills/built_ins.h"
#include "models/skills/verification.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;
using core::Json;
using Kind = SkillLibraryError::Kind;

// Flattens a SkillError into its text so that calls returning SkillResult can be used with QM_TRY
// inside functions whose error type is a plain string. The value is moved out, not copied.
template <class T>
std::expected<T, std::string> as_text(SkillResult<T> r) {
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
}

// Starting from an explicit array makes a skill without findings show [] and not null.
Json findings_view(const std::vector<SkillCapabilityFinding>& findings) {
    Json out = Json::array();
    for (const auto& f : findings) out.push_back(to_capability_finding_view(f));
    return out;
}

// An absent value becomes an explicit JSON null, so the key is present in every item.
Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json pending_json(const std::optional<SkillPendingChange>& change) {
    if (!change) return nullptr;
    return Json{{"effectiveFrom", "next_agent_run"}, {"nextEpoch", change->next_epoch}, {"action", change->action}};
}

// The state of a row as the screen names it, in registry and library words.
std::pair<std::string, std::string> row_states(const SkillRecord& s) {
    // The order of these tests decides which state wins. An uninstalled row that also has an
    // incompatible reason shows as uninstalled, and an incompatible row shows as incompatible even
    // when it is disabled or has an update waiting.
    if (s.lifecycle_state == SkillLifecycleState::Uninstalled) return {"uninstalled", "disabled"};
    if (s.incompatible_reason) return {"incompatible", "incompatible"};
    if (!s.enabled) return {"disabled", "disabled"};
    if (!s.available_update_revision) {
        const bool built_in = s.source_kind == SkillSourceKind::BuiltIn || s.source_kind == SkillSourceKind::LegacyLocal;
        return {"enabled", built_in ? "built_in" : "learned"};
    }
    return {"update_available", "update_available"};
}

}  // namespace

// Only a local import looks at the URL: the ending quillmark-assistant-authored.zip marks a draft
// written by the assistant. With no URL the label is the plain import one.
std::string skill_source_label(SkillSourceKind kind, const std::optional<std::string>& url) {
    switch (kind) {
        case SkillSourceKind::BuiltIn: return "内置";
        case SkillSourceKind::LegacyLocal: return "本地历史";
        case SkillSourceKind::LocalImport:
            return url && url->ends_with("quillmark-assistant-authored.zip") ? "AI 助手拟稿（用户确认）" : "本地导入";
        case SkillSourceKind::Github: return "GitHub";
        case SkillSourceKind::PiGallery: return "Pi Gallery";
        case SkillSourceKind::SkillHub: return "SkillHub";
    }
    // Reached only by a value outside the enumerators handled above; it falls back to the local
    // import label.
    return "本地导入";
}

// Sends the single finding through the stored JSON form and reads it back, so kind and severity
// are spelled exactly as in the database. The array holds one element, hence at(0).
Json to_capability_finding_view(const SkillCapabilityFinding& f) {
    const Json stored = Json::parse(capability_findings_json({f})).at(0);
    return Json{{"kind", stored.at("kind")},
                {"severity", stored.at("severity")},
                {"relativePath", f.relative_path},
                {"evidence", f.evidence}};
}

// One connection serves all the reads here. The runtime version is optional, and a failure to read
// it leaves the field at its default; a failed snapshot count or lookup fails the whole call.
std::expected<SkillLibraryStatus, std::string> read_skill_library_status(db::Pool& pool,
                                                                         std::string_view data_space_id) {
    SkillLibraryStatus status;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("读取技能集快照计数失败:" + conn.error().text());
    if (auto st = conn->get().prepare(
            "SELECT runtime_version FROM runtime_provenance_snapshots ORDER BY created_at DESC, id DESC LIMIT 1")) {
        // The first test is for a query error, the second for an empty table.
        if (auto row = st->step(); row && *row)
            if (auto v = st->get<std::string>(0)) status.runtime_version = *v;
    }
    {
        auto st = conn->get().prepare("SELECT COUNT(*) FROM skill_set_snapshots WHERE data_space_id = ?");
        if (!st) return std::unexpected("读取技能集快照计数失败:" + st.error().text());
        if (auto b = st->bind_all(data_space_id); !b) return std::unexpected("读取技能集快照计数失败:" + b.error().text());
        auto row = st->step();
        if (!row || !*row) return std::unexpected("读取技能集快照计数失败:" + (row ? std::string() : row.error().text()));
        // The count covers sealed and unsealed snapshots of this data space, so with three of them
        // the next epoch is 4.
        status.next_epoch = st->column_int64(0) + 1;
    }
    // Stays empty while the data space has no sealed snapshot, which is not an error. The inner
    // block ends the statement before the same connection is used to load the snapshot.
    std::optional<std::string> latest;
    {
        auto st = conn->get().prepare(
            "SELECT id FROM skill_set_snapshots WHERE data_space_id = ? AND sealed_at IS NOT NULL "
            "ORDER BY created_at DESC, id DESC LIMIT 1");
        if (!st) return std::unexpected("读取最新技能集快照失败:" + st.error().text());
        if (auto b = st->bind_all(data_space_id); !b) return std::unexpected("读取最新技能集快照失败:" + b.error().text());
        auto row = st->step();
        if (!row) return std::unexpected("读取最新技能集快照失败:" + row.error().text());
        if (*row) {
            auto id = st->get<std::string>(0);
            if (!id) return std::unexpected("读取最新技能集快照失败:" + id.error().text());
            latest = *id;
        }
    }
    if (latest) {
        auto snapshot = load_skill_set_snapshot(conn->get(), data_space_id, *latest);
        if (!snapshot) return std::unexpected(snapshot.error().text());
        status.latest_snapshot_entries = std::move(snapshot->entries);
    }
    return status;
}

// Compares what the row asks for with what the latest sealed snapshot holds; the difference is
// what the next run will change. Without a sealed snapshot there is nothing to compare with, so no
// change is reported.
std::optional<SkillPendingChange> compute_pending_change(const SkillRecord& skill, const SkillRevisionRecord& revision,
                                                         const SkillLibraryStatus& status) {
    if (!status.latest_snapshot_entries) return std::nullopt;
    // Points into status, which must outlive its use. It stays null when the snapshot does not
    // hold the skill.
    const SkillSetSnapshotEntry* entry = nullptr;
    for (const auto& e : *status.latest_snapshot_entries)
        if (e.skill_id == skill.id) entry = &e;
    // Mere enabling is not enough: the skill must also be installed, free of an incompatible
    // reason and made of instruction content to count as active.
    const bool active = skill.lifecycle_state == SkillLifecycleState::Installed && skill.enabled &&
                        !skill.incompatible_reason && revision.content_kind == SkillContentKind::Instruction;
    // Stays empty when row and snapshot agree. If the snapshot holds revision A and the active row
    // now points at B, the action is update; an active skill not in the snapshot gives enable; an
    // inactive one still in it gives uninstall or disable, by its lifecycle state. An inactive
    // skill outside the snapshot gives nothing.
    std::string action;
    if (active && entry && entry->revision_id != skill.current_revision_id) action = "update";
    else if (active && !entry) action = "enable";
    else if (!active && entry)
        action = skill.lifecycle_state == SkillLifecycleState::Uninstalled ? "uninstall" : "disable";
    if (action.empty()) return std::nullopt;
    return SkillPendingChange{action, status.next_epoch};
}

// A null paths skips the check of the files on disk and leaves the description empty.
// build_mutation_result uses that and has verify_mutation_result fill the description afterwards;
// the listing passes real paths and gets both in one go.
std::expected<Json, std::string> build_installed_metadata(db::Pool& pool, std::string_view data_space_id,
                                                          const SkillRecord& s, const SkillLibraryStatus& status,
                                                          const base::V5Paths* paths) {
    // Must come before the two loads below, which dereference the revision id.
    if (!s.current_revision_id) return std::unexpected(std::string("技能缺少当前 revision,数据损坏"));
    const auto revision = QM_TRY(as_text(load_skill_revision(pool, data_space_id, *s.current_revision_id)));
    const auto receipt = QM_TRY(as_text(load_skill_receipt(pool, data_space_id, *s.current_revision_id)));
    const auto [registry_status, library_state] = row_states(s);
    const bool compatible = revision.content_kind == SkillContentKind::Instruction && !s.incompatible_reason;
    const bool uninstalled = s.lifecycle_state == SkillLifecycleState::Uninstalled;
    // A reason stored on the row takes precedence. Otherwise content that is not an instruction
    // gives its own kind as the reason, and a compatible skill gets null.
    Json reason = s.incompatible_reason ? Json(*s.incompatible_reason)
                  : revision.content_kind == SkillContentKind::Instruction
                      ? Json(nullptr)
                      : Json(std::string(skill_content_kind_text(revision.content_kind)));
    std::string description;
    // Reads the description from the verified revision, not from the row, so a failed verification
    // fails the whole item.
    if (paths) description = QM_TRY(verify_installed_revision(pool, *paths, data_space_id, s.id)).description;
    Json item;
    item["metadataId"] = s.id;
    item["recordKind"] = "installed";
    item["skillId"] = s.id;
    item["candidateId"] = nullptr;
    item["name"] = s.name;
    item["description"] = description;
    // The lawyer's words for the skill: a built-in one's Chinese title and
    // summary; a skill of the lawyer's own by its manifest.
    const auto label = s.source_kind == SkillSourceKind::BuiltIn ? built_in_skill_label(s.name) : std::nullopt;
    // Falls back to the row's name when the skill is not built in or no label is known for it.
    item["title"] = label ? std::string(label->title) : s.name;
    item["summary"] = label ? std::string(label->summary) : description;
    item["libraryState"] = library_state;
    item["registryStatus"] = registry_status;
    item["sourceKind"] = skill_source_kind_text(s.source_kind);
    item["sourceLabel"] = skill_source_label(s.source_kind, revision.canonical_url);
    item["canonicalUrl"] = nullable(revision.canonical_url);
    item["immutableRevision"] = revision.immutable_revision;
    item["version"] = nullable(revision.version);
    item["contentSha256"] = revision.content_sha256.hex();
    item["archiveSha256"] = receipt.archive_sha256.hex();
    item["contentKind"] = skill_content_kind_text(revision.content_kind);
    item["enabled"] = s.enabled;
    item["removable"] = s.removable;
    // An uninstalled skill no longer hides the built-in one of the same name, so the flag is
    // cleared for it.
    item["shadowsBuiltIn"] = !uninstalled && s.source_kind != SkillSourceKind::BuiltIn && is_builtin_skill_name(s.name);
    item["capabilityFindings"] = findings_view(receipt.capability_findings);
    item["runtimeCompatibility"] = Json{{"status", compatible ? "compatible" : "incompatible"},
                                        {"currentRuntime", status.runtime_version},
                                        {"requirement", "instruction_only"},
                                        {"reason", reason}};
    item["lastUsedAt"] = nullptr;
    // These flags mirror the checks made by set_skill_enabled and logical_uninstall_skill.
    // Disabling stays possible for an enabled but incompatible skill, while enabling it does not.
    item["availableActions"] = Json{{"enable", !uninstalled && !s.enabled && compatible},
                                    {"disable", !uninstalled && s.enabled},
                                    {"uninstall", !uninstalled && s.removable}};
    item["pendingChange"] = pending_json(compute_pending_change(s, revision, status));
    return item;
}

// Gives a candidate the same keys as an installed skill so that both fit in one list. Here
// candidateId is set and skillId is null, the reverse of an installed item.
Json build_candidate_metadata(const QuarantineCandidate& c, const SkillLibraryStatus& status) {
    // Takes the last part of the URL: from "a/b/sample.zip" the last slash is at 3, so the text
    // from 4 on is kept and then cut to "sample". Without a slash, npos + 1 wraps to 0 and the
    // whole string is used. The loop also strips a doubled ending, as in "x.zip.zip".
    std::string name = c.canonical_url.substr(c.canonical_url.rfind('/') + 1);
    while (name.ends_with(".zip")) name.resize(name.size() - 4);
    // Happens when the URL is empty, ends in a slash or has ".zip" as its last part; the id keeps
    // the title from being blank.
    if (name.empty()) name = c.id;
    Json item;
    item["metadataId"] = c.id;
    item["recordKind"] = "quarantined";
    item["skillId"] = nullptr;
    item["candidateId"] = c.id;
    item["name"] = name;
    item["description"] = "";
    item["title"] = name;
    item["summary"] = "";
    item["libraryState"] = "quarantined";
    item["registryStatus"] = "quarantined";
    item["sourceKind"] = skill_source_kind_text(c.source_kind);
    item["sourceLabel"] = skill_source_label(c.source_kind, c.canonical_url);
    item["canonicalUrl"] = c.canonical_url;
    item["immutableRevision"] = c.immutable_revision;
    item["version"] = nullable(c.version);
    item["contentSha256"] = c.content_sha256.hex();
    item["archiveSha256"] = c.archive_sha256.hex();
    item["contentKind"] = skill_content_kind_text(c.content_kind);
    item["enabled"] = false;
    item["removable"] = false;
    item["shadowsBuiltIn"] = false;
    item["capabilityFindings"] = findings_view(c.capability_findings);
    // Reported as incompatible whatever the content kind, because a candidate cannot be enabled
    // before its install is confirmed.
    item["runtimeCompatibility"] = Json{{"status", "incompatible"},
                                        {"currentRuntime", status.runtime_version},
                                        {"requirement", "instruction_only"},
                                        {"reason", "候选仍在检疫区,未经确认不得启用"}};
    item["lastUsedAt"] = nullptr;
    item["availableActions"] = Json{{"enable", false}, {"disable", false}, {"uninstall", false}};
    item["pendingChange"] = nullptr;
    return item;
}

std::expected<Json, std::string> list_skill_library_metadata(db::Pool& pool, const base::V5Paths& paths,
                                                             std::string_view data_space_id) {
    // Read once and shared by all items, so they are compared with the same snapshot and show the
    // same epoch.
    const auto status = QM_TRY(read_skill_library_status(pool, data_space_id));
    const auto skills = QM_TRY(as_text(list_skills(pool, data_space_id)));
    Json out = Json::array();
    for (const auto& s : skills) {
        if (s.lifecycle_state == SkillLifecycleState::Uninstalled) continue;
        // The listing fails as a whole; its text keeps the verifier's words
        // and says which skill to look at.
        auto item = build_installed_metadata(pool, data_space_id, s, status, &paths);
        if (!item) return std::unexpected(item.error() + "（技能：" + s.name + "）");
        out.push_back(std::move(*item));
    }
    // Candidates follow the installed skills and are built from their rows alone, without reading
    // the staged files.
    for (const auto& c : QM_TRY(as_text(list_quarantine_candidates(pool, data_space_id))))
        out.push_back(build_candidate_metadata(c, status));
    return out;
}

// Reads the status afresh, after the caller's write, so the pending change reflects the new row.
// It passes no paths, which leaves verification to verify_mutation_result.
std::expected<Json, std::string> build_mutation_result(db::Pool& pool, std::string_view data_space_id,
                                                       const SkillRecord& skill) {
    const auto status = QM_TRY(read_skill_library_status(pool, data_space_id));
    Json item = QM_TRY(build_installed_metadata(pool, data_space_id, skill, status, nullptr));
    return Json{{"metadata", std::move(item)},
                {"effectiveFrom", "next_agent_run"},
                {"nextEpoch", status.next_epoch},
                {"currentRunUnchanged", true}};
}

// Takes its own copy of the result and returns it with the description filled in, or returns the
// verifier's error instead of the result.
std::expected<Json, std::string> verify_mutation_result(Json result, db::Pool& pool, const base::V5Paths& paths,
                                                        std::string_view data_space_id) {
    // Indexing a missing key yields null here, so an incomplete result ends in the error below and
    // not in an exception.
    const Json& id = result["metadata"]["skillId"];
    if (!id.is_string()) return std::unexpected(std::string("技能回执缺少 skill_id"));
    const auto verified = QM_TRY(verify_installed_revision(pool, paths, data_space_id, id.get<std::string>()));
    result["metadata"]["description"] = verified.description;
    return result;
}

// Only enabling is guarded; switching a skill off is accepted in any state. The flag affects the
// row at once, while the returned pending change tells what the next run will pick up.
std::expected<Json, std::string> set_skill_enabled(db::Pool& pool, const base::V5Paths& paths,
                                                   std::string_view data_space_id, std::string_view skill_id,
                                                   bool enabled, const core::Clock& clock) {
    const auto skill = QM_TRY(as_text(load_skill(pool, data_space_id, skill_id)));
    if (enabled && skill.lifecycle_state == SkillLifecycleState::Uninstalled)
        return std::unexpected(skill_error(Kind::InvalidInput, "已逻辑卸载的技能不能直接启用").text());
    if (enabled && skill.incompatible_reason)
        return std::unexpected(skill_error(Kind::InvalidInput, "不可加载的技能内容不得启用").text());
    {
        // The block gives the connection back before load_skill takes the pool again.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(skill_database_error(conn.error()).text());
        auto done = conn->get().execute("UPDATE skills SET enabled = ?, updated_at = ? WHERE id = ? AND data_space_id = ?",
                                        enabled, core::now_rfc3339(clock), skill_id, data_space_id);
        if (!done) return std::unexpected(skill_database_error(done.error()).text());
    }
    // The result is built from the stored row and not from the copy loaded before the update,
    // which still has the old flag.
    const auto reloaded = QM_TRY(as_text(load_skill(pool, data_space_id, skill_id)));
    return verify_mutation_result(QM_TRY(build_mutation_result(pool, data_space_id, reloaded)), pool, paths,
                                  data_space_id);
}

// Marks the row as uninstalled and keeps it, together with its revisions and files. The row must
// keep its current revision, since the result built at the end still reads it.
std::expected<Json, std::string> logical_uninstall_skill(db::Pool& pool, const base::V5Paths& paths,
                                                         std::string_view data_space_id, std::string_view skill_id,
                                                         const core::Clock& clock) {
    const auto skill = QM_TRY(as_text(load_skill(pool, data_space_id, skill_id)));
    if (!skill.removable) return std::unexpected(skill_error(Kind::BuiltinNotRemovable).text());
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(skill_database_error(conn.error()).text());
        // Clears enabled in the same statement, so no reader finds an uninstalled row that is
        // still switched on.
        auto done = conn->get().execute(
            "UPDATE skills SET lifecycle_state = 'uninstalled', enabled = 0, updated_at = ? "
            "WHERE id = ? AND data_space_id = ?",
            core::now_rfc3339(clock), skill_id, data_space_id);
        if (!done) return std::unexpected(skill_database_error(done.error()).text());
    }
    SkillRecord r = QM_TRY(as_text(load_skill(pool, data_space_id, skill_id)));
    // A skill of the user's own may have been covering a built-in one of the same name, which can
    // now come back. The uninstall is already stored by this point, so trouble in this step is
    // logged and not returned.
    if (r.source_kind != SkillSourceKind::BuiltIn) {
        auto principal = db::resolve_host_principal(pool, data_space_id);
        if (!principal) {
            base::append_diagnostic_log_line("[skills] 卸载后读取 principal 失败：" + principal.error());
        } else {
            const SkillSeedContext ctx{pool, paths, std::string(data_space_id), *principal, clock};
            // The result has layers: no value at all means there was nothing to reseed, an inner
            // error is logged, and an empty list leaves the uninstalled row as the one to report.
            if (auto reseeded = reseed_built_in_skill(ctx, r.name)) {
                if (!*reseeded) {
                    base::append_diagnostic_log_line("[skills] 卸载后内置接管失败 kind=" +
                                                     std::string(reseeded->error().code()) +
                                                     " skill=" + base::short_digest8(r.id));
                } else if (!(*reseeded)->empty()) {
                    // From here on the result describes the built-in skill that took over, not the
                    // one that was uninstalled.
                    r = (*reseeded)->front();
                }
            }
        }
    }
    return verify_mutation_result(QM_TRY(build_mutation_result(pool, data_space_id, r)), pool, paths, data_space_id);
}

// Recomputes size and hash from the bytes on disk, while path and execute flag are carried over
// from the stored entry. A listed file that cannot be read is an Io error; files on disk that are
// not listed are ignored. Sorting puts the entries in inventory order for the content hash that
// the caller compares.
SkillResult<SkillFileInventory> rehash_staged_inventory(const fs::path& folder, const SkillFileInventory& stored) {
    SkillFileInventory out;
    for (const auto& entry : stored) {
        auto bytes = core::read_file(folder / entry.relative_path);
        if (!bytes) return std::unexpected(skill_error(Kind::Io, bytes.error().message));
        out.push_back(SkillFileFinding{entry.relative_path, bytes->size(), core::sha256_hex(*bytes), entry.executable});
    }
    sort_skill_inventory(out);
    return out;
}

namespace {

// Copies into a pending folder first and renames it at the end, so final_folder appears complete
// or not at all. Only files named in the inventory are copied, which keeps stray files in the
// staging folder out of the revision.
SkillResult<void> materialize_revision_folder(const base::V5Paths& paths, const fs::path& staged,
                                              const SkillFileInventory& inventory, const fs::path& final_folder) {
    // Lies beside the final folder, under the same parent, so that the last step is a plain rename
    // and not a copy between volumes.
    const fs::path pending = paths.skill_revisions_dir / (".pending-" + core::new_uuid_v4());
    std::error_code ec;
    fs::remove_all(pending, ec);
    fs::create_directories(pending, ec);
    if (ec) return std::unexpected(skill_error(Kind::Io, ec.message()));
    // A failed copy takes its half-built folder with it: no later step
    // could use it.
    const auto fail = [&](std::string message) {
        std::error_code ignored;
        fs::remove_all(pending, ignored);
        return std::unexpected(skill_error(Kind::Io, std::move(message)));
    };
    for (const auto& entry : inventory) {
        const fs::path target = pending / entry.relative_path;
        // The error code is tested and not the return value, which is also false when the folder
        // already exists, as with the second file of one folder.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(ec.message());
        // Without an overwrite option, a target that already exists is an error, so two entries
        // cannot land on one file.
        fs::copy_file(staged / entry.relative_path, target, ec);
        if (ec) return fail(ec.message());
    }
    fs::rename(pending, final_folder, ec);
    if (ec) return fail(ec.message());
    return {};
}

// Goes from checks to files to database, and each stage relies on the one before. Nothing is
// written until the digests, the content kind, the staged bytes and the manifest have passed.
SkillResult<SkillRecord> install_candidate(db::Pool& pool, const base::V5Paths& paths, std::string_view data_space_id,
                                           const std::string& principal, std::string_view candidate_id,
                                           std::string_view expected_archive, std::string_view expected_content,
                                           const ConfirmInstallHooks& hooks) {
    const auto archive_digest = QM_TRY(parse_sha256_digest(expected_archive));
    const auto content_digest = QM_TRY(parse_sha256_digest(expected_content));
    auto found = QM_TRY(load_quarantine_candidate(pool, data_space_id, candidate_id));
    if (!found) return std::unexpected(skill_error(Kind::NotFound));
    const QuarantineCandidate& c = *found;
    // Both digests must equal the ones the caller confirmed, so a consent given for one archive
    // cannot install another.
    if (c.archive_sha256 != archive_digest || c.content_sha256 != content_digest)
        return std::unexpected(skill_error(Kind::ContentHashMismatch));
    // Rejected extensions stop here. Other content that is not an instruction is still installed,
    // but disabled and with a reason.
    if (c.content_kind == SkillContentKind::PiExtensionRejected)
        return std::unexpected(skill_error(Kind::PiExtensionRejected));
    const fs::path staged = paths.skill_quarantine_dir / c.staging_root;
    // Files may have changed since they were staged, so the hash is taken again from disk and
    // compared with the candidate's before anything is copied.
    const SkillFileInventory inventory = QM_TRY(rehash_staged_inventory(staged, c.file_inventory));
    if (skill_inventory_content_hash(inventory) != c.content_sha256)
        return std::unexpected(skill_error(Kind::ContentHashMismatch));
    // Remains empty if the root SKILL.md is absent or not valid UTF-8, and parse_skill_manifest is
    // then given that empty text.
    std::string skill_md;
    for (const auto& entry : inventory) {
        if (entry.relative_path != "SKILL.md") continue;
        auto bytes = core::read_file(staged / entry.relative_path);
        if (!bytes) return std::unexpected(skill_error(Kind::Io, bytes.error().message));
        if (core::is_valid_utf8(*bytes)) skill_md = std::move(*bytes);
    }
    const SkillManifest manifest = QM_TRY(parse_skill_manifest(skill_md));
    const bool instruction = c.content_kind == SkillContentKind::Instruction;
    // Chosen before the copy because the folder name and the database row must carry the same id.
    const std::string revision_id = core::new_uuid_v4();
    const fs::path final_folder = paths.skill_revisions_dir / revision_id;
    // The folder has to exist before the row does: a row written first could point at a revision
    // with no files.
    QM_TRY(materialize_revision_folder(paths, staged, inventory, final_folder));
    // Runs after the files are in place and before the database records them, which lets a caller
    // act at exactly that point.
    if (hooks.after_folder_rename) hooks.after_folder_rename();
    // Not wrapped in QM_TRY, because an early return here would leave the renamed folder behind;
    // the error is handled once drop_folder exists.
    const auto existing = find_skill_id_by_name(pool, data_space_id, manifest.name);
    const auto drop_folder = [&] {
        std::error_code ignored;
        fs::remove_all(final_folder, ignored);
    };
    if (!existing) {
        drop_folder();
        return std::unexpected(existing.error());
    }
    SkillInstallInput in;
    in.data_space_id = std::string(data_space_id);
    // A known name reuses its skill id, so the install becomes a new revision of that skill; an
    // unknown name gets a new id.
    in.skill_id = existing->value_or(core::new_uuid_v4());
    in.name = manifest.name;
    in.source_kind = c.source_kind;
    in.removable = true;
    in.enabled = instruction;
    if (!instruction) in.incompatible_reason = "content_kind=" + std::string(skill_content_kind_text(c.content_kind));
    in.revision_id = revision_id;
    in.canonical_url = c.canonical_url;
    in.immutable_revision = c.immutable_revision;
    // The version recorded with the candidate wins, and the manifest's is used only when there is
    // none.
    in.version = c.version ? c.version : manifest.version;
    in.content_kind = c.content_kind;
    in.content_sha256 = c.content_sha256.hex();
    in.file_inventory = inventory;
    in.archive_sha256 = c.archive_sha256.hex();
    in.capability_findings = c.capability_findings;
    in.publisher_signals = c.publisher_signals;
    in.effect_ceiling = compute_effect_ceiling(c.content_kind, c.capability_findings);
    in.confirmed_by_principal_id = principal;
    // If this fails no row refers to the new folder, so it is removed before the error is
    // returned.
    auto installed = install_skill_revision(pool, in);
    if (!installed) {
        drop_folder();
        return std::unexpected(installed.error());
    }
    {
        // The candidate row goes before its staging folder, so a failed delete returns early and
        // never leaves a row naming files that are gone.
        auto conn = QM_TRY_MAP(pool.acquire(), skill_database_error);
        QM_TRY_MAP(conn.get().execute("DELETE FROM skill_quarantine_candidates WHERE id = ? AND data_space_id = ?",
                                      c.id, data_space_id),
                   skill_database_error);
    }
    // Failing to clear the staging folder is ignored, since the revision has its own copy and the
    // install already stands.
    std::error_code ignored;
    fs::remove_all(staged, ignored);
    return installed;
}

}  // namespace

// The principal is resolved first, so without one no file or row is touched. It is stored with the
// revision as the one who confirmed it.
std::expected<Json, std::string> confirm_skill_install(db::Pool& pool, const base::V5Paths& paths,
                                                       std::string_view data_space_id, std::string_view candidate_id,
                                                       std::string_view expected_archive_sha256,
                                                       std::string_view expected_content_sha256,
                                                       const ConfirmInstallHooks& hooks) {
    const std::string principal = QM_TRY(db::resolve_host_principal(pool, data_space_id));
    const auto installed = QM_TRY(as_text(install_candidate(pool, paths, data_space_id, principal, candidate_id,
                                                            expected_archive_sha256, expected_content_sha256, hooks)));
    return verify_mutation_result(QM_TRY(build_mutation_result(pool, data_space_id, installed)), pool, paths,
                                  data_space_id);
}

}  // namespace qm::skills
