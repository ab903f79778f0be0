/*
 * Feeds drafts and replies to the output gates and compares every finding with its full expected
 * text. The delivery half flattens findings into one string per draft, while the reply half builds
 * tool-call records with small helpers and compares lists of messages. Since the texts are
 * compared whole and in order, a change of wording or of the sequence of checks shows up here. The
 * last test calls the evidence, write and negation helpers directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"
#include "agent/output_gates/output_gates.h"

namespace qm::output_gates {
namespace {

using core::Json;

// ---------------------------------------------------------------------------
// Delivery gate

std::string codes_and_details(const std::vector<host_tools::DeliveryGateFinding>& findings) {
    // One "code=detail" line per finding, so a single string comparison covers codes, wording,
    // number and order; no findings gives an empty string.
    std::string out;
    for (const auto& f : findings) out += f.code + "=" + f.detail + "\n";
    return out;
}

TEST(DeliveryGate, FindingsAsTheChecksSay) {
    struct Case {
        std::string title, body, expect;
    };
    // The two item rows add up to 300 while the total row says 310, which is what the mismatch
    // case expects to be told.
    const std::string table = "| 项目 | 金额 |\n|---|---:|\n| 本金 | 100 |\n| 利息 | 200 |\n| 合计 | 310 |\n";
    // The placeholder row pins the counting: "XXXX" holds one "XXX", "__" is too short for a run,
    // and "＿_＿" mixes full-width and plain underscores into a run of three. Among the tables,
    // 300.005 is within the tolerance, a single item row is not enough to compare, and the last
    // one adds 100 and 1,200.50 to 1300.5 with the subtotal left out.
    const std::vector<Case> cases = {
        {"标题", "正文", ""},
        {"", "", "empty_title=成果标题为空\n"},
        {"标题", "XXXX TODO TODO ____ __ ＿_＿ [占位]",
         "placeholder_left=正文仍有占位符未处理：[占位]×1、XXX×1、TODO×2、连续下划线×2。请补齐，或在回复中点名告诉律师这几处需要他补\n"},
        {"标题", "## 甲\n## 乙\n内容\n", "empty_section=以下章节有标题但没有正文：甲\n"},
        {"标题", "# 一\n## 二\n内容\n", ""},
        {"标题", "## 代码\n```\n\n```\n", ""},
        {"标题", "    ## 不是标题\n", ""},
        {"标题", "# 尾\n", "empty_section=以下章节有标题但没有正文：尾\n"},
        {"标题", table, "table_total_mismatch=表格合计对不上：各行相加为 300.00，合计行写的是 310.00，请核对\n"},
        {"标题", "| a | b |\n| 1 | 100 |\n| 2 | 200 |\n| 合计 | 300.005 |\n", ""},
        {"标题", "| a | b |\n| x | 100 |\n| 合计 | 310 |\n", ""},
        {"标题", "| a | b |\n| x | 100 |\n| y | 1,200.50元 |\n| 小计 | 5 |\n| 合计 | 1300.5 |\n| 总计 | 1 |\n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codes_and_details(check_delivery_draft(c.title, c.body)), c.expect) << c.body;
    }
}

TEST(DeliveryGate, CitationMarks) {
    struct Case {
        std::string body, expect;
    };
    // A repeated [1] counts once, hence two marks in the first row. "[01]" is read as 1 and is
    // backed by ref 1, but ref 12 does not back [1], and "[1,2]" and "[a]" are not marks.
    const std::vector<Case> cases = {
        {"见[1]与[2]，又见[1]。", "citations_block_missing=正文有 2 处 [N] 引用标记，但结尾没有 <CITATIONS> 块，引用无法回溯\n"},
        {"见[1][2][3]\n<CITATIONS>[{\"ref\":1},{\"ref\": 2},{\"ref\":[9]}]",
         "citation_ref_dangling=以下引用标记在 <CITATIONS> 块里找不到对应来源：[3]\n"},
        {"见[1,2]与[a]", ""},
        {"见[01]\n<CITATIONS>{\"ref\":1}", ""},
        {"见[1]\n<CITATIONS>{\"ref\":12}", "citation_ref_dangling=以下引用标记在 <CITATIONS> 块里找不到对应来源：[1]\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(codes_and_details(check_citations_block("标题", c.body)), c.expect) << c.body;
}

// ---------------------------------------------------------------------------
// Reply quality gate

TurnToolCall ok_call(std::string name, std::optional<Json> preview = std::nullopt) {
    // A successful call with a fixed call id; the preview stays unset unless a case needs the
    // result's content.
    TurnToolCall c;
    c.name = std::move(name);
    c.call_id = "call-1";
    c.result_preview = std::move(preview);
    c.succeeded = true;
    return c;
}

Json court_receipt(std::string status, Json items, int count = 1) {
    // The document count is given apart from the items, so a case can claim 51 documents while
    // listing one.
    return Json{{"receipt", Json{{"receiptId", "r1"}, {"receiptKind", "court_delivery_inspection"},
                                 {"targetKind", "court_delivery"}, {"status", status}, {"caseMatch", "exact"},
                                 {"documentCount", count}, {"items", items}}}};
}

TEST(QualityGate, RulesAsTheyStand) {
    const std::string web = "操作证据不足: 回复声称已经联网检索，但本轮没有真实联网工具记录；相关网络结论不能视为已核验。";
    const std::string saved = "操作证据不足: 回复声称已经保存文稿，但本轮没有真实文稿写入记录；工作区文件未确认生成。";
    const std::string download = "法院送达下载回执不足: “已下载”需要匹配的逐文书 Host 成功回执。";
    const std::string wording = "法院送达仅部分完成: 必须明确使用“部分/其中”，并绑定回执中的安全文书或原因。";
    const std::string all_done = "法院送达仅部分完成: partial/failed 回执不得表述为“全部完成”或“均已完成”。";
    const std::string courier_wording = "快递凭据状态表述不准确: 必须使用 Host 返回的稳定安全提示，不得索取或猜测凭据。";
    const std::string privacy = "隐私回执无效: Host receipt 含凭据、原文、bearer、完整号码、签名 URL、内部错误或本机路径。";
    // Its error text is the exact hint that a reply has to repeat: the verbatim reply passes,
    // while the paraphrase draws one finding for each of the two failed calls.
    TurnToolCall failed_courier;
    failed_courier.name = "query_and_track_courier";
    failed_courier.error_text = "快递服务凭据暂时无法验证，请稍后重试";
    struct Case {
        std::string what, reply;
        std::vector<TurnToolCall> calls;
        std::vector<std::string> findings;
    };
    // Many rows differ from a neighbour in one respect, which shows where a rule turns. The bare
    // "保存成功。" needs a backing call, but the same words after "如果" or before "后再" do not. A failed
    // download draws both the download and the wording finding, and a partial receipt passes once
    // the reply says "其中" and names the documents.
    const std::vector<Case> cases = {
        {"nothing", "好的，下面是分析。", {}, {}},
        {"web claim", "我联网查到了判例。", {}, {web}},
        {"web backed", "我联网查到了判例。", {ok_call("web_search", Json{{"links", Json::array()}})}, {}},
        {"web unavailable", "我联网查到了判例。", {ok_call("web_search", Json{{"yuandian_unavailable", true}})}, {web}},
        {"save then", "保存成功后再告诉你。", {}, {}},
        {"save hedged", "如果保存成功，就好。", {}, {}},
        {"save attributed", "原告称归档成功。", {}, {}},
        {"save quoted", "他说“保存成功", {}, {}},
        {"bare save", "保存成功。", {}, {saved}},
        {"bare save backed", "保存成功。", {ok_call("save_artifact")}, {}},
        {"saved phrase needs a document write", "文稿已保存。", {ok_call("record_appeal_deadline")}, {saved}},
        {"doc id", "已保存 doc-ab12c3d4e5", {}, {saved}},
        {"short doc id", "已保存 doc-abc", {}, {}},
        {"position", "成果区第 2 份《起诉状》", {}, {saved}},
        {"position suggested", "建议放在成果区第 2 份《起诉状》", {}, {}},
        {"download unbacked", "送达文书已下载",
         {ok_call("inspect_court_delivery", court_receipt("failed", Json::array({Json{{"status", "failed"}}})))},
         {download, wording}},
        {"partly failed, named", "送达文书其中判决书已下载，裁定书失败",
         {ok_call("inspect_court_delivery",
                  court_receipt("partial", Json::array({Json{{"status", "ingested"}, {"displayName", "判决书"}},
                                                        Json{{"status", "failed"}, {"displayName", "裁定书"}}})))},
         {}},
        {"download backed", "送达文书已下载",
         {ok_call("inspect_court_delivery",
                  court_receipt("ingested", Json::array({Json{{"status", "downloaded_pending_rescan"}}})))},
         {}},
        {"download negated", "送达文书尚未下载", {}, {}},
        {"count over 50", "送达文书已下载",
         {ok_call("inspect_court_delivery",
                  court_receipt("ingested", Json::array({Json{{"status", "ingested"}}}), 51))},
         {download}},
        {"partial all done", "法院送达全部完成", {ok_call("inspect_court_delivery", court_receipt("partial", Json::array()))},
         {all_done}},
        {"courier paraphrase", "快递凭据好像有问题", {failed_courier, failed_courier}, {courier_wording, courier_wording}},
        {"courier verbatim", "快递服务凭据暂时无法验证，请稍后重试", {failed_courier}, {}},
        {"privacy", "好的",
         {ok_call("query_and_track_courier", Json{{"receipt", Json{{"signed_url", "x"}}}})}, {privacy}},
        {"privacy digits", "好的",
         {ok_call("inspect_court_delivery", Json{{"receipt", Json{{"note", "13800138000"}}}})}, {privacy}},
        {"privacy windows path", "好的",
         {ok_call("inspect_court_delivery", Json{{"receipt", Json{{"note", "C:\\Users\\me"}}}})}, {privacy}},
        {"privacy clean id", "好的",
         {ok_call("inspect_court_delivery", Json{{"receipt", Json{{"receiptId", "rcpt_01"}}}})}, {}},
    };
    // The name of the case is printed on failure, as several cases share the same reply.
    for (const auto& c : cases) EXPECT_EQ(check_reply_quality(c.reply, c.calls), c.findings) << c.what;
}

TEST(QualityGate, EvidenceAndWrites) {
    EXPECT_FALSE(tool_result_counts_as_verified(TurnToolCall{}));
    EXPECT_TRUE(tool_result_counts_as_verified(ok_call("x")));
    // A call marked as succeeded still does not count when its preview reports that authorization
    // is required.
    EXPECT_FALSE(tool_result_counts_as_verified(
        ok_call("x", Json{{"status", "authorization_required"}, {"reason_code", "credit_declined"}})));
    EXPECT_TRUE(verify_result_unavailable(ok_call("verify_legal_citations", Json{{"verify_unavailable", true}})));
    EXPECT_TRUE(turn_has_host_write({ok_call("update_case_stage")}));
    EXPECT_FALSE(turn_has_host_write({ok_call("read_case_doc")}));
    // A negation belongs to the term it precedes: "未入案" is denied, but "已经下载" still stands as a
    // claim. The next line shows a negation reaching its term across a space.
    EXPECT_TRUE(has_unnegated_claim("已经下载，未入案", {"入案", "下载"}));
    EXPECT_FALSE(has_unnegated_claim("尚未 下载", {"下载"}));
}

}  // namespace
}  // namespace qm::output_gates
