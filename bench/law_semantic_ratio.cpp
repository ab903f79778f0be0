// The search by meaning of the law quick search against its own two steps
// done bare, on the generated 300,000-article file:
//   - ours: search_v5_law_semantic through the loopback host (one keep-alive
//     client), which asks the local companion and looks every proposal up
//     by identity in the file;
//   - bare: the same /search request sent straight to the companion (one
//     keep-alive client), then for each proposal one identity select on the
//     same file (open read-only, select, close).
// Same questions, the two sides alternating which goes first, the median of
// the rounds after one warm-up round; goal at most 1.5x. The companion's
// index build time (start to a ready health answer) is reported.
//
//   qm_law_semantic_ratio --companion <program> --home <service folder> [rounds]
//       starts the companion on a freshly generated file;
//   qm_law_semantic_ratio --port <port> --law-db <file> [rounds]
//       uses a companion already serving that file on 127.0.0.1.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "foundation/core/fs.h"
#include "foundation/core/json.h"
#include "law_corpus_seed.h"
#include "law/law_db/commands.h"
#include "law/law_db/location.h"
#include "law/law_db/parsers.h"
#include "law/law_semantic/law_semantic.h"
#include "law/law_source/commands.h"
#include "foundation/settings/v5_settings.h"
#include "app/shell/loopback_ipc.h"
#include "foundation/base/paths.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;
using core::Json;

const std::vector<std::string> kQuestions = {
    "对方拖着不付钱，约定的违约金太高了能不能少赔",
    "合同因为疫情履行不了要不要承担责任",
    "公司不给员工签劳动合同怎么办",
    "借钱到期不还，债权人可以怎么做",
    "装修房子的施工合同要不要写成书面的",
    "网上泄露了我的个人信息找谁负责",
};

// A port nobody listens on: bound by a plain socket and closed again (a
// library server would keep listening on it after its destructor).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// The companion's health says ready with an index of this very file, within
// `limit` (a companion may answer from an index of another file while it
// builds the new one).
bool wait_ready(int port, std::chrono::minutes limit) {
    const auto deadline = Clock::now() + limit;
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(std::chrono::milliseconds(300));
    while (Clock::now() < deadline) {
        if (auto r = c.Get("/health"); r && r->status == 200) {
            auto h = core::parse_json(r->body);
            if (h && h->is_object() && h->value("ready", false) && h->value("corpus_match", false)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// One identity select per proposal, as the lookup reads an article.
int read_back(const std::string& file, const Json& items) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open");
    const char* sql =
        "SELECT a.id, a.content, a.status, v.status FROM law_articles a JOIN law_versions v ON v.id = a.version_id "
        "WHERE a.law_name = ? AND a.article_number_num = ? AND a.article_suffix = ? AND "
        "COALESCE(a.effective_date, '') = ? ORDER BY a.id LIMIT 1";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    int found = 0;
    for (const auto& item : items) {
        const std::string name = item.value("law_name", "");
        auto ref = law_db::parse_article_ref(item.value("article_number", ""));
        if (!ref) continue;
        const std::string suffix = item.contains("article_suffix") && item["article_suffix"].is_string()
                                       ? item["article_suffix"].get<std::string>()
                                       : ref->suffix;
        const std::string date = item.contains("effective_date") && item["effective_date"].is_string()
                                     ? item["effective_date"].get<std::string>()
                                     : "";
        sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, ref->number);
        sqlite3_bind_text(stmt, 3, suffix.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 4, date.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(stmt) == SQLITE_ROW) ++found;
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return found;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    std::optional<std::string> companion, home, file;
    std::optional<int> given_port;
    int rounds = 11;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto next = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--companion") companion = next();
        else if (a == "--home") home = next();
        else if (a == "--law-db") file = next();
        else if (a == "--port") given_port = std::atoi(next().c_str());
        else rounds = std::atoi(a.c_str());
    }
    if (!companion && !(given_port && file)) die("usage: --companion <program> --home <folder> | --port <p> --law-db <file>");

    const fs::path dir = bench::make_temp_dir("semantic");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "share");

    if (!file) {
        std::printf("generating %d articles…\n", bench::kLaws * bench::kArticlesPerLaw);
        file = bench::generate_law_corpus(dir);
    }
    int port = given_port.value_or(0);
    pid_t child = 0;
    if (companion) {
        if (!home) die("--companion needs --home <service folder>");
        port = free_port();
        const auto start = Clock::now();
        child = ::fork();
        if (child == 0) {
            // The companion ends with the benchmark, also when it dies.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const std::string p = std::to_string(port);
            ::execl(companion->c_str(), companion->c_str(), "serve", "--law-db", file->c_str(), "--model", "small",
                    "--port", p.c_str(), "--home", home->c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        if (!wait_ready(port, std::chrono::minutes(30))) die("the companion never became ready");
        std::printf("companion index built and ready in %.0f ms\n", ms_since(start));
    } else if (!wait_ready(port, std::chrono::minutes(1))) {
        die("no ready companion on that port");
    }

    // The program's side: its settings on this temporary home, its commands
    // behind the loopback host.
    auto paths = base::resolve_v5_paths();
    if (!paths) die(paths.error().text());
    if (!settings::load_or_create_v5_settings(*paths, paths->variant)) die("settings");
    if (auto s = law_db::save_law_db_path_setting(*file); !s) die(s.error());
    {
        auto doc = settings::load_v5_settings(*paths, paths->variant);
        if (!doc) die(doc.error().text());
        settings::ensure_migrated(*doc).knowledge.law_semantic_addr = "127.0.0.1:" + std::to_string(port);
        if (auto w = settings::update_v5_settings(*paths, paths->variant, *doc); !w) die(w.error().text());
    }
    commands::CommandTable table;
    commands::ManagedState state;
    law_db::register_law_db_commands(table);
    law_source::register_law_source_commands(table);
    law_semantic::register_law_semantic_search_commands(table);
    auto server = shell::start_loopback_ipc({&table, &state, dir / "runtime", nullptr});
    if (!server) die(server.error());
    const auto info = core::parse_json(*core::read_file((*server)->info_path()));
    const std::string token = (*info)["token"].get<std::string>();

    httplib::Client ours("127.0.0.1", (*server)->port());
    ours.set_keep_alive(true);
    ours.set_tcp_nodelay(true);
    httplib::Client theirs("127.0.0.1", port);
    theirs.set_keep_alive(true);
    theirs.set_tcp_nodelay(true);
    const httplib::Headers auth{{"Authorization", "Bearer " + token}};

    const auto run_ours = [&](const std::string& q) {
        const auto start = Clock::now();
        const std::string body = Json{{"query", q}, {"filters", {{"limit", 20}}}}.dump();
        auto r = ours.Post("/ipc/search_v5_law_semantic", auth, body, "application/json");
        if (!r || r->status != 200) die("search_v5_law_semantic failed: " + (r ? r->body : httplib::to_string(r.error())));
        auto reply = core::parse_json(r->body);
        if (!reply || !(*reply)["unavailable"].is_null()) die("semantic search unavailable: " + r->body);
        return ms_since(start);
    };
    const auto run_theirs = [&](const std::string& q) {
        const auto start = Clock::now();
        httplib::Params params{{"q", q}, {"k", "20"}};
        auto r = theirs.Get("/search", params, httplib::Headers{});
        if (!r || r->status != 200) die("bare /search failed");
        auto answer = core::parse_json(r->body);
        if (!answer || !answer->contains("items")) die("bare /search answer unreadable");
        read_back(*file, (*answer)["items"]);
        return ms_since(start);
    };

    std::vector<double> mine, bare;
    for (int r = 0; r <= rounds; ++r) {
        double o = 0, t = 0;
        for (const auto& q : kQuestions) {
            if (r % 2 == 0) {
                o += run_ours(q);
                t += run_theirs(q);
            } else {
                t += run_theirs(q);
                o += run_ours(q);
            }
        }
        if (r == 0) continue;  // warm-up
        mine.push_back(o);
        bare.push_back(t);
    }
    const double mo = median(mine), bo = median(bare);
    std::printf("search by meaning, %zu questions: through the loopback host %.2f ms, bare /search + read-back %.2f ms, "
                "ratio %.2fx (goal <= 1.5x)\n",
                kQuestions.size(), mo, bo, mo / bo);
    (*server)->stop();
    if (child > 0) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
