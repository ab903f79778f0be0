/*
 * Offers a host tool that takes the text of a court delivery message, lists the documents behind
 * its link and has them ingested into the bound case. A call checks binding, case and arguments
 * first, then lists, loads the master key and ingests. If documents failed in a way that may be
 * retried, it tries to offer a confirmation, announces it through the event hub and blocks until
 * the wait for it ends. Errors reach the caller as fixed sentences chosen by code, and a finished
 * ingest as a JSON report.
 */
#include "enforcement/court_sms/inspect_tool.h"

#include "foundation/commands/event_hub.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/master_key.h"
#include "enforcement/court_sms/offer.h"
#include "enforcement/court_sms/reasons.h"
#include "enforcement/court_sms/recognition.h"
#include "foundation/db/database.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::court_sms {

namespace {

using host_tools::HostToolError;

// This text promises behaviour: the message is handled for the bound case, a differing case number
// does not block the intake, and no new analysis starts by itself. It has to change together with
// the ingest.
constexpr std::string_view kDescription =
    "当前案件已由 Host 绑定，用户贴入的有效法院送达短信默认按本案处理：Host 将文书下载到本案源文件夹的「法院送达」子目录并登记为正式材料。"
    "案号只用于核对提示，不作为入库闸门；本案尚无案号时，Host 会自动把短信案号登记为审判案号。不会自动重新分析，需要用户自己点击「重新分析」。";
constexpr std::string_view kInvalidSms = "法院送达短信参数无效";
constexpr std::string_view kGeneralFailure = "法院送达处理失败，请核对短信内容或稍后重试";

// Describes the same shape that decode_input enforces, so the two must be changed together. The
// maximum length is a plain number here, while call() tests kMaxInspectedSmsChars.
core::Json inspect_input_schema() {
    return core::Json{{"additionalProperties", false},
                      {"properties", {{"smsText", {{"maxLength", 20000}, {"minLength", 1}, {"type", "string"}}}}},
                      {"required", core::Json::array({"smsText"})},
                      {"type", "object"}};
}

// Exactly {"smsText": "<text>"}; otherwise why not, as a decoder says it.
std::expected<std::string, std::string> decode_input(const core::Json& arguments) {
    // Unknown fields are reported before a missing one: {"text":"x"} is answered with the unknown
    // field `text`, although smsText is missing too. An empty string passes here and is refused in
    // call().
    if (!arguments.is_object()) return std::unexpected(std::string("arguments must be an object"));
    for (auto it = arguments.begin(); it != arguments.end(); ++it)
        if (it.key() != "smsText") return std::unexpected("unknown field `" + it.key() + "`, expected `smsText`");
    auto it = arguments.find("smsText");
    if (it == arguments.end()) return std::unexpected(std::string("missing field `smsText`"));
    if (!it->is_string()) return std::unexpected("invalid type: " + std::string(it->type_name()) + ", expected a string");
    return it->get<std::string>();
}

class InspectCourtDeliveryTool final : public host_tools::DescribedTool {
public:
    // The binding may be empty. The tool can then still be built and listed, but its calls are
    // refused.
    explicit InspectCourtDeliveryTool(std::optional<CourtInspectionBinding> binding)
        : DescribedTool({"inspect_court_delivery", kDescription, inspect_input_schema(), true}), b_(std::move(binding)) {}

    std::optional<std::string> activity_label(const core::Json&, const host_tools::ToolCallContext&) const override {
        return std::string("正在处理法院送达短信");
    }

    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json& arguments,
                                                        const host_tools::ToolCallContext& context) const override {
        if (!b_) return std::unexpected(HostToolError::internal("法院送达检查尚未绑定当前 Host run，拒绝执行"));
        // The case of the running call must be the one the tool was bound to, or documents would
        // land in another case. An empty bound id is refused even if the context's id is empty as
        // well.
        if (b_->scope.case_file_id.empty() || !context.case_id || *context.case_id != b_->scope.case_file_id)
            return std::unexpected(HostToolError::internal("法院送达检查案件与当前 Host run 不一致"));
        auto sms = decode_input(arguments);
        // The decoder's reason can quote a field name of any length from the caller, so it is cut
        // to 200 characters.
        if (!sms)
            return std::unexpected(HostToolError::invalid_arguments_with_hint(
                std::string(kInvalidSms), "：" + std::string(core::prefix_scalars(sms.error(), 200))));
        // Counted before trimming, so blanks around the message use up the limit too.
        if (core::count_scalars(*sms) > kMaxInspectedSmsChars || core::is_blank(*sms))
            return std::unexpected(HostToolError::invalid_arguments(std::string(kInvalidSms)));
        const std::string trimmed(core::trim_unicode_whitespace(*sms));

        auto listing = list_court_sms_documents(trimmed, b_->court);
        // A listing failure is told by its code: a delivery that wants its
        // verification code says so, any other takes the general sentence.
        if (!listing)
            return std::unexpected(
                HostToolError::internal(std::string(inspection_failure_sentence(reason_code(listing.error())))));
        // Without a link of the platform nothing is taken in; the agent hears why.
        if (!listing->link) return host_tools::ToolOutput{std::string(kNoLinkNote), {}, 0, false, false};

        AutoIngestServices services;
        // A borrowed pointer: the binding keeps the database alive for the duration of the call.
        services.database = b_->database.get();
        services.court = b_->court;
        services.policy = default_court_download_policy(b_->court);
        services.rescan = b_->rescan;
        // Null when the context has no managed state or no hub. Documents are still ingested then,
        // but no confirmation can be offered.
        services.app = context.managed_state ? context.managed_state->get<commands::EventHub>() : nullptr;

        // Loaded before the ingest, because its failure sentence says that nothing was taken in. A
        // message without a link has already returned and needs no key.
        auto key = credentials::load_master_key(b_->paths.master_key_path);
        if (!key) return std::unexpected(HostToolError::internal(std::string(
                       inspection_failure_sentence("court_delivery_confirmation_key_unavailable"))));
        auto report = auto_ingest_court_delivery(b_->scope, *listing, key->bytes(), services);
        if (!report) {
            // This early return needs its own wipe, as the one further down is not reached.
            key->wipe();
            return std::unexpected(HostToolError::internal(std::string(inspection_failure_sentence(report.error()))));
        }
        // Documents the platform may yet give: the window that shows the case
        // asks the lawyer, and the run waits for the answer so that the
        // confirmation is redeemed while its run still stands.
        std::expected<CourtDeliveryOffer, std::string> offer = std::unexpected(std::string("nothing_to_retry"));
        // The initial "nothing_to_retry" stays in place when there are no such failures and is not
        // logged. With failures but no hub the reason becomes "no_event_hub", so an offer that
        // holds a value implies that services.app is set.
        if (!report->retryable_failures.empty())
            offer = services.app ? offer_court_delivery_confirmation(
                                       b_->database->pool(), b_->scope, *listing, report->retryable_failures,
                                       report->normalized_case_number, report->case_match, trimmed, key->bytes(),
                                       core::system_clock_instance().now())
                                 : std::unexpected(std::string("no_event_hub"));
        // Both users of the key are done. Wiping it here keeps it out of memory during the wait
        // below, which can last as long as a person takes to answer.
        key->wipe();
        if (offer) {
            court_log(b_->court, "[court-sms] stage=offer outcome=offered docs=" +
                                     std::to_string(offer->prompt.documents.size()));
            // Has to go out before the wait, since the prompt it carries is what the lawyer
            // answers.
            workbench_events::emit_event(*services.app, workbench_events::CourtDeliveryConfirmationEvent{
                                                            b_->scope.run_id, b_->scope.session_id, offer->prompt});
            // Its result is not used, so the line logged next says only that the wait is over, not
            // how it ended. The cancel token is handed in so that a cancelled run need not wait
            // for an answer.
            wait_for_court_delivery_offer(b_->database->pool(), b_->scope.data_space_id, offer->managed_ingress_id,
                                          core::system_clock_instance(), context.cancel);
            court_log(b_->court, "[court-sms] stage=offer outcome=settled");
        } else if (!report->retryable_failures.empty()) {
            court_log(b_->court, "[court-sms] stage=offer outcome=not_offered reason=" + offer.error());
        }
        // The report was made before the offer and is not rebuilt after the wait, so it describes
        // the ingest itself and not what the confirmation led to.
        return host_tools::ToolOutput{ingest_report_to_json(*report).dump(), {}, 0, false, false};
    }

private:
    std::optional<CourtInspectionBinding> b_;
};

}  // namespace

// Codes come from three places: the reason of a failed listing, the error text of the ingest, and
// the key failure named in call(). They are matched as exact text, so a renamed code silently
// falls through to the general sentence.
std::string_view inspection_failure_sentence(std::string_view code) {
    if (code == "verification_required")
        return "这条送达要先输入验证码才能取文书，本次没有入库：请点开短信里的链接输入验证码查看，或稍后在本案再贴一次短信";
    if (code == "court_delivery_scope_rejected") return "当前案件运行作用域已失效，未入库";
    if (code == "court_delivery_scope_query_failed" || code == "court_delivery_case_number_query_failed")
        return "读取当前案件案号失败，未入库";
    if (code == "court_delivery_material_root_missing" || code == "court_delivery_material_root_unavailable")
        return "当前案件没有可用的源文件夹，未入库";
    if (code == "court_delivery_material_root_invalid" || code == "court_delivery_ingest_folder_unavailable")
        return "无法写入法院送达专用目录，未入库";
    // Unlike its neighbours this one must not say that nothing was taken in: the delivery was
    // processed and only saving its state failed.
    if (code == "court_delivery_confirmation_store_failed") return "法院送达已处理，但审计状态无法安全保存";
    if (code == "court_delivery_confirmation_key_unavailable") return "法院送达审计密钥不可用，未入库";
    return kGeneralFailure;
}

// Passing no binding is allowed and yields a tool that refuses its calls.
std::unique_ptr<host_tools::HostTool> inspect_court_delivery_tool(std::optional<CourtInspectionBinding> binding) {
    return std::make_unique<InspectCourtDeliveryTool>(std::move(binding));
}

}  // namespace qm::court_sms
