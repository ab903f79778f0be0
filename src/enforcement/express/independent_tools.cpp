/*
 * Runs the two courier tools, listing stored tracks and querying one parcel, against one of two
 * stores. run_independent_courier_tool checks the arguments first, then the scope's case_id sends
 * the call to on_case or to on_store. Listing reads what is saved and asks no provider; a query
 * asks the provider, saves the answer and returns the saved record. Failures travel up as short
 * code texts, and independent_courier_failure turns such a code into the object shown to the
 * agent. On the store side, loading, asking and saving happen under one lock.
 */
#include "enforcement/express/independent_tools.h"

#include <mutex>

#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "enforcement/express/carriers.h"
#include "enforcement/express/case_query.h"
#include "enforcement/express/errors.h"
#include "enforcement/express/tracking.h"
#include "enforcement/express/track_store.h"

namespace qm::express {

namespace {

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// The settings of a provider that can be asked at all.
std::expected<CourierServiceSettings, std::string> load_courier_service_settings(const base::V5Paths& paths) {
    // Whatever stops the settings from being read ends in the same code; the cause is dropped
    // here.
    auto s = read_courier_service_settings(paths);
    if (!s) return fail("courier_service_unavailable");
    // The customer id goes into the Kuaidi100 request and its signature, so a blank one ends the
    // call before any lookup of the key. Juhe requests carry no customer and skip this check.
    if (!s->use_juhe && core::is_blank(s->kuaidi100_customer)) return fail("credential_missing: connector.kuaidi100");
    return *s;
}

// The case's one active user workspace, with the principal of this data space.
std::expected<CaseCourierScope, std::string> case_scope_of(db::Pool& pool, const IndependentCourierScope& s) {
    // A failed connection, a failed query, a failed step and a wrong number of rows all give
    // courier_scope_not_found, so the caller can't tell a database fault from a closed case.
    auto conn = pool.acquire();
    if (!conn) return fail("courier_scope_not_found");
    // The joins tie workspace, case and principal to one data space, and an archived workspace or
    // case gives no row.
    auto st = (*conn)->query(
        "SELECT w.id FROM workbench_workspaces w "
        "JOIN case_files c ON c.id = w.case_id AND c.data_space_id = w.data_space_id "
        "JOIN execution_principals p ON p.id = ?3 AND p.data_space_id = w.data_space_id "
        "WHERE w.data_space_id = ?1 AND w.case_id = ?2 AND w.scope_kind = 'case' AND w.workspace_purpose = 'user' "
        "AND w.archived_at IS NULL AND c.archived_at IS NULL",
        s.data_space_id, *s.case_id, s.principal_id);
    if (!st) return fail("courier_scope_not_found");
    std::vector<std::string> found;
    while (true) {
        auto row = st->step();
        if (!row) return fail("courier_scope_not_found");
        if (!*row) break;
        found.push_back(st->column_text(0));
    }
    // Exactly one workspace must match. With none there is nowhere to save, and with two the
    // choice would be arbitrary, so both end as a failure.
    if (found.size() != 1) return fail("courier_scope_not_found");
    return CaseCourierScope{s.data_space_id, found.front(), *s.case_id, s.principal_id};
}

// Starts from an explicit array, so a case without tracks answers with "items": [] rather than
// null.
core::Json views_json(const std::vector<CaseCourierTrackView>& views) {
    core::Json items = core::Json::array();
    for (const auto& v : views) items.push_back(v.to_json());
    return items;
}

// `s.case_id` must be set, since case_scope_of dereferences it. `in` is null for
// get_courier_tracks and is read only after that branch has returned.
std::expected<core::Json, std::string> on_case(std::string_view tool, const CourierQueryInput* in,
                                               const IndependentCourierScope& s, const base::V5Paths& paths,
                                               db::Pool& pool, const CourierProviderServices& provider) {
    auto scope = case_scope_of(pool, s);
    if (!scope) return std::unexpected(scope.error());
    // Loaded before the tool is told apart, so a key that can't be loaded ends a listing as well
    // as a query.
    auto key = load_courier_digest_key(paths.master_key_path);
    if (!key) return std::unexpected(key.error());
    core::Json out = core::Json::object();
    if (tool == "get_courier_tracks") {
        if (auto ok = ensure_case_courier_scope(pool, *scope); !ok) return std::unexpected(ok.error());
        auto views = list_case_courier_tracks(pool, *scope);
        if (!views) return std::unexpected(views.error());
        out["items"] = views_json(*views);
        // Tells the agent that the items come from storage and that no provider was asked for this
        // answer.
        out["liveQuery"] = false;
        out["scope"] = "linked_case";
        return core::with_sorted_keys(out);
    }
    // A refresh by recordRef exists only for the courier track store; on a case the agent must
    // give carrier and number.
    if (in->record_ref) return fail("courier_record_refresh_unavailable");
    auto settings = load_courier_service_settings(paths);
    if (!settings) return std::unexpected(settings.error());
    auto saved = query_and_save_case_track(pool, *scope, *key, *settings, in->carrier, in->tracking_number,
                                           in->recipient_phone_suffix, provider);
    if (!saved) return std::unexpected(saved.error());
    out["record"] = saved->to_json();
    out["savedIn"] = "case";
    return core::with_sorted_keys(out);
}

std::expected<core::Json, std::string> on_store(std::string_view tool, const CourierQueryInput* in,
                                                const IndependentCourierScope& s, const base::V5Paths& paths,
                                                db::Pool& pool, const CourierProviderServices& provider) {
    // The store's paths are derived from both data space and principal, so both ids decide which
    // records are seen.
    auto store = derive_track_store_paths(paths, s.data_space_id, s.principal_id);
    if (!store) return std::unexpected(store.error());
    core::Json out = core::Json::object();
    if (tool == "get_courier_tracks") {
        auto records = list_scope_tracks(*store, pool);
        if (!records) return std::unexpected(records.error());
        core::Json items = core::Json::array();
        for (const auto& r : *records) items.push_back(track_tool_view(r));
        out["items"] = std::move(items);
        out["liveQuery"] = false;
        out["scope"] = "current_data_space";
        return core::with_sorted_keys(out);
    }
    auto settings = load_courier_service_settings(paths);
    if (!settings) return std::unexpected(settings.error());
    std::string carrier = in->carrier, number = in->tracking_number;
    std::string phone = in->recipient_phone_suffix.value_or("");
    // Held until the function returns, provider request included. The upsert writes back the list
    // loaded below; without the lock, another holder could save in between and its record would be
    // overwritten by the older list.
    std::lock_guard held(express_track_store_lock());
    auto records = load_track_store(*store);
    if (!records) return std::unexpected(records.error());
    if (in->record_ref) {
        // Points into `records`, so the values are copied out into carrier, number and phone
        // before the list is moved into the upsert.
        const TrackRecord* found = nullptr;
        for (const auto& r : *records)
            if (r.track_id && *r.track_id == *in->record_ref) found = &r;
        if (!found) return fail("courier_record_not_found");
        carrier = found->com;
        number = found->num;
        phone = courier_query_phone(found->phone);
    }
    // Checked here as well as in parsing, because a refresh takes its values from the stored
    // record and those have not passed parse_courier_query_input in this call.
    if (auto ok = validate_courier_query_input(carrier, number, phone); !ok) return std::unexpected(ok.error());
    // pending_on_not_found sees the provider's answer before the error check. What is still an
    // error after it returns here, and the store stays as it was.
    auto result = pending_on_not_found(query_courier_provider(*settings, carrier, number, phone, provider), carrier,
                                       number);
    if (!result) return std::unexpected(result.error());
    // A carrier code without a known display name is saved under the code itself.
    const std::string display = courier_carrier_display_name(carrier).value_or(carrier);
    auto saved = upsert_express_track(*store, std::move(*records), carrier, display, number, phone, std::move(*result));
    if (!saved) return std::unexpected(saved.error());
    // The answer is read from the saved list, not from the provider's result. A refresh finds its
    // record by track_id, a new query by carrier and number, as it had no id to go by.
    for (const auto& r : *saved) {
        const bool same = in->record_ref ? r.track_id && *r.track_id == *in->record_ref
                                         : r.com == carrier && r.num == number;
        if (!same) continue;
        out["record"] = track_tool_view(r);
        out["savedIn"] = "courier_tool";
        return core::with_sorted_keys(out);
    }
    // Reached when the saved list lacks the record just written, which counts as a failed write.
    return fail("courier_track_store_write_failed");
}

}  // namespace

// Checks names and types of the members first, so the reads below can take strings without asking
// again.
std::expected<CourierQueryInput, std::string> parse_courier_query_input(const core::Json& args) {
    if (!args.is_object()) return fail("courier_input_invalid");
    CourierQueryInput in;
    for (auto it = args.begin(); it != args.end(); ++it) {
        const std::string& k = it.key();
        if (k != "carrier" && k != "trackingNumber" && k != "recipientPhoneSuffix" && k != "recordRef")
            return fail("courier_input_invalid");
        if (!it->is_string()) return fail("courier_input_invalid");
    }
    // An absent member reads as empty text, which lets a missing carrier and a blank one meet the
    // same checks below.
    auto text = [&](const char* k) { return args.contains(k) ? args[k].get<std::string>() : std::string(); };
    in.carrier = std::string(core::trim_unicode_whitespace(text("carrier")));
    in.tracking_number = std::string(core::trim_unicode_whitespace(text("trackingNumber")));
    // Kept untrimmed, and kept as present even when it is "".
    if (args.contains("recipientPhoneSuffix")) in.recipient_phone_suffix = text("recipientPhoneSuffix");
    // A refresh excludes the other members. A carrier of blanks trims to empty and still passes,
    // but a recipientPhoneSuffix of "" counts as present and fails.
    if (args.contains("recordRef")) {
        if (!in.carrier.empty() || !in.tracking_number.empty() || in.recipient_phone_suffix ||
            !core::parse_uuid(text("recordRef")))
            return fail("courier_input_invalid");
        in.record_ref = text("recordRef");
        return in;
    }
    // The validator's own error is replaced by courier_input_invalid, whereas on_store passes that
    // error on.
    if (!validate_courier_query_input(in.carrier, in.tracking_number, in.recipient_phone_suffix.value_or("")))
        return fail("courier_input_invalid");
    return in;
}

// The result has three cases: an error, a query input, or an empty optional for the tool that
// takes none. Callers must look at both layers.
std::expected<std::optional<CourierQueryInput>, std::string> parse_courier_tool_args(std::string_view tool,
                                                                                     const core::Json& args) {
    if (tool == "query_and_track_courier") {
        auto parsed = parse_courier_query_input(args);
        if (!parsed) return std::unexpected(parsed.error());
        return std::optional<CourierQueryInput>(std::move(*parsed));
    }
    // An unknown tool name fails here too, so the run functions only have to tell two names apart.
    if (tool != "get_courier_tracks" || !args.is_object() || !args.empty()) return fail("courier_input_invalid");
    return std::optional<CourierQueryInput>();
}

std::expected<core::Json, std::string> run_independent_courier_tool(std::string_view tool, const core::Json& args,
                                                                   const IndependentCourierScope& scope,
                                                                   const base::V5Paths& paths, db::Pool& pool,
                                                                   const CourierProviderServices& provider) {
    auto in = parse_courier_tool_args(tool, args);
    if (!in) return std::unexpected(in.error());
    // Points into `in`, which lives until the called function has returned.
    const CourierQueryInput* input = *in ? &**in : nullptr;
    return scope.case_id ? on_case(tool, input, scope, paths, pool, provider)
                         : on_store(tool, input, scope, paths, pool, provider);
}

core::Json independent_courier_failure(std::string_view code) {
    CourierCommandError e = map_courier_error(code);
    // Only the sentence is replaced, as a session without a case can meet this code too; the
    // reason code stays as mapped.
    if (code == "courier_scope_not_found") e.message = "当前会话或关联案件已变化，请重新打开后重试";
    core::Json out = core::Json::object();
    out["message"] = e.message;
    out["reasonCode"] = e.reason_code;
    return out;
}

}  // namespace qm::express
