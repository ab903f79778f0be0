/*
 * Checks how tool results become what the user sees: display records read and written, previews
 * shaped per tool, and card receipts stored and read back. The first two groups are tables of
 * input text and expected JSON text, so member order and filled-in defaults count as part of the
 * result. The receipt tests run on a fixture database and follow a card from the tool's text to
 * its row and back, including the cases where no card may appear. The last test calls the payload
 * builders without a database.
 */
#include <gtest/gtest.h>

#include "agent/agent_tools/card_receipts.h"
#include "agent/agent_tools/display_records.h"
#include "agent/agent_tools/shaping.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "case/materials/source_view_test_support.h"

namespace qm::agent_tools {
namespace {

using core::Json;

// ---------------------------------------------------------------------------
// Display records read back and written again

TEST(DisplayRecords, ReadAndWriteByTheirTables) {
    // One row per input. `out` is compared as exact text, so it shows which defaults are written,
    // which members are dropped and in what order the rest appear.
    struct Case {
        DisplayRecord record;
        std::string in;
        std::optional<std::string> out;  // none: the read fails
    };
    // The rows fix the reading rules. A null count is treated as absent, while a null laws or
    // truncated fails. estimatedCredits must be non-negative and below 4294967296, that is 2^32,
    // and a count of 2^63 is too large for a signed 64-bit number. A member given twice fails,
    // even one that is otherwise ignored as unknown would not save the row. truncated is written
    // even when false, whereas a false overwritten and empty lists such as kb_hits are left out.
    const std::vector<Case> cases = {
        {DisplayRecord::preview, "{}", R"({"truncated":false})"},
        {DisplayRecord::preview, R"({"citation":{"a":1},"receipt":{},"count":3})", R"({"count":3,"truncated":false})"},
        {DisplayRecord::preview, R"({"estimatedCredits":4294967296})", std::nullopt},
        {DisplayRecord::preview, R"({"estimatedCredits":12})", R"({"truncated":false,"estimatedCredits":12})"},
        {DisplayRecord::preview, R"({"estimatedCredits":-1})", std::nullopt},
        {DisplayRecord::preview, R"({"count":null})", R"({"truncated":false})"},
        {DisplayRecord::preview, R"({"laws":null})", std::nullopt},
        {DisplayRecord::preview, R"({"truncated":null})", std::nullopt},
        {DisplayRecord::preview, R"({"count":9223372036854775808})", std::nullopt},
        {DisplayRecord::preview, R"({"count":"3"})", std::nullopt},
        {DisplayRecord::preview, R"({"count":1,"count":2})", std::nullopt},
        {DisplayRecord::preview, R"({"overwritten":false,"truncated":false,"version_warning":true})",
         R"({"truncated":false,"version_warning":true})"},
        // Members come out in the record's order, whatever order they came in.
        {DisplayRecord::preview, R"({"gist":"g","status":"saved","count":1,"kb_hits":[]})",
         R"({"count":1,"status":"saved","truncated":false,"gist":"g"})"},
        {DisplayRecord::preview, R"({"laws":[{"article":"第1条","law":"民法典","x":1}]})",
         R"({"laws":[{"law":"民法典","article":"第1条","non_current":false}],"truncated":false})"},
        {DisplayRecord::preview, R"({"laws":[{"law":"民法典"}]})", std::nullopt},
        {DisplayRecord::preview, R"({"missing_numbers":[3,-1]})", R"({"truncated":false,"missing_numbers":[3,-1]})"},
        {DisplayRecord::preview, R"({"detail_citation":{"kind":"law","targetId":"t","label":"l","contentChars":5,"contentHash":"h"}})",
         R"({"detail_citation":{"kind":"law","targetId":"t","label":"l","contentChars":5,"contentHash":"h",)"
         R"("historical":false,"issued":false},"truncated":false})"},
        {DisplayRecord::detail_citation, R"({"kind":"law","targetId":"t","label":"l","contentHash":"h"})", std::nullopt},
        {DisplayRecord::law_name_note, R"({"law":"合同法","status":"resolved_as","candidates":[]})",
         R"({"law":"合同法","status":"resolved_as"})"},
        {DisplayRecord::document_read, R"({"document_link_id":"d","title":"合同"})",
         R"({"document_link_id":"d","title":"合同","workspace_attachment":false})"},
        {DisplayRecord::public_link, R"({"url":"https://a.cn","title":"A","snippet":null})",
         R"({"title":"A","url":"https://a.cn"})"},
        {DisplayRecord::delivery_gate_finding, R"({"detail":"d","code":"c","other":1})", R"({"code":"c","detail":"d"})"},
        {DisplayRecord::delivery_gate_finding, R"({"code":"c"})", std::nullopt},
        {DisplayRecord::delivery_gate_finding, R"({"code":"c","detail":"d","code":"e"})", std::nullopt},
        {DisplayRecord::delivery_gate_trace, R"({"finding_count":2})", R"({"finding_count":2})"},
        {DisplayRecord::delivery_gate_trace, "{}", std::nullopt},
    };
    for (const auto& c : cases) {
        // The text is passed unparsed because a parsed object holds each name once, and a repeated
        // member could no longer be noticed.
        auto got = read_display_record_text(c.record, c.in);
        // Stops the test on a mismatch, since the lines below dereference both values. The
        // reader's error is printed when it refused an input that should pass.
        ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in << (got ? "" : " -> " + got.error());
        if (got) {
            // Compared as text on purpose: comparing JSON values could hide a change in member
            // order.
            EXPECT_EQ(core::to_json_text(*got), *c.out) << c.in;
            // What was written reads back to itself.
            auto again = read_display_record(c.record, *got);
            // The written form contains defaults the input lacked, such as "truncated":false.
            // Reading it again must succeed and change nothing, or a record would alter each time
            // it is stored.
            ASSERT_TRUE(again) << c.in;
            EXPECT_EQ(*again, *got);
        }
    }
}

// ---------------------------------------------------------------------------
// Previews of workbench, web and delivery tools

std::string items_json(size_t n) {
    // Builds a valid delivery answer with n items and n documents. It is meant for sizes beyond
    // what a preview keeps, so the items are all well formed and none is dropped for its content.
    Json items = Json::array();
    Json documents = Json::array();
    for (size_t i = 0; i < n; ++i) {
        items.push_back(Json{{"status", "ingested"}, {"documentRef", "d" + std::to_string(i)}, {"displayName", "文书"}});
        // The documents are bare numbers, which shows that the preview counts them without needing
        // their members.
        documents.push_back(i);
    }
    return core::to_json_text(Json{{"status", "ingested"},
                                   {"caseMatch", "exact"},
                                   {"deliveryRef", "ref-1"},
                                   {"documents", documents},
                                   {"items", items}});
}

// Makes `qualifying` results with a path and `others` that are bare numbers. The latter can raise
// the total but can never become a hit.
std::string kb_results(size_t qualifying, size_t others) {
    Json results = Json::array();
    for (size_t i = 0; i < qualifying; ++i) results.push_back(Json{{"relative_path", "法规/第" + std::to_string(i) + ".md"}});
    for (size_t i = 0; i < others; ++i) results.push_back(i);
    return core::to_json_text(Json{{"results", results}});
}

// Each row feeds one raw tool answer to the shaping. For web results the title falls back from
// title to name, source and finally the address; a repeated address keeps its first entry, and an
// ftp address is dropped. In highlights, the first text is used and numbers are skipped. For
// person lookups the detailed rows stay out of the preview, and count is not the number of people:
// it is 1 with two people and 0 with one.
TEST(Shaping, WorkbenchWebAndDeliveryFamilies) {
    struct Case {
        std::string tool, raw;
        // None means that no preview is made at all, which differs from a preview holding null
        // members.
        std::optional<std::string> preview;
    };
    // Matching is strict for court deliveries: "Exact" with a capital, a reference containing a
    // dot or missing documents each give no preview, while a next step with a trailing space only
    // turns to null and an item of unknown status is dropped. In knowledge-base hits paths are
    // trimmed, the title comes from the file name, and a flag given as "yes" counts as false. The
    // ending .md is cut from such a title but .MD stays. A replaced_count of 0 is left out, and a
    // courier number needs more than SF1 and no hyphen.
    const std::vector<Case> cases = {
        {"save_execution_report_correction", R"({"status":"failed"})", std::nullopt},
        {"save_execution_report_correction", R"({"status":"partial"})", R"({"status":"partial"})"},
        {"edit_artifact", R"({"status":"saved","replaced_count":0})", R"({"status":"saved"})"},
        {"edit_artifact", R"({"status":"saved","replaced_count":2})", R"({"replaced_count":2,"status":"saved"})"},
        {"write_material_map", R"({"write_disposition":null})", R"({"write_disposition":null})"},
        {"write_material_map", R"({"other":1})", std::nullopt},
        {"inspect_court_delivery",
         R"({"status":"partial","caseMatch":"Exact","deliveryRef":"r","documents":[]})", std::nullopt},
        {"inspect_court_delivery", R"({"status":"partial","caseMatch":"exact","deliveryRef":"r.1","documents":[]})",
         std::nullopt},
        {"inspect_court_delivery", R"({"status":"partial","caseMatch":"exact","deliveryRef":"r"})", std::nullopt},
        {"inspect_court_delivery",
         R"({"status":"partial","caseMatch":"mismatch","deliveryRef":"r","documents":[1],"nextStep":"reanalysis_required ",)"
         R"("items":[{"status":"downloaded_pending_rescan","documentRef":"a","displayName":"传票","reasonCode":"x"},)"
         R"({"status":"unknown","documentRef":"b","displayName":"c"}]})",
         R"({"caseMatch":"mismatch","documentCount":1,"nextStep":null,"receipt":{"caseMatch":"mismatch","documentCount":1,)"
         R"("items":[{"documentRef":"a","displayName":"传票","status":"downloaded_pending_rescan","reasonCode":"x"}],)"
         R"("nextStep":null,"receiptId":"r","receiptKind":"court_delivery_inspection","status":"partial",)"
         R"("targetKind":"court_delivery"},"status":"partial"})"},
        {"query_and_track_courier", R"({"id":"c-1","trackingNumber":"SF-123"})", std::nullopt},
        {"query_and_track_courier", R"({"id":"c-1","trackingNumber":"SF1"})", std::nullopt},
        {"query_and_track_courier", R"({"id":"c-1","trackingNumber":"SF1234"})",
         R"({"receipt":{"receiptId":"c-1","receiptKind":"courier_query","status":"succeeded","targetKind":"case_courier_track"}})"},
        {"search_local_kb", R"({"results":[{"relative_path":"  "}]})", std::nullopt},
        {"search_local_kb",
         R"({"results":[{"relative_path":" 案例\\民事\\判决书.md ","zone":"wiki","reference_only":"yes","is_case":true},)"
         R"({"relative_path":"a/B.MD","title":"  ","card_source_path":" src/c.md "}]})",
         R"({"count":2,"kb_hits":[{"card_source_path":null,"is_case":true,"kind":null,"lawyer_verified":false,)"
         R"("reference_only":false,"relative_path":"案例\\民事\\判决书.md","source_kind":null,"title":"判决书",)"
         R"("wiki_status":null,"zone":"wiki"},{"card_source_path":"src/c.md","is_case":false,"kind":null,)"
         R"("lawyer_verified":false,"reference_only":false,"relative_path":"a/B.MD","source_kind":null,"title":"B.MD",)"
         R"("wiki_status":null,"zone":null}],"truncated":false})"},
        {"web_search",
         R"({"items":[{"url":"https://a.cn/x","name":"甲","highlights":[3]},{"url":"https://a.cn/x","title":"乙"},)"
         R"({"url":"ftp://b.cn"},{"url":"http://c.cn","source":"丙","highlights":[1,"要点"],"page_age":"2024"}]})",
         R"({"results":[{"published_at":null,"snippet":null,"title":"甲","url":"https://a.cn/x"},)"
         R"({"published_at":"2024","snippet":"要点","title":"丙","url":"http://c.cn"}]})"},
        {"firecrawl_scrape", R"({"data":{"metadata":{"url":"https://d.cn"}}})",
         R"({"results":[{"published_at":null,"snippet":null,"title":"https://d.cn","url":"https://d.cn"}]})"},
        {"exa_search", R"({"results":[]})", std::nullopt},
        {"enforcement_person_lookup",
         R"({"artifactDir":"执行信息核查/2027-01-01_张三_002X","documentIds":["d1"],"manual_fallback":"m","model_contract":"c",)"
         R"("people":[{"ref":"p1","name":"张三","subjectKind":"natural_person","idCardMasked":"110105********002X",)"
         R"("orgCodeMasked":null,"status":"queried","artifacts":["a.pdf"],"pages":[{"page":"shixin","label":"失信",)"
         R"("status":"ok","reason":"已取到结果","total":25,"truncated":false,"rows":[{"caseNo":"（2024）粤0304执1000号","filedAt":"2024-01-01"}]}]},)"
         R"({"ref":"p2","name":"某公司","subjectKind":"enterprise","idCardMasked":null,"orgCodeMasked":"914403********136T",)"
         R"("status":"queried","pages":[]}],"reportFiles":["r.md"],"rescan_pending":false,"source":"s","status":"completed","tool":"enforcement_person_lookup"})",
         R"({"count":1,"lookup_people":[{"credential_masked":"110105********002X","name":"张三","pages":[{"label":"失信","page":"shixin",)"
         R"("reason":"已取到结果","status":"ok","total":25,"truncated":false}],"status":"queried"},)"
         R"({"credential_masked":"914403********136T","name":"某公司","pages":[],"status":"queried"}],)"
         R"("relative_location":"执行信息核查/2027-01-01_张三_002X","status":"completed"})"},
        {"enforcement_person_lookup",
         R"({"status":"not_started","reason_code":"id_required","people":[{"name":"李四","idCardMasked":null,"orgCodeMasked":null,)"
         R"("status":"id_required","pages":[]}],"artifactDir":null,"documentIds":[]})",
         R"({"count":0,"lookup_people":[{"name":"李四","pages":[],"status":"id_required"}],"reason_code":"id_required","status":"not_started"})"},
        {"enforcement_person_lookup", R"({"error":"执行信息核查参数无效"})", std::nullopt},
        {"drafting_export_word", R"({"file_name":"起诉状.docx","document_id":"  "})", std::nullopt},
        {"drafting_export_word",
         R"({"file_name":" 起诉状.docx ","document_id":"d1","overwritten":"yes","template":"t","relative_location":" 导出/ "})",
         R"({"document_id":"d1","file_name":"起诉状.docx","relative_location":" 导出/ ","template":"t"})"},
    };
    // The row's tool and raw text are printed with a failure, because the table itself carries no
    // case names.
    for (const auto& c : cases) {
        auto preview = shape_tool_result_preview(c.tool, c.raw);
        ASSERT_EQ(preview.has_value(), c.preview.has_value()) << c.tool << " " << c.raw;
        // The text comparison also checks that the members come out sorted by name at each level.
        if (preview) EXPECT_EQ(core::to_json_text(*preview), *c.preview) << c.tool << " " << c.raw;
    }

    // 80 well-formed items exceed the limit of 50. Both the receipt's items and the reported
    // documentCount stop there, so the count is the capped number and not the 80 that were sent.
    auto many = shape_tool_result_preview("inspect_court_delivery", items_json(80));
    ASSERT_TRUE(many);
    EXPECT_EQ((*many)["documentCount"], 50);
    EXPECT_EQ((*many)["receipt"]["items"].size(), 50u);

    // The first two members build the input and the other three are the expected preview.
    struct KbCase {
        size_t qualifying, others;
        uint64_t count;
        size_t hits;
        bool truncated;
    };
    // Truncation depends on the qualifying results, not on the total. With 25 qualifying, 10 are
    // kept and 15 are lost, so truncated is true. With 10 qualifying and 5 others the count is 15,
    // but all 10 possible hits are shown, so truncated is false.
    for (const auto& k : std::vector<KbCase>{{25, 0, 25, 10, true}, {10, 5, 15, 10, false}}) {
        auto p = shape_tool_result_preview("search_local_kb", kb_results(k.qualifying, k.others));
        ASSERT_TRUE(p);
        EXPECT_EQ((*p)["count"], k.count);
        EXPECT_EQ((*p)["kb_hits"].size(), k.hits);
        EXPECT_EQ((*p)["truncated"], k.truncated);
    }
}

// ---------------------------------------------------------------------------
// Card receipts after tool calls

constexpr const char* kChecklist =
    R"({"kind":"checklist_status","provided_confirmed":1,"candidate":2,"unmatched":0,"uncertain":0,"not_indexed":3})";
// The same members and numbers as kChecklist, sorted by name. The stored payload is compared with
// this text, so the constant has to change together with the one above.
constexpr const char* kChecklistStored =
    R"({"candidate":2,"kind":"checklist_status","not_indexed":3,"provided_confirmed":1,"uncertain":0,"unmatched":0})";

// A scout answer whose opponent has the six axes a card needs.
std::string lawyer_power_text(const std::string& name, const std::string& extra = "") {
    // The JSON is joined by hand so that `extra` can be placed at the top level. `extra` therefore
    // has to begin with its own comma, and the name must not contain characters that JSON would
    // need escaped.
    std::string axes;
    // Writes the axes k0 to k5, with a comma before each one but the first.
    for (int i = 0; i < 6; ++i) axes += std::string(i ? "," : "") + R"({"key":"k)" + std::to_string(i) + R"(","score":50})";
    return R"({"kind":"lawyer_power","opponent":{"name":")" + name + R"(","overall":60,"axes":[)" + axes + "]}" +
           extra + "}";
}

// Gives the receipt tests a tool context for the fixture's case, a way to turn that case into a
// diligence matter, and direct reading of the stored rows and the log.
class CardReceipts : public materials::testing::SourceViewFixture {
protected:
    std::shared_ptr<const db::V5Database> db() {
        // The deleter does nothing because the fixture owns the database. The pointer must not be
        // used after the fixture is gone.
        return std::shared_ptr<const db::V5Database>(&database(), [](const auto*) {});
    }
    host_tools::ToolCallContext context() {
        // Only the database and the case are set. A test that needs a call outside any case resets
        // case_id on its own copy.
        host_tools::ToolCallContext c;
        c.database = db();
        c.case_id = case_id;
        return c;
    }
    void make_diligence() {
        // Changes the existing case in place, so receipts stored before the switch remain and
        // still show up in rows().
        exec("UPDATE case_files SET matter_kind = 'diligence', scenario = 'diligence', primary_classification = NULL "
             "WHERE id = '" + case_id + "'");
    }
    std::vector<std::pair<std::string, std::string>> rows() {
        std::vector<std::pair<std::string, std::string>> out;
        auto conn = pool().acquire();
        // Sorted by tool call id so that the tests can index the rows. The order is that of text:
        // "call-10" would come before "call-2", which is why the ids here keep to one digit.
        auto st = conn->get().prepare(
            "SELECT card_kind, payload_json FROM diligence_card_receipts WHERE case_id = ?1 ORDER BY tool_call_id");
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns one.
        EXPECT_TRUE(st->bind(1, case_id));
        while (*st->step()) out.emplace_back(st->column_text(0), st->column_text(1));
        return out;
    }
    // Finds the piece anywhere in a recent line, so the text searched for should be specific
    // enough not to match an unrelated message.
    static bool logged(const std::string& piece) {
        for (const auto& line : base::recent_log_lines())
            if (line.find(piece) != std::string::npos) return true;
        return false;
    }
};

// Storing depends on three things at once: the tool that answered, the kind named in its text, and
// the kind of case the call belongs to. The test varies them one after another on the same case
// and counts the rows.
TEST_F(CardReceipts, StoredForTheRightKindOfCaseOnly) {
    const std::string lawyer = lawyer_power_text("王律师", R"(,"assistant_note":"内部")");
    store_tool_card_receipt("scout_opposing_lawyer", "call-1", {}, lawyer, context());
    // The same call id again, with another name. The later answer must replace the earlier one and
    // not add a second row.
    store_tool_card_receipt("scout_opposing_lawyer", "call-1", {}, lawyer_power_text("李律师"), context());
    // The right tool with an answer of another kind makes no card.
    store_tool_card_receipt("scout_opposing_lawyer", "call-2", {}, R"({"kind":"other"})", context());
    // A proper card text from a tool that has no card is ignored, so the text alone is not enough.
    store_tool_card_receipt("read_case_doc", "call-3", {}, lawyer, context());
    host_tools::ToolCallContext unbound = context();
    // Without a case there is nothing to attach a card to, so call-4 must leave no row.
    unbound.case_id.reset();
    store_tool_card_receipt("scout_opposing_lawyer", "call-4", {}, lawyer, unbound);
    auto got = rows();
    // Of the five calls so far only call-1 leaves a row.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "lawyer_power");
    // Shows that the second answer for call-1 is the one that was kept.
    EXPECT_EQ(core::parse_json(got[0].second)->at("opponent").at("name"), "李律师");

    const std::string marker = core::new_uuid_v4();
    // An answer that cannot be parsed is reported through the log only; the storing function gives
    // the test no error to check.
    store_tool_card_receipt("scout_opposing_lawyer", "call-5", {}, "not json " + marker, context());
    EXPECT_TRUE(logged("[diligence-card] persist after tool failed: 对方律师战力回执不是 JSON:"));

    // A diligence card in a litigation case makes nothing.
    store_tool_card_receipt("get_diligence_checklist_status", "call-6", {}, kChecklist, context());
    // Still the single row of call-1: call-5 failed to parse and call-6 did not suit the case.
    EXPECT_EQ(rows().size(), 1u);

    // From here on the roles are reversed: the checklist card suits the case and the lawyer card
    // no longer does.
    make_diligence();
    store_tool_card_receipt("get_diligence_checklist_status", "call-7", {}, kChecklist, context());
    store_tool_card_receipt("scout_opposing_lawyer", "call-8", {}, lawyer, context());
    got = rows();
    // The two rows are call-1, kept from before the switch, and call-7. Call-8 added nothing,
    // although the same text was accepted while the case was a litigation.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].first, "checklist_status");
    // The payload is stored as sorted text, so it matches byte for byte and not only as JSON.
    EXPECT_EQ(got[1].second, kChecklistStored);
    // A checklist answer without `kind` is treated as an error and logged, unlike the lawyer
    // answer of another kind above, which simply makes no row.
    store_tool_card_receipt("get_diligence_checklist_status", "call-9", {}, R"({"done":3})", context());
    EXPECT_TRUE(logged("[diligence-card] persist after tool failed: 清单核对回执缺少 kind"));
}

// Reads cards back by case and tool call, and separates the three possible answers: a card, a null
// for nothing to show, and an error for an id that is not valid.
TEST_F(CardReceipts, ReadBackForTheCaseByToolCall) {
    store_tool_card_receipt("scout_opposing_lawyer", "call-1", {},
                            lawyer_power_text("王律师", R"(,"assistant_note":"只回一句")"), context());
    // Written directly, since the tool path stores no checklist card for this kind of case. The
    // row is needed below to show that reading refuses to display a card that does not suit the
    // case.
    ASSERT_FALSE(persist_card_receipt(database(), space, case_id, "call-2", "checklist_status",
                                      core::Json::parse(kChecklist)));
    auto card = read_case_card_receipt(database(), space, case_id, "call-1");
    ASSERT_TRUE(card) << card.error();
    EXPECT_EQ((*card)["toolCallId"], "call-1");
    EXPECT_EQ((*card)["cardKind"], "lawyer_power");
    // The note was part of the tool's answer but must not reach the card.
    EXPECT_FALSE((*card)["payload"].contains("assistant_note"));
    EXPECT_EQ((*card)["payload"]["opponent"]["name"], "王律师");
    // The time is set while storing and cannot be predicted here, so the test only asks that it is
    // there.
    EXPECT_FALSE((*card)["createdAt"].get<std::string>().empty());

    struct Case {
        std::string case_id, call_id;
        // Set when the read must fail with exactly this text; unset when it must succeed with
        // null.
        std::optional<std::string> refusal;  // else null is answered
    };
    // A case id that is empty or begins with a space is refused, and so is a call id made of
    // spaces only. A well-formed id of a case that does not exist is no error: it answers null,
    // just like a call without a card.
    const std::vector<Case> cases = {
        {case_id, "call-2", std::nullopt},    // a card of another kind
        {case_id, "call-9", std::nullopt},    // no card
        {case_id, " call-1 ", std::nullopt},  // spaces give the digest form, stored under no card
        {" " + case_id, "call-1", "case_id 不合法"},
        {"", "call-1", "case_id 不合法"},
        {case_id, "  ", "tool_call_id 不合法"},
        {core::new_uuid_v4(), "call-1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_case_card_receipt(database(), space, c.case_id, c.call_id);
        if (c.refusal) {
            ASSERT_FALSE(got) << c.call_id;
            EXPECT_EQ(got.error(), *c.refusal);
        } else {
            ASSERT_TRUE(got) << got.error();
            // The read succeeded and holds a JSON null, so a caller has to test the value as well
            // as the result.
            EXPECT_TRUE(got->is_null()) << c.call_id;
        }
    }

    // An archived case shows no card.
    exec("UPDATE case_files SET archived_at = '2026-01-01T00:00:00Z' WHERE id = '" + case_id + "'");
    // call-1 was readable a moment ago, so the null comes from the archive mark alone. It is a
    // normal answer and not an error.
    auto archived = read_case_card_receipt(database(), space, case_id, "call-1");
    ASSERT_TRUE(archived);
    EXPECT_TRUE(archived->is_null());
}

// A builder has three possible outcomes: a payload, an error, or neither, which means that the
// answer is simply no card.
TEST(CardPayloads, Builders) {
    auto lawyer = lawyer_power_card_payload(R"({"kind":"lawyer_power","assistant_note":"x","wins":2})");
    ASSERT_TRUE(lawyer.payload);
    // Only assistant_note is taken out. The member `wins` passes through, so the lawyer payload is
    // not cut down to a fixed list of names.
    EXPECT_EQ(core::to_json_text(*lawyer.payload), R"({"kind":"lawyer_power","wins":2})");
    // The two builders treat an array differently. For the lawyer card it means no card and no
    // error, while the checklist builder reports the missing kind.
    auto none = lawyer_power_card_payload("[1]");
    EXPECT_FALSE(none.payload);
    EXPECT_FALSE(none.error);
    EXPECT_EQ(checklist_status_card_payload("[1]").error, "清单核对回执缺少 kind");
}

}  // namespace
}  // namespace qm::agent_tools
