// The judgments one lawyer acted in, as the legal-data service lists them.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "enforcement/opposing_lawyer/lawyer_power.h"

namespace qm::opposing_lawyer {

namespace {

// Collects the judgments listed for one lawyer by calling a caller-supplied search function and
// turning its JSON replies into records without duplicates. The first query has no dates; when its
// total is above 50, the same query is repeated year by year, newest first, until enough records
// are held, the budget would be passed or a call fails. Records from different replies are merged
// by key, so a row without a key is dropped during parsing. Only a failed first query is returned
// as an error; later trouble becomes a note beside the records already held.
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Compares against the room left above b, since a + b itself would wrap around before it could be
// tested.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
    return a > kMaxU32 - b ? kMaxU32 : a + b;
}

// The whole text must match, so "2024-3-5" passes and "2024-3-5x" fails. The separator "年" selects
// the form with 年, 月 and 日; any other separator stands in both gaps.
std::optional<CivilDate> read_date(std::string_view text, const char* sep) {
    // "YYYY<sep>MM<sep>DD" with one- or two-digit month and day.
    unsigned y = 0, m = 0, d = 0;
    size_t i = 0;
    // Takes at most max digits and leaves the rest for the next literal to reject: in "2024-123-1"
    // the month reads 12, then "3" is not the separator.
    auto digits = [&](unsigned& out, size_t min, size_t max) {
        size_t start = i;
        out = 0;
        while (i < text.size() && i - start < max && text[i] >= '0' && text[i] <= '9') out = out * 10 + (text[i++] - '0');
        return i - start >= min;
    };
    auto literal = [&](std::string_view s) {
        if (text.substr(i, s.size()) != s) return false;
        i += s.size();
        return true;
    };
    const std::string_view s(sep);
    if (s == "年") {
        if (!digits(y, 4, 4) || !literal("年") || !digits(m, 1, 2) || !literal("月") || !digits(d, 1, 2) ||
            !literal("日") || i != text.size())
            return std::nullopt;
    } else if (!digits(y, 4, 4) || !literal(s) || !digits(m, 1, 2) || !literal(s) || !digits(d, 1, 2) ||
               i != text.size()) {
        return std::nullopt;
    }
    const CivilDate date{std::chrono::year(static_cast<int>(y)), std::chrono::month(m), std::chrono::day(d)};
    // Digits alone can still name a day that does not exist, such as 2023-02-29.
    if (!date.ok()) return std::nullopt;
    return date;
}

}  // namespace

std::optional<CivilDate> parse_record_date(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string_view text = core::trim_unicode_whitespace(value.get_ref<const std::string&>());
    // Ten characters are a full YYYY-MM-DD, so "2024-03-05 10:00:00" loses its time. The 年 form is
    // read from the uncut text because 2024年03月05日 already has eleven.
    const std::string_view head = core::prefix_scalars(text, 10);
    if (auto d = read_date(head, "-")) return d;
    if (auto d = read_date(head, "/")) return d;
    return read_date(text, "年");
}

std::optional<LawyerCaseRecord> parse_lawyer_case_record(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    LawyerCaseRecord r;
    r.key = core::json_trimmed_text_member(element, "id").value_or("");
    // The key is what dedupe_lawyer_records compares, so "ah" stands in for a missing or blank
    // "id", and a row with neither is refused.
    if (r.key.empty()) r.key = core::json_trimmed_text_member(element, "ah").value_or("");
    if (r.key.empty()) return std::nullopt;
    r.spcx = core::json_trimmed_text_member(element, "spcx").value_or("");
    // Accepts one string or an array of strings. Array order is kept because last_cause_of_record
    // reads from the back.
    if (auto it = element.find("ay"); it != element.end()) {
        if (it->is_string()) {
            std::string t(core::trim_unicode_whitespace(it->get_ref<const std::string&>()));
            if (!t.empty()) r.ay.push_back(std::move(t));
        } else if (it->is_array()) {
            for (const Json& e : *it) {
                if (!e.is_string()) continue;
                std::string t(core::trim_unicode_whitespace(e.get_ref<const std::string&>()));
                if (!t.empty()) r.ay.push_back(std::move(t));
            }
        }
    }
    r.jbdw = core::json_trimmed_text_member(element, "jbdw").value_or("");
    r.xzqh_c = core::json_trimmed_text_member(element, "xzqh_c").value_or("");
    r.jafs = core::json_trimmed_text_member(element, "jafs").value_or("");
    if (auto it = element.find("cprq"); it != element.end()) r.cprq = parse_record_date(*it);
    return r;
}

ResponseRecords lawyer_records_from_response(const Json& response) {
    ResponseRecords out;
    if (const Json* rows = judge_appeals::judgment_list_rows(response))
        for (const Json& row : *rows)
            if (auto r = parse_lawyer_case_record(row)) out.records.push_back(std::move(*r));
    // The total is taken apart from the rows, so it can exceed the number of records parsed.
    out.total = judge_appeals::judgment_list_total(response);
    return out;
}

// The first record with a key wins and the order is kept. The set holds its own copy of the key,
// so moving the record afterwards is harmless.
std::vector<LawyerCaseRecord> dedupe_lawyer_records(std::vector<LawyerCaseRecord> records) {
    std::set<std::string> seen;
    std::vector<LawyerCaseRecord> out;
    out.reserve(records.size());
    for (auto& r : records)
        if (seen.insert(r.key).second) out.push_back(std::move(r));
    return out;
}

Json lawyer_search_request(const LawyerIdentity& identity, std::optional<int> year) {
    Json args = Json::object();
    args["lawyer"] = identity.name;
    // The tests against 50 in search_lawyer_cases rely on this page size; change them together.
    args["top_k"] = 50;
    if (identity.firm) args["lawfirm"] = *identity.firm;
    if (year) {
        args["ja_start"] = fmt::format("{}-01-01", *year);
        args["ja_end"] = fmt::format("{}-12-31", *year);
    }
    return args;
}

std::expected<LawyerCaseSearch, std::string> search_lawyer_cases(const LawyerSearchCall& search,
                                                                 const LawyerIdentity& identity, CivilDate today) {
    LawyerCaseSearch out;
    bool truncated = false;
    auto first = search(lawyer_search_request(identity, std::nullopt));
    if (!first) return std::unexpected(first.error());
    out.credits_used = add_saturating(out.credits_used, first->credits);
    ResponseRecords page = lawyer_records_from_response(first->value);
    out.total = page.total;
    out.records = dedupe_lawyer_records(std::move(page.records));

    if (out.total > 50) {
        const int current = static_cast<int>(today.year());
        // Covers at most 16 years, for example 2024 down to 2009, and stops once the merged
        // records reach the first reply's total.
        for (int year = current; year >= current - 15 && out.records.size() < out.total; --year) {
            // Checked before the call with the expected price; the credits actually reported are
            // added after it.
            if (add_saturating(out.credits_used, kLawyerSearchPrice) > kLawyerSearchBudget) {
                out.notes.push_back("积分用到了 40 的上限，剩下的年份没有再取");
                break;
            }
            auto yearly = search(lawyer_search_request(identity, year));
            if (!yearly) {
                out.notes.push_back("按年份补取时中断：" + yearly.error());
                break;
            }
            out.credits_used = add_saturating(out.credits_used, yearly->credits);
            ResponseRecords more = lawyer_records_from_response(yearly->value);
            if (more.total > 50) truncated = true;
            for (auto& r : more.records) out.records.push_back(std::move(r));
            // Yearly replies can repeat rows of the first page, so duplicates must go before the
            // loop compares the size with the total again.
            out.records = dedupe_lawyer_records(std::move(out.records));
        }
        if (truncated) out.notes.push_back("个别年份超过 50 件，只取了前 50 件");
    }
    if (out.records.size() < out.total)
        out.notes.push_back(fmt::format("元典收录 {} 件，本次取到 {} 件，按已取样本估算", out.total, out.records.size()));
    return out;
}

}  // namespace qm::opposing_lawyer
