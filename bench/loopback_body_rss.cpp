// Peak resident memory that one large command body costs the loopback
// host, against a bare cpp-httplib server that reads the same body into its
// request. Each measurement runs the server in a fresh child process and
// takes the rise of its peak resident set (VmHWM) from before the request to
// after the answer. Rounds alternate program and baseline; figures are
// medians.
//
// Cases: a 90 MiB raw body (application/octet-stream) and a file of just
// under 20 MiB sent as a JSON array of byte values, both to the spreadsheet
// preview command (which refuses or fails on the content after holding it).
//
//   qm_loopback_body_rss [rounds=3]
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/fs.h"
#include "foundation/core/json.h"
#include "documents/previews/previews.h"
#include "app/shell/loopback_ipc.h"

namespace {

using qm::bench::median;

long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

void write_all(int fd, const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) std::exit(2);
        done += static_cast<std::size_t>(n);
    }
}

std::string read_line(int fd) {
    std::string out;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
}

// Runs a server in a child, sends the body once, answers the child's peak
// rise in MiB.
double measure(bool program, const std::string& body, const std::string& content_type) {
    int to_parent[2], to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) std::exit(2);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::unique_ptr<qm::shell::LoopbackIpcServer> server;
        httplib::Server bare;
        std::thread bare_thread;
        qm::commands::CommandTable table;
        qm::commands::ManagedState state;
        std::string token = "-";
        int port = 0;
        const auto dir = std::filesystem::temp_directory_path() / ("qm-rss-bench-" + std::to_string(::getpid()));
        if (program) {
            qm::previews::register_spreadsheet_preview_commands(table);
            auto started = qm::shell::start_loopback_ipc({&table, &state, dir / "runtime", nullptr});
            if (!started) std::exit(3);
            server = std::move(*started);
            token = (*qm::core::parse_json(*qm::core::read_file(server->info_path())))["token"].get<std::string>();
            port = server->port();
        } else {
            bare.set_payload_max_length(std::size_t(512) << 20);
            bare.Post(R"(/ipc/.+)", [](const httplib::Request& req, httplib::Response& res) {
                res.status = 400;
                res.set_content(std::to_string(req.body.size()), "application/json");
            });
            port = bare.bind_to_any_port("127.0.0.1");
            bare_thread = std::thread([&] { bare.listen_after_bind(); });
            while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        write_all(to_parent[1], std::to_string(port) + " " + token + " " + std::to_string(peak_rss_kib()) + "\n");
        (void)read_line(to_child[0]);  // the answer has arrived
        write_all(to_parent[1], std::to_string(peak_rss_kib()) + "\n");
        std::_Exit(0);
    }
    const std::string hello = read_line(to_parent[0]);
    int port = 0;
    long before = 0;
    char token[128] = {};
    std::sscanf(hello.c_str(), "%d %127s %ld", &port, token, &before);
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(120, 0);
        client.set_write_timeout(120, 0);
        httplib::Headers headers{{"Authorization", std::string("Bearer ") + token},
                                 {"x-ipc-args", R"({"filename":"bench.xlsx"})"}};
        auto res = client.Post("/ipc/spreadsheet_preview_from_bytes_v5", headers, body, content_type.c_str());
        if (!res) {
            std::fprintf(stderr, "request failed: %s\n", httplib::to_string(res.error()).c_str());
            std::exit(1);
        }
    }
    write_all(to_child[1], "done\n");
    const long after = std::atol(read_line(to_parent[0]).c_str());
    ::waitpid(pid, nullptr, 0);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
    return static_cast<double>(after - before) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::string raw(std::size_t(90) << 20, '\x5a');
    std::string json = "{\"filename\":\"bench.xlsx\",\"bytes\":[";
    const std::size_t file_bytes = (std::size_t(20) << 20) - 1024;
    json.reserve(file_bytes * 4 + 64);
    for (std::size_t i = 0; i < file_bytes; ++i) {
        if (i) json.push_back(',');
        json += std::to_string(static_cast<unsigned>((i * 37) & 0xff));
    }
    json += "]}";
    struct Case {
        const char* name;
        const std::string* body;
        const char* type;
    };
    const Case cases[] = {
        {"90 MiB octet-stream body", &raw, "application/octet-stream"},
        {"20 MiB file as a JSON byte array", &json, "application/json"},
    };
    for (const Case& c : cases) {
        std::vector<double> program, bare;
        for (int i = 0; i < rounds; ++i) {
            program.push_back(measure(true, *c.body, c.type));
            bare.push_back(measure(false, *c.body, c.type));
        }
        std::printf("%-34s (%.1f MiB sent): program peak +%.1f MiB, bare server +%.1f MiB, ratio %.2fx\n", c.name,
                    static_cast<double>(c.body->size()) / (1 << 20), median(program), median(bare),
                    median(program) / median(bare));
    }
    return 0;
}
