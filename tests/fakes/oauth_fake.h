// A fake OAuth 2.0 authorization server on 127.0.0.1 for tests: the
// device-code grant (pending for a set number of polls, then tokens, or a
// refusal), and the authorization-code grant with PKCE, whose /authorize
// redirects straight back to the caller's loopback address, and the
// refresh-token grant. Token requests are recorded as their form fields.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.h"

namespace qm::testing {

// base64url(SHA-256(verifier)) without padding.
inline std::string pkce_s256(const std::string& verifier) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    int bits = 0;
    unsigned value = 0;
    for (unsigned char c : d) {
        value = (value << 8) | c;
        bits += 8;
        while (bits >= 6) {
            out += kAlphabet[(value >> (bits - 6)) & 63];
            bits -= 6;
        }
    }
    if (bits > 0) out += kAlphabet[(value << (6 - bits)) & 63];
    return out;
}

class FakeOAuthServer {
public:
    // The handlers read the members below; the server stops before they go.
    ~FakeOAuthServer() { server_.stop(); }
    std::string client_id = "quillmark-test-client";
    std::string access_token = "at-fake-0123456789-secret";
    std::string refresh_token = "rt-fake-9876543210-secret";
    int pending_polls = 2;         // device-code polls answered "authorization_pending"
    std::string device_refusal;    // an "error" for the device grant instead of tokens
    bool redirect_with_wrong_state = false;

    FakeOAuthServer() {
        server_->Post("/device/code", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(mu_);
            if (req.get_param_value("client_id") != client_id) return refuse(res, 401, "invalid_client");
            res.set_content(nlohmann::json{{"device_code", "dev-code-1"},
                                           {"user_code", "WDJB-MJHT"},
                                           {"verification_uri", server_.url("/device")},
                                           {"interval", 0},
                                           {"expires_in", 600}}
                                .dump(),
                            "application/json");
        });
        server_->Get("/authorize", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(mu_);
            challenge_ = req.get_param_value("code_challenge");
            redirect_uri_ = req.get_param_value("redirect_uri");
            const std::string state = redirect_with_wrong_state ? "forged" : req.get_param_value("state");
            if (req.get_param_value("client_id") != client_id ||
                req.get_param_value("code_challenge_method") != "S256")
                return refuse(res, 400, "invalid_request");
            res.status = 302;
            res.set_header("Location", redirect_uri_ + "?code=auth-code-1&state=" + state);
        });
        server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(mu_);
            std::map<std::string, std::string> form;
            for (const auto& [k, v] : req.params) form[k] = v;
            token_requests_.push_back(form);
            if (form["client_id"] != client_id) return refuse(res, 401, "invalid_client");
            const std::string grant = form["grant_type"];
            if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
                if (form["device_code"] != "dev-code-1") return refuse(res, 400, "invalid_grant");
                if (!device_refusal.empty()) return refuse(res, 400, device_refusal);
                if (polls_++ < pending_polls) return refuse(res, 400, "authorization_pending");
                return tokens(res);
            }
            if (grant == "authorization_code") {
                if (form["code"] != "auth-code-1" || form["redirect_uri"] != redirect_uri_ ||
                    s256(form["code_verifier"]) != challenge_)
                    return refuse(res, 400, "invalid_grant");
                return tokens(res);
            }
            if (grant == "refresh_token") {
                if (form["refresh_token"] != refresh_token) return refuse(res, 400, "invalid_grant");
                // Each refresh hands out a new access token.
                access_token = "at-fake-refreshed-" + std::to_string(++refreshes_) + "-secret";
                return tokens(res);
            }
            refuse(res, 400, "unsupported_grant_type");
        });
        server_.start();
    }

    std::string url(std::string_view path) const { return server_.url(path); }
    std::vector<std::map<std::string, std::string>> token_requests() {
        std::lock_guard<std::mutex> g(mu_);
        return token_requests_;
    }

private:
    static void refuse(httplib::Response& res, int status, const std::string& error) {
        res.status = status;
        res.set_content(nlohmann::json{{"error", error}}.dump(), "application/json");
    }
    void tokens(httplib::Response& res) {
        res.set_content(nlohmann::json{{"access_token", access_token},
                                       {"refresh_token", refresh_token},
                                       {"token_type", "Bearer"},
                                       {"expires_in", 3600}}
                            .dump(),
                        "application/json");
    }
    static std::string s256(const std::string& verifier) { return pkce_s256(verifier); }

    LoopbackHttpServer<> server_;
    std::mutex mu_;
    std::string challenge_, redirect_uri_;
    int polls_ = 0;
    int refreshes_ = 0;
    std::vector<std::map<std::string, std::string>> token_requests_;
};

}  // namespace qm::testing
