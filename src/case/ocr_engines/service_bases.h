// Where the cloud OCR services are: the built-in addresses, or the
// `service_endpoints` of the v5 settings when they name another origin.
#pragma once

#include <expected>
#include <string>

#include "foundation/settings/v5_settings.h"

namespace qm::ocr_engines {

// "{origin}/api/v2" of the PaddleOCR job API.
std::string paddle_job_api_base(const settings::V5Settings& settings);
// "{origin}/api/v4" of the MinerU API.
std::string mineru_api_base(const settings::V5Settings& settings);
// The origin of the TextIn parse service.
std::string textin_service_base(const settings::V5Settings& settings);

// One service's address from the settings as loaded. When they cannot be
// read, no address is chosen and the call is refused: a firm that points a
// service at its own deployment must never have its files sent to the public
// one instead.
using ServiceBaseOf = std::string (*)(const settings::V5Settings&);
std::expected<std::string, std::string> service_base_from(
    const std::expected<settings::TypedV5Settings, std::string>& stored, ServiceBaseOf base_of);

}  // namespace qm::ocr_engines
