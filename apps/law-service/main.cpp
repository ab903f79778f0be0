// quillmark-law-service: serves a law database file to QuillMark over the
// NAS law service protocol.
//
//   quillmark-law-service --db FILE --tokens FILE [--host ADDR] [--port N] [--cert PEM --key PEM]
//                         [--semantic-port N]
//   quillmark-law-service --new-token --tokens FILE
//
// --new-token prints a new token once and appends only its SHA-256
// digest to the token file. --semantic-port names the port of our semantic
// service (law-semantic) on this machine, which answers semantic searches.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "foundation/core/hash.h"
#include "law_service.h"

namespace {

qm::law_service::LawService* g_service = nullptr;

void on_signal(int) {
    if (g_service) g_service->stop();
}

int usage() {
    std::cerr << "用法：quillmark-law-service --db 法条库文件 --tokens 令牌摘要文件 [--host 地址] [--port 端口] "
                 "[--cert 证书 --key 私钥] [--semantic-port 语义检索服务端口]\n      quillmark-law-service --new-token --tokens 令牌摘要文件\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    qm::law_service::LawServiceOptions options;
    std::string tokens;
    bool make_token = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--db") options.db_path = value();
        else if (a == "--tokens") tokens = value();
        else if (a == "--host") options.host = value();
        else if (a == "--port") {
            const std::string v = value();
            if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(v) > 65535) {
                std::cerr << "--port 须是 0 到 65535 之间的端口号（0 表示任选空闲端口），收到：" << v << "\n";
                return usage();
            }
            options.port = static_cast<std::uint16_t>(std::stoul(v));
        }
        else if (a == "--cert") options.cert_file = value();
        else if (a == "--key") options.key_file = value();
        else if (a == "--semantic-port") {
            const std::string v = value();
            if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) return usage();
            const unsigned long port = std::stoul(v);
            if (port < 1 || port > 65535) return usage();
            options.semantic_port = static_cast<std::uint16_t>(port);
        }
        else if (a == "--new-token") make_token = true;
        else return usage();
    }
    if (tokens.empty()) return usage();
    if (make_token) {
        const std::string token = qm::law_service::new_service_token();
        std::ofstream out(tokens, std::ios::app);
        out << qm::core::sha256_hex(token) << "\n";
        if (!out) {
            std::cerr << "令牌文件写不进去\n";
            return 1;
        }
        std::cout << token << std::endl;
        return 0;
    }
    if (options.db_path.empty()) return usage();
    auto digests = qm::law_service::read_token_digests(tokens);
    if (!digests) {
        std::cerr << digests.error() << "\n";
        return 1;
    }
    options.token_digests = std::move(*digests);
    auto service = qm::law_service::LawService::bind(std::move(options));
    if (!service) {
        std::cerr << service.error() << "\n";
        return 1;
    }
    g_service = service->get();
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::cout << "listening on port " << (*service)->port() << std::endl;
    (*service)->run();
    return 0;
}
