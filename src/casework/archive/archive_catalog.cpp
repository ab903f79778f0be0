/*
 * Holds the fixed lists of documents that make up an archived case volume and answers questions
 * about their entries. A free-text case type is first mapped to a kind;
 * archive_volume_catalog_for_case then builds that kind's list and adapts it for enforcement
 * cases. Lists are built anew on each call, so a caller may change its copy. The remaining helpers
 * work on an entry's code or a file extension. Codes are repeated as literals in the enforcement
 * changes and the weight table, so renumbering an entry means updating those too.
 */
#include "casework/archive/archive_catalog.h"

#include <charconv>
#include <limits>

#include "foundation/core/utf8.h"
#include "documents/export_names/export_names.h"

namespace qm::archive {

namespace {

using enum CatalogNeed;

// Each entry gives code, name, need and keywords. A generated entry may still have keywords, as
// lt_19 does, so an empty keyword list is no test for being generated.
std::vector<CatalogItem> litigation() {
    return {
        {"lt_1", "案卷封面", generated, {}},
        {"lt_2", "结案归档登记表", generated, {}},
        {"lt_3", "案卷目录", generated, {}},
        {"lt_4", "委托合同、风险告知书", required, {"委托合同", "委托代理", "风险告知"}},
        {"lt_5", "收费凭证", recommended, {"发票", "收费", "收据", "律师费", "付款凭证"}},
        {"lt_6", "律师办案工作日记", recommended, {"工作日记", "办案日志"}},
        {"lt_7", "起诉状、上诉状或答辩状", required,
         {"起诉状", "民事起诉", "仲裁申请", "再审申请", "上诉状", "答辩状", "反诉状"}},
        {"lt_8", "阅卷笔录", recommended, {"阅卷"}},
        {"lt_9", "会见当事人谈话笔录", recommended, {"会见", "谈话笔录"}},
        {"lt_10", "调查材料等案件关联材料", recommended,
         {"证据清单", "证据目录", "证据材料", "书证", "鉴定意见", "鉴定报告", "调查材料", "质证意见"}},
        {"lt_11", "诉讼保全申请书等", recommended, {"保全"}},
        {"lt_12", "承办律师代理意见", recommended, {"法律意见", "咨询意见", "代理意见"}},
        {"lt_13", "集体讨论记录", recommended, {"集体讨论"}},
        {"lt_14", "出庭通知书", recommended, {"出庭通知", "传票", "开庭通知", "应诉通知", "举证通知", "送达回证"}},
        {"lt_15", "代理词", recommended, {"代理词"}},
        {"lt_16", "庭审笔录", recommended, {"庭审笔录"}},
        {"lt_17", "判决书、裁定书、调解书、裁决书", required, {"判决", "裁定", "调解书", "裁决", "决定书"}},
        {"lt_18", "办案服务质量监督卡", recommended, {"监督卡"}},
        {"lt_19", "办案小结", generated, {"办案小结", "结案报告"}},
        {"lt_20", "授权委托证明材料", recommended,
         {"授权委托", "所函", "公函", "介绍信", "律师证", "身份证明", "营业执照", "法定代表人身份证明"}},
    };
}

// Numbers do not carry over between kinds: the authorisation papers are cr_18 here but lt_20 in
// litigation. Keywords can repeat within a list, as 上诉状 does in cr_11 and cr_15, so a keyword
// alone need not single out one entry.
std::vector<CatalogItem> criminal() {
    return {
        {"cr_1", "案卷封面", generated, {}},
        {"cr_2", "结案归档登记表", generated, {}},
        {"cr_3", "案卷目录", generated, {}},
        {"cr_4", "委托代理合同、风险告知书", required, {"委托合同", "委托代理", "风险告知"}},
        {"cr_5", "收费凭证", recommended, {"发票", "收费", "收据", "律师费"}},
        {"cr_6", "律师办案工作日记", recommended, {"工作日记", "办案日志"}},
        {"cr_7", "会见被告人、委托人、证人笔录", recommended, {"会见", "谈话笔录"}},
        {"cr_8", "调查材料等案件关联材料", recommended, {"证据清单", "证据目录", "书证", "鉴定意见", "调查材料", "阅卷笔录"}},
        {"cr_9", "承办人提出的辩护或代理意见", recommended, {"辩护意见", "代理意见"}},
        {"cr_10", "集体讨论记录", recommended, {"集体讨论"}},
        {"cr_11", "起诉书、上诉书", recommended, {"起诉书", "上诉状", "上诉书"}},
        {"cr_12", "辩护词或代理词", recommended, {"辩护词", "代理词"}},
        {"cr_13", "出庭通知书", recommended, {"出庭通知", "传票", "开庭通知"}},
        {"cr_14", "裁定书、判决书", required, {"判决", "裁定"}},
        {"cr_15", "上诉书、抗诉书", recommended, {"上诉状", "上诉书", "抗诉"}},
        {"cr_16", "办案服务质量监督卡", recommended, {"监督卡"}},
        {"cr_17", "办案小结", generated, {"办案小结", "结案报告"}},
        {"cr_18", "授权委托证明材料", recommended, {"授权委托", "所函", "公函", "介绍信"}},
    };
}

// None of these codes has a fixed weight, so category_order_weight ranks them by their number.
std::vector<CatalogItem> non_litigation() {
    return {
        {"nl_1", "案卷封面", generated, {}},
        {"nl_2", "结案归档登记表", generated, {}},
        {"nl_3", "案卷目录", generated, {}},
        {"nl_4", "委托合同、风险告知书", required, {"委托合同", "委托代理", "风险告知"}},
        {"nl_5", "收费凭证", recommended, {"发票", "收费", "收据", "律师费"}},
        {"nl_6", "律师办案工作日记", recommended, {"工作日记", "办案日志"}},
        {"nl_7", "委托人提供的案件材料", recommended, {"客户提供", "委托人提供"}},
        {"nl_8", "法律意见书、律师函等", required, {"法律意见", "律师函", "咨询意见"}},
        {"nl_9", "案件其它关联材料", recommended,
         {"关联材料", "谈话笔录", "会见笔录", "调查材料", "协议存续", "协议中止", "协议终止", "解除顾问"}},
        {"nl_10", "办案质量监督卡", recommended, {"监督卡"}},
        {"nl_11", "办案小结", generated, {"办案小结", "结案报告"}},
        {"nl_12", "授权委托证明材料", recommended, {"授权委托", "所函", "公函", "介绍信"}},
    };
}

}  // namespace

std::string_view archive_kind_json(ArchiveKind kind) {
    switch (kind) {
        case ArchiveKind::criminal: return "criminal";
        case ArchiveKind::non_litigation: return "non_litigation";
        case ArchiveKind::litigation: break;
    }
    return "litigation";
}

// Compares with the texts archive_kind_json writes, so the two stay inverse. The match is exact:
// "Criminal" gives none.
std::optional<ArchiveKind> archive_kind_from_json(std::string_view text) {
    for (ArchiveKind kind : {ArchiveKind::litigation, ArchiveKind::criminal, ArchiveKind::non_litigation}) {
        if (archive_kind_json(kind) == text) return kind;
    }
    return std::nullopt;
}

std::string_view catalog_need_json(CatalogNeed need) {
    switch (need) {
        case generated: return "generated";
        case required: return "required";
        case recommended: break;
    }
    return "recommended";
}

core::Json catalog_item_json(const CatalogItem& item) {
    core::Json out = core::Json::object();
    out["code"] = item.code;
    out["name"] = item.name;
    out["need"] = catalog_need_json(item.need);
    out["keywords"] = item.keywords;
    return out;
}

ArchiveKind archive_kind_of_case_type(std::string_view case_type) {
    const std::string t = core::ascii_lower(case_type);
    auto has = [&](std::string_view w) { return t.find(w) != std::string::npos; };
    // Criminal is tested first, so a type such as "刑事顾问" is criminal although it also contains an
    // advisory word.
    if (has("刑") || has("criminal")) return ArchiveKind::criminal;
    if (has("非诉") || has("顾问") || has("non") || has("consult") || has("counsel")) return ArchiveKind::non_litigation;
    // Everything unrecognised, an empty type included, counts as litigation.
    return ArchiveKind::litigation;
}

std::vector<CatalogItem> archive_volume_catalog(ArchiveKind kind) {
    switch (kind) {
        case ArchiveKind::criminal: return criminal();
        case ArchiveKind::non_litigation: return non_litigation();
        case ArchiveKind::litigation: break;
    }
    return litigation();
}

bool is_enforcement_case_type(std::string_view case_type) {
    const std::string t = core::ascii_lower(case_type);
    for (std::string_view w : {"enforcement", "execution", "执行"})
        if (t.find(w) != std::string::npos) return true;
    return false;
}

std::vector<CatalogItem> archive_volume_catalog_for_case(ArchiveKind kind, std::string_view case_type) {
    std::vector<CatalogItem> items = archive_volume_catalog(kind);
    // Only litigation lists change; an enforcement type combined with another kind gets its plain
    // list.
    if (kind != ArchiveKind::litigation || !is_enforcement_case_type(case_type)) return items;
    for (CatalogItem& item : items) {
        if (item.code == "lt_7") {
            item.name = "强制执行申请书";
            // Replaces the keywords, so a statement of claim no longer matches this entry, whereas
            // lt_14 below keeps its old keywords and gains three.
            item.keywords = {"强制执行申请", "执行申请", "恢复执行申请"};
        } else if (item.code == "lt_14") {
            item.name = "受理通知书、执行通知书等法院通知";
            for (std::string_view k : {"受理通知", "执行通知", "报告财产令"}) item.keywords.emplace_back(k);
        } else if (item.code == "lt_17") {
            item.name = "执行依据（判决书、裁定书、调解书、裁决书）及执行裁定";
        }
    }
    return items;
}

// The plain lists suffice here, because the enforcement changes touch names and keywords but
// neither codes nor needs.
bool is_generated_category_code(std::string_view code) {
    for (ArchiveKind kind : {ArchiveKind::litigation, ArchiveKind::criminal, ArchiveKind::non_litigation}) {
        for (const CatalogItem& item : archive_volume_catalog(kind)) {
            if (item.code == code && item.need == generated) return true;
        }
    }
    return false;
}

// True for any other text, even a code that is in no catalog.
bool is_memorable_category_code(std::string_view code) {
    return code != "unclassified" && code != "exclude" && !is_generated_category_code(code);
}

std::uint32_t category_code_number(std::string_view code) {
    constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
    const std::size_t at = code.rfind('_');
    std::string_view digits = at == std::string_view::npos ? code : code.substr(at + 1);
    // std::from_chars does not accept a leading plus, so one is removed first.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return kLast;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole rest must be digits: "lt_14" gives 14, but "lt_14a" would otherwise pass as 14.
    // Overflow also ends up at the maximum, which sorts last.
    if (ec != std::errc() || end != digits.data() + digits.size()) return kLast;
    return value;
}

std::uint32_t category_order_weight(std::string_view code) {
    // The weights set an order of their own, with fee papers first and lt_15 before lt_14.
    static const std::pair<std::string_view, std::uint32_t> kWeights[] = {
        {"lt_5", 1},   {"cr_5", 1},   {"lt_4", 2},   {"cr_4", 2},   {"lt_20", 3},  {"cr_18", 3},
        {"lt_7", 10},  {"lt_8", 20},  {"lt_9", 30},  {"lt_10", 40}, {"lt_11", 50}, {"lt_12", 60},
        {"lt_13", 70}, {"lt_15", 80}, {"lt_14", 90}, {"lt_16", 100}, {"lt_17", 110}, {"lt_18", 120},
        {"lt_6", 130}};
    for (const auto& [c, w] : kWeights) {
        if (c == code) return w;
    }
    const std::uint32_t n = category_code_number(code);
    // The offset puts unlisted codes behind the highest fixed weight of 130: lt_19 becomes 1019
    // and cr_7 becomes 1007. Numbers within 1000 of the maximum are held there, since the unsigned
    // sum would wrap to a small weight and sort first.
    return n > std::numeric_limits<std::uint32_t>::max() - 1000 ? std::numeric_limits<std::uint32_t>::max() : n + 1000;
}

bool is_picture_extension(std::string_view ext) { return export_names::is_image_extension(ext); }

bool is_archive_material_extension(std::string_view ext) {
    if (is_picture_extension(ext)) return true;
    // Compared exactly, so these document extensions must arrive in lower case and without the
    // dot.
    for (std::string_view e : {"pdf", "doc", "docx", "wps"}) {
        if (ext == e) return true;
    }
    return false;
}

}  // namespace qm::archive
