// firm-collab-server serve [--data DIR] [--listen HOST:PORT] [--url URL] [--cert FILE --key FILE]
// firm-collab-server invite LOGIN DISPLAY [--data DIR]
//
// Plain http is served only on loopback, private and Tailscale addresses;
// any other address needs a certificate and is served over https.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "collab_front.h"
#include "collab_http.h"
#include "collab_store.h"
#include "foundation/credentials/firm_collab_signin.h"

namespace fs = std::filesystem;
using namespace qm::firm_collab_server;

namespace {

int usage() {
    std::fprintf(stderr,
                 "用法：\n"
                 "  firm-collab-server serve [--data 目录] [--listen 地址:端口] [--url 对外地址] [--cert 证书 --key 私钥]\n"
                 "  firm-collab-server invite 登录名 显示名 [--data 目录]\n");
    return 2;
}

fs::path default_data_dir() {
    const char* env = std::getenv("FIRM_COLLAB_SERVER_DATA");
    return env && *env ? fs::path(env) : fs::path("firm-collab-data");
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int serve(const std::map<std::string, std::string>& opts, const fs::path& data) {
    std::string listen = opts.contains("--listen") ? opts.at("--listen") : "127.0.0.1:8765";
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return usage();
    std::string host = listen.substr(0, colon);
    const int port = std::atoi(listen.c_str() + colon + 1);
    const bool tls = opts.contains("--cert") && opts.contains("--key");
    const std::string bare = host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host;
    if (!tls && !qm::credentials::is_firm_collab_private_host(host)) {
        std::fprintf(stderr, "明文 http 只能开在本机、所内网或 Tailscale 地址上；其他地址请用 --cert 和 --key 开 https\n");
        return 2;
    }
    auto store = CollabStore::open(data);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().c_str());
        return 1;
    }
    SSL_CTX* tls_context = nullptr;
    if (tls) {
        tls_context = SSL_CTX_new(TLS_server_method());
        if (!tls_context || SSL_CTX_set_min_proto_version(tls_context, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(tls_context, opts.at("--cert").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_context, opts.at("--key").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(tls_context) != 1) {
            std::fprintf(stderr, "证书或私钥读不出来\n");
            return 1;
        }
    }
    FrontServer server;
    install_routes(server, **store);
    const int bound = server.bind(bare, port);
    if (bound <= 0) {
        std::fprintf(stderr, "无法监听 %s\n", listen.c_str());
        return 1;
    }
    const std::string url = opts.contains("--url")
                                ? opts.at("--url")
                                : std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(bound);
    {
        // The address invitations name.
        std::ofstream out(data / "server-url", std::ios::binary | std::ios::trunc);
        out << url;
    }
    std::printf("listening %s\n", url.c_str());
    std::fflush(stdout);
    server.serve(tls_context);
    return 0;
}

int invite(const std::vector<std::string>& words, const fs::path& data) {
    if (words.size() != 2 || words[0].empty() || words[1].empty()) return usage();
    auto store = CollabStore::open(data);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().c_str());
        return 1;
    }
    auto code = (*store)->invite(words[0], words[1]);
    if (!code) {
        std::fprintf(stderr, "无法生成邀请码：%s\n", code.error().c_str());
        return 1;
    }
    std::string url = read_text(data / "server-url");
    if (url.empty()) url = "http://127.0.0.1:8765";
    std::printf("%s#%s\n", url.c_str(), code->c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return usage();
    const std::string command = argv[1];
    std::map<std::string, std::string> opts;
    std::vector<std::string> words;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.starts_with("--")) {
            if (i + 1 >= argc) return usage();
            opts[a] = argv[++i];
        } else {
            words.push_back(a);
        }
    }
    const fs::path data = opts.contains("--data") ? fs::path(opts.at("--data")) : default_data_dir();
    if (command == "serve" && words.empty()) return serve(opts, data);
    if (command == "invite") return invite(words, data);
    return usage();
}
