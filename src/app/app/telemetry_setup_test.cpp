/*
 * Checks that the backend turns from unconfigured to configured when the settings gain a base URL
 * and a client key, and that the proxy address passes through unchanged.
 */
#include "app/app/telemetry_setup.h"

#include <gtest/gtest.h>

#include "foundation/settings/v5_settings.h"

namespace qm::app {
namespace {

TEST(TelemetryBackendSettingsTest, TheBackendComesFromTheServiceEndpoints) {
    settings::V5Settings v5;
    EXPECT_FALSE(telemetry_backend_from_settings(v5, std::nullopt).configured()) << "the build carries no backend";
    v5.service_endpoints = settings::V5ServiceEndpoints{};
    // The surrounding spaces are trimmed on the way into the backend while the closing slash
    // stays.
    v5.service_endpoints->hosted_backend_base_url = " https://x.supabase.co/ ";
    v5.service_endpoints->hosted_backend_client_key = "sb_publishable_0123456789012345678901234567890";
    auto backend = telemetry_backend_from_settings(v5, std::string("http://127.0.0.1:3128"));
    EXPECT_TRUE(backend.configured());
    EXPECT_EQ(backend.base_url, "https://x.supabase.co/");
    EXPECT_EQ(backend.network_proxy_url, "http://127.0.0.1:3128");
}

}  // namespace
}  // namespace qm::app
