// firm-collab-server serve [--data DIR] [--listen HOST:PORT] [--url URL] [--cert FILE --key FILE] [--plain on]
// firm-collab-server invite LOGIN DISPLAY [--data DIR]
// firm-collab-server revoke LOGIN [DEVICE] [--data DIR]
//
// The server speaks https: with the certificate and key given, or else with
// a certificate of its own that it makes at its first start and keeps in
// DIR/tls (clients remember it at their first sign-in). Plain http is
// served only when asked for, and only on loopback, private and Tailscale
// addresses.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>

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

// Returns 2 so that callers can write "return usage()": a malformed command line ends with 2,
// while failures at work end with 1.
int usage() {
    std::fprintf(stderr,
                 "用法：\n"
                 "  firm-collab-server serve [--data 目录] [--listen 地址:端口] [--url 对外地址] [--cert 证书 --key 私钥] [--plain on]\n"
                 "  firm-collab-server invite 登录名 显示名 [--data 目录]\n"
                 "  firm-collab-server revoke 登录名 [设备名] [--data 目录]\n");
    return 2;
}

// An unset and an empty variable count the same. The fallback is relative to the working
// directory, so serve, invite and revoke meet in the same store only when started from the same
// place or given the same --data.
fs::path default_data_dir() {
    const char* env = std::getenv("FIRM_COLLAB_SERVER_DATA");
    return env && *env ? fs::path(env) : fs::path("firm-collab-data");
}

// A file that cannot be opened gives an empty string, just like an empty file; invite relies on
// this to choose its default address.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The server's own certificate: made once, a P-256 key readable by its owner
// only and a self-signed certificate for ten years. Empty on success.
std::string ensure_own_certificate(const fs::path& cert, const fs::path& key) {
    // The pair is kept only when both halves exist. With one missing, both are made anew, and
    // clients that remembered the former certificate meet a different one.
    if (fs::exists(cert) && fs::exists(key)) return {};
    std::error_code ec;
    fs::create_directories(cert.parent_path(), ec);
    if (ec) return "无法创建证书目录：" + ec.message();
    ::chmod(cert.parent_path().c_str(), 0700);
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    std::string failed;
    if (!pkey || !x) failed = "无法生成密钥";
    unsigned char serial[16];
    if (failed.empty()) {
        std::ifstream random("/dev/urandom", std::ios::binary);
        random.read(reinterpret_cast<char*>(serial), sizeof serial);
        // Clearing the top bit keeps the serial within 16 encoded bytes: a first byte of 0xff
        // becomes 0x7f, which needs no extra zero byte in front to count as positive.
        serial[0] &= 0x7f;
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
        BN_free(bn);
        // X.509 versions are numbered from zero, so 2 stands for version 3.
        X509_set_version(x, 2);
        // Validity starts an hour ago, so a client whose clock runs a little behind still accepts
        // a certificate made just now.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600);
        X509_set_pubkey(x, pkey);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("firm-collab-server"), -1, -1, 0);
        // Issuer and subject are the same name, as a self-signed certificate needs. Each field
        // must be set before X509_sign, since the signature covers them.
        X509_set_issuer_name(x, name);
        if (X509_sign(x, pkey, EVP_sha256()) == 0) failed = "无法签发证书";
    }
    if (failed.empty()) {
        const fs::path key_tmp = key.string() + ".tmp";
        // The mode is given at creation, so a new key file has no moment in which others could
        // read it.
        const int fd = ::open(key_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FILE* kf = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
        FILE* cf = std::fopen((cert.string() + ".tmp").c_str(), "wb");
        const bool wrote = kf && cf && PEM_write_PrivateKey(kf, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                           PEM_write_X509(cf, x) == 1;
        if (kf) std::fclose(kf);
        if (cf) std::fclose(cf);
        if (!wrote) {
            failed = "无法写出证书";
        } else {
            // The key goes first. If a first start stops between the two renames, the certificate
            // is still missing, so the next start makes both again.
            fs::rename(key_tmp, key, ec);
            if (!ec) fs::rename(cert.string() + ".tmp", cert, ec);
            if (ec) failed = "无法写出证书：" + ec.message();
        }
    }
    X509_free(x);
    EVP_PKEY_free(pkey);
    return failed;
}

// Options are checked first, then the store is opened, the certificate loaded and the port bound;
// the address is published only after that. The call then stays in server.serve until the server
// ends.
int serve(const std::map<std::string, std::string>& opts, const fs::path& data) {
    std::string listen = opts.contains("--listen") ? opts.at("--listen") : "127.0.0.1:8765";
    // Splitting at the last colon leaves IPv6 addresses whole: "[::1]:8765" gives host "[::1]" and
    // port 8765.
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return usage();
    std::string host = listen.substr(0, colon);
    const int port = std::atoi(listen.c_str() + colon + 1);
    const bool plain = opts.contains("--plain") && opts.at("--plain") == "on";
    const bool tls = !plain;
    // Binding takes the address without brackets, "::1", while the URL below keeps them.
    const std::string bare = host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host;
    if (plain && !qm::credentials::is_firm_collab_private_host(host)) {
        std::fprintf(stderr, "明文 http 只能开在本机、所内网或 Tailscale 地址上；其他地址请去掉 --plain，用 https\n");
        return 2;
    }
    auto store = CollabStore::open(data);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().c_str());
        return 1;
    }
    SSL_CTX* tls_context = nullptr;
    if (tls) {
        fs::path cert_file = data / "tls" / "cert.pem";
        fs::path key_file = data / "tls" / "key.pem";
        // The two options belong together: one alone is a usage error, and the server's own pair
        // is made only when neither is given.
        if (opts.contains("--cert") || opts.contains("--key")) {
            if (!opts.contains("--cert") || !opts.contains("--key")) return usage();
            cert_file = opts.at("--cert");
            key_file = opts.at("--key");
        } else if (auto failed = ensure_own_certificate(cert_file, key_file); !failed.empty()) {
            std::fprintf(stderr, "%s\n", failed.c_str());
            return 1;
        }
        tls_context = SSL_CTX_new(TLS_server_method());
        // The last check confirms that the key fits the certificate, so a mixed-up pair stops the
        // start here and not at a client's first handshake.
        if (!tls_context || SSL_CTX_set_min_proto_version(tls_context, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(tls_context, cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_context, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(tls_context) != 1) {
            std::fprintf(stderr, "证书或私钥读不出来\n");
            return 1;
        }
    }
    // Declared after the store, so it is destroyed first and its routes do not outlive the store
    // they refer to.
    FrontServer server;
    install_routes(server, **store);
    const int bound = server.bind(bare, port);
    if (bound <= 0) {
        std::fprintf(stderr, "无法监听 %s\n", listen.c_str());
        return 1;
    }
    // The port is the one that bind reported, not the one asked for.
    const std::string url = opts.contains("--url")
                                ? opts.at("--url")
                                : std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(bound);
    {
        // The address invitations name.
        std::ofstream out(data / "server-url", std::ios::binary | std::ios::trunc);
        out << url;
    }
    std::printf("listening %s\n", url.c_str());
    // Piped output is buffered in blocks, and the next call does not return while the server runs,
    // so the line must be flushed now.
    std::fflush(stdout);
    server.serve(tls_context);
    return 0;
}

int revoke(const std::vector<std::string>& words, const fs::path& data) {
    if (words.empty() || words.size() > 2 || words[0].empty()) return usage();
    auto store = CollabStore::open(data);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().c_str());
        return 1;
    }
    // Without a device word an empty name is passed, the same as an empty DEVICE argument.
    auto count = (*store)->revoke(words[0], words.size() == 2 ? words[1] : std::string());
    if (!count) {
        std::fprintf(stderr, "无法收回登录：%s\n", count.error().c_str());
        return 1;
    }
    std::printf("已收回 %d 个设备的登录\n", *count);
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
    // Writing to a connection the client has closed raises SIGPIPE, which would end the whole
    // process; ignored, the write just fails.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return usage();
    const std::string command = argv[1];
    std::map<std::string, std::string> opts;
    std::vector<std::string> words;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.starts_with("--")) {
            if (i + 1 >= argc) return usage();
            // Each option takes the next argument as its value, even one that begins with "--"; a
            // repeated option keeps its last value.
            opts[a] = argv[++i];
        } else {
            words.push_back(a);
        }
    }
    const fs::path data = opts.contains("--data") ? fs::path(opts.at("--data")) : default_data_dir();
    if (command == "serve" && words.empty()) return serve(opts, data);
    if (command == "invite") return invite(words, data);
    if (command == "revoke") return revoke(words, data);
    return usage();
}
