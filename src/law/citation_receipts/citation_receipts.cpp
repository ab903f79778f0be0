/*
 * Turns the results of legal lookup tools into citation receipts, which tie a label and a target
 * id to a hash of the text that was read. When a tool returns, the registry builds a receipt,
 * checks it against earlier ones for the same target and writes it into the result, with a link if
 * it may be cited. When a turn is complete, the receipts are read back from its tool executions,
 * validated again and filtered for conflicts. A written citation can then be resolved against the
 * law receipts that remain. The builder, the writer and the reader must agree on field names, id
 * prefixes and hash input.
 */
#include "law/citation_receipts/citation_receipts.h"

#include <algorithm>
#include <span>

#include "law/citation_law_identity/law_identity.h"
#include "foundation/core/hash.h"
#include "law/local_kb/validity.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::citation_receipts {

using core::Json;
namespace cli = citation_law_identity;

namespace {

constexpr std::string_view kLawDbTools[] = {"law_db_get_article", "law_db_get_articles"};
constexpr std::string_view kReceiptTools[] = {"law_db_get_article", "law_db_get_articles", "get_law_article",
                                              "get_case_detail", "get_regulation_detail"};

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The colon is allowed because target ids carry a prefix such as case: or lawdb: before the id
// proper.
bool is_id_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
           c == '_';
}

bool is_hex_digit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Punctuation such as 、 (U+3001) lies outside these ranges, so a case number that lists two
// numbers is refused.
bool is_han(char32_t c) {
    return (c >= 0x2E80 && c <= 0x2E99) || (c >= 0x2E9B && c <= 0x2EF3) || (c >= 0x2F00 && c <= 0x2FD5) ||
           c == 0x3005 || c == 0x3007 || (c >= 0x3021 && c <= 0x3029) || (c >= 0x3038 && c <= 0x303B) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x3134F);
}

// A missing key or a value of another type counts as false, so the string "true" does not pass.
bool opt_bool(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<cli::LawArticleIdentity> identity_of_label(std::string_view label) {
    return cli::parse_law_article_citation(label);
}

// The length is the six bytes of the prefix plus 64 hex digits, the form law_db_target_id
// produces.
bool is_law_db_target(std::string_view id) {
    if (!id.starts_with("lawdb:") || id.size() != 6 + 64) return false;
    return std::all_of(id.begin() + 6, id.end(), [](char c) { return is_hex_digit(static_cast<unsigned char>(c)); });
}

// Builds a receipt from a law database answer, and gives none as soon as a needed field is missing
// or unreadable. The finished receipt still has to pass validate_detail_citation.
std::optional<DetailCitation> from_law_db_result(const Json& result) {
    if (!result.is_object() || !opt_bool(result, "found")) return std::nullopt;
    const auto label_text = core::json_text_member(result, "source");
    if (!label_text) return std::nullopt;
    const auto law_source = parse_law_source_label(*label_text);
    if (!law_source) return std::nullopt;
    auto a = result.find("article");
    if (a == result.end() || !a->is_object()) return std::nullopt;
    const Json& article = *a;
    auto law = first_nonblank_string_field(article, {"law_name"});
    if (!law) return std::nullopt;
    const std::string law_name(core::trim_unicode_whitespace(*law));
    // The label and the law identity hold just a number, so an article with a suffix would be
    // cited as the plain article of that number.
    if (auto suffix = core::json_text_member(article, "article_suffix"); suffix && !core::is_blank(*suffix))
        return std::nullopt;
    auto number_text = first_nonblank_string_field(article, {"article_number"});
    if (!number_text) return std::nullopt;
    const auto n = cli::parse_article_number_value(*number_text);
    if (!n || *n == 0) return std::nullopt;
    auto content = first_nonblank_string_field(article, {"content"});
    if (!content) return std::nullopt;
    std::string effective;
    if (auto e = core::json_text_member(article, "effective_date"))
        effective = std::string(core::trim_unicode_whitespace(*e));
    // The article counts as historical unless the answer states outright that it is usable as
    // current authority; a missing or non-boolean flag leaves it historical.
    bool historical = true;
    if (auto u = article.find("usable_as_current_authority"); u != article.end() && u->is_boolean())
        historical = !u->get<bool>();
    const std::string digits = std::to_string(*n);
    DetailCitation receipt;
    receipt.kind = "law";
    receipt.label = "《" + law_name + "》第" + digits + "条";
    // The label must read back as a law citation, since later comparisons work from its parsed
    // identity and not from its text.
    if (!identity_of_label(receipt.label)) return std::nullopt;
    // The effective date goes into the id, so two dated texts of one article get two targets
    // instead of a conflict. The suffix is empty because suffixed articles were refused above.
    receipt.targetId = law_db_target_id(law_name, *n, "", effective);
    receipt.lawName = law_name;
    receipt.article = digits;
    // Count and hash are both taken from the trimmed text, the same form content_hash_hex uses, so
    // outer whitespace does not change either.
    const std::string_view trimmed = core::trim_unicode_whitespace(*content);
    receipt.contentChars = core::count_scalars(trimmed);
    receipt.contentHash = core::sha256_hex(trimmed);
    receipt.lawSource = *law_source;
    receipt.corpusVersion = first_nonblank_string_field(result, {"data_version"});
    receipt.historical = historical;
    if (!validate_detail_citation(receipt)) return std::nullopt;
    return receipt;
}

}  // namespace

// Trims before hashing, so the result can be compared with the contentHash of a receipt.
std::string content_hash_hex(std::string_view text) { return core::sha256_hex(core::trim_unicode_whitespace(text)); }

// The first key that yields text settles the answer, even when that text is blank: with a blank
// ah, a filled case_no is not tried. The value is returned untrimmed, so callers trim it where
// that matters.
std::optional<std::string> first_nonblank_string_field(const Json& value,
                                                       std::initializer_list<std::string_view> keys) {
    if (!value.is_object()) return std::nullopt;
    for (std::string_view key : keys) {
        const std::string* text = core::json_text_member_ptr(value, key);
        if (text == nullptr) continue;
        if (core::is_blank(*text)) return std::nullopt;
        return *text;
    }
    return std::nullopt;
}

bool has_non_id_char(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return !is_id_byte(static_cast<unsigned char>(c)); });
}

// Drops whitespace and turns full-width brackets into ASCII ones, so （2023） 京01民终1号 and
// (2023)京01民终1号 compare equal.
std::string normalize_case_number(std::string_view text) {
    std::string out;
    for (core::Utf8Step s : core::Utf8Scalars(text)) {
        if (core::is_unicode_whitespace(s.scalar)) continue;
        if (s.scalar == U'（') out += '(';
        else if (s.scalar == U'）') out += ')';
        else core::append_utf8(out, s.scalar);
    }
    return out;
}

// Accepts a bracketed four-digit year, a middle part of letters, ASCII digits or Han characters,
// and a final 号. In (2023)京01民终1号 the year fills bytes 1 to 4, the closing bracket is byte 5 and
// the middle is 京01民终1. The 200-byte limit applies after normalizing.
bool is_case_number(std::string_view text) {
    const std::string n = normalize_case_number(text);
    // The length tests come first because the fixed positions are read straight after them.
    if (n.size() > 200 || n.size() < 6 || n[0] != '(' || n[5] != ')') return false;
    for (int i = 1; i <= 4; ++i)
        if (n[i] < '0' || n[i] > '9') return false;
    const std::string_view rest = std::string_view(n).substr(6);
    const std::string_view hao = "号";
    if (!rest.ends_with(hao)) return false;
    const std::string_view middle = rest.substr(0, rest.size() - hao.size());
    if (middle.empty()) return false;
    for (core::Utf8Step s : core::Utf8Scalars(middle)) {
        const char32_t c = s.scalar;
        const bool ascii = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!s.valid || !(ascii || is_han(c))) return false;
    }
    return true;
}

// Takes a path of at most 2048 bytes with no backslash, colon or leading slash, and checks it part
// by part, so a/../b is refused because of its middle part. Empty parts, as in a//b, pass.
bool is_safe_relative_path(std::string_view path) {
    if (path.empty() || path.size() > 2048) return false;
    if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
    if (path.front() == '/') return false;
    size_t start = 0;
    // The bound includes path.size() so that a trailing slash yields one last empty part; the step
    // past the end then stops the loop.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part.front() == '.') return false;  // ., .. and hidden names
        start = end + 1;
    }
    return true;
}

// Compares parsed identities, not text, so a label with 第五百八十五条 agrees with an article field of
// 585. Two unreadable sides do not count as a match.
bool receipt_law_matches_label(const DetailCitation& r) {
    if (!r.lawName || !r.article) return false;
    const auto from_label = identity_of_label(r.label);
    const auto from_fields = identity_of_label("《" + *r.lawName + "》第" + *r.article + "条");
    return from_label && from_fields && *from_label == *from_fields;
}

bool receipt_case_matches_label(const DetailCitation& r) {
    return r.caseNo && is_case_number(*r.caseNo) && normalize_case_number(*r.caseNo) == normalize_case_number(r.label);
}

// The gate for receipts being built and for receipts read back from JSON. It checks the form of
// the id, hash and path, then that the label agrees with the law or case fields; any kind other
// than case or law fails. It cannot tell whether the hash belongs to the text.
bool validate_detail_citation(const DetailCitation& r) {
    if (r.targetId.empty() || r.targetId.size() > 128 || has_non_id_char(r.targetId)) return false;
    if (r.contentChars == 0 || r.contentHash.size() != 64) return false;
    if (!std::all_of(r.contentHash.begin(), r.contentHash.end(),
                     [](char c) { return is_hex_digit(static_cast<unsigned char>(c)); }))
        return false;
    if (r.label.size() > 2048) return false;
    if (r.localPath && !is_safe_relative_path(*r.localPath)) return false;
    if (r.kind == "case") return receipt_case_matches_label(r);
    if (r.kind == "law") return receipt_law_matches_label(r);
    return false;
}

// Meant for two receipts with the same target id, which it does not compare itself. A changed text
// hash or historical flag makes them differ, while a new corpusVersion or another spelling of the
// label does not.
bool same_detail_citation(const DetailCitation& a, const DetailCitation& b) {
    if (a.kind != b.kind || a.contentHash != b.contentHash || a.historical != b.historical) return false;
    if (a.kind == "case") {
        if (!a.caseNo && !b.caseNo) return true;
        return a.caseNo && b.caseNo && normalize_case_number(*a.caseNo) == normalize_case_number(*b.caseNo);
    }
    if (a.kind == "law") return identity_of_label(a.label) == identity_of_label(b.label);
    return false;
}

// Optional fields are left out when unset, so the reader gets them back as unset. The key names
// have to stay in step with read_detail_citation_json.
Json write_detail_citation_json(const DetailCitation& r) {
    Json out = Json::object();
    out["kind"] = r.kind;
    out["targetId"] = r.targetId;
    out["label"] = r.label;
    if (r.lawName) out["lawName"] = *r.lawName;
    if (r.article) out["article"] = *r.article;
    if (r.caseNo) out["caseNo"] = *r.caseNo;
    out["contentChars"] = r.contentChars;
    out["contentHash"] = r.contentHash;
    if (r.localPath) out["localPath"] = *r.localPath;
    if (r.sourceId) out["sourceId"] = *r.sourceId;
    out["historical"] = r.historical;
    out["issued"] = r.issued;
    if (r.lawSource) out["lawSource"] = *r.lawSource;
    if (r.corpusVersion) out["corpusVersion"] = *r.corpusVersion;
    return out;
}

// Checks presence and types only, so callers must still run validate_detail_citation. A negative
// or fractional contentChars is refused, and missing flags read as false.
std::optional<DetailCitation> read_detail_citation_json(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    DetailCitation r;
    auto kind = core::json_text_member(v, "kind"), target = core::json_text_member(v, "targetId"),
         label = core::json_text_member(v, "label"), hash = core::json_text_member(v, "contentHash");
    auto chars = v.find("contentChars");
    if (!kind || !target || !label || !hash || chars == v.end() || !chars->is_number_unsigned()) return std::nullopt;
    r.kind = *kind;
    r.targetId = *target;
    r.label = *label;
    r.contentHash = *hash;
    r.contentChars = chars->get<std::size_t>();
    r.lawName = core::json_text_member(v, "lawName");
    r.article = core::json_text_member(v, "article");
    r.caseNo = core::json_text_member(v, "caseNo");
    r.localPath = core::json_text_member(v, "localPath");
    r.sourceId = core::json_text_member(v, "sourceId");
    r.lawSource = core::json_text_member(v, "lawSource");
    r.corpusVersion = core::json_text_member(v, "corpusVersion");
    r.historical = opt_bool(v, "historical");
    r.issued = opt_bool(v, "issued");
    return r;
}

// The line breaks keep neighbouring fields apart: article 1 with suffix 2 and article 12 without
// one would otherwise join to the same text. Any change to the order or separators gives the same
// article a new id.
std::string law_db_target_id(std::string_view law_name, std::uint32_t article, std::string_view suffix,
                             std::string_view effective_date) {
    std::string joined(law_name);
    joined += '\n';
    joined += std::to_string(article);
    joined += '\n';
    joined += suffix;
    joined += '\n';
    joined += effective_date;
    return "lawdb:" + core::sha256_hex(joined);
}

// The label must match exactly. Any other source gives none, which makes from_law_db_result refuse
// the whole answer.
std::optional<std::string> parse_law_source_label(std::string_view label) {
    if (label == "本机法条库") return "local";
    if (label == "NAS 法条库") return "nas";
    return std::nullopt;
}

namespace {

// The receipt of a legal-data detail answer (an article, a regulation or a case).
std::optional<DetailCitation> from_legal_data_result(std::string_view tool_name, const Json& result) {
    if (!result.is_object()) return std::nullopt;
    if (auto u = result.find("yuandian_unavailable"); u != result.end() && u->is_boolean() && u->get<bool>())
        return std::nullopt;
    auto data = result.find("data");
    if (data == result.end()) return std::nullopt;
    const Json* d = &*data;
    const bool is_case = tool_name == "get_case_detail";
    if (is_case) {
        // Case data may be the list itself or an object holding it under lst. Exactly one entry is
        // required, as nothing here could choose between several.
        const Json* list = d->is_array() ? d : nullptr;
        if (d->is_object())
            if (auto l = d->find("lst"); l != d->end() && l->is_array()) list = &*l;
        if (!list || list->size() != 1) return std::nullopt;
        d = &(*list)[0];
    }
    if (!d->is_object()) return std::nullopt;
    auto content = first_nonblank_string_field(*d, {"content"});
    if (!content) return std::nullopt;
    DetailCitation receipt;
    if (auto local = first_nonblank_string_field(*d, {"local_source"})) {
        // A path that fails the check voids the receipt instead of being dropped, so the result
        // never falls back to the remote id.
        if (!is_safe_relative_path(*local)) return std::nullopt;
        receipt.localPath = *local;
    }
    const Json* mode = nullptr;
    if (auto vc = result.find("_quillmark_validity_context"); vc != result.end() && vc->is_object())
        if (auto m = vc->find("mode"); m != vc->end()) mode = &*m;
    // The context mode outranks the record's own validity text, which is consulted only when the
    // mode does not already mark the result as historical.
    if (mode && mode->is_string() && mode->get<std::string>() == "historical_research_only") receipt.historical = true;
    else if (auto v = first_nonblank_string_field(*d, {"sxx", "validity"})) receipt.historical = local_kb::law_validity_is_inactive(*v);
    receipt.kind = is_case ? "case" : "law";
    const std::string_view trimmed = core::trim_unicode_whitespace(*content);
    receipt.contentChars = core::count_scalars(trimmed);
    receipt.contentHash = core::sha256_hex(trimmed);
    // The prefix added later counts towards the 128-byte limit in validate_detail_citation, so in
    // effect a case id may have 123 bytes and a law id 124.
    auto safe_id = [](const std::optional<std::string>& id) {
        return id && !id->empty() && id->size() <= 128 && !has_non_id_char(*id);
    };
    if (is_case) {
        auto number = first_nonblank_string_field(*d, {"ah", "case_no"});
        // A case without a well-formed number gets no receipt, because the number serves as its
        // label and validation compares the two.
        if (!number || !is_case_number(*number)) return std::nullopt;
        auto id = first_nonblank_string_field(*d, {"id", "case_id", "wenshu_id"});
        if (!safe_id(id)) return std::nullopt;
        receipt.targetId = "case:" + *id;
        receipt.sourceId = *id;
        receipt.label = *number;
        receipt.caseNo = *number;
    } else {
        auto title = first_nonblank_string_field(*d, {"fgmc"});
        if (!title) return std::nullopt;
        const std::string t(core::trim_unicode_whitespace(*title));
        // Article 1 is a placeholder that lets the citation parser judge the title by itself and
        // show whether it already carries a version.
        const auto identity = identity_of_label("《" + t + "》第1条");
        if (!identity) return std::nullopt;
        std::string law_name = t;
        // The version field is added only when the title has none, since two different versions
        // make a citation unreadable. For example, 公司法 with 2023年修订 becomes 公司法（2023年修订）.
        if (auto version = first_nonblank_string_field(*d, {"version", "revision"}); version && !identity->version)
            law_name = t + "（" + std::string(core::trim_unicode_whitespace(*version)) + "）";
        auto number_text = first_nonblank_string_field(*d, {"ftnum", "ft_num", "tid"});
        if (!number_text) return std::nullopt;
        const auto n = cli::parse_article_number_value(*number_text);
        if (!n || *n == 0) return std::nullopt;
        const std::string digits = std::to_string(*n);
        receipt.label = "《" + law_name + "》第" + digits + "条";
        // The label is parsed again because the added version or the real article number may make
        // it unreadable even though the bare title was fine.
        if (!identity_of_label(receipt.label)) return std::nullopt;
        receipt.lawName = law_name;
        receipt.article = digits;
        // A local text is identified by its path and article number, so two articles from one file
        // get different targets. No sourceId is set in this branch.
        if (receipt.localPath) {
            receipt.targetId = "local:" + core::sha256_hex(*receipt.localPath + "\n" + digits);
        } else {
            auto id = first_nonblank_string_field(*d, {"id", "ftid"});
            if (!safe_id(id)) return std::nullopt;
            receipt.targetId = "law:" + *id;
            receipt.sourceId = *id;
        }
    }
    if (!validate_detail_citation(receipt)) return std::nullopt;
    return receipt;
}

}  // namespace

// Picks the reader by tool name; a tool not named here gets no receipt.
std::optional<DetailCitation> build_detail_citation(std::string_view tool_name, const Json& result) {
    if (is_one_of(tool_name, kLawDbTools)) return from_law_db_result(result);
    if (tool_name == "get_law_article" || tool_name == "get_regulation_detail" || tool_name == "get_case_detail")
        return from_legal_data_result(tool_name, result);
    return std::nullopt;
}

// Holds the lock throughout, so the lookup, the conflict mark and the issued decision belong
// together. The first receipt for a target is the one kept, and later ones are only compared with
// it.
void CitationReceiptRegistry::record(std::string_view tool_name, Json& result) {
    std::lock_guard lock(mutex_);
    if (result.is_object()) {
        // Old marks are removed before anything can return early, so a result that earns no
        // receipt does not keep a link it arrived with.
        result.erase("_quillmark_cite");
        result.erase("_quillmark_cite_receipt");
    }
    auto receipt = build_detail_citation(tool_name, result);
    if (!receipt) return;
    if (auto it = receipts_.find(receipt->targetId); it != receipts_.end()) {
        // The stored receipt is not replaced. The target is marked as conflicting, and from then
        // on its results get no link, even when they equal the first one.
        if (!same_detail_citation(it->second, *receipt)) conflicts_.insert(receipt->targetId);
    } else if (receipts_.size() < kReceiptCap) {
        receipts_.emplace(receipt->targetId, *receipt);
    }
    // A new target that arrives when the registry is full is not stored, so it is not issued
    // either. The flag is set on this copy after the stored one was made.
    receipt->issued = receipts_.contains(receipt->targetId) && !conflicts_.contains(receipt->targetId);
    if (receipt->issued) {
        result["_quillmark_cite"] =
            Json{{"link", "qm-" + receipt->kind + ":" + receipt->targetId}, {"label", receipt->label}};
    }
    // The receipt is written even when it is not issued, so collect_detail_citations can still use
    // it to detect a conflict.
    result["_quillmark_cite_receipt"] = write_detail_citation_json(*receipt);
}

std::size_t CitationReceiptRegistry::size() const {
    std::lock_guard lock(mutex_);
    return receipts_.size();
}

void record_citation_detail_receipt(CitationReceiptRegistry& registry, std::string_view tool_name, Json& result) {
    registry.record(tool_name, result);
}

// Gathers the citable receipts of one completed turn in two passes: the first keeps one receipt
// per target and notes conflicts, the second drops unissued and conflicting ones. Order of first
// appearance is preserved.
std::vector<DetailCitation> collect_detail_citations(const Json& turn) {
    std::vector<DetailCitation> out;
    // A missing state also compares unequal to completed and gives an empty list.
    if (!turn.is_object() || core::json_text_member(turn, "state") != "completed") return out;
    const Json* executions = nullptr;
    if (auto it = turn.find("toolExecutions"); it != turn.end() && it->is_array()) executions = &*it;
    else if (auto it2 = turn.find("toolCalls"); it2 != turn.end() && it2->is_array()) executions = &*it2;
    if (!executions) return out;

    std::vector<DetailCitation> kept;
    std::set<std::string> seen, conflicting;
    for (const Json& exec : *executions) {
        if (!exec.is_object()) continue;
        const auto tool = first_nonblank_string_field(exec, {"toolName", "tool"});
        if (!tool || !is_one_of(*tool, kReceiptTools)) continue;
        if (core::json_text_member(exec, "outcome") != "succeeded") continue;
        // Without a display object, the execution itself is searched for the success flag and the
        // preview.
        const Json* display = &exec;
        if (auto d = exec.find("display"); d != exec.end() && d->is_object()) display = &*d;
        if (!opt_bool(*display, "success")) continue;
        std::vector<const Json*> values;
        const bool law_db = is_one_of(*tool, kLawDbTools);
        if (*tool == "law_db_get_articles") {
            const Json::json_pointer at("/result_preview/detail_citations");
            // The path is tested first because at throws when it is absent.
            if (!display->contains(at)) continue;
            const Json& list = display->at(at);
            // A list of more than 30 entries is skipped whole, not cut to the first 30.
            if (!list.is_array() || list.size() > 30) continue;
            for (const Json& item : list) values.push_back(&item);
        } else {
            const Json::json_pointer at("/result_preview/detail_citation");
            if (display->contains(at)) values.push_back(&display->at(at));
        }
        for (const Json* value : values) {
            auto receipt = read_detail_citation_json(*value);
            if (!receipt || !validate_detail_citation(*receipt)) continue;
            // The tool and the kind must agree: case receipts come from get_case_detail and law
            // receipts from the other tools.
            if ((*tool == "get_case_detail") != (receipt->kind == "case")) continue;
            if (law_db) {
                // These are the marks from_law_db_result leaves: a hashed lawdb: id and neither a
                // path nor a source id. The branch below refuses that prefix from any other tool.
                if (!is_law_db_target(receipt->targetId) || receipt->localPath || receipt->sourceId) continue;
            } else if (receipt->targetId.starts_with("lawdb:")) {
                continue;
            }
            if (seen.contains(receipt->targetId)) {
                auto earlier = std::find_if(kept.begin(), kept.end(),
                                            [&](const DetailCitation& k) { return k.targetId == receipt->targetId; });
                // Unissued receipts take part in this comparison too, so a differing one still
                // voids the target.
                if (earlier != kept.end() && !same_detail_citation(*earlier, *receipt))
                    conflicting.insert(receipt->targetId);
                continue;
            }
            // The id is recorded before the receipt is moved from on the next line.
            seen.insert(receipt->targetId);
            kept.push_back(std::move(*receipt));
        }
    }
    for (auto& r : kept) {
        // Only receipts that pass the filter count towards the cap; skipped ones take up no room.
        if (out.size() == kReceiptCap) break;
        if (!r.issued || conflicting.contains(r.targetId)) continue;
        out.push_back(std::move(r));
    }
    return out;
}

// The version is left empty because lawName already carries it in brackets where known. Case
// receipts are skipped, so positions in this list can differ from those in receipts.
std::vector<citation_law_identity::LawCitationCandidate> law_receipt_candidates(const std::vector<DetailCitation>& receipts) {
    std::vector<citation_law_identity::LawCitationCandidate> out;
    for (const auto& r : receipts)
        if (r.kind == "law" && r.lawName && r.article)
            out.push_back({*r.lawName, *r.article, std::nullopt, r.sourceId, r.historical});
    return out;
}

// Exactly one receipt must match; two receipts for the same article give none even if they agree.
// The matched index counts law candidates, so with a case receipt first and a law receipt second,
// the law has index 0.
std::optional<citation_law_identity::ResolvedLawCitation> resolve_citation_against_receipts(
    std::string_view citation, const std::vector<DetailCitation>& receipts) {
    auto r = citation_law_identity::resolve_law_citation(citation, law_receipt_candidates(receipts));
    if (!r || r->matched.size() != 1) return std::nullopt;
    return r;
}

}  // namespace qm::citation_receipts
