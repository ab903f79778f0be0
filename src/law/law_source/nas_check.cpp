/*
 * Runs the settings page's check of a NAS law service and turns the result into a JSON report. It
 * settles on one address, leases the token, makes a fresh handshake and then sends a single probe
 * search by meaning. A failure up to and including the handshake ends the check with one sentence
 * for the user, while a failed probe is only noted in the report. The address's base URL is the
 * key for the cached handshake, the stored facts and the failure count, so all three must use the
 * same string.
 */
#include "law/law_source/nas_check.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "law/law_source/config.h"
#include "law/law_source/operations.h"
#include "law/law_source/outcomes.h"
#include "law/law_source/source.h"

namespace qm::law_source {

using core::Json;

namespace {

constexpr std::array<std::string_view, 8> kCoverageOrder = {"宪法",     "法律",     "行政法规",   "监察法规",
                                                            "司法解释", "法律解释", "地方性法规", "修改决定"};

// A listed type ranks by its index, so 法律 gives 1. A type not in the list gives 8, the array's
// size, and so sorts after the listed ones.
std::size_t coverage_rank(std::string_view law_type) {
    auto it = std::find(kCoverageOrder.begin(), kCoverageOrder.end(), law_type);
    return static_cast<std::size_t>(it - kCoverageOrder.begin());
}

// The check gives the probe far less time than a working source would.
constexpr NasClientOptions kCheckOptions{4 * 1024 * 1024, std::chrono::milliseconds(12'000),
                                         std::chrono::milliseconds(8'000), std::chrono::milliseconds(3'000)};

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::optional<std::string> format_law_db_coverage(const law_db::LawDbInfo& info) {
    if (!info.coverage || info.coverage->empty()) return std::nullopt;
    auto entries = *info.coverage;
    std::stable_sort(entries.begin(), entries.end(), [](const law_db::CoverageEntry& a, const law_db::CoverageEntry& b) {
        const auto ra = coverage_rank(a.law_type), rb = coverage_rank(b.law_type);
        if (ra != rb) return ra < rb;
        if (a.count != b.count) return a.count > b.count;
        return a.law_type < b.law_type;
    });
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += "、";
        out += fmt::format("{} {}", e.law_type, e.count);
    }
    return out;
}

std::expected<Json, std::string> check_law_nas(const std::optional<std::string>& nas_url) {
    const auto paths = QM_TRY(resolve_app_paths());
    const StoredChoice stored = load_law_source_file(paths);

    std::string chosen;
    // A blank typed address counts as none, and the saved one is then used whatever source is
    // currently selected.
    if (nas_url && !core::is_blank(*nas_url)) chosen = std::string(core::trim_unicode_whitespace(*nas_url));
    else if (stored.nas_url && !core::is_blank(*stored.nas_url))
        chosen = std::string(core::trim_unicode_whitespace(*stored.nas_url));
    const NasAddress address = QM_TRY(parse_nas_address(chosen));

    // The token is leased before any request, so a missing one is reported without contacting the
    // service. The log line carries the error's class, not its message.
    auto token = lease_nas_token();
    if (!token) {
        base::append_diagnostic_log_line(
            fmt::format("[law-source] nas check: token unavailable ({})", law_error_class(token.error())));
        return std::unexpected(token.error().message());
    }
    const std::string key = address.base_url;
    drop_cached_nas_handshake(key);
    auto client = connect_nas_law_client(address, kCheckOptions, *token);
    if (!client) {
        base::append_diagnostic_log_line(fmt::format("[law-source] nas check failed: {}", law_error_class(client.error())));
        return std::unexpected(client.error().message());
    }
    store_nas_info(key, client->info);

    std::string semantic = "ready";
    Json detail = nullptr;
    // The handshake has already succeeded here, so a failing probe does not fail the check; its
    // message becomes semantic_detail.
    if (auto probe = nas_semantic_search(*client, "合同", 1); !probe) {
        const auto& e = probe.error();
        detail = e.message();
        // The client passes the service's own semantic_unavailable code through on a 503. Other
        // failures, such as a timeout or an unreadable answer, say nothing definite about the
        // index.
        semantic = e.kind == law_db::LawDbError::Kind::Coded && e.code == "semantic_unavailable" ? "not_ready" : "unknown";
    }
    forget_nas_failures(key);

    const law_db::LawDbInfo& info = client->info;
    Json report = Json::object();
    report["protocol"] = 1;
    // The version pinned from the info envelope wins over the one inside the facts.
    report["corpus_version"] = opt_json(client->pinned_corpus_version ? client->pinned_corpus_version : info.corpus_version);
    report["data_cutoff"] = opt_json(info.data_cutoff);
    report["snapshot_date"] = opt_json(info.snapshot_date);
    report["coverage"] = opt_json(format_law_db_coverage(info));
    report["semantic"] = semantic;
    report["semantic_detail"] = std::move(detail);
    return report;
}

}  // namespace qm::law_source
