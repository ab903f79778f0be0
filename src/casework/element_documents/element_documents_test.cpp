/*
 * Checks the element-document catalogue, its JSON shape and its two tools against fixed counts,
 * orders and texts, so a change to a table or a wording has to be made here too. The first tests
 * call the listing commands through a command table and the tools through a hand-built call
 * context, with no database behind either. The outline tests then read the catalogue directly and
 * compare field keys by position. The last test runs a whole generation on a case fixture: a stub
 * model fills one row, and the result is looked for in the answer text, on disk and in the
 * database.
 */
#include <gtest/gtest.h>

#include "casework/element_documents/element_documents.h"
#include "foundation/commands/command_table.h"

namespace qm::element_documents {
namespace {

using core::Json;

TEST(ElementDocuments, TheCommandsListTheTablesInOrder) {
    commands::CommandTable table;
    register_element_documents_commands(table);
    commands::ManagedState state;
    auto call = [&](std::string name) {
        // Goes through the command table by name, so the registration is exercised along with the
        // handler.
        auto a = commands::call_command(table, state,
                                        commands::CommandRequest{std::move(name), commands::CommandPayload::json(Json::object()), {}});
        EXPECT_TRUE(a.ok());
        // A failed call yields a null value of size 0, so the ASSERT on the row count ends the
        // test before front() or an index is used on it.
        return a.ok() ? *a.json() : Json();
    };
    const Json types = call("list_element_document_types");
    ASSERT_EQ(types.size(), 85u);
    EXPECT_EQ(types.front()["id"], "complaint_private_lending");
    EXPECT_EQ(types.back()["id"], "other_administrative_reconsideration_entity");
    std::vector<std::string> keys;
    // The expected order is not alphabetical (id, name, category), so this holds only while the
    // JSON object keeps its insertion order.
    for (auto it = types[0].begin(); it != types[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "category", "quality_level", "template_version", "fields"}));
    size_t featured = 0;
    // Each flag adds 0 or 1, which makes the sum the number of featured rows.
    for (const auto& t : element_document_types()) featured += t.featured;
    EXPECT_EQ(featured, 12u);

    const Json ids = call("list_element_schema_ids");
    // With 85 types and 50 schema ids, a type can be listed here and still have no schema;
    // application_distribution in the next test is such a type.
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids[0], "complaint_private_lending");
    EXPECT_EQ(ids[49], "application_enforcement_supervision");
    EXPECT_EQ(find_element_document_type("complaint_ip_copyright")->category, "知识产权");
    // Lookup goes by the exact id: one spelled with a capital gives an empty optional and not an
    // error.
    EXPECT_FALSE(find_element_document_type("Complaint_divorce").has_value());
}

TEST(ElementDocuments, TheTools) {
    // The two contexts differ in nothing but the case, so an answer that differs between them
    // comes from the comparison with the binding's case-1.
    host_tools::ToolCallContext same;
    same.case_id = "case-1";
    host_tools::ToolCallContext other;
    other.case_id = "case-2";
    // Only case_id is given; the other members of the binding stay empty strings, which is enough
    // for listing and for the refusals below.
    auto list = element_document_tool(ElementDocumentBinding{"case-1"}, false);
    auto listed = list->call(Json::object(), same);
    ASSERT_TRUE(listed.has_value());
    const Json items = Json::parse(listed->content);
    ASSERT_EQ(items.size(), 50u);
    // Schema order: the design patent right after the enforcement objection.
    for (size_t i = 0; i + 1 < items.size(); ++i) {
        // The loop stops one short of the end, so items[i + 1] is always in range here.
        if (items[i]["id"] == "application_enforcement_objection") {
            EXPECT_EQ(items[i + 1]["id"], "complaint_ip_design_patent");
        }
        EXPECT_NE(items[i]["id"], "application_distribution") << "types without a schema are not offered";
    }
    // Tool rows open with category while the command's rows open with id, so the two listings are
    // not written in the same key order.
    EXPECT_EQ(items[0].begin().key(), "category");
    EXPECT_EQ(list->call(Json::object(), other).error().text(), "内部错误:要素式文书案件与当前 Host run 不一致");
    EXPECT_TRUE(element_document_tool(std::nullopt, false)->call(Json::object(), other).has_value())
        << "an unbound listing checks no case";

    auto generate = element_document_tool(ElementDocumentBinding{"case-1"}, true);
    // Without template_id, or with a member of the wrong type, the arguments
    // are refused; a member the tool does not know is passed over (the call
    // then goes on to want the application's services).
    struct Args {
        Json args;
        // Compared as a prefix, since the parser's own detail follows the colon and is not pinned.
        std::string starts;
    };
    // The first three stop at argument parsing: template_id missing, template_id a number, focus a
    // number. The last two pass it and stop at the next need, because this context carries no
    // managed state; that later error is what shows the unknown member was accepted.
    for (const Args& a : {Args{Json{{"focus", "f"}}, "参数错误:要素式文书参数无效："},
                          Args{Json{{"template_id", 5}}, "参数错误:要素式文书参数无效："},
                          Args{Json{{"template_id", "complaint_divorce"}, {"focus", 1}}, "参数错误:要素式文书参数无效："},
                          Args{Json{{"template_id", "complaint_divorce"}, {"case_id", "x"}}, "内部错误:要素填充需要 App 上下文"},
                          Args{Json{{"template_id", "complaint_divorce"}, {"foo", 1}}, "内部错误:要素填充需要 App 上下文"}}) {
        SCOPED_TRACE(a.args.dump());
        const auto refused = generate->call(a.args, same);
        // ASSERT and not EXPECT, because error() may only be read when the call has no value.
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().text().starts_with(a.starts)) << refused.error().text();
    }
    // Listing works without a binding, generating does not: the arguments here are valid and the
    // call is still refused, with the binding error and not the one about the application's
    // services.
    EXPECT_EQ(element_document_tool(std::nullopt, true)->call(Json{{"template_id", "complaint_divorce"}}, same)
                  .error()
                  .text(),
              "内部错误:要素式文书尚未绑定当前 Host run，拒绝执行");
    EXPECT_EQ(generate->name(), "generate_element_document");
    // size() counts UTF-8 bytes, not characters, so nearly any edit of the Chinese text moves this
    // number.
    EXPECT_EQ(generate->description().size(), 1178u);
    EXPECT_EQ(list->input_schema()["properties"], Json::object());
}

TEST(ElementDocuments, TheToolsTextsFollowTheFlag) {
    const std::string generate =
        "根据本案材料生成要素式文书 Word：Host 用本案材料抽要素、回填官方模板，把 DOCX 放入本案源文件夹「要素式文书」"
        "子目录并登记为材料，同时在工作区成果里生成对应 Markdown。template_id 必填；用户没说清案由时先用 "
        "list_element_templates 挑选。\n"
        "\n"
        "底稿怎么选：\n"
        "- 不传底稿参数 = 用本案全部材料起草；\n"
        "- 用户点名「把某份诉状/答辩状/申请书转成要素式」= 转换：先用 list_case_docs 找材料 doc_id，或用 "
        "list_artifacts 找工作区文稿 document_id，只传其中一个；\n"
        "- source_doc_id 只来自 list_case_docs 返回的 doc_id；source_document_id 只来自 list_artifacts 返回的 "
        "document_id。两个都传会失败并要求只留一个；\n"
        "- 被排除分析的材料（excluded=true）仍然可以当底稿，显式点名时照读；\n"
        "- 工作区文稿按 current_body 全文读取，不受 read_artifact 的 8000 字默认切片限制。\n"
        "\n"
        "模板拿不准时先 list_element_templates，还是拿不准就 ask_user。多名原告或被告要逐个保留（多 instance），"
        "不要压成一个。focus 可选，用于补充我方立场或额外要求。";
    // Pairs each value of the generate flag with the exact name and description the tool must give
    // for it.
    const struct {
        bool generate;
        std::string name, description;
    } cases[] = {
        {false, "list_element_templates",
         "列出当前可用的要素式文书模板（id、名称、类别）。用户没有说清案由或文书类型时，先调用本工具挑最贴近的 "
         "template_id，再调用 generate_element_document。"},
        {true, "generate_element_document", generate},
    };
    for (const auto& c : cases) {
        // Runs every case unbound and bound, since name and description must depend on the flag
        // alone and not on the binding.
        for (auto binding : {std::optional<ElementDocumentBinding>(), std::optional(ElementDocumentBinding{"case-1"})}) {
            auto tool = element_document_tool(binding, c.generate);
            EXPECT_EQ(tool->name(), c.name);
            EXPECT_EQ(tool->description(), c.description) << c.name;
        }
    }
}

}  // namespace
}  // namespace qm::element_documents

namespace qm::element_documents {
namespace {

// Keeps the order of the fields, so the comparisons below check sequence as well as content.
std::vector<std::string> field_keys(const ElementDocumentType& t) {
    std::vector<std::string> out;
    for (const auto& f : t.fields) out.push_back(f.key);
    return out;
}

TEST(ElementDocumentOutlines, EachTypeHasItsOutline) {
    // Dereferenced unchecked: the id has to be in the catalogue, here and in the lookups below.
    const auto sales = *find_element_document_type("complaint_sales");
    // The 53 fields are 4 opening ones (indices 0 to 3), 45 of the form's own (4 to 48) and 4
    // closing ones (49 to 52). The checks below pin both seams: plaintiff_info at 4 and
    // dispute_resolution_will at 48.
    ASSERT_EQ(sales.fields.size(), 53u);
    EXPECT_EQ(sales.quality_level, "refined");
    const auto keys = field_keys(sales);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
              (std::vector<std::string>{"parties", "claims", "facts", "legal_basis", "plaintiff_info"}));
    EXPECT_EQ(keys[48], "dispute_resolution_will");
    EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
              (std::vector<std::string>{"evidence", "court", "signature", "date"}));

    const auto lending = *find_element_document_type("complaint_private_lending");
    EXPECT_EQ(lending.fields.size(), 19u);
    // A row that is not refined gets the plain outline: the same 4 opening and 4 closing keys as
    // the sales complaint with nothing between them, 8 in all.
    const auto loan = *find_element_document_type("complaint_financial_loan");
    EXPECT_EQ(loan.quality_level, "review_required");
    EXPECT_EQ(field_keys(loan), (std::vector<std::string>{"parties", "claims", "facts", "legal_basis", "evidence", "court",
                                                          "signature", "date"}));
    // A defense has defense_requests and objections where a complaint has claims, and the divorce
    // category adds marriage, children and property_debt after the facts.
    EXPECT_EQ(field_keys(*find_element_document_type("defense_divorce")),
              (std::vector<std::string>{"parties", "defense_requests", "objections", "facts", "marriage", "children",
                                        "property_debt", "evidence", "court", "signature", "date"}));
    EXPECT_EQ(find_element_document_type("other_administrative_reconsideration_entity")->fields[2].key,
              "administrative_action");
    const auto poa = *find_element_document_type("other_power_of_attorney_personal");
    // Stops here on a wrong count, since indices 5 and 6 are read next.
    ASSERT_EQ(poa.fields.size(), 7u);
    EXPECT_EQ(poa.fields[5].label, "委托人签名");
    EXPECT_FALSE(poa.fields[6].required);
    for (const auto& t : element_document_types()) {
        EXPECT_EQ(t.template_version, "2026.06-v1") << t.id;
        // back() needs a non-empty list, so each type must have at least one field; date closes
        // every outline, even the short ones.
        EXPECT_EQ(t.fields.back().key, "date") << t.id;
        // These three categories share a seven-field outline: the signature at index 5, then the
        // date at 6.
        if (t.category == "知识产权" || t.category == "刑事自诉状" || t.category == "行政起诉状") {
            ASSERT_EQ(t.fields.size(), 7u) << t.id;
            EXPECT_EQ(t.fields[5].label, "签名或盖章") << t.id;
        }
    }
    const Json answered = element_document_type_json(lending);
    EXPECT_EQ(answered["fields"][0], (Json{{"key", "parties"}, {"label", "当事人及基本信息"}, {"required", true}}));
}

}  // namespace
}  // namespace qm::element_documents

#include "casework/pleadings_fill/case_fixture_test_support.h"
#include "casework/pleadings_fill/case_sources.h"

namespace qm::element_documents {
namespace {

// The generating tool in a run of a case: the application's fill services
// from the call's managed state, the Word file in the case folder.
class GenerateTool : public pleadings_fill::testing::CaseFixture {};

// Follows one call from its context to its traces: the tool finds the fill services in the managed
// state, the stub supplies the content, and the Word file, the review document and the rescan are
// each checked on their own.
TEST_F(GenerateTool, FillsTheRunsCaseThroughTheApplicationsServices) {
    const auto case_folder = files / "case";
    std::filesystem::create_directories(case_folder);
    // Points the fixture's material root at case_folder, so the generated file lands where the
    // directory count below looks for it.
    unguarded("material_roots",
              "UPDATE material_roots SET canonical_path = " + q(case_folder.string()) + " WHERE id = " + q(root_id));
    material("借条.pdf", "今借到张三人民币十万元整，约定一年后归还。借款人李四。");
    const std::string w = workspace();

    auto fill = std::make_shared<pleadings_fill::ElementFillServices>();
    // The lambda captures the fixture to hand out its data space, so these services must not
    // outlive the test object.
    fill->case_sources = std::make_shared<pleadings_fill::DatabaseCaseSources>(
        database(), paths, nullptr, [this]() -> std::expected<std::string, std::string> { return space; });
    fill->profile = [](const settings::Settings&) {
        llm_gateway::LlmProviderProfile p;
        p.endpoint = "http://127.0.0.1:9/v1/chat/completions";
        return p;
    };
    // Takes the place of the model call and ignores the profile, so the loopback endpoint above is
    // not contacted from here. One filled row is enough for a document to be generated.
    fill->model = [](const settings::Settings&, const llm_gateway::LlmProviderProfile&, std::string_view)
        -> std::expected<llm_gateway::RawFilledDocument, llm_gateway::ElementLlmError> {
        llm_gateway::RawFilledDocument doc;
        doc.rows = {{"plaintiff_natural", {{{"姓名", "张三", "借条", 0.9}}}}};
        return doc;
    };
    commands::ManagedState state;
    state.manage(fill);
    host_tools::ToolCallContext context;
    context.case_id = case_id;
    context.database = std::make_shared<const db::V5Database>(database());
    // A plain pointer to a local: state has to stay alive for as long as context or a copy of it
    // is used.
    context.managed_state = &state;

    // Positional members: case, data space, workspace, run, session, principal. Run and session
    // are left empty, and generation still succeeds.
    auto tool = element_document_tool(ElementDocumentBinding{case_id, space, w, "", "", principal}, true);
    auto answer = tool->call(Json{{"template_id", "complaint_private_lending"}}, context);
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_TRUE(answer->content.starts_with("generated: true\n已生成要素式文书《民间借贷起诉状》。")) << answer->content;
    EXPECT_NE(answer->content.find("\nWord 文件：要素式民间借贷起诉状_"), std::string::npos) << answer->content;
    // The case root's own rescan and the review document in the run's workbench.
    EXPECT_NE(answer->content.find("\n复核文稿已写入工作区成果（document_id："), std::string::npos) << answer->content;
    EXPECT_TRUE(answer->content.ends_with("\n材料已重扫登记。")) << answer->content;
    EXPECT_EQ(scalar("SELECT count(*) FROM workbench_documents WHERE workspace_id = " + q(w) +
                     " AND title LIKE '要素式·民间借贷起诉状（%'"),
              1);
    std::size_t written = 0;
    // Counts regular files only and expects exactly one, so a leftover temporary file or a second
    // copy would fail the test.
    for (const auto& e : std::filesystem::directory_iterator(case_folder / "要素式文书")) written += e.is_regular_file();
    EXPECT_EQ(written, 1u);
    // The rescan put the file on the case's material list, in its folder.
    const auto name_at = answer->content.find("\nWord 文件：") + std::string_view("\nWord 文件：").size();
    // Cuts the file name out of the answer, from just after the label to the next line break,
    // because its ending is not known beforehand. name_at is a byte offset, as find and size()
    // both count bytes.
    const std::string file_name = answer->content.substr(name_at, answer->content.find('\n', name_at) - name_at);
    // The inner query takes the scan of the newest inventory row, so the file must appear in the
    // latest scan; a row from an earlier one does not count.
    EXPECT_EQ(scalar("SELECT count(*) FROM material_inventory_items WHERE data_space_id = " + q(space) +
                     " AND display_relative_path = " + q("要素式文书/" + file_name) +
                     " AND handling_state = 'processable' AND scan_id = (SELECT scan_id FROM material_inventory_items WHERE data_space_id = " + q(space) +
                     " ORDER BY rowid DESC LIMIT 1)"),
              1)
        << file_name;

    // Without the application's services the call fails instead of guessing.
    host_tools::ToolCallContext bare = context;
    bare.managed_state = nullptr;
    EXPECT_EQ(tool->call(Json{{"template_id", "complaint_private_lending"}}, bare).error().text(),
              "内部错误:要素填充需要 App 上下文");
    // This copy keeps the services and the database, so the refusal can only come from the
    // differing case.
    host_tools::ToolCallContext other = context;
    other.case_id = "another";
    EXPECT_EQ(tool->call(Json{{"template_id", "complaint_private_lending"}}, other).error().text(),
              "内部错误:要素式文书案件与当前 Host run 不一致");
}

}  // namespace
}  // namespace qm::element_documents
