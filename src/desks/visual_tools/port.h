// The reading side of vision as the program installs it in the run
// contract: case materials frozen for the round, and the round's
// `inspect_visual_material` built over them (the page itself for a model
// that reads images, the DeepSeek vision service otherwise, the case form
// for a case workspace).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/credentials/credential_metadata.h"
#include "foundation/credentials/credential_sources.h"
#include "foundation/db/database.h"
#include "assembly/run_contract/vision.h"
#include "desks/visual_tools/frozen_pages.h"
#include "desks/visual_tools/tools.h"

namespace qm::visual_tools {

// The DeepSeek vision service on the credential the readiness check found,
// its key leased for each question on behalf of the run. A refusal before
// the request is sent does not spend the question.
class DeepSeekPageObserver final : public VisualPageObserver {
public:
    DeepSeekPageObserver(std::optional<credentials::CredentialMetadata> credential, credentials::BrokerOpener broker,
                         std::string run_id)
        : credential_(std::move(credential)), broker_(std::move(broker)), run_id_(std::move(run_id)) {}
    std::expected<vision_connector::VisionObservation, VisualObservationFailure> observe_visual_page(
        const VisualPageImage& page, std::string_view question) const override;

private:
    std::optional<credentials::CredentialMetadata> credential_;
    credentials::BrokerOpener broker_;
    std::string run_id_;
};

// The workspace attachments of a turn as a frozen set: each one's file
// re-hashed against its recorded identity whenever a page is shown. Those
// that are no longer in the workspace are left out; none left: no set.
std::optional<FrozenVisualSet> attachment_visual_set(const db::V5Database& database, std::string_view data_space_id,
                                                     std::string_view workspace_id,
                                                     const std::vector<run_contract::VisionCandidate>& candidates,
                                                     const base::V5Paths& paths);

class VisualToolPort final : public run_contract::VisionToolPort {
public:
    // `broker` opens the credential broker the vision key is leased from
    // (null: the one of the build's data root).
    VisualToolPort(db::V5Database database, base::V5Paths paths, credentials::BrokerOpener broker = nullptr)
        : database_(std::move(database)), paths_(std::move(paths)), broker_(std::move(broker)) {}

    std::expected<run_contract::VisionCandidateSet, std::string> list_case_candidates(
        std::string_view data_space_id, std::string_view workspace_id, std::string_view case_id,
        const std::vector<std::string>& material_ids) override;
    std::unique_ptr<host_tools::HostTool> inspect_visual_material_tool(
        const run_contract::VisionToolRequest& request) override;

private:
    db::V5Database database_;
    base::V5Paths paths_;
    credentials::BrokerOpener broker_;
};

}  // namespace qm::visual_tools
