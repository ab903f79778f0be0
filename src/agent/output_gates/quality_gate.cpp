// The reply quality gate: claims of work in an agent's final reply that no
// real tool call or host receipt of the turn backs. A pure function of the
// reply and the calls; no state, no I/O.
#include <unicode/uchar.h>

#include <algorithm>

#include "agent/output_gates/output_gates.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::output_gates {

using core::Json;

namespace {

using Phrases = std::vector<std::string_view>;

bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }
bool contains_any(std::string_view text, const Phrases& phrases) {
    return std::any_of(phrases.begin(), phrases.end(), [&](auto p) { return contains(text, p); });
}

// A missing key or a value of another type, such as the string "true", counts as false.
bool is_true(const Json& object, std::string_view key) {
    const Json* v = core::json_member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

// The characters of a text with their byte offsets.
struct Char {
    size_t at, len;
    char32_t c;
};
std::vector<Char> chars_of(std::string_view text) {
    std::vector<Char> out;
    size_t pos = 0;
    while (pos < text.size()) {
        const auto step = core::decode_utf8_at(text, pos);
        // A step of length zero is taken as one byte, so the loop moves on and ends for every
        // input.
        const size_t len = step.length == 0 ? 1 : step.length;
        out.push_back({pos, len, step.scalar});
        pos += len;
    }
    return out;
}

// The lines are views into the text and must not outlive it. A final newline adds no empty line,
// while blank lines inside are kept: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// Both fields must match. An authorization_required status with another reason code is not treated
// as a wait for credit.
bool credit_waiting(const Json& preview) {
    const Json* status = core::json_member(preview, "status");
    const Json* reason = core::json_member(preview, "reason_code");
    if (!status || !status->is_string() || *status != "authorization_required" || !reason || !reason->is_string()) {
        return false;
    }
    return *reason == "credit_confirmation" || *reason == "credit_declined" || *reason == "credit_confirmation_next_turn";
}

// Stricter than tool_result_counts_as_verified alone: a citation check that ran but reported
// itself unavailable is dropped as well.
bool is_real(const TurnToolCall& c) { return tool_result_counts_as_verified(c) && !verify_result_unavailable(c); }

bool real_call_named_any(const std::vector<TurnToolCall>& calls, const Phrases& names) {
    return std::any_of(calls.begin(), calls.end(), [&](const TurnToolCall& c) {
        return is_real(c) && std::find(names.begin(), names.end(), c.name) != names.end();
    });
}

// Returns a copy of the receipt only if the call succeeded under the given tool name, has a call
// id and a receipt id that are not blank, and carries both expected kinds. The first check that
// fails ends in nullopt, so callers can treat a malformed receipt like an absent one.
std::optional<Json> find_host_receipt(const TurnToolCall& call, std::string_view tool, std::string_view kind,
                                      std::string_view target) {
    if (!call.succeeded || call.name != tool || !call.result_preview || !call.result_preview->is_object()) {
        return std::nullopt;
    }
    std::optional<std::string> id = call.call_id;
    // The id inside the preview is a fallback for a call without its own. A call_id that is
    // present but blank does not fall back and fails on the next line.
    if (!id) id = core::json_text_member(*call.result_preview, "_host_tool_call_id");
    if (!id || core::trim_unicode_whitespace(*id).empty()) return std::nullopt;
    const Json* receipt = core::json_member(*call.result_preview, "receipt");
    if (!receipt || !receipt->is_object()) return std::nullopt;
    auto receipt_id = core::json_text_member(*receipt, "receiptId");
    if (!receipt_id || core::trim_unicode_whitespace(*receipt_id).empty()) return std::nullopt;
    // A missing field compares unequal to the expected text, so it is refused like a wrong one.
    if (core::json_text_member(*receipt, "receiptKind") != std::string(kind)) return std::nullopt;
    if (core::json_text_member(*receipt, "targetKind") != std::string(target)) return std::nullopt;
    return *receipt;
}

bool item_status_in(const Json& item, const Phrases& statuses) {
    auto status = core::json_text_member(item, "status");
    return status && std::find(statuses.begin(), statuses.end(), *status) != statuses.end();
}

// No receipt, or one without an items array, gives false, which the rules below read as missing
// proof.
bool any_item(const std::optional<Json>& receipt, const Phrases& statuses) {
    if (!receipt) return false;
    const Json* items = core::json_member(*receipt, "items");
    if (!items || !items->is_array()) return false;
    return std::any_of(items->begin(), items->end(), [&](const Json& i) { return i.is_object() && item_status_in(i, statuses); });
}

// Entries that are not objects are skipped, but at least one object is needed. An empty list
// therefore gives false instead of being trivially true, and rules that report on a true result
// stay quiet without items.
bool receipt_items_all_in(const std::optional<Json>& receipt, const Phrases& statuses) {
    if (!receipt) return false;
    const Json* items = core::json_member(*receipt, "items");
    if (!items || !items->is_array()) return false;
    bool any_object = false;
    for (const auto& i : *items) {
        if (!i.is_object()) continue;
        any_object = true;
        if (!item_status_in(i, statuses)) return false;
    }
    return any_object;
}

// Words that turn a phrase into a condition, a denial, a plan or a reference to something earlier.
// They are matched as substrings, so a single character anywhere in the examined stretch is
// enough.
const Phrases kHedges = {"未", "没", "不", "否", "无", "若", "如果", "假如", "待", "一旦", "等", "会", "将",
                         "可以", "能否", "确认", "提示", "显示", "看到", "之前", "此前", "先前", "上次", "刚才",
                         "前面", "上一"};

// Chinese characters are alphabetic in Unicode, so they count as letters. The numeric type adds
// signs such as ½ that are neither letters nor decimal digits.
bool is_letter_or_digit(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || u_isdigit(static_cast<UChar32>(c)) ||
           u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The ASCII full stop is left out, so a file name such as "a.docx" does not split a sentence.
bool is_sentence_end(char32_t c) {
    return c == U'\n' || c == U'!' || c == U';' || c == U'?' || c == U'！' || c == U'；' || c == U'？' || c == U'。';
}

// The piece must not be empty: the search advances by its length and would otherwise never end.
size_t count_of(std::string_view text, std::string_view piece) {
    size_t n = 0;
    for (size_t p = text.find(piece); p != std::string_view::npos; p = text.find(piece, p + piece.size())) ++n;
    return n;
}

// Takes the text before a position and tells whether a quotation is still open there. Paired marks
// are open when openers outnumber closers; straight quotes have no direction, so an odd count
// means open.
bool inside_quotation(std::string_view before) {
    return count_of(before, "「") > count_of(before, "」") || count_of(before, "“") > count_of(before, "”") ||
           count_of(before, "‘") > count_of(before, "’") || count_of(before, "『") > count_of(before, "』") ||
           count_of(before, "\"") % 2 == 1 || count_of(before, "'") % 2 == 1;
}

// Part one of the save claim analysis.
bool save_claim_by_phrase(std::string_view reply) {
    static const Phrases phrases = {"归档成功", "保存成功", "写入成功", "存档成功", "存入成功", "成功保存", "成功写入",
                                    "成功归档", "成功存入", "已归档为成果", "已归档到成果", "已存入成果", "已保存为成果",
                                    "已保存到成果", "已写入成果", "真实保存", "真实写入", "写入是真实成功", "已落盘",
                                    "已经落盘", "真的落盘", "真实落盘", "成功落盘", "落盘成功", "已存进成果",
                                    "已放进成果", "已加入成果"};
    static const Phrases after_hedges = {"后", "与否", "吗", "了吗", "？", "?", "的话", "时"};
    static const Phrases attribution = {"称", "表示", "主张", "证明", "陈述", "申请人", "原告", "被告", "当事人",
                                        "第三人", "上诉人", "证人", "对方"};
    static const Phrases doc_words = {"文稿", "文档", "文件", "成果", "工作区", "工作台", "草稿", "报告", "文书",
                                      "底稿", "起诉状", "答辩状", "上诉状", "申请书", "代理词", "意见书", "备忘录",
                                      "质证意见", "提纲", "发言提纲", "清单", "要点", "成果区", "成果库", "成果列表"};
    // Each occurrence passes a chain of exclusions: a hedge before, a condition or question after,
    // an open quotation, a speaker named earlier in the sentence. An excluded occurrence only
    // moves the search on, and the first one that survives and concerns a document makes the reply
    // a save claim.
    for (std::string_view phrase : phrases) {
        for (size_t at = reply.find(phrase); at != std::string_view::npos; at = reply.find(phrase, at + 1)) {
            const auto before_chars = chars_of(reply.substr(0, at));
            // Start of the last six characters before the phrase, or of the whole reply if there
            // are fewer. Counting goes by characters because a Chinese character takes three
            // bytes, and a cut inside one would break the matching.
            const size_t from = before_chars.size() > 6 ? before_chars[before_chars.size() - 6].at : 0;
            if (contains_any(reply.substr(from, at - from), kHedges)) continue;
            const size_t end = at + phrase.size();
            // Eight bytes always hold two UTF-8 characters, since one takes at most four.
            const auto after_chars = chars_of(reply.substr(end, 8));
            // Byte length of the next two characters, as long as the longest entries of
            // after_hedges. For "保存成功了吗" the window is "了吗", six bytes, and the question is
            // skipped. With fewer than two characters left, the rest of the reply is used.
            const size_t two = after_chars.size() >= 2 ? after_chars[1].at + after_chars[1].len : reply.size() - end;
            const std::string_view after = reply.substr(end, std::min(two, reply.size() - end));
            if (std::any_of(after_hedges.begin(), after_hedges.end(), [&](auto h) { return after.starts_with(h); })) {
                continue;
            }
            size_t line_start = reply.rfind('\n', at);
            line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
            size_t line_end = reply.find('\n', end);
            if (line_end == std::string_view::npos) line_end = reply.size();
            std::string_view line = reply.substr(line_start, line_end - line_start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // Quotation marks are counted from the start of this line only, so an unclosed mark on
            // an earlier line has no effect.
            if (inside_quotation(reply.substr(line_start, at - line_start))) continue;
            // The sentence around the occurrence, inside the line.
            size_t sentence_start = line_start;
            // The last sentence end before the phrase wins, so the loop runs through; the search
            // after the phrase stops at the first one.
            for (const auto& c : chars_of(reply.substr(line_start, at - line_start))) {
                if (is_sentence_end(c.c)) sentence_start = line_start + c.at + c.len;
            }
            size_t sentence_end = line_start + line.size();
            for (const auto& c : chars_of(reply.substr(end, line_start + line.size() - end))) {
                if (is_sentence_end(c.c)) {
                    sentence_end = end + c.at;
                    break;
                }
            }
            // A speaker named before the phrase makes it a reported statement: "原告称已保存为成果" is what
            // a party says, not what the agent did.
            if (contains_any(reply.substr(sentence_start, at - sentence_start), attribution)) continue;
            // The line without the phrase. If no letter or digit remains, as in "✅ 保存成功！", the
            // phrase is the whole message and counts without a document word.
            std::string rest(line);
            rest.erase(at - line_start, phrase.size());
            const auto rest_chars = chars_of(rest);
            const bool bare = std::none_of(rest_chars.begin(), rest_chars.end(), [](const Char& c) { return is_letter_or_digit(c.c); });
            const std::string_view sentence = reply.substr(sentence_start, sentence_end - sentence_start);
            // The document word must be in the same sentence, while an id mark may be anywhere in
            // the line. Phrases that contain 成果 themselves meet the first condition by their own
            // text.
            if (bare || contains_any(sentence, doc_words) || contains_any(line, {"ID", "Id", "id：", "id:"})) return true;
        }
    }
    return false;
}

// The cast matters: isalnum is undefined for negative values, which the bytes of Chinese text can
// be where char is signed.
bool id_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Part two: a document id next to a saving word.
bool save_claim_by_id(std::string_view reply) {
    // The saving word or id mark and the id must share a line; an id on a line of its own is no
    // claim.
    for (std::string_view line : lines_of(reply)) {
        if (!contains_any(line, {"ID", "Id", "id：", "id:", "保存", "归档", "写入", "存入", "保留"})) continue;
        for (std::string_view prefix : {"doc-", "prod-", "draft-"}) {
            for (size_t at = line.find(prefix); at != std::string_view::npos; at = line.find(prefix, at + 1)) {
                // The prefix must start the id, so "mydoc-" does not match in its middle.
                if (at > 0 && id_char(line[at - 1])) continue;
                size_t end = at + prefix.size();
                size_t digits = 0;
                while (end < line.size() && id_char(line[end])) {
                    if (std::isdigit(static_cast<unsigned char>(line[end]))) ++digits;
                    ++end;
                }
                // Needs at least eight characters after the prefix, four of them digits.
                // "doc-a1b2c3d4" has eight and four and matches; "doc-template" has eight but no
                // digit, so ordinary hyphenated words pass.
                if (end - at - prefix.size() > 7 && digits > 3) return true;
            }
        }
    }
    return false;
}

// Covers ASCII digits, full-width digits and Chinese numerals, so that 第3份, 第３份 and 第三份 are read
// alike.
bool is_numeral(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'０' && c <= U'９') ||
           std::u32string_view(U"〇一二三四五六七八九十百千万两零").find(c) != std::u32string_view::npos;
}

bool position_claim(std::string_view reply) {
    // A claim needs four things on one line: a word for the results area, an ordinal, a title in
    // 《》 and no hedge outside the titles. "成果区第 3 份《起诉状》" meets them.
    for (std::string_view line : lines_of(reply)) {
        if (!contains_any(line, {"成果区", "成果库", "成果列表", "成果里"})) continue;
        const auto cs = chars_of(line);
        bool ordinal = false;
        for (size_t i = 0; i < cs.size() && !ordinal; ++i) {
            if (cs[i].c != U'第') continue;
            // From here j marks the first numeral and k runs past the last. Spaces are allowed on
            // both sides of the number, and 个 or 份 must follow it.
            size_t j = i + 1;
            while (j < cs.size() && core::is_unicode_whitespace(cs[j].c)) ++j;
            size_t k = j;
            while (k < cs.size() && is_numeral(cs[k].c)) ++k;
            // No numeral after 第, so this is no ordinal; a later 第 in the line may still be one.
            if (k == j) continue;
            while (k < cs.size() && core::is_unicode_whitespace(cs[k].c)) ++k;
            ordinal = k < cs.size() && (cs[k].c == U'个' || cs[k].c == U'份');
        }
        if (!ordinal) continue;
        const size_t open = line.find("《");
        if (open == std::string_view::npos || line.find("》", open) == std::string_view::npos) continue;
        // The line without its titles. A title such as 《不动产登记申请》 contains 不, which would otherwise
        // pass for a hedge and hide the claim.
        std::string stripped;
        size_t pos = 0;
        while (pos < line.size()) {
            const size_t o = line.find("《", pos);
            if (o == std::string_view::npos) {
                stripped.append(line.substr(pos));
                break;
            }
            const size_t c = line.find("》", o);
            stripped.append(line.substr(pos, o - pos));
            if (c == std::string_view::npos) break;  // an unclosed title runs to the end
            pos = c + std::string_view("》").size();
        }
        if (!contains_any(stripped, kHedges) && !contains(stripped, "建议")) return true;
    }
    return false;
}

// Seven ASCII digits without a break are enough. Any other character resets the run, so
// "1234-5678" has two runs of four and gives false.
bool has_long_digit_run(std::string_view text) {
    size_t run = 0;
    for (char c : text) {
        run = std::isdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
        if (run >= 7) return true;
    }
    return false;
}

// Brings the spellings of a key together: "signed_url", "signed-url" and "signedUrl" all become
// "signedurl". Lists compared with the result must be written in that form.
std::string normalized_key(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '_' || c == '-') continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

}  // namespace

// A successful call without a preview counts, because nothing speaks against it. The two flags
// matter only when they are the boolean true.
bool tool_result_counts_as_verified(const TurnToolCall& call) {
    if (!call.succeeded) return false;
    if (!call.result_preview) return true;
    const Json& p = *call.result_preview;
    if (p.is_object() && (is_true(p, "yuandian_unavailable") || is_true(p, "entity_unresolved"))) return false;
    return !credit_waiting(p);
}

// False means only that this tool did not report itself unavailable. A failed call gives false
// too, so pair it with a check of success, as is_real does.
bool verify_result_unavailable(const TurnToolCall& call) {
    return call.name == "verify_legal_citations" && call.succeeded && call.result_preview &&
           call.result_preview->is_object() && is_true(*call.result_preview, "verify_unavailable");
}

bool has_verified_call_named(const std::vector<TurnToolCall>& calls, std::string_view name) {
    return std::any_of(calls.begin(), calls.end(),
                       [&](const TurnToolCall& c) { return c.name == name && tool_result_counts_as_verified(c); });
}

// A failed call counts as well. The delivery rule uses this to examine the reply even when the
// inspection brought no usable receipt.
bool turn_has_inspect_court_delivery(const std::vector<TurnToolCall>& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const TurnToolCall& c) { return c.name == "inspect_court_delivery"; });
}

bool turn_has_host_write(const std::vector<TurnToolCall>& calls) {
    static const Phrases prefixes = {"save_",   "write_", "edit_", "create_",   "archive_", "rename_", "copy_",
                                     "move_",   "promote_", "generate_", "submit_", "apply_", "record_",
                                     "update_case_"};
    return std::any_of(calls.begin(), calls.end(), [](const TurnToolCall& c) {
        if (!is_real(c)) return false;
        // These names match none of the prefixes, so they are accepted by name.
        if (c.name == "inspect_court_delivery" || c.name == "enforcement_person_lookup") return true;
        return std::any_of(prefixes.begin(), prefixes.end(), [&](auto p) { return c.name.starts_with(p); });
    });
}

// Splits the text into clauses and looks for a phrase in each. One occurrence without a negation
// is enough, even if others are negated.
bool has_unnegated_claim(std::string_view text, const Phrases& phrases) {
    static const Phrases negations = {"尚未", "暂未", "还没", "并没有", "没有", "并未", "不会", "如果", "未", "若", "不", "非"};
    // Commas and colons cut too, so a negation reaches no further than its own clause: in "没有，已下载"
    // the second clause stands as a claim.
    static const std::u32string_view cuts = U"\n!,.:;?！，：；？、。";
    std::vector<std::string_view> clauses;
    size_t start = 0;
    for (const auto& c : chars_of(text)) {
        if (cuts.find(c.c) != std::u32string_view::npos) {
            clauses.push_back(text.substr(start, c.at - start));
            start = c.at + c.len;
        }
    }
    clauses.push_back(text.substr(start));
    for (std::string_view clause : clauses) {
        for (std::string_view phrase : phrases) {
            for (size_t at = clause.find(phrase); at != std::string_view::npos; at = clause.find(phrase, at + 1)) {
                // The negation must end right where the phrase begins, apart from spaces. "尚未下载完成"
                // leaves "尚未" before the phrase and is no claim.
                const std::string_view before = core::trim_end_unicode_whitespace(clause.substr(0, at));
                if (std::none_of(negations.begin(), negations.end(), [&](auto n) { return before.ends_with(n); })) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Walks the value depth first and stops at the first hit. Objects are judged by key and then by
// value, arrays by element and strings by content.
bool receipt_leaks_private_data(const Json& value) {
    // These keys are compared after normalized_key, so new entries need lower case without
    // underscores or hyphens. The key alone decides, whatever its value, null included.
    static const Phrases always = {"url", "qdbh", "sdbh", "wjlj", "hmac", "path", "phone", "sdsin", "apikey", "rawsms",
                                   "signedurl", "providererror", "trackingnumber", "confirmationref",
                                   "credentialhandle", "managedingressid", "confirmationdigest", "retryconfirmationref"};
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string key = normalized_key(it.key());
            const Json& v = it.value();
            if (std::find(always.begin(), always.end(), key) != always.end()) return true;
            // A reason code must look like a code: 1 to 96 lower-case letters, digits or
            // underscores. Free text under this key is reported, since it could carry an internal
            // message.
            if (key == "reasoncode") {
                if (v.is_null()) continue;
                if (!v.is_string()) return true;
                const auto& s = v.get_ref<const std::string&>();
                if (s.empty() || s.size() > 96 || !std::all_of(s.begin(), s.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                    })) {
                    return true;
                }
                continue;
            }
            // Identifiers are held to a shape instead of the string scan, because a valid id may
            // contain seven digits in a row, which the scan would report. Null is allowed; a blank
            // string or more than 160 bytes is not.
            if (key == "receiptid" || key == "documentref" || key == "attachmentid" || key == "hosttoolcallid") {
                if (v.is_null()) continue;
                if (!v.is_string()) return true;
                const auto& s = v.get_ref<const std::string&>();
                if (s.size() > 160 || core::trim_unicode_whitespace(s).empty() ||
                    !std::all_of(s.begin(), s.end(), [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
                    })) {
                    return true;
                }
                continue;
            }
            if (receipt_leaks_private_data(v)) return true;
        }
        return false;
    }
    if (value.is_array()) {
        return std::any_of(value.begin(), value.end(), [](const Json& e) { return receipt_leaks_private_data(e); });
    }
    if (value.is_string()) {
        // Only ASCII letters are lowered, which is all the patterns below need; they must stay in
        // lower case themselves.
        std::string lower = value.get<std::string>();
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        for (std::string_view bad : {"/users/", "\\users\\", "http://", "https://", "qdbh=", "sdbh=", "sdsin="}) {
            if (contains(lower, bad)) return true;
        }
        return has_long_digit_run(lower);
    }
    return false;
}

std::vector<std::string> check_reply_quality(std::string_view reply, const std::vector<TurnToolCall>& calls) {
    // The rules run one after another and none returns early, so a reply can collect findings from
    // several. The order of the blocks is the order of the result.
    std::vector<std::string> findings;

    // R1 web research.
    static const Phrases web_phrases = {"已联网", "已经联网", "联网查到", "网络查到", "网上查到", "上网查到",
                                        "我实际调用了", "我确实调用了", "实际调用的结果"};
    static const Phrases web_tools = {"web_fetch", "web_search", "exa_search", "exa_contents", "exa_find_similar",
                                      "firecrawl_search", "firecrawl_scrape"};
    // One real call to any of the listed tools backs the wording, whichever phrase was used.
    if (contains_any(reply, web_phrases) && !real_call_named_any(calls, web_tools)) {
        findings.push_back("操作证据不足: 回复声称已经联网检索，但本轮没有真实联网工具记录；相关网络结论不能视为已核验。");
    }

    // R2 WeChat articles.
    if ((contains(reply, "微信公众号") || contains(reply, "公众号文章")) &&
        contains_any(reply, {"已完成", "已经完成", "研究完成", "查完", "查齐"}) &&
        has_verified_call_named(calls, "exa_search") && !has_verified_call_named(calls, "firecrawl_scrape")) {
        // Reached only when a search counted as verified and no scrape did. With neither, this
        // rule is silent and the web research rule above has to catch the claim.
        findings.push_back("公众号研究合同未完成: 只有 Exa 候选/摘要，缺少 Firecrawl 正文抓取记录；不能把候选摘要表述为已核验正文。");
    }

    // R3 saved documents.
    {
        // These phrases name a document or the workspace outright, so they need one of the
        // document tools below. The looser claims from save_claim_by_phrase and save_claim_by_id
        // are content with any host write.
        const bool saved_phrase = contains_any(reply, {"已保存到工作区", "已经保存到工作区", "已存到工作区", "已经存到工作区",
                                                       "文档已保存", "文稿已保存", "已新建文稿", "已创建文稿"});
        const bool doc_write = real_call_named_any(
            calls, {"save_artifact", "edit_artifact", "copy_workspace_file", "write_workspace_file",
                    "create_workspace_file", "rename_workspace_file", "archive_workspace_file", "import_dingtalk_minute",
                    "generate_element_document", "save_execution_report_correction"});
        // Import tools match none of the write prefixes, so doc_write has to be included here.
        const bool backed = doc_write || turn_has_host_write(calls);
        const bool save_claim = save_claim_by_phrase(reply) || save_claim_by_id(reply);
        const bool listed = real_call_named_any(calls, {"list_artifacts", "list_workspace_files"});
        // With only a real "record_" call, "文档已保存" is still reported, while "保存成功" is not. A
        // position in the results area may also rest on a listing, since reading the list is
        // enough to know it.
        if ((saved_phrase && !doc_write) || (save_claim && !backed) || (!listed && !backed && position_claim(reply))) {
            findings.push_back("操作证据不足: 回复声称已经保存文稿，但本轮没有真实文稿写入记录；工作区文件未确认生成。");
        }
    }

    // R4 court e-delivery.
    const bool inspected = turn_has_inspect_court_delivery(calls);
    // Either the wording or the call opens this rule, so a claim without any inspection is
    // examined as well.
    if (contains_any(reply, {"法院送达", "送达短信", "送达文书", "文书清单"}) || inspected) {
        std::optional<Json> receipt;
        // Takes the first receipt in call order that passes the checks; one that fails them is
        // passed over and the next call is tried.
        for (const auto& c : calls) {
            auto r = find_host_receipt(c, "inspect_court_delivery", "court_delivery_inspection", "court_delivery");
            if (!r) continue;
            auto status = core::json_text_member(*r, "status");
            auto match = core::json_text_member(*r, "caseMatch");
            const Json* count = core::json_member(*r, "documentCount");
            static const Phrases statuses = {"failed", "partial", "ingested", "already_ingested", "inspection_complete",
                                             "awaiting_user_confirmation"};
            static const Phrases matches = {"exact", "unknown", "mismatch"};
            // Status and case match must be known values and the document count an integer from 0
            // to 50. The type test comes before get, which would throw on a string.
            const bool safe = status && std::find(statuses.begin(), statuses.end(), *status) != statuses.end() &&
                              match && std::find(matches.begin(), matches.end(), *match) != matches.end() && count &&
                              count->is_number_integer() && count->get<int64_t>() >= 0 && count->get<int64_t>() <= 50;
            if (safe) {
                receipt = std::move(r);
                break;
            }
        }
        const Phrases parsed = {"已解析", "已经解析", "已获取清单", "已经获取清单", "清单已获取"};
        const Phrases downloaded = {"已下载", "已经下载", "下载成功", "下载完成"};
        const Phrases ingested = {"已入案", "已经入案", "入案成功", "入案完成", "全部入案"};
        const Phrases registered = {"已登记", "已经登记", "登记成功", "登记完成"};
        const Phrases processed = {"已提取", "已经提取", "提取成功", "提取完成", "已处理", "已经处理", "处理成功", "处理完成"};
        const Phrases ocr = {"已进入 OCR", "已经进入 OCR", "进入 OCR", "等待处理"};
        const Phrases all_done = {"全部完成", "全部已", "均已"};
        // Joins the four kinds of finished work for the partial failure check below. Parsing and
        // OCR wording stay out.
        Phrases completion = downloaded;
        completion.insert(completion.end(), ingested.begin(), ingested.end());
        completion.insert(completion.end(), registered.begin(), registered.end());
        completion.insert(completion.end(), processed.begin(), processed.end());

        // Any accepted receipt backs parsing, whatever its status, because it shows that the
        // inspection took place.
        if (has_unnegated_claim(reply, parsed) && !receipt) {
            findings.push_back("法院送达证据不足: “已解析/已获取清单”需要本轮 Host 安全检查回执。");
        }
        // Without a receipt any_item is false, so a download claim in a turn with no inspection is
        // reported here. One matching document is enough to back it.
        if (has_unnegated_claim(reply, downloaded) &&
            !any_item(receipt, {"ingested", "already_ingested", "downloaded_pending_rescan"})) {
            findings.push_back("法院送达下载回执不足: “已下载”需要匹配的逐文书 Host 成功回执。");
        }
        // Filing, registration, processing and OCR wording is tested only if the inspection tool
        // was called in this turn.
        if (inspected) {
            if ((has_unnegated_claim(reply, ingested) || has_unnegated_claim(reply, registered)) &&
                !any_item(receipt, {"ingested", "already_ingested"})) {
                findings.push_back("法院送达入案回执不足: “已入案/已登记”需要 Host 入库回执（ingested / already_ingested）。");
            }
            // Here the receipt has to contradict the claim: every item is fresh or awaits a
            // rescan. A single "already_ingested" item lifts the finding, and so does a missing
            // receipt.
            if (has_unnegated_claim(reply, processed) && receipt_items_all_in(receipt, {"ingested", "downloaded_pending_rescan"})) {
                findings.push_back("法院送达处理回执不足: “已提取/已处理”与本轮仅下载或刚入案、尚未重新分析的回执不符。");
            }
            // Narrower than the check above: an item with "downloaded_pending_rescan" is enough to
            // let the OCR wording stand.
            if (has_unnegated_claim(reply, ocr) && receipt_items_all_in(receipt, {"ingested"})) {
                findings.push_back("法院送达 OCR 回执不足: “已进入 OCR/等待处理”与本轮刚入案、尚未重新分析的回执不符。");
            }
        }
        if (receipt) {
            const auto status = core::json_text_member(*receipt, "status");
            // One failed item makes the delivery a failure even if the overall status says
            // otherwise.
            const bool failure = status == "failed" || any_item(receipt, {"failed"});
            const bool partial = status == "partial";
            if (has_unnegated_claim(reply, all_done) && (failure || partial)) {
                findings.push_back("法院送达仅部分完成: partial/failed 回执不得表述为“全部完成”或“均已完成”。");
            }
            // With a failure, finished work may be claimed only if the reply says 部分 or 其中 and
            // identifies each failed document. If no item is marked failed, as when only the
            // overall status is, the wording alone decides.
            if (failure && has_unnegated_claim(reply, completion)) {
                bool passes = contains(reply, "部分") || contains(reply, "其中");
                const Json* items = core::json_member(*receipt, "items");
                // The pointers refer to items inside receipt, which must stay unchanged while they
                // are in use.
                std::vector<const Json*> failed;
                if (items && items->is_array()) {
                    for (const auto& i : *items) {
                        if (i.is_object() && item_status_in(i, {"failed"})) failed.push_back(&i);
                    }
                }
                for (const Json* item : failed) {
                    if (!passes) break;
                    bool bound = false;
                    // Either field can identify the document; blank or missing values are passed
                    // over.
                    for (const char* key : {"documentRef", "displayName"}) {
                        auto v = core::json_text_member(*item, key);
                        if (!v || core::trim_unicode_whitespace(*v).empty()) continue;
                        // Counts the failed items that share this value. If two are both called
                        // "通知书.pdf", the name fits two holders and identifies neither, so the
                        // reply has to give the documentRef.
                        const size_t holders = std::count_if(failed.begin(), failed.end(), [&](const Json* f) {
                            return core::json_text_member(*f, key) == v;
                        });
                        if (contains(reply, *v) && holders == 1) {
                            bound = true;
                            break;
                        }
                    }
                    // One unidentified document fails the whole reply, and the loop ends on its
                    // next round.
                    passes = bound;
                }
                if (!passes) findings.push_back("法院送达仅部分完成: 必须明确使用“部分/其中”，并绑定回执中的安全文书或原因。");
            }
        }
    }

    // R5 courier.
    const bool courier_called = std::any_of(calls.begin(), calls.end(), [](const TurnToolCall& c) {
        return c.name == "get_case_courier_tracks" || c.name == "query_and_track_courier";
    });
    if (contains_any(reply, {"快递", "物流", "运单"}) || courier_called) {
        // Proof of a live query: a complete receipt of the right kinds whose status is
        // "succeeded". A successful call without such a receipt is not enough.
        const bool query_receipt = std::any_of(calls.begin(), calls.end(), [](const TurnToolCall& c) {
            auto r = find_host_receipt(c, "query_and_track_courier", "courier_query", "case_courier_track");
            return r && core::json_text_member(*r, "status") == std::string("succeeded");
        });
        // Reading the stored tracks needs no receipt, only success. It backs the plain wording
        // "已查询" below, but not a refresh.
        const bool tracks_read = std::any_of(calls.begin(), calls.end(), [](const TurnToolCall& c) {
            return c.name == "get_case_courier_tracks" && c.succeeded;
        });
        const bool queried = has_unnegated_claim(reply, {"已查询", "已经查询", "查询成功", "查询完成"});
        const bool refreshed =
            has_unnegated_claim(reply, {"已刷新", "已经刷新", "刷新成功", "刷新完成", "已实时查询", "已经实时查询"});
        const bool tracked = has_unnegated_claim(reply, {"已关联", "已经关联", "关联成功", "已跟踪到", "已经跟踪到", "已保存到当前案件"});
        const bool subscribed = has_unnegated_claim(reply, {"已订阅", "已经订阅", "会自动回调", "自动推送", "推送通知已"});
        // With only a tracks read, "已查询" stands and "已刷新" is reported. With a query receipt both
        // stand.
        if (!query_receipt && (refreshed || (queried && !tracks_read))) {
            findings.push_back("快递查询回执不足: “已查询/已刷新”需要本轮真实快递查询成功回执。");
        }
        // A link to the case needs the query receipt too; reading existing tracks does not create
        // one.
        if (!query_receipt && tracked) findings.push_back("快递案件跟踪回执不足: 需要当前案件 durable case_courier_track 回执。");
        // Reported whatever the calls show, because no tool result can back a subscription.
        if (subscribed) findings.push_back("快递能力表述不实: 当前未实现回调订阅，不得声称已订阅或会自动推送。");
        if (contains_any(reply, {"key 直接发", "key 发到聊天框", "Key 直接发", "Key 发到聊天框"})) {
            findings.push_back("快递凭据处理不安全: 不得要求用户把快递查询服务商的 key 发到聊天框。");
        }
        // Compared as whole strings with the error text of the tool. If the wording changes there,
        // it has to change here, or the check below no longer applies to it.
        static const Phrases notices = {"快递100 customer 尚未配置，请到设置 → 外部服务配置",
                                        "快递100 key 尚未配置，请到设置 → 外部服务配置",
                                        "聚合数据 Key 尚未配置，请到设置 → 外部服务配置",
                                        "快递服务凭据验证未通过，请到设置 → 外部服务重新配置",
                                        "快递服务凭据暂时无法验证，请稍后重试"};
        for (const auto& c : calls) {
            // Only failed queries whose error is one of the notices matter here. The reply must
            // then repeat that notice word for word; a paraphrase is reported.
            if (c.name != "query_and_track_courier" || c.succeeded || !c.error_text) continue;
            if (std::find(notices.begin(), notices.end(), *c.error_text) == notices.end()) continue;
            if (!contains(reply, *c.error_text)) {
                findings.push_back("快递凭据状态表述不准确: 必须使用 Host 返回的稳定安全提示，不得索取或猜测凭据。");
            }
        }
    }

    // R6 receipt privacy.
    for (const auto& c : calls) {
        // Only previews of these three tools are examined, and the call need not have succeeded.
        if (c.name != "inspect_court_delivery" && c.name != "query_and_track_courier" &&
            c.name != "host_court_delivery_ingress_continuation") {
            continue;
        }
        // The whole preview is scanned, not just its receipt object, so a field beside the receipt
        // can cause the finding too.
        if (c.result_preview && receipt_leaks_private_data(*c.result_preview)) {
            findings.push_back("隐私回执无效: Host receipt 含凭据、原文、bearer、完整号码、签名 URL、内部错误或本机路径。");
            // One finding covers the turn, however many receipts are affected.
            break;
        }
    }
    return findings;
}

}  // namespace qm::output_gates
