// The joined project Base on the fake Feishu tool that the collaboration
// tests share (test code only).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "projects/bankruptcy/collab_tables/collab_tables.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {

using testing::FakeLarkCli;

namespace collab_test {

// Numbers start at 1 and are shared by the whole process, since an inline function has a single
// static counter. Together with the process id they keep the rows of different tests apart in the
// shared database.
inline int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// The field list of a table made from definitions, each with an id of its own.
inline Json listed(const std::vector<Json>& specs, const std::string& prefix) {
    Json out = Json::array();
    int i = 0;
    for (Json f : specs) {
        // Ids follow the order of the definitions: the prefix fM gives fM1, fM2 and so on.
        // Reordering the definitions therefore changes which field an id in the tests stands for.
        f["field_id"] = prefix + std::to_string(++i);
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace collab_test

// A joined project Base on the fake tool: the project and task tables, and
// the collaboration tables when a test adds them.
struct CollabBase : ::testing::Test {
    // Members are initialised in the order written here: ctx needs fake, and inst and token need
    // suffix.
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    // Answers a copy of ctx as it stands at each call, so a test can change ctx between two calls.
    // The lambda holds this and must not be used after the fixture is gone.
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> { return ctx; };
    core::ManualClock clock;
    db::V5Database& database = db::testing::shared_business_database();
    const std::string suffix = std::to_string(::getpid()) + "x" + std::to_string(collab_test::next_number());
    const std::string inst = "inst-" + suffix;
    const std::string token = "bC" + suffix;
    // Must be the fingerprint of the user that sign_in() sets up by default, because the joined
    // row is stored under it and is found again through the signed-in account.
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");
    Json base;

    std::string link() const { return "https://acme.feishu.cn/base/" + token; }
    void SetUp() override {
        set_feishu_cache_clock(&clock);
        fake.sign_in();
        base = {{"keep_definitions", true}, {"tables", Json::array()}, {"fields", Json::object()},
                {"records", Json::object()}};
        add_table("tblP", "项目表",
                  Json::parse(R"([{"field_id":"fP1","name":"项目名称","type":"text","is_primary":true},
                                  {"field_id":"fP2","name":"项目负责人","type":"user"}])"),
                  Json::parse(R"([{"record_id":"recP1","项目名称":"甲公司破产","项目负责人":[{"id":"ou_alice","name":"张三"},{"id":"ou_carol","name":"陈七"}]}])"));
        add_table("tblT", "任务表",
                  Json::parse(R"([{"field_id":"fT1","name":"任务名称","type":"text","is_primary":true},
                                  {"field_id":"fT2","name":"所属项目","type":"link","link_table":"tblP"},
                                  {"field_id":"fT3","name":"经办人","type":"user"},
                                  {"field_id":"fT4","name":"计划完成日期","type":"datetime"},
                                  {"field_id":"fT5","name":"是否已完成","type":"select"}])"),
                  Json::parse(R"([{"record_id":"recT1","任务名称":"债权审查","所属项目":[{"id":"recP1"}],
                                   "经办人":[{"id":"ou_alice","name":"张三"}],"计划完成日期":"2030-03-01","是否已完成":"进行中"},
                                  {"record_id":"recT2","任务名称":"财产清查","所属项目":[{"id":"recP1"}],
                                   "经办人":[{"id":"ou_alice","name":"张三"}],"计划完成日期":"2030-03-01","是否已完成":"已完成"}])"));
        save_base();
        join();
    }
    // The clock is a member of the fixture, so the cache has to let go of it before the fixture is
    // destroyed.
    void TearDown() override { set_feishu_cache_clock(nullptr); }

    // Changes only the copy in memory; the fake tool sees the table after save_base().
    void add_table(const std::string& id, const std::string& name, const Json& fields, const Json& records) {
        base["tables"].push_back({{"table_id", id}, {"name", name}});
        base["fields"][id] = fields;
        base["records"][id] = records;
    }
    void with_collaboration_tables() {
        add_table("tblM", "管理事项", collab_test::listed(management_item_field_specs("tblP", "tblT"), "fM"), Json::array());
        add_table("tblS", "办理提交记录", collab_test::listed(submission_table_specs("tblT"), "fS"), Json::array());
        save_base();
    }
    void save_base() { fake.base(token, base); }
    // Reads the file the fake tool keeps for this Base, not the base member, so tables created
    // through the tool show up here.
    Json stored_base() const {
        std::ifstream in(fake.state() / "bases" / (token + ".json"));
        return Json::parse(in);
    }
    void exec(const std::string& sql) { db::testing::exec_unguarded(database, "", sql); }
    Connection connection() const {
        Connection c;
        c.base_url = link();
        c.table_names = {{TableKind::Projects, "项目表"}, {TableKind::Tasks, "任务表"}};
        // As a join stores it: every kind named.
        return validate_bankruptcy_source_bindings(c).value();
    }
    // An empty argument stands for the connection as a join stores it. The collaboration
    // configuration is not among the columns, so the written row gets that column's default.
    std::string join_sql(const std::string& connection_json = "") const {
        return "INSERT OR REPLACE INTO bankruptcy_joined_bases(installation_id,account_fingerprint,base_token,base_url,"
               "connection_json,created_at,updated_at) VALUES ('" + inst + "','" + alice + "','" + token + "','" +
               link() + "','" + (connection_json.empty() ? connection_to_json(connection()) : connection_json) +
               "','x','x')";
    }
    void join(const std::string& connection_json = "") { exec(join_sql(connection_json)); }
    // Past the identity and answer caches.
    void later() { clock.advance(std::chrono::seconds(601)); }
};

}  // namespace qm::bankruptcy
