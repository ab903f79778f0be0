/*
 * Gives the window a URL for a preview file by allowing it as a route, and ties that route's
 * withdrawal to the returned grant.
 */
#include "case/material_access/material_access.h"
#include "casework/archive/preview_grants_internal.h"

namespace qm::material_access {

archive::PreviewFileGranter preview_file_granter(const commands::CommandCall& call) {
    std::shared_ptr<AllowedOriginals> allowed = call.managed_state().shared<AllowedOriginals>();
    return [allowed](const std::filesystem::path& file) -> std::expected<archive::PreviewFileGrant, std::string> {
        if (!allowed) return std::unexpected(std::string("window scheme unavailable"));
        auto route = allowed->allow_until_revoked(file, file.filename().string());
        if (!route) return std::unexpected(route.error());
        // The callback holds its own copies of `allowed` and the route, so it can still revoke
        // after the granter is gone.
        return archive::PreviewFileGrant("quillmark://localhost" + *route,
                                         [allowed, path = *route] { allowed->revoke(path); });
    };
}

}  // namespace qm::material_access
