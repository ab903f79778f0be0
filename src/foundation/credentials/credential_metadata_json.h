// The metadata view that commands send to the front end (never a secret),
// and the courier configurations that embed it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/credentials/credential_metadata.h"

namespace qm::credentials {

struct CredentialMetadataView {
    std::string handle;
    int64_t revision = 0;
    std::string state;
    bool secret_present = false;
    std::string provider_or_connector_id;
    std::string kind;
    CredentialOwnerScope owner_scope;
    std::string origin;
    int64_t created_at_ms = 0;  // the metadata keeps no creation time: the update time
    int64_t updated_at_ms = 0;
    std::optional<std::string> verified_at;
    std::optional<std::string> expires_at;
    std::optional<core::Json> verification;  // written only when present
};

CredentialMetadataView credential_metadata_view(const CredentialMetadata& metadata);

core::Json credential_metadata_view_json(const CredentialMetadataView& view);
core::Json credential_metadata_views_json(const std::vector<CredentialMetadataView>& views);

struct Kuaidi100ConfigView {
    std::optional<std::string> customer;
    std::optional<CredentialMetadataView> credential;
    std::string state;
};
struct JuheExpressConfigView {
    std::optional<CredentialMetadataView> credential;
    std::string state;
};

core::Json kuaidi100_config_view_json(const Kuaidi100ConfigView& view);
core::Json juhe_express_config_view_json(const JuheExpressConfigView& view);

}  // namespace qm::credentials
