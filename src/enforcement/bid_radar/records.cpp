/*
 * Builds the radar's error values, turns them into the sentences users read, and encodes the
 * records through the field tables of records_json.h.
 */
#include "enforcement/bid_radar/records.h"

#include <utility>

#include "enforcement/bid_radar/records_json.h"

namespace qm::bid_radar {

// The braces fill only the first three members; unreachable stays false and http_status unset
// until a caller sets them.
BidRadarError BidRadarError::database(std::string message) {
    return BidRadarError{Kind::Database, {}, std::move(message)};
}
BidRadarError BidRadarError::fetch(std::string source_name, std::string message) {
    return BidRadarError{Kind::Fetch, std::move(source_name), std::move(message)};
}
// The address travels in message, which text() puts in brackets at the end of the rate-limit
// sentence.
BidRadarError BidRadarError::rate_limited(std::string source_name, std::string address) {
    return BidRadarError{Kind::RateLimited, std::move(source_name), std::move(address)};
}
BidRadarError BidRadarError::parse(std::string source_name, std::string message) {
    return BidRadarError{Kind::Parse, std::move(source_name), std::move(message)};
}
BidRadarError BidRadarError::already_running() { return BidRadarError{Kind::AlreadyRunning, {}, {}}; }

// Reads only kind, source_name and message, so unreachable and http_status do not alter the
// sentence.
std::string BidRadarError::text() const {
    switch (kind) {
        case Kind::Database: return "招标雷达数据库操作失败：" + message;
        case Kind::Fetch: return "抓取" + source_name + "失败：" + message;
        case Kind::RateLimited:
            return source_name + "返回「您的访问过于频繁」，本轮已停止，下次手动抓取时再试（" + message + "）";
        case Kind::Parse: return "解析" + source_name + "页面失败：" + message;
        case Kind::AlreadyRunning: return "上一轮抓取还没结束，请等它跑完再手动抓取";
    }
    // Reached only when kind holds none of the listed values; a new Kind needs its own case above.
    return message;
}

Json settings_to_json(const BidRadarSettings& settings) { return core::encode_json(settings); }
Json outcome_to_json(const SourceOutcome& outcome) { return core::encode_json(outcome); }
Json progress_to_json(const BidRadarProgress& progress) { return core::encode_json(progress); }
Json run_summary_to_json(const BidRadarRunSummary& summary) { return core::encode_json(summary); }
Json diagnostic_to_json(const BidRadarDiagnostic& diagnostic) { return core::encode_json(diagnostic); }

}  // namespace qm::bid_radar
