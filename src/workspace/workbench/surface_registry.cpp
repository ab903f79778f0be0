/*
 * Keeps the surface of each window in one map behind a mutex and answers whether a window may act
 * on a given workspace. Entries are written by insert and remove, and the authorization reads a
 * copy through find, so it works on one consistent entry even if another thread replaces it
 * meanwhile. Its answer holds for that moment only, since the lock is released before it compares.
 */
#include "workspace/workbench/surface_registry.h"

#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"

namespace qm::workbench {

WorkbenchSurfaceRegistry& WorkbenchSurfaceRegistry::shared() {
    // Never destroyed: windows of the process may still ask at exit.
    static auto* registry = new WorkbenchSurfaceRegistry();
    return *registry;
}

void WorkbenchSurfaceRegistry::remove(std::string_view window_label) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(window_label); it != entries_.end()) entries_.erase(it);
}

void WorkbenchSurfaceRegistry::insert(std::string window_label, WorkbenchSurfaceEpoch epoch) {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(std::move(window_label), std::move(epoch));
}

std::optional<WorkbenchSurfaceEpoch> WorkbenchSurfaceRegistry::find(std::string_view window_label) const {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(window_label);
    if (it == entries_.end()) return std::nullopt;
    // Returns a copy made under the lock; a reference could dangle once another thread removes the
    // entry.
    return it->second;
}

std::vector<std::pair<std::string, WorkbenchSurfaceEpoch>> WorkbenchSurfaceRegistry::showing(
    std::string_view data_space_id, std::string_view workspace_id) const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, WorkbenchSurfaceEpoch>> out;
    for (const auto& [label, epoch] : entries_)
        if (epoch.data_space_id == data_space_id && epoch.workspace_id == workspace_id) out.emplace_back(label, epoch);
    return out;
}

std::string new_surface_epoch_value() { return core::hex_encode(core::random_bytes(32)); }

std::expected<std::string, std::string> authorize_workbench_surface_scope(std::string_view window_label,
                                                                          std::string_view data_space_id,
                                                                          std::string_view workspace_id) {
    const auto entry = WorkbenchSurfaceRegistry::shared().find(window_label);
    // The missing entry is tested first because the comparisons dereference it. All mismatches
    // give the same error, so a caller cannot tell an unknown window from a wrong workspace.
    if (!entry || entry->data_space_id != data_space_id || entry->workspace_id != workspace_id)
        return std::unexpected(std::string("workbench_surface_scope_rejected"));
    // May be an empty text, so success alone does not mean that a principal is known.
    return entry->principal_id;
}

}  // namespace qm::workbench
