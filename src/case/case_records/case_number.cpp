#include "case/case_records/case_number.h"

#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::case_records {

namespace {

// The court's abbreviation is one to four CJK characters of U+4E00..U+9FA5
// other than 年 (U+5E74) and 第 (U+7B2C): "2023年…" and "（2023）第12号" are
// dates and ordinals, not courts. PCRE2 has no class subtraction, so the
// range is written as the three pieces that remain.
#define QM_COURT_CHAR "[\\x{4E00}-\\x{5E73}\\x{5E75}-\\x{7B2B}\\x{7B2D}-\\x{9FA5}]"

constexpr std::string_view kCaseNumberPattern =
    "(?:[（(〔\\[【]\\s*(?:19|20)\\d{2}\\s*[）)〕\\]】]|(?:19|20)\\d{2})"
    "\\s*" QM_COURT_CHAR "{1,4}"
    "\\s*\\d{0,6}"
    "\\s*[民刑行执赔知商财破清申再监督调仲司协认请特保恢][\\x{4E00}-\\x{9FA5}]{0,3}"
    "\\s*\\d{1,7}\\s*号";

#undef QM_COURT_CHAR

constexpr std::string_view kBase64Marker = "base64,";

}  // namespace

const core::Regex& case_number_regex() { return QM_REGEX(kCaseNumberPattern, "case number regex"); }

std::string_view strip_base64_payload(std::string_view text) {
    if (const auto at = text.find(kBase64Marker); at != std::string_view::npos) {
        return text.substr(at + kBase64Marker.size());
    }
    return core::trim_unicode_whitespace(text);
}

}  // namespace qm::case_records
