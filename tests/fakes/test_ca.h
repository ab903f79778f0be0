// A certificate authority made for one test run (never stored in the
// repository) and a server certificate it signs for the given host names.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qm::testing {

class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::vector<std::string>& dns_names) {
        char tmpl[] = "/tmp/qm-test-ca-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::string san = "subjectAltName=";
        for (std::size_t i = 0; i < dns_names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + dns_names[i];
        std::ofstream(dir_ / "ext.cnf") << san << "\n";
        const std::string d = "'" + dir_.string() + "/";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        const std::string cmds[] = {
            "openssl req -x509" + ec + "-days 1 -subj '/CN=QuillMark Test CA' -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " + d + "ca.key' -out " + d + "ca.pem'",
            "openssl req" + ec + "-subj '/CN=" + dns_names.front() + "' -keyout " + d + "server.key' -out " + d + "server.csr'",
            "openssl x509 -req -days 1 -in " + d + "server.csr' -CA " + d + "ca.pem' -CAkey " + d + "ca.key' -CAcreateserial"
            " -extfile " + d + "ext.cnf' -out " + d + "server.pem'",
        };
        for (const auto& c : cmds) ok_ = ok_ && std::system((c + " >/dev/null 2>&1").c_str()) == 0;
    }
    ~TestCertificateAuthority() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }
    std::string ca_file() const { return (dir_ / "ca.pem").string(); }
    std::string cert_file() const { return (dir_ / "server.pem").string(); }
    std::string key_file() const { return (dir_ / "server.key").string(); }

private:
    std::filesystem::path dir_;
    bool ok_ = true;
};

}  // namespace qm::testing
