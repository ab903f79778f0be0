// The fast line of one turn in a 300-turn hearing against the same streamed
// request sent bare: `run_hearing_fast_line` (session checks, the session's
// lock, the transcript read, the stored prefix, the request built from the
// transcript, the streamed call to the fake DeepSeek, the answer's
// normalisation and write) against one cpp-httplib POST of the very body our
// run sent, its stream read to the end. Both go to the same fake
// chat-completions server on 127.0.0.1, which answers each the same way.
// Every round records a new turn first (untimed); the two sides alternate
// which goes first; the figure is the median of the rounds after a warm-up.
// The fair baseline adds the one write the fast line may not leave out: the
// answer row committed durably, bare (the same UPDATE of the turn's answer
// on a bare SQLite connection to the same database, with the business
// database's pragmas, in its own immediate transaction). It answers an open
// turn of a second session of its own (SQLite writes no page when the
// bytes are unchanged, so writing an answered row again would be no
// commit at all), so this round's turn stays open for ours. Goal: at most
// 1.1x the fair baseline.
// Usage: qm_hearing_fast_line_ratio [rounds]   (default 21)
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_sqlite.h"
#include "bench_support.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "case/case_domain/case_files.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/db/database.h"
#include "fakes/chat_completions_fake.h"
#include "desks/hearing/fast_line.h"
#include "desks/hearing/sessions.h"
#include "desks/hearing/turns.h"
#include "models/llm_gateway/llm_gateway.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

constexpr int kTurns = 300;
constexpr std::string_view kKey = "sk-bench-hearing";
constexpr std::string_view kAnswer = R"({"kind":"procedural","hint":"要求出示原件","keywords":["借条"]})";

void verify_deepseek(db::V5Database& database, const base::V5Paths& paths, const std::string& space) {
    fs::create_directories(paths.credentials_dir);
    auto opened = credentials::open_credential_broker(paths);
    if (!opened) die(opened.error().text());
    auto key = credentials::runtime_provider_key("deepseek");
    if (!key) die(key.error());
    credentials::BrokerSaveRequest r;
    r.owner_scope = key->owner_scope;
    r.provider_or_connector_id = key->storage_id;
    r.secret = credentials::SecretBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size()));
    auto saved = opened->save_new_verified_credential(std::move(r));
    if (!saved) die(saved.error().text());
    const auto a = credentials::CapabilityActivation::verified(
        space,
        credentials::capability_config_fingerprint(credentials::CapabilityKind::pi, "deepseek",
                                                   std::string("deepseek-flash"), std::nullopt,
                                                   credentials::CredentialBinding{saved->handle, saved->revision}),
        credentials::VerificationMethod::real_minimal, "pi-minimal-" + core::new_uuid_v4(),
        core::parse_rfc3339("2026-01-01T00:00:00+00:00").value());
    if (auto w = credentials::save_capability_activation(database, a); !w)
        die(credentials::capability_activation_error_text(w.error()));
}

// One bare streamed POST of `body`, read to its end.
void bare_post(const std::string& base, const std::string& body) {
    const auto at = base.find("://");
    const std::string rest = base.substr(at + 3);
    const auto slash = rest.find('/');
    const std::string host_port = rest.substr(0, slash);
    const std::string prefix = rest.substr(slash);
    httplib::Client client("http://" + host_port);
    auto res = client.Post(prefix + "/chat/completions", {{"Authorization", "Bearer " + std::string(kKey)}}, body,
                           "application/json");
    if (!res || res->status != 200 || res->body.find("[DONE]") == std::string::npos) die("the bare request failed");
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    const fs::path home = bench::make_temp_dir("home");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    const base::V5Paths paths = base::build_v5_paths(
        home / "share" / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data",
        base::AppVariant::Stable);
    auto opened = db::open_v5_pool(paths);
    if (!opened) die(opened.error().text());
    auto database = std::make_shared<db::V5Database>(std::move(*opened));
    const std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4(), case_id = core::new_uuid_v4();
    {
        auto txn = db::begin_immediate_transaction(*database);
        if (!txn) die(txn.error().text());
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        if (!txn->conn().exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t +
                              "); INSERT INTO execution_principals (id, data_space_id, kind, installation_id, "
                              "created_at) VALUES ('" + principal + "', '" + space + "', 'local_user', '" +
                              core::new_uuid_v4() + "', " + t + ")"))
            die("cannot seed the data space");
        if (!case_domain::create_case_file(txn->conn(), case_id, space, principal, "庚某诉辛某民间借贷纠纷",
                                           case_domain::CaseClassification::civil_commercial))
            die("cannot create the case");
        if (!txn->commit()) die("cannot commit the case");
    }
    llm_gateway::set_default_gateway_access_opener(
        [database, space]() -> std::expected<llm_gateway::GatewayAccessContext, std::string> {
            return llm_gateway::GatewayAccessContext{
                *database, space, [database]() -> std::expected<db::V5Database, std::string> { return *database; }};
        });
    verify_deepseek(*database, paths, space);

    testing::FakeChatCompletions fake;
    hearing::HearingContext ctx{database.get(), &database->pool(), space, nullptr};
    llm_gateway::LlmServiceBases bases;
    bases.deepseek = fake.base_url();
    const hearing::FastLineContext fast = hearing::fast_line_context(ctx, bases);

    auto created = hearing::create_hearing_session(ctx, {case_id, hearing::OurSide::plaintiff, std::nullopt});
    if (!created) die(created.error().text());
    const std::string session = created->session.session_id;
    fake.script(testing::FakeAnswer::say({"{}"}));
    if (!hearing::warm_hearing_fast_line(fast, session)) die("warm-up failed");
    // 299 recorded turns with their stored answers, as a hearing leaves them.
    {
        auto txn = db::begin_immediate_transaction(*database);
        if (!txn) die(txn.error().text());
        for (int i = 1; i < kTurns; ++i) {
            const char* speaker = i % 3 == 0 ? "judge" : i % 3 == 1 ? "opposing" : "ours";
            auto r = txn->conn().execute(
                "INSERT INTO hearing_turns (id, data_space_id, session_id, seq, speaker, text, fast_result_json, "
                "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '2026-01-01T00:00:00Z')",
                core::new_uuid_v4(), space, session, static_cast<std::int64_t>(i), std::string(speaker),
                "第" + std::to_string(i) + "句：原告称借款十万元已于去年交付，被告称已经归还部分本金。",
                std::string(kAnswer));
            if (!r) die(r.error().text());
        }
        if (!txn->commit()) die("cannot commit the turns");
    }

    // The bare side's own session, on a case of its own.
    std::string side_session;
    {
        const std::string side_case = core::new_uuid_v4();
        {
            auto txn = db::begin_immediate_transaction(*database);
            if (!txn) die(txn.error().text());
            if (!case_domain::create_case_file(txn->conn(), side_case, space, principal, "壬某诉癸某买卖合同纠纷",
                                               case_domain::CaseClassification::civil_commercial))
                die("cannot create the second case");
            if (!txn->commit()) die("cannot commit the second case");
        }
        auto side = hearing::create_hearing_session(ctx, {side_case, hearing::OurSide::plaintiff, std::nullopt});
        if (!side) die(side.error().text());
        side_session = side->session.session_id;
    }
    bench::BareSqlite sql(paths.database_path.string());
    const std::string answer = sql.text("SELECT fast_result_json FROM hearing_turns WHERE session_id = '" + session +
                                        "' AND fast_result_json IS NOT NULL ORDER BY seq DESC LIMIT 1");
    if (answer.empty()) die("no stored answer to write");
    std::vector<double> ours, bare, commit;
    for (int round = 0; round <= rounds; ++round) {
        auto turn = hearing::append_hearing_turn(ctx, {session, hearing::HearingSpeaker::opposing, "借条是事后补写的"});
        if (!turn) die(turn.error().text());
        double ours_ms = 0, bare_ms = 0, commit_ms = 0;
        const auto run_ours = [&] {
            fake.script(testing::FakeAnswer::say({std::string(kAnswer)}));
            const auto start = Clock::now();
            auto out = hearing::run_hearing_fast_line_core(fast, session, turn->turn_id);
            ours_ms = ms_since(start);
            if (!out || out->status != "ran") die("the fast line did not run");
        };
        const auto run_bare = [&] {
            const auto requests = fake.requests();
            const std::string body = requests.back().body.dump();
            fake.script(testing::FakeAnswer::say({std::string(kAnswer)}));
            const auto start = Clock::now();
            bare_post(fake.base_url(), body);
            bare_ms = ms_since(start);
            const std::string open_turn = core::new_uuid_v4(), seq = std::to_string(round + 1);
            sql.run("INSERT INTO hearing_turns (id, data_space_id, session_id, seq, speaker, text, created_at) "
                    "VALUES (?1, ?2, ?3, ?4, 'opposing', '借条是事后补写的', '2026-01-01T00:00:00Z')",
                    {open_turn, space, side_session, seq});
            const auto written = Clock::now();
            sql.exec("BEGIN IMMEDIATE");
            const int changed = sql.run(
                "UPDATE hearing_turns SET fast_result_json = ?1 WHERE data_space_id = ?2 AND id = ?3 AND "
                "fast_result_json IS NULL AND EXISTS (SELECT 1 FROM hearing_sessions s WHERE s.id = "
                "hearing_turns.session_id AND s.data_space_id = ?2 AND s.deleted_at IS NULL)",
                {answer, space, open_turn});
            sql.exec("COMMIT");
            commit_ms = ms_since(written);
            if (changed != 1) die("the bare answer write changed no row");
        };
        // The bare side needs ours's body: on odd rounds it replays the
        // previous round's request (one turn shorter) first.
        if (round % 2 == 0) {
            run_ours();
            run_bare();
        } else {
            run_bare();
            run_ours();
        }
        if (round == 0) continue;
        ours.push_back(ours_ms);
        bare.push_back(bare_ms);
        commit.push_back(bare_ms + commit_ms);
    }
    const double o = median(ours), b = median(bare), f = median(commit);
    std::printf("hearing fast line, %d-turn session: ours %.2f ms, bare request %.2f ms, ratio %.2fx\n", kTurns, o, b,
                b > 0 ? o / b : 0.0);
    std::printf("  fair: the bare request plus one durable commit of the answer row %.2f ms, ratio %.2fx (goal <= 1.1x)\n",
                f, f > 0 ? o / f : 0.0);
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
