// The workbench surfaces: which data space, workspace and principal each
// window's workbench screen shows. The shell snapshot registers a window's
// surface once it has drawn the workspace; item selections and court-delivery
// confirmations made in that window are bound to it, and a window whose last
// snapshot failed has none, so they are refused until one succeeds again.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::workbench {

// What one window's workbench shows. `principal_id` is empty when the
// snapshot found no single principal for the workspace.
struct WorkbenchSurfaceEpoch {
    std::string data_space_id, workspace_id, principal_id;
    std::string surface_epoch;  // 64 lower-case hexadecimal characters, drawn afresh for each entry
    std::optional<std::string> case_id;
    int64_t surface_revision = 0;
};

// One process-wide map from a window label to its surface.
class WorkbenchSurfaceRegistry {
public:
    // The registry of the process, created empty on first use.
    static WorkbenchSurfaceRegistry& shared();

    void remove(std::string_view window_label);
    // Replaces any entry of the label.
    void insert(std::string window_label, WorkbenchSurfaceEpoch epoch);
    std::optional<WorkbenchSurfaceEpoch> find(std::string_view window_label) const;
    // Every window whose surface shows this workspace of this data space.
    std::vector<std::pair<std::string, WorkbenchSurfaceEpoch>> showing(std::string_view data_space_id,
                                                                       std::string_view workspace_id) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, WorkbenchSurfaceEpoch, std::less<>> entries_;
};

// A fresh surface epoch value: 32 random bytes as 64 lower-case hexadecimal
// characters.
std::string new_surface_epoch_value();

// The principal the window's surface was registered with, when the window
// has a surface bound to exactly this data space and workspace; otherwise
// "workbench_surface_scope_rejected".
std::expected<std::string, std::string> authorize_workbench_surface_scope(std::string_view window_label,
                                                                          std::string_view data_space_id,
                                                                          std::string_view workspace_id);

}  // namespace qm::workbench
