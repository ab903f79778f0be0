/*
 * Translates internal error texts of the courier code into a stable reason code and a message for
 * the user. map_courier_error sorts a text by words, prefix or exact match, and error_of looks up
 * the message for the resulting code. Whatever matches nothing becomes the general service
 * failure, so raw text does not reach the user. A separate test on the raw text tells whether a
 * batch should give up.
 */
#include "enforcement/express/errors.h"

#include <utility>

namespace qm::express {
namespace {

// The views point at string literals, so the table owns nothing and can be constexpr.
struct Row {
    std::string_view code;
    std::string_view message;
    std::string_view juhe_message;  // empty: the same for both providers
};

// Each code that kExact or map_courier_error can yield needs a row here, or it ends up as the
// general failure. Only the first three rows have a second wording for the other provider.
constexpr Row kRows[] = {
    {"courier_credential_missing", "请先在设置中配置快递100凭据", "请先在设置中配置聚合数据凭据"},
    {"courier_credential_rejected", "快递100凭据验证未通过，请重新配置", "聚合数据凭据验证未通过，请重新配置"},
    {"courier_credential_unavailable", "快递100凭据暂时无法验证，请稍后重试", "聚合数据凭据暂时无法验证，请稍后重试"},
    {"courier_not_found", "未查到该单号的物流信息，请核对单号和快递公司", ""},
    {"courier_input_invalid", "请输入有效运单号", ""},
    {"courier_phone_mismatch", "收寄件人手机号后 4 位不匹配，请核对后重试", ""},
    {"courier_input_rejected", "服务商不接受该单号或快递公司，请核对后重试", ""},
    {"courier_quota_exhausted", "聚合数据查询额度已用完，请到聚合数据控制台查看", ""},
    {"courier_key_not_entitled", "该 Key 未开通快递查询接口或应用未审核，请到聚合数据控制台确认", ""},
    {"courier_record_not_found", "当前快递记录已变化或不存在，请重新读取跟踪记录", ""},
    {"courier_provider_suspended", "聚合数据快递接口维护或停用中，可暂时切换到快递100", ""},
    {"courier_carrier_unsupported", "当前服务商不支持该快递公司，可切换到快递100", ""},
    {"courier_provider_retry_later", "聚合数据这次没查成，请稍后重试", ""},
    {"courier_storage_read_failed", "快递跟踪记录暂时无法读取，请稍后重试", ""},
    {"courier_storage_unavailable", "快递跟踪记录暂时无法保存，请稍后重试", ""},
    {"courier_record_refresh_unavailable", "关联案件的会话请提供快递公司和完整单号重新查询", ""},
    {"courier_service_unavailable", "快递服务暂时不可用，请稍后重试", ""},
};

// The flag chooses the wording only where the row has one; elsewhere the common message is used,
// so passing it is harmless.
CourierCommandError error_of(std::string_view code, bool juhe = false) {
    for (const auto& r : kRows)
        if (r.code == code)
            return {std::string(r.code), std::string(juhe && !r.juhe_message.empty() ? r.juhe_message : r.message)};
    // This call ends because "courier_service_unavailable" has its own row. Removing that row
    // would make the function call itself without end.
    return error_of("courier_service_unavailable");
}

// Raw text on the left, public code on the right, compared as a whole. Several storage failures
// share one public code: a corrupt track and a failed read both become
// "courier_storage_read_failed".
constexpr std::pair<std::string_view, std::string_view> kExact[] = {
    {"courier_not_found", "courier_not_found"},
    {"运单号不能为空", "courier_input_invalid"},
    {"courier_input_invalid", "courier_input_invalid"},
    {"courier_phone_mismatch", "courier_phone_mismatch"},
    {"courier_input_rejected", "courier_input_rejected"},
    {"courier_quota_exhausted", "courier_quota_exhausted"},
    {"courier_key_not_entitled", "courier_key_not_entitled"},
    {"courier_record_not_found", "courier_record_not_found"},
    {"courier_provider_suspended", "courier_provider_suspended"},
    {"courier_carrier_unsupported", "courier_carrier_unsupported"},
    {"courier_provider_retry_later", "courier_provider_retry_later"},
    {"courier_record_refresh_unavailable", "courier_record_refresh_unavailable"},
    {"courier_track_corrupt", "courier_storage_read_failed"},
    {"courier_track_read_failed", "courier_storage_read_failed"},
    {"courier_track_store_corrupt", "courier_storage_read_failed"},
    {"courier_track_store_unavailable", "courier_storage_read_failed"},
    {"courier_track_store_read_failed", "courier_storage_read_failed"},
    {"courier_track_store_write_failed", "courier_storage_unavailable"},
};

// Two failures told by words anywhere in the text: a missing credential (its
// code with the colon, or the sentence of a key the settings lack) and a
// track file that could not be kept (the file layer's sentences, which carry
// no code).
constexpr std::string_view kMissingCredentialWords[] = {"credential_missing:", "尚未配置"};
constexpr std::string_view kStorageFailureWords[] = {"找不到数据目录", "序列化失败", "写入失败"};

// N is deduced from the array, so a word added to a list is searched without a count to update.
template <size_t N>
bool holds_any(std::string_view text, const std::string_view (&words)[N]) {
    for (std::string_view w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

bool names_missing_credential(std::string_view t) { return holds_any(t, kMissingCredentialWords); }
bool names_storage_failure(std::string_view t) { return holds_any(t, kStorageFailureWords); }

}  // namespace

core::Json CourierCommandError::to_json() const {
    core::Json j = core::Json::object();
    j["reasonCode"] = reason_code;
    j["message"] = message;
    return j;
}

// The first match wins. For example, "credential_not_ready:juhe" holds no missing-credential word,
// matches the prefix, and gives "courier_credential_rejected" with the juhe wording.
CourierCommandError map_courier_error(std::string_view t) {
    // Looked for anywhere in the text, since the provider's name may follow the prefix.
    const bool juhe = t.find("juhe") != std::string_view::npos;
    // Comes first because it searches the whole text and so also catches a missing credential
    // wrapped in other words.
    if (names_missing_credential(t)) return error_of("courier_credential_missing", juhe);
    if (t.starts_with("credential_not_ready:") || t.starts_with("credential_activation_rejected:"))
        return error_of("courier_credential_rejected", juhe);
    if (t.starts_with("credential_activation_inconclusive:")) return error_of("courier_credential_unavailable", juhe);
    // These need the exact text; a known code with details added falls through to the checks
    // below.
    for (const auto& [text, code] : kExact)
        if (t == text) return error_of(code);
    if (t == "credential_activation_writeback_failed") return error_of("courier_credential_unavailable", juhe);
    if (names_storage_failure(t)) return error_of("courier_storage_unavailable");
    return error_of("courier_service_unavailable");
}

// Tells failures that would hit every further parcel, such as a bad credential or a spent quota,
// from those of a single parcel, such as "courier_not_found". It needs the raw text: once mapped,
// a credential error begins with "courier_" and would no longer be recognized.
bool is_batch_fatal_courier_error(std::string_view t) {
    return (t.size() >= 11 && t.starts_with("credential_")) || t == "courier_quota_exhausted" ||
           t == "courier_key_not_entitled" || t == "courier_provider_suspended";
}

}  // namespace qm::express
