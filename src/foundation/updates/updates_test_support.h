// Test helpers for the update module: a throwaway minisign key that signs
// packages, and an https update site on 127.0.0.1 with a certificate made
// for the test run (never stored in the repository).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/encoding.h"
#include "fs_test_support.h"
#include "foundation/updates/update_check.h"
#include "loopback_http_server.h"

namespace qm::updates::testing {

class TestSigner {
public:
    TestSigner() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk_, sk_);
        randombytes_buf(key_id_, sizeof key_id_);
    }
    ~TestSigner() { sodium_memzero(sk_, sizeof sk_); }

    // Base64 of the public-key file text.
    std::string public_key() const {
        std::string blob = "Ed" + id() + std::string(reinterpret_cast<const char*>(pk_), 32);
        return core::base64_encode("untrusted comment: minisign public key TEST\n" + core::base64_encode(blob) + "\n");
    }
    // Base64 of a signature file over `data`.
    std::string sign(std::string_view data, bool prehashed = true, std::string trusted = "timestamp:1 file:pkg") const {
        std::string message(data);
        if (prehashed) {
            unsigned char digest[64];
            crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
            message.assign(reinterpret_cast<const char*>(digest), 64);
        }
        const std::string sig = detached(message);
        const std::string blob = std::string(prehashed ? "ED" : "Ed") + id() + sig;
        const std::string global = detached(sig + trusted);
        return core::base64_encode("untrusted comment: signature from test key\n" + core::base64_encode(blob) +
                                   "\ntrusted comment: " + trusted + "\n" + core::base64_encode(global) + "\n");
    }

private:
    std::string id() const { return std::string(reinterpret_cast<const char*>(key_id_), 8); }
    std::string detached(std::string_view m) const {
        unsigned char out[64];
        crypto_sign_detached(out, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk_);
        return std::string(reinterpret_cast<const char*>(out), 64);
    }
    unsigned char pk_[32]{};
    unsigned char sk_[64]{};
    unsigned char key_id_[8]{};
};

// A certificate for 127.0.0.1 and localhost, made with the openssl command.
struct TestCertificate {
    qm::testing::TempDir dir;
    std::filesystem::path cert = dir.path() / "cert.pem";
    std::filesystem::path key = dir.path() / "key.pem";
    TestCertificate() {
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1"
            " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" + key.string() + "' -out '" +
            cert.string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make the test certificate";
    }
};

// An https site on 127.0.0.1; the primary base is https://127.0.0.1:port,
// the mirror https://localhost:port, so both hosts reach one server.
class FakeUpdateSite {
public:
    FakeUpdateSite() {
        http_.start();
    }
    ~FakeUpdateSite() {
        http_.stop();
    }
    httplib::SSLServer& server() { return *http_; }
    int port() const { return http_.port(); }
    UpdateSources sources(std::string public_key) const {
        return UpdateSources{fmt::format("https://127.0.0.1:{}", http_.port()), fmt::format("https://localhost:{}", http_.port()),
                             std::move(public_key), cert_.cert.string()};
    }
    // Paths asked for, in order.
    std::vector<std::string> requests() {
        std::lock_guard g(mu_);
        return requests_;
    }
    void record(const httplib::Request& req) {
        std::lock_guard g(mu_);
        requests_.push_back(req.path);
    }

private:
    TestCertificate cert_;
    qm::testing::LoopbackHttpServer<httplib::SSLServer> http_{cert_.cert.c_str(), cert_.key.c_str()};
    std::mutex mu_;
    std::vector<std::string> requests_;
};

}  // namespace qm::updates::testing
