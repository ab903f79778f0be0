// A stand-in for the semantic search service program, for tests that start
// it as a real process: "--version" prints a version, "serve" takes the
// launcher's arguments, holds the flock on serve.lock in its folder and
// answers /health on 127.0.0.1. What it does is chosen by the file
// "fake-mode" in the folder:
//   ready (default)  answers ready
//   unready          answers, but its index is not built
//   exit3            writes a line to stderr and exits with code 3
//   never            never answers
// "fake-version" holds the version it reports (default 0.2.0),
// "fake-corpus" the corpus version of its law index; it writes its process
// id to "fake-pid".
#include <httplib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/core/hash.h"

namespace {

std::string read_text(const std::filesystem::path& p, const std::string& fallback) {
    std::ifstream in(p);
    if (!in) return fallback;
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string json_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    std::string version_file_dir = std::filesystem::path(argv[0]).parent_path().string();
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "law-semantic " << read_text(std::filesystem::path(version_file_dir) / "fake-version", "0.2.0")
                  << "\n";
        return 0;
    }
    if (argc < 2 || std::string(argv[1]) != "serve") {
        std::cerr << "usage: law-semantic serve ...\n";
        return 2;
    }
    std::string home, law_db, kb_root;
    int port = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--home") home = value;
        if (key == "--port") port = std::stoi(value);
        if (key == "--law-db") law_db = value;
        if (key == "--kb-root") kb_root = value;
    }
    const std::filesystem::path folder(home);
    const int lock_fd = ::open((folder / "serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        std::cerr << "serve.lock is held\n";
        return 4;
    }
    std::ofstream(folder / "fake-pid") << ::getpid() << "\n";
    const std::string mode = read_text(folder / "fake-mode", "ready");
    std::cout << "fake service: port " << port << " law db " << law_db << std::endl;
    if (mode == "exit3") {
        std::cerr << "法条库打不开" << std::endl;
        return 3;
    }
    if (mode == "never") {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    const bool ready = mode != "unready";
    const std::string corpus = read_text(folder / "fake-corpus", "");
    std::string kb = "null";
    if (!kb_root.empty()) {
        std::error_code ec;
        const auto canonical = std::filesystem::canonical(kb_root, ec);
        const std::string hash = qm::core::sha256_hex(ec ? kb_root : canonical.string()).substr(0, 16);
        kb = R"({"root_hash":")" + hash + R"(","ready":true,"indexing":false,"files":1,"segments":2})";
    }
    const std::string body = std::string(R"({"model":"lsa-zh（词频统计 LSA，非神经网络模型）","ready":)") +
                             (ready ? "true" : "false") + R"(,"dim":64,"articles":12,"version":)" +
                             json_quote(read_text(std::filesystem::path(version_file_dir) / "fake-version", "0.2.0")) +
                             (corpus.empty() ? std::string() : ",\"index_corpus_version\":" + json_quote(corpus)) +
                             ",\"kb\":" + kb + "}";
    httplib::Server server;
    server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    if (!server.bind_to_port("127.0.0.1", port)) {
        std::cerr << "port " << port << " is taken\n";
        return 5;
    }
    server.listen_after_bind();
    return 0;
}
