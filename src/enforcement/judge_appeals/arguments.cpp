// The arguments of trace_judge_appeals as the agent sends them, checked in a
// fixed order so that the first fault is the one reported.
#include <fmt/format.h>

#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "enforcement/judge_appeals/judge_appeals.h"

namespace qm::judge_appeals {
namespace {

// Optional fields keep "not given" apart from a given value, so that the checks below can choose
// the defaults: years becomes 5 and same_court_peers becomes true when absent.
struct RawArgs {
    std::string judge_name, trial_court, cause;
    std::optional<std::string> appellate_court;
    std::optional<std::uint32_t> years;
    std::string mode;
    std::optional<std::uint32_t> budget_credits;
    std::optional<std::string> role, focus;
    std::optional<bool> same_court_peers;
};

}  // namespace
}  // namespace qm::judge_appeals

// The specialization has to stand outside qm::judge_appeals and before the first use of
// decode_json<RawArgs>, which is why the namespace is closed and opened again around it.
template <>
struct qm::core::JsonRecord<qm::judge_appeals::RawArgs> {
    using R = qm::judge_appeals::RawArgs;
    static constexpr std::string_view name = "RawArgs";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::judge_name>("judge_name"),
        json_field<&R::trial_court>("trial_court"),
        json_field<&R::cause>("cause"),
        json_field<&R::appellate_court>("appellate_court"),
        json_field<&R::years>("years"),
        json_field<&R::mode>("mode"),
        json_field<&R::budget_credits>("budget_credits"),
        json_field<&R::role>("role"),
        json_field<&R::focus>("focus"),
        json_field<&R::same_court_peers>("same_court_peers"),
    };
};

namespace qm::judge_appeals {
namespace {

// Names that go into the job and the service's queries: one short line.
std::expected<std::string, std::string> checked_text(std::string_view name, std::string_view value) {
    // Trimming comes first, so surrounding whitespace neither counts towards the length nor
    // reaches the returned text.
    std::string t = core::trim_copy(value);
    if (t.empty()) return std::unexpected(fmt::format("{} 不能为空", name));
    bool control = false;
    std::size_t count = 0;
    // Walks the UTF-8 text by code point, since the limit is in characters: 60 Chinese characters
    // pass although they take 180 bytes. The lead byte gives the length n and the top bits; for 张
    // (E5 BC A0) n is 3, c starts at 5 and ends as U+5F20.
    for (std::size_t i = 0; i < t.size();) {
        char32_t c = 0;
        const auto b = static_cast<unsigned char>(t[i]);
        std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        // The bound on i + k keeps a sequence cut off at the end of the text from being read past
        // it.
        for (std::size_t k = 1; k < n && i + k < t.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
        // The range 0x7F to 0x9F must be tested on the decoded value, because bytes 0x80 to 0x9F
        // also occur as continuation bytes of ordinary characters.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) control = true;
        ++count;
        i += n;
    }
    if (count > 60 || control) return std::unexpected(fmt::format("{} 过长或含控制字符", name));
    return t;
}

std::expected<std::string, std::string> checked_court(std::string_view name, std::string_view value) {
    auto t = checked_text(name, value);
    if (!t) return t;
    // A short form such as 某某中院 does not contain 法院 and is refused here.
    if (t->find("法院") == std::string::npos)
        return std::unexpected(fmt::format("{} 请给法院全称（如「某某县人民法院」），不要用简称", name));
    return t;
}

// Absent and whitespace-only count alike, so an empty role, focus or appellate_court leaves the
// default instead of failing.
bool blank(const std::optional<std::string>& v) { return !v || core::is_blank(*v); }

}  // namespace

// Returns at the first fault, so the order of the blocks decides the message: a bad mode together
// with an empty judge_name reports the mode.
std::expected<JudgeTraceArgs, std::string> check_judge_trace_arguments(const Json& arguments) {
    auto raw = core::decode_json<RawArgs>(arguments);
    if (!raw) return std::unexpected(raw.error().message);
    JudgeTraceArgs out;

    const std::string mode = core::trim_copy(raw->mode);
    if (mode != "estimate" && mode != "run")
        return std::unexpected(fmt::format("mode 只能是 estimate 或 run，收到「{}」", mode));
    out.is_run = mode == "run";

    if (!blank(raw->role)) {
        const std::string role = core::trim_copy(*raw->role);
        if (role != "trial_judge" && role != "appellate_judge")
            return std::unexpected(fmt::format("role 只能是 trial_judge 或 appellate_judge，收到「{}」", role));
        out.role_appellate = role == "appellate_judge";
    }
    if (!blank(raw->focus)) {
        const std::string focus = core::trim_copy(*raw->focus);
        if (focus != "reversals_only" && focus != "full")
            return std::unexpected(fmt::format("focus 只能是 reversals_only 或 full，收到「{}」", focus));
        out.focus_full = focus == "full";
    }
    // Only an absent value becomes 5; an explicit 0 is refused by the range check.
    out.years = raw->years.value_or(5);
    if (out.years < 1 || out.years > 10) return std::unexpected(std::string("years 需在 1 到 10 之间"));

    if (!blank(raw->appellate_court)) {
        auto court = checked_court("appellate_court", *raw->appellate_court);
        if (!court) return std::unexpected(court.error());
        out.appellate_court = *court;
    }
    // Needs both role and court settled above. A trial judge may go without the court, because the
    // estimate can infer it.
    if (out.role_appellate && !out.appellate_court)
        return std::unexpected(std::string("查二审法官需要 appellate_court（二审法院全称，本案二审材料里有）"));

    // In estimate mode a given budget_credits is neither checked nor kept; out.budget stays empty
    // and the job falls back to kEstimateFuseCredits.
    if (out.is_run) {
        if (!raw->budget_credits)
            return std::unexpected(std::string(
                "mode=run 必须带 budget_credits（律师确认的积分上限）；先用 estimate 估算并请律师确认"));
        if (*raw->budget_credits < 5 || *raw->budget_credits > 5000)
            return std::unexpected(std::string("budget_credits 需在 5 到 5000 之间"));
        out.budget = *raw->budget_credits;
    }

    auto judge = checked_text("judge_name", raw->judge_name);
    if (!judge) return std::unexpected(judge.error());
    auto trial = checked_court("trial_court", raw->trial_court);
    if (!trial) return std::unexpected(trial.error());
    auto cause = checked_text("cause", raw->cause);
    if (!cause) return std::unexpected(cause.error());
    out.judge_name = std::move(*judge);
    out.trial_court = std::move(*trial);
    out.cause = std::move(*cause);
    out.same_court_peers = raw->same_court_peers.value_or(true);
    return out;
}

}  // namespace qm::judge_appeals
