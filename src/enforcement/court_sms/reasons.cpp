/*
 * Looks up the code, message and retry flag of a failure reason in one constant table. The three
 * accessors share text_of, which uses the enum value as the row index.
 */
#include "enforcement/court_sms/reasons.h"

namespace qm::court_sms {
namespace {

struct ReasonText {
    std::string_view code;
    std::string_view message;
    bool retryable;
};

// Row order is the enum order: unsupported_message is 0 and reads the first row,
// destination_conflict is 18 and reads the last. A new enumerator needs its row at the same
// position, or the later reasons answer with a neighbour's text.
constexpr ReasonText kReasons[] = {
    {"unsupported_message", "未识别到受支持的一张网送达链接", false},
    {"verification_required", "法院送达要先输入验证码才能取文书", true},
    {"invalid_list_response", "法院文书清单响应无效", false},
    {"fixed_endpoint_violation", "法院文书清单端点不受信任", false},
    {"unsafe_network_target", "法院文书网络目标未通过安全校验", false},
    {"too_many_redirects", "法院文书下载重定向次数过多", false},
    {"transport_unavailable", "法院文书网络请求失败", true},
    {"request_timed_out", "法院文书网络请求超时", true},
    {"http_status", "法院文书服务返回失败状态", true},
    {"missing_download_url", "法院文书缺少下载地址", false},
    {"invalid_pdf_content_type", "法院文书响应不是 PDF 类型", false},
    {"invalid_pdf_magic", "法院文书内容不是有效 PDF", false},
    {"document_too_large", "法院文书超过单文件大小限制", false},
    {"batch_too_large", "法院文书批次超过大小限制", false},
    {"too_many_documents", "法院送达文书数量超过批次限制", false},
    {"unsafe_file_name", "法院文书文件名不安全", false},
    {"unsafe_destination", "目标文件夹未通过安全校验", false},
    {"io_failure", "法院文书写入失败", false},
    {"destination_conflict", "目标文件与文书身份冲突", false},
};

// There is no range check, so r must be a declared enumerator.
const ReasonText& text_of(CourtDeliveryReason r) { return kReasons[static_cast<std::size_t>(r)]; }

}  // namespace

std::string_view reason_code(CourtDeliveryReason r) { return text_of(r).code; }
std::string_view reason_message(CourtDeliveryReason r) { return text_of(r).message; }
bool reason_retryable(CourtDeliveryReason r) { return text_of(r).retryable; }

}  // namespace qm::court_sms
