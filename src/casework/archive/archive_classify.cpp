/*
 * Sorts scanned materials into the categories of an archive volume and drafts a file name and
 * procedure stage for each, returned as one JSON assignment per material. For a whole batch, a
 * remembered placement bound to the same content wins; otherwise ordered rules read the text and
 * then the file name, the fee check may replace a weak answer, and older memory fills what is
 * still open. Remembered stages are applied last. Matches are gathered as keyword hits, and hits
 * for different codes end as an unclassified conflict instead of a guess. The reason text steers
 * later steps through its prefix, so its wording is part of the logic. Agent names must be
 * collected from the texts before the rules run.
 */
#include "casework/archive/archive_classify.h"

#include <algorithm>

#include "casework/archive/archive_fee_evidence.h"
#include "casework/archive/archive_text.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "documents/export_names/export_names.h"

namespace qm::archive {

namespace {

using core::Json;

// Order matters: build_sort_assignment names a material after the first entry that matches. A text
// headed 民事判决书 is therefore named 判决书, which stands earlier and also matches behind a 民事 lead.
constexpr std::string_view kDocumentTitles[] = {
    "鉴定机构选定通知书", "司法鉴定报告", "司法鉴定意见书", "鉴定报告", "鉴定委托书", "劳动合同", "用工合同",
    "会见笔录", "谈话笔录", "判决书", "裁定书", "民事判决书", "民事裁定书", "行政判决书", "行政裁定书",
    "刑事判决书", "刑事裁定书", "上诉状", "起诉状", "答辩状", "代理词", "质证意见", "庭审笔录", "调查取证申请书",
    "证人出庭申请书", "出庭通知书", "传票", "授权委托书", "委托合同", "风险告知书", "法定代表人身份证明", "律师证",
    "身份证", "营业执照", "社会保险权益记录单", "办案服务质量监督卡"};

// Works on code points, not bytes, so wide spaces go as well and a heading set as 传 票 reads as 传票.
std::string without_whitespace(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, i);
        if (!core::is_unicode_whitespace(step.scalar)) out.append(text.substr(i, step.length));
        // Advancing by at least one byte keeps the loop moving even if a step reports length zero.
        i += std::max<std::size_t>(1, step.length);
    }
    return out;
}

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Supplies the name when the text shows no known title. Codes outside this list, those of the
// other two kinds included, get the general 案件材料.
std::string category_display_name(std::string_view code) {
    if (code == "lt_4") return "委托合同及风险告知材料";
    if (code == "lt_5") return "收费凭证";
    if (code == "lt_7") return "诉讼文书";
    if (code == "lt_10") return "证据及调查材料";
    if (code == "lt_14") return "法院通知及送达材料";
    if (code == "lt_17") return "裁判文书";
    if (code == "lt_20") return "授权委托证明材料";
    return "案件材料";
}

// The stem a volume name is built from: the file name's, or 材料.
std::string stem_of(std::string_view name) { return archive_file_stem(name).value_or("材料"); }

// Compares byte by byte, so the allowed characters must be ASCII. An empty rest passes, which lets
// is_device_name accept a bare "img".
bool only_chars(std::string_view rest, std::string_view allowed) {
    return std::all_of(rest.begin(), rest.end(), [&](char c) {
        return (c >= '0' && c <= '9') || allowed.find(c) != std::string_view::npos;
    });
}

// A device or app name with a number: 扫描件 3, IMG_2024..., 微信图片_2024....
bool is_device_name(const std::string& lower) {
    // A name with one of these prefixes is settled here, either way: "img_20240102" is a device
    // name, "img_contract" is not, and the patterns below are not tried.
    for (std::string_view prefix : {"扫描件", "文档", "新建", "img", "image"}) {
        if (lower.starts_with(prefix)) return only_chars(std::string_view(lower).substr(prefix.size()), " ()-._");
    }
    // Digits with nothing but spaces, underscores and hyphens between them also count, such as
    // "2024-01-02".
    std::string squeezed;
    for (char c : lower) {
        if (c != ' ' && c != '_' && c != '-') squeezed += c;
    }
    if (!squeezed.empty() && only_chars(squeezed, "")) return true;
    // The longest prefix has to win: "dscn0012" also starts with "dsc", which would leave "n0012"
    // and fail the digit test, while "dscn" leaves "0012".
    std::size_t longest = 0;
    for (std::string_view prefix :
         {"documentscanner", "scanner", "扫描全能王", "扫描件", "微信图片", "mmexport", "img", "dsc", "dscn"}) {
        if (lower.starts_with(prefix)) longest = std::max(longest, prefix.size());
    }
    if (longest == 0) return false;
    std::string rest;
    for (char c : lower.substr(longest)) {
        if (c != ' ' && c != '-' && c != '.' && c != '_') rest += c;
    }
    // Unlike the first list, these prefixes need digits after them; a bare "mmexport" is not a
    // device name.
    return !rest.empty() && only_chars(rest, "");
}

// What classify_by_rules needs to know about one kind of matter: the codes for related and
// authorisation papers, and the titles that point to a code. The titles are views of string
// literals, so they stay valid when the struct is returned by value.
struct KindCodes {
    std::string related, authorisation, fee;
    std::vector<std::pair<std::string, std::vector<std::string_view>>> titles;
};

KindCodes codes_of(ArchiveKind kind) {
    switch (kind) {
        case ArchiveKind::criminal:
            return {"cr_8", "cr_18", "cr_5",
                    {{"cr_14", {"判决书", "裁定书"}},
                     {"cr_11", {"起诉书"}},
                     {"cr_15", {"上诉状", "上诉书", "抗诉书"}},
                     {"cr_18", {"授权委托书"}}}};
        case ArchiveKind::non_litigation:
            return {"nl_7", "nl_12", "nl_5", {{"nl_12", {"授权委托书"}}}};
        // Litigation leaves the switch so that the function ends in a return for whatever value it
        // is given.
        case ArchiveKind::litigation:
            break;
    }
    return {"lt_10", "lt_20", "lt_5",
            {{"lt_17", {"判决书", "裁定书", "调解书", "裁决书"}},
             {"lt_7", {"起诉状", "上诉状", "答辩状", "反诉状", "再审申请书", "仲裁申请书", "强制执行申请书", "执行申请书"}},
             // A court's notice or summons quotes the judgment it follows or warns of
             // one; its title says what it is.
             {"lt_14", {"执行案件受理通知书", "案件受理通知书", "受理案件通知书", "受理通知书", "执行通知书", "应诉通知书",
                        "举证通知书", "出庭通知书", "开庭通知书", "传票"}},
             {"lt_20", {"授权委托书"}}}};
}

// An undecided material still gets a full assignment with name and stage, so callers can treat the
// results alike.
Json unclassified(const ScannedMaterialFile& m, double confidence, std::string_view reason, std::string_view text) {
    return build_sort_assignment(m, "unclassified", confidence, reason, text);
}

// One code from the hits, or a conflict named by the hits' codes.
std::optional<Json> match_rule_hits(const ScannedMaterialFile& m, const std::vector<KeywordHit>& hits,
                                    double confidence, std::string_view prefix, std::string_view text) {
    if (hits.empty()) return std::nullopt;
    std::vector<std::string> codes;
    // Several keywords of one code are no conflict, so codes are gathered once each, in order of
    // first appearance.
    for (const KeywordHit& h : hits) {
        if (std::find(codes.begin(), codes.end(), h.code) == codes.end()) codes.push_back(h.code);
    }
    // A text with both 判决书 and 起诉状 as headings gives "conflict:lt_17、lt_7". The "conflict:" prefix
    // later keeps unbound memory from settling the matter.
    if (codes.size() > 1) {
        std::string label = "conflict:";
        for (std::size_t i = 0; i < codes.size(); ++i) label += (i ? "、" : "") + codes[i];
        return unclassified(m, 0, label, text);
    }
    return resolve_keyword_hits(m, hits, confidence, prefix, text);
}

// The catalog's keyword hints in a text (never a fee voucher or a form the
// pack run makes itself).
std::vector<KeywordHit> hint_hits(ArchiveKind kind, std::string_view haystack) {
    std::vector<KeywordHit> hits;
    for (const CatalogItem& item : archive_volume_catalog(kind)) {
        if (item.need == CatalogNeed::generated) continue;
        for (const std::string& k : item.keywords) {
            // Fee codes drop out here because keyword_rule_code gives none for them. One category
            // may add several hits.
            if (auto code = keyword_rule_code({KeywordMatch::word, item.code, k}, haystack)) hits.push_back({*code, k});
        }
    }
    return hits;
}

bool has_ascii_upper(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Only colons and spaces may stand between a label and the name. Every occurrence of each label is
// tried, since the first may belong to someone else or to a blank form field.
bool names_trustee(std::string_view text, const std::set<std::string>& trustees) {
    for (const std::string& t : trustees) {
        for (std::string_view label : {"劳动者", "受委托人", "委托代理人", "诉讼代理人", "受托人", "代理人"}) {
            for (std::size_t at = text.find(label); at != std::string_view::npos; at = text.find(label, at + 1)) {
                std::string_view rest = text.substr(at + label.size());
                rest = core::trim_chars(rest, {"：", ":", " "});
                if (rest.starts_with(t)) return true;
            }
        }
    }
    return false;
}

std::string first_chars(std::string_view text, std::size_t n) { return std::string(core::prefix_scalars(text, n)); }

}  // namespace

// Marks the categories that words alone may not decide: keyword_rule_code refuses them, and
// classify_archive_items refuses them from memory that is not bound to the content.
bool is_fee_voucher_code(std::string_view code) { return code == "lt_5" || code == "cr_5" || code == "nl_5"; }

// Finds the zero-based line where a title stands as a heading. Only the first 1200 characters and
// six lines are read, and the line must begin with the title, so a judgment merely quoted in a
// sentence does not count.
std::optional<std::size_t> find_title_line(std::string_view text, std::string_view title) {
    const std::string plain = markdown_to_plain_text(core::prefix_scalars(text, 1200));
    std::size_t index = 0;
    for (std::string_view raw : core::split_lines(plain)) {
        if (index >= 6) break;
        // The views taken below point into this string, so it has to live for the whole pass of
        // the loop.
        std::string line = without_whitespace(raw);
        std::string_view l = core::trim_chars(line, {"|", "：", ":"});
        if (l.starts_with("中华人民共和国")) l.remove_prefix(std::string_view("中华人民共和国").size());
        // Headings often run on from the court's name: 某区人民法院民事判决书 is cut to 民事判决书, which the lead
        // check below matches to 判决书.
        if (const std::size_t court = l.find("人民法院"); court != std::string_view::npos) {
            std::string_view after = l.substr(court + std::string_view("人民法院").size());
            while (after.starts_with("：") || after.starts_with(":")) after.remove_prefix(after.starts_with(":") ? 1 : 3);
            // A tail of 21 characters or more is taken for running text that mentions a court, and
            // the line is then judged from its start.
            if (!after.empty() && core::count_scalars(after) < 21) l = after;
        }
        if (l.starts_with(title)) return index;
        // Lets a rule for 判决书 match 民事判决书, 刑事判决书 and 行政判决书 without listing each.
        for (std::string_view lead : {"民事", "刑事", "行政"}) {
            if (l.starts_with(lead) && l.substr(lead.size()).starts_with(title)) return index;
        }
        ++index;
    }
    return std::nullopt;
}

bool document_title_is(std::string_view text, std::string_view title) { return find_title_line(text, title).has_value(); }

bool has_document_title(std::string_view text) {
    return std::any_of(std::begin(kDocumentTitles), std::end(kDocumentTitles),
                       [&](std::string_view t) { return document_title_is(text, t); });
}

// Gives the rule's code when its keyword matches, else none. The text is lower-cased but the
// keyword is not, so a keyword holding ASCII capitals can never match.
std::optional<std::string> keyword_rule_code(const KeywordRule& rule, std::string_view text) {
    if (is_fee_voucher_code(rule.code)) return std::nullopt;
    // Lower-cased only when there is anything to lower: the hints run over
    // whole texts.
    std::string lowered;
    // The view is pointed at the lowered copy, which is why that string is declared outside this
    // block.
    if (has_ascii_upper(text)) {
        lowered = core::ascii_lower(text);
        text = lowered;
    }
    // A title rule needs a heading near the top; a word rule is met by the keyword anywhere in the
    // text.
    const bool hit = rule.match == KeywordMatch::title ? document_title_is(text, rule.keyword) : has(text, rule.keyword);
    if (!hit) return std::nullopt;
    return rule.code;
}

BoundRecognisedText bind_recognised_text(const RecognisedText* recognition,
                                         const std::optional<std::string>& current_sha256) {
    // Without a recognition both fields stay empty, which callers can tell apart from a text
    // refused with a reason.
    if (!recognition) return {};
    if (recognition->truncated || core::is_blank(recognition->text))
        return {std::nullopt, "识别稿被截断或没有读出来，未使用正文"};
    // The digests are compared only when both are known, and without regard to the case of their
    // hex digits. If either is missing, the text is used.
    if (!recognition->source_sha256.empty() && current_sha256 &&
        core::ascii_lower(recognition->source_sha256) != core::ascii_lower(*current_sha256))
        return {std::nullopt, "识别稿绑定的原件摘要与当前文件不一致，未使用正文"};
    return {recognition->text, std::nullopt};
}

// Guesses the stage from the strongest sign down: the folder, then enforcement titles, then words
// in the file name and the opening text. The first answer stands.
std::string suggest_procedure_stage(const ScannedMaterialFile& m, std::string_view text) {
    // Accepts both separators, so paths recorded on Windows work too. A file with no folder skips
    // the folder checks through an empty parent.
    const std::size_t slash = m.rel_path.find_last_of("/\\");
    const std::string parent = slash == std::string::npos ? std::string() : m.rel_path.substr(0, slash);
    if (has(parent, "二审")) return "second_instance";
    if (has(parent, "一审")) return "first_instance";
    if (has(parent, "再审")) return "retrial";
    const std::string probe = m.file_name + "\n" + first_chars(text, 1200);
    // An enforcement paper quotes the judgment's docket (民初, 民终) it
    // follows; it belongs to no instance of the trial.
    for (std::string_view t : {"强制执行申请书", "执行申请书", "执行案件受理通知书", "执行通知书"})
        if (document_title_is(text, t)) return "common";
    // Second instance is tested first because an appeal paper may also cite the first docket: a
    // text with both 民终 and 民初 is second_instance.
    if (contains_any(probe, {"民终", "刑终", "行终", "上诉人", "被上诉人", "上诉状"})) return "second_instance";
    if (contains_any(probe, {"民初", "刑初", "行初", "起诉状", "一审"})) return "first_instance";
    // Appraisal and evidence-opinion papers may mention a licence or a fee in passing, so their
    // titles keep them out of the common group and they stay unknown.
    if (contains_any(probe, {"委托合同", "风险告知", "授权委托", "律师证", "身份证", "营业执照", "收费"}) &&
        !document_title_is(text, "鉴定报告") && !document_title_is(text, "司法鉴定报告") &&
        !document_title_is(text, "司法鉴定意见") && !document_title_is(text, "质证意见")) {
        return "common";
    }
    return "unknown";
}

// Builds the assignment that every path here returns. The code is taken as given; the name and
// stage are worked out from the file and its text.
Json build_sort_assignment(const ScannedMaterialFile& m, std::string_view code, double confidence,
                           std::string_view reason, std::string_view text) {
    const std::string stage = suggest_procedure_stage(m, text);
    // Only these two stages put a word in the name at this point; the retrial prefix is added from
    // memory in classify_archive_items.
    const std::string stage_word = stage == "second_instance" ? "二审" : stage == "first_instance" ? "一审" : "";
    std::string name;
    for (std::string_view t : kDocumentTitles) {
        if (document_title_is(text, t)) {
            name = std::string(t);
            break;
        }
    }
    const bool titled = !name.empty();
    if (!titled) name = category_display_name(code);
    const std::string stem = stem_of(m.file_name);
    const std::string lower = core::ascii_lower(stem);
    // A device name is replaced only when the text offers a title. IMG_2024 headed 传票 becomes 传票,
    // while the same file without a title keeps its own name.
    const bool generic = is_device_name(lower) && titled;
    const bool stem_names_title = std::any_of(std::begin(kDocumentTitles), std::end(kDocumentTitles),
                                              [&](std::string_view t) { return has(stem, t); });
    std::string base;
    // The stem is kept unless it names a different document than the text does. A file called 起诉状
    // whose text is headed 答辩状 takes the name 答辩状; if the heading is 身份证, the stem stays.
    if (!stem_names_title || !titled || has(stem, name)) {
        base = generic ? name : stem;
    } else {
        base = (name == "身份证" || name == "案件材料") && !generic ? stem : name;
    }
    // Drops an identity label put before another document's name: 身份证-授权委托书 headed 授权委托书 becomes
    // 授权委托书. Real identity cards are left out because the label is true for them.
    if (name != "身份证" && has(base, name)) {
        if (base.starts_with("身份证-") && base.size() >= 10) {
            base = base.substr(std::string_view("身份证-").size());
        } else if (base.starts_with("身份证明-") && base.size() > 12) {
            base = base.substr(std::string_view("身份证明-").size());
        }
    }
    // The stage word is added only if the name lacks it, so 二审判决书 does not become 二审-二审判决书.
    const std::string named = !stage_word.empty() && !has(base, stage_word) ? stage_word + "-" + base : base;
    Json out = Json::object();
    out["relPath"] = m.rel_path;
    out["code"] = std::string(code);
    out["confidence"] = confidence;
    // Later steps read this text: its prefixes "ocr:", "filename:" and "conflict:" decide whether
    // a result may be replaced or counts as a strong title.
    out["reason"] = std::string(reason);
    out["normalizedName"] = export_names::safe_export_file_name(named + "." + m.extension);
    out["procedureStage"] = stage;
    out["categorySource"] = reason == "memory:path" ? "memory:path" : "";
    out["stageSource"] = "";
    out["suggestedStage"] = "";
    return out;
}

std::optional<Json> resolve_keyword_hits(const ScannedMaterialFile& m, const std::vector<KeywordHit>& hits,
                                         double confidence, std::string_view source, std::string_view text) {
    if (hits.empty()) return std::nullopt;
    std::vector<std::string> codes, keywords;
    for (const KeywordHit& h : hits) {
        if (std::find(codes.begin(), codes.end(), h.code) == codes.end()) codes.push_back(h.code);
        if (std::find(keywords.begin(), keywords.end(), h.keyword) == keywords.end()) keywords.push_back(h.keyword);
    }
    // Two codes are a conflict here too, labelled with the keywords, whereas match_rule_hits
    // labels its own with the codes.
    if (codes.size() >= 2) {
        std::string label = "conflict:";
        for (std::size_t i = 0; i < keywords.size(); ++i) label += (i ? "、" : "") + keywords[i];
        return unclassified(m, 0, label, text);
    }
    const KeywordHit* chosen = &hits.front();
    for (const KeywordHit& h : hits) {
        // The longest keyword is the most exact; on equal length the later hit wins. A file name
        // with 执行案件受理通知书 also hits 案件受理通知书, and the reason quotes the first, nine characters
        // against seven.
        if (core::count_scalars(h.keyword) >= core::count_scalars(chosen->keyword)) chosen = &h;
    }
    return build_sort_assignment(m, chosen->code, confidence, std::string(source) + ":" + chosen->keyword, text);
}

// Collects the agents named in authorisation papers, which classify_by_rules uses to tell an
// agent's employment proof from other such papers.
std::set<std::string> authorized_agent_names(const std::map<std::string, std::string>& texts) {
    std::set<std::string> out;
    for (const auto& [path, text] : texts) {
        const std::string plain = markdown_to_plain_text(text);
        // Only texts whose path or first 300 characters mention 授权委托 are read, since the labels
        // below also occur in other documents.
        if (!has(path, "授权委托") && !has(first_chars(plain, 300), "授权委托")) continue;
        for (std::string_view label : {"受托人", "委托代理人", "受委托人"}) {
            for (std::size_t at = plain.find(label); at != std::string::npos; at = plain.find(label, at + 1)) {
                std::string_view rest = std::string_view(plain).substr(at + label.size());
                // Separators may come mixed and repeated, so it goes round until none is left. It
                // runs again after 姓名 because forms put that word between the label and the name.
                auto skip = [&] {
                    for (bool again = true; again;) {
                        again = false;
                        for (std::string_view c : {":", "：", " ", "\n", "\r", "\t"}) {
                            if (rest.starts_with(c)) {
                                rest.remove_prefix(c.size());
                                again = true;
                            }
                        }
                    }
                };
                skip();
                if (rest.starts_with("姓名")) {
                    rest.remove_prefix(std::string_view("姓名").size());
                    skip();
                }
                std::size_t end = 0, chars = 0;
                bool cjk = true;
                // Takes everything up to the next space, line break or punctuation mark as the
                // candidate, counting characters, not bytes.
                while (end < rest.size()) {
                    std::string_view tail = rest.substr(end);
                    bool stop = false;
                    for (std::string_view s : {" ", "\n", "\r", "\t", "，", ",", "；", ";", "（", "(", "。", "：", ":", "、"}) {
                        if (tail.starts_with(s)) stop = true;
                    }
                    if (stop) break;
                    const core::Utf8Step step = core::decode_utf8_at(rest, end);
                    // One character outside this ideograph range rules out the whole candidate.
                    if (step.scalar < 0x4E00 || step.scalar > 0x9FFF) cjk = false;
                    ++chars;
                    end += std::max<std::size_t>(1, step.length);
                }
                const std::string candidate(rest.substr(0, end));
                // Two to six characters passes for a name. The listed words are form captions that
                // follow the label when the field was left blank.
                if (chars >= 2 && chars <= 6 && cjk && candidate != "姓名" && candidate != "签名" && candidate != "律师" &&
                    candidate != "工作单位" && candidate != "委托人") {
                    out.insert(candidate);
                }
            }
        }
    }
    return out;
}

// Runs numbered steps and returns at the first that answers, a conflict included: two codes found
// among the titles end the search and the file name is not asked. Matching uses lower-cased
// copies, while the raw text goes on to build_sort_assignment.
Json classify_by_rules(ArchiveKind kind, const ScannedMaterialFile& m, std::string_view raw_text,
                       const std::set<std::string>& trustees) {
    const KindCodes codes = codes_of(kind);
    const std::string name = core::ascii_lower(m.file_name);
    const std::string text = core::ascii_lower(raw_text);
    const std::vector<std::string_view> identity = {"身份证", "律师执业证", "律师工作证", "律师证", "营业执照",
                                                    "法定代表人身份证明"};
    const std::vector<std::string_view> employment = {"社会保险", "社保", "劳动合同", "用工合同", "劳务合同"};
    const std::vector<std::string_view> evidence_procedure = {"质证意见", "鉴定机构选定", "鉴定机构选择", "摇号",
                                                              "鉴定报告", "司法鉴定意见", "鉴定委托书"};
    // 1: reference cases are never this case's decisions.
    if (contains_any(name, {"类案", "参考案例", "裁判参考", "案例检索"})) {
        return build_sort_assignment(m, codes.related, 0.86, "filename:类案参考材料，非本案裁判", raw_text);
    }
    // 2: titles of the kind's documents.
    std::vector<KeywordHit> title_hits;
    for (const auto& [code, keywords] : codes.titles) {
        for (std::string_view k : keywords) {
            if (auto hit = keyword_rule_code({KeywordMatch::title, code, std::string(k)}, text))
                title_hits.push_back({*hit, std::string(k)});
        }
    }
    if (auto r = match_rule_hits(m, title_hits, 0.9, "ocr", raw_text)) return *r;
    // 3: evidence documents.
    for (std::string_view k : {"鉴定机构选定通知书", "司法鉴定意见书", "司法鉴定报告", "司法鉴定意见", "鉴定机构选定",
                               "鉴定机构选择", "鉴定委托书", "鉴定报告", "质证意见"}) {
        if (document_title_is(text, k)) return build_sort_assignment(m, codes.related, 0.9, "ocr:证据文书标题", raw_text);
    }
    // 4: identity papers, by title or by a short line of their own.
    const std::string plain = markdown_to_plain_text(text);
    for (std::string_view k : identity) {
        // The heading check does not skip 居民, so the line scan below is needed for cards headed
        // 居民身份证.
        bool hit = document_title_is(text, k);
        std::size_t n = 0;
        for (std::string_view line : core::split_lines(plain)) {
            // Leaving as soon as there is a hit matters: the next line would otherwise overwrite
            // it with false.
            if (hit || n++ >= 6) break;
            std::string_view l = core::trim_unicode_whitespace(line);
            if (l.starts_with("中华人民共和国")) l.remove_prefix(std::string_view("中华人民共和国").size());
            if (l.starts_with("居民")) l.remove_prefix(std::string_view("居民").size());
            // Four spare characters separate a heading from a sentence: a line starting with 身份证
            // may have at most seven.
            hit = l.starts_with(k) && core::count_scalars(l) <= core::count_scalars(k) + 4;
        }
        if (hit) {
            return build_sort_assignment(m, codes.authorisation, 0.86, "ocr:身份资格材料（须核对授权关系）", raw_text);
        }
    }
    // Employment proof belongs with the authorisation papers only when it names one of the case's
    // agents; otherwise it may be evidence and is left for the user.
    auto employment_result = [&](std::string_view prefix) {
        if (names_trustee(text, trustees)) {
            return build_sort_assignment(m, codes.authorisation, 0.82, std::string(prefix) + ":受托人用工资格关联", raw_text);
        }
        // classify_archive_items looks for 未找到对应受托人 in this reason to keep unbound memory from
        // placing the material, so the two wordings must change together.
        return unclassified(m, 0.35,
                            std::string(prefix) +
                                ":识别为用工／社保证明，但未找到对应受托人；请核对授权书或手动选择授权委托证明材料",
                            raw_text);
    };
    // 5: employment proof named by the text.
    for (std::string_view k : employment) {
        if (document_title_is(text, k)) return employment_result("ocr");
    }
    // 6: keyword hints in the head of the text.
    if (auto r = match_rule_hits(m, hint_hits(kind, first_chars(text, 900)), 0.84, "ocr", raw_text)) return *r;
    // 7: the kind's document names in the file name.
    std::vector<KeywordHit> name_hits;
    for (const auto& [code, keywords] : codes.titles) {
        for (std::string_view k : keywords) {
            // File names often drop the last character: 民事判决.pdf still hits 判决书 through 判决. The
            // looser match can also collide, as 不服判决上诉状 hits both lt_17 and lt_7 and ends as a
            // conflict.
            std::string_view shorter = k.ends_with("书") ? k.substr(0, k.size() - std::string_view("书").size()) : k;
            if (has(name, k) || has(name, shorter)) name_hits.push_back({code, std::string(k)});
        }
    }
    if (auto r = match_rule_hits(m, name_hits, 0.7, "filename", raw_text)) return *r;
    // 8: identity papers by name.
    if (contains_any(name, identity)) {
        return build_sort_assignment(m, codes.authorisation, 0.86, "filename:身份资格材料（须核对授权关系）", raw_text);
    }
    // 9: employment proof by name.
    if (contains_any(name, employment)) return employment_result("filename");
    // 10: evidence procedure papers by name.
    for (std::string_view k : evidence_procedure) {
        if (has(name, k)) {
            return build_sort_assignment(m, codes.related, 0.87,
                                         "filename:质证／鉴定程序材料（" + std::string(k) + "）", raw_text);
        }
    }
    // 11: keyword hints in the name.
    if (auto r = match_rule_hits(m, hint_hits(kind, name), 0.66, "filename", raw_text)) return *r;
    // 12: a hint anywhere in the text only suggests.
    if (auto weak = hint_hits(kind, text); !weak.empty()) {
        // Stays unclassified with a "weak:" reason, which the fee check and older memory are still
        // free to replace.
        return unclassified(m, 0.2, "weak:" + weak.front().keyword, raw_text);
    }
    return unclassified(m, 0, "unclassified", raw_text);
}

// Classifies each material and returns the results in the same order. Texts and digests are looked
// up by relative path; a missing text counts as empty and a missing digest stops content-bound
// memory from applying.
std::vector<Json> classify_archive_items(ArchiveKind kind, const std::vector<ScannedMaterialFile>& materials,
                                         const std::map<std::string, std::string>& texts,
                                         const std::map<std::string, std::string>& digests, const SortMemory& memory,
                                         const std::set<std::string>& trustees,
                                         const std::vector<std::string>& confirmed_firms) {
    std::map<std::string, CatalogNeed> needs;
    for (const CatalogItem& item : archive_volume_catalog(kind)) needs[item.code] = item.need;
    // A remembered code counts only if this kind's catalog has it and it is not a generated page,
    // so placements from another kind of matter are ignored.
    auto usable = [&](const std::string& code) {
        if (code == "unclassified" || code == "exclude") return true;
        auto it = needs.find(code);
        return it != needs.end() && it->second != CatalogNeed::generated;
    };
    std::vector<Json> out;
    for (const ScannedMaterialFile& m : materials) {
        const auto text_it = texts.find(m.rel_path);
        const std::string text = text_it == texts.end() ? std::string() : text_it->second;
        const auto digest_it = digests.find(m.rel_path);
        const std::optional<std::string> digest =
            digest_it == digests.end() ? std::nullopt : std::optional(digest_it->second);
        const auto remembered = memory.by_rel_path.find(m.rel_path);
        const auto remembered_digest = memory.content_sha256.find(m.rel_path);
        Json r;
        // The path alone is not enough: the digest must equal the one stored with the placement,
        // or the file there may have changed. A match skips the rules and the fee check.
        if (remembered != memory.by_rel_path.end() && usable(remembered->second) &&
            remembered_digest != memory.content_sha256.end() && digest && *digest == remembered_digest->second) {
            r = build_sort_assignment(m, remembered->second, 1.0, "memory:path", text);
        } else {
            r = classify_by_rules(kind, m, text, trustees);
            // Reads r by reference, so it can be asked again after the fee check has replaced r.
            // Conflicts and unmatched employment proof do not count as plain.
            auto plain_unclassified = [&] {
                const std::string reason = r["reason"].get<std::string>();
                return r["code"] == "unclassified" && !reason.starts_with("conflict:") &&
                       !has(reason, "未找到对应受托人");
            };
            // Only the voucher's own text decides the fee category.
            if (auto verdict = assess_fee_voucher(kind, m.file_name, text, confirmed_firms)) {
                // A guess from the file name gives way to the fee verdict, unless the verdict only
                // says the paper is no voucher or its text was not checked. Results read from the
                // text are not touched.
                const bool by_name = r["reason"].get<std::string>().starts_with("filename:") &&
                                     !has(verdict->reason, "不是付款或开票凭证") && !has(verdict->reason, "正文未核验");
                if (plain_unclassified() || by_name) {
                    r = verdict->confirmed ? build_sort_assignment(m, verdict->item_key, 0.8, verdict->reason, text)
                                           : unclassified(m, 0.2, verdict->reason, text);
                }
            }
            // Read again because the fee verdict may have replaced r, and a confirmed voucher must
            // not go on to the memory step.
            const std::string reason = r["reason"].get<std::string>();
            const bool plain = plain_unclassified();
            if (plain) {
                std::optional<std::pair<std::string, std::string>> from_memory;
                // Looked up under the key the memory writes: the stem of the path.
                const std::optional<std::string> stem = archive_file_stem(m.rel_path);
                // Placement by path without a digest is used only when none was ever stored. A
                // stored digest that does not match tells against the old placement, and only the
                // stem is left to try.
                if (remembered_digest == memory.content_sha256.end() && remembered != memory.by_rel_path.end() &&
                    usable(remembered->second)) {
                    from_memory = std::pair{remembered->second, std::string("memory:history")};
                } else if (auto s = stem ? memory.by_stem.find(*stem) : memory.by_stem.end();
                           s != memory.by_stem.end() && usable(s->second) && is_memorable_category_code(s->second)) {
                    // A namesake may be a different file, so exclude and unclassified do not carry
                    // over by stem, though they do by path.
                    from_memory = std::pair{s->second, std::string("memory:stem")};
                }
                if (from_memory) {
                    if (is_fee_voucher_code(from_memory->first)) {
                        // An old placement not bound to the text never makes a fee voucher.
                        if (!reason.starts_with("待核验收费：")) {
                            r = unclassified(m, 0.2, "待核验收费：旧分类记忆未绑定原文，不能定收费", text);
                        }
                    } else {
                        // Both values stay well below the 1.0 of content-bound memory, as nothing
                        // ties these placements to the present content.
                        r = build_sort_assignment(m, from_memory->first,
                                                  from_memory->second == "memory:history" ? 0.5 : 0.55,
                                                  from_memory->second, text);
                    }
                }
            }
        }
        if (auto stage = memory.stages.find(m.rel_path); stage != memory.stages.end()) {
            const auto stage_digest = memory.stage_sha256.find(m.rel_path);
            // The stage's own digest comes first, with the placement's digest as the fallback.
            const std::optional<std::string> bound =
                stage_digest != memory.stage_sha256.end()             ? std::optional(stage_digest->second)
                : remembered_digest != memory.content_sha256.end() ? std::optional(remembered_digest->second)
                                                                     : std::nullopt;
            // With no digest the remembered stage is only suggested and the guessed one stays.
            // With a digest that does not match, neither field is set.
            if (!bound) {
                r["stageSource"] = "memory:history";
                r["suggestedStage"] = stage->second;
            } else if (digest && *bound == *digest) {
                r["procedureStage"] = stage->second;
                r["stageSource"] = "memory:stage";
                r["suggestedStage"] = "";
                // The name may already carry a guessed stage, so that prefix is removed before the
                // remembered one is added: 一审-判决书.pdf with second_instance becomes 二审-判决书.pdf.
                std::string named = r["normalizedName"].get<std::string>();
                for (std::string_view p : {"一审-", "二审-", "再审-"}) {
                    if (named.starts_with(p)) named = named.substr(p.size());
                }
                // Any other stage, such as common, gives an empty prefix and leaves the name
                // without one.
                const std::string prefix = stage->second == "first_instance"    ? "一审-"
                                           : stage->second == "second_instance" ? "二审-"
                                           : stage->second == "retrial"         ? "再审-"
                                                                                : "";
                r["normalizedName"] = prefix + named;
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

// The result has one entry per material in the same order, so callers can pair them by index; a
// material without text gets an empty entry.
std::vector<std::optional<Json>> classify_materials_by_document_title(ArchiveKind kind,
                                                                      const std::vector<ScannedMaterialFile>& materials,
                                                                      const std::map<std::string, std::string>& texts) {
    // Gathered from all texts before the loop, since the authorisation naming an agent is usually
    // a different file from the employment proof.
    const std::set<std::string> trustees = authorized_agent_names(texts);
    std::vector<std::optional<Json>> out;
    for (const ScannedMaterialFile& m : materials) {
        auto it = texts.find(m.rel_path);
        if (it == texts.end() || core::is_blank(it->second)) {
            out.emplace_back();
            continue;
        }
        out.push_back(classify_by_strong_title(kind, m, it->second, trustees));
    }
    return out;
}

// Runs the full rules and keeps the answer only if it rests on the text's headings.
std::optional<Json> classify_by_strong_title(ArchiveKind kind, const ScannedMaterialFile& m, std::string_view text,
                                             const std::set<std::string>& trustees) {
    Json r = classify_by_rules(kind, m, text, trustees);
    const std::string reason = r["reason"].get<std::string>();
    // The limit lets through titles at 0.9 and identity papers at 0.86, and stops text hints at
    // 0.84 and employment proof at 0.82. The prefix test stops file-name results, which reach
    // 0.87. Changing a confidence in classify_by_rules can move it across this line.
    if (r["confidence"].get<double>() >= 0.86 && reason.size() > 3 && reason.starts_with("ocr:") &&
        r["code"] != "unclassified")
        return r;
    return std::nullopt;
}

}  // namespace qm::archive
