// The law source's commands: the choice on the settings page and the law
// reader (outline, pages, search within a law, mentions) over the chosen
// source; and the status service the NAS token commands answer through.
#pragma once

#include "foundation/commands/command_table.h"
#include "foundation/credentials/courier_keys.h"

namespace qm::law_source {

void register_law_source_commands(commands::CommandTable& table);

// Saving or clearing the NAS token resets the NAS tables and answers the
// law source's own status.
class LawSourceStatusBridge final : public credentials::LawSourceStatusService {
public:
    void reset_law_source_caches() override;
    credentials::ServiceResult load_law_source_status(const credentials::CredentialBroker& broker) override;
};

}  // namespace qm::law_source
