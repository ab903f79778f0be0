// The Feishu command-line tool's download as a process, for the page tests:
// it packs the program named by its argument (the tool's stand-in) as the
// pinned release archive, answers 404 on the mirror and the archive on the
// release source, prints one JSON line (base, CA file, the archive's
// SHA-256) and answers "hits <path>" one a line until its input closes.
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "fakes/fake_lark_download.h"

namespace {

std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fake_lark_download_service <program to pack as lark-cli>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string program((std::istreambuf_iterator<char>(in)), {});
    const std::string archive = qm::testing::gzip_bytes(qm::testing::tar_bytes({{"lark-cli", program}}));
    if (program.empty() || archive.empty()) {
        std::cerr << "cannot pack " << argv[1] << "\n";
        return 2;
    }
    qm::testing::FakeLarkDownload server;
    if (!server.ready()) {
        std::cerr << "no test certificate authority\n";
        return 2;
    }
    const std::string file = "lark-cli-1.0.98-linux-amd64.tar.gz";
    const std::string mirror = "/-/binary/lark-cli/v1.0.98/" + file;
    const std::string release = "/larksuite/cli/releases/download/v1.0.98/" + file;
    server.route(mirror, {.status = 404});
    server.route(release, {.body = archive});
    std::cout << nlohmann::json{{"base", server.base()},
                                {"ca_file", server.ca_file()},
                                {"sha256", sha256_hex(archive)},
                                {"mirror_path", mirror},
                                {"release_path", release}}
                     .dump()
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, path;
        words >> command >> path;
        if (command == "hits")
            std::cout << server.hits(path) << std::endl;
        else
            std::cout << "error unknown command" << std::endl;
    }
    return 0;
}
