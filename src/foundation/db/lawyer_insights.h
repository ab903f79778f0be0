// The lawyer's practice profile: figures drawn from the structured fields of
// the litigation cases (nothing is read from case files, nothing is written
// to the database), and the same content as one Markdown report.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/db/pool.h"

namespace qm::db {

// One litigation case as the statistics see it.
struct InsightCase {
    std::optional<double> amount;  // yuan; counts only when finite and > 0
    std::string cause;
    std::string court;
    std::string our_side;
    std::string stage;
    bool closed = false;
    bool analyzed = false;
};

// One entry of a distribution.
struct InsightItem {
    std::string label;
    std::uint64_t count = 0;
    double ratio = 0;         // count / cases, three decimals
    double amount_total = 0;  // two decimals
};

struct LawyerInsights {
    std::uint64_t total_cases = 0;
    std::uint64_t active_cases = 0;
    std::uint64_t closed_cases = 0;
    std::uint64_t analyzed_cases = 0;
    std::uint64_t amount_cases = 0;
    double total_claim_amount = 0;
    std::optional<double> average_claim_amount;
    std::vector<InsightItem> top_causes;
    std::vector<InsightItem> top_courts;
    std::vector<InsightItem> our_side_mix;
    std::vector<InsightItem> stage_mix;
    std::vector<std::string> strengths;
    std::vector<std::string> data_gaps;
    std::vector<std::string> next_questions;
    std::string markdown;
};

// "民商事", "刑事", "行政", "执行", or "未识别分类" for anything else.
std::string classification_label(std::string_view primary_classification);

// "5000.00 元", "5.00 万元", "0.12 亿元" (亿元 from 10,000,000 up).
std::string format_amount_cny(double amount);

// Pure: the same list always gives the same result.
LawyerInsights build_lawyer_insights(const std::vector<InsightCase>& cases);

// Reads the litigation cases of the data space (archived ones included) and
// builds the profile. The error is "读取 0.5 办案画像失败:" and the cause.
std::expected<LawyerInsights, std::string> load_lawyer_insights(Pool& pool, std::string_view data_space_id);

// The answer object, snake_case keys in their fixed order.
nlohmann::ordered_json lawyer_insights_to_json(const LawyerInsights& insights);

// Writes `markdown` as UTF-8 (no byte-order mark) to `path`, creating or
// replacing it through a temporary file and a rename; a symbolic link,
// folder or other non-regular file at `path` is refused. The caller checks
// the save grant. The error is "写 Markdown 失败:" and the system's text.
std::expected<void, std::string> write_lawyer_insights_markdown(const std::filesystem::path& path,
                                                                std::string_view markdown);

}  // namespace qm::db
