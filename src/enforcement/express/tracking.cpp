/*
 * Runs the courier flows over two places where parcels are kept: the scope's store file and the
 * case tracks in the database. A query checks its input, asks the provider and merges the answer
 * into the store, while a refresh does the same for the due parcels of both places in two passes.
 * A parcel not found becomes a pending result, and a pending result does not wipe nodes already
 * known. Each flow ends in answer_list, which takes the store lock itself, so the flows close
 * their own locked block first.
 */
#include "enforcement/express/tracking.h"

#include <algorithm>
#include <mutex>

#include "foundation/base/paths.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_sources.h"
#include "enforcement/express/carriers.h"
#include "enforcement/express/case_tracks.h"
#include "foundation/settings/v5_settings.h"
#include "foundation/telemetry/telemetry.h"

namespace qm::express {
namespace {

// Keeps two refreshes in this process from polling the same case rows at once. It is separate from
// the store lock, which pass 1 has released by then.
std::mutex& case_track_refresh_lock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

const core::Clock& clock_of(const CourierContext& ctx) { return ctx.clock ? *ctx.clock : core::system_clock_instance(); }

// Gathers the failures of one pass without stopping it. finish gives the first batch-fatal text if
// there was one, else the general refresh failure, else nothing.
struct RefreshFailures {
    std::optional<std::string> fatal;
    bool any_failed = false;
    void note(const std::string& text) {
        any_failed = true;
        if (!fatal && is_batch_fatal_courier_error(text)) fatal = text;
    }
    std::optional<std::string> finish() const {
        if (fatal) return fatal;
        if (any_failed) return std::string("courier_refresh_failed");
        return std::nullopt;
    }
};

std::unexpected<CourierCommandError> mapped(std::string_view text) { return std::unexpected(map_courier_error(text)); }

// Must be called with the store lock released, since list_scope_tracks locks the same
// non-recursive mutex.
TrackListAnswer answer_list(const CourierContext& ctx, const TrackStore& store) {
    auto list = list_scope_tracks(store, *ctx.pool);
    if (!list) return mapped(list.error());
    return *list;
}

}  // namespace

// Only the exact error "courier_not_found" becomes a result, one with state pending and no nodes;
// results and other errors pass through unchanged.
std::expected<CourierQueryResult, std::string> pending_on_not_found(std::expected<CourierQueryResult, std::string> outcome,
                                                                    std::string_view carrier,
                                                                    std::string_view tracking_number) {
    if (outcome || outcome.error() != "courier_not_found") return outcome;
    CourierQueryResult r;
    r.carrier = std::string(carrier);
    r.tracking_number = std::string(tracking_number);
    r.state = "pending";
    r.state_text = "暂无物流（可能未揽收）";
    return r;
}

void apply_query_result(TrackRecord& record, const CourierQueryResult& result, const std::string& time) {
    // A pending answer for a parcel that has nodes moves only the poll time. With state "0" and
    // one node, both stay, and the parcel is not due again for six hours.
    if (result.state == "pending" && !record.nodes.empty()) {
        record.last_polled_at = time;
        return;
    }
    record.delivered = is_signed_state(result.state);
    record.state = result.state;
    record.state_text = result.state_text;
    record.nodes = result.nodes;
    record.last_polled_at = time;
}

// Compares the number alone, so records of the same number under different carriers all go.
void remove_tracks_by_number(std::vector<TrackRecord>& records, std::string_view num) {
    std::erase_if(records, [&](const TrackRecord& r) { return r.num == num; });
}

// Merges one result into the list, saves it and gives the new list back. A record is found by
// number and carrier together, so one number under two carriers makes two records. If the save
// fails, the caller gets the error and the changed list is dropped.
std::expected<std::vector<TrackRecord>, std::string> upsert_express_track(const TrackStore& store,
                                                                          std::vector<TrackRecord> records,
                                                                          std::string_view carrier,
                                                                          std::string_view display_name,
                                                                          std::string_view number,
                                                                          std::string_view query_phone,
                                                                          CourierQueryResult result) {
    reconcile_query_result_state(result);
    const std::string now = core::now_rfc3339();
    const std::string phone(core::trim_unicode_whitespace(query_phone));
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const TrackRecord& r) { return r.num == number && r.com == carrier; });
    if (it != records.end()) {
        apply_query_result(*it, result, now);
        // The name is replaced even when a pending answer left state and nodes alone; a blank
        // phone, in contrast, keeps the one already stored.
        it->com_name = std::string(display_name);
        if (!phone.empty()) it->phone = phone;
    } else {
        TrackRecord r;
        r.num = std::string(number);
        r.com = std::string(carrier);
        r.com_name = std::string(display_name);
        r.phone = phone;
        r.state = result.state;
        r.state_text = result.state_text;
        r.nodes = result.nodes;
        r.delivered = is_signed_state(result.state);
        r.created_at = now;
        r.last_polled_at = now;
        r.track_id = core::new_uuid_v4();
        // New parcels go to the front of the file.
        records.insert(records.begin(), std::move(r));
    }
    if (auto saved = save_track_store(store, records); !saved) return std::unexpected(saved.error());
    return records;
}

// Times that cannot be parsed fall back to values that make the parcel due: 0 days of age and
// 99999 hours since the poll. Cut to whole units, 30 days 23 hours still counts as 30 and is due,
// while 5 hours 59 minutes counts as 5 and is not.
bool is_track_due(bool delivered, std::string_view created_at, std::string_view last_polled_at, core::SystemTime now) {
    using namespace std::chrono;
    if (delivered) return false;
    // Whole days and hours, cut toward zero; a time in the future is young and not yet due.
    std::int64_t age_days = 0;
    if (auto created = core::parse_rfc3339(created_at)) age_days = duration_cast<seconds>(now - *created).count() / 86400;
    std::int64_t polled_hours = 99999;
    if (auto polled = core::parse_rfc3339(last_polled_at))
        polled_hours = duration_cast<seconds>(now - *polled).count() / 3600;
    return age_days <= 30 && polled_hours >= 6;
}

std::expected<CourierServiceSettings, std::string> read_courier_service_settings(const base::V5Paths& paths) {
    auto s = settings::load_v5_settings(paths, paths.variant);
    if (!s) return std::unexpected(s.error().text());
    return courier_service_settings(*s);
}

TrackListAnswer list_express_tracks(const CourierContext& ctx) {
    auto store = open_track_store(*ctx.paths, *ctx.pool);
    if (!store) return std::unexpected(store.error());
    return answer_list(ctx, *store);
}

TrackListAnswer delete_express_track(const CourierContext& ctx, std::string_view num) {
    auto store = open_track_store(*ctx.paths, *ctx.pool);
    if (!store) return std::unexpected(store.error());
    {
        // The block ends before answer_list so that the lock is free again. The save runs even if
        // no record had the number, and case tracks with that number are untouched and still
        // listed.
        std::lock_guard held(express_track_store_lock());
        auto records = load_track_store(*store);
        if (!records) return mapped(records.error());
        remove_tracks_by_number(*records, num);
        if (auto saved = save_track_store(*store, *records); !saved) return mapped(saved.error());
    }
    return answer_list(ctx, *store);
}

// Settings and input are checked before the lock is taken, so an invalid query neither waits for
// another flow nor reaches the provider.
TrackListAnswer query_express(const CourierContext& ctx, std::string_view com, std::string_view com_name,
                              std::string_view num, std::string_view phone) {
    telemetry::count_feature("action:courier_query");
    auto store = open_track_store(*ctx.paths, *ctx.pool);
    if (!store) return std::unexpected(store.error());
    auto settings = read_courier_service_settings(*ctx.paths);
    if (!settings) return mapped(settings.error());
    const std::string carrier(core::trim_unicode_whitespace(com));
    const std::string number(core::trim_unicode_whitespace(num));
    // Reduced before validation, so a full phone number passes as its last digits: " 13812345678 "
    // becomes "5678".
    const std::string query_phone = courier_query_phone(phone);
    if (auto ok = validate_courier_query_input(carrier, number, query_phone); !ok) return mapped(ok.error());
    {
        // Held across the provider call too: the list loaded here is written back whole, and a
        // change saved in between would be lost. A slow provider therefore holds up the other
        // store flows.
        std::lock_guard held(express_track_store_lock());
        // Loaded before the provider is asked, so a store that cannot be read ends the query
        // without a request.
        auto records = load_track_store(*store);
        if (!records) return mapped(records.error());
        auto result = pending_on_not_found(
            query_courier_provider(*settings, carrier, number, query_phone, ctx.provider), carrier, number);
        if (!result) return mapped(result.error());
        auto saved = upsert_express_track(*store, std::move(*records), carrier, com_name, number, query_phone,
                                          std::move(*result));
        if (!saved) return mapped(saved.error());
    }
    return answer_list(ctx, *store);
}

TrackListAnswer refresh_express_tracks(const CourierContext& ctx) {
    auto store = open_track_store(*ctx.paths, *ctx.pool);
    if (!store) return std::unexpected(store.error());
    auto settings = read_courier_service_settings(*ctx.paths);
    if (!settings) return mapped(settings.error());
    // Kuaidi100 cannot be asked without a customer, so the refresh just answers the current list,
    // as it does for Juhe without a stored secret. Only Kuaidi100 with a customer but no secret is
    // an error.
    if (!settings->use_juhe && core::is_blank(settings->kuaidi100_customer)) return answer_list(ctx, *store);
    auto looked = credentials::lookup_source_credential(courier_credential_source(*settings, ctx.provider));
    if (!looked) return mapped(looked.error());
    if (!*looked || !(*looked)->secret_present) {
        if (settings->use_juhe) return answer_list(ctx, *store);
        return mapped("credential_missing: connector.kuaidi100");
    }
    const core::Clock& clock = clock_of(ctx);

    // Pass 1: the track store, under its lock across every query.
    std::optional<std::string> pass1;
    {
        std::lock_guard held(express_track_store_lock());
        auto records = load_track_store(*store);
        if (!records) {
            pass1 = records.error();
        } else {
            // Copies of the due records, chosen before the first answer is merged; each is looked
            // up again in the list by number and carrier.
            std::vector<TrackRecord> due;
            for (const auto& r : *records)
                if (is_track_due(r.delivered, r.created_at, r.last_polled_at, clock.now())) due.push_back(r);
            RefreshFailures failures;
            bool changed = false;
            for (const auto& d : due) {
                auto result = pending_on_not_found(query_courier_provider(*settings, d.com, d.num, d.phone, ctx.provider),
                                                   d.com, d.num);
                if (!result) {
                    failures.note(result.error());
                    // The loop goes on after a failure, even a batch-fatal one, which takes effect
                    // only after the pass.
                    continue;
                }
                reconcile_query_result_state(*result);
                const std::string now = core::format_rfc3339(clock.now());
                auto it = std::find_if(records->begin(), records->end(),
                                       [&](const TrackRecord& r) { return r.num == d.num && r.com == d.com; });
                if (it != records->end()) apply_query_result(*it, *result, now);
                // Set for a pending answer as well: the new poll time has to be saved, or the
                // parcel would be due again at the next refresh.
                changed = true;
            }
            std::optional<std::string> save_failure;
            if (changed)
                if (auto saved = save_track_store(*store, *records); !saved) save_failure = saved.error();
            // A failed save outranks provider failures. Answers that did arrive were saved above
            // even if other parcels failed.
            pass1 = save_failure ? save_failure : failures.finish();
        }
    }
    // A batch-fatal failure ends the refresh before pass 2. Other failures of pass 1 are
    // remembered and told after pass 2 has run.
    if (pass1 && is_batch_fatal_courier_error(*pass1)) return mapped(*pass1);

    // Pass 2: the case courier tracks, under their own lock.
    std::optional<std::string> pass2;
    {
        std::lock_guard held(case_track_refresh_lock());
        auto rows = read_refreshable_case_tracks(*ctx.pool, store->data_space_id, store->principal_id);
        if (!rows) {
            pass2 = rows.error();
        } else {
            RefreshFailures failures;
            for (const auto& row : *rows) {
                if (!row.tracking_number || core::is_blank(*row.tracking_number)) continue;
                auto parsed = core::parse_json(row.latest_nodes_json);
                std::vector<TrackNode> nodes;
                // A row whose stored nodes cannot be read is skipped and does not count as a
                // failure.
                if (!parsed || !nodes_from_json(*parsed, nodes)) continue;
                std::string state = row.state, text = row.state_text;
                bool delivered = row.delivered;
                // Works on copies to decide whether the parcel still needs a poll: nodes that show
                // a delivery stop it here even if the row's own flag is false. The corrected
                // copies are not written back.
                reconcile_track_state(state, text, delivered, nodes);
                if (delivered || !is_track_due(delivered, row.created_at, row.last_polled_at, clock.now())) continue;
                auto result = pending_on_not_found(
                    query_courier_provider(*settings, row.carrier, *row.tracking_number,
                                           courier_query_phone(row.phone.value_or("")), ctx.provider),
                    row.carrier, *row.tracking_number);
                if (!result) {
                    failures.note(result.error());
                    continue;
                }
                reconcile_query_result_state(*result);
                const std::string now = core::format_rfc3339(clock.now());
                // The same rule as in apply_query_result, for a database row: only the poll time
                // is written, and nodes, state and update time stay.
                if (result->state == "pending" && !nodes.empty()) {
                    if (!touch_case_track_poll(*ctx.pool, row.id, store->data_space_id, store->principal_id, now))
                        failures.any_failed = true;
                    continue;
                }
                auto fields = case_courier_poll_fields(row.carrier, result->state, result->state_text, result->nodes);
                if (!fields) {
                    // There is no error text to judge here, so only the flag is set, and the pass
                    // ends in the general refresh failure.
                    failures.any_failed = true;
                    continue;
                }
                if (!update_case_track_poll(*ctx.pool, row.id, store->data_space_id, store->principal_id, *fields, now))
                    failures.any_failed = true;
            }
            pass2 = failures.finish();
        }
    }
    // The failure of pass 1 is told first. Answering an error does not undo what either pass has
    // already written.
    if (auto final_outcome = pass1 ? pass1 : pass2) return mapped(*final_outcome);
    return answer_list(ctx, *store);
}

}  // namespace qm::express
