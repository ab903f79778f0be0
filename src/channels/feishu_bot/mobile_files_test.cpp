/*
 * Runs the phone's file and to-do tools against a temporary case folder and the fixture's
 * database, and compares their whole JSON answers or error texts. SetUp stores the materials, the
 * binding, its write grant and one to-do, then builds the tool set that call() looks tools up in.
 * Tools keep a copy of the authority and ports they were built with, so a test that changes scope,
 * request id or upload permission must build them again. Opaque references are masked before
 * comparing. The sending tests also read feishu_delivery_outbox, since a queued row there is the
 * effect they check.
 */
#include "channels/feishu_bot/mobile_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "case/case_domain/materials.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_bot/bridge_test_support.h"
#include "channels/feishu_bot/mobile_tools.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/remote_todos.h"
#include "case/material_access/material_access.h"
#include "case/materials/source_view_test_support.h"

namespace qm::feishu_bot {
namespace {

using core::Json;

// Two saved documents of the case, as the workspace document reads give them.
class SavedDocuments final : public case_reads::CaseDocumentTools {
public:
    // Stands in for an agent's document tool, which the phone's tools have no call for. It answers
    // with an error, so a test that came to depend on it would show "unused" and not pass quietly.
    host_tools::ToolResult<host_tools::ToolOutput> list_case_docs(const case_reads::ReadOnlyMaterialScope&, const Json&,
                                                                  const host_tools::ToolCallContext&) const override {
        return std::unexpected(host_tools::HostToolError::internal("unused"));
    }
    host_tools::ToolResult<host_tools::ToolOutput> read_case_doc(const case_reads::ReadOnlyMaterialScope&, const Json&,
                                                                 const host_tools::ToolCallContext&) const override {
        return std::unexpected(host_tools::HostToolError::internal("unused"));
    }
    host_tools::ToolResult<host_tools::ToolOutput> find_in_document(const case_reads::ReadOnlyMaterialScope&, const Json&,
                                                                    const host_tools::ToolCallContext&) const override {
        return std::unexpected(host_tools::HostToolError::internal("unused"));
    }
    // No label is offered; the tests take document names from the titles in the list below.
    std::optional<std::string> document_label(const case_reads::ReadOnlyMaterialScope&, const Json&,
                                              const host_tools::ToolCallContext&) const override {
        return std::nullopt;
    }
    // Ignores the database and both ids, so whichever case is asked for has these two documents.
    std::expected<std::vector<Json>, std::string> load_case_workspace_doc_list(const db::V5Database&, std::string_view,
                                                                               std::string_view) const override {
        // The first title is contained in the second, so reading 代理词 works only if an exact name
        // wins over names that merely hold it. The second has no document_kind_label, which must
        // come out as a null kind.
        return std::vector<Json>{{{"document_id", "doc-1"}, {"title", "代理词"}, {"revision", 3}, {"document_kind_label", "文稿"}},
                                 {{"document_id", "doc-2"}, {"title", "代理词（二稿）"}, {"revision", 1}}};
    }
    // Pages by characters, not bytes. With offset 2 and length 4 it skips 代理, returns 意见如下, and
    // reports has_more because 2 + 4 is less than 13.
    std::expected<Json, std::string> read_case_workspace_doc(const db::V5Database&, std::string_view, std::string_view,
                                                             const Json& arguments) const override {
        // doc-2 is listed but cannot be read, which gives the tests a document whose name is found
        // and whose read then fails.
        if (arguments["document_id"] != "doc-1") return std::unexpected(std::string("no such document"));
        const std::string body = "代理意见如下：借款事实清楚";
        // Both members must be present: operator[] on a const JSON object may not be used with a
        // missing key.
        const auto offset = arguments["offset"].get<std::size_t>(), length = arguments["length"].get<std::size_t>();
        // prefix_scalars gives the text of the first `offset` characters; its size in bytes is
        // where the rest begins. Using `offset` itself as a byte position would cut into the
        // three-byte Chinese characters.
        const std::string_view rest = std::string_view(body).substr(core::prefix_scalars(body, offset).size());
        return Json{{"content", std::string(core::prefix_scalars(rest, length))},
                    {"total_chars", core::count_scalars(body)},
                    {"has_more", offset + length < core::count_scalars(body)},
                    {"revision", 3}};
    }
};

// A case folder with two recognised materials and an open to-do, granted to
// the lawyer's chat; the tools run as one phone task's run would get them.
class MobileFiles : public materials::testing::SourceViewFixture {
protected:
    // Holds both the originals, under "case", and the recognised texts, under "source-views".
    qm::testing::TempDir files;
    // Only source_views_dir is filled in, and it must be set before ports() copies the paths.
    base::V5Paths paths;
    RemoteChannelBinding binding;
    // Supplies the three values authority() returns, so those always follow the latest grant
    // stored here.
    ActiveWriteGrant granted;
    // Bound to the authority and request id of its last build; assigning `binding` or `granted`
    // later does not reach it.
    host_tools::ToolSet tools;

    // The order matters: the grant needs the binding, the case reference needs the grant's scope
    // snapshot, the to-do needs the reference, and the tools copy the authority that results.
    void SetUp() override {
        SourceViewFixture::SetUp();
        paths.source_views_dir = files.path() / "source-views";
        // The \r\n is deliberate: a search excerpt must not end in the carriage return, and a page
        // read must count 21 characters, not 22.
        add_readable_view(paths.source_views_dir, files.path(), "卷一/借条.jpg", "借条\n今借到张三人民币十万元\r\n出借人：张三", true);
        add_readable_view(paths.source_views_dir, files.path(), "卷一/起诉状.pdf", "起诉状\n原告王五", true);
        exec("INSERT INTO case_domain_revisions (case_file_id, data_space_id, current_revision, updated_at) VALUES ('" +
             case_id + "', '" + space + "', 1, '2026-01-01T00:00:00+00:00')");
        binding = testing::active_binding(database(), "ou_lawyer");
        granted = testing::grant(database(), binding, {case_id});
        // create_remote_todo takes a case by opaque reference, so one is issued here under the
        // same binding and snapshot that authority() names.
        auto case_ref = issue_remote_opaque_reference(database(), binding, granted.scope_snapshot_id, "case", case_id,
                                                      Json::object());
        ASSERT_TRUE(case_ref);
        ASSERT_TRUE(create_remote_todo(database(), authority(), "ev-todo", *case_ref, "交证据", std::string("2026-09-29"), 1));
        tools = build_mobile_navigation_tools(database(), authority(), ports("task-1"));
    }

    RemoteAuthority authority() const { return {granted.binding_id, granted.binding_revision, granted.scope_snapshot_id}; }
    // Fills the ports in member order and leaves upload_permission_missing unset, which the send
    // tool takes as "not missing". The reader holds its own copy of the paths. `request` goes into
    // the key of a queued file, so its value decides whether a second send is a repeat.
    MobileToolPorts ports(std::string request) const {
        return {paths, [p = paths](std::string_view ref) { return material_access::read_source_view_text(p, ref); },
                std::make_shared<const SavedDocuments>(), std::move(request)};
    }

    // Returns the answer's text, or "error:" and the message, so both kinds fit in one table.
    // References are replaced by rbr_* because the expected texts cannot name their 64 hex digits
    // in advance; a reference of another shape would stay visible and fail the comparison.
    std::string call(std::string_view name, const Json& args) const {
        auto* tool = host_tools::find_tool_by_name(tools, name);
        EXPECT_NE(tool, nullptr) << name;
        auto out = tool->call(args, host_tools::ToolCallContext{});
        if (!out) return "error:" + out.error().message;
        return std::regex_replace(out->content, std::regex("rbr_[0-9a-f]{64}"), "rbr_*");
    }
    // Reads the first column of the first row, so the statement has to yield a row, as a count(*)
    // does even when it is zero.
    std::int64_t count(const std::string& sql) const {
        auto conn = database().acquire();
        auto q = (*conn)->query(sql);
        EXPECT_TRUE(q && *q->step()) << sql;
        return q->column_int64(0);
    }

    // `answer` is the complete text expected from call(), so a member added to, dropped from or
    // renamed in a tool's answer breaks the comparison.
    struct Case {
        const char* tool;
        Json args;
        std::string answer;
    };
    // Cases run in the order given and a mismatch does not stop the rest. The sending tests rely
    // on that order, since an earlier send leaves a row a later one may find.
    void expect_answers(const std::vector<Case>& cases) const {
        for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.args), c.answer) << c.tool << " " << c.args.dump();
    }
};

// Case names reach the tools in several forms: 测试案件 may match as typed or, if nothing does, as 测试
// once the ending 案件 is dropped. An unknown case is an ordinary answer asking for a better name,
// while a blank or 201-character search text is an error.
TEST_F(MobileFiles, TodosAndTextSearchAnswerByCaseName) {
    expect_answers({
        {"list_mobile_case_todos", Json{{"case_query", "测试案件"}},
         R"({"count":1,"todos":[{"due_date":"2026-09-29","status":"open","title":"交证据","todo_ref":"rbr_*"}]})"},
        {"list_mobile_case_todos", Json{{"case_query", "离婚"}},
         R"({"candidates":[],"note":"请用户提供或选择更准确的案件名称，不要猜测。","status":"case_not_found"})"},
        // Lines numbered from 1, a trailing carriage return ignored.
        {"search_mobile_case_materials", Json{{"case_query", "测试"}, {"query", "张三"}},
         R"({"count":2,"matches":[{"citation_ref":"rbr_*","excerpt":"今借到张三人民币十万元","line_end":2,"line_start":2,"material_ref":"rbr_*","title":"借条.jpg"},)"
         R"({"citation_ref":"rbr_*","excerpt":"出借人：张三","line_end":3,"line_start":3,"material_ref":"rbr_*","title":"借条.jpg"}],"query":"张三"})"},
        {"search_mobile_case_materials", Json{{"case_query", "测试"}, {"query", "李四"}}, R"({"count":0,"matches":[],"query":"李四"})"},
        // The agents' one matching rule: white space between CJK characters
        // is looked past, as in a drawn PDF's text.
        {"search_mobile_case_materials", Json{{"case_query", "测试"}, {"query", "人民币 十万元"}},
         R"({"count":1,"matches":[{"citation_ref":"rbr_*","excerpt":"今借到张三人民币十万元","line_end":2,"line_start":2,"material_ref":"rbr_*","title":"借条.jpg"}],"query":"人民币 十万元"})"},
        {"search_mobile_case_materials", Json{{"case_query", "测试"}, {"query", " "}}, "error:query 必须为 1 至 200 字"},
        {"search_mobile_case_materials", Json{{"case_query", "测试"}, {"query", std::string(201, 'a')}},
         "error:query 必须为 1 至 200 字"},
    });
}

// Bad input is refused at two levels. The tool itself rejects a missing name and offsets or
// lengths that are not non-negative integers (-1, 1.5, "0"). A "..", an unknown source or a length
// of 8001 passes the tool and is turned down by read_mobile_file as invalid_input. In a good page
// next_offset is the offset plus the characters returned: 3 + 5 gives 8, and 0 + 21 gives 21 at
// the end.
TEST_F(MobileFiles, FilesAreReadInPagesByName) {
    expect_answers({
        // The file name itself, without case; the default length reads it whole.
        {"read_mobile_case_file", Json{{"case_query", "测试"}, {"file_query", "借条.JPG"}, {"source", "material"}},
         R"({"content":"借条\n今借到张三人民币十万元\n出借人：张三","has_more":false,"next_offset":21,"offset":0,"page_number":null,)"
         R"("quality_state":"verified","source":"material","source_view_revision":1,"status":"read","title":"卷一/借条.jpg","total_chars":21})"},
        {"read_mobile_case_file",
         Json{{"case_query", "测试"}, {"file_query", "卷一/借条"}, {"source", "material"}, {"offset", 3}, {"length", 5}},
         R"({"content":"今借到张三","has_more":true,"next_offset":8,"offset":3,"page_number":null,"quality_state":"verified",)"
         R"("source":"material","source_view_revision":1,"status":"read","title":"卷一/借条.jpg","total_chars":21})"},
        {"read_mobile_case_file", Json{{"case_query", "测试"}, {"file_query", "卷一"}, {"source", "material"}},
         R"({"candidates":["卷一/借条.jpg","卷一/起诉状.pdf"],"count":2,"note":"仅查询本案已登记识别稿和已保存成果；找不到时先核对文件名，未识别的材料请回电脑完成识别。多份材料请选完整相对名称；成果完全同名时，请先在电脑重命名区分。","source":"material","status":"ambiguous"})"},
        {"read_mobile_case_file", Json{{"case_query", "测试"}, {"file_query", "判决书"}, {"source", "material"}},
         R"({"candidates":[],"count":0,"note":"仅查询本案已登记识别稿和已保存成果；找不到时先核对文件名，未识别的材料请回电脑完成识别。多份材料请选完整相对名称；成果完全同名时，请先在电脑重命名区分。","source":"material","status":"not_found"})"},
        {"read_mobile_case_file", Json{{"case_query", "测试"}, {"file_query", "../借条.jpg"}, {"source", "material"}},
         "error:remote_mobile_query_failed:invalid_input"},
        {"read_mobile_case_file", Json{{"case_query", "测试"}, {"file_query", "借条.jpg"}, {"source", "picture"}},
         "error:remote_mobile_query_failed:invalid_input"},
        {"read_mobile_case_file", Json{{"case_query", "测试"}, {"source", "material"}}, "error:缺 file_query"},
        {"read_mobile_case_file",
         Json{{"case_query", "测试"}, {"file_query", "借条.jpg"}, {"source", "material"}, {"offset", -1}}, "error:offset 必须是非负整数"},
        {"read_mobile_case_file",
         Json{{"case_query", "测试"}, {"file_query", "借条.jpg"}, {"source", "material"}, {"offset", 1.5}}, "error:offset 必须是非负整数"},
        {"read_mobile_case_file",
         Json{{"case_query", "测试"}, {"file_query", "借条.jpg"}, {"source", "material"}, {"length", "0"}}, "error:length 必须是非负整数"},
        {"read_mobile_case_file",
         Json{{"case_query", "测试"}, {"file_query", "借条.jpg"}, {"source", "material"}, {"length", 8001}}, "error:remote_mobile_query_failed:invalid_input"},
    });
}

// A name is matched without case over all letters, not only ASCII ones.
TEST_F(MobileFiles, AFileNameMatchesWithoutCaseBeyondAscii) {
    // Added after SetUp, yet the tools find it without being rebuilt, because materials are looked
    // up on each call.
    add_readable_view(paths.source_views_dir, files.path(), "卷二/Éloge.pdf", "赞辞", true);
    // The queries with a small é need É folded to é. ÉLOGE.PDF would match with ASCII folding
    // alone, as its É is the stored one, so it cannot stand in for the other two.
    for (const char* query : {"éloge.pdf", "ÉLOGE.PDF", "卷二/éloge"}) {
        // Only status and title matter here, so the answer is parsed and not compared as one text.
        const auto answer = core::parse_json(
            call("read_mobile_case_file", Json{{"case_query", "测试"}, {"file_query", query}, {"source", "material"}}));
        ASSERT_TRUE(answer) << query;
        EXPECT_EQ((*answer)["status"], "read") << query;
        EXPECT_EQ((*answer)["title"], "卷二/Éloge.pdf") << query;
    }
}

// "count" covers the materials alone: it stays 2 with two documents listed beside them. 代理词 reads
// the document of exactly that title, and 二稿 finds the one whose read fails, which reaches the
// phone as a bare "internal" without the cause.
TEST_F(MobileFiles, SavedDocumentsAreListedAndReadBesideTheMaterials) {
    expect_answers({
        {"list_mobile_case_materials", Json{{"case_query", "测试"}},
         R"({"count":2,"documents":[{"kind":"文稿","revision":3,"source":"document","title":"代理词"},)"
         R"({"kind":null,"revision":1,"source":"document","title":"代理词（二稿）"}],"materials":[)"
         R"({"material_ref":"rbr_*","quality_state":"verified","title":"借条.jpg"},)"
         R"({"material_ref":"rbr_*","quality_state":"verified","title":"起诉状.pdf"}]})"},
        {"read_mobile_case_file",
         Json{{"case_query", "测试"}, {"file_query", "代理词"}, {"source", "document"}, {"offset", 2}, {"length", 4}},
         R"({"content":"意见如下","has_more":true,"next_offset":6,"offset":2,"revision":3,"source":"document",)"
         R"("status":"read","title":"代理词","total_chars":13})"},
        {"read_mobile_case_file", Json{{"case_query", "测试"}, {"file_query", "二稿"}, {"source", "document"}},
         "error:remote_mobile_query_failed:internal"},
    });
    // A scope that may not read saved documents lists the materials alone.
    auto narrow = create_remote_scope_snapshot(
        database(), binding, SelectedScope{{case_id}, {}, {"navigation.read", "material.read"}});
    // Without the snapshot the next line would have no id to use, so the test stops here and
    // prints the reason.
    ASSERT_TRUE(narrow) << narrow.error().text();
    // Same binding, narrower snapshot. The list then has no "documents" member at all, while
    // asking for a document by name is a scope_violation.
    tools = build_mobile_navigation_tools(database(), {binding.id, binding.binding_revision, narrow->snapshot_id},
                                          ports("task-1"));
    expect_answers({
        {"list_mobile_case_materials", Json{{"case_query", "测试"}},
         R"({"count":2,"materials":[{"material_ref":"rbr_*","quality_state":"verified","title":"借条.jpg"},)"
         R"({"material_ref":"rbr_*","quality_state":"verified","title":"起诉状.pdf"}]})"},
        {"read_mobile_case_file", Json{{"case_query", "测试"}, {"file_query", "代理词"}, {"source", "document"}},
         "error:remote_mobile_query_failed:scope_violation"},
    });
}

// The same wish sent twice under one request must leave one row, and both answers must still say
// "queued".
TEST_F(MobileFiles, AFileIsQueuedOnceForTheLawyersOwnChat) {
    // The spaces around the name are trimmed before the key is made and the file is looked up.
    const Json loan{{"case_query", "测试案件"}, {"file_query", " 借条.jpg "}};
    const std::string queued = R"({"file":"卷一/借条.jpg","file_name":"借条.jpg","status":"queued"})";
    // Both calls must arrive at one key. It is hashed from the request id, the case reference and
    // the trimmed name, so this also depends on the case search giving the same reference each
    // time.
    expect_answers({{"send_mobile_case_file", loan, queued}, {"send_mobile_case_file", loan, queued}});
    EXPECT_EQ(count("SELECT count(*) FROM feishu_delivery_outbox WHERE delivery_kind = 'send_file'"), 1);
    auto conn = database().acquire();
    auto q = (*conn)->query("SELECT payload FROM feishu_delivery_outbox WHERE delivery_kind = 'send_file'");
    ASSERT_TRUE(q && *q->step());
    // The stored paths are resolved ones, and the temporary folder may lie behind a symbolic link,
    // so the expected root is made canonical too.
    const auto root = std::filesystem::canonical(files.path() / "case");
    // Compared as JSON values, so the member order of the stored payload does not matter. The
    // receiver is the binding's own user in a one-to-one chat; nothing in the tool's arguments can
    // name another.
    EXPECT_EQ(*core::parse_json(q->column_text(0)), (Json{{"operation", "send_file"},
                                                          {"chat_type", "p2p"},
                                                          {"receive_id", "ou_lawyer"},
                                                          {"file_name", "借条.jpg"},
                                                          {"file_path", (root / "卷一" / "借条.jpg").string()},
                                                          {"root_path", root.string()}}));
    // Another request of the lawyer's sends the file again.
    tools = build_mobile_navigation_tools(database(), authority(), ports("task-2"));
    expect_answers({{"send_mobile_case_file", loan, queued}});
    EXPECT_EQ(count("SELECT count(*) FROM feishu_delivery_outbox WHERE delivery_kind = 'send_file'"), 2);
}

// Covers each way a send ends without a row; the count at the end holds for the whole test, so a
// single stray row fails it.
TEST_F(MobileFiles, FilesThatMayNotLeaveAreRefused) {
    // One byte above the limit: 30 * 1024 * 1024 is 31457280, and the file becomes 31457281 bytes
    // long.
    std::filesystem::resize_file(files.path() / "case" / "卷一" / "起诉状.pdf", kMaxSentFileBytes + 1);
    expect_answers({
        {"send_mobile_case_file", Json{{"case_query", "测试"}, {"file_query", "起诉状.pdf"}},
         R"({"file":"卷一/起诉状.pdf","max_mb":30,"status":"too_large"})"},
        {"send_mobile_case_file", Json{{"case_query", "测试"}, {"file_query", "卷一"}},
         R"({"candidates":["卷一/借条.jpg","卷一/起诉状.pdf"],"message":"匹配到多个文件，请让用户从候选相对路径中指定一个","status":"ambiguous"})"},
        {"send_mobile_case_file", Json{{"case_query", "测试"}, {"file_query", "判决书"}},
         R"({"message":"没有找到名称匹配的案件文件","status":"not_found"})"},
        {"send_mobile_case_file", Json{{"case_query", "离婚"}, {"file_query", "借条.jpg"}}, "error:case_not_found_or_ambiguous"},
        {"send_mobile_case_file", Json{{"case_query", "测试"}, {"file_query", "C:\\借条.jpg"}},
         "error:remote_mobile_query_failed:invalid_input"},
        {"send_mobile_case_file", Json{{"case_query", "测试"}, {"file_query", std::string(121, 'a')}},
         "error:file_query 必须为 1 至 120 字"},
    });
    // The app may not upload files: nothing can be sent until it may.
    auto ports_now = ports("task-2");
    // Set on a copy of the ports, which is why the tools are built again. The answer still names
    // the file, so the lookup comes before this refusal.
    ports_now.upload_permission_missing = std::make_shared<const std::atomic<bool>>(true);
    tools = build_mobile_navigation_tools(database(), authority(), ports_now);
    expect_answers({{"send_mobile_case_file", Json{{"case_query", "测试"}, {"file_query", "借条.jpg"}},
                     R"({"file":"卷一/借条.jpg","message":"飞书应用还没有开通 im:resource（上传文件）权限，暂时发不了文件。)"
                     R"(请到飞书开放平台给该应用补上 im:resource 权限并发布版本后重试；文件内容仍可读取。",)"
                     R"("reason":"feishu_scope_im_resource_missing","status":"unavailable"})"}});
    // The tools are not rebuilt, so the refusal that follows shows that the grant is checked at
    // call time. The upload flag is still set as well, which shows that the missing grant is
    // reported first.
    ASSERT_TRUE(revoke_write_grants(database(), binding));
    expect_answers({{"send_mobile_case_file", Json{{"case_query", "测试"}, {"file_query", "借条.jpg"}},
                     "error:remote_mobile_query_failed:scope_violation"}});
    EXPECT_EQ(count("SELECT count(*) FROM feishu_delivery_outbox WHERE delivery_kind = 'send_file'"), 0);
}

}  // namespace
}  // namespace qm::feishu_bot
