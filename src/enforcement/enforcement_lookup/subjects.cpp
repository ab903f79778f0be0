/*
 * Decides which people a lookup may query and fills gaps in the rows that come back.
 * resolve_lookup_subjects drives the first half: for each entry it picks a kind and credential,
 * may borrow kind, name and credentials from a matching candidate, then grades the outcome as
 * usable, id_required or id_ambiguous. Validity rests on check-character arithmetic over trimmed
 * text. engine_person_item turns a subject into JSON, and backfill_row_courts works on the result
 * pages. No mutable state is kept between calls.
 */
#include "enforcement/enforcement_lookup/subjects.h"

#include <set>
#include <unordered_map>

#include "foundation/core/trimmed_text.h"
#include "foundation/core/utf8.h"

namespace qm::enforcement_lookup {

namespace {

// A plain range test does not depend on the locale and is defined for negative char values, which
// std::isdigit is not.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Length and digits must be checked by the caller first: nothing is tested here, and a letter
// would simply add its distance from '0'.
int number_at(std::string_view s, size_t from, size_t count) {
    int v = 0;
    for (size_t i = from; i < from + count; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

bool credit_code_check_passes(std::string_view code) {
    static constexpr std::string_view alphabet = "0123456789ABCDEFGHJKLMNPQRTUWXY";
    static constexpr int weights[] = {1, 3, 9, 27, 19, 26, 16, 17, 20, 29, 25, 13, 8, 24, 10, 30, 28};
    if (code.size() != 18) return false;
    int sum = 0;
    for (size_t i = 0; i < 17; ++i) {
        const auto v = alphabet.find(code[i]);
        if (v == std::string_view::npos) return false;
        sum += static_cast<int>(v) * weights[i];
    }
    // For 91440300708461136T the sum is 966, 966 % 31 is 5, and 31 - 5 gives index 26, which is T.
    // The outer % 31 serves remainder 0, where 31 would be one past the end of the alphabet.
    return code[17] == alphabet[static_cast<size_t>((31 - sum % 31) % 31)];
}

std::string without_whitespace(std::string_view text) {
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        // Whitespace may take several bytes, as U+3000 does, so the text is walked by decoded
        // character and kept characters are copied with their original bytes.
        const core::Utf8Step step = core::decode_utf8_at(text, pos);
        if (!core::is_unicode_whitespace(step.scalar)) out.append(text.substr(pos, step.length));
        pos += step.length;
    }
    return out;
}

// Full Unicode upper-casing is only needed for the code check, whose
// alphabet is ASCII: any non-ASCII letter fails it either way.
}  // namespace

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    // The bytes of multi-byte UTF-8 characters lie outside a to z, so Chinese text passes through
    // intact.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool is_valid_resident_id_number(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    if (t.size() != 18) return false;
    // Must come before number_at and the weighted sum, which both subtract '0' without testing.
    // The last character is left out because it may be X.
    for (size_t i = 0; i < 17; ++i)
        if (!is_ascii_digit(t[i])) return false;
    if (t[0] < '1' || t[0] > '8') return false;
    // 11010519491231002X reads as 1949, 12 and 31.
    const int year = number_at(t, 6, 4), month = number_at(t, 10, 2), day = number_at(t, 12, 2);
    // Each part is tested alone, so day 31 passes in every month.
    if (year < 1900 || year > 2100 || month < 1 || month > 12 || day < 1 || day > 31) return false;
    static constexpr int weights[] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
    static constexpr std::string_view checks = "10X98765432";
    int sum = 0;
    for (size_t i = 0; i < 17; ++i) sum += (t[i] - '0') * weights[i];
    const char last = t[17] == 'x' ? 'X' : t[17];
    // 11010519491231002X sums to 167, and 167 % 11 is 2, which selects X. The remainders 0 to 10
    // cover the eleven entries exactly.
    return last == checks[static_cast<size_t>(sum % 11)];
}

bool is_valid_unified_social_credit_code(std::string_view text) {
    return credit_code_check_passes(ascii_upper(core::trim_unicode_whitespace(text)));
}

bool is_valid_lookup_credential(bool is_enterprise, std::string_view text) {
    if (!is_enterprise) return is_valid_resident_id_number(text);
    const std::string t = ascii_upper(core::trim_unicode_whitespace(text));
    if (t.size() != 18) return false;
    // Eighteen zeros satisfy the weighted sum, since a sum of 0 asks for check character 0. The
    // length test above is what makes t[0] readable.
    if (t.find_first_not_of(t[0]) == std::string::npos) return false;
    for (size_t i = 2; i < 8; ++i)
        if (!is_ascii_digit(t[i])) return false;
    if (t[2] == '0') return false;
    // The same 18 characters can satisfy both check rules; the resident reading then wins and the
    // enterprise query is refused.
    return is_valid_unified_social_credit_code(t) && !is_valid_resident_id_number(t);
}

std::string mask_id_number(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    // Counts characters, not bytes, so a cut never falls inside a multi-byte character.
    const size_t count = core::count_scalars(t);
    // Returning here also keeps the unsigned count - 10 and count - 4 below from wrapping around.
    if (count <= 10) return std::string(count, '*');
    const size_t head = core::byte_offset_of_scalar(t, 6);
    const size_t tail = core::byte_offset_of_scalar(t, count - 4);
    return std::string(t.substr(0, head)) + std::string(count - 10, '*') + std::string(t.substr(tail));
}

std::string_view lookup_subject_status_word(LookupSubjectStatus status) {
    switch (status) {
        case LookupSubjectStatus::usable: return "queried";
        case LookupSubjectStatus::id_required: return "id_required";
        case LookupSubjectStatus::id_ambiguous: return "id_ambiguous";
    }
    // Reached only by a value outside the enumerators.
    return "id_required";
}

namespace {
// Upper-casing before insertion merges spellings that differ only in case, so the set's size
// counts distinct credentials. Invalid ones are dropped silently.
std::set<std::string> distinct_valid(bool is_enterprise, const std::vector<std::string>& credentials) {
    std::set<std::string> valid;
    for (const std::string& c : credentials) {
        std::string t = ascii_upper(core::trim_unicode_whitespace(c));
        if (is_valid_lookup_credential(is_enterprise, t)) valid.insert(std::move(t));
    }
    return valid;
}
}  // namespace

LookupSubjectStatus lookup_credential_status(bool is_enterprise, const std::optional<std::string>& given,
                                             const std::vector<std::string>& candidate_credentials) {
    // A given credential decides alone: if it is invalid, the candidates are not tried in its
    // place. A blank one counts as not given.
    if (given && !core::is_blank(*given))
        return is_valid_lookup_credential(is_enterprise, *given) ? LookupSubjectStatus::usable
                                                                 : LookupSubjectStatus::id_required;
    const size_t n = distinct_valid(is_enterprise, candidate_credentials).size();
    if (n == 0) return LookupSubjectStatus::id_required;
    return n == 1 ? LookupSubjectStatus::usable : LookupSubjectStatus::id_ambiguous;
}

std::string normalize_enterprise_name(std::string_view name) {
    // Whitespace goes first, because a space inside the ending would hide it from ends_with.
    std::string s = without_whitespace(name);
    static constexpr std::string_view kLong = "有限责任公司";
    if (s.ends_with(kLong)) s = s.substr(0, s.size() - kLong.size()) + "有限公司";
    return ascii_upper(s);
}

std::string lookup_person_key(bool is_enterprise, std::string_view name) {
    return is_enterprise ? normalize_enterprise_name(name) : std::string(core::trim_unicode_whitespace(name));
}

bool candidate_name_matches(const LookupCandidate& candidate, std::string_view name) {
    // Names of persons are compared byte for byte with no trimming, so the caller passes a trimmed
    // name.
    if (!candidate.is_enterprise) return candidate.name == name;
    return normalize_enterprise_name(candidate.name) == normalize_enterprise_name(name);
}

std::expected<CredentialChoice, std::string> choose_lookup_credential(const EnforcementLookupPerson& person) {
    const auto kind = core::trimmed_or_none(person.subject_kind);
    const auto id_card = core::trimmed_or_none(person.id_card);
    const auto org_code = core::trimmed_or_none(person.org_code);
    if (!kind) {
        // Without a stated kind an id card outranks an org code. Only a lone org code makes an
        // enterprise; with neither, the person is natural and has no credential.
        if (id_card || !org_code) return CredentialChoice{false, id_card};
        return CredentialChoice{true, org_code};
    }
    // A stated kind reads its own field only: an enterprise with just an id card ends up without a
    // credential.
    if (*kind == "enterprise") return CredentialChoice{true, org_code};
    if (*kind == "natural_person") return CredentialChoice{false, id_card};
    return std::unexpected("people[].subjectKind 只支持 natural_person / enterprise，收到：" + *kind);
}

std::expected<std::vector<LookupSubject>, std::string> resolve_lookup_subjects(
    const std::vector<EnforcementLookupPerson>& people, const std::vector<LookupCandidate>& candidates) {
    std::vector<LookupSubject> out;
    for (size_t i = 0; i < people.size(); ++i) {
        const EnforcementLookupPerson& p = people[i];
        std::string name(core::trim_unicode_whitespace(p.name));
        if (name.empty()) return std::unexpected(std::string("people[].name 不能为空"));
        auto choice = choose_lookup_credential(p);
        if (!choice) return std::unexpected(choice.error());
        bool is_enterprise = choice->is_enterprise;
        std::optional<std::string> given;
        if (choice->credential) given = ascii_upper(*choice->credential);
        // A bare name takes its kind from the case when exactly one party matches.
        if (!core::trimmed_or_none(p.subject_kind) && !core::trimmed_or_none(p.id_card) && !core::trimmed_or_none(p.org_code)) {
            const LookupCandidate* only = nullptr;
            size_t matches = 0;
            for (const LookupCandidate& c : candidates)
                if (candidate_name_matches(c, name)) {
                    ++matches;
                    only = &c;
                }
            // No match or several keep the natural-person default from choose_lookup_credential.
            if (matches == 1) is_enterprise = only->is_enterprise;
        }
        std::vector<std::string> from_case;
        // Candidates are consulted only when the entry brought no credential, so a given one is
        // never mixed with theirs.
        if (!given && !candidates.empty()) {
            for (const LookupCandidate& c : candidates)
                if (c.is_enterprise == is_enterprise && candidate_name_matches(c, name)) {
                    // The first match supplies everything. Credentials of a later namesake are not
                    // added, so they cannot make the result ambiguous.
                    from_case = c.credentials;
                    name = c.name;
                    break;
                }
        }
        const LookupSubjectStatus status = lookup_credential_status(is_enterprise, given, from_case);
        std::optional<std::string> credential;
        // With nothing given, usable means distinct_valid found exactly one entry, so begin() can
        // be dereferenced.
        if (status == LookupSubjectStatus::usable)
            credential = given ? *given : *distinct_valid(is_enterprise, from_case).begin();
        out.push_back(LookupSubject{"p" + std::to_string(i + 1), std::move(name), std::move(credential), is_enterprise,
                                    status});
    }
    return out;
}

Json engine_person_item(const LookupSubject& subject) {
    Json item = Json::object();
    item["ref"] = subject.ref;
    item["name"] = subject.name;
    item["subjectKind"] = subject.is_enterprise ? "enterprise" : "natural_person";
    item["credential"] = subject.credential.value_or("");
    return item;
}

void backfill_row_courts(std::vector<LookupPageResult>& pages) {
    // The map is completed before any row is changed, which lets an early page take a court from a
    // later one. try_emplace keeps the first court seen for a number.
    std::unordered_map<std::string, std::string> courts;
    for (const LookupPageResult& page : pages)
        for (const LookupRow& row : page.rows)
            if (row.case_no && row.court) courts.try_emplace(without_whitespace(*row.case_no), *row.court);
    for (LookupPageResult& page : pages)
        for (LookupRow& row : page.rows)
            if (row.case_no && !row.court) {
                const auto it = courts.find(without_whitespace(*row.case_no));
                if (it != courts.end()) row.court = it->second;
            }
}

std::string_view lookup_status_label(std::string_view code) {
    if (code == "ok") return "已取到结果";
    if (code == "blocked") return "被网站拦截";
    if (code == "site-error") return "网站返回异常";
    if (code == "page-timeout") return "页面超时";
    if (code == "verification-timeout") return "等待人工完成验证超时";
    if (code == "captcha-fail") return "验证码环节未通过";
    if (code == "not-run") return "本次未执行到该页";
    if (code == "cancelled") return "用户已取消，未查询";
    if (code == "browser_missing") return "本机没有可用的 Chrome / Edge";
    // Unknown codes end here. The comparison is exact, so the hyphen in not-run and the underscore
    // in browser_missing both matter.
    return "未取到结果";
}

std::string_view lookup_category_label(std::string_view code) {
    if (code == "shixin") return "失信";
    if (code == "xgl") return "限高";
    if (code == "zhcx") return "执行案件";
    return "其他";
}

}  // namespace qm::enforcement_lookup
