// The document list of a court e-delivery: one POST to the platform's fixed
// list endpoint, over HTTPS on port 443, pinned to an address that passed
// the public-address test, with no proxy and no redirect; the answer is
// capped at 1 MiB and 64 documents and checked for a captcha demand.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "enforcement/court_sms/reasons.h"
#include "enforcement/court_sms/recognition.h"
#include "enforcement/court_sms/transport.h"

namespace qm::settings {
struct V5Settings;
}

namespace qm::court_sms {

inline constexpr std::size_t kMaxListBodyBytes = 1'048'576;
inline constexpr std::size_t kMaxCourtDocuments = 64;

// One entry of the platform's list, as received.
struct ZxfwDoc {
    std::string c_wsmc;
    std::string c_wjgs = "pdf";
    std::string wjlj;
    std::optional<std::string> c_fymc;
    std::string c_wsbh;
};

struct CourtDocument {
    std::string document_ref;
    ZxfwDoc doc;
};

struct CourtDocumentSummary {
    std::string document_ref;
    std::string display_name;
    std::string media_type = "application/pdf";
};

struct CourtSmsListing {
    std::string delivery_ref;
    std::optional<std::string> court;
    std::optional<std::string> case_no;
    std::optional<ZxfwLink> link;
    std::vector<CourtDocument> documents;
    std::vector<CourtDocumentSummary> summaries;
    std::optional<std::string> note;
    bool has_link = false;
    bool requires_user_confirmation = false;
};

// Where court requests go: the platform host (links and the list), the
// document storage host, and the test overrides of the network.
struct CourtNetworkSettings {
    std::string platform_host = std::string(kDefaultPlatformHost);
    std::string storage_host;
    CourtNetworkOverrides overrides;
};

// From `service_endpoints` of settings.json; the defaults when `s` is null
// or names nothing.
CourtNetworkSettings court_network_settings(const settings::V5Settings* s);

struct CourtSmsServices {
    CourtNetworkSettings network;
    std::shared_ptr<CourtTransport> transport;  // null: the default transport over `network.overrides`
    std::function<void(std::string)> log;       // null: the diagnostic log
};

std::shared_ptr<CourtTransport> transport_of(const CourtSmsServices& services);
void court_log(const CourtSmsServices& services, std::string line);

// Fails with the reason; its message is what reaches users.
std::expected<CourtSmsListing, CourtDeliveryReason> list_court_sms_documents(std::string_view sms,
                                                                             const CourtSmsServices& services);

bool body_needs_verification(std::string_view text);
bool payload_needs_verification(const core::Json& value);

// The name shown for a listed document: control characters dropped, at most
// 100 characters, trimmed; "法院文书" when nothing is left.
std::string court_display_name(std::string_view c_wsmc);

}  // namespace qm::court_sms
