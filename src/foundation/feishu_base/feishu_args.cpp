/*
 * Turns descriptions of queries and operations into argument lists for lark-cli, and judges
 * whether a write stays within confirmed tables. Nothing here runs the tool: the builders return
 * the arguments and the scope checks return a bool. The two are separate, so build_operation_args
 * does not consult the checks and a caller has to do so before running a write. Record reads ask
 * for ndjson in an output file, while commands ended by closing_json act as the user and answer in
 * JSON.
 */
#include "foundation/feishu_base/feishu_args.h"

#include "foundation/feishu_base/standard_template.h"

#include "foundation/feishu_base/feishu_links.h"
#include "foundation/core/json.h"

namespace qm::feishu_base {

namespace {

// Each string becomes one argument, so a value with spaces stays whole without quoting.
void add(CliArgs& a, std::initializer_list<std::string> more) {
    for (const auto& s : more) a.push_back(s);
}

// Not used for record reads, which set their own ndjson format and would otherwise carry --format
// twice.
void closing_json(CliArgs& a) { add(a, {"--as", "user", "--format", "json"}); }

// Repeats the flag for each id. An empty list adds nothing, so no choice of fields is sent.
void add_field_ids(CliArgs& a, const std::vector<std::string>& ids) {
    for (const auto& id : ids) add(a, {"--field-id", id});
}

// The compact JSON of the project table's fields of a new project Base.

}  // namespace

// A leading dash could be taken for an option, so "-a.pdf" becomes "./-a.pdf", which names the
// same file. Other paths, and an empty one, pass unchanged.
std::string guard_file_argument(const std::string& path) {
    if (path.empty()) return {};
    if (path.front() == '-') return "./" + path;
    return path;
}

// Each kind reads just the fields its command needs and ignores the rest of q. There is no default
// case, so a kind without a branch would give an empty list.
CliArgs build_query_args(const FeishuQuery& q) {
    using K = FeishuQuery::Kind;
    CliArgs a;
    switch (q.kind) {
        case K::AuthStatusVerified: add(a, {"auth", "status", "--json", "--verify"}); break;
        case K::AuthStatus: add(a, {"auth", "status", "--json"}); break;
        case K::CurrentUser:
            // The filter cuts the reply down to its state, the identity used and the open id;
            // other profile fields are not passed on.
            add(a, {"api", "GET", "/open-apis/authen/v1/user_info", "--as", "user", "--format", "json", "--jq",
                    "{ok:.ok,dry_run:.dry_run,identity:.identity,data:{open_id:.data.open_id}}"});
            break;
        case K::SearchContacts:
            add(a, {"contact", "+search-user"});
            // Text and ids are independent: either, both or neither may be sent.
            if (q.query) add(a, {"--query", *q.query});
            if (q.user_ids) add(a, {"--user-ids", *q.user_ids});
            closing_json(a);
            break;
        case K::ListBaseMembers:
            add(a, {"drive", "+member-list", "--token", q.base_token, "--type", "bitable", "--fields", "name,type"});
            closing_json(a);
            break;
        case K::ResolveLink:
            add(a, {"base", "+url-resolve", "--url", q.link});
            closing_json(a);
            break;
        case K::ListTables:
            add(a, {"base", "+table-list", "--base-token", q.base_token});
            closing_json(a);
            break;
        case K::ListFields:
            add(a, {"base", "+field-list", "--base-token", q.base_token, "--table-id", q.table_id});
            closing_json(a);
            break;
        case K::ReadRecordPage:
            // A record id turns the page read into a read of that one record, and offset is then
            // ignored.
            if (q.record_id) {
                add(a, {"base", "+record-get", "--base-token", q.base_token, "--table-id", q.table_id, "--record-id",
                        *q.record_id});
                add_field_ids(a, q.field_ids);
                add(a, {"--format", "ndjson", "--output", q.output, "--as", "user"});
                break;
            }
            // Asks for at most 2000 records from offset on, so the page after offset 0 starts at
            // 2000.
            add(a, {"base", "+record-list", "--base-token", q.base_token, "--table-id", q.table_id, "--offset",
                    std::to_string(q.offset), "--limit", "2000", "--format", "ndjson", "--output", q.output});
            add_field_ids(a, q.field_ids);
            add(a, {"--as", "user"});
            break;
    }
    return a;
}

// Names the Base a query is about, or nullopt for kinds that concern none. For ResolveLink the
// token is drawn from the link, since that kind does not send base_token.
std::optional<std::string> query_base_token(const FeishuQuery& q) {
    using K = FeishuQuery::Kind;
    switch (q.kind) {
        case K::ListBaseMembers:
        case K::ListTables:
        case K::ListFields:
        case K::ReadRecordPage: return q.base_token;
        case K::ResolveLink: return base_token_from_canonical_link(q.link);
        default: return std::nullopt;
    }
}

// As with queries, the kind decides which fields of o count. The meaning of flag also changes with
// the kind: update or create for WriteRecords, edit or view for the member kinds.
CliArgs build_operation_args(const FeishuOperation& o) {
    using K = FeishuOperation::Kind;
    CliArgs a;
    const std::string& T = o.base_token;
    const std::string& TB = o.table_id;
    switch (o.kind) {
        case K::CreateBase:
            // The project table and its fields are made in the same call as the Base, so no
            // separate table creation is needed for it.
            add(a, {"base", "+base-create", "--name", o.name, "--time-zone", "Asia/Shanghai", "--table-name", "项目表",
                    "--fields", project_fields_json()});
            closing_json(a);
            break;
        case K::CreateField:
            add(a, {"base", "+field-create", "--base-token", T, "--table-id", TB, "--json", o.json});
            closing_json(a);
            break;
        case K::WriteRecords:
            add(a, {"base", o.flag ? "+record-batch-update" : "+record-batch-create", "--base-token", T,
                    "--table-id", TB, "--json", o.json});
            closing_json(a);
            break;
        case K::AddMemberByEmail:
        case K::AddMemberByOpenId:
            // Both kinds share the command and differ in how member is read, as an e-mail address
            // or as an open id.
            add(a, {"drive", "+member-add", "--token", T, "--type", "bitable", "--member-type",
                    o.kind == K::AddMemberByEmail ? "email" : "openid", "--member-id", o.member, "--perm",
                    o.flag ? "edit" : "view", "--yes"});
            closing_json(a);
            break;
        case K::FindRecords: {
            // Built as JSON and not pasted as text, so quotes in the field name or value are
            // escaped. The result has the form {"conditions":[[field,"==",value]],"logic":"and"}.
            const core::Json filter = {{"conditions", core::Json::array({core::Json::array(
                                                          {o.condition_field, "==", o.condition_value})})},
                                       {"logic", "and"}};
            add(a, {"base", "+record-list", "--base-token", T, "--table-id", TB, "--offset", std::to_string(o.offset),
                    "--limit", "2000", "--filter-json", filter.dump(), "--format", "ndjson", "--output", o.output});
            add_field_ids(a, o.field_ids);
            add(a, {"--as", "user"});
            break;
        }
        case K::ListWorkflows:
            add(a, {"base", "+workflow-list", "--base-token", T});
            closing_json(a);
            break;
        case K::ReadRecords:
            // With a record id the command fetches that record, and offset and filter_json are
            // left out; without one it lists up to 2000 records.
            add(a, {"base", o.record_id ? "+record-get" : "+record-list", "--base-token", T, "--table-id", TB});
            if (o.record_id) {
                add(a, {"--record-id", *o.record_id});
            } else {
                add(a, {"--offset", std::to_string(o.offset), "--limit", "2000"});
                if (o.filter_json) add(a, {"--filter-json", *o.filter_json});
            }
            add_field_ids(a, o.field_ids);
            add(a, {"--format", "ndjson", "--output", o.output, "--as", "user"});
            break;
        // These kinds give the same command but are kept apart for the scope checks:
        // operation_in_confirmed_tables can allow CreateRecords, while CreateCreditorRecords is
        // matched by is_creditor_write_to.
        case K::CreateRecords:
        case K::CreateBoundRecords:
        case K::CreateCreditorRecords:
            add(a, {"base", "+record-batch-create", "--base-token", T, "--table-id", TB, "--json", o.json});
            closing_json(a);
            break;
        // One command again, with different scopes: UpdateRecords may touch the collab table,
        // UpdateCollabRecords the submissions table as well.
        case K::UpdateCreditorRecords:
        case K::UpdateRecords:
        case K::UpdateCollabRecords:
            add(a, {"base", "+record-batch-update", "--base-token", T, "--table-id", TB, "--json", o.json});
            closing_json(a);
            break;
        case K::CreateTable:
            add(a, {"base", "+table-create", "--base-token", T, "--name", o.name, "--fields", o.fields_json});
            closing_json(a);
            break;
        case K::ConfigureReviewView: {
            // kVerbs and kJson are paired by index: 0 creates the view, 1 sets its filter, 2 its
            // visible fields, 3 its sorting. A change to one array needs the same change in the
            // other.
            static const char* kVerbs[] = {"+view-create", "+view-set-filter", "+view-set-visible-fields",
                                           "+view-set-sort"};
            static const char* kJson[] = {
                R"({"name":"待审查","type":"grid"})",
                R"({"conditions":[["审查结果","empty"],["核验状态","intersects",["完整"]]],"logic":"and"})",
                R"({"visible_fields":["办理说明","所属任务","本次申报状态","本次成果文件","实际提交人","确认时间","审查结果","审查意见"]})",
                R"({"sort_config":[{"desc":true,"field":"确认时间"}]})"};
            // Keeps the index inside the four entries; a step of 7, say, repeats step 3.
            const unsigned step = o.view_step > 3 ? 3 : o.view_step;
            add(a, {"base", kVerbs[step], "--base-token", T, "--table-id", TB});
            // Step 0 creates the view, so the later steps must name it. The name has to match the
            // one in the first kJson entry.
            if (step != 0) add(a, {"--view-id", "待审查"});
            add(a, {"--json", kJson[step]});
            closing_json(a);
            break;
        }
        case K::UploadAttachment:
            // A missing record_id is sent as an empty argument, so the next flag is not taken for
            // its value. The local path is guarded because a file name may begin with a dash.
            add(a, {"base", "+record-upload-attachment", "--base-token", T, "--table-id", TB, "--record-id",
                    o.record_id.value_or(""), "--field-id", o.field_id, "--file", guard_file_argument(o.local_path)});
            closing_json(a);
            break;
        case K::DownloadAttachment:
            add(a, {"base", "+record-download-attachment", "--base-token", T, "--table-id", TB, "--record-id",
                    o.record_id.value_or(""), "--file-token", o.file_token, "--output", o.output});
            closing_json(a);
            break;
    }
    return a;
}

// Answers whether a write falls within the confirmed Base and tables. It works from the kind and
// ids in o, not from the built arguments.
bool operation_in_confirmed_tables(const ConfirmedTables& scope, const FeishuOperation& o) {
    using K = FeishuOperation::Kind;
    // A new Base has no token to compare and is refused outright; other kinds must name the
    // confirmed Base before their table is looked at.
    if (o.kind == K::CreateBase || o.base_token != scope.base_token) return false;
    // A table id that is not set matches nothing, not even an empty o.table_id.
    const auto is = [&](const std::optional<std::string>& id) { return id && *id == o.table_id; };
    switch (o.kind) {
        case K::CreateRecords:
            return is(scope.project_table_id) || is(scope.collab_table_id) || is(scope.submissions_table_id);
        case K::UpdateRecords: return is(scope.collab_table_id);
        case K::UpdateCollabRecords:
        case K::UploadAttachment: return is(scope.collab_table_id) || is(scope.submissions_table_id);
        // A table still to be created has no id, so it is matched by its name against the two
        // permitted ones.
        case K::CreateTable:
            return o.name == scope.creatable_table_names[0] || o.name == scope.creatable_table_names[1];
        // Kinds not listed are refused, reads included. A new kind is therefore refused until it
        // gets a case here.
        default: return false;
    }
}

// The counterpart for creditor writes, which the check above refuses: kind, Base and table must
// all match.
bool is_creditor_write_to(const FeishuOperation& o, std::string_view base_token, std::string_view table_id) {
    using K = FeishuOperation::Kind;
    return (o.kind == K::CreateCreditorRecords || o.kind == K::UpdateCreditorRecords) && o.base_token == base_token &&
           o.table_id == table_id;
}

// The first of the two identity probes. It runs as the user and keeps the open id, name and tenant
// key.
CliArgs user_info_probe_args() {
    return {"api",    "GET",  "/open-apis/authen/v1/user_info", "--as", "user", "--format", "json", "--jq",
            "{ok:.ok,identity:.identity,data:{name:.data.name,tenant_key:.data.tenant_key,open_id:.data.open_id}}"};
}

// The second identity probe. It runs as the bot, and its filter keeps the tenant key too, the
// field both replies share.
CliArgs tenant_query_probe_args() {
    return {"api",    "GET",  "/open-apis/tenant/v2/tenant/query", "--as", "bot", "--format", "json", "--jq",
            "{ok:.ok,identity:.identity,data:{tenant:{name:.data.tenant.name,tenant_key:.data.tenant.tenant_key}}}"};
}

// Lists up to 200 entries a page. A flag is added just for a token that is given, so the first
// page is asked for without --page-token.
CliArgs drive_files_list_args(const std::optional<std::string>& folder_token,
                              const std::optional<std::string>& page_token) {
    CliArgs a = {"drive", "files", "list", "--as", "user", "--page-size", "200"};
    if (folder_token) add(a, {"--folder-token", *folder_token});
    if (page_token) add(a, {"--page-token", *page_token});
    return a;
}

// Deletes the whole Base and already carries --yes, so the decision must be made before these
// arguments are run.
CliArgs delete_base_args(const std::string& base_token) {
    return {"drive", "+delete", "--file-token", base_token, "--type", "bitable", "--as", "user", "--yes"};
}

}  // namespace qm::feishu_base
