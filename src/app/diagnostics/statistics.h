// The business counts of the diagnostic bundle, read from the business
// database: the DeepSeek balance, the case and material counts, the case
// classifications and the legal-data usage, and the lines about the most
// recent persisted analysis failures. Nothing here writes.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"

namespace qm::db {
class Pool;
class V5Database;
}

namespace qm::diagnostics {

struct BalanceAndStatistics {
    core::Json deepseek_balance = nullptr;  // a number or null
    core::Json stats;                       // AppStats
    core::Json feature_usage;               // FeatureUsage
    core::Json bid_radar;                   // BidRadarDiagnostic
    core::Json material_diagnostics = core::Json::object();  // MaterialProcessingDiagnostic
    std::vector<std::string> notes;
};

// Never fails: a failed balance read leaves the balance null and adds a
// note; the counts, the radar and the material sections stand or fall
// together, so one failed count leaves all of them at their defaults with
// a single note. The radar section is read at `now`.
BalanceAndStatistics collect_balance_and_statistics(const db::V5Database& database, core::SystemTime now);

struct JobRuntime {
    core::Json section;  // JobRuntimeDiagnostic
    std::vector<std::string> notes;
};
// Job states, the oldest unsettled job's age at `now_unix_seconds`, the
// blocked orphan recoveries and the latest finished runs; never fails.
JobRuntime collect_job_runtime(db::Pool& pool, long long now_unix_seconds);

// Material suffixes, source-view quality and coverage reasons of the data
// space, and the counts over every case's latest sealed inventory; a failed
// read leaves its part empty (the inventory counts null when the case list
// cannot be read).
core::Json collect_material_processing(db::Pool& pool, const std::string& data_space_id);

// A reason code as the report may carry it: the trimmed code when it is a
// plain code of at most 48 characters (a-z, 0-9, "_", "-"), "(none)" when it
// is absent or blank, otherwise "(其他)".
std::string reason_code_label(const std::optional<std::string>& code);

// Size and PDF page bands of the material files of active source views of
// the first data space, walked until `deadline`; the error is the database's.
struct MaterialFile {
    std::string root;
    std::string relative_path;
};
std::expected<std::vector<MaterialFile>, std::string> read_material_files(db::Pool& pool);
struct MaterialBands {
    core::Json size_buckets = core::Json::array();
    core::Json page_buckets = core::Json::array();
};
MaterialBands bucket_material_files(const std::vector<MaterialFile>& files, std::chrono::steady_clock::time_point deadline);

// The newest `limit` failures, oldest first, as
// "[persisted-analysis-failure] created_at=… goal=… state=… phase=… revision=… reason_code=… error=…".
std::expected<std::vector<std::string>, std::string> read_recent_analysis_failures(db::Pool& pool, long long limit);

}  // namespace qm::diagnostics
