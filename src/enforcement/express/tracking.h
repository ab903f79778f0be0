// The courier flows behind the front-end commands: query one parcel and
// keep the answer, forget a number, and refresh every parcel that is due
// (pass 1 over the track store, pass 2 over the case courier tracks). Each
// answers the scope's combined track list or a courier error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/time.h"
#include "enforcement/express/errors.h"
#include "enforcement/express/provider.h"
#include "enforcement/express/track_store.h"

namespace qm::express {

// A parcel the provider does not know yet is tracked as pending, not refused.
std::expected<CourierQueryResult, std::string> pending_on_not_found(std::expected<CourierQueryResult, std::string> outcome,
                                                                    std::string_view carrier,
                                                                    std::string_view tracking_number);
void apply_query_result(TrackRecord& record, const CourierQueryResult& result, const std::string& time);
void remove_tracks_by_number(std::vector<TrackRecord>& records, std::string_view num);
std::expected<std::vector<TrackRecord>, std::string> upsert_express_track(const TrackStore& store,
                                                                          std::vector<TrackRecord> records,
                                                                          std::string_view carrier,
                                                                          std::string_view display_name,
                                                                          std::string_view number,
                                                                          std::string_view query_phone,
                                                                          CourierQueryResult result);
// Not delivered, created at most 30 whole days ago, polled at least 6 whole hours ago.
bool is_track_due(bool delivered, std::string_view created_at, std::string_view last_polled_at, core::SystemTime now);

struct CourierContext {
    const base::V5Paths* paths = nullptr;
    db::Pool* pool = nullptr;
    CourierProviderServices provider;
    const core::Clock* clock = nullptr;  // null: the system clock
};

std::expected<CourierServiceSettings, std::string> read_courier_service_settings(const base::V5Paths& paths);

using TrackListAnswer = std::expected<std::vector<TrackRecord>, CourierCommandError>;
TrackListAnswer list_express_tracks(const CourierContext& ctx);
TrackListAnswer delete_express_track(const CourierContext& ctx, std::string_view num);
TrackListAnswer query_express(const CourierContext& ctx, std::string_view com, std::string_view com_name,
                              std::string_view num, std::string_view phone);
TrackListAnswer refresh_express_tracks(const CourierContext& ctx);

}  // namespace qm::express
