/*
 * Turns loaded settings into the address each OCR client calls: the configured origin if there is
 * one, else the built-in one, with the fixed API path put back where the service has one.
 */
#include "case/ocr_engines/service_bases.h"

#include "case/ocr_engines/mineru.h"
#include "case/ocr_engines/paddle.h"
#include "case/ocr_engines/text_util.h"
#include "case/ocr_engines/textin.h"

namespace qm::ocr_engines {

namespace {

// The built-in API base without its fixed path: the origin a setting replaces.
std::string origin_of(std::string_view api_base, std::string_view path) {
    // A base that does not end in `path` comes back whole, so the path passed here has to match
    // the end of the constant.
    return std::string(strip_suffix(api_base, path));
}

}  // namespace

std::string paddle_job_api_base(const settings::V5Settings& s) {
    const std::string origin = settings::endpoint_or(s, &settings::V5ServiceEndpoints::paddleocr_base_url,
                                                     origin_of(kPaddleJobApiBase, "/api/v2"));
    // Slashes come off before the path goes on, so an origin ending in "/" does not produce
    // "//api/v2".
    return std::string(without_trailing_slashes(origin)) + "/api/v2";
}

std::string mineru_api_base(const settings::V5Settings& s) {
    const std::string origin = settings::endpoint_or(s, &settings::V5ServiceEndpoints::mineru_base_url,
                                                     origin_of(kMineruApiBase, "/api/v4"));
    return std::string(without_trailing_slashes(origin)) + "/api/v4";
}

// No path is added here, because textin_parse_request appends its own, starting with a slash.
std::string textin_service_base(const settings::V5Settings& s) {
    return std::string(without_trailing_slashes(
        settings::endpoint_or(s, &settings::V5ServiceEndpoints::textin_base_url, kTextInBase)));
}

std::expected<std::string, std::string> service_base_from(
    const std::expected<settings::TypedV5Settings, std::string>& stored, ServiceBaseOf base_of) {
    if (!stored) {
        return std::unexpected("设置无法读取，不能确定识别服务的地址，文件未上传。请检查设置后重试（" + stored.error() +
                               "）");
    }
    return base_of(stored->settings);
}

}  // namespace qm::ocr_engines
