// The standard due-diligence request checklist, built into the program as
// versioned template texts, and its registration in the business database.
#include <array>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {
namespace {

// Builds the checklist as JSON text in three versions from the two constant tables, reads such
// text back into typed structures, and keeps one database row per version in step with it. The
// tables feed template_text, embedded_texts caches its results oldest first, and both the seeding
// and the lookup of the latest version pass those texts through normalize_template_text and
// parse_embedded_template. Seeding starts by comparing version 1 with a pinned length and SHA-256,
// so the tables cannot drift unnoticed in what version 1 takes from them. After that, the digest
// of the normalized text decides whether a stored row is left alone or rewritten.
constexpr std::string_view kTemplateKey = "standard_investment_dd";
constexpr std::string_view kTemplateTitle = "标准法律尽调资料清单";
constexpr std::string_view kBaseNote =
    "通用固定版首轮清单（主体名称随项目替换）。状态四栏语义：已提供 / 不适用 / 没有 / 备注（不适用或没有须在备注说明理由）。";

// The key joins a group to its items through ItemDef::group. The views point at string literals,
// so they stay valid for the whole run.
struct GroupDef {
    std::string_view key, title;
};
// Row order is the order of groups in the generated text, so swapping two rows changes the bytes
// of all three versions. Each key needs at least one row in kItems, because
// parse_embedded_template rejects a group with an empty item list.
constexpr std::array<GroupDef, 11> kGroups{{
    {"corp_basic", "一、企业基本情况和治理结构"},
    {"assets", "二、企业的财产"},
    {"finance_tax", "三、财务税务状况"},
    {"material_contracts", "四、重大合同"},
    {"ip", "五、知识产权"},
    {"litigation", "六、诉讼及仲裁"},
    {"employees", "七、雇员"},
    {"subsidies", "八、政府补贴"},
    {"related_party", "九、关联方及关联交易"},
    {"compliance", "十、业务合规"},
    {"ehs", "十一、环境保护和安全生产"},
}};

// One row serves all versions. The group, key, title and requirement reach version 1, so editing
// them in place changes its digest and makes seeding fail, while the last three fields reach
// version 3 only.
struct ItemDef {
    // The group must match a key in kGroups exactly; a row with an unknown group is left out of
    // every version without an error.
    std::string_view group, key, title, requirement;
    std::string_view curated_priority;  // the priority the team settled on
    std::string_view note;               // empty: none
    std::string_view curated_addition;   // appended to the requirement once curated
};

// Once a version is published its text never changes: new content is a new
// version appended to the list below.
constexpr std::array<ItemDef, 34> kItems{{
    {"corp_basic", "history_docs", "历史沿革及基本文件",
     "历次及现行营业执照、设立批文、历次验资报告、非货币出资评估报告、注册资本转让出资变更文件、全套工商内档（含子公司）。",
     "required", "历次验资报告、非货币出资评估报告均为可选，其他为必备", ""},
    {"corp_basic", "equity_structure", "股权与资本结构",
     "股权结构图；历次股权转让协议、决议及付款凭证；增资、减资文件；收购、合并、分立、重组文件；对外投资清单；请说明是否存在股权质押、冻结或其他权利限制。",
     "required",
     "对外投资、任职、个人征信属于建议；股权转让决议及付款凭证属于建议；收购、合并、分立、重组文件属于可选；增减资文件书建议。其他均为必备",
     ""},
    {"corp_basic", "org_governance", "组织机构与三会",
     "公司章程及历次修正案；组织架构图；董监高名单、任命文件及简历；近三年股东会、董事会、监事会会议记录及决议；请说明董监高是否在其他企业任职。",
     "required", "董监高任命文件、简历属于建议；近三年三会会议记录及决议属于建议；其他均为必备", ""},
    {"corp_basic", "shareholders", "股东及股东间安排",
     "股东名册及出资证明；股东背景说明及身份证件；股东协议、一致行动协议及其他股东间安排；与股东相关的负债及担保；请说明股东是否从事竞争业务；请说明是否存在代持或信托安排。",
     "recommended",
     "股东名册及出资证明属于必备；请说明股东是否从事竞争业务属于必备；股东背景说明及身份证件属于必备；请说明是否存在代持或信托安排属于必备；与股东相关的负债及担保属于必备。其他剩余的为建议。",
     ""},
    {"corp_basic", "licenses", "资质执照证书", "经营所需的全部资质、许可、执照、认证证书及其年检、续期记录。", "recommended",
     "", ""},
    {"assets", "asset_appraisal", "资产评估报告", "如有，提供最近一次资产评估报告。", "recommended", "", ""},
    {"assets", "real_estate", "不动产",
     "土地使用权证、房屋所有权证或不动产权证；土地出让合同及价款支付凭证；租赁合同及出租方权属证明；在建工程的规划、施工许可；未来租赁计划；请说明不动产是否设有抵押、查封或其他权利负担。",
     "required", "未来租赁计划属于建议。其他均为必备", ""},
    {"assets", "movables", "动产及其他财产权利",
     "主要设备清单及购置发票；进口报关文件；车辆登记证及车辆维护、事故记录；请说明动产是否设有抵押、质押或融资租赁安排。", "required",
     "进口报关文件属于可选；车辆维护及事故记录属于可选；其他均为必备。", ""},
    {"finance_tax", "financials", "近三年财务资料", "近三年及最近一期的审计报告、财务报表、科目余额表、主要往来明细。",
     "required", "", ""},
    {"finance_tax", "loans_financing", "贷款及融资",
     "本外币贷款证；人民币/外汇贷款及担保合同；抵质押贷款文件；融资租赁、保理合同；请说明是否存在境外债务；关联方及第三方借款合同及凭证；银行贷款合同、无欠款证明、信用报告；授信协议；转入债务；提还款情况。",
     "required", "本外币贷款证属于可选，其他均为必备。需要目标公司提供公司及其子公司的银行信用征信报告。",
     " 需提供公司及其子公司的银行信用征信报告。"},
    {"finance_tax", "guarantees", "担保及或有债务",
     "对外担保合同及决议；反担保文件；请说明是否存在未披露的或有债务、票据追索或承诺函。", "required", "", ""},
    {"finance_tax", "tax", "税务",
     "税务登记及纳税人资格文件；近三年纳税申报表及完税凭证；税收优惠批文；请说明是否存在欠税、税务处罚或正在进行的税务稽查。", "required",
     "", ""},
    {"material_contracts", "contract_forms", "格式合同样本", "采购、销售、服务、代理、经销等各类格式合同及标准条款样本。",
     "required", "", ""},
    {"material_contracts", "major_contracts", "重大及在履合同",
     "金额重大或对经营有重要影响的在履合同清单及合同文本、补充协议、履行凭证。", "required", "", ""},
    {"material_contracts", "special_contracts", "特殊类型合同",
     "排他、独家、竞业限制、控制权变更条款的合同；合资、合作、联营协议；请说明是否有合同因本次交易需取得相对方同意。", "recommended", "",
     ""},
    {"ip", "registered_ip", "注册知识产权", "专利、商标、著作权、软件著作权、域名的权属证书及缴费凭证清单。", "required",
     "", ""},
    {"ip", "unregistered_ip", "非注册知产及无形资产", "正在申请的知识产权、专有技术、未登记作品及其他无形资产清单。",
     "recommended", "", ""},
    {"ip", "ip_transactions", "知产交易与权利限制",
     "知识产权转让、许可、质押合同；请说明是否存在共有、许可他人使用或其他权利限制。", "required", "", ""},
    {"ip", "ip_disputes", "知产纠纷", "知识产权侵权、无效、异议文件；请说明是否存在正在进行或潜在的知识产权纠纷。", "required",
     "", ""},
    {"ip", "ip_rd", "研发与 IT", "研发项目清单、合作研发协议、委托开发合同；主要信息系统、软件许可及数据安全制度。", "required",
     "", ""},
    {"ip", "trade_secrets", "商业秘密", "保密制度、保密协议及竞业限制协议样本；核心技术人员名单。", "required", "", ""},
    {"litigation", "pending_cases", "进行中或潜在争议",
     "近三年及进行中的诉讼、仲裁文书清单及判决、裁定、调解书；请说明是否存在潜在的争议或被执行情况。", "required", "", ""},
    {"litigation", "violations", "违法通知与政府罚款",
     "行政处罚决定书、整改通知及缴款凭证；请说明是否存在正在进行的行政调查。", "required", "", ""},
    {"employees", "labor_contracts", "劳动合同",
     "员工花名册；劳动合同、劳务派遣及外包协议样本；高管及核心员工的劳动合同。", "required", "", ""},
    {"employees", "benefits", "福利待遇",
     "法定福利执行情况。请说明五险一金是否足额缴纳，若非足额请说明缴纳基数依据；独特福利；股权激励、住房、奖金、退休安排；竞业保密额外补偿。请说明是否存在职工向公司贷款集资或公司向职工贷款担保情形。",
     "required", "目标公司还应当提供近两年为员工缴纳社会保险、医疗保险、住房公积金的缴纳证明及明细，截至基准日。",
     " 另需提供近两年为员工缴纳社会保险、医疗保险、住房公积金的缴纳证明及明细，截至基准日。"},
    {"employees", "labor_debts", "劳动债务", "请说明是否存在拖欠工资、加班费、经济补偿或社会保险费的情形。", "required", "", ""},
    {"employees", "union", "工会", "工会设立及运行情况。", "recommended", "", ""},
    {"employees", "labor_disputes", "劳动争议", "劳动仲裁、诉讼文书；请说明是否存在群体性劳动争议或潜在的劳动纠纷。", "required",
     "", ""},
    {"subsidies", "subsidy_docs", "补贴与优惠",
     "政府补贴、奖励、税收返还的批文及到账凭证；请说明是否存在需返还补贴的情形。", "recommended", "", ""},
    {"related_party", "rp_system", "关联交易制度与流程", "关联交易管理制度、审批流程文件及相关决议。", "required", "", ""},
    {"related_party", "rp_list", "关联企业及交易清单", "关联方清单、近三年关联交易明细及合同、定价依据。", "required", "", ""},
    {"compliance", "sanctions", "出口管制与制裁",
     "进出口经营资质；请说明是否涉及出口管制物项或受制裁国家、地区、主体的交易。", "recommended", "", ""},
    {"ehs", "environment", "环保",
     "环境影响评价批复、验收文件、排污许可证；请说明是否存在环保处罚或污染事故。", "required", "", ""},
    {"ehs", "safety", "安全生产", "安全生产许可证、安全评价报告；请说明是否发生过安全生产事故或受到处罚。", "required", "", ""},
}};

// The versions, oldest first: 1 without priorities, 2 with every item
// "recommended", 3 with the team's curated priorities and remarks.
std::string template_text(int version) {
    core::Json body = core::Json::object();
    body["template_key"] = kTemplateKey;
    body["template_version"] = version;
    body["title"] = kTemplateTitle;
    // The base note is shared by all versions, so a change to it also changes version 1. Remarks
    // for one version belong in the branches below.
    std::string note(kBaseNote);
    if (version == 2) note += "优先级待团队标注。";
    if (version == 3)
        note += "优先级已按团队标注定稿：必备 = 缺了必须催补；建议 = 一般项目都要，缺了提醒；可选 = 视项目而定，缺了不催。"
                "各条「标注」列保留团队对子项优先级的原始意见。";
    body["note"] = note;
    // Three states result: version 1 has no such field, version 2 has false and version 3 has
    // true.
    if (version >= 2) body["priorities_curated"] = version == 3;
    core::Json groups = core::Json::array();
    for (const auto& g : kGroups) {
        core::Json items = core::Json::array();
        // The whole item table is scanned for each group, so items come out grouped even if their
        // rows are scattered, and keep their table order within a group.
        for (const auto& i : kItems) {
            if (i.group != g.key) continue;
            core::Json item = core::Json::object();
            item["key"] = i.key;
            item["title"] = i.title;
            std::string requirement(i.requirement);
            // The addition is joined without a separator, which is why the non-empty ones in the
            // table begin with a space. Versions 1 and 2 keep the shorter requirement.
            if (version == 3) requirement += i.curated_addition;
            item["requirement"] = requirement;
            // The curated value is ignored here. For history_docs the priority is thus absent in
            // version 1, "recommended" in version 2 and "required" in version 3.
            if (version == 2) item["priority"] = "recommended";
            if (version == 3) {
                item["priority"] = i.curated_priority;
                // An empty note is left out rather than written as an empty string, so readers see
                // an absent field.
                if (!i.note.empty()) item["note"] = i.note;
            }
            items.push_back(std::move(item));
        }
        groups.push_back(core::Json{{"key", g.key}, {"title", g.title}, {"items", std::move(items)}});
    }
    body["groups"] = std::move(groups);
    // The indent of 2, the unescaped UTF-8 and the final newline are all part of the hashed bytes.
    // Changing any of them changes every digest, including the pinned one.
    return body.dump(2, ' ', false) + "\n";
}

// The texts are built on the first call and live until the program ends, so the returned reference
// may be kept. Callers rely on the order: front() is taken as version 1 and back() as the latest,
// so a new version goes at the end.
const std::vector<std::string>& embedded_texts() {
    static const std::vector<std::string> texts{template_text(1), template_text(2), template_text(3)};
    return texts;
}

// The published version-1 text, pinned: a build whose version 1 differs
// would trace stored items to a text that was never theirs.
constexpr std::size_t kVersion1Length = 10169;
// Both pinned values describe the text after normalize_template_text, and the length counts UTF-8
// bytes, not characters.
constexpr std::string_view kVersion1Sha256 = "b5c79a7e41e8fc78b5f16542e5fa0dbafc7ddb2856db117c5ca06289f442109e";

// A missing key, a value that is not a string and a blank string all give the same answer, so a
// caller that gets true may read the key as a string without further checks.
bool has_text(const core::Json& o, std::string_view key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() && !core::is_blank(it->get<std::string>());
}

// Null means no priority. An unknown word throws here, and a value that is not a string throws in
// get; parse_embedded_template catches both, so one misspelled priority rejects the whole
// template.
std::optional<ChecklistPriority> parse_priority(const core::Json& v) {
    if (v.is_null()) return std::nullopt;
    const auto t = v.get<std::string>();
    if (t == "required") return ChecklistPriority::required;
    if (t == "recommended") return ChecklistPriority::recommended;
    if (t == "optional") return ChecklistPriority::optional;
    throw std::invalid_argument("priority");
}

}  // namespace

// Turns CRLF into LF so that texts differing only in line ends get the same digest. Only a
// carriage return directly before a line feed is dropped: "a\r\nb" becomes "a\nb", a lone "\r"
// stays, and "\r\r\n" becomes "\r\n".
std::string normalize_template_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

// Accepts a template whole or not at all. Malformed JSON, a missing required field, a wrong type
// or an unknown priority gives nullopt, either through an explicit check or through an exception
// caught at the end.
std::optional<EmbeddedTemplate> parse_embedded_template(std::string_view text) {
    try {
        const core::Json body = core::Json::parse(text);
        if (!body.is_object()) return std::nullopt;
        EmbeddedTemplate t;
        // The body is const, so operator[] must not be used on a key that may be missing. Here
        // at() runs first and throws if the key is absent; further down, has_text does the same
        // duty.
        if (!body.at("template_key").is_string() || body["template_key"].get<std::string>() != kTemplateKey)
            return std::nullopt;
        t.template_key = body["template_key"].get<std::string>();
        if (!body.at("template_version").is_number_integer()) return std::nullopt;
        t.template_version = body["template_version"].get<std::int64_t>();
        if (t.template_version <= 0 || !has_text(body, "title")) return std::nullopt;
        t.title = body["title"].get<std::string>();
        // Absent and null both leave the field as it was initialized, while a note of another type
        // throws and rejects the template.
        if (auto n = body.find("note"); n != body.end() && !n->is_null()) t.note = n->get<std::string>();
        if (auto c = body.find("priorities_curated"); c != body.end() && !c->is_null())
            t.priorities_curated = c->get<bool>();
        const auto& groups = body.at("groups");
        if (!groups.is_array() || groups.empty()) return std::nullopt;
        for (const auto& g : groups) {
            if (!has_text(g, "key") || !has_text(g, "title")) return std::nullopt;
            const auto& items = g.at("items");
            if (!items.is_array() || items.empty()) return std::nullopt;
            EmbeddedGroup group{g["key"].get<std::string>(), g["title"].get<std::string>(), {}};
            for (const auto& i : items) {
                if (!has_text(i, "key") || !has_text(i, "title") || !has_text(i, "requirement")) return std::nullopt;
                EmbeddedItem item{i["key"].get<std::string>(), i["title"].get<std::string>(),
                                  i["requirement"].get<std::string>(), std::nullopt, std::nullopt};
                // Version 1 items carry no priority key and keep nullopt, which stays distinct
                // from an explicit "recommended".
                if (auto p = i.find("priority"); p != i.end()) item.priority = parse_priority(*p);
                if (auto n = i.find("note"); n != i.end() && !n->is_null()) item.note = n->get<std::string>();
                group.items.push_back(std::move(item));
            }
            t.groups.push_back(std::move(group));
        }
        return t;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Parses the newest text afresh on each call and does not touch the database, so the result
// reflects the program's own text even before seeding has run.
std::optional<EmbeddedTemplate> latest_embedded_template() {
    return parse_embedded_template(normalize_template_text(embedded_texts().back()));
}

const std::vector<std::string>& embedded_checklist_template_texts() { return embedded_texts(); }

// Returns the newest version once every row matches. Can be run repeatedly: rows whose digest
// already matches are not modified. It opens no transaction itself, so after a failure at a later
// version the statements already run for earlier ones are left to whatever transaction the caller
// holds.
std::expected<EmbeddedTemplate, DiligenceChecklistError> seed_checklist_templates(db::Connection& conn) {
    const std::string first = normalize_template_text(embedded_texts().front());
    // Checked before any write, so a mismatch leaves the table untouched. Comparing the length
    // first avoids hashing a text that is plainly different.
    if (first.size() != kVersion1Length || core::sha256_hex(first) != kVersion1Sha256)
        return std::unexpected(DiligenceChecklistError::invalid_template);
    std::optional<EmbeddedTemplate> last;
    for (const auto& raw : embedded_texts()) {
        const std::string text = normalize_template_text(raw);
        auto parsed = parse_embedded_template(text);
        if (!parsed) return std::unexpected(DiligenceChecklistError::invalid_template);
        const std::string digest = core::sha256_hex(text);
        const std::string now = core::now_rfc3339();
        // An existing row makes this a successful no-op, so success does not tell whether the row
        // is new. The query below reads back what is really stored and settles it. A new row gets
        // the same time in created_at and updated_at through ?7.
        auto inserted = conn.execute(
            "INSERT INTO diligence_checklist_templates (template_key, template_version, title, note, content_sha256, "
            "body_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) "
            "ON CONFLICT(template_key, template_version) DO NOTHING",
            parsed->template_key, parsed->template_version, parsed->title, parsed->note, digest, text, now);
        if (!inserted) return std::unexpected(DiligenceChecklistError::persistence_failed);
        // Declared outside the block so that the values outlive the statement, which is destroyed
        // at the closing brace, before the UPDATE on the same table runs.
        std::optional<std::string> stored_digest, stored_body;
        {
            auto stored = conn.query(
                "SELECT content_sha256, body_json FROM diligence_checklist_templates WHERE template_key = ?1 AND "
                "template_version = ?2",
                parsed->template_key, parsed->template_version);
            if (!stored) return std::unexpected(DiligenceChecklistError::persistence_failed);
            auto row = stored->step();
            if (!row) return std::unexpected(DiligenceChecklistError::persistence_failed);
            if (*row) {
                stored_digest = stored->column_text(0);
                stored_body = stored->column_text(1);
            }
        }
        // This is the path for a row just inserted as well as for one stored unchanged by an
        // earlier run; updated_at keeps its old value.
        if (stored_digest && *stored_digest == digest) {
            last = std::move(parsed);
            continue;
        }
        // Only line ends differ: the row is mended quietly.
        const bool same_text = stored_body && core::sha256_hex(normalize_template_text(*stored_body)) == digest;
        // Only the log line depends on this test; the row is rewritten either way. A body stored
        // with CRLF has another digest as it stands but the same one once normalized, so it is
        // replaced without a message.
        if (!same_text)
            base::append_diagnostic_log_line(fmt::format(
                "[diligence-checklist] 模板 {} v{} 的存量正文与随包版本不一致，按随包版本更新该行", parsed->template_key,
                parsed->template_version));
        // Replaces only the body, its digest and updated_at; the title, note and created_at
        // columns keep their stored values. The row is addressed by key and version, so other
        // versions are not affected.
        auto replaced = conn.execute(
            "UPDATE diligence_checklist_templates SET body_json = ?1, content_sha256 = ?2, updated_at = ?3 "
            "WHERE template_key = ?4 AND template_version = ?5",
            text, digest, now, parsed->template_key, parsed->template_version);
        if (!replaced) return std::unexpected(DiligenceChecklistError::persistence_failed);
        // Moved only now, because the log line and the UPDATE above still read the key and version
        // from parsed.
        last = std::move(parsed);
    }
    // The dereference relies on embedded_texts() not being empty: each pass through the loop
    // either returns an error or sets last, so it ends up holding the final version in the list.
    return std::move(*last);
}

}  // namespace qm::diligence
