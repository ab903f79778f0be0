#include "case/material_access/workbench_access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "foundation/commands/command_table.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "case/material_access/material_access_test_support.h"
#include "case/materials/file_identity.h"

namespace qm::material_access {
namespace {

namespace fs = std::filesystem;
using core::Json;
using qm::testing::write_file;

constexpr const char* kRevealOpen[] = {"workbench_reveal_material_original_v5", "workbench_open_material_original_v5"};

// An aggregate that the tests fill by position, for example {"稿", "court_delivery"}, so the order
// of the fields matters. An empty {} means no derived text and a user-selected origin.
struct AttachOptions {
    std::optional<std::string> derived;  // the derived text, none while recognition waits
    // The value "court_delivery" makes `attach` fill the managed columns and insert the row
    // unguarded.
    std::string origin = "user_selected";
    std::optional<fs::path> picked;  // the path the user picked, when not the file itself
    bool unguarded = false;          // a row the intake would not write
};

// The workbench's material commands as a page calls them: the desktop and
// the window surfaces stood in for, a case with real material files, and
// workspaces with attachments recorded as intake records them.
class WorkbenchAccessTest : public MaterialAccessTest {
protected:
    WorkbenchAccessTest() : table(&queue()) { register_material_access_commands(table); }
    // The queue is a function static: it exists before the table takes its address in the
    // constructor, and it outlives the fixtures, of which gtest builds a new one for each test.
    static commands::SyncCommandQueue& queue() {
        static commands::SyncCommandQueue q("qm-test-ipc");
        return q;
    }

    void SetUp() override {
        MaterialAccessTest::SetUp();
        // Resolved up front because the tests compare whole paths. If the temporary folder were
        // itself reached through a link, the paths built from it would differ from the canonical
        // ones in the rows.
        files = fs::canonical(outside.path());
        // The base fixture owns the database, so the shared pointer gets a deleter that does
        // nothing. The default one would delete an object it does not own.
        state.manage(std::shared_ptr<db::V5Database>(&database(), [](db::V5Database*) {}));
        state.manage(std::make_shared<base::V5Paths>(paths));
        state.manage(std::make_shared<MaterialDesktop>(MaterialDesktop{
            [this](const fs::path& p) -> std::expected<void, std::string> {
                // The path is recorded before the failure flag is looked at, so a call that fails
                // still leaves its trace.
                opened.push_back(p);
                if (desktop_fails) return std::unexpected(std::string("no handler"));
                return {};
            },
            [this](const fs::path& p) -> std::expected<void, std::string> {
                revealed.push_back(p);
                if (desktop_fails) return std::unexpected(std::string("no file manager"));
                return {};
            }}));
        // The fixture keeps its own pointer to the same grants, which lets a test serve a URL or
        // count grants after a command has added one.
        state.manage(allowed);
        // As the workbench's registry answers: the principal of a window
        // whose surface shows exactly this data space and workspace.
        state.manage(std::make_shared<WorkbenchSurfaceCheck>(WorkbenchSurfaceCheck{
            [this](std::string_view window, std::string_view space_id,
                   std::string_view workspace) -> std::expected<std::string, std::string> {
                // A window without an entry is refused just like one showing another workspace.
                // The map starts empty, so a test that needs a window to pass must enter it first.
                auto it = surfaces.find(std::string(window));
                if (it == surfaces.end() || it->second.space != space_id || it->second.workspace != workspace)
                    return std::unexpected(std::string("workbench_surface_scope_rejected"));
                return it->second.principal;
            }}));
        // These inserts need the data space and the case, so they come after the base setup.
        standalone = add_workspace("standalone");
        case_workspace = add_workspace("case", case_id);
    }

    // The scope decides which id goes with it: "standalone" takes neither, "case" takes a case id
    // and "case_series" takes a series id.
    std::string add_workspace(const std::string& scope, const std::optional<std::string>& case_file = std::nullopt,
                              const std::optional<std::string>& series = std::nullopt) {
        const std::string id = core::new_uuid_v4();
        // Gives a bare NULL for an absent id and a quoted literal otherwise. Values are spliced in
        // as they are, so an id must hold no single quote.
        auto q = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("NULL"); };
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, case_series_id, title, "
             "created_at, updated_at) VALUES ('" + id + "', '" + space + "', '" + scope + "', " + q(case_file) + ", " +
             q(series) + ", '工作区', '" + kT + "', '" + kT + "')");
        return id;
    }

    // `kind` fills both the matter kind and the scenario. Only "litigation" gets a primary
    // classification; for another kind, such as "consultation", the column stays NULL.
    std::string add_case(const std::string& kind) {
        const std::string id = core::new_uuid_v4();
        const std::string classification = kind == "litigation" ? "'civil_commercial'" : "NULL";
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + id + "', '" + space + "', '另一案', '" +
             kind + "', '" + kind + "', " + classification + ", '" + principal + "', '" + kT + "', '" + kT + "')");
        return id;
    }

    struct Attached {
        std::string id, workspace;
        fs::path file;  // where the original is
        // Kept apart from the file, so a test can still compare against the first content after
        // the file was moved or overwritten.
        std::string bytes;
        Json args;      // the reference the listing gives
    };

    // The file written at `file` and recorded as an attachment of `workspace`.
    Attached attach(const std::string& workspace, const fs::path& file, const std::string& bytes,
                    AttachOptions o = {}) {
        fs::create_directories(file.parent_path());
        // Written before hashing, so the row's identity, hash and size describe this content. The
        // call to fs::canonical further down also needs the file to exist.
        write_file(file, bytes);
        auto hashed = materials::hash_file_stable(file, 2);
        EXPECT_TRUE(hashed);
        Attached a{core::new_uuid_v4(), workspace, file, bytes, Json()};
        std::string ref = "NULL", derived_sha = "NULL";
        // The derived text lies below the source views folder and the row holds only the relative
        // reference. Its hash becomes the last part of the content key. Without derived text both
        // columns stay NULL and the row is marked needs_ocr.
        if (o.derived) {
            const std::string rel = "workspace-attachments/" + workspace + "/" + a.id + ".md";
            write_file(paths.source_views_dir / rel, *o.derived);
            ref = "'" + rel + "'";
            derived_sha = "'" + core::sha256_hex(*o.derived) + "'";
        }
        // The source path keeps what the user picked, while the canonical path is resolved from
        // the real file. The two differ when the pick was a link.
        const std::string source = o.picked.value_or(file).string();
        const bool court = o.origin == "court_delivery";
        // Six values in the order of the columns from managed_ingress_ref to downloaded_at, so
        // both lists must change together. The managed principal is the fixture's own, which is
        // what lets a surface with another principal be refused.
        const std::string managed =
            court ? "'" + a.id + "', '" + case_id + "', '" + principal + "', '" + std::string(64, 'b') +
                        "', 'application/pdf', '" + kT + "'"
                  : std::string("NULL, NULL, NULL, NULL, NULL, NULL");
        const std::string sql =
            "INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, source_path, "
            "canonical_path, file_identity, source_sha256, byte_size, access_state, extraction_status, "
            "derived_text_ref, derived_text_sha256, created_at, updated_at, origin_kind, managed_ingress_ref, "
            "managed_case_id, managed_principal_id, managed_document_ref, media_type, downloaded_at) VALUES ('" +
            a.id + "', '" + space + "', '" + workspace + "', '" + file.filename().string() + "', '" +
            file.filename().string() + "', '" + source + "', '" + fs::canonical(file).string() + "', '" +
            hashed->file_identity + "', '" + hashed->source_sha256 + "', " + std::to_string(hashed->byte_size) +
            ", 'accessible', '" + (o.derived ? "ready" : "needs_ocr") + "', " + ref + ", " + derived_sha + ", '" + kT +
            "', '" + kT + "', '" + o.origin + "', " + managed + ")";
        // Court deliveries take this path even when `unguarded` is not set.
        if (court || o.unguarded)
            db::testing::exec_unguarded(database(), "workspace_attachments", sql);
        else
            exec(sql);
        // The key is read back from the inserted row and then stays fixed in `args`. A test that
        // later changes a hash in the row therefore holds a stale key without further work.
        a.args = Json{{"workspaceId", workspace}, {"attachmentId", a.id}, {"contentKey", key_of(a.id)}};
        return a;
    }

    // Builds the key as id, file identity, source hash and derived hash, joined by colons, with
    // "no-derived" standing in for a NULL derived hash. Size, access state and the derived text
    // reference are not part of it, so cases that change only those get past the key check and
    // reach the later refusals.
    std::string key_of(const std::string& attachment) {
        return text("SELECT id || ':' || file_identity || ':' || source_sha256 || ':' || "
                    "COALESCE(derived_text_sha256, 'no-derived') FROM workspace_attachments WHERE id = '" +
                    attachment + "'");
    }

    commands::CommandAnswer call(const std::string& name, Json args, const std::string& window = "main") {
        return commands::call_command(
            table, state, commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}, window});
    }
    // Takes the arguments by value, so the caller's reference stays as it was and can be used for
    // further variants.
    static Json with(Json args, const std::string& key, Json value) {
        args[key] = std::move(value);
        return args;
    }
    // A success turns into "<ok>", so it can be compared like an error text and shows up plainly
    // when a refusal was expected.
    static std::string failure(const commands::CommandAnswer& a) { return a.ok() ? "<ok>" : a.error()->text(); }

    commands::CommandTable table;
    commands::ManagedState state;
    std::shared_ptr<AllowedOriginals> allowed = std::make_shared<AllowedOriginals>();
    std::vector<fs::path> opened, revealed;
    bool desktop_fails = false;
    struct Surface {
        std::string space, workspace, principal;
    };
    // Keyed by window label. The entry's principal is what the surface check answers when both the
    // space and the workspace match.
    std::map<std::string, Surface> surfaces;
    fs::path files;
    std::string standalone, case_workspace;
};

// The five commands, each as the page calls it on `args`.
std::vector<std::pair<std::string, Json>> every_command(const Json& args) {
    // Reading text needs a `kind`, so that command appears twice. The word after the space in its
    // label tells the two entries apart and is not part of the command name.
    auto text = [&](const char* kind) {
        Json a = args;
        a["kind"] = kind;
        return a;
    };
    return {{"workbench_reveal_material_original_v5", args},
            {"workbench_open_material_original_v5", args},
            {"workbench_allow_material_original_v5", args},
            {"workbench_read_material_bytes_v5", args},
            {"workbench_read_material_text_v5 original", text("original")},
            {"workbench_read_material_text_v5 derived", text("derived")}};
}

// Cuts at the first space: "workbench_read_material_text_v5 derived" gives
// "workbench_read_material_text_v5". A label without a space comes back whole, because substr
// accepts npos as the length.
std::string command_name(const std::string& label) { return label.substr(0, label.find(' ')); }

TEST_F(WorkbenchAccessTest, EachCommandServesAnAttachmentPickedThroughALink) {
    // The lawyer picked the file through a link: the row keeps both paths.
    const fs::path file = files / "资料" / "合同.txt";
    fs::create_directories(file.parent_path());
    write_file(file, "");
    fs::create_symlink(file, files / "合同-快捷.txt");
    // The byte 0xff cannot occur in valid UTF-8, so the two ways of reading the original have to
    // differ below: the byte read returns it untouched and the text read replaces it.
    const Attached a = attach(standalone, file, "合同原件\xff正文", {"识别稿 | |\n", "user_selected", files / "合同-快捷.txt"});

    for (const char* name : kRevealOpen) ASSERT_TRUE(call(name, a.args).ok()) << name;
    // The desktop gets the resolved file and not the link that was picked.
    EXPECT_EQ(revealed, std::vector<fs::path>{file});
    EXPECT_EQ(opened, std::vector<fs::path>{file});

    auto bytes = call("workbench_read_material_bytes_v5", a.args);
    ASSERT_TRUE(bytes.ok()) << failure(bytes);
    std::string got;
    // The bytes arrive as a JSON array of numbers, so 255 has to be narrowed back to the single
    // byte 0xff before the comparison.
    for (const auto& b : *bytes.json()) got.push_back(static_cast<char>(b.get<int>()));
    EXPECT_EQ(got, a.bytes);

    auto original = call("workbench_read_material_text_v5", with(a.args, "kind", "original"));
    ASSERT_TRUE(original.ok()) << failure(original);
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. One invalid byte becomes
    // one such character and the text around it is kept.
    EXPECT_EQ(original.json()->get<std::string>(), "合同原件\xef\xbf\xbd正文");
    auto derived = call("workbench_read_material_text_v5", with(a.args, "kind", "derived"));
    ASSERT_TRUE(derived.ok()) << failure(derived);
    // Looks for a fragment only, so the test does not fix how the rest of the derived text is
    // rendered.
    EXPECT_NE(derived.json()->get<std::string>().find("识别稿"), std::string::npos);
    // The kind is matched with regard to case. A wrong one is answered with the invalid-arguments
    // text, which names the field and the command, and not with a material_access code.
    EXPECT_EQ(failure(call("workbench_read_material_text_v5", with(a.args, "kind", "Derived"))),
              commands::invalid_args_text("kind", "workbench_read_material_text_v5",
                                          "unknown variant `Derived`, expected `derived` or `original`"));

    auto allow = call("workbench_allow_material_original_v5", a.args);
    ASSERT_TRUE(allow.ok()) << failure(allow);
    EXPECT_EQ((*allow.json())["contentKey"], a.args["contentKey"]);
    // Here the picked link is shown, whereas reveal and open were given the resolved file.
    EXPECT_EQ((*allow.json())["sourcePath"], (files / "合同-快捷.txt").string());
    const std::string url = (*allow.json())["originalUrl"];
    ASSERT_TRUE(url.starts_with("quillmark://localhost/material-original/"));
    // `serve` takes the path alone, so scheme and host are cut off and the route begins with
    // "/material-original/".
    const auto served = allowed->serve(url.substr(std::string("quillmark://localhost").size()), "GET", std::nullopt);
    EXPECT_EQ(served.body, a.bytes);
    EXPECT_EQ(served.content_type, "text/plain; charset=utf-8");

    // A desktop that cannot do it answers the code; its reason is only logged.
    desktop_fails = true;
    EXPECT_EQ(failure(call("workbench_reveal_material_original_v5", a.args)), "material_access_reveal_failed");
    EXPECT_EQ(failure(call("workbench_open_material_original_v5", a.args)), "material_access_open_failed");
}

// Table-driven: a row's setup makes one reference, and the loop at the end sends it to all labels.
// The labels a row names must answer its text, and the others must answer something else.
TEST_F(WorkbenchAccessTest, RefusalsComeInTheirOrderWithTheirTexts) {
    const std::string litigation_case = case_workspace;
    const std::string consultation = add_workspace("case", add_case("consultation"));
    const std::string archived = add_workspace("standalone");
    // The court delivery rows need "main" to show the case workspace, so that they get past the
    // surface check. "other" shows a different workspace, so the same kind of delivery is refused
    // there.
    surfaces["main"] = {space, case_workspace, principal};
    surfaces["other"] = {space, standalone, principal};

    struct Case {
        std::string name;
        // A function, so the change to the database or the disk happens when the loop reaches the
        // row and not while the table is built.
        std::function<Json()> setup;  // the reference after the change
        std::set<std::string> commands;  // the labels of every_command that answer `text`; empty: all
        std::string text;
        std::string window = "main";
    };
    int n = 0;
    // The counter gives each attachment a folder of its own, so files sharing one name never
    // overwrite each other between rows.
    auto fresh = [&](const std::string& workspace, const std::string& bytes = "原件内容 0123456789",
                     AttachOptions o = {"识别稿"}) {
        return attach(workspace, files / std::to_string(++n) / "材料.pdf", bytes, o);
    };
    // The labels that need the original file. The derived text read is left out, because it must
    // not fail with the same text when only the original has changed.
    const std::set<std::string> originals = {"workbench_reveal_material_original_v5",
                                             "workbench_open_material_original_v5",
                                             "workbench_allow_material_original_v5", "workbench_read_material_bytes_v5",
                                             "workbench_read_material_text_v5 original"};
    // An empty command set stands for a refusal that comes before the commands part ways, such as
    // a bad reference, a wrong scope or a stale key. Rows with a set concern one kind of content,
    // either the original or the derived text.
    const std::vector<Case> cases = {
        {"both ids", [&] { return with(fresh(standalone).args, "documentLinkId", "x"); }, {}, "material_access_invalid_reference"},
        {"neither id", [&] { return Json{{"workspaceId", standalone}, {"contentKey", "k"}}; }, {}, "material_access_invalid_reference"},
        {"blank attachment id", [&] { return with(fresh(standalone).args, "attachmentId", " \t"); }, {}, "material_access_invalid_reference"},
        {"blank content key", [&] { return with(fresh(standalone).args, "contentKey", " "); }, {}, "material_access_invalid_input"},
        {"attachment of another workspace",
         [&] { return with(fresh(consultation).args, "workspaceId", standalone); }, {},
         "material_access_scope_rejected:附件不属于当前活动工作区"},
        {"removed attachment",
         [&] {
             auto a = fresh(standalone);
             // The row stays in place with its key intact, so the refusal can only come from the
             // removal mark.
             exec("UPDATE workspace_attachments SET removed_at = '" + std::string(kT) + "' WHERE id = '" + a.id + "'");
             return a.args;
         }, {}, "material_access_scope_rejected:附件不属于当前活动工作区"},
        {"picked attachment of a litigation workspace",
         [&] { return fresh(litigation_case, "x", {"识别稿", "user_selected", std::nullopt, true}).args; }, {},
         "material_access_scope_rejected:附件不属于当前活动材料起草工作区"},
        {"archived workspace",
         [&] {
             auto a = fresh(archived);
             // Archived after attaching. The attachment row itself is unchanged, so it is the
             // state of the workspace that refuses it.
             exec("UPDATE workbench_workspaces SET archived_at = '" + std::string(kT) + "' WHERE id = '" + archived + "'");
             return a.args;
         }, {}, "material_access_scope_rejected:附件不属于当前活动材料起草工作区"},
        {"junk folder", [&] { return attach(standalone, files / "__MACOSX" / "材料.pdf", "x", {"稿"}).args; }, {},
         "material_access_scope_rejected:系统垃圾文件不是工作区材料"},
        {"junk name in capitals", [&] { return attach(standalone, files / "j" / "DESKTOP.INI", "x", {"稿"}).args; }, {},
         "material_access_scope_rejected:系统垃圾文件不是工作区材料"},
        {"lock file prefix", [&] { return attach(standalone, files / "j" / "~$合同.docx", "x", {"稿"}).args; }, {},
         "material_access_scope_rejected:系统垃圾文件不是工作区材料"},
        {"key stale after re-recognition",
         [&] {
             auto a = fresh(standalone);
             // File and recorded hash change together, as after a new recognition, while `a.args`
             // still carries the hash of the earlier text. Reveal and open refuse too, although
             // the original was not touched.
             write_file(paths.source_views_dir / "workspace-attachments" / standalone / (a.id + ".md"), "重新识别");
             exec("UPDATE workspace_attachments SET derived_text_sha256 = '" + core::sha256_hex("重新识别") +
                  "' WHERE id = '" + a.id + "'");
             return a.args;
         }, {}, "material_access_stale:content_key 已变化"},
        {"original missing at intake",
         [&] {
             auto a = fresh(standalone);
             // Only the record changes and the file is still on disk, so the refusal rests on the
             // recorded state, which is also the end of the answer text.
             exec("UPDATE workspace_attachments SET access_state = 'missing' WHERE id = '" + a.id + "'");
             return a.args;
         }, {}, "material_access_unavailable:missing"},
        {"file replaced",
         [&] {
             auto a = fresh(standalone);
             // The same bytes in a new file, renamed over the old name: size and hash still match
             // and only the file identity differs. Writing to the old file directly would be the
             // in-place case further down.
             write_file(a.file.string() + ".new", a.bytes);
             fs::rename(a.file.string() + ".new", a.file);
             return a.args;
         }, originals, "material_access_stale:附件文件身份已变化"},
        {"file resized",
         [&] {
             auto a = fresh(standalone);
             // The default content is 23 bytes and the two added characters take 6 more, so the
             // file has 29 bytes against 23 on record. The size is named in the answer, although
             // the content hash would differ as well.
             write_file(a.file, a.bytes + "追加");
             return a.args;
         }, originals, "material_access_stale:附件文件类型或大小已变化"},
        {"overwritten in place at equal size",
         [&] {
             auto a = fresh(standalone);
             std::string changed = a.bytes;
             // Replaces one byte and leaves the size at 23, in the same file. Identity and size
             // both match, so only hashing the content can reveal the change.
             changed[0] = 'X';
             write_file(a.file, changed);
             return a.args;
         }, originals, "material_access_stale:附件原件内容身份已变化"},
        {"original deleted",
         [&] {
             auto a = fresh(standalone);
             fs::remove(a.file);
             return a.args;
         }, originals, "material_access_source_unavailable"},
        {"above 128 MiB on record, refused before the file is touched",
         [&] {
             auto a = fresh(standalone);
             // With the file gone, a read that touched it first would answer
             // material_access_source_unavailable. Getting the size text instead shows that the
             // record is checked first.
             fs::remove(a.file);
             // 128 * 1024 * 1024 is 134217728, so this is one byte over the limit. Reveal, open
             // and allow are not held to that limit and must answer differently.
             exec("UPDATE workspace_attachments SET byte_size = 134217729 WHERE id = '" + a.id + "'");
             return a.args;
         }, {"workbench_read_material_bytes_v5", "workbench_read_material_text_v5 original"},
         "material_access_too_large:原件超过 128 MiB 预览上限"},
        {"derived text not ready", [&] { return fresh(standalone, "x", {}).args; },
         {"workbench_read_material_text_v5 derived"}, "material_access_SourceView_not_ready"},
        {"derived text reference leaving its folder",
         [&] {
             auto a = fresh(standalone);
             // The reference is not part of the content key, so the key still matches and the form
             // of the reference is what gets refused.
             exec("UPDATE workspace_attachments SET derived_text_ref = '../escape.md' WHERE id = '" + a.id + "'");
             return a.args;
         }, {"workbench_read_material_text_v5 derived"}, "material_access_invalid_SourceView_ref"},
        {"derived text file gone",
         [&] {
             auto a = fresh(standalone);
             // The row still says "ready" and keeps its hash, so the loss only shows when the file
             // is read.
             fs::remove(paths.source_views_dir / "workspace-attachments" / standalone / (a.id + ".md"));
             return a.args;
         }, {"workbench_read_material_text_v5 derived"}, "material_access_SourceView_unavailable"},
        {"court-delivery original",
         [&] { return fresh(case_workspace, "%PDF-1.4", {"送达文书识别稿", "court_delivery"}).args; }, originals,
         "managed_original_requires_host_stream"},
        {"court delivery from a window not showing its workspace",
         [&] { return fresh(case_workspace, "%PDF-1.4", {"稿", "court_delivery"}).args; }, {},
         "workbench_surface_scope_rejected", "other"},
        {"court delivery to another principal",
         [&] {
             auto a = fresh(case_workspace, "%PDF-1.4", {"稿", "court_delivery"});
             // This window does show the right workspace, so the surface check passes and returns
             // a new principal. That one does not match the managed principal of the row, hence
             // the scope text and not the surface text.
             surfaces["third"] = {space, case_workspace, core::new_uuid_v4()};
             return a.args;
         }, {}, "material_access_scope_rejected:附件不属于当前活动材料起草工作区", "third"},
        {"document link without inventory ref",
         [&] { return Json{{"workspaceId", case_workspace}, {"documentLinkId", "l"}, {"contentKey", "k"}}; }, {},
         "material_access_inventory_ref_required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json args = c.setup();
        // Cleared and counted after the setup, so whatever is found below was caused by the
        // commands of this row.
        opened.clear();
        revealed.clear();
        const size_t grants = allowed->size();
        for (const auto& [label, a] : every_command(args)) {
            const auto answer = call(command_name(label), a, c.window);
            if (c.commands.empty() || c.commands.count(label))
                EXPECT_EQ(failure(answer), c.text) << label;
            else
                EXPECT_NE(failure(answer), c.text) << label;
            // Where a row names no commands, a success is itself an error, which the check below
            // reports.
            if (!answer.ok()) continue;
            // What did succeed is a read that needs no original.
            EXPECT_FALSE(c.commands.empty()) << label;
        }
        // Reveal is listed only in `originals`, which also holds open and allow. For those rows
        // the refusal text is not enough: no path may have reached the desktop and no grant may
        // have been added.
        if (!c.commands.empty() && c.commands.count("workbench_reveal_material_original_v5")) {
            EXPECT_TRUE(opened.empty());
            EXPECT_TRUE(revealed.empty());
            EXPECT_EQ(allowed->size(), grants);
        }
    }
}

TEST_F(WorkbenchAccessTest, ACourtDeliveryShowsItsDerivedTextToItsOwnSurfaceOnly) {
    // Even the derived text of a court delivery needs a window whose surface shows its workspace,
    // so "main" is entered before the read.
    surfaces["main"] = {space, case_workspace, principal};
    const Attached a = attach(case_workspace, files / "送达" / "判决书.pdf", "%PDF-1.4 判决", {"判决书识别稿", "court_delivery"});
    auto derived = call("workbench_read_material_text_v5", with(a.args, "kind", "derived"));
    ASSERT_TRUE(derived.ok()) << failure(derived);
    EXPECT_EQ(derived.json()->get<std::string>(), "判决书识别稿");
    // Without the surface registry no window is trusted with a delivery.
    EXPECT_EQ(check_attachment_origin_scope(pool(), space, case_workspace, a.id, "main", nullptr).error(),
              "workbench_surface_scope_rejected");
    // A check object that holds no function has to be refused in the same way as a null pointer.
    const WorkbenchSurfaceCheck empty;
    EXPECT_EQ(check_attachment_origin_scope(pool(), space, case_workspace, a.id, "main", &empty).error(),
              "workbench_surface_scope_rejected");
}

TEST_F(WorkbenchAccessTest, AnAllowedAttachmentStaysTheCheckedFileWhenALinkIsSwappedIn) {
    const Attached a = attach(standalone, files / "a" / "证据.pdf", "%PDF-1.4 证据原件", {"稿"});
    auto allow = call("workbench_allow_material_original_v5", a.args);
    ASSERT_TRUE(allow.ok()) << failure(allow);
    const std::string route = (*allow.json())["originalUrl"].get<std::string>().substr(std::string("quillmark://localhost").size());

    // Another file put in its place through a link: the grant still shows
    // the checked file, and no new grant is given for the link.
    write_file(files / "a" / "别的.pdf", "%PDF-1.4 别的文件内容");
    // The rename keeps the checked file alive under another name, while its old path is about to
    // lead elsewhere. A grant that went by the path would now serve the wrong content.
    fs::rename(a.file, files / "a" / "旧.pdf");
    fs::create_symlink(files / "a" / "别的.pdf", a.file);
    EXPECT_EQ(allowed->serve(route, "GET", std::nullopt).body, a.bytes);
    // Counted after the first grant, so the refused second request must leave the number as it is.
    const size_t grants = allowed->size();
    // The row was not touched and the key still matches. The refusal comes from the file behind
    // the link, whose identity is not the recorded one.
    EXPECT_EQ(failure(call("workbench_allow_material_original_v5", a.args)), "material_access_stale:附件文件身份已变化");
    EXPECT_EQ(allowed->size(), grants);
}

// The limit is inclusive: 128 * 1024 * 1024 = 134217728 bytes are read, and 134217729 are refused.
TEST_F(WorkbenchAccessTest, OneHundredTwentyEightMebibytesAreReadAndOneByteMoreIsNot) {
    const fs::path file = files / "大文件.bin";
    write_file(file, "");
    ASSERT_EQ(::truncate(file.c_str(), 134'217'728), 0);  // sparse: nothing is written
    auto hashed = materials::hash_file_stable(file, 1);
    ASSERT_TRUE(hashed);
    // Filled by hand and passed straight to the reading function, so neither a command nor a
    // database row takes part. Identity, size and hash must match the file, or the read would be
    // refused as stale.
    WorkspaceAttachmentAccessRow row;
    row.source_path = row.canonical_path = file;
    row.file_identity = hashed->file_identity;
    row.byte_size = 134'217'728;
    row.source_sha256 = hashed->source_sha256;
    auto bytes = read_attachment_original_bytes(row);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), 134'217'728u);
    // Lets go of the 128 MiB buffer before the second half.
    bytes = {};
    ASSERT_EQ(::truncate(file.c_str(), 134'217'729), 0);
    // Identity and hash still describe the smaller file. That does not matter here, because the
    // recorded size is refused before they are compared.
    row.byte_size = 134'217'729;
    // Refused on the record: the file is never opened, whatever is there.
    row.source_path = row.canonical_path = files / "不存在.bin";
    EXPECT_EQ(read_attachment_original_bytes(row).error(), "material_access_too_large:原件超过 128 MiB 预览上限");
}

TEST_F(WorkbenchAccessTest, ACaseMaterialIsReachedOnlyFromAWorkspaceOfItsCaseOrSeries) {
    const Placed p = place("证据/借条.pdf", "%PDF-1.4 借条", "借条识别稿");
    seal(1);
    const MaterialAccessRecord r = record(p.link_id);
    // A case material is named by its document link together with the inventory reference, where
    // an attachment uses `attachmentId`. Giving both ids is refused as an invalid reference.
    const Json args{{"workspaceId", case_workspace},
                    {"inventoryRef", r.inventory_ref},
                    {"documentLinkId", r.document_link_id},
                    {"contentKey", r.content_key}};
    for (const char* name : kRevealOpen) ASSERT_TRUE(call(name, args).ok()) << name;
    EXPECT_EQ(opened, std::vector<fs::path>{root / "证据/借条.pdf"});
    auto bytes = call("workbench_read_material_bytes_v5", args);
    ASSERT_TRUE(bytes.ok()) << failure(bytes);
    // The JSON array has one element per byte, so its length is the size of the file.
    EXPECT_EQ(bytes.json()->size(), p.bytes.size());
    auto derived = call("workbench_read_material_text_v5", with(args, "kind", "derived"));
    ASSERT_TRUE(derived.ok()) << failure(derived);
    EXPECT_NE(derived.json()->get<std::string>().find("借条识别稿"), std::string::npos);
    auto allow = call("workbench_allow_material_original_v5", args);
    ASSERT_TRUE(allow.ok()) << failure(allow);
    EXPECT_EQ((*allow.json())["sourcePath"], (root / "证据/借条.pdf").string());
    EXPECT_TRUE((*allow.json()).contains("originalUrl"));

    // A series workspace reaches the materials of its member cases.
    const std::string series = core::new_uuid_v4();
    // The member row names the series, so the series is inserted first. Membership is what links
    // the new workspace to the case.
    exec("INSERT INTO case_series (id, data_space_id, scope_revision) VALUES ('" + series + "', '" + space + "', 1);"
         "INSERT INTO case_series_members (id, data_space_id, case_series_id, case_file_id, confirmed_at) VALUES ('" +
         core::new_uuid_v4() + "', '" + space + "', '" + series + "', '" + case_id + "', '" + kT + "')");
    const std::string series_workspace = add_workspace("case_series", std::nullopt, series);
    EXPECT_TRUE(call("workbench_read_material_bytes_v5", with(args, "workspaceId", series_workspace)).ok());

    // Elsewhere the link exists but is refused before the case routines run;
    // a case routine's own text passes through unchanged.
    const std::string other_case = add_workspace("case", add_case("litigation"));
    // Ends the membership without deleting it. The series workspace that could read the material
    // just above must now be refused like the others.
    exec("UPDATE case_series_members SET removed_at = '" + std::string(kT) + "'");
    // Three ways of being elsewhere: a workspace of another case, one with no case at all, and a
    // series the case has left.
    for (const std::string& workspace : {other_case, standalone, series_workspace}) {
        for (const auto& [label, a] : every_command(with(args, "workspaceId", workspace)))
            EXPECT_EQ(failure(call(command_name(label), a)), "material_access_scope_rejected:材料不属于当前活动工作台 scope")
                << label;
    }
    // A blank link id counts as none, so the reference names neither kind of material.
    EXPECT_EQ(failure(call("workbench_read_material_bytes_v5", with(args, "documentLinkId", " "))),
              "material_access_invalid_reference");
    // The prefix "case_material_access_" marks a text from the case routine, unlike the
    // "material_access_" texts of the scope check. Only the beginning is compared.
    EXPECT_TRUE(failure(call("workbench_read_material_bytes_v5", with(args, "contentKey", "旧的"))).starts_with(
        "case_material_access_stale:content_key 已变化"));
}

}  // namespace
}  // namespace qm::material_access
