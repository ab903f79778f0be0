/*
 * Searches a pasted SMS for the court, the case number and the link parameters, and hashes a link
 * into its delivery reference. Each pattern is compiled once, on first use.
 */
#include "enforcement/court_sms/recognition.h"

#include "foundation/core/hash.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::court_sms {
namespace {

const core::Regex& court_pattern() {
    // 法院 must stand right before the closing bracket, so 【某某人民法院执行局】 gives no court.
    static const core::Regex r = core::Regex::must("【([^【】]*?法院)】", "court name");
    return r;
}

const core::Regex& case_number_pattern() {
    static const core::Regex r = core::Regex::must(
        "[（(]\\s*\\d{4}\\s*[）)]\\s*[一-龥]{1,3}\\s*\\d{2,6}\\s*[一-龥]{1,4}\\s*\\d+\\s*号", "case number");
    return r;
}

const core::Regex& parameter_pattern(int which) {
    static const core::Regex rs[] = {
        core::Regex::must("sdbh=([0-9a-zA-Z]+)", "sdbh"),
        core::Regex::must("qdbh=([0-9a-zA-Z]+)", "qdbh"),
        core::Regex::must("sdsin=([0-9a-zA-Z]+)", "sdsin"),
    };
    return rs[which];
}

}  // namespace

ParsedCourtSms parse_court_sms(std::string_view sms, std::string_view platform_host) {
    ParsedCourtSms out;
    if (auto m = court_pattern().find(sms)) out.court = std::string(m->str(1));
    if (auto m = case_number_pattern().find(sms)) out.case_no = std::string(core::trim_unicode_whitespace(m->str(0)));
    // An empty host would be found in every text, hence the first test. Court and case number are
    // already set and survive this return.
    if (platform_host.empty() || sms.find(platform_host) == std::string_view::npos) return out;
    std::string values[3];
    for (int i = 0; i < 3; ++i) {
        // Each search starts at the beginning of the SMS, so parameter order is free.
        auto m = parameter_pattern(i).find(sms);
        if (!m) return out;
        values[i] = std::string(m->str(1));
    }
    out.link = ZxfwLink{std::move(values[0]), std::move(values[1]), std::move(values[2])};
    return out;
}

std::string delivery_ref_for(const ZxfwLink& link) {
    std::string identity = "court-delivery";
    // The NULs keep the pairs "ab", "c" and "a", "bc" from hashing alike.
    identity.push_back('\0');
    identity += link.qdbh;
    identity.push_back('\0');
    identity += link.sdbh;
    return core::sha256_hex(identity);
}

}  // namespace qm::court_sms
