// The company-data client as the adapter of the connector "builtin.qcc": one
// approved invocation, bound to one key slot, becomes one MCP `tools/call`
// on the service; every failure is sorted into one of nine classes; a
// success becomes the receipt the agent reads, kept in the call's result
// store while the connector execution sees only a data reference. Also the
// receipts for a service that cannot be used and the day locks of key slots
// whose credits ran out. Blocking: run it on a pool thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/company_data/enterprise_routing.h"
#include "models/connectors/adapter_outcome.h"
#include "models/connectors/tool_guards.h"
#include "foundation/core/time.h"
#include "foundation/credentials/secret_lease.h"

namespace qm::company_data {

// The nine classes are the call error's kinds.
using QccFailureClass = QccErrorKind;

// What the agent's enterprise tool call asks of the service.
struct QccRequest {
    std::string anchor;  // the trimmed credit code or name
    std::string server;
    std::string tool;
    bool yuandian_anchor = false;  // the legal-data service could answer it too
    bool qcc_only = false;
};

// ---------------------------------------------------------------- reading answers

// 200001 / 身份凭证 → auth_failed; 300012 → server_not_enabled; 300008,
// 300000..300999, 积分, 余额, credit, quota → credits_exhausted.
std::optional<QccFailureClass> classify_qcc_error_text(std::optional<std::int64_t> code, std::string_view text);
// `code`, `error_code` or `errorCode` of a JSON object text.
std::optional<std::int64_t> qcc_error_code_of(std::string_view text);
// The `text` entries of `content`, joined by line feeds.
std::string mcp_content_text(const Json& result);
// The same, only for a result whose `isError` is true.
std::optional<std::string> mcp_tool_error_text(const Json& result);
// A JSON object as it is; anything else as {"文本": text}.
Json parse_qcc_payload(std::string_view text);
enum class QccEntityMatch { resolved, no_match, several };
QccEntityMatch qcc_entity_match(const Json& payload);
Json build_qcc_receipt(Json payload, bool zero_records_flag);
// The dataset's list flag; off for `enterprise_search` and unknown datasets.
bool qcc_zero_records_flag(const Json& arguments);

// ---------------------------------------------------------------- receipts

inline constexpr std::string_view kGuidanceQccOnly =
    "这条未核到：该维度仅企查查提供，没有元典可替代。请在结论里把依赖这次查询的内容列入「本次未核验」，然后继续完成本轮回答；"
    "不要重复调用同一查询，也不要改用元典。";
inline constexpr std::string_view kGuidanceNoYuandianAnchor =
    "这条未核到：企查查本次不可用，而元典取数需要主体 id 或 18 位统一社会信用代码。可先用 enterprise_search"
    "（企查查不可用时会改用元典）取得主体 id 或信用代码，再用它调用本工具；否则请在结论里把依赖这次查询的内容标注为「未核验」。";
inline constexpr std::string_view kGuidanceFallbackOff =
    "设置里已关闭「企查查不可用时改用元典」，本次没有改用元典。这条未核到：请在结论里把依赖这次查询的内容标注为「未核验」；"
    "不要重复调用同一查询。";

Json qcc_failure_receipt(QccFailureClass failure, std::string_view guidance);
// `reason`: yuandian_id_only, no_anchor or page_beyond_first.
Json qcc_only_unavailable_receipt(std::string_view reason);
Json qcc_not_configured_receipt();
// Compact, every object's keys in byte order.
std::string receipt_text(const Json& receipt);

// ---------------------------------------------------------------- slot locks

// Locked until the next 02:00 at UTC+8; in memory only.
core::SystemTime lock_qcc_slot(std::string_view slot, std::int64_t revision,
                               const core::Clock& clock = core::system_clock_instance());
bool is_qcc_slot_locked(std::string_view slot, std::int64_t revision,
                        const core::Clock& clock = core::system_clock_instance());
void clear_qcc_slot_locks(std::string_view slot);
core::SystemTime next_qcc_credit_reset(core::SystemTime now);

// ---------------------------------------------------------------- the adapter

inline constexpr std::string_view kQccResultStorePoisoned = "qcc_result_store_poisoned";
// The receipt texts of the calls, keyed by invocation id.
using QccResultStore = connectors::ConnectorResultStore<std::string>;

struct QccAdapter {
    std::string endpoint;  // the service's MCP base, path "/mcp"
    QccResultStore* results = nullptr;
    std::chrono::milliseconds call_limit{20'000};
    const core::Clock* clock = nullptr;  // null: the system clock; checks the lease
};

struct QccExecutionRequest {
    std::string tool_name;
    Json arguments;
    std::string invocation_id;  // the result store's key
    bool derived_write = false;
};

// The connector outcome of a failure class: its code, retryable for the
// four transient classes, the rate-limit form for `rate_limited`.
connectors::AdapterOutcome qcc_connector_error(QccFailureClass failure);

// One company-data call. Success: "qcc.<uuid>" with the receipt text in the
// store under the invocation id. Failures: a class code, or
// qcc_write_capability_forbidden, qcc_secret_lease_required,
// qcc_secret_lease_invalid, qcc_secret_utf8_invalid, qcc_result_store_poisoned,
// qcc_data_ref_invalid.
// The lease is the call's one-shot lease on its slot's key, consumed with
// the binding it was issued for.
connectors::AdapterOutcome execute_qcc_call(const QccExecutionRequest& request, credentials::SecretLease* lease,
                                            const std::optional<credentials::SecretLeaseBinding>& presented,
                                            const QccAdapter& adapter,
                                            const core::CancelToken& cancel = core::CancelToken::never());

}  // namespace qm::company_data
