// Private to the OCR module: the free lane's profile of a file and a few
// helpers shared by its files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "case/ocr/catalogue.h"

namespace qm::ocr {

struct FreeLaneProfile {
    bool eligible = false;
    bool large_pdf = false;
    bool watermark_keyword = false;
    bool contract_or_drawing_keyword = false;
    bool financial_keyword = false;
    bool prefer_free_lane = false;
    bool drawing_keyword = false;
    std::int64_t pages_today = 0;
};

enum class FreeLaneDecision { NotEligible, OverDailyQuota, Preferred, Allowed };

FreeLaneProfile classify_free_lane_material(std::string_view name, std::string_view lower, std::uint64_t size,
                                            bool ignore_keywords);
FreeLaneDecision free_lane_decision(const FreeLaneProfile& profile);
bool is_office_document_name(std::string_view lower);

// The size in MiB with one decimal ("60.0").
std::string mib_one_decimal(std::uint64_t size);

using EngineCall = std::function<std::expected<std::string, std::string>(const std::filesystem::path&)>;
std::expected<std::string, std::string> chunked_engine_call(const std::filesystem::path& path, const ChunkPlan& plan,
                                                            std::string_view engine, const PdfTools& pdf,
                                                            const EngineCall& call);

using core::ascii_lower;

// The first `n` characters (not bytes), invalid bytes replaced.
inline std::string excerpt(std::string_view text, std::size_t n) {
    return std::string(core::prefix_scalars(core::to_valid_utf8_lossy(text), n));
}

// A text shown or logged never carries the key, even when a server echoes it.
inline std::string mask_secret(std::string text, std::string_view secret) {
    if (secret.size() < 4) return text;
    for (std::size_t p; (p = text.find(secret)) != std::string::npos;) text.replace(p, secret.size(), "***");
    return text;
}

}  // namespace qm::ocr
