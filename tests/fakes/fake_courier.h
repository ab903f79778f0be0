// Stand-ins for the two courier-tracking services on 127.0.0.1: Kuaidi100
// checks the MD5 signature of every query against its customer and key;
// Juhe checks its key and answers from its error_code table. Answers per
// tracking number are scripted; every request is recorded.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http_server.h"

namespace qm::testing {

class FakeCourier {
public:
    struct Request {
        std::string path;
        std::map<std::string, std::string> form;
    };

    FakeCourier(std::string kuaidi_customer, std::string kuaidi_key, std::string juhe_key)
        : customer_(std::move(kuaidi_customer)), kuaidi_key_(std::move(kuaidi_key)), juhe_key_(std::move(juhe_key)) {
        server_->Post("/poll/query.do", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            Request r{req.path, form_of(req)};
            requests_.push_back(r);
            const std::string expected = md5_upper(r.form["param"] + kuaidi_key_ + customer_);
            if (r.form["customer"] != customer_ || r.form["sign"] != expected) {
                res.set_content(R"({"result":false,"returnCode":"501","message":"签名错误"})", "application/json");
                return;
            }
            const std::string num = number_of(r.form["param"]);
            auto it = kuaidi_.find(num);
            res.set_content(it != kuaidi_.end() ? it->second : R"({"result":false,"returnCode":"400","message":"查询无结果"})",
                            "application/json");
        });
        server_->Post("/exp/index", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            Request r{req.path, form_of(req)};
            requests_.push_back(r);
            if (r.form["key"] != juhe_key_) {
                res.set_content(R"({"resultcode":"101","reason":"错误的请求KEY","result":null,"error_code":10001})",
                                "application/json");
                return;
            }
            if (quota_exhausted_) {
                res.set_content(R"({"resultcode":"112","reason":"超过每日可允许请求次数","result":null,"error_code":10012})",
                                "application/json");
                return;
            }
            auto it = juhe_.find(r.form["no"]);
            res.set_content(it != juhe_.end() ? it->second
                                              : R"({"resultcode":"204","reason":"暂无物流","result":null,"error_code":204304})",
                            "application/json");
        });
        server_.start();
    }

    std::string base() const { return server_.url(); }
    void kuaidi_answer(const std::string& num, std::string body) {
        std::lock_guard lock(mu_);
        kuaidi_[num] = std::move(body);
    }
    void juhe_answer(const std::string& num, std::string body) {
        std::lock_guard lock(mu_);
        juhe_[num] = std::move(body);
    }
    void set_quota_exhausted(bool v) {
        std::lock_guard lock(mu_);
        quota_exhausted_ = v;
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

    static std::string md5_upper(const std::string& s) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        for (unsigned i = 0; i < n; ++i) {
            out += hex[d[i] >> 4];
            out += hex[d[i] & 15];
        }
        return out;
    }

private:
    static std::map<std::string, std::string> form_of(const httplib::Request& req) {
        std::map<std::string, std::string> out;
        httplib::Params params;
        httplib::detail::parse_query_text(req.body, params);
        for (const auto& [k, v] : params) out[k] = v;
        return out;
    }
    static std::string number_of(const std::string& param) {
        const auto at = param.find("\"num\":\"");
        if (at == std::string::npos) return {};
        const auto start = at + 7;
        return param.substr(start, param.find('"', start) - start);
    }

    std::string customer_, kuaidi_key_, juhe_key_;
    mutable std::mutex mu_;
    std::map<std::string, std::string> kuaidi_, juhe_;
    bool quota_exhausted_ = false;
    std::vector<Request> requests_;
    LoopbackHttpServer<> server_;
};

}  // namespace qm::testing
