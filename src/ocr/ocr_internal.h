// Private to the OCR module: the free lane's profile of a file and a few
// helpers shared by its files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace qm::ocr
