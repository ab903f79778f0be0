// Cards that the due-diligence and litigation screens show for some tool
// answers. The card never travels through the agent runtime: after the call
// the answer is turned into a payload and stored under the tool call id.
// Best effort: the call's outcome is final before this runs, and a failure
// is only logged.
#include "agent/agent_tools/card_receipts.h"
#include "agent/agent_run/tool_arguments.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json_member.h"
#include "foundation/core/json_text.h"
#include "foundation/db/host_scope.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "law/yuandian/yuandian.h"

#include <algorithm>

namespace qm::agent_tools {

using core::Json;

namespace {

constexpr std::string_view kPersistFailed = "[diligence-card] persist after tool failed: ";
// Counts per pair of data space and case. persist_card_receipt enforces it after each write.
constexpr size_t kReceiptsKeptPerCase = 200;
// Counts bytes of the serialized JSON. build_public_query_card drops items to stay within it,
// while validate_card_payload refuses whatever is larger.
constexpr size_t kCardPayloadMaxBytes = 8192;

// Turns the parser's error into plain text, so that callers can put their own message in front of
// it.
std::expected<Json, std::string> parse_text(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    return std::move(*parsed);
}

// The pointer leads into the given object and holds only while that object is neither changed nor
// destroyed. A missing key and a value of another type both give null.
const Json* array_of(const Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    return it != object.end() && it->is_array() ? &*it : nullptr;
}

bool kind_is(const Json& value, std::string_view kind) {
    if (!value.is_object()) return false;
    auto it = value.find("kind");
    return it != value.end() && it->is_string() && *it == kind;
}

}  // namespace

// Trims first, then keeps n Unicode scalars, so a multi-byte character is not split. The ellipsis
// comes on top of n: "abcd" with n = 3 gives "abc…", four characters. Outer whitespace alone never
// causes an ellipsis.
std::string truncate_card_text(std::string_view text, size_t n) {
    const std::string_view trimmed = core::trim_unicode_whitespace(text);
    const std::string_view kept = core::prefix_scalars(trimmed, n);
    std::string out(kept);
    if (kept.size() < trimmed.size()) out += "…";
    return out;
}

// The order in which a caller lists the keys is their priority, so reordering a list changes which
// text a card shows.
std::optional<std::string> first_nonempty_text(const Json& value, std::initializer_list<std::string_view> keys) {
    return core::json_first_trimmed_text_member(value, keys, core::is_unicode_whitespace, core::JsonBlank::skipped);
}

// Reads answers of several shapes in three steps: a reported total, then a list of entries, then a
// single record if there is no list. The total can be larger than the number of entries, because
// an answer may hold one page of a longer result.
HitList extract_hit_list(const Json& value) {
    std::optional<uint64_t> found_total;
    if (value.is_object()) {
        // The first key with a whole number of zero or more wins. A negative, fractional or
        // textual value is passed over and the next key is tried.
        for (std::string_view key : {"total", "totalCount", "total_hits", "count", "totalHits", "hitCount"}) {
            auto it = value.find(std::string(key));
            if (it == value.end()) continue;
            // Unsigned is tested first because is_number_integer is true for unsigned values as
            // well, and a very large one would turn negative when read as int64_t.
            if (it->is_number_unsigned()) found_total = it->get<uint64_t>();
            else if (it->is_number_integer() && it->get<int64_t>() >= 0) found_total = it->get<uint64_t>();
            if (found_total) break;
        }
    }
    // The places are tried in the order data, data.list, matches. An empty data array still counts
    // as the list, so the search ends there and the single record step is not reached.
    const Json* list = nullptr;
    if (value.is_object()) {
        if (auto it = value.find("data"); it != value.end() && it->is_array()) {
            list = &*it;
        } else if (auto ptr = Json::json_pointer("/data/list"); value.contains(ptr) && value.at(ptr).is_array()) {
            list = &value.at(ptr);
        } else if (auto m = value.find("matches"); m != value.end() && m->is_array()) {
            list = &*m;
        }
    }
    HitList out;
    if (list) {
        out.entries.assign(list->begin(), list->end());
        // A reported total below the number of entries in hand is replaced by that number. With 10
        // entries, a total of 37 stays 37, but a total of 3 becomes 10.
        out.total = found_total && *found_total >= list->size() ? *found_total : list->size();
        return out;
    }
    // Without a list, an object under data is taken as the one entry. Failing that, the whole
    // answer is, provided it has a name or title of its own.
    if (value.is_object()) {
        if (auto it = value.find("data"); it != value.end() && it->is_object()) {
            out.entries.push_back(*it);
        } else if (first_nonempty_text(value, {"企业名称", "公司名称", "title", "标题"})) {
            out.entries.push_back(value);
        }
    }
    if (!out.entries.empty()) {
        out.total = found_total && *found_total > 1 ? *found_total : 1;
        return out;
    }
    // No entry was recognized, but a reported total is kept, so a card can show a count with no
    // items under it.
    out.total = found_total.value_or(0);
    return out;
}

// An entry without a usable title gives no item, and callers skip it. Date and summary become
// empty strings when absent, so each item has the same three fields.
std::optional<Json> summarize_query_item(const Json& entry) {
    auto title = first_nonempty_text(entry, {"企业名称", "公司名称", "名称", "title", "标题", "公告标题", "案号", "股东名称", "name"});
    if (!title) return std::nullopt;
    const auto cut = [](const std::optional<std::string>& text, size_t n) {
        return text ? truncate_card_text(*text, n) : std::string();
    };
    Json out = Json::object();
    out["title"] = truncate_card_text(*title, 80);
    out["date"] = cut(first_nonempty_text(entry, {"成立日期", "est_date", "发布日期", "fbrq", "日期", "date", "变更日期", "公示日期"}), 20);
    // Takes the first field that has text and does not join several, so an entry with both a
    // summary and a legal representative shows the summary.
    out["summary"] = cut(first_nonempty_text(entry, {"摘要", "summary", "法定代表人", "legal_person", "登记状态", "reg_status", "content", "内容"}), 60);
    return out;
}

// Text that is not JSON, not an object or has no textual source gives no value, which
// build_public_query_card treats as the default source.
std::optional<std::string> result_source_field(std::string_view result_text) {
    auto parsed = core::parse_json(result_text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("source");
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Looks in the qichacha table first and then among the yuandian interfaces, so a key found in both
// gets the label of the first. An unknown key gives no value, and the caller supplies a general
// label.
std::optional<std::string> enterprise_dataset_label(std::string_view key) {
    const std::string_view trimmed = core::trim_unicode_whitespace(key);
    for (const auto& dataset : yuandian::qichacha_only_datasets())
        if (dataset.dataset == trimmed) return std::string(dataset.label);
    // An interface's title carries what it covers in brackets after its name.
    if (const auto* api = yuandian::find_enterprise_dataset(trimmed)) {
        // Without a bracket, find returns npos and substr keeps the whole label. A label such as
        // "股东信息(含历史)" would become "股东信息".
        const std::string_view label = api->label.substr(0, api->label.find('('));
        return std::string(core::trim_unicode_whitespace(label));
    }
    return std::nullopt;
}

// Collects hits from the answer, reduces them to at most five items, picks a source label and a
// subject, and then shrinks the card to the size limit. The result holds either a payload or an
// error text, and this function writes nothing to the log or the database.
CardPayload build_public_query_card(std::string_view tool, const Json& arguments, std::string_view result_text,
                                    const core::Clock& clock) {
    auto parsed = core::parse_json(result_text);
    // Wraps a plain page text as a single hit, so that the item code below needs no special case.
    // The whole text goes into summary here and is cut to 60 characters by summarize_query_item.
    const auto page_entry = [&] {
        Json entry = Json::object();
        entry["title"] = first_nonempty_text(arguments, {"url", "name", "title"}).value_or("网页正文");
        entry["summary"] = std::string(result_text);
        HitList page;
        page.entries.push_back(std::move(entry));
        page.total = 1;
        return page;
    };
    HitList hits;
    if (parsed) {
        hits = extract_hit_list(*parsed);
        // A browser answer can be valid JSON without any entry that extract_hit_list recognizes;
        // its raw text is then shown as a page. Other tools keep their empty list, and a blank
        // answer that is not JSON leaves zero hits.
        if (hits.entries.empty() && tool == "cloud_browser_quick_action") hits = page_entry();
    } else if (!core::is_blank(result_text)) {
        hits = page_entry();
    }
    Json items = Json::array();
    for (const auto& entry : hits.entries) {
        // The limit counts finished items, not entries, so entries without a title do not use up a
        // place: of seven entries with two untitled, five are still shown.
        if (items.size() == 5) break;
        if (auto item = summarize_query_item(entry)) items.push_back(std::move(*item));
    }
    // Only the exact value "qcc" selects the other name; a missing or different source falls to
    // the default.
    const std::string source_name = result_source_field(result_text) == std::optional<std::string>("qcc") ? "企查查" : "元典";
    std::string label = "公开查询";
    if (tool == "enterprise_search") {
        label = source_name + "·企业工商";
    } else if (tool == "enterprise_dataset") {
        auto it = arguments.is_object() ? arguments.find("dataset") : arguments.end();
        std::optional<std::string> dataset_label;
        if (arguments.is_object() && it != arguments.end() && it->is_string()) {
            dataset_label = enterprise_dataset_label(it->get_ref<const std::string&>());
        }
        label = source_name + "·" + dataset_label.value_or("企业数据");
    } else if (tool == "search_securities_laws") {
        label = "元典·证券法规";
    } else if (tool == "search_securities_disclosures") {
        // The test with contains has to come first, because operator[] on a const object requires
        // the key to exist.
        const bool listed = arguments.is_object() && arguments.contains("mode") && arguments["mode"].is_string() &&
                            arguments["mode"].get<std::string>() == "listed_announcement";
        label = listed ? "元典·上市公司公告" : "元典·证券监管";
    } else if (tool == "cloud_browser_quick_action") {
        label = "云端核查网页";
    }
    // The subject comes from the arguments if they name one, then from the top level of the
    // answer, then from its first entry. The card therefore names what was asked for ahead of what
    // was found.
    std::optional<std::string> subject =
        first_nonempty_text(arguments, {"name", "title", "jc", "subject", "tyshxydm", "id", "url", "content"});
    if (!subject && parsed) subject = first_nonempty_text(*parsed, {"企业名称", "公司名称", "name"});
    if (!subject && parsed) {
        // Reads the list from the answer again instead of using hits, which may hold the wrapped
        // page text, whose title is an argument or a fixed phrase and not a name from the answer.
        HitList first = extract_hit_list(*parsed);
        if (!first.entries.empty()) {
            subject = first_nonempty_text(first.entries.front(), {"企业名称", "公司名称", "名称", "title", "标题", "name"});
        }
    }
    Json payload = Json::object();
    payload["kind"] = "public_query_result";
    payload["source_label"] = truncate_card_text(label, 40);
    payload["subject"] = subject ? truncate_card_text(*subject, 60) : std::string("未注明对象");
    // This is the total, not the number of items shown, and it stays as it is when items are
    // dropped below.
    payload["hit_count"] = hits.total;
    payload["items"] = std::move(items);
    payload["queried_at"] = core::now_rfc3339(clock);
    // Serializes, measures and drops the last item until the text fits. Each round either ends or
    // removes one of at most five items, so the loop terminates.
    while (true) {
        std::string text;
        try {
            text = core::to_json_text(payload);
        } catch (const std::exception& e) {
            return CardPayload{std::nullopt, "序列化查询结果卡失败:" + std::string(e.what())};
        }
        if (text.size() <= kCardPayloadMaxBytes) break;
        // With the items gone there is nothing left to drop, so a card that is still too large
        // becomes an error.
        if (payload["items"].empty()) return CardPayload{std::nullopt, "卡片回执超过 8KB 上限"};
        payload["items"].erase(payload["items"].size() - 1);
    }
    return CardPayload{std::move(payload), std::nullopt};
}

// A match needs a doc_id, because validation later refuses an item without one; a match lacking it
// gives no item. The name falls back to the doc_id when there is no display name.
std::optional<Json> summarize_material_match(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto doc_id = first_nonempty_text(entry, {"doc_id"});
    if (!doc_id) return std::nullopt;
    Json out = Json::object();
    out["doc_id"] = *doc_id;
    out["name"] = truncate_card_text(first_nonempty_text(entry, {"display_name"}).value_or(*doc_id), 120);
    if (auto code = first_nonempty_text(entry, {"material_type"})) {
        static const std::pair<std::string_view, std::string_view> kLabels[] = {
            {"ip", "知识产权"},           {"ehs", "环境保护和安全生产"},
            {"other", "其他"},            {"assets", "企业财产"},
            {"employees", "雇员"},        {"subsidies", "政府补贴"},
            {"corp_basic", "企业基本情况"}, {"litigation", "诉讼仲裁"},
            {"compliance", "业务合规（资质/许可）"}, {"finance_tax", "财务税务"},
            {"related_party", "关联方"},  {"material_contracts", "重大合同"}};
        // Starts from the code itself, so an unknown type is shown as its code: "ip" becomes
        // "知识产权", while "xyz" stays "xyz".
        std::string label = *code;
        for (const auto& [k, v] : kLabels)
            if (*code == k) label = v;
        out["material_type_label"] = label;
    }
    if (auto subject = first_nonempty_text(entry, {"subject"})) out["subject"] = truncate_card_text(*subject, 80);
    // Zero, negative and non-integer page counts are left out of the item instead of being shown.
    if (auto pages = entry.find("page_count"); pages != entry.end() && pages->is_number_integer() &&
                                               (pages->is_number_unsigned() || pages->get<int64_t>() > 0) &&
                                               pages->get<int64_t>() != 0) {
        out["page_count"] = *pages;
    }
    // The field is always written, as an empty string when the summary is missing or is not text.
    auto summary = entry.find("summary");
    out["summary"] = summary != entry.end() && summary->is_string()
                         ? truncate_card_text(summary->get_ref<const std::string&>(), 60)
                         : std::string();
    return out;
}

// Text that is not JSON is an error, but JSON of another shape gives a valid card with zero hits
// and no items.
CardPayload build_material_locate_card(std::string_view result_text) {
    auto parsed = core::parse_json(result_text);
    if (!parsed) return CardPayload{std::nullopt, "search_case_docs 回执不是 JSON:" + parsed.error().text()};
    Json matches = Json::array();
    uint64_t total = 0;
    if (parsed->is_object()) {
        if (auto it = parsed->find("matches"); it != parsed->end() && it->is_array()) matches = *it;
        total = matches.size();
        // A reported count replaces the number of matches whichever is larger, unlike
        // extract_hit_list, where it may not be lower than the list.
        if (auto it = parsed->find("total_hits"); it != parsed->end() && it->is_number_integer() &&
                                                  (it->is_number_unsigned() || it->get<int64_t>() >= 0)) {
            total = it->get<uint64_t>();
        }
    }
    Json items = Json::array();
    // Looks at the first five matches and then drops those without a doc_id, so the card can hold
    // fewer than five items even when more matches follow.
    for (size_t i = 0; i < matches.size() && i < 5; ++i)
        if (auto item = summarize_material_match(matches[i])) items.push_back(std::move(*item));
    Json payload = Json::object();
    payload["kind"] = "material_locate";
    payload["total_hits"] = total;
    payload["items"] = std::move(items);
    return CardPayload{std::move(payload), std::nullopt};
}

// Copies chosen fields instead of the whole answer, so other fields do not reach the card. Status
// is taken as it is, whatever its type; validate_card_payload later refuses a card whose status is
// missing or not text.
CardPayload build_round_resolution_card(std::string_view result_text) {
    auto parsed = core::parse_json(result_text);
    if (!parsed) return CardPayload{std::nullopt, "缺料确认回执不是 JSON:" + parsed.error().text()};
    if (!kind_is(*parsed, "round_resolution")) return CardPayload{std::nullopt, "缺料确认回执缺少 kind"};
    Json payload = Json::object();
    payload["kind"] = "round_resolution";
    if (auto it = parsed->find("status"); it != parsed->end()) payload["status"] = *it;
    if (auto it = parsed->find("message"); it != parsed->end() && it->is_string()) {
        payload["message"] = truncate_card_text(it->get_ref<const std::string&>(), 200);
    }
    if (auto it = parsed->find("options"); it != parsed->end()) payload["options"] = *it;
    return CardPayload{std::move(payload), std::nullopt};
}

const std::vector<ManualLookupSite>& manual_lookup_sites() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. A lookup card can point only to sites in this table.
    static const std::vector<ManualLookupSite> sites = {
        {"gsxt", "国家企业信用信息公示系统", "https://www.gsxt.gov.cn/", "查企业登记、股东、出资与变更"},
        {"zxgk", "中国执行信息公开网", "https://zxgk.court.gov.cn/", "查失信、限高、被执行案件"},
        {"wenshu", "中国裁判文书网", "https://wenshu.court.gov.cn/", "查裁判文书"},
        {"cnipa", "国家知识产权局商标 / 专利检索", "https://www.cnipa.gov.cn/", "查商标与专利登记"},
        {"copyright", "中国版权保护中心", "https://www.ccopyright.com.cn/", "查作品著作权登记"},
        {"creditchina", "信用中国", "https://www.creditchina.gov.cn/", "查行政处罚与失信信息"},
    };
    return sites;
}

// Compares exactly, including case, and expects a key that is already trimmed, as
// manual_lookup_card_payload passes it.
std::optional<ManualLookupSite> find_manual_lookup_site(std::string_view key) {
    for (const auto& site : manual_lookup_sites())
        if (site.key == key) return site;
    return std::nullopt;
}

// Takes only the site key, subject and items from the answer. Name, address and hint come from the
// site table, so the answer cannot put an address of its own on the card.
CardPayload manual_lookup_card_payload(std::string_view text) {
    auto parsed = parse_text(text);
    if (!parsed) return CardPayload{std::nullopt, "手动查回执不是 JSON:" + parsed.error()};
    if (!kind_is(*parsed, "manual_lookup")) return CardPayload{std::nullopt, "手动查回执缺少 kind"};
    auto key = first_nonempty_text(*parsed, {"site_key"});
    if (!key) return CardPayload{std::nullopt, "手动查回执缺少 site_key"};
    auto site = find_manual_lookup_site(*key);
    if (!site) return CardPayload{std::nullopt, "手动查回执站点不在白名单"};
    auto subject = first_nonempty_text(*parsed, {"subject"});
    if (!subject) return CardPayload{std::nullopt, "手动查回执缺少 subject"};
    // Missing items, or items that are not an array, are treated as none, while more than five is
    // an error and not a cut.
    const Json* given = array_of(*parsed, "items");
    if (given && given->size() > 5) return CardPayload{std::nullopt, "手动查回执最多 5 条"};
    Json items = Json::array();
    if (given) {
        for (const auto& item : *given) {
            if (items.size() == 5) break;
            // Entries that are not text, or are blank, are skipped without an error, so the card
            // may list fewer items than the answer did.
            if (!item.is_string()) continue;
            const std::string_view text = core::trim_unicode_whitespace(item.get_ref<const std::string&>());
            if (text.empty()) continue;
            // Cut to 40 characters without an ellipsis, unlike texts that go through
            // truncate_card_text. The subject below is cut to 60 in the same way.
            items.push_back(std::string(core::prefix_scalars(text, 40)));
        }
    }
    Json payload = Json::object();
    payload["kind"] = "manual_lookup";
    payload["site_key"] = std::string(site->key);
    payload["site_name"] = std::string(site->name);
    payload["site_url"] = std::string(site->url);
    payload["site_hint"] = std::string(site->hint);
    payload["subject"] = std::string(core::prefix_scalars(*subject, 60));
    payload["items"] = std::move(items);
    return CardPayload{std::move(payload), std::nullopt};
}

CardPayload lawyer_power_card_payload(std::string_view text) {
    auto parsed = parse_text(text);
    if (!parsed) return CardPayload{std::nullopt, "对方律师战力回执不是 JSON:" + parsed.error()};
    // An answer of another kind gives neither payload nor error, and store_tool_card_receipt then
    // stops without logging. The other builders that check the kind report an error instead.
    if (!kind_is(*parsed, "lawyer_power")) return CardPayload{};
    // The note is removed before the payload is stored, so a card read back later does not contain
    // it. Erasing an absent key has no effect.
    parsed->erase("assistant_note");
    return CardPayload{std::move(*parsed), std::nullopt};
}

// Passes the whole answer on as the payload. Its five counts are checked afterwards in
// kind_checks.
CardPayload checklist_status_card_payload(std::string_view text) {
    auto parsed = parse_text(text);
    if (!parsed) return CardPayload{std::nullopt, "清单核对回执不是 JSON:" + parsed.error()};
    if (!kind_is(*parsed, "checklist_status")) return CardPayload{std::nullopt, "清单核对回执缺少 kind"};
    return CardPayload{std::move(*parsed), std::nullopt};
}

namespace {

// A string of whitespace counts as missing, so required fields need visible text.
bool is_text(const Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    return it != object.end() && it->is_string() && !core::is_blank(it->get_ref<const std::string&>());
}

// Zero is a valid count. A number with a fraction part, even 2.0, is not stored as an integer and
// is refused.
bool is_count(const Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end()) return false;
    if (it->is_number_unsigned()) return true;
    return it->is_number_integer() && it->get<int64_t>() >= 0;
}

// Accepts whole numbers from 0 to 100, both ends included; 87.5 is refused. Unsigned values are
// compared as unsigned, so a huge one cannot turn negative on conversion.
bool is_score(const Json& value) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= 100;
    const int64_t v = value.get<int64_t>();
    return v >= 0 && v <= 100;
}

// A side needs a name, an overall score and exactly six axes, each with a textual key and a score
// of its own. One bad axis makes the whole side invalid.
bool is_valid_side(const Json& side) {
    if (!side.is_object() || !is_text(side, "name")) return false;
    auto overall = side.find("overall");
    if (overall == side.end() || !is_score(*overall)) return false;
    auto axes = side.find("axes");
    if (axes == side.end() || !axes->is_array() || axes->size() != 6) return false;
    for (const auto& axis : *axes) {
        if (!axis.is_object()) return false;
        auto key = axis.find("key");
        auto score = axis.find("score");
        if (key == axis.end() || !key->is_string() || score == axis.end() || !is_score(*score)) return false;
    }
    return true;
}

// Returns the first problem found, or no value when the payload passes. Whatever reaches the end
// is checked as a public query result, so unknown kinds must be turned away beforehand, as
// validate_card_payload does. A new kind needs a branch here as well as an entry in
// is_known_card_kind.
std::optional<std::string> kind_checks(std::string_view kind, const Json& p) {
    using S = std::optional<std::string>;
    if (kind == "lawyer_power") {
        auto opponent = p.find("opponent");
        if (opponent == p.end() || !is_valid_side(*opponent)) return S("对方律师战力卡缺少有效的 opponent");
        // The second side is optional: absent or null is accepted, but a side that is present has
        // to pass the same check as the opponent.
        auto self = p.find("self");
        if (self != p.end() && !self->is_null() && !is_valid_side(*self)) return S("对方律师战力卡的 self 无效");
        return std::nullopt;
    }
    if (kind == "manual_lookup") {
        if (!is_text(p, "site_key")) return S("手动查卡缺少 site_key");
        if (!is_text(p, "site_name")) return S("手动查卡缺少 site_name");
        auto url = p.find("site_url");
        const std::string_view trimmed_url =
            url != p.end() && url->is_string() ? core::trim_unicode_whitespace(url->get_ref<const std::string&>())
                                               : std::string_view();
        if (!trimmed_url.starts_with("https://") && !trimmed_url.starts_with("http://")) {
            return S("手动查卡缺少 site_url");
        }
        if (!is_text(p, "subject")) return S("手动查卡缺少 subject");
        const Json* items = array_of(p, "items");
        if (!items) return S("手动查卡缺少 items");
        if (items->size() > 5) return S("手动查卡最多 5 条");
        return std::nullopt;
    }
    if (kind == "material_locate") {
        if (!is_count(p, "total_hits")) return S("材料定位卡缺少 total_hits");
        const Json* items = array_of(p, "items");
        if (!items) return S("材料定位卡缺少 items");
        // Matches the five matches that build_material_locate_card looks at; raising one limit
        // without the other would make full cards fail here.
        if (items->size() > 5) return S("材料定位卡最多 5 条");
        for (const auto& item : *items) {
            if (!item.is_object() || !is_text(item, "doc_id")) return S("材料定位卡条目缺少 doc_id");
            if (!is_text(item, "name")) return S("材料定位卡条目缺少 name");
        }
        return std::nullopt;
    }
    if (kind == "checklist_status") {
        for (std::string_view key : {"provided_confirmed", "candidate", "unmatched", "uncertain", "not_indexed"}) {
            if (!is_count(p, key)) return "清单核对卡缺少 " + std::string(key);
        }
        return std::nullopt;
    }
    if (kind == "round_resolution") {
        if (!is_text(p, "status")) return S("缺料确认卡缺少 status");
        return std::nullopt;
    }
    // public_query_result
    if (!is_text(p, "source_label")) return S("查询结果卡缺少 source_label");
    if (!is_text(p, "subject")) return S("查询结果卡缺少 subject");
    if (!is_count(p, "hit_count")) return S("查询结果卡缺少 hit_count");
    if (!is_text(p, "queried_at")) return S("查询结果卡缺少 queried_at");
    const Json* items = array_of(p, "items");
    if (!items) return S("查询结果卡缺少 items");
    // The same five as in build_public_query_card, so a card from that builder does not fail on
    // its item count.
    if (items->size() > 5) return S("查询结果卡最多 5 条");
    for (const auto& item : *items) {
        if (!item.is_object() || !is_text(item, "title")) return S("查询结果卡条目缺少 title");
    }
    return std::nullopt;
}

}  // namespace

// Writing and reading both take their key from this function, which is why a receipt can be found
// again under the id that the caller knows. Changing the conversion would leave rows stored
// earlier under the old key.
std::optional<std::string> checked_tool_call_id(std::string_view raw) {
    if (core::is_blank(raw)) return std::nullopt;
    return agent_run::host_call_id(raw);
}

bool is_known_card_kind(std::string_view kind) {
    for (std::string_view known : {"public_query_result", "material_locate", "checklist_status", "round_resolution",
                                   "manual_lookup", "lawyer_power"}) {
        if (kind == known) return true;
    }
    return false;
}

// Checks in order that the kinds agree, that the kind is known, that its fields are complete and
// that the text fits. On success it returns the very text to be stored, so what was measured is
// what gets written.
std::expected<std::string, std::string> validate_card_payload(std::string_view card_kind, const Json& payload) {
    if (!kind_is(payload, card_kind)) return std::unexpected(std::string("卡片回执 kind 与 card_kind 不一致"));
    if (!is_known_card_kind(card_kind)) return std::unexpected(std::string("未知卡片种类"));
    if (auto failed = kind_checks(card_kind, payload)) return std::unexpected(std::move(*failed));
    std::string text;
    try {
        // Sorting the keys makes the stored text independent of the order in which a builder
        // filled the payload.
        text = core::to_json_text(core::with_sorted_keys(payload));
    } catch (const std::exception& e) {
        return std::unexpected("序列化卡片回执失败:" + std::string(e.what()));
    }
    if (text.size() > kCardPayloadMaxBytes) return std::unexpected(std::string("卡片回执超过 8KB 上限"));
    return text;
}

// Checks the id, kind and payload before it takes a connection, then writes the receipt and prunes
// old ones. No value means success; otherwise the text says what went wrong.
std::optional<std::string> persist_card_receipt(const db::V5Database& database, std::string_view data_space_id,
                                                std::string_view case_id, std::string_view tool_call_id,
                                                std::string_view card_kind, const Json& payload,
                                                const core::Clock& clock) {
    const auto key = checked_tool_call_id(tool_call_id);
    if (!key) return std::string("tool_call_id 不合法");
    if (!is_known_card_kind(card_kind)) return std::string("未知卡片种类");
    auto payload_text = validate_card_payload(card_kind, payload);
    if (!payload_text) return payload_text.error();
    // Logs the database error and also returns it with a message for the caller.
    // store_tool_card_receipt logs the returned text again under its own prefix, so one failure
    // can leave two lines.
    const auto failed = [](std::string_view log, std::string_view answer, const std::string& error) {
        base::append_diagnostic_log_line(std::string(log) + error);
        return std::string(answer) + error;
    };
    auto conn = database.acquire();
    if (!conn) return failed("[diligence-card] persist failed: ", "写入尽调卡片回执失败:", conn.error().text());
    // One receipt exists per data space, case and call id. Storing the same call again replaces
    // kind, payload and time instead of failing, which also makes the row the newest for pruning.
    auto written = conn->get().execute(
        "INSERT INTO diligence_card_receipts (data_space_id, case_id, tool_call_id, card_kind, payload_json, created_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
        "ON CONFLICT (data_space_id, case_id, tool_call_id) DO UPDATE SET\n"
        "  card_kind = excluded.card_kind, payload_json = excluded.payload_json, created_at = excluded.created_at",
        std::string(data_space_id), std::string(case_id), *key, std::string(card_kind), *payload_text,
        core::now_rfc3339(clock));
    if (!written) return failed("[diligence-card] persist failed: ", "写入尽调卡片回执失败:", written.error().text());
    // SQLite accepts OFFSET only together with LIMIT, and -1 means no limit, so the inner query
    // selects everything after the newest 200. With 203 rows the three oldest go. The call id
    // breaks ties between equal times and keeps the choice stable.
    auto pruned = conn->get().execute(
        "DELETE FROM diligence_card_receipts WHERE rowid IN (\n"
        "  SELECT rowid FROM diligence_card_receipts WHERE data_space_id = ?1 AND case_id = ?2\n"
        "  ORDER BY created_at DESC, tool_call_id DESC LIMIT -1 OFFSET ?3)",
        std::string(data_space_id), std::string(case_id), static_cast<int64_t>(kReceiptsKeptPerCase));
    // A failed prune is reported as a failure although the insert above has already run, and
    // nothing here takes it back.
    if (!pruned) return failed("[diligence-card] prune failed: ", "清理尽调卡片回执失败:", pruned.error().text());
    return std::nullopt;
}

// Changes the payload of the newest receipt in the case that is still pending confirmation. The
// creation time is left alone, so the card keeps its place in the pruning order. Once the new
// status is no longer pending, a further call cannot match that row again.
std::optional<std::string> update_pending_round_resolution_receipt(const db::V5Database& database,
                                                                   std::string_view data_space_id,
                                                                   std::string_view case_id, const Json& payload) {
    auto payload_text = validate_card_payload("round_resolution", payload);
    if (!payload_text) return payload_text.error();
    const auto failed = [](const std::string& error) {
        base::append_diagnostic_log_line("[diligence-card] update round resolution failed: " + error);
        return "更新缺料确认回执失败:" + error;
    };
    auto conn = database.acquire();
    if (!conn) return failed(conn.error().text());
    auto changed = conn->get().execute(
        "UPDATE diligence_card_receipts SET payload_json = ?3 WHERE rowid = (\n"
        "  SELECT rowid FROM diligence_card_receipts WHERE data_space_id = ?1 AND case_id = ?2\n"
        "    AND card_kind = 'round_resolution' AND json_extract(payload_json, '$.status') = 'pending_confirmation'\n"
        "  ORDER BY created_at DESC, tool_call_id DESC LIMIT 1)",
        std::string(data_space_id), std::string(case_id), *payload_text);
    if (!changed) return failed(changed.error().text());
    // Finding no pending card is logged but still counts as success; callers cannot tell the two
    // apart from the return value.
    if (*changed == 0) base::append_diagnostic_log_line("[diligence-card] update round resolution matched 0 rows");
    return std::nullopt;
}

namespace {

// Decides which query store_tool_card_receipt uses to find the case, and so which cases may
// receive the card.
enum class CaseKind { diligence, litigation };

struct CardRoute {
    // Refers to string literals in route_of, so a route can be copied and kept freely.
    std::string_view card_kind;
    CaseKind case_kind;
};

// The legal-data tools of a project's own session are the workbench's
// public queries under the session's names.
std::string_view workbench_tool_of(std::string_view tool) {
    // The two session names are mapped before routing, so that route_of and
    // build_public_query_card need to know one name for each tool. Other names pass through
    // unchanged.
    if (tool == "yuandian_enterprise_search") return "enterprise_search";
    if (tool == "yuandian_enterprise_dataset") return "enterprise_dataset";
    return tool;
}

// The single place that decides which tools leave a card. A tool not listed gives no value, and
// its answer is then not stored.
std::optional<CardRoute> route_of(std::string_view tool) {
    if (tool == "scout_opposing_lawyer") return CardRoute{"lawyer_power", CaseKind::litigation};
    if (tool == "get_diligence_checklist_status") return CardRoute{"checklist_status", CaseKind::diligence};
    if (tool == "search_case_docs") return CardRoute{"material_locate", CaseKind::diligence};
    if (tool == "request_manual_lookup") return CardRoute{"manual_lookup", CaseKind::diligence};
    if (tool == "propose_diligence_round_resolution") return CardRoute{"round_resolution", CaseKind::diligence};
    for (std::string_view t : {"enterprise_search", "enterprise_dataset", "search_securities_laws",
                               "search_securities_disclosures", "cloud_browser_quick_action"}) {
        if (tool == t) return CardRoute{"public_query_result", CaseKind::diligence};
    }
    return std::nullopt;
}

// The final return serves public_query_result. Only that builder needs the tool name, arguments
// and clock, because its label, subject and query time are not taken from the answer alone.
CardPayload build_card(std::string_view card_kind, std::string_view tool, const Json& arguments,
                       std::string_view text, const core::Clock& clock) {
    if (card_kind == "lawyer_power") return lawyer_power_card_payload(text);
    if (card_kind == "checklist_status") return checklist_status_card_payload(text);
    if (card_kind == "material_locate") return build_material_locate_card(text);
    if (card_kind == "round_resolution") return build_round_resolution_card(text);
    if (card_kind == "manual_lookup") return manual_lookup_card_payload(text);
    return build_public_query_card(tool, arguments, text, clock);
}

}  // namespace

// Routes the tool, builds the card, finds the data space of the case and stores the receipt,
// stopping at the first step that yields nothing. It returns no result, so the log is the only
// place where a failure shows.
void store_tool_card_receipt(std::string_view tool_name, std::string_view tool_call_id, const Json& arguments,
                             std::string_view visible_text, const host_tools::ToolCallContext& context,
                             const core::Clock& clock) {
    // Without a case or a database there is nowhere to store a card, so the call ends without a
    // log line.
    if (!context.case_id || !context.database) return;
    const std::string_view tool = workbench_tool_of(tool_name);
    const auto route = route_of(tool);
    if (!route) return;
    // The card is built before the database is touched, so an answer that gives no card costs no
    // query.
    CardPayload card = build_card(route->card_kind, tool, arguments, visible_text, clock);
    if (card.error) {
        base::append_diagnostic_log_line(std::string(kPersistFailed) + *card.error);
        return;
    }
    if (!card.payload) return;
    const bool litigation = route->case_kind == CaseKind::litigation;
    // The data space is read from the case row and not taken from the caller. Both queries skip
    // archived cases; the diligence one also demands the matching scenario. A diligence card
    // therefore cannot land in a litigation case, nor the other way round.
    const char* sql = litigation ? "SELECT data_space_id FROM case_files\n"
                                   "         WHERE id = ? AND archived_at IS NULL AND matter_kind = 'litigation'"
                                 : "SELECT data_space_id FROM case_files\n"
                                   "         WHERE id = ? AND matter_kind = 'diligence' AND scenario = 'diligence'\n"
                                   "           AND archived_at IS NULL";
    std::optional<std::string> space;
    std::optional<std::string> lookup_error;
    // Names declared in these conditions stay alive through the whole chain, so the statement can
    // use the connection opened at the top. They end with the chain, before persist_card_receipt
    // acquires a connection of its own.
    if (auto conn = context.database->acquire(); !conn) {
        lookup_error = conn.error().text();
    } else if (auto stmt = conn->get().prepare(sql); !stmt) {
        lookup_error = stmt.error().text();
    } else if (auto b = stmt->bind(1, *context.case_id); !b) {
        lookup_error = b.error().text();
    } else if (auto row = stmt->step(); !row) {
        lookup_error = row.error().text();
    } else if (*row) {
        space = stmt->column_text(0);
    }
    // Two lines are written on purpose of context: the first names the failed lookup, the second
    // reports it under the prefix shared by card failures.
    if (lookup_error) {
        base::append_diagnostic_log_line(std::string(litigation ? "[diligence-card] load litigation case space failed: "
                                                                : "[diligence-card] load case space failed: ") +
                                         *lookup_error);
        base::append_diagnostic_log_line(std::string(kPersistFailed) +
                                         (litigation ? "读取案件失败:" : "读取尽调项目失败:") + *lookup_error);
        return;
    }
    // No row means that the case is unknown, archived or of another kind. That is not treated as
    // an error, so nothing is logged.
    if (!space) return;
    if (auto failed = persist_card_receipt(*context.database, *space, *context.case_id, tool_call_id,
                                                     route->card_kind, *card.payload, clock)) {
        base::append_diagnostic_log_line(std::string(kPersistFailed) + *failed);
    }
}

}  // namespace qm::agent_tools

namespace qm::agent_tools {

// Returns the receipt, a JSON null when there is nothing to show, or an error text. Callers have
// to check for null before they use the fields.
std::expected<Json, std::string> read_case_card_receipt(const db::V5Database& database, std::string_view data_space_id,
                                                        std::string_view case_id, std::string_view tool_call_id) {
    // A case id with outer whitespace is refused, not trimmed, while the call id below may have
    // it.
    if (case_id.empty() || core::trim_unicode_whitespace(case_id) != case_id) {
        return std::unexpected(std::string("case_id 不合法"));
    }
    // The answer repeats the id as the caller sent it, trimmed. The lookup uses the key from
    // checked_tool_call_id, which may differ from it.
    const std::string_view trimmed_call = core::trim_unicode_whitespace(tool_call_id);
    const auto checked = checked_tool_call_id(tool_call_id);
    if (!checked) return std::unexpected(std::string("tool_call_id 不合法"));
    const std::string& key = *checked;
    const auto failed = [](const std::string& error) {
        base::append_diagnostic_log_line("[case-card] read failed: " + error);
        return std::unexpected("读取卡片回执失败:" + error);
    };
    auto conn = database.acquire();
    if (!conn) return failed(conn.error().text());
    // The join requires the case itself to exist in the same data space and not to be archived. A
    // receipt of an archived case stays in the table but reads as absent.
    auto stmt = conn->get().query(
        "SELECT r.card_kind, r.payload_json, r.created_at FROM diligence_card_receipts r\n"
        "JOIN case_files c ON c.id = r.case_id AND c.data_space_id = r.data_space_id\n"
        "WHERE r.data_space_id = ?1 AND r.case_id = ?2 AND r.tool_call_id = ?3 AND c.archived_at IS NULL",
        std::string(data_space_id), std::string(case_id), key);
    if (!stmt) return failed(stmt.error().text());
    auto found = stmt->step();
    if (!found) return failed(found.error().text());
    if (!*found) return Json(nullptr);
    auto kind = stmt->get<std::string>(0);
    auto payload_text = stmt->get<std::string>(1);
    auto created_at = stmt->get<std::string>(2);
    if (!kind) return failed(kind.error().text());
    if (!payload_text) return failed(payload_text.error().text());
    if (!created_at) return failed(created_at.error().text());
    // This reader serves one kind of card; a receipt of another kind is answered as if there were
    // none, without an error.
    if (*kind != "lawyer_power") return Json(nullptr);
    auto payload = parse_text(*payload_text);
    // Damaged stored text is reported to the caller without passing through failed, so it leaves
    // no log line.
    if (!payload) return std::unexpected("卡片回执 JSON 损坏:" + payload.error());
    Json out = Json::object();
    out["toolCallId"] = std::string(trimmed_call);
    out["cardKind"] = *kind;
    out["payload"] = std::move(*payload);
    out["createdAt"] = *created_at;
    return out;
}

// Confirms that the project exists before it looks for the receipt. A wrong project is therefore
// an error, while a project without such a receipt gives JSON null.
std::expected<Json, std::string> read_diligence_card_receipt(const db::V5Database& database,
                                                             std::string_view data_space_id,
                                                             std::string_view project_id,
                                                             std::string_view tool_call_id) {
    if (project_id.empty() || core::trim_unicode_whitespace(project_id) != project_id) {
        return std::unexpected(std::string("project_id 不合法"));
    }
    const auto checked = checked_tool_call_id(tool_call_id);
    if (!checked) return std::unexpected(std::string("tool_call_id 不合法"));
    // Takes the log prefix and the answer text as parameters because the two stages, loading the
    // project and reading the receipt, report under different messages.
    const auto failed = [](std::string_view log, std::string_view answer, const std::string& error) {
        base::append_diagnostic_log_line(std::string(log) + error);
        return std::unexpected(std::string(answer) + error);
    };
    constexpr std::string_view kLoadLog = "[diligence-card] load project failed: ";
    constexpr std::string_view kLoadText = "读取尽调项目失败:";
    auto conn = database.acquire();
    if (!conn) return failed(kLoadLog, kLoadText, conn.error().text());
    {
        // The inner block ends this statement before the next query starts on the same connection.
        auto project = conn->get().query(
            "SELECT 1 FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND matter_kind = 'diligence'\n"
            "  AND scenario = 'diligence' AND archived_at IS NULL",
            std::string(project_id), std::string(data_space_id));
        if (!project) return failed(kLoadLog, kLoadText, project.error().text());
        auto found = project->step();
        if (!found) return failed(kLoadLog, kLoadText, found.error().text());
        if (!*found) return std::unexpected(std::string("尽调项目不存在"));
    }
    constexpr std::string_view kReadLog = "[diligence-card] read failed: ";
    constexpr std::string_view kReadText = "读取尽调卡片回执失败:";
    auto stmt = conn->get().query(
        "SELECT card_kind, payload_json, created_at FROM diligence_card_receipts\n"
        "WHERE data_space_id = ?1 AND case_id = ?2 AND tool_call_id = ?3",
        std::string(data_space_id), std::string(project_id), *checked);
    if (!stmt) return failed(kReadLog, kReadText, stmt.error().text());
    auto found = stmt->step();
    if (!found) return failed(kReadLog, kReadText, found.error().text());
    if (!*found) return Json(nullptr);
    // Unlike read_case_card_receipt, the kind is not filtered here; whichever card is stored for
    // the call is returned with its kind.
    auto kind = stmt->get<std::string>(0);
    auto payload_text = stmt->get<std::string>(1);
    auto created_at = stmt->get<std::string>(2);
    if (!kind) return failed(kReadLog, kReadText, kind.error().text());
    if (!payload_text) return failed(kReadLog, kReadText, payload_text.error().text());
    if (!created_at) return failed(kReadLog, kReadText, created_at.error().text());
    auto payload = parse_text(*payload_text);
    if (!payload) return std::unexpected("卡片回执 JSON 损坏:" + payload.error());
    Json out = Json::object();
    out["toolCallId"] = std::string(core::trim_unicode_whitespace(tool_call_id));
    out["cardKind"] = *kind;
    out["payload"] = std::move(*payload);
    out["createdAt"] = *created_at;
    return out;
}

// Both commands follow the same path: read the two ids, resolve the data space, call the matching
// reader and translate its three outcomes into a failure, a null or the card.
void register_agent_tools_commands(commands::CommandTable& table) {
    table.add_async("get_case_card_receipt_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseId"));
        const std::string tool_call_id = QM_TRY(call.arg<std::string>("toolCallId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The data space is resolved from the host's own database and is not an argument, so a
        // caller cannot name another one.
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        auto card = read_case_card_receipt(*database, *space, case_id, tool_call_id);
        if (!card) return commands::CommandAnswer::failure(card.error());
        if (card->is_null()) return commands::CommandAnswer::null();
        return std::move(*card);
    });
    // Receipts share one table, so the project id takes the place of the case id in the lookup.
    table.add_async("get_diligence_card_receipt_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        const std::string tool_call_id = QM_TRY(call.arg<std::string>("toolCallId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        auto card = read_diligence_card_receipt(*database, *space, project_id, tool_call_id);
        if (!card) return commands::CommandAnswer::failure(card.error());
        if (card->is_null()) return commands::CommandAnswer::null();
        return std::move(*card);
    });
}

}  // namespace qm::agent_tools
