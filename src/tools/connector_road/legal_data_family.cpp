/*
 * Answers legal-data calls from what is already held, and pays the service only when nothing held
 * will do. The credit step shapes the arguments, derives one response key and looks in the
 * response store, the law files and the knowledge base cache; a hit goes on without a reservation.
 * The adapter then serves that hit, or sends the request, stores the answer and writes it back to
 * the knowledge base. The outcome step picks up the text by invocation id and clears what was
 * left. The response key ties these steps together, so they must all shape arguments alike.
 */
#include "tools/connector_road/legal_data_family.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "law/citation_law_identity/law_identity.h"
#include "tools/connector_road/legal_data_memory.h"
#include "foundation/core/json_member.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_slots.h"
#include "foundation/core/fs.h"
#include "foundation/db/credits_ledger.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/kb_law_articles.h"
#include "law/local_kb/regulation_writeback.h"
#include "law/yuandian/yuandian.h"
#include "law/local_kb/validity.h"

namespace qm::connector_road {

namespace cc = connector_calls;

// ---------------------------------------------------------------- the response store

namespace {
// Given by the operations that serve or record answers when the lock was poisoned. The ones that
// only count, clear or give back a lease go on regardless.
constexpr std::string_view kStorePoisoned = "yuandian_response_store_poisoned";
}

// The lookup for serving a call. A key under re-check, an unknown key and an entry marked not
// servable all give an empty optional, which sends the caller on to its next source; only a
// poisoned lock is an error.
std::expected<std::optional<LegalDataResponseStore::Entry>, std::string> LegalDataResponseStore::find(
    const std::string& key) const {
    auto g = state_.lock();
    if (!g) return std::unexpected(std::string(kStorePoisoned));
    // While a re-check holds the key its stored answer is passed over. Otherwise the re-check
    // would be answered with the very text it is meant to compare against.
    if ((*g)->in_flight.contains(key)) return std::optional<Entry>();
    auto it = (*g)->entries.find(key);
    if (it == (*g)->entries.end() || !it->second.servable) return std::optional<Entry>();
    return std::optional(it->second);
}
// Unlike find, this ignores both leases and the servable mark. A call that has just stored its
// answer reads it back here through the data reference, and must get it even if the answer is
// empty or the key is under re-check.
std::expected<std::optional<LegalDataResponseStore::Entry>, std::string> LegalDataResponseStore::lookup(
    const std::string& key) const {
    auto g = state_.lock();
    if (!g) return std::unexpected(std::string(kStorePoisoned));
    auto it = (*g)->entries.find(key);
    if (it == (*g)->entries.end()) return std::optional<Entry>();
    return std::optional(it->second);
}
// The newest answer replaces an older one under the same key. Leases and change marks are not
// touched.
std::expected<void, std::string> LegalDataResponseStore::put(const std::string& key, Entry entry) {
    auto g = state_.lock();
    if (!g) return std::unexpected(std::string(kStorePoisoned));
    (*g)->entries.insert_or_assign(key, std::move(entry));
    return {};
}
// Says whether there was an entry to drop. A lease on the key, or its change mark, stays.
bool LegalDataResponseStore::forget(const std::string& key) {
    auto g = state_.lock_ignoring_poison();
    return g->entries.erase(key) > 0;
}
// Clears the answers only: running re-checks keep their leases, and changed keys stay listed. The
// number returned is counted before clearing.
std::size_t LegalDataResponseStore::evict_all() {
    auto g = state_.lock_ignoring_poison();
    const std::size_t n = g->entries.size();
    g->entries.clear();
    return n;
}
std::size_t LegalDataResponseStore::size() const {
    auto g = state_.lock_ignoring_poison();
    return g->entries.size();
}
// Leases are counted, not flagged, so that re-checks of one key may overlap. With two begun the
// count is 2; after the first ends it is 1, and find still passes the key over until the second
// ends.
std::expected<void, std::string> LegalDataResponseStore::begin_call(const std::string& key) {
    auto g = state_.lock();
    if (!g) return std::unexpected(std::string(kStorePoisoned));
    ++(*g)->in_flight[key];
    return {};
}
void LegalDataResponseStore::end_call(const std::string& key) {
    // A lease is given back whatever became of the lock.
    auto g = state_.lock_ignoring_poison();
    auto it = g->in_flight.find(key);
    // Giving back a lease that is not there does nothing, so the count cannot fall below zero.
    if (it == g->in_flight.end()) return;
    // The last lease removes the entry instead of leaving a 0, because find only asks whether the
    // key is present. A 0 left behind would keep the stored answer from being served.
    if (it->second <= 1) g->in_flight.erase(it);
    else --it->second;
}
// Drops the superseded answer and records the key under one lock, so that no reader finds the key
// marked while the old answer is still served. Neither forget nor evict_all takes the mark away
// again.
std::expected<void, std::string> LegalDataResponseStore::mark_changed(const std::string& key) {
    auto g = state_.lock();
    if (!g) return std::unexpected(std::string(kStorePoisoned));
    (*g)->entries.erase(key);
    (*g)->changed.insert(key);
    return {};
}
std::uint64_t LegalDataResponseStore::in_flight_count(const std::string& key) const {
    auto g = state_.lock_ignoring_poison();
    auto it = g->in_flight.find(key);
    return it == g->in_flight.end() ? 0 : it->second;
}
// Returns a copy made under the lock, so the caller can walk the set while other calls go on
// marking keys.
std::set<std::string> LegalDataResponseStore::changed_keys() const {
    auto g = state_.lock_ignoring_poison();
    return g->changed;
}

namespace {

// Accepts 1 to 128 ASCII letters, digits, dots, underscores and hyphens. Other bytes, those of
// Chinese text included, are refused.
bool is_tool_id(std::string_view tool) {
    return !tool.empty() && tool.size() <= 128 && std::all_of(tool.begin(), tool.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// The key of arguments already in the tool's input shape.
std::expected<std::string, std::string> shaped_response_key(std::string_view tool, const Json& normalized) {
    if (!is_tool_id(tool)) return std::unexpected(std::string("yuandian_tool_id_invalid"));
    auto key = request_cache_key(tool, normalized);
    if (!key) return std::unexpected(std::string("yuandian_cache_key_invalid"));
    return std::move(*key);
}

}  // namespace

// Shapes the arguments once and derives the key from the result, so that both can be handed from
// the credit step to the adapter. When shaping fails, the key carries the same error.
ShapedLegalDataCall shape_legal_data_call(std::string_view tool, const Json& args, const core::Clock& clock) {
    // The empty error only fills the key until the next statement sets it.
    ShapedLegalDataCall out{normalize_yuandian_input(tool, args, clock), std::unexpected(std::string())};
    out.key = out.normalized ? shaped_response_key(tool, *out.normalized)
                             : std::expected<std::string, std::string>(std::unexpected(out.normalized.error()));
    return out;
}

// Takes arguments as the caller wrote them. Shaping comes before keying so that equal questions
// meet: a current search_laws call with sxx set to "现行有效" and the same call without it get one
// key. The tool id is checked first and has an error code of its own.
std::expected<std::string, std::string> compute_response_key(std::string_view tool, const Json& args) {
    if (!is_tool_id(tool)) return std::unexpected(std::string("yuandian_tool_id_invalid"));
    auto normalized = normalize_yuandian_input(tool, args);
    if (!normalized) return std::unexpected(normalized.error());
    return shaped_response_key(tool, *normalized);
}

// The key is made from the service request, that is its endpoint and body, and not from the tool's
// name. Arguments that build the same request therefore share an answer; arguments that build none
// have no key.
std::optional<std::string> request_cache_key(std::string_view tool, const Json& normalized) {
    auto request = yuandian::yuandian_cache_key(tool, normalized);
    if (!request) return std::nullopt;
    return local_kb::kb_cache_key(request->first, request->second);
}

// Made from the tool's name and arguments instead of the service request. The local lookup tries
// it second, to find answers filed under that form.
std::string legacy_response_key(std::string_view tool, const Json& normalized) {
    return local_kb::kb_cache_key(tool, normalized);
}

// Starts a re-check of a key. The key is computed first, so that unusable arguments fail before
// anything is counted, and the lease object is made only after the store has counted it, so a
// failed start leaves nothing to give back.
std::expected<ResponseKeyLease, std::string> lease_response_key(const std::shared_ptr<LegalDataResponseStore>& store,
                                                                std::string_view tool, const Json& args) {
    auto key = compute_response_key(tool, args);
    if (!key) return std::unexpected(key.error());
    if (!store) return std::unexpected(std::string("yuandian_adapter_not_composed"));
    if (auto b = store->begin_call(*key); !b) return std::unexpected(b.error());
    return ResponseKeyLease(store, std::move(*key));
}

void release_response_key(ResponseKeyLease& lease) { lease.release(); }

std::expected<void, std::string> mark_response_key_changed(LegalDataResponseStore& store, const std::string& key) {
    return store.mark_changed(key);
}

// ---------------------------------------------------------------- input

namespace {

// A tool listed here has its input reshaped by normalize_yuandian_input, so adding one also
// changes what is sent and how it is keyed. Tools that give nothing here pass through as they are.
std::optional<std::string_view> service_code(std::string_view tool) {
    if (tool == "search_laws") return "rh_ft_search";
    if (tool == "get_law_article") return "rh_ft_detail";
    if (tool == "search_regulations") return "rh_fg_search";
    if (tool == "get_regulation_detail") return "rh_fg_detail";
    if (tool == "law_vector_search") return "law_vector_search";
    return std::nullopt;
}

// Checks the form only: 2024-13-45 passes. What matters to the caller is the fixed width, which
// makes comparing two such texts the same as comparing their dates.
bool is_date_text(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// A value that is not text counts as blank, so a number or null under "content" is no article
// text.
bool blank_text(const Json& v) { return !v.is_string() || core::trim_unicode_whitespace(v.get<std::string>()).empty(); }

// An answer that is not an object, has no "data", or has null or an empty list there, is empty. An
// object under "data" is not judged here.
bool empty_list_answer(const Json& r) {
    if (!r.is_object()) return true;
    auto d = r.find("data");
    return d == r.end() || d->is_null() || (d->is_array() && d->empty());
}

}  // namespace

// Decides whether an answer may be served again or filed. The shape that counts as empty differs
// by service code, so a new code needs its own branch; without one its answers are taken as not
// empty.
bool yuandian_result_is_empty(std::string_view code, const Json& r) {
    const bool object = r.is_object();
    auto data = object ? r.find("data") : r.end();
    // The iterator means something only when this is true, so the branches test it before they
    // look into "data".
    const bool has = object && data != r.end();
    // A whole regulation is worth keeping only with its text: missing, blank or non-text "content"
    // makes it empty.
    if (code == "rh_fg_detail") {
        if (!has || !data->is_object()) return true;
        auto c = data->find("content");
        return c == data->end() || blank_text(*c);
    }
    // Looser than the whole regulation. Blank text under "content" is empty, but an object with
    // other members and no text there, such as {"fgmc": "甲法"}, still counts as an answer.
    if (code == "rh_ft_detail") {
        if (!has || data->is_null() || (data->is_object() && data->empty())) return true;
        if (data->is_object())
            if (auto c = data->find("content"); c != data->end() && c->is_string()) return blank_text(*c);
        return false;
    }
    if (code == "rh_ft_search" || code == "rh_fg_search" || code == "rh_ft_zq_search" || code == "rh_fg_zq_search" ||
        code == "rh_zqcfws_search" || code == "rh_ssgsgg_search")
        return empty_list_answer(r);
    if (code == "rh_ptal_search" || code == "rh_qwal_search") {
        // Past this check "data" exists and is not null, so the next test may look into it.
        if (empty_list_answer(r)) return true;
        if (data->is_object())
            if (auto l = data->find("lst"); l != data->end() && l->is_array() && l->empty()) return true;
        return false;
    }
    // Accepts a list or an object with a list under "lst"; either must hold at least one case. An
    // object without that list is empty here, while for the two case searches above it is not.
    if (code == "rh_case_details") {
        if (!has) return true;
        if (data->is_array()) return data->empty();
        if (data->is_object()) {
            auto l = data->find("lst");
            return l == data->end() || !l->is_array() || l->empty();
        }
        return true;
    }
    return false;
}

bool is_detail_service_code(std::string_view code) {
    return code == "rh_case_details" || code == "rh_fg_detail" || code == "rh_ft_detail";
}

// The endpoint of the request that the arguments really build comes first, since it can depend on
// them. The tables below serve only arguments from which no request can be built.
std::string yuandian_endpoint_of(std::string_view tool, const Json& args) {
    if (auto k = yuandian::yuandian_cache_key(tool, args)) return std::move(k->first);
    if (tool == "get_case_detail") return "rh_case_details";
    if (auto code = service_code(tool)) return std::string(*code);
    return std::string(tool);
}

namespace {
// An unsigned sum that wrapped is smaller than its first part. It is then taken as the largest
// value, so that absurd counts fail the checks instead of looking small.
std::uint64_t saturating_hits(const YuandianUsageSummary& s) {
    return s.local_hit_count + s.cache_hit_count < s.local_hit_count ? UINT64_MAX
                                                                     : s.local_hit_count + s.cache_hit_count;
}
}  // namespace

// Each attempt may be a local hit or an external call, but not both. One attempt with one hit
// leaves 1 - 1 = 0 for external calls, so a summary that also reports a call is refused. The first
// test keeps the unsigned subtraction from wrapping.
bool usage_summary_is_consistent(const YuandianUsageSummary& s) {
    const std::uint64_t hits = saturating_hits(s);
    return s.eligible_attempt_count >= hits && s.external_call_count <= 1 &&
           s.eligible_attempt_count - hits >= s.external_call_count;
}

// An answer from the service must report exactly one external call. The amount of credits is not
// judged here; execute compares it with what the answer reported.
std::optional<std::string> check_external_usage_summary(const YuandianUsageSummary& s) {
    if (!usage_summary_is_consistent(s)) return "invalid_yuandian_execution_summary";
    if (s.external_call_count != 1) return "invalid_yuandian_external_summary";
    return std::nullopt;
}

// The counterpart for local answers: at least one hit, no external call and no credits.
std::optional<std::string> check_local_usage_summary(const YuandianUsageSummary& s) {
    if (!usage_summary_is_consistent(s)) return "invalid_yuandian_execution_summary";
    if (saturating_hits(s) == 0 || s.external_call_count != 0 || s.yuandian_credits_used != 0)
        return "invalid_yuandian_local_cache_summary";
    return std::nullopt;
}

// The answer has its own charge and receipt beside the usage summary, so both places must show
// that nothing was paid.
std::optional<std::string> check_local_answer(const LocalLegalDataAnswer& answer) {
    if (auto bad = check_local_usage_summary(answer.usage)) return bad;
    if (answer.credits_charged != 0 || answer.receipt) return "yuandian_local_cache_usage_must_be_zero";
    return std::nullopt;
}

// One attempt and one hit, which is what check_local_usage_summary asks for. A law file counts as
// a local hit; the response store and the knowledge base cache both count as cache hits.
YuandianUsageSummary local_usage_of(LocalLegalDataAnswer::Source source) {
    YuandianUsageSummary s;
    s.eligible_attempt_count = 1;
    (source == LocalLegalDataAnswer::Source::law_file ? s.local_hit_count : s.cache_hit_count) = 1;
    return s;
}

// Uses find, so a key under re-check or an empty stored answer gives nothing and the caller looks
// further. A hit keeps the time at which the answer was first stored.
std::expected<std::optional<LocalLegalDataAnswer>, std::string> stored_answer(const LegalDataResponseStore& store,
                                                                             const std::string& key) {
    auto held = store.find(key);
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::optional<LocalLegalDataAnswer>();
    return std::optional(LocalLegalDataAnswer{LocalLegalDataAnswer::Source::memory, (*held)->response, key,
                                              (*held)->stored_at, local_usage_of(LocalLegalDataAnswer::Source::memory)});
}

namespace {
// Marks a data reference as a response key. legal_data_ref puts it in front and
// lookup_stored_legal_response takes it off again, so both must use the same text.
constexpr std::string_view kDataRefPrefix = "local-kb.";
}

std::string legal_data_ref(std::string_view key) { return std::string(kDataRefPrefix) + std::string(key); }

// A malformed reference is an error, while a well-formed one that the store no longer holds is an
// empty optional. The prefix alone is malformed, since no key follows it.
std::expected<std::optional<Json>, std::string> lookup_stored_legal_response(const LegalDataResponseStore& store,
                                                                             std::string_view data_ref) {
    if (!data_ref.starts_with(kDataRefPrefix) || data_ref.size() == kDataRefPrefix.size() ||
        !cc::validate_data_ref(data_ref))
        return std::unexpected(std::string("yuandian_data_ref_invalid"));
    // Reads with lookup and not find, so that a call can complete with an empty answer or during a
    // re-check.
    auto held = store.lookup(std::string(data_ref.substr(kDataRefPrefix.size())));
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::optional<Json>();
    return std::optional<Json>(std::move((*held)->response));
}

// Resolves the reference of a call that reported success. A missing reference or a missing entry
// is therefore an error here and not a miss.
std::expected<CompletedConnectorResult, std::string> complete_stored_connector_result(
    const LegalDataResponseStore& store, const std::optional<std::string>& data_ref,
    const std::optional<std::vector<Json>>& items) {
    if (!data_ref) return std::unexpected(std::string("元典 Connector 成功但缺少数据引用"));
    auto found = lookup_stored_legal_response(store, *data_ref);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(std::string("元典 Connector 结果不可解析"));
    CompletedConnectorResult out;
    out.text = core::to_json_text(**found);
    const std::size_t n = items ? items->size() : 0;
    // The count is held in 32 bits; a larger number stops at the maximum instead of wrapping to a
    // small one.
    out.item_count = n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
    out.local_cache = yuandian::local_cache_hit(**found);
    return out;
}

// Always an error. The adapter uses it when an answer was found beforehand for an invocation that
// belongs to another connector.
std::expected<void, std::string> apply_preflight_result(const LocalLegalDataAnswer&) {
    return std::unexpected(std::string("yuandian_preflight_result_crossed_connector_boundary"));
}

Json execution_summary_json(const YuandianUsageSummary& s) {
    const std::uint64_t hits = saturating_hits(s);
    Json j = Json::object();
    j["cache_hit_count"] = s.cache_hit_count;
    j["eligible_attempt_count"] = s.eligible_attempt_count;
    j["external_call_count"] = s.external_call_count;
    // Kept as text and not divided: a local answer shows "1/1", a call to the service "0/1". An
    // attempt count of zero is thus no special case.
    j["local_cache_hit_ratio"] = fmt::format("{}/{}", hits, s.eligible_attempt_count);
    j["local_hit_count"] = s.local_hit_count;
    j["yuandian_credits_used"] = s.yuandian_credits_used;
    return j;
}

// The result is both what is sent and what is keyed, so a change here changes the keys under which
// answers are found. Tools without a service code are returned as given, whatever their shape.
std::expected<Json, std::string> normalize_yuandian_input(std::string_view tool, const Json& input,
                                                          const core::Clock& clock) {
    Json copy = input;
    const auto code = service_code(tool);
    if (!code) return copy;
    // With a clock at 2026-12-30, "2020-01-01" stays, while "2026-12-30", "2027-01-01" and the
    // malformed "2020/1/1" go. This runs before the test for historical law, so that test sees
    // only a date that really lies in the past.
    if (copy.is_object())
        if (auto r = copy.find("refer_date"); r != copy.end()) {
            // A past date asks for the version then in force; today, a
            // future date or no date at all is dropped.
            if (!r->is_string() || !is_date_text(r->get<std::string>()) ||
                r->get<std::string>() >= core::format_local_date(clock.now()))
                copy.erase("refer_date");
        }
    // A call that asks for law of a past date or of another validity
    // (失效, 已被修改, ...) goes out as asked.
    if (local_kb::requests_historical_law(*code, copy, clock)) return copy;
    // One value other than "现行有效" is enough to leave the whole filter as the caller wrote it. A
    // list holding nothing else falls through and is written again below.
    if (*code == "law_vector_search" && copy.is_object())
        if (auto f = copy.find("fatiao_filter"); f != copy.end() && f->is_object())
            if (auto s = f->find("sxx"); s != f->end() && s->is_array())
                for (const auto& v : *s)
                    if (v.is_string() && core::trim_unicode_whitespace(v.get<std::string>()) != "现行有效") return copy;
    // From here on members are written, which needs an object. The steps above only read one or
    // let other shapes pass.
    if (!copy.is_object()) return std::unexpected(std::string("invalid_yuandian_input_shape"));
    // Only the searches have a validity filter to set; the two detail tools leave with nothing but
    // their date tidied. Any sxx still present at this point is overwritten.
    if (*code == "rh_ft_search" || *code == "rh_fg_search") {
        copy["sxx"] = "现行有效";
    } else if (*code == "law_vector_search") {
        auto f = copy.find("fatiao_filter");
        if (f == copy.end()) copy["fatiao_filter"] = Json::object();
        else if (!f->is_object()) return std::unexpected(std::string("invalid_yuandian_input_shape"));
        // The vector search takes its states as a list inside fatiao_filter, the two other
        // searches as plain text at the top.
        copy["fatiao_filter"]["sxx"] = Json::array({"现行有效"});
    }
    return copy;
}

// ---------------------------------------------------------------- write-back

namespace {

// The service tool of a connector tool's call, as the cache and the validity rules name it.
std::string service_tool_of(std::string_view tool) {
    if (auto code = service_code(tool)) return std::string(*code);
    // Named here and not in service_code, so that the arguments of a case detail are not reshaped.
    if (tool == "get_case_detail") return "rh_case_details";
    return std::string(tool);
}

}  // namespace

namespace {

// Searches depth first, and an object's own names come before those nested in it. The answer
// itself is level 0, so in {"data": {"list": [{"name": ...}]}} the item at level 3 is still read;
// anything one level deeper is not.
std::optional<std::string> company_name_within(const Json& value, int level) {
    if (level >= 4) return std::nullopt;
    if (value.is_array()) {
        for (const auto& item : value)
            if (auto found = company_name_within(item, level + 1)) return found;
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    // The order is the priority: an object with both 企业名称 and name gives the first. A blank name
    // is passed over and the search goes on.
    for (const char* key : {"企业名称", "公司名称", "name", "qymc", "companyName"}) {
        auto it = value.find(key);
        if (it != value.end() && it->is_string() && !core::is_blank(it->get_ref<const std::string&>()))
            return std::string(core::trim_unicode_whitespace(it->get_ref<const std::string&>()));
    }
    for (const auto& [key, member] : value.items())
        if (auto found = company_name_within(member, level + 1)) return found;
    return std::nullopt;
}

// The answer's result list: its `data` when that is a list, else the list at /data/list.
const Json* enterprise_result_list(const Json& answer) {
    if (!answer.is_object()) return nullptr;
    auto data = answer.find("data");
    if (data == answer.end()) return nullptr;
    if (data->is_array()) return &*data;
    if (data->is_object())
        if (auto list = data->find("list"); list != data->end() && list->is_array()) return &*list;
    // Null means that the answer has no list, which is not the same as an empty list: the caller
    // keeps the former and drops the latter.
    return nullptr;
}

}  // namespace

std::optional<std::string> find_company_name(const Json& value) { return company_name_within(value, 0); }

// Keeps one data set's answer as a readable note of its subject, in a folder chosen by the data
// set's archive value; with other values nothing is written. Failures are logged and not returned,
// so they cannot spoil the answer itself.
void persist_enterprise_dataset(const std::filesystem::path& kb_root, const yuandian::EnterpriseDataset& dataset,
                                const Json& body, const Json& answer, std::string_view query,
                                const core::Clock& clock) {
    std::string_view folder;
    if (dataset.archive == 0) folder = "raw/companies";
    else if (dataset.archive == 1) folder = "raw/notes";
    else return;
    const Json* list = enterprise_result_list(answer);
    // An empty list has nothing to keep. An answer without a list goes on and only lacks the line
    // with the count.
    if (list && list->empty()) return;
    // The name found in the answer wins over the query, since the query may be a bare identifier.
    // Text without any subject gets a fixed title, so the note always has one.
    std::string subject = find_company_name(answer).value_or(std::string(core::trim_unicode_whitespace(query)));
    if (subject.empty()) subject = "未命名主体";
    // Takes off the first character of the path. The test for an empty path is needed because
    // substr(1) throws on an empty view.
    const std::string code(dataset.path.empty() ? std::string_view() : dataset.path.substr(1));
    const std::string fetched_at = core::format_local_seconds(clock.now());
    const std::string compact_body = core::to_json_text(body);
    std::string pretty;
    try {
        pretty = core::to_json_text_pretty(answer);
    } catch (...) {
        pretty = "{}";
    }
    std::vector<std::string> lines = {
        "**主体：** " + subject,
        fmt::format("**维度：** {}（{}）", dataset.label, code),
        "**取数时间：** " + fetched_at,
        "**查询参数：** `" + compact_body + "`",
    };
    if (list) lines.push_back(fmt::format("**本页条数：** {}", list->size()));
    for (std::string line : {"", "## 元典原始返回", "", "```json"}) lines.push_back(line);
    lines.push_back(pretty);
    lines.push_back("```");
    std::string note;
    // Joins with line breaks between the lines only, so the note ends on the closing fence.
    for (std::size_t i = 0; i < lines.size(); ++i) note += (i ? "\n" : "") + lines[i];
    const std::string title = subject + " — " + std::string(dataset.label);
    // Made of the data set, the request and the whole answer, but not the time. Fetching the same
    // answer twice is then recognised, while a changed answer gives another text and so a new
    // note.
    const std::string dedup = code + "|" + compact_body + "|" + core::to_json_text(answer);
    auto saved = local_kb::capture_kb_note(kb_root, folder, "enterprise", title, note, "元典开放平台 " + code,
                                           fetched_at, dedup);
    if (!saved) {
        base::log_operation_failure("chat-tools", "persist_enterprise_dataset", saved.error().text());
        return;
    }
    std::error_code ec;
    // The form with an error code does not throw for a path it cannot resolve. The path goes into
    // the log in redacted form only.
    const std::string relative = std::filesystem::relative(saved->note_path, kb_root, ec).generic_string();
    base::append_diagnostic_log_line(fmt::format("[chat-tools] operation=persist_enterprise_dataset status={} dataset={} path={}",
                                                 saved->created ? "created" : "deduplicated", dataset.dataset,
                                                 base::redacted_ref(relative)));
}

// Files a paid answer so that later calls find it locally. The order is: drop empty and inactive
// answers, write the note and register it under the cache lock, then write the raw answer and any
// further notes. It returns nothing; each failed step is logged, and the caller still gets the
// answer. The arguments must already be shaped, or the key will not match the one used for lookup.
void write_back_legal_data_answer(const std::filesystem::path& kb_root, std::string_view tool, const Json& args,
                                  const Json& response, const core::Clock& clock,
                                  const std::function<void()>& before_index_rename) {
    const std::string endpoint = yuandian_endpoint_of(tool, args);
    // Filing an empty answer would take the place of a real one; without it the next call asks the
    // service.
    if (yuandian_result_is_empty(endpoint, response)) return;
    const std::string service = service_tool_of(tool);
    // The validity gate: a source no longer in force is kept only when the
    // call asked for the law of a past date (or a state other than in force).
    const bool historical = local_kb::requests_historical_law(service, args, clock);
    // Inactive law shows in two ways: the validity rules took entries out, or a single detail
    // carries an inactive sxx. One removed entry is enough to keep the whole list answer from
    // being filed.
    const auto context = local_kb::build_validity_context(service, args, response, clock);
    bool inactive = !context.removed.empty();
    if (response.is_object())
        if (auto d = response.find("data"); d != response.end() && d->is_object())
            if (auto v = d->find("sxx"); v != d->end() && v->is_string() && local_kb::law_validity_is_inactive(v->get<std::string>()))
                inactive = true;
    if (inactive && !historical) {
        base::append_diagnostic_log_line(
            fmt::format("[chat-tools] operation=validity_gate status=blocked_inactive_detail query_type={}", service));
        return;
    }
    const Json& annotated = context.result;
    const auto layout = local_kb::cache_layout_for_root(kb_root);
    const auto request = yuandian::yuandian_cache_key(tool, args);
    const auto filed_key = request_cache_key(tool, args);
    // Without a request there is no key to find the answer under later, so nothing is written.
    if (!request || !filed_key) return;
    const std::string& key = *filed_key;
    // Whether there is a detail note splits the rest of the work. With one, the note is what
    // counts and the raw answer follows only if it was written; without one, the answer is filed
    // as a search.
    const auto note = local_kb::detail_note_of(service, annotated);
    // The knowledge base's own form of the time: local wall clock.
    const std::string cached_at = core::format_local_seconds(clock.now());
    // The local lookup builds this same name from the key, for detail answers too. Changing it in
    // one place alone would make every filed answer a miss.
    const std::string raw_name = "SEARCH-" + key + ".raw.json";
    // A folder that cannot be made fails the writes below, each logged.
    std::error_code ec;
    std::filesystem::create_directories(layout.cache_dir, ec);
    // Whether the answer's own note reached the cache; a detail answer stops without it.
    bool filed = false;
    {
        // Held from loading the index to replacing it. Two writers that loaded the same index
        // would otherwise each save it without the other's entry.
        auto guard = local_kb::yuandian_cache_lock().lock_ignoring_poison();
        auto index = local_kb::load_yuandian_cache_index(layout);
        // A detail answer is kept as its Markdown note; any other answer as
        // its search note, with the answer itself beside it.
        std::string file, text;
        local_kb::CacheIndexEntry entry;
        if (note) {
            file = local_kb::detail_note_file_name(*note, args);
            text = local_kb::render_detail_note(*note, service, cached_at);
            entry = {file, service, note->name, cached_at};
        } else {
            file = "SEARCH-" + key + ".md";
            text = local_kb::render_search_note(endpoint, request->second, tool, response, cached_at);
            // The second field must be the endpoint that the local lookup passes in for the same
            // call, since the lookup is given both the key and the endpoint.
            entry = {file, endpoint, std::string(tool), cached_at};
        }
        // The branches differ on purpose in their order: with an unreadable index a detail answer
        // is not written at all, while a search note is written first and only its registration is
        // left out.
        if (note && !index) {
            // Every registration lives in that file: it is left for the lawyer to repair.
            base::append_diagnostic_log_line(
                fmt::format("[yuandian-cache] index_unreadable tool={} write_back=skipped", tool));
        } else if (auto w = core::atomic_replace_file(layout.cache_dir / file, text); !w) {
            if (note) base::append_diagnostic_log_line("[yuandian-kb-writeback] operation=save_detail failed: io");
            else base::log_operation_failure("yuandian-kb-writeback", "save_search", w.error().text());
        } else if (!index) {
            // The search note stands; its registration waits for the lawyer to
            // repair the index, which is left as it is.
            base::append_diagnostic_log_line(
                fmt::format("[yuandian-cache] index_unreadable tool={} write_back=skipped", tool));
            base::log_operation_failure("yuandian-kb-writeback", "save_search", index.error().text());
        } else {
            // Set once the note is on disk and before the index is saved. A failed index save is
            // logged, but the raw answer and the notes made from it still follow.
            filed = true;
            (*index)[key] = std::move(entry);
            if (auto iw = local_kb::write_cache_index_json(layout, *index, before_index_rename); !iw) {
                base::append_diagnostic_log_line(fmt::format("[yuandian-cache] index_write_failed tool={}", tool));
                if (!note) base::log_operation_failure("yuandian-kb-writeback", "save_search", iw.error().text());
            }
        }
    }
    // The raw answer beside the search note, after it.
    if (!note) {
        // Unlike a detail answer, this one is attempted even when the search note could not be
        // written.
        std::string raw;
        try {
            raw = core::to_json_text_pretty(response);
        } catch (const std::exception& e) {
            base::log_operation_failure("yuandian-kb-writeback", "save_raw_response", e.what());
        }
        // Text that could not be rendered stays empty and is not written, so no empty file can
        // pass for an answer.
        if (!raw.empty())
            if (auto w = core::atomic_replace_file(layout.cache_dir / raw_name, raw); !w)
                base::log_operation_failure("yuandian-kb-writeback", "save_raw_response", w.error().text());
    }
    // An enterprise data set's answer is also kept as a note of its subject.
    if (!note && tool == "enterprise_dataset" && args.is_object()) {
        const auto name = args.find("dataset");
        const auto* dataset = name != args.end() && name->is_string()
                                  ? yuandian::find_enterprise_dataset(name->get_ref<const std::string&>())
                                  : nullptr;
        if (dataset) {
            // The tool's own name stands in when neither identifier is given. The query is used as
            // the subject only if the answer names no company.
            std::string query(tool);
            for (const char* k : {"id", "tyshxydm"})
                if (auto v = args.find(k); v != args.end() && v->is_string()) {
                    query = v->get<std::string>();
                    break;
                }
            persist_enterprise_dataset(kb_root, *dataset, request->second, response, query, clock);
        }
    }
    // Everything below belongs to detail answers whose note was written.
    if (!note || !filed) return;
    // The answer itself beside its note.
    if (!core::atomic_replace_file(layout.cache_dir / raw_name, core::canonical_json_text(response)))
        base::append_diagnostic_log_line("[chat-tools] operation=local_kb_save_raw_response failed: io");
    // Promotion has three outcomes: an error, an empty optional when the quality gate turned the
    // text down, and the filed note. A case has no regulation to ingest, so the work ends here.
    if (service == "rh_case_details") {
        auto promoted = local_kb::promote_case_note(kb_root, annotated, clock);
        if (!promoted)
            base::append_diagnostic_log_line("[chat-tools] operation=promote_case failed: io");
        else if (!*promoted)
            base::append_diagnostic_log_line(
                "[chat-tools] operation=promote_case status=skipped reason_code=case_fulltext_quality_gate");
        else
            base::append_diagnostic_log_line(fmt::format(
                "[chat-tools] operation=promote_case status=completed raw_ref={} content_chars={} wiki=pending_review",
                base::redacted_ref((*promoted)->note_path.string()), (*promoted)->content_chars));
        return;
    }
    // get_law_article with an fgid brings the whole regulation, not one article, and so is taken
    // in like get_regulation_detail.
    const bool whole_regulation = tool == "get_regulation_detail" || (tool == "get_law_article" && args.contains("fgid"));
    if (whole_regulation)
        if (auto written = local_kb::ingest_regulation_detail(kb_root, annotated, clock); !written)
            base::append_diagnostic_log_line(fmt::format("[yuandian-cache] regulation_note_failed tool={}", tool));
}

// ---------------------------------------------------------------- the ledger's month

std::expected<std::uint64_t, base::CodedError> month_charged_credits(const db::V5Database& database,
                                                                     std::string_view month) {
    // The month is the ledger's own row key, in the form that current_year_month gives.
    auto m = db::read_credits_month(database, month);
    if (!m) return std::unexpected(base::new_coded_error_owned(kCreditsLedgerUnreadable, m.error().text()));
    // A month without a row has simply had no charges yet.
    if (!*m) return 0;
    // Checked before the cast, which would turn a negative value into a huge unsigned one and make
    // the month look spent. It has a code of its own, so the credit step can tell a damaged ledger
    // from an unreadable one.
    if ((*m)->credits_used < 0)
        return std::unexpected(base::new_coded_error(kCreditsLedgerNegative, "元典 Connector 本机账本损坏"));
    return static_cast<std::uint64_t>((*m)->credits_used);
}

// Turns a refusal of the pipeline into what the model sees. Only the credit limit becomes an
// ordinary answer that asks the user; any other code is an internal error.
ToolResult<ToolOutput> monthly_limit_notice(std::string_view code, const std::optional<db::V5Database>& database,
                                            std::string_view month) {
    if (code != "credit_limit_reached") return std::unexpected(internal("Connector 网关拒绝执行：" + std::string(code)));
    // Both stay 0 when there is no database or the query fails. The notice then keeps its basic
    // sentence, since the extra detail is never required.
    std::int64_t count = 0, reserved = 0;
    if (database) {
        if (auto conn = database->acquire()) {
            // Finds calls whose outcome is unknown: credits were reserved and no actual amount was
            // ever recorded. They explain a month that looks fuller than the charges alone. The
            // first seven characters of the recorded time give the month, such as "2026-12".
            auto stmt = (*conn)->prepare(
                "SELECT COUNT(*), COALESCE(SUM(cost.reserved_units), 0) FROM connector_cost_records cost "
                "JOIN connector_invocations invocation ON invocation.id = cost.connector_invocation_id "
                "WHERE invocation.connector_id = 'builtin.yuandian' AND invocation.state = 'unknown' "
                "AND cost.metering_kind = 'discrete_credit' AND cost.actual_units IS NULL "
                "AND cost.reserved_units IS NOT NULL AND substr(cost.recorded_at, 1, 7) = ?");
            if (stmt && stmt->bind(1, month) && stmt->step_row()) {
                count = stmt->column_int64(0);
                reserved = stmt->column_int64(1);
            }
        }
    }
    Json n = Json::object();
    n["status"] = "authorization_required";
    n["action"] = "ask_user";
    const std::string base =
        "本次预计消耗将越过已设置的元典积分阈值；未发起外部调用。可改用本地/缓存结果，或请用户调整阈值后重试。";
    // The reserved calls are named only when there are any, so that an ordinary limit is not
    // explained by a cause that does not apply.
    if (count > 0) {
        n["reason"] = fmt::format(
            "{}本月已用额度里有 {} 次元典调用没有返回结果（预留 {} 积分），它们是否真被扣以元典账户余额为准；"
            "这些预留积分下月释放，也可以到设置里调高元典月度上限。",
            base, count, reserved);
        n["unknown_reserved_calls"] = count;
        n["unknown_reserved_units"] = reserved;
    } else {
        n["reason"] = base;
    }
    return json_output(n);
}

// ---------------------------------------------------------------- the adapter

namespace {

// The text a successful call answers, and whether its answer is one the
// response store holds under the call's data reference.
struct KeptOutput {
    std::string text;
    bool stored = false;
};

}  // namespace

// Runs one invocation inside the pipeline. It also carries state across the steps by invocation
// id: the shaped arguments and a local answer from the credit step to execute, and the finished
// text from execute to the outcome step. One mutex guards what the credit step left, another the
// statistics.
class LegalDataFamily::Adapter final : public ConnectorAdapter {
public:
    explicit Adapter(LegalDataFamilyOptions& options) : options_(options), outputs_("legal_data_result_store_poisoned") {}

    // Works through cheap checks, then local answers, then the paid request. Each exit is a failed
    // result, a succeeded one or an unknown outcome. The choice matters for money: a failure
    // settles the reservation at 0, so it must not be used where the service may have charged.
    std::expected<connectors::ConnectorAnswer, std::string> execute(AdapterCall& call) override {
        const std::string& tool = call.binding.tool_id;
        auto failed = [&](std::string code, std::string message, bool retryable = false) {
            cc::ConnectorExecutionResult r;
            r.invocation_id = call.binding.invocation_id;
            r.connector_id = call.binding.connector_id;
            r.tool_id = tool;
            r.status = cc::ExecutionStatus::failed;
            r.error_code = std::move(code);
            r.error = std::move(message);
            r.error_retryable = retryable;
            // A call that was refused here or that the service answered with
            // an error cost nothing: its reservation settles at 0 (an outcome
            // the service may have charged is unknown, never a failure).
            if (call.reserved) r.actual_units = 0;
            return connectors::ConnectorAnswer(std::move(r));
        };
        // Another connector's invocation is never run here: what was found
        // for it beforehand is dropped with it.
        if (call.binding.connector_id != yuandian::kYuandianConnectorId) {
            if (auto held = take_local(call.binding.invocation_id)) {
                // Always an error, whose text serves here as both code and message.
                auto refused = apply_preflight_result(*held);
                return failed(refused.error(), refused.error());
            }
            return failed("yuandian_adapter_not_composed", "yuandian_adapter_not_composed");
        }
        if (call.derived_write)
            return failed("yuandian_derived_write_capability_forbidden", "yuandian_derived_write_capability_forbidden");
        // Checked before the local lookup, so even a call that will be answered from memory has to
        // come with a lease.
        if (!call.lease || !call.lease_binding)
            return failed("yuandian_secret_lease_required", "yuandian_secret_lease_required");
        const core::Clock& clock = call_clock();
        // The credit step has shaped the arguments and keyed them already.
        std::optional<ShapedLegalDataCall> prepared = take_shaped(call.binding.invocation_id);
        // Reached when no credit step left anything for this id. The same clock has to be used,
        // because the day decides whether a refer_date stays and so what the key is.
        if (!prepared) prepared = shape_legal_data_call(tool, call.arguments, clock);
        const auto& normalized = prepared->normalized;
        if (!normalized) return failed(normalized.error(), normalized.error());

        Json response;
        std::uint64_t credits = 0;
        bool from_memory = false;
        // The usage the lookup or the service reported beside the answer.
        YuandianUsageSummary usage;
        std::optional<std::string> request_id;
        // The key may hold an error. The call can still go out, but its answer is then neither
        // looked up nor stored.
        const auto& key = prepared->key;
        {
            // Counted before the outcome is known, so calls that fail further down are among the
            // eligible ones but in neither of the other counts.
            std::lock_guard g(stats_mu_);
            ++stats_.eligible;
        }
        std::optional<LocalLegalDataAnswer> local = take_local(call.binding.invocation_id);
        // A second look at the store, because another call may have stored the same answer since
        // the credit step. A hit here ends with 0 credits even though a reservation was made.
        if (!local && key && options_.store) {
            auto hit = stored_answer(*options_.store, *key);
            if (!hit) return failed(hit.error(), hit.error());
            local = std::move(*hit);
        }
        // An answer the response store holds (one from memory, or the
        // service's once stored) is completed by its data reference; one of
        // the knowledge base's files is served as read.
        bool from_store = false;
        if (local) {
            // A local answer is served only as its lookup reported it: a hit,
            // free, without a receipt.
            if (auto bad = check_local_answer(*local)) return failed(*bad, *bad);
            response = std::move(local->response);
            usage = local->usage;
            from_memory = true;
            // Only an answer from memory has an entry in the store. One read from a law file or
            // the cache has none, so it must not be given a data reference.
            from_store = local->source == LocalLegalDataAnswer::Source::memory;
        }
        // The rule that nothing is paid for without a reservation. Local answers came through the
        // credit step without one and have already been dealt with.
        if (!from_memory && !call.reserved)
            return failed("credit_reservation_required", "credit_reservation_required");
        if (!from_memory) {
            // Built from the shaped arguments, so that the request sent is the one the key stands
            // for.
            auto request = yuandian::build_yuandian_request(tool, *normalized);
            if (!request) return failed("yuandian_provider_failed", request.error().display());
            auto transport = options_.transport ? options_.transport() : std::expected<yuandian::YuandianTransport, std::string>(
                                                                           std::unexpected(std::string("no transport")));
            if (!transport) return failed("yuandian_credential_failed", transport.error());
            // Starts as the missing-key error, which stays in place if the lease never runs the
            // callback.
            std::expected<yuandian::YuandianAnswer, yuandian::YuandianError> answer =
                std::unexpected(yuandian::YuandianError::missing_key());
            auto used = credentials::consume_secret_lease(
                *call.lease, *call.lease_binding,
                [&](std::span<const std::uint8_t> secret) {
                    // This key is the secret and hides the outer one, which is the response key.
                    // The copy exists only inside the callback.
                    std::string key(reinterpret_cast<const char*>(secret.data()), secret.size());
                    answer = yuandian::send_yuandian_request(*transport, *request, key,
                                                             call.cancel ? *call.cancel : core::CancelToken::never());
                    std::fill(key.begin(), key.end(), '\0');
                });
            if (!used) return failed("yuandian_credential_failed", used.error().text());
            if (!answer) {
                const auto& e = answer.error();
                base::append_diagnostic_log_line(fmt::format("[yuandian] call_failed tool={}", tool));
                // The service may have done the work and charged for it. An unknown outcome keeps
                // the reservation open, where a failure would settle it at 0.
                if (yuandian::is_outcome_uncertain(e)) return connectors::ConnectorAnswer(connectors::UnknownConnectorOutcome{});
                auto code = yuandian::yuandian_error_code(e);
                // An error that has no code of its own is treated in the same way, as nothing
                // tells whether it was charged.
                if (!code) return connectors::ConnectorAnswer(connectors::UnknownConnectorOutcome{});
                if (e.kind == yuandian::YuandianError::Kind::Plain && e.text == "invalid_provider_result_field")
                    return failed("yuandian_invalid_receipt", e.display());
                // Only a rate limit is marked as worth repeating.
                return failed(code->code, e.display(), code->rate_limited);
            }
            response = std::move(answer->data);
            // What the answer itself says it cost, or the estimate when it says nothing.
            credits = answer->credits_used.value_or(request->estimated_credits);
            request_id = answer->request_id;
            // What the service's replies reported for this call (a charged
            // failed attempt before the answer included) must be what the
            // answer itself reports; without any report both are the price.
            usage.eligible_attempt_count = 1;
            usage.external_call_count = 1;
            // May exceed the answer's own figure, since a failed attempt made before it can have
            // been charged as well.
            usage.yuandian_credits_used = answer->credits_metered.value_or(request->estimated_credits);
            if (auto bad = check_external_usage_summary(usage)) return failed(*bad, *bad);
            // With an estimate of 10 and no reports, both figures are 10 and agree. If the answer
            // says 10 while 20 were metered, the call is refused and settled at 20.
            if (usage.yuandian_credits_used != credits) {
                base::append_diagnostic_log_line(fmt::format(
                    "[yuandian] usage_evidence_mismatch tool={} reported={} metered={}", tool, credits,
                    usage.yuandian_credits_used));
                // The service charged what it metered, answer or not.
                auto refused = failed("yuandian_usage_evidence_mismatch", "yuandian_usage_evidence_mismatch");
                // Replaces the 0 that the helper set for a reserved call.
                if (auto* r = std::get_if<cc::ConnectorExecutionResult>(&refused)) r->actual_units = usage.yuandian_credits_used;
                return refused;
            }
            if (!response.is_object()) return failed("invalid_yuandian_response_shape", "invalid_yuandian_response_shape");
            // Removed before storing, so that a later hit does not repeat the usage of this call.
            // Each answer gets a summary of its own further down.
            response.erase("_quillmark_execution_summary");
            // An empty answer is never served again: the next call asks the service.
            if (key && options_.store) {
                // An empty answer is still stored, marked not servable: the outcome step can
                // complete this call from its reference, while find passes the entry over for
                // later calls.
                const bool empty = yuandian_result_is_empty(yuandian_endpoint_of(tool, *normalized), response);
                if (auto p = options_.store->put(*key, {response, core::format_local_seconds(clock.now()), !empty}); !p)
                    base::append_diagnostic_log_line(fmt::format("[yuandian] memory_store_failed tool={} code={}", tool, p.error()));
                from_store = true;
            }
            // A re-check's own call leaves the knowledge base as it is: what
            // it fetched replaces the cached version only when the lawyer
            // applies it, after the superseded one has been archived.
            const bool rechecked = key && options_.store && options_.store->in_flight_count(*key) > 0;
            if (options_.kb_root && !rechecked) {
                if (auto root = options_.kb_root())
                    write_back_legal_data_answer(*root, tool, *normalized, response, clock);
                else
                    base::log_operation_failure("yuandian-kb-writeback", "local_kb_unavailable",
                                                "本地知识库不可用,本次元典结果未写回本地缓存(积分已消耗)");
            }
        }
        {
            // Reached only by calls that have an answer. Credits are added only for answers of the
            // service.
            std::lock_guard g(stats_mu_);
            if (from_memory) ++stats_.memory_hits;
            else {
                ++stats_.external;
                stats_.credits += credits;
            }
        }
        // Law no longer in force leaves the answer (with the gate's record of
        // it) unless the call asked for the law of a past date.
        Json shaped = local_kb::build_validity_context(service_tool_of(tool), *normalized, response, clock).result;
        if (!shaped.is_object()) return failed("invalid_yuandian_response_shape", "invalid_yuandian_response_shape");
        // Added after the validity rules have run, to the copy that is shown and not to the stored
        // response. The outcome step reads it to tell a local answer.
        shaped["_quillmark_execution_summary"] = execution_summary_json(usage);
        const Json::json_pointer mode("/_quillmark_validity_context/mode");
        // The presence test comes first because at throws when the path is missing.
        const bool historical = shaped.contains(mode) && shaped.at(mode) == "historical_research_only";
        // The result record has no room for the text, so it waits here under the invocation id
        // until the outcome step takes it.
        outputs_.put(call.binding.invocation_id, KeptOutput{core::canonical_json_text(shaped), from_store});

        cc::ConnectorExecutionResult r;
        r.invocation_id = call.binding.invocation_id;
        r.connector_id = call.binding.connector_id;
        r.tool_id = tool;
        r.status = cc::ExecutionStatus::succeeded;
        // Given only for an answer of the response store, because the outcome step looks the
        // reference up there.
        if (from_store && key) r.data_ref = legal_data_ref(*key);
        // Still 0 for a local answer, so any reservation made for it is settled without a charge.
        r.actual_units = credits;
        // An identifier of an unexpected form is left out; it is no reason to fail a call that has
        // its answer.
        if (request_id && cc::is_safe_identifier(*request_id)) r.receipt = request_id;
        if (historical &&
            std::find(r.warnings.begin(), r.warnings.end(), "historical_research_only") == r.warnings.end())
            r.warnings.emplace_back("historical_research_only");
        return connectors::ConnectorAnswer(std::move(r));
    }

    // What the credit step found for an invocation, and the clock it ran on.
    void drop(const std::string& invocation_id) {
        // Called for every outcome. A refused call never reaches execute, so without this its
        // entries would stay in the maps.
        std::lock_guard g(local_mu_);
        local_.erase(invocation_id);
        shaped_.erase(invocation_id);
    }
    void hold_shaped(const std::string& invocation_id, ShapedLegalDataCall shaped) {
        std::lock_guard g(local_mu_);
        // A later step under the same invocation id replaces what was held, so execute gets the
        // newest arguments.
        shaped_.insert_or_assign(invocation_id, std::move(shaped));
    }
    std::optional<ShapedLegalDataCall> take_shaped(const std::string& invocation_id) {
        std::lock_guard g(local_mu_);
        auto it = shaped_.find(invocation_id);
        if (it == shaped_.end()) return std::nullopt;
        // Moves the arguments out and removes the entry, so they serve one execution. A second one
        // under the same id shapes them again.
        auto out = std::move(it->second);
        shaped_.erase(it);
        return out;
    }
    void hold_local(const std::string& invocation_id, LocalLegalDataAnswer answer) {
        std::lock_guard g(local_mu_);
        local_.insert_or_assign(invocation_id, std::move(answer));
    }
    std::optional<LocalLegalDataAnswer> take_local(const std::string& invocation_id) {
        std::lock_guard g(local_mu_);
        auto it = local_.find(invocation_id);
        if (it == local_.end()) return std::nullopt;
        // Moved out and removed as well: an answer found beforehand is used for one execution and
        // no other.
        auto out = std::move(it->second);
        local_.erase(it);
        return out;
    }
    // The road's clock (the same for every call of the family).
    void use_clock(const core::Clock* clock) {
        // A null leaves the clock as it was. The pointer is not owned, so the clock has to outlive
        // the calls that use it.
        if (clock) clock_.store(clock);
    }
    const core::Clock& call_clock() const { return *clock_.load(); }

    std::optional<KeptOutput> take(const std::string& id) {
        auto t = outputs_.take(id);
        if (!t) return std::nullopt;
        return std::move(*t);
    }
    LocalFirstStats stats() const {
        std::lock_guard g(stats_mu_);
        return stats_;
    }

private:
    // Refers to the family's own options, which must outlive the adapter. Nothing is copied, so
    // later changes to them are seen here.
    LegalDataFamilyOptions& options_;
    connectors::ConnectorResultStore<KeptOutput> outputs_;
    // Guards both maps below, which are always cleared together by drop.
    std::mutex local_mu_;
    std::unordered_map<std::string, LocalLegalDataAnswer> local_;
    std::unordered_map<std::string, ShapedLegalDataCall> shaped_;
    // Atomic because the credit step of one call may set it while another call is executing. It
    // starts as the system clock, so execute has one even before any credit step.
    std::atomic<const core::Clock*> clock_{&core::system_clock_instance()};
    mutable std::mutex stats_mu_;
    LocalFirstStats stats_;
};

// ---------------------------------------------------------------- the family

LegalDataFamily::LegalDataFamily(LegalDataFamilyOptions options)
    : options_(std::move(options)), adapter_(std::make_shared<Adapter>(options_)) {
    // The adapter is already built at this point. It sees the store made here because it holds a
    // reference to the options and not a copy.
    if (!options_.store) options_.store = std::make_shared<LegalDataResponseStore>();
}

namespace {

// One article of a current law from the knowledge base's own law files.
std::optional<Json> law_file_article(const std::filesystem::path& root, const std::string& fgmc, const std::string& ftnum) {
    // Text that is no article number is a miss and not an error, so the lookup goes on to the
    // cache.
    if (!local_kb::parse_article_target(ftnum)) return std::nullopt;
    // A fresh scan: a law filed a moment ago answers too.
    local_kb::KbHandle handle(root);
    // Any result other than a record, whatever its cause, means that the law files do not answer.
    auto found = local_kb::find_article_in_kb_laws({fgmc}, ftnum, handle);
    auto* record = std::get_if<local_kb::KbArticleRecord>(&found);
    if (!record) return std::nullopt;
    std::string name = record->law_name;
    // A file's name may carry a bracketed addition, as in 某法（2018修正）. If the full name does not
    // match the one asked for, the name without brackets is shown instead.
    if (!local_kb::kb_law_name_matches(name, {fgmc})) name = citation_law_identity::strip_parenthesized_text(name);
    Json data = Json::object();
    data["content"] = record->content;
    data["fgmc"] = name;
    data["ftnum"] = ftnum;
    data["local_source"] = record->relative_path;
    // A file that does not state its validity says so in the answer; it is not passed off as law
    // in force.
    data["sxx"] = record->validity.value_or("时效未核");
    // Takes the shape of the service's own single-article answer, so the steps that follow need no
    // separate case for law files.
    return Json{{"code", 200}, {"data", std::move(data)}};
}

}  // namespace

// The lookup for callers that hold unshaped arguments. It shapes and keys them first, so it finds
// the same answers as the credit step; errors of either step are returned and not treated as a
// miss.
std::expected<std::optional<LocalLegalDataAnswer>, std::string> LegalDataFamily::local_answer(
    std::string_view tool, const Json& args, const core::Clock& clock, bool law_files) const {
    auto normalized = normalize_yuandian_input(tool, args, clock);
    if (!normalized) return std::unexpected(normalized.error());
    auto key = shaped_response_key(tool, *normalized);
    if (!key) return std::unexpected(key.error());
    return shaped_local_answer(tool, *normalized, *key, clock, law_files);
}

// Looks in the response store, then the law files, then the knowledge base cache, and the first
// hit wins. An empty optional means that the service has to be asked; an error means that
// something was held but could not be read. The arguments and the key must come from the same
// shaping.
std::expected<std::optional<LocalLegalDataAnswer>, std::string> LegalDataFamily::shaped_local_answer(
    std::string_view tool, const Json& normalized, const std::string& key, const core::Clock& clock,
    bool law_files) const {
    using Out = std::expected<std::optional<LocalLegalDataAnswer>, std::string>;
    if (options_.store) {
        auto held = stored_answer(*options_.store, key);
        if (!held) return std::unexpected(held.error());
        if (*held) return Out(std::move(*held));
        // A re-check of this key asks the service itself.
        if (options_.store->in_flight_count(key) > 0) return Out(std::nullopt);
    }
    const auto root = options_.kb_root ? options_.kb_root() : std::nullopt;
    if (!root) return Out(std::nullopt);
    const std::string endpoint = yuandian_endpoint_of(tool, normalized);
    // The law files are read as current law, so a question about a past date skips them and may
    // still be answered from the cache.
    if (law_files && tool == "get_law_article" &&
        !local_kb::requests_historical_law("rh_ft_detail", normalized, clock)) {
        auto fgmc = core::json_text_member(normalized, "fgmc");
        auto ftnum = core::json_text_member(normalized, "ftnum");
        // An ask without both a law name and an article number, such as one by fgid, cannot be
        // looked up by name and goes on to the cache.
        if (fgmc && ftnum)
            if (auto article = law_file_article(*root, *fgmc, *ftnum))
                return Out(LocalLegalDataAnswer{LocalLegalDataAnswer::Source::law_file, std::move(*article), key, {},
                                                local_usage_of(LocalLegalDataAnswer::Source::law_file)});
    }
    const auto layout = local_kb::cache_layout_for_root(*root);
    // Answers filed by earlier versions under the tool's own key still count.
    std::string filed_key = key;
    auto entry = local_kb::lookup_yuandian_cache_entry(layout, filed_key, endpoint, clock);
    if (!entry) {
        // The second key is tried only after the first has missed. Whichever one hit is kept,
        // because the raw file is named after it.
        filed_key = legacy_response_key(tool, normalized);
        entry = local_kb::lookup_yuandian_cache_entry(layout, filed_key, endpoint, clock);
    }
    if (!entry) return Out(std::nullopt);
    // An index entry without its raw file is a miss: the note alone cannot be turned back into an
    // answer.
    auto raw = core::read_file(layout.cache_dir / ("SEARCH-" + filed_key + ".raw.json"));
    if (!raw) return Out(std::nullopt);
    // A damaged file is an error and not a miss. The credit step logs it and then goes on to the
    // service.
    auto parsed = core::parse_json(*raw);
    if (!parsed) return std::unexpected(std::string("yuandian_cached_response_invalid"));
    // A kept body may itself be an error reported by the service, which must not be served as law.
    auto answer = yuandian::yuandian_business_error(std::move(*parsed));
    if (!answer || !answer->is_object()) return std::unexpected(std::string("yuandian_cached_response_invalid"));
    // Holds for files written by any route: an empty one never stands in for an answer.
    if (yuandian_result_is_empty(endpoint, *answer)) return Out(std::nullopt);
    answer->erase("_quillmark_execution_summary");
    // Returned under the current key even when it was filed under the older form, so later steps
    // deal with one key only.
    return Out(LocalLegalDataAnswer{LocalLegalDataAnswer::Source::kb_cache, std::move(*answer), key,
                                    core::to_utc_civil(entry->cached_at).seconds_text(),
                                    local_usage_of(LocalLegalDataAnswer::Source::kb_cache)});
}

LocalFirstStats LegalDataFamily::stats() const { return adapter_->stats(); }
std::optional<std::string> LegalDataFamily::take_output(const std::string& id) {
    auto kept = adapter_->take(id);
    // An id without an output gives nothing. The mark that tells whether the store holds the
    // answer is dropped here, as this caller gets the text alone.
    if (!kept) return std::nullopt;
    return std::move(kept->text);
}
ConnectorAdapter& LegalDataFamily::adapter(AttemptContext&) { return *adapter_; }

std::optional<ToolResult<ToolOutput>> LegalDataFamily::keys_exhausted(AttemptContext& attempt) {
    // The notice goes through the same shaping as an ordinary answer, so the tool's result keeps
    // one form when no key is left.
    return shape_legal_data_result(attempt.tool, attempt.arguments,
                                   legal_data_key_exhausted_notice(false, attempt.tool.tool_name), attempt.state);
}

// Decides how a call is paid for. A request means that credits are to be reserved, an empty
// optional that the call goes on without a reservation, and the unexpected side that it ends here.
// That side can hold an ordinary answer, such as the notice that the lawyer must confirm, and not
// only an error.
std::expected<std::optional<cc::CreditReservationRequest>, ToolResult<ToolOutput>> LegalDataFamily::credit_step(
    AttemptContext& a) {
    using Out = std::expected<std::optional<cc::CreditReservationRequest>, ToolResult<ToolOutput>>;
    auto fail = [](HostToolError e) { return Out(std::unexpect, ToolResult<ToolOutput>(std::unexpected(std::move(e)))); };
    // Another connector's call is not this road's to look up or to charge:
    // it gets the plain step of a connector without credits.
    if (a.tool.connector_id != yuandian::kYuandianConnectorId) return ConnectorFamily::credit_step(a);
    // Gives the price, and turns away arguments that build no request before the ledger is read or
    // anything is recorded.
    auto plan = yuandian::build_yuandian_request(a.tool.tool_name, a.arguments);
    if (!plan) return fail(HostToolError::invalid_arguments(plan.error().display()));
    // The ledger is read before the local lookup, so an unreadable one ends the call even if a
    // local answer exists.
    const std::string month = db::current_year_month(*a.services.clock);
    if (!a.services.database) return fail(internal("读取元典 Connector 本机账本失败"));
    auto charged = month_charged_credits(*a.services.database, month);
    if (!charged) {
        return fail(internal(charged.error().code == kCreditsLedgerNegative ? "元典 Connector 本机账本损坏"
                                                                           : "读取元典 Connector 本机账本失败"));
    }
    const auto settings = a.services.settings ? a.services.settings() : std::nullopt;
    // Points into settings, which therefore has to stay alive for the rest of the function.
    const settings::V5MigratedSettings* migrated = settings && settings->migrated ? &*settings->migrated : nullptr;
    cc::CreditReservationRequest r;
    // The reservation goes by the invocation id, the same id under which the adapter holds the
    // arguments and the answer.
    r.reservation_key = a.invocation_id;
    r.run_id = a.run.run_id;
    r.owner_ref = a.run.run_id;
    r.credential_key = std::string(yuandian::kYuandianCredentialSlot);
    r.turn_id = a.run.turn_id;
    r.connector_id = std::string(yuandian::kYuandianConnectorId);
    r.tool_id = a.tool.tool_name;
    r.month = month;
    r.credit_budget_revision = 1;
    r.requested_units = plan->estimated_credits;
    r.month_charged_units = *charged;
    // Without a configured limit the largest signed 64-bit value stands in, so the comparison
    // below needs no separate case.
    r.monthly_limit = migrated && migrated->knowledge.yuandian_monthly_credit_limit
                          ? *migrated->knowledge.yuandian_monthly_credit_limit
                          : static_cast<std::uint64_t>(INT64_MAX);
    r.metering_kind = 3;

    // A call answered without the service (the response store, the law
    // files, the knowledge base's kept answers) is settled locally: no
    // reservation, no credit.
    adapter_->use_clock(a.services.clock);
    ShapedLegalDataCall shaped = shape_legal_data_call(a.tool.tool_name, a.arguments, *a.services.clock);
    // A failure to shape or to key takes the place of a lookup error. It is logged below and the
    // call goes on; execute then reports the shaping error as the call's failure.
    std::expected<std::optional<LocalLegalDataAnswer>, std::string> local =
        !shaped.normalized ? std::unexpected(shaped.normalized.error())
        : !shaped.key      ? std::unexpected(shaped.key.error())
                           : shaped_local_answer(a.tool.tool_name, *shaped.normalized, *shaped.key,
                                                 *a.services.clock, true);
    // Only a call that goes on to the pipeline leaves its shaped arguments
    // for the adapter (its outcome drops what the adapter did not take).
    auto to_pipeline = [&](Out out) {
        // Moves the arguments away, so this runs at most once and nothing may read them
        // afterwards. Paths that end the call here do not use it.
        adapter_->hold_shaped(a.invocation_id, std::move(shaped));
        return out;
    };
    if (local && *local) {
        base::append_diagnostic_log_line(
            fmt::format("[yuandian] local_answer tool={} source={}", a.tool.tool_name,
                        (*local)->source == LocalLegalDataAnswer::Source::memory     ? "memory"
                        : (*local)->source == LocalLegalDataAnswer::Source::law_file ? "law_file"
                                                                                      : "kb_cache"));
        // Execute must find this answer under the same id, because without a reservation it may
        // not ask the service.
        adapter_->hold_local(a.invocation_id, std::move(**local));
        a.local_answer = true;
        return to_pipeline(Out(std::optional<cc::CreditReservationRequest>()));
    } else if (!local) {
        // A lookup that failed is not the end of the call. It is logged and the call is treated as
        // one that has to be paid for.
        base::append_diagnostic_log_line(
            fmt::format("[yuandian] local_answer_failed tool={} code={}", a.tool.tool_name, local.error()));
    }
    // The lawyer's confirmation.
    const bool confirm = migrated ? migrated->tools.yuandian_confirm_in_drafting : true;
    const auto* standalone = std::get_if<cc::StandaloneScope>(&a.run.scope);
    // The question is put only in a standalone workspace with an approvals object, with the
    // setting on and a price above 0. Workspaces with either of these two prefixes go on without
    // it.
    if (!a.run.approvals || !confirm || !standalone || standalone->workspace_id.starts_with("independent-pi:") ||
        standalone->workspace_id.starts_with("web-recheck:") || r.requested_units == 0)
        return to_pipeline(Out(std::move(r)));
    // Stops at the maximum instead of wrapping, so a huge sum still counts as over the limit.
    const std::uint64_t total = *charged + r.requested_units < *charged ? UINT64_MAX : *charged + r.requested_units;
    // With 95 charged, 10 asked for and a limit of 100, the total is 105. The lawyer is not asked
    // to confirm such a call; it goes to the pipeline, and a refusal there becomes the monthly
    // notice.
    if (total > r.monthly_limit) return to_pipeline(Out(std::move(r)));
    // Does more than ask: it also records this call among those waiting. It must therefore come
    // after the checks above, or calls that need no confirmation would be listed too.
    auto outcome = yuandian::record_blocked_call(*a.run.approvals, a.run.session_id, a.run.run_id,
                                                 standalone->workspace_id,
                                                 legal_data_call_key(a.tool.tool_name, a.arguments), r.requested_units);
    using B = yuandian::BlockedCallAnswer;
    // Wraps the text as a successful output, so the model reads a notice and not a failed tool.
    // The call still ends here, with nothing reserved.
    auto notice = [](std::string text) {
        ToolOutput o;
        o.content = std::move(text);
        return Out(std::unexpect, ToolResult<ToolOutput>(std::move(o)));
    };
    // Only confirm leaves the switch, so the snapshot read below belongs to a question that is now
    // open.
    switch (outcome.answer) {
        case B::proceed: return to_pipeline(Out(std::move(r)));
        case B::next_turn:
            base::append_diagnostic_log_line(
                fmt::format("[yuandian-confirm] blocked tool={} reason=next_turn", a.tool.tool_name));
            return notice(yuandian::credit_next_turn_result());
        case B::declined:
            base::append_diagnostic_log_line(
                fmt::format("[yuandian-confirm] blocked tool={} reason=declined", a.tool.tool_name));
            return notice(yuandian::credit_declined_result());
        case B::confirm: break;
    }
    const auto& p = *outcome.snapshot;
    base::append_diagnostic_log_line(fmt::format("[yuandian-confirm] blocked tool={} estimated={} blocked_calls={}",
                                                 a.tool.tool_name, p.estimated_credits, p.blocked_calls));
    // Tells the interface to put the question. If that fails it is only logged, and the model
    // still gets the notice.
    if (a.services.emit)
        if (auto e = a.services.emit(yuandian::kCreditConfirmationEvent,
                                     yuandian::credit_confirmation_event_payload(a.run.session_id, p));
            !e)
            base::append_diagnostic_log_line(fmt::format("[yuandian-confirm] emit_failed error={}", e.error()));
    return notice(yuandian::credit_confirmation_result(r.requested_units));
}

// Turns the end of a call into a tool result, or into a request to try another key. The branches
// go from refused to executed to unknown, and whatever none of them handles gets the general
// connector shape.
AttemptResult LegalDataFamily::shape_outcome(AttemptContext& a, PipelineOutcome& o) {
    using K = PipelineOutcome::Kind;
    // Done first, so that no branch can leave entries behind. The finished text is held apart from
    // these and is still there to be taken below.
    adapter_->drop(a.invocation_id);
    if (o.kind == K::refused) {
        // A violation of the input rules goes back as invalid arguments, which the caller can
        // correct. Other refusals are judged by their code.
        if (o.input_violation) return ToolResult<ToolOutput>(std::unexpected(HostToolError::invalid_arguments(o.refusal_message)));
        return monthly_limit_notice(o.refusal, a.services.database, db::current_year_month(*a.services.clock));
    }
    if (o.kind == K::executed && o.record && o.record->result) {
        const auto& r = *o.record->result;
        // Only these two errors are the fault of the key itself, so only they lead to another
        // attempt with a different one.
        if (r.status == cc::ExecutionStatus::failed && r.error_code &&
            (*r.error_code == "yuandian_credits_exhausted" || *r.error_code == "yuandian_unauthorized")) {
            // Without a slot there is nothing to mark and nothing to leave out of the next
            // attempt, so trying again could pick the same key.
            if (!a.credential || !a.credential->slot_ordinal)
                return ToolResult<ToolOutput>(std::unexpected(internal("元典 Key 不可用，且本次调用没有绑定凭据")));
            const std::string s = std::to_string(*a.credential->slot_ordinal);
            if (*r.error_code == "yuandian_credits_exhausted") {
                // An exhausted key is locked for a time and not marked for reconnection. The lock
                // is set before the retry is asked for, so the next choice of a key can take it
                // into account.
                const auto until = credentials::mark_yuandian_slot_exhausted(a.credential->handle, a.credential->revision,
                                                                             *a.services.clock);
                base::append_diagnostic_log_line(
                    fmt::format("[credential-rotation] provider=yuandian slot={} reason=credits_exhausted locked_until={}",
                                s, core::format_rfc3339(until)));
                return RetryWithAnotherKey{a.credential->handle, false};
            }
            // Stays as the reason when there is neither a hook nor a broker, or the handle cannot
            // be parsed. The hook goes before the broker when both exist. A failed mark is logged,
            // and another key is tried all the same.
            std::expected<void, std::string> marked = std::unexpected(std::string("no key store"));
            if (options_.mark_reconnect) marked = options_.mark_reconnect(*a.credential);
            else if (a.services.broker)
                if (auto h = credentials::CredentialHandle::parse(a.credential->handle)) {
                    auto m = a.services.broker->mark_reconnect_required(*h, a.credential->revision);
                    marked = m ? std::expected<void, std::string>() : std::unexpected(m.error().text());
                }
            base::append_diagnostic_log_line(
                marked ? fmt::format("[credential-rotation] provider=yuandian slot={} reason=unauthorized "
                                     "marked=reconnect_required",
                                     s)
                       : fmt::format("[credential-rotation] provider=yuandian slot={} reason=unauthorized mark_failed={}",
                                     s, marked.error()));
            return RetryWithAnotherKey{a.credential->handle, true};
        }
        if (r.status == cc::ExecutionStatus::succeeded) {
            auto kept = adapter_->take(a.invocation_id);
            // Success without its text would otherwise reach the model as an empty answer.
            if (!kept) return ToolResult<ToolOutput>(std::unexpected(internal("Connector 成功但缺少结果正文")));
            ToolOutput out;
            if (kept->stored) {
                // The answer is the one its data reference names in the store.
                std::vector<Json> sources;
                for (const auto& s : r.source_records) sources.push_back(Json{{"title", s.title}, {"url", s.url}});
                // Checks that the reference really resolves, and tells whether the answer was a
                // local hit. Its text is not used: the stored response has not been through the
                // validity rules, while the kept text has.
                auto completed = complete_stored_connector_result(*options_.store, r.data_ref, std::move(sources));
                if (!completed) return ToolResult<ToolOutput>(std::unexpected(internal(completed.error())));
                out.kb_hit = completed->local_cache;
            }
            // The answer's execution summary tells a local answer by the same rule.
            if (auto shown = core::parse_json(kept->text)) out.kb_hit = out.kb_hit || yuandian::local_cache_hit(*shown);
            out.content = std::move(kept->text);
            out.credits_used = static_cast<std::uint32_t>(r.actual_units.value_or(0));
            out.credits_recorded = true;
            // Has to come before the return, which moves out away.
            learn_vip_lack(a.tool, a.credential, out, a.state);
            return shape_legal_data_result(a.tool, a.arguments, std::move(out), a.state);
        }
        // Not succeeded.
        if (a.tool.tool_name == "verify_legal_citations") {
            // For citation checks a failure becomes a notice and not an error. A missing
            // membership has its own notice; other codes are given with whether a repeat makes
            // sense.
            if (r.error_code == std::optional<std::string>("yuandian_vip_required"))
                return ToolResult<ToolOutput>(citation_verify_vip_notice());
            const std::string detail =
                r.error_code ? *r.error_code + (r.error_retryable ? "（可重试）" : "（不可重试）") : "上游未给出错误码";
            return ToolResult<ToolOutput>(citation_verify_unavailable_notice(detail));
        }
        constexpr std::string_view semantic =
            "元典语义检索通道当前不可用（已重试 1 次），本轮改用 `search_cases_normal` / `search_cases_authority` "
            "关键词检索继续，并在最终交付里如实说明语义通道未参与";
        // Both sides are optionals, so a result without any code matches neither this test nor the
        // next one.
        if (r.error_code == std::optional<std::string>("yuandian_semantic_search_unavailable_after_retry"))
            return ToolResult<ToolOutput>(std::unexpected(internal(std::string(semantic))));
        if (r.error_code == std::optional<std::string>("yuandian_semantic_business_500_after_retry"))
            return ToolResult<ToolOutput>(std::unexpected(internal("元典业务错误 code=500:；" + std::string(semantic))));
        return shape_connector_outcome(o, std::nullopt);
    }
    if (o.kind == K::state_unknown) {
        // The service may have carried the call out and charged for it, so no other key is tried
        // here. The citation check has its own notice for this, and the other tools get the
        // degraded one.
        if (a.tool.tool_name == "verify_legal_citations")
            return shape_legal_data_result(a.tool, a.arguments, citation_verify_unavailable_notice("执行状态未知", true),
                                           a.state);
        return shape_legal_data_result(a.tool, a.arguments,
                                       legal_data_degraded_notice(a.tool.tool_name, DegradedKind::state_unknown), a.state);
    }
    return shape_connector_outcome(o, std::nullopt);
}

}  // namespace qm::connector_road
