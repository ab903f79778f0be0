// Court SMS recognition: the court, the case number and the e-delivery link
// of a pasted court SMS, and the delivery reference that names one delivery
// everywhere else. Pure and infallible: what is not found stays absent, and
// nothing here touches the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::court_sms {

// The platform host whose links are recognised when the settings name none.
inline constexpr std::string_view kDefaultPlatformHost = "zxfw.court.gov.cn";

// The three parameters of a delivery link, each non-empty ASCII letters and digits.
struct ZxfwLink {
    std::string sdbh;
    std::string qdbh;
    std::string sdsin;
    bool operator==(const ZxfwLink&) const = default;
};

struct ParsedCourtSms {
    std::optional<std::string> court;
    std::optional<std::string> case_no;
    std::optional<ZxfwLink> link;  // only when the host and all three parameters were found
};

// The text is taken as pasted (no trimming, no length limit of its own).
ParsedCourtSms parse_court_sms(std::string_view sms, std::string_view platform_host = kDefaultPlatformHost);

// 64 lower-case hex digits: SHA-256 of "court-delivery" NUL qdbh NUL sdbh.
// `sdsin` is left out, so a re-sent SMS of the same delivery keeps its reference.
std::string delivery_ref_for(const ZxfwLink& link);

// The note a listing answers with when the SMS carries no supported link.
inline constexpr std::string_view kNoLinkNote = "没识别到人民法院在线服务一张网送达链接，目前仅支持一张网。";

}  // namespace qm::court_sms
