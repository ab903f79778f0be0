// Where the cloud OCR services are: the built-in addresses, or the
// `service_endpoints` of the v5 settings when they name another origin.
#pragma once

#include <string>

#include "settings/v5_settings.h"

namespace qm::ocr_engines {

// "{origin}/api/v2" of the PaddleOCR job API.
std::string paddle_job_api_base(const settings::V5Settings& settings);
// "{origin}/api/v4" of the MinerU API.
std::string mineru_api_base(const settings::V5Settings& settings);
// The origin of the TextIn parse service.
std::string textin_service_base(const settings::V5Settings& settings);

}  // namespace qm::ocr_engines
