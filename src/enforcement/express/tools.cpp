/*
 * Gives an agent run two courier tools: one queries the provider and saves the answer to the case,
 * the other lists the tracks already saved. Each checks the run's binding against the call's case
 * and loads the digest key before using the database. The query tool then hands over to
 * query_and_save_case_track, which checks scope and input itself, asks the provider and stores the
 * result. Courier failures travel as text and become a public code and sentence in tool_error.
 */
#include "enforcement/express/tools.h"

#include <algorithm>

#include "agent/agent_tools/catalog.h"
#include "case/case_domain/feature_records.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "enforcement/express/carriers.h"
#include "enforcement/express/case_query.h"
#include "enforcement/express/case_tracks.h"
#include "enforcement/express/tracking.h"
#include "foundation/settings/v5_settings.h"

namespace qm::express {
// The suffix is optional so that an omitted one stays distinct from an empty one all the way to
// the saved track.
struct QueryAndTrackCourierInput {
    std::string carrier;
    std::string tracking_number;
    std::optional<std::string> recipient_phone_suffix;
};
}  // namespace qm::express

// Maps the tool's camelCase argument names to the members above. Unknown members are denied, so a
// misspelt optional suffix is reported instead of being silently dropped.
template <>
struct qm::core::JsonRecord<qm::express::QueryAndTrackCourierInput> {
    using In = qm::express::QueryAndTrackCourierInput;
    static constexpr std::string_view name = "QueryAndTrackCourierInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&In::carrier>("carrier"),
        json_field<&In::tracking_number>("trackingNumber"),
        json_field<&In::recipient_phone_suffix>("recipientPhoneSuffix"),
    };
};

namespace qm::express {
namespace {

using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

// Takes the whole failure text, not just a bare code: "credential_missing: connector.kuaidi100"
// gets a sentence about that provider's key.
HostToolError tool_error(std::string_view code) {
    const CourierToolError e = courier_tool_error(code);
    return HostToolError::coded(e.code, e.message);
}

// The binding and the call's case must agree before any data is read.
ToolResult<CaseCourierScope> scope_of(const std::optional<CourierToolBinding>& b,
                                      const host_tools::ToolCallContext& context) {
    if (!b) return std::unexpected(HostToolError::internal("快递工具尚未绑定当前 Host run，拒绝执行"));
    // A call without a case id is refused just like one for another case. Once this passes, the
    // binding is known to exist, which is why the tools dereference b_ only after scope_of
    // succeeds.
    if (!context.case_id || *context.case_id != b->case_id)
        return std::unexpected(HostToolError::internal("快递查询案件与当前 run 不一致"));
    return CaseCourierScope{b->data_space_id, b->workspace_id, b->case_id, b->principal_id};
}

class QueryAndTrackCourierTool final : public host_tools::DescribedTool {
public:
    explicit QueryAndTrackCourierTool(std::optional<CourierToolBinding> b)
        : DescribedTool(case_domain::query_and_track_courier_tool()), b_(std::move(b)) {}

    // The input first, then the binding and the case: an invalid input is
    // answered before anything is read (the case query checks it once more
    // after the scope).
    ToolResult<ToolOutput> call(const core::Json& arguments, const host_tools::ToolCallContext& context) const override {
        auto in = core::decode_json<QueryAndTrackCourierInput>(arguments);
        if (!in)
            return std::unexpected(
                HostToolError::invalid_arguments_with_hint("快递查询参数无效", "：" + in.error().text()));
        // Validation sees an omitted suffix and an empty one as the same empty text.
        const std::string phone = in->recipient_phone_suffix.value_or("");
        if (!validate_courier_query_input(in->carrier, in->tracking_number, phone))
            return std::unexpected(tool_error("courier_input_invalid"));
        auto scope = scope_of(b_, context);
        if (!scope) return std::unexpected(scope.error());
        // Loaded ahead of the provider query because saving needs it: without a key the call ends
        // here, before a provider request is spent on a result that could not be stored.
        auto key = load_courier_digest_key(b_->paths.master_key_path);
        if (!key) return std::unexpected(tool_error(key.error()));
        // Loaded on every call and not kept in the binding, so a changed provider or customer
        // applies to the next query of the same run.
        auto loaded = settings::load_v5_settings(b_->paths, b_->paths.variant);
        if (!loaded) return std::unexpected(HostToolError::internal("读取快递服务配置失败：" + loaded.error().text()));
        const CourierServiceSettings s = courier_service_settings(*loaded);
        // Only Kuaidi100 uses a customer, so Juhe skips this. The test is for blank rather than
        // empty because courier_service_settings copies the value untrimmed.
        if (!s.use_juhe && core::is_blank(s.kuaidi100_customer))
            return std::unexpected(
                HostToolError::coded("credential_missing", "快递100 customer 尚未配置，请到设置 → 外部服务配置"));
        // Restores the difference that phone has lost: an omitted suffix is passed on as nullopt,
        // an empty one as an empty string.
        const std::optional<std::string> suffix =
            in->recipient_phone_suffix ? std::optional<std::string>(phone) : std::nullopt;
        auto saved = query_and_save_case_track(b_->database->pool(), *scope, *key, s, in->carrier, in->tracking_number,
                                               suffix, b_->provider);
        if (!saved) return std::unexpected(tool_error(saved.error()));
        return ToolOutput{core::to_json_text(saved->to_json()), {}, 0, false, false};
    }

private:
    std::optional<CourierToolBinding> b_;
};

// Its definition is the tool catalogue's entry.
class GetCaseCourierTracksTool final : public host_tools::HostTool {
public:
    // With no matching catalogue entry, entry_ stays an empty object: the description is then
    // empty and the schema falls back to one that allows no properties.
    explicit GetCaseCourierTracksTool(std::optional<CourierToolBinding> b) : b_(std::move(b)) {
        for (const auto& e : agent_tools::catalog_entries_json())
            if (e.value("name", "") == "get_case_courier_tracks") entry_ = e;
    }
    std::string name() const override { return "get_case_courier_tracks"; }
    std::string description() const override { return entry_.value("description", ""); }
    core::Json input_schema() const override {
        return entry_.contains("input_schema") ? entry_["input_schema"]
                                               : core::Json::parse(R"({"type":"object","additionalProperties":false,"properties":{}})");
    }

    // The arguments are ignored, not validated; the case comes from the binding alone.
    ToolResult<ToolOutput> call(const core::Json&, const host_tools::ToolCallContext& context) const override {
        auto scope = scope_of(b_, context);
        if (!scope) return std::unexpected(scope.error());
        // The listing never uses the key itself. Loading it only makes the call fail when the key
        // is unavailable, as the query tool does.
        if (auto key = load_courier_digest_key(b_->paths.master_key_path); !key)
            return std::unexpected(tool_error(key.error()));
        auto& pool = b_->database->pool();
        // The scope is confirmed against the database before any track is listed; scope_of has
        // only compared ids in memory.
        if (auto ok = ensure_case_courier_scope(pool, *scope); !ok) return std::unexpected(tool_error(ok.error()));
        auto views = list_case_courier_tracks(pool, *scope);
        if (!views) return std::unexpected(tool_error(views.error()));
        core::Json items = core::Json::array();
        for (const auto& v : *views) items.push_back(v.to_json());
        core::Json out = core::Json::object();
        out["items"] = std::move(items);
        return ToolOutput{core::to_json_text(out), {}, 0, false, false};
    }

private:
    std::optional<CourierToolBinding> b_;
    core::Json entry_ = core::Json::object();
};

}  // namespace

// Without a binding both tools are still offered, and a call reaching scope_of is refused there.
// The first tool takes a copy and the second the moved value, so the order matters: moving first
// would leave the other with a moved-from binding.
host_tools::ToolSet courier_tools_for_run(std::optional<CourierToolBinding> binding) {
    host_tools::ToolSet set;
    set.push_back(std::make_unique<QueryAndTrackCourierTool>(binding));
    set.push_back(std::make_unique<GetCaseCourierTracksTool>(std::move(binding)));
    return set;
}

namespace {

// The failures the agent may act on keep their code; the rest is a failed query.
std::string passed_through(const std::string& code) {
    // Matched by prefix because a detail follows, as in
    // "credential_activation_rejected:juhe_key_rejected", and the text is returned whole so
    // tool_error can still use that detail.
    if (code.starts_with("credential_activation_") || code.starts_with("credential_missing:") ||
        code.starts_with("credential_not_ready:"))
        return code;
    // These must match exactly. A text with a provider name in front, such as "聚合数据:
    // juhe_server_error", matches nothing and becomes courier_query_failed.
    for (std::string_view kept : {"courier_phone_mismatch", "courier_input_rejected", "courier_quota_exhausted",
                                  "courier_key_not_entitled", "courier_provider_suspended", "courier_carrier_unsupported",
                                  "courier_provider_retry_later", "courier_not_found"})
        if (code == kept) return code;
    return "courier_query_failed";
}

}  // namespace

// Checks scope and input for itself, so it does not depend on its caller having done so. Both
// checks come before the provider is asked, so a bad scope or number costs no request, and nothing
// is saved unless a result comes back.
std::expected<CaseCourierTrackView, std::string> query_and_save_case_track(
    db::Pool& pool, const CaseCourierScope& scope, const CourierDigestKey& key, const CourierServiceSettings& settings,
    std::string_view carrier, std::string_view tracking_number, const std::optional<std::string>& phone_suffix,
    const CourierProviderServices& provider) {
    const std::string phone = phone_suffix.value_or("");
    if (auto ok = ensure_case_courier_scope(pool, scope); !ok) return std::unexpected(ok.error());
    if (!validate_courier_query_input(carrier, tracking_number, phone))
        return std::unexpected(std::string("courier_input_invalid"));
    // Applied before the error check, so a failure it turns into a result is saved below like a
    // provider's answer.
    auto result = pending_on_not_found(query_courier_provider(settings, carrier, tracking_number, phone, provider),
                                       carrier, tracking_number);
    // Only provider failures are narrowed here; scope and save failures go back with their own
    // text.
    if (!result) return std::unexpected(passed_through(result.error()));
    // Passes phone_suffix rather than phone, so an omitted suffix does not reach the store as an
    // empty one.
    return save_case_courier_track(pool, scope, key, carrier, tracking_number, phone_suffix, result->state,
                                   result->state_text, result->nodes);
}

}  // namespace qm::express
