/*
 * Pins the exact argument vectors that the builders return, together with the pure checks that
 * work on the same query and operation structs. Most cases pair a filled struct with its expected
 * vector and compare the two as a whole, so a moved, missing or extra argument fails. CreateBase
 * is taken apart instead, because one of its arguments is a longer JSON text. The later tests
 * cover which tables an operation may touch, and how a context is bound to another principal. No
 * tool is started here.
 */
#include "foundation/feishu_base/feishu_args.h"

#include <gtest/gtest.h>

#include "foundation/feishu_base/feishu_runner.h"

namespace qm::feishu_base {
namespace {

using K = FeishuOperation::Kind;
using Q = FeishuQuery::Kind;

// Fills the Base token, table id and JSON whatever the kind, so a builder that emitted a field its
// kind doesn't use would show up. ListWorkflows, for one, must yield only "--base-token T" before
// the tail, with no "TB" or "J".
FeishuOperation op(K kind) {
    FeishuOperation o;
    o.kind = kind;
    o.base_token = "T";
    o.table_id = "TB";
    o.json = "J";
    return o;
}

// The first vector is taken by value, so a named one can be extended without changing the caller's
// copy.
CliArgs joined(CliArgs a, const CliArgs& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The tail that most vectors end with. Record listings state "--format ndjson" themselves and so
// end with "--as user" alone; a second format would contradict the first.
const CliArgs kJson = {"--as", "user", "--format", "json"};

TEST(FeishuArgs, EveryOperationKindBuildsItsVector) {
    std::vector<std::pair<FeishuOperation, CliArgs>> cases;
    // Both arguments are stored as values, so an operation can be copied or changed after it is
    // added without altering the case already recorded.
    auto add = [&](FeishuOperation o, CliArgs want) { cases.emplace_back(std::move(o), std::move(want)); };
    add(op(K::CreateField), joined({"base", "+field-create", "--base-token", "T", "--table-id", "TB", "--json", "J"}, kJson));
    // The flag picks only the subcommand: false gives "+record-batch-create", true
    // "+record-batch-update". The remaining arguments are the same.
    for (bool update : {false, true}) {
        FeishuOperation o = op(K::WriteRecords);
        o.flag = update;
        add(o, joined({"base", update ? "+record-batch-update" : "+record-batch-create", "--base-token", "T",
                       "--table-id", "TB", "--json", "J"},
                      kJson));
    }
    // Membership commands name the Base with "--token" and "--type bitable", not "--base-token".
    // The flag is still false here, which must give "--perm view"; the open_id case below sets it
    // and expects "edit".
    FeishuOperation email = op(K::AddMemberByEmail);
    email.member = "a@b.cn";
    add(email, joined({"drive", "+member-add", "--token", "T", "--type", "bitable", "--member-type", "email",
                       "--member-id", "a@b.cn", "--perm", "view", "--yes"},
                      kJson));
    FeishuOperation openid = op(K::AddMemberByOpenId);
    openid.member = "ou_1";
    openid.flag = true;
    add(openid, joined({"drive", "+member-add", "--token", "T", "--type", "bitable", "--member-type", "openid",
                        "--member-id", "ou_1", "--perm", "edit", "--yes"},
                       kJson));
    // The value contains double quotes, which have to arrive escaped inside the filter JSON;
    // pasted in raw they would end the string early and break the filter. The untouched offset is
    // still written out, as "--offset 0".
    FeishuOperation find = op(K::FindRecords);
    find.condition_field = "卷宗台 ID";
    find.condition_value = "quillmark-\"x\"";
    find.output = "marker.ndjson";
    // Each field id gets its own "--field-id" pair. Here the pairs follow "--output", while
    // ReadRecords puts them before "--format"; the comparison holds each kind to its own order.
    find.field_ids = {"f1", "f2"};
    add(find, {"base", "+record-list", "--base-token", "T", "--table-id", "TB", "--offset", "0", "--limit", "2000",
               "--filter-json", R"({"conditions":[["卷宗台 ID","==","quillmark-\"x\""]],"logic":"and"})", "--format",
               "ndjson", "--output", "marker.ndjson", "--field-id", "f1", "--field-id", "f2", "--as", "user"});
    add(op(K::ListWorkflows), joined({"base", "+workflow-list", "--base-token", "T"}, kJson));
    // With 2000 records to a page, offset 4000 is the start of the third page. Without a filter or
    // field ids, neither option may appear.
    FeishuOperation list = op(K::ReadRecords);
    list.offset = 4000;
    list.output = "r.ndjson";
    add(list, {"base", "+record-list", "--base-token", "T", "--table-id", "TB", "--offset", "4000", "--limit", "2000",
               "--format", "ndjson", "--output", "r.ndjson", "--as", "user"});
    // Copied from the plain listing, so offset and output stay the same and only the two optional
    // parts are added, between "--limit" and "--format".
    FeishuOperation filtered = list;
    filtered.filter_json = "{}";
    filtered.field_ids = {"f"};
    add(filtered, {"base", "+record-list", "--base-token", "T", "--table-id", "TB", "--offset", "4000", "--limit",
                   "2000", "--filter-json", "{}", "--field-id", "f", "--format", "ndjson", "--output", "r.ndjson",
                   "--as", "user"});
    // These three kinds share one vector, so the arguments can't tell them apart. The kind still
    // matters to the scope checks, which accept CreateRecords where they refuse
    // CreateBoundRecords.
    for (K k : {K::CreateRecords, K::CreateBoundRecords, K::CreateCreditorRecords})
        add(op(k), joined({"base", "+record-batch-create", "--base-token", "T", "--table-id", "TB", "--json", "J"}, kJson));
    for (K k : {K::UpdateCreditorRecords, K::UpdateRecords, K::UpdateCollabRecords})
        add(op(k), joined({"base", "+record-batch-update", "--base-token", "T", "--table-id", "TB", "--json", "J"}, kJson));
    // A new table is described by name and field definitions; the preset table id and JSON must
    // stay out.
    FeishuOperation table = op(K::CreateTable);
    table.name = "协作数据";
    table.fields_json = "[]";
    add(table, joined({"base", "+table-create", "--base-token", "T", "--name", "协作数据", "--fields", "[]"}, kJson));
    // The index in this array is the view_step: create the view, then set its filter, its visible
    // fields and its sort order.
    const std::pair<const char*, const char*> steps[] = {
        {"+view-create", R"({"name":"待审查","type":"grid"})"},
        {"+view-set-filter", R"({"conditions":[["审查结果","empty"],["核验状态","intersects",["完整"]]],"logic":"and"})"},
        {"+view-set-visible-fields",
         R"({"visible_fields":["办理说明","所属任务","本次申报状态","本次成果文件","实际提交人","确认时间","审查结果","审查意见"]})"},
        {"+view-set-sort", R"({"sort_config":[{"desc":true,"field":"确认时间"}]})"},
    };
    for (std::uint8_t step = 0; step < 4; ++step) {
        FeishuOperation view = op(K::ConfigureReviewView);
        view.view_step = step;
        CliArgs want = {"base", steps[step].first, "--base-token", "T", "--table-id", "TB"};
        // Step 0 creates the view and so has no view to point at. The later steps address it by
        // name, which must match the "name" in step 0's JSON.
        if (step != 0) want = joined(want, {"--view-id", "待审查"});
        add(view, joined(joined(want, {"--json", steps[step].second}), kJson));
    }
    FeishuOperation upload = op(K::UploadAttachment);
    upload.record_id = "rec";
    upload.field_id = "fld";
    upload.local_path = "C:\\x.pdf";
    add(upload, joined({"base", "+record-upload-attachment", "--base-token", "T", "--table-id", "TB", "--record-id",
                        "rec", "--field-id", "fld", "--file", "C:\\x.pdf"},
                       kJson));
    FeishuOperation download = op(K::DownloadAttachment);
    download.record_id = "rec";
    download.file_token = "box";
    download.output = "readback.bin";
    // The limit isn't an argument; a nonzero value makes sure that 99 would be noticed if it
    // reached the vector.
    download.size_limit = 99;
    add(download, joined({"base", "+record-download-attachment", "--base-token", "T", "--table-id", "TB",
                          "--record-id", "rec", "--file-token", "box", "--output", "readback.bin"},
                         kJson));
    for (const auto& [o, want] : cases) EXPECT_EQ(build_operation_args(o), want) << static_cast<int>(o.kind);

    // fields_json is left empty, yet the vector must still carry the twelve fields of the project
    // table.
    FeishuOperation create = op(K::CreateBase);
    create.name = "甲公司破产案";
    const CliArgs base = build_operation_args(create);
    // Eight leading arguments, two for "--fields" and its JSON, and the four of kJson make 14. The
    // assertion stops the test before the indexing below could run past the end.
    ASSERT_EQ(base.size(), 14u);
    EXPECT_EQ(CliArgs(base.begin(), base.begin() + 8), (CliArgs{"base", "+base-create", "--name", "甲公司破产案",
                                                               "--time-zone", "Asia/Shanghai", "--table-name", "项目表"}));
    EXPECT_EQ(base[8], "--fields");
    const Json fields = Json::parse(base[9]);
    ASSERT_EQ(fields.size(), 12u);
    EXPECT_EQ(fields[0]["name"], "项目名称");
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(fields[10].dump(), R"({"name":"项目说明","type":"text"})");
    EXPECT_EQ(fields[2].dump(), R"({"name":"项目负责人","type":"user","multiple":true})");
    EXPECT_EQ(fields[11].dump(), R"({"name":"卷宗台 ID","type":"text"})");
    EXPECT_EQ(CliArgs(base.begin() + 10, base.end()), kJson);
}

// Query vectors are checked the same way as operations, with a Base token and table id preset even
// for kinds that ignore them.
TEST(FeishuArgs, QueriesAndTheOtherInvocationsBuildTheirVectors) {
    auto q = [](Q kind) {
        FeishuQuery x = FeishuQuery::of(kind);
        x.base_token = "T";
        x.table_id = "TB";
        return x;
    };
    // The builder passes on whichever of the two texts are present, both or neither. The rule that
    // exactly one may be given is kept by search_feishu_contacts, not here.
    FeishuQuery both = q(Q::SearchContacts);
    both.query = "李";
    both.user_ids = "ou_1,ou_2";
    FeishuQuery link = q(Q::ResolveLink);
    link.link = "https://x.feishu.cn/wiki/w";
    const std::pair<FeishuQuery, CliArgs> cases[] = {
        {q(Q::AuthStatusVerified), {"auth", "status", "--json", "--verify"}},
        {q(Q::AuthStatus), {"auth", "status", "--json"}},
        {q(Q::CurrentUser),
         {"api", "GET", "/open-apis/authen/v1/user_info", "--as", "user", "--format", "json", "--jq",
          "{ok:.ok,dry_run:.dry_run,identity:.identity,data:{open_id:.data.open_id}}"}},
        {q(Q::SearchContacts), joined({"contact", "+search-user"}, kJson)},
        {both, joined({"contact", "+search-user", "--query", "李", "--user-ids", "ou_1,ou_2"}, kJson)},
        {q(Q::ListBaseMembers),
         joined({"drive", "+member-list", "--token", "T", "--type", "bitable", "--fields", "name,type"}, kJson)},
        {link, joined({"base", "+url-resolve", "--url", "https://x.feishu.cn/wiki/w"}, kJson)},
        {q(Q::ListTables), joined({"base", "+table-list", "--base-token", "T"}, kJson)},
        {q(Q::ListFields), joined({"base", "+field-list", "--base-token", "T", "--table-id", "TB"}, kJson)},
    };
    for (const auto& [query, want] : cases) EXPECT_EQ(build_query_args(query), want) << static_cast<int>(query.kind);

    // Calls the same endpoint as CurrentUser with a different filter: this one keeps the name and
    // tenant_key, while CurrentUser keeps dry_run and the open_id only.
    EXPECT_EQ(user_info_probe_args(),
              (CliArgs{"api", "GET", "/open-apis/authen/v1/user_info", "--as", "user", "--format", "json", "--jq",
                       "{ok:.ok,identity:.identity,data:{name:.data.name,tenant_key:.data.tenant_key,open_id:.data.open_id}}"}));
    EXPECT_EQ(tenant_query_probe_args(),
              (CliArgs{"api", "GET", "/open-apis/tenant/v2/tenant/query", "--as", "bot", "--format", "json", "--jq",
                       "{ok:.ok,identity:.identity,data:{tenant:{name:.data.tenant.name,tenant_key:.data.tenant.tenant_key}}}"}));
    // An absent folder or page token leaves out its option altogether, rather than passing an
    // empty value.
    EXPECT_EQ(drive_files_list_args(std::nullopt, std::nullopt),
              (CliArgs{"drive", "files", "list", "--as", "user", "--page-size", "200"}));
    EXPECT_EQ(drive_files_list_args("fld", "pg"), (CliArgs{"drive", "files", "list", "--as", "user", "--page-size",
                                                           "200", "--folder-token", "fld", "--page-token", "pg"}));
    EXPECT_EQ(delete_base_args("T"),
              (CliArgs{"drive", "+delete", "--file-token", "T", "--type", "bitable", "--as", "user", "--yes"}));

    // The Base a query touches, for the deletion guard.
    EXPECT_EQ(query_base_token(q(Q::ReadRecordPage)), "T");
    EXPECT_EQ(query_base_token(q(Q::ListBaseMembers)), "T");
    // The preset token "T" is ignored because a contact search touches no Base; the answer depends
    // on the kind, not on whether base_token is filled.
    EXPECT_EQ(query_base_token(q(Q::SearchContacts)), std::nullopt);
    // For a link the token comes from the address itself: "/base/bse1" gives "bse1", although
    // base_token still holds "T".
    link.link = "https://x.feishu.cn/base/bse1";
    EXPECT_EQ(query_base_token(link), "bse1");
    // Only a leading "-" is rewritten, since the tool could take such a path for an option. Empty
    // text and a path starting with backslashes come back unchanged.
    EXPECT_EQ(guard_file_argument(""), "");
    EXPECT_EQ(guard_file_argument("\\share\\a"), "\\share\\a");
    EXPECT_EQ(guard_file_argument("--all"), "./--all");
}

// A matching Base is necessary but not sufficient: the kind decides which of the named tables
// count, and CreateTable is matched by name because it has no table id yet.
TEST(FeishuArgs, ConfirmedTablesAndCreditorWrites) {
    // The submissions table id is omitted and is therefore nullopt.
    const ConfirmedTables scope{"T", {"提交记录", "协作数据"}, "tblProject", "tblCollab"};
    auto with = [](K kind, std::string base, std::string table, std::string name = {}) {
        FeishuOperation o = op(kind);
        o.base_token = std::move(base);
        o.table_id = std::move(table);
        o.name = std::move(name);
        return o;
    };
    // Records may be created in both data tables, but updates and attachments are accepted in the
    // collaboration table alone. CreateBase, CreateBoundRecords and WriteRecords are refused even
    // when Base and table match.
    const std::pair<FeishuOperation, bool> cases[] = {
        {with(K::CreateBase, "T", "tblProject"), false},
        {with(K::CreateRecords, "T", "tblProject"), true},
        {with(K::CreateRecords, "T", "tblCollab"), true},
        {with(K::CreateRecords, "U", "tblProject"), false},
        {with(K::CreateRecords, "T", "tblOther"), false},
        {with(K::UpdateRecords, "T", "tblCollab"), true},
        {with(K::UpdateRecords, "T", "tblProject"), false},
        {with(K::UpdateCollabRecords, "T", "tblCollab"), true},
        {with(K::UploadAttachment, "T", "tblCollab"), true},
        {with(K::UploadAttachment, "T", "tblProject"), false},
        {with(K::CreateTable, "T", "", "协作数据"), true},
        {with(K::CreateTable, "T", "", "提交记录"), true},
        {with(K::CreateTable, "T", "", "别的表"), false},
        {with(K::CreateTable, "U", "", "协作数据"), false},
        {with(K::CreateBoundRecords, "T", "tblProject"), false},
        {with(K::WriteRecords, "T", "tblCollab"), false},
    };
    for (const auto& [o, want] : cases)
        EXPECT_EQ(operation_in_confirmed_tables(scope, o), want) << static_cast<int>(o.kind) << " " << o.table_id;
    // A bound collaboration also names its submissions table: records are
    // created, updated and given attachments there, never plainly updated.
    const ConfirmedTables with_submissions{"T", {"", ""}, "tblProject", "tblCollab", "tblSub"};
    const std::pair<FeishuOperation, bool> submissions[] = {
        {with(K::CreateRecords, "T", "tblSub"), true},
        {with(K::UpdateCollabRecords, "T", "tblSub"), true},
        {with(K::UploadAttachment, "T", "tblSub"), true},
        {with(K::UpdateRecords, "T", "tblSub"), false},
        {with(K::UploadAttachment, "U", "tblSub"), false},
    };
    for (const auto& [o, want] : submissions)
        EXPECT_EQ(operation_in_confirmed_tables(with_submissions, o), want) << static_cast<int>(o.kind) << " " << o.table_id;
    // An absent table id must not match an empty one. Treating nullopt as "" would let this
    // operation through.
    const ConfirmedTables bare{"T", {"", ""}, std::nullopt, std::nullopt};
    EXPECT_FALSE(operation_in_confirmed_tables(bare, with(K::CreateRecords, "T", "")));

    // Kind, Base and table must all match, and ids are case-sensitive: "tblC" is not "tblc".
    // CreateRecords is refused although it builds the same vector as CreateCreditorRecords.
    EXPECT_TRUE(is_creditor_write_to(with(K::CreateCreditorRecords, "T", "tblC"), "T", "tblC"));
    EXPECT_TRUE(is_creditor_write_to(with(K::UpdateCreditorRecords, "T", "tblC"), "T", "tblC"));
    EXPECT_FALSE(is_creditor_write_to(with(K::UpdateCreditorRecords, "T", "tblC"), "T", "tblc"));
    EXPECT_FALSE(is_creditor_write_to(with(K::UpdateCreditorRecords, "T", "tblC"), "U", "tblC"));
    EXPECT_FALSE(is_creditor_write_to(with(K::CreateRecords, "T", "tblC"), "T", "tblC"));

    // Binding returns a new context with the principal replaced and the other settings carried
    // over. The context passed in keeps "ou_old", so its other users are unaffected.
    FeishuCliContext context{.tool_path = "/opt/lark-cli", .second = std::chrono::milliseconds(7)};
    context.principal = FeishuPrincipal{"fp-old", "ou_old", "旧"};
    const FeishuCliContext bound = with_feishu_scope(context, {"fp", "ou_1", "张三"});
    ASSERT_TRUE(bound.principal);
    EXPECT_EQ(bound.principal->open_id, "ou_1");
    EXPECT_EQ(bound.tool_path, "/opt/lark-cli");
    EXPECT_EQ(bound.second, std::chrono::milliseconds(7));
    EXPECT_EQ(context.principal->open_id, "ou_old");
}

}  // namespace
}  // namespace qm::feishu_base
