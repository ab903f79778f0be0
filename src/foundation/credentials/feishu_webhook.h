// Posting one text message to a Feishu (or Lark) group bot through its
// incoming webhook. The URL is a secret (its last segment is the bot's
// token): it is read from the credential vault, or else from the older
// bridge store, held in a buffer wiped when the call ends, checked against
// the official hosts, and never logged or returned unredacted. One attempt,
// no state between calls. Blocking: run it on a pool thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_service_url.h"

namespace qm::credentials {

inline constexpr std::string_view kFeishuOpenHost = "open.feishu.cn";
inline constexpr std::string_view kLarkOpenHost = "open.larksuite.com";
inline constexpr std::string_view kFeishuReminderProviderId = "feishu.reminder";
inline constexpr std::string_view kFeishuWebhookInventoryId = "settings:feishu_webhook_url";

// Which addresses a webhook may have. The default is the two official
// hosts over https on the default port; a configured Feishu open-platform
// base address replaces them (tests point it at 127.0.0.1).
struct FeishuWebhookPolicy {
    std::string scheme = "https";
    std::vector<std::string> allowed_hosts{std::string(kFeishuOpenHost), std::string(kLarkOpenHost)};
    std::optional<std::string> port;
    std::chrono::milliseconds timeout{10000};
    int max_redirects = 10;
};
FeishuWebhookPolicy feishu_webhook_policy_from_settings();

std::expected<ServiceUrl, std::string> validate_feishu_webhook_url(std::string_view url,
                                                                   const FeishuWebhookPolicy& policy = {});
std::expected<void, std::string> check_webhook_response(int status, std::string_view body, std::string_view url);
// Copies of the URL, and of its token when longer than 7 characters, become
// "[webhook]"; at most 512 characters.
std::string redact_webhook_text(std::string_view text, std::string_view url);

// Where the URL comes from: the vault's `feishu_webhook_url` credential of
// "feishu.reminder", else the bridge store's entry.
struct FeishuWebhookSource {
    const CredentialBroker* broker = nullptr;  // null: the bridge store only
    std::optional<std::filesystem::path> bridge_data_root;  // none: the build's data root
};

std::expected<void, std::string> send_webhook(std::string_view text, const FeishuWebhookSource& source,
                                              const FeishuWebhookPolicy& policy = feishu_webhook_policy_from_settings(),
                                              const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::credentials
