// The tender sites as loopback stand-ins, for the bid radar's tests and the
// award lookup's: 中国政府采购网's full-text search (tender, award and deal
// notices; a search by an enterprise's name), two detail pages and its
// rate-limit answer, read by our page script in the local Chromium; and the
// list interfaces of the other sites on one host.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

inline std::string ccgp_result_item(const std::string& href, const std::string& title, const std::string& type,
                        const std::string& region) {
    return "<li><a href=\"" + href + "\" target=\"_blank\">\n  " + title +
           "\n</a><p>摘要</p><span>2025.03.08 10:21:33 | 采购人：某市司法局 | 代理机构：某招标有限公司<br/>"
           "<strong>" + type + "</strong> | " + region + " | <strong>服务/法律服务</strong></span></li>";
}

inline std::string ccgp_result_page(const std::string& items) {
    return "<html><body><ul class=\"vT-srch-result-list-bid\">" + items + "</ul></body></html>";
}

// 中国政府采购网 on one loopback host: the search (tender and award
// notices), two detail pages, and a rate-limit answer when asked for.
class FakeCcgpSite {
public:
    FakeCcgpSite() {
        server_.Get("/bxsearch", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mu_);
                searches_.push_back(req.get_param_value("bidType") + ":" + req.get_param_value("kw") + ":" +
                                    req.get_param_value("page_index"));
            }
            if (rate_limit_awards_ && req.get_param_value("bidType") == "7") {
                res.set_content("<html><body>您的访问过于频繁，请稍后再试</body></html>", "text/html; charset=utf-8");
                return;
            }
            if (req.get_param_value("kw") == "北京某某律师事务所" && req.get_param_value("bidType") == "7") {
                res.set_content(ccgp_result_page(ccgp_result_item("/cggg/zygg/zbgg/202503/t20250308_2.htm",
                                                        "某市司法局法律顾问服务项目中标(成交)结果公告",
                                                        "中标公告", "北京")),
                                "text/html; charset=utf-8");
                return;
            }
            if (req.get_param_value("kw") != "法律") {
                res.set_content(ccgp_result_page(""), "text/html; charset=utf-8");
                return;
            }
            if (req.get_param_value("bidType") == "7") {
                res.set_content(ccgp_result_page(ccgp_result_item("/cggg/zygg/zbgg/202503/t20250308_2.htm",
                                                        "某市司法局法律顾问服务项目中标(成交)结果公告",
                                                        "中标公告", "北京")),
                                "text/html; charset=utf-8");
                return;
            }
            res.set_content(ccgp_result_page(ccgp_result_item("/cggg/dfgg/gkzb/202503/t20250307_1.htm",
                                                    "某市司法局法律顾问服务项目公开招标公告", "公开招标公告",
                                                    "北京") +
                                        ccgp_result_item("/cggg/dfgg/gkzb/202503/t20250307_9.htm", "办公桌椅采购项目",
                                                    "公开招标公告", "北京")),
                            "text/html; charset=utf-8");
        });
        server_.Get("/cggg/dfgg/gkzb/202503/t20250307_1.htm", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><body><p>项目编号：BJ-2025-001</p><p>预算金额：50万元</p>"
                            "<p>提交投标文件截止时间：2025年3月28日 09:30</p></body></html>",
                            "text/html; charset=utf-8");
        });
        server_.Get("/cggg/zygg/zbgg/202503/t20250308_2.htm", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><body><p>项目编号：BJ-2025-001</p><table><tr><th>中标供应商名称</th>"
                            "<th>中标金额（万元）</th></tr><tr><td>北京某某律师事务所</td><td>45</td></tr>"
                            "</table></body></html>",
                            "text/html; charset=utf-8");
        });
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            if (on_request) on_request(req.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the loop runs would leave it listening for ever.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeCcgpSite() {
        server_.stop();
        thread_.join();
    }
    std::string root() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> searches() {
        std::lock_guard lock(mu_);
        return searches_;
    }
    std::atomic<bool> rate_limit_awards_{false};
    // Called with each request's path before it is answered; set before
    // anything asks.
    std::function<void(const std::string& path)> on_request;

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> searches_;
};

// Every tender site on one loopback server: 全国公共资源交易平台 answers a
// full first page and then its rate-limit page; everything else is 404.
class FakeTenderSites {
public:
    FakeTenderSites() {
        server_.Post("/information/pubTradingInfo/getTradList", [this](const httplib::Request& req,
                                                                       httplib::Response& res) {
            const std::string page = req.get_param_value("PAGENUMBER");
            {
                std::lock_guard lock(mu_);
                ggzy_pages_.push_back(page);
            }
            if (page != "1") {
                res.set_content("<p>您的访问过于频繁</p>", "text/html");
                return;
            }
            std::string records;
            for (int i = 0; i < 20; ++i) {
                if (i) records += ",";
                records += R"({"id":"d)" + std::to_string(i) + R"(","title":")" +
                           (i == 0 ? std::string("某市司法局法律顾问服务") : "办公家具采购" + std::to_string(i)) +
                           R"(","informationTypeText":"交易公告","provinceText":"北京市","publishTime":"2025-03-05"})";
            }
            res.set_content(R"({"code":200,"data":{"records":[)" + records + "]}}", "application/json");
        });
        server_.Get("/information/deal/d0", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<p>采购人：某市司法局；</p><p>预算金额：30万元</p>", "text/html; charset=utf-8");
        });
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            {
                std::lock_guard lock(mu_);
                paths_.push_back(req.path);
            }
            if (on_request) on_request(req.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeTenderSites() {
        server_.stop();
        thread_.join();
    }
    std::string root() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> ggzy_pages() {
        std::lock_guard lock(mu_);
        return ggzy_pages_;
    }
    std::vector<std::string> paths() {
        std::lock_guard lock(mu_);
        return paths_;
    }
    // As FakeCcgpSite's.
    std::function<void(const std::string& path)> on_request;

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> ggzy_pages_, paths_;
};

}  // namespace qm::testing
