// The legal-data connector (元典) on the road: its credit budget and the
// lawyer's confirmation before a charged call, its adapter (the default
// filter to currently valid law, the response store that answers a repeated
// query from memory, the send, the usage evidence and the execution
// summary), the key rotation when the service reports a key problem, and
// the shaping of its outcomes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/base/coded_error.h"
#include "tools/connector_road/road.h"
#include "models/connectors/tool_guards.h"
#include "foundation/core/sync.h"
#include "law/yuandian/yuandian.h"

namespace qm::connector_road {

// The answers the service gave, by cache key (the key the knowledge base's
// cache files them under), kept for the process (managed state; the cache
// tidy evicts from it). Beside them, under the same lock: how many re-check
// calls of each key are running (such a key is asked of the service itself,
// never answered from memory, and its answer is not filed into the
// knowledge base by the road: the lawyer's apply does that), and the keys
// whose cached answer an apply replaced.
class LegalDataResponseStore {
public:
    struct Entry {
        Json response;  // the service's answer as shaped, without the execution summary
        std::string stored_at;
        // An empty answer is held for its data reference but never served again.
        bool servable = true;
    };
    // The held answer of a key that may be served; none when none is held,
    // it is empty, or a re-check of the key is running.
    // "yuandian_response_store_poisoned".
    std::expected<std::optional<Entry>, std::string> find(const std::string& key) const;
    // The held answer of a key, whatever it holds and whatever runs.
    std::expected<std::optional<Entry>, std::string> lookup(const std::string& key) const;
    std::expected<void, std::string> put(const std::string& key, Entry entry);
    // Drops the answer of one key (the cache tidy moved its files away);
    // false when none was held. Never fails.
    bool forget(const std::string& key);
    std::size_t evict_all();
    std::size_t size() const;

    // One more running call of the key.
    std::expected<void, std::string> begin_call(const std::string& key);
    // One fewer, never below 0; the count is forgotten when it reaches 0.
    void end_call(const std::string& key);
    // The held answer dropped and the key recorded as changed.
    std::expected<void, std::string> mark_changed(const std::string& key);
    std::uint64_t in_flight_count(const std::string& key) const;
    std::set<std::string> changed_keys() const;

private:
    struct State {
        std::unordered_map<std::string, Entry> entries;
        std::unordered_map<std::string, std::uint64_t> in_flight;
        std::set<std::string> changed;
    };
    mutable core::PoisonableMutex<State> state_;
};

// The cache key of a call by its public tool name: the tool's name checked
// ("yuandian_tool_id_invalid"), its arguments brought into the tool's input
// shape (that step's own error), its service request derived
// ("yuandian_cache_key_invalid"), then `kb_cache_key` of that request's
// endpoint name and body (keys like "rh_ft_search-...").
std::expected<std::string, std::string> compute_response_key(std::string_view tool, const Json& args);
// A call's arguments brought into the tool's input shape (or that step's
// error) and their key (`compute_response_key`'s), on the call's clock.
struct ShapedLegalDataCall {
    std::expected<Json, std::string> normalized;
    std::expected<std::string, std::string> key;
};
ShapedLegalDataCall shape_legal_data_call(std::string_view tool, const Json& args, const core::Clock& clock);
// The same key of arguments already in the tool's input shape; none when
// no request can be derived from them.
std::optional<std::string> request_cache_key(std::string_view tool, const Json& normalized);
// The key earlier versions filed an answer under in the knowledge base's
// cache (`kb_cache_key` of the tool name and its shaped arguments): such
// answers are still read, after the current key.
std::string legacy_response_key(std::string_view tool, const Json& normalized);

// A call's key held as running until the lease is released or dropped.
class ResponseKeyLease {
public:
    ResponseKeyLease(std::shared_ptr<LegalDataResponseStore> store, std::string key)
        : store_(std::move(store)), key_(std::move(key)) {}
    ResponseKeyLease(ResponseKeyLease&& o) noexcept : store_(std::move(o.store_)), key_(std::move(o.key_)) {}
    ResponseKeyLease& operator=(ResponseKeyLease&&) = delete;
    ~ResponseKeyLease() { release(); }
    const std::string& key() const { return key_; }
    void release() {
        if (auto s = std::exchange(store_, nullptr)) s->end_call(key_);
    }

private:
    std::shared_ptr<LegalDataResponseStore> store_;
    std::string key_;
};

std::expected<ResponseKeyLease, std::string> lease_response_key(const std::shared_ptr<LegalDataResponseStore>& store,
                                                                std::string_view tool, const Json& args);
void release_response_key(ResponseKeyLease& lease);
std::expected<void, std::string> mark_response_key_changed(LegalDataResponseStore& store, const std::string& key);

// Local-first statistics: calls asked, answered from memory, sent.
struct LocalFirstStats {
    std::uint64_t eligible = 0, memory_hits = 0, external = 0, credits = 0;
};

// The usage a call reports beside its answer: hits of the knowledge base's
// law files, hits of a stored answer, attempts, outside calls, credits.
struct YuandianUsageSummary {
    std::uint64_t local_hit_count = 0, cache_hit_count = 0, eligible_attempt_count = 0, external_call_count = 0,
                  yuandian_credits_used = 0;
};
// Attempts cover the hits (their sum saturating) and the outside calls,
// with at most one outside call.
bool usage_summary_is_consistent(const YuandianUsageSummary& s);
// After an outside call: "invalid_yuandian_execution_summary" or
// "invalid_yuandian_external_summary" (not exactly one outside call).
std::optional<std::string> check_external_usage_summary(const YuandianUsageSummary& s);
// A local answer: consistent, a hit, no outside call and no credits;
// "invalid_yuandian_execution_summary" or "invalid_yuandian_local_cache_summary".
std::optional<std::string> check_local_usage_summary(const YuandianUsageSummary& s);
// The "_quillmark_execution_summary" object of a shaped answer.
Json execution_summary_json(const YuandianUsageSummary& s);

// Whether the service's answer for one of its tools (rh_ft_search, ...)
// holds nothing usable.
bool yuandian_result_is_empty(std::string_view service_code, const Json& response);
bool is_detail_service_code(std::string_view service_code);
// The service tool a connector tool's call goes to (rh_ptal_search for
// search_cases_normal, rh_fg_detail for an article asked by its regulation
// id, ...); the tool's own name when its request cannot be made.
std::string yuandian_endpoint_of(std::string_view tool, const Json& args);

// An answer found without the service: in the response store, in the
// knowledge base's law files (one article), or among the answers the
// knowledge base keeps under raw/yuandian-cache.
struct LocalLegalDataAnswer {
    enum class Source : std::uint8_t { memory, law_file, kb_cache };
    Source source = Source::memory;
    Json response;
    std::string key;
    // When the kept answer was received ("%Y-%m-%d %H:%M:%S" or as stored).
    std::string stored_at;
    // The usage the lookup reports with it: one attempt, one hit of its kind.
    YuandianUsageSummary usage;
    // What the lookup says the answer cost and the service's receipt for it.
    std::uint64_t credits_charged = 0;
    std::optional<std::string> receipt;
};
// A local answer as the adapter serves it: its usage passes
// `check_local_usage_summary`, and the answer itself charged nothing and
// carries no receipt ("yuandian_local_cache_usage_must_be_zero").
std::optional<std::string> check_local_answer(const LocalLegalDataAnswer& answer);
// The usage of one answer found without the service: a law file is a local
// hit, memory and the knowledge base's kept answers are cache hits.
YuandianUsageSummary local_usage_of(LocalLegalDataAnswer::Source source);
// The response store's answer of a key, as its lookup reports it;
// "yuandian_response_store_poisoned".
std::expected<std::optional<LocalLegalDataAnswer>, std::string> stored_answer(const LegalDataResponseStore& store,
                                                                             const std::string& key);
// The data reference of a key's answer: "local-kb." and the key.
std::string legal_data_ref(std::string_view key);
// The held answer a data reference names: none when the store holds none;
// "yuandian_data_ref_invalid" for a reference not of that form,
// "yuandian_response_store_poisoned".
std::expected<std::optional<Json>, std::string> lookup_stored_legal_response(const LegalDataResponseStore& store,
                                                                             std::string_view data_ref);
// A successful legal-data answer completed from the store: the stored
// answer as compact JSON text, no items of its own, the number of items the
// connector reported (saturating at 2^32 - 1; 0 without a list) and whether
// it was served from the local cache.
struct CompletedConnectorResult {
    std::string text;
    std::vector<Json> items;
    std::uint32_t item_count = 0;
    bool local_cache = false;
};
// "元典 Connector 成功但缺少数据引用" without a reference, the store's code
// when it fails, "元典 Connector 结果不可解析" when the reference names
// nothing held.
std::expected<CompletedConnectorResult, std::string> complete_stored_connector_result(
    const LegalDataResponseStore& store, const std::optional<std::string>& data_ref,
    const std::optional<std::vector<Json>>& items);

// What the legal-data road found for an invocation beforehand belongs to
// that invocation only: handed over for another connector's, it is refused
// ("yuandian_preflight_result_crossed_connector_boundary").
std::expected<void, std::string> apply_preflight_result(const LocalLegalDataAnswer& found);

struct LegalDataFamilyOptions {
    std::shared_ptr<const connectors::ConnectorRegistry> registry;  // holds the legal-data manifest
    // The transport of one call (base address and proxy from the settings).
    std::function<std::expected<yuandian::YuandianTransport, std::string>()> transport;
    std::shared_ptr<LegalDataResponseStore> store;
    // Marks a key slot's credential as needing reconnection; an error text.
    std::function<std::expected<void, std::string>(const CallCredential&)> mark_reconnect;
    // The knowledge base the answers are written back into and read from
    // before a paid call; none: neither.
    std::function<std::optional<std::filesystem::path>()> kb_root;
};

// A live answer written into the knowledge base: the response under
// raw/yuandian-cache registered in its index.json (never when the index
// cannot be read: an unreadable index is kept as it is), and a current
// regulation's full text as a raw note. An answer the validity gate stops
// (a repealed or otherwise inactive source) writes nothing.
// `before_index_rename` runs once the new index is whole on disk, before it
// takes the old one's place (where tests stop a writer).
void write_back_legal_data_answer(const std::filesystem::path& kb_root, std::string_view tool, const Json& args,
                                  const Json& response, const core::Clock& clock = core::system_clock_instance(),
                                  const std::function<void()>& before_index_rename = {});

// The first company name of an answer: a depth-first walk of at most four
// levels through lists (in order) and objects, where each object offers
// "企业名称", "公司名称", "name", "qymc" and "companyName" in this order
// (the first text not blank after trimming) before its member values.
std::optional<std::string> find_company_name(const Json& value);
// An enterprise data set's answer kept as a note of the knowledge base,
// under raw/companies or raw/notes by the data set (none for the others),
// once per data set, request and answer; an answer whose result list is
// empty writes nothing. `query` names the subject when the answer names no
// company. Failures are only logged.
void persist_enterprise_dataset(const std::filesystem::path& kb_root, const yuandian::EnterpriseDataset& dataset,
                                const Json& body, const Json& answer, std::string_view query,
                                const core::Clock& clock = core::system_clock_instance());

class LegalDataFamily final : public ConnectorFamily {
public:
    explicit LegalDataFamily(LegalDataFamilyOptions options);
    std::string_view connector_id() const override { return yuandian::kYuandianConnectorId; }
    const connectors::ConnectorRegistry& registry() const override { return *options_.registry; }
    std::optional<std::string> credential_provider() const override {
        return std::string(yuandian::kYuandianCredentialSlot);
    }
    std::expected<std::optional<connector_calls::CreditReservationRequest>, ToolResult<ToolOutput>> credit_step(
        AttemptContext& attempt) override;
    ConnectorAdapter& adapter(AttemptContext& attempt) override;
    AttemptResult shape_outcome(AttemptContext& attempt, PipelineOutcome& outcome) override;
    std::optional<ToolResult<ToolOutput>> keys_exhausted(AttemptContext& attempt) override;

    LocalFirstStats stats() const;
    const std::shared_ptr<LegalDataResponseStore>& store() const { return options_.store; }

    // The answer a call can have without the service, in this order: the
    // response store, the law files (get_law_article for current law), the
    // knowledge base's kept answers (fresh by their tool's rules); without
    // `law_files`, kept answers only. None when there is none; a code when
    // the arguments make no key ("yuandian_cache_key_invalid", ...), the
    // store's lock is broken, or a kept answer is not a service answer
    // ("yuandian_cached_response_invalid").
    std::expected<std::optional<LocalLegalDataAnswer>, std::string> local_answer(
        std::string_view tool, const Json& args, const core::Clock& clock = core::system_clock_instance(),
        bool law_files = true) const;

    // The output text the adapter kept for an invocation (taken once).
    std::optional<std::string> take_output(const std::string& invocation_id);

private:
    class Adapter;
    // `local_answer` of arguments already in the tool's input shape and
    // their key.
    std::expected<std::optional<LocalLegalDataAnswer>, std::string> shaped_local_answer(
        std::string_view tool, const Json& normalized, const std::string& key, const core::Clock& clock,
        bool law_files) const;
    LegalDataFamilyOptions options_;
    std::shared_ptr<Adapter> adapter_;
};

// The month's settled legal-data credits (the one monthly counter's rows).
// Fails with code kCreditsLedgerNegative when the stored count is below
// zero, else with kCreditsLedgerUnreadable and the database's text.
inline constexpr std::string_view kCreditsLedgerNegative = "credits_ledger_negative";
inline constexpr std::string_view kCreditsLedgerUnreadable = "credits_ledger_unreadable";
std::expected<std::uint64_t, base::CodedError> month_charged_credits(const db::V5Database& database,
                                                                     std::string_view month);
// The monthly-limit answer of a refusal of the legal-data pipeline.
ToolResult<ToolOutput> monthly_limit_notice(std::string_view code, const std::optional<db::V5Database>& database,
                                            std::string_view month);
// The default filter to currently valid law; "invalid_yuandian_input_shape".
// Left as asked when the call asks for law of a past date or a validity
// other than in force.
std::expected<Json, std::string> normalize_yuandian_input(std::string_view tool, const Json& input,
                                                          const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::connector_road
