// The tender sites as loopback stand-ins, for the bid radar's tests and the
// award lookup's: 中国政府采购网's full-text search (tender, award and deal
// notices; a search by an enterprise's name), two detail pages and its
// rate-limit answer, read by our page script in the local Chromium; and the
// eight sites reached over HTTP, one loopback server per host (below).
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qm::testing {

// Serves canned search results and notices over loopback HTTP and records what was asked. The ccgp
// helpers build the HTML that FakeCcgpSite picks by keyword and bid type. FakeTenderHost instead
// looks a GET up among its detail pages, then lets a key function turn a list request into a short
// key or a refusal, and sends the reply stored under that key. FakeTenderSites joins such hosts
// and gives them their key functions, while the builders in namespace tender make the bodies a
// test stores. Server threads and the test share each host's records under its mutex; callbacks
// and routes are to be set before the first request.
inline std::string ccgp_result_item(const std::string& href, const std::string& title, const std::string& type,
                        const std::string& region) {
    return "<li><a href=\"" + href + "\" target=\"_blank\">\n  " + title +
           "\n</a><p>摘要</p><span>2025.03.08 10:21:33 | 采购人：某市司法局 | 代理机构：某招标有限公司<br/>"
           "<strong>" + type + "</strong> | " + region + " | <strong>服务/法律服务</strong></span></li>";
}

// With no items the list element is still there, so an empty search differs from a page of another
// shape, such as the rate-limit answer.
inline std::string ccgp_result_page(const std::string& items) {
    return "<html><body><ul class=\"vT-srch-result-list-bid\">" + items + "</ul></body></html>";
}

// 中国政府采购网 on one loopback host: the search (tender and award
// notices), two detail pages, and a rate-limit answer when asked for.
class FakeCcgpSite {
public:
    FakeCcgpSite() {
        // The checks run from the narrowest to the widest: throttling, the enterprise's name, any
        // unknown keyword, then awards, and tenders for what is left. The page index is only
        // recorded, so every page of a search gives the same items.
        server_.Get("/bxsearch", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // Recorded before any answer is chosen, so throttled and empty searches count too.
                // A search with bidType=7, kw=法律 and page_index=1 is kept as "7:法律:1".
                std::lock_guard lock(mu_);
                searches_.push_back(req.get_param_value("bidType") + ":" + req.get_param_value("kw") + ":" +
                                    req.get_param_value("page_index"));
            }
            // Only award searches (bidType 7) are throttled; tender searches go on working. The
            // answer has status 200, so only its text tells the caller.
            if (rate_limit_awards_ && req.get_param_value("bidType") == "7") {
                res.set_content("<html><body>您的访问过于频繁，请稍后再试</body></html>", "text/html; charset=utf-8");
                return;
            }
            // Has to come before the test for 法律 below, which would answer this name with an empty
            // list. It leads to the same award notice as the 法律 search, so both ways end at one
            // detail page.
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
            // Two tenders, of which only the first is about legal services. The second, for office
            // desks and chairs, has no route for its detail page, so opening it gives a 404.
            res.set_content(ccgp_result_page(ccgp_result_item("/cggg/dfgg/gkzb/202503/t20250307_1.htm",
                                                    "某市司法局法律顾问服务项目公开招标公告", "公开招标公告",
                                                    "北京") +
                                        ccgp_result_item("/cggg/dfgg/gkzb/202503/t20250307_9.htm", "办公桌椅采购项目",
                                                    "公开招标公告", "北京")),
                            "text/html; charset=utf-8");
        });
        // The project number BJ-2025-001 is the same as on the award page below, so a test can
        // match the tender to its award.
        server_.Get("/cggg/dfgg/gkzb/202503/t20250307_1.htm", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><body><p>项目编号：BJ-2025-001</p><p>预算金额：50万元</p>"
                            "<p>提交投标文件截止时间：2025年3月28日 09:30</p></body></html>",
                            "text/html; charset=utf-8");
        });
        // The amount's unit stands only in the column heading: 45 under 万元 means 450,000 yuan,
        // against the tender's budget of 50万元.
        server_.Get("/cggg/zygg/zbgg/202503/t20250308_2.htm", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><body><p>项目编号：BJ-2025-001</p><table><tr><th>中标供应商名称</th>"
                            "<th>中标金额（万元）</th></tr><tr><td>北京某某律师事务所</td><td>45</td></tr>"
                            "</table></body></html>",
                            "text/html; charset=utf-8");
        });
        // Runs before routing, so it sees unknown paths too; Unhandled lets the normal route
        // answer afterwards. No lock is held here, so the callback may call searches().
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            if (on_request) on_request(req.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Binding first gives a free port, known before the thread starts, so root() is right as
        // soon as the constructor returns. Listening blocks until the stop and therefore needs its
        // own thread.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the loop runs would leave it listening for ever.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The stop makes the listening call return, which lets the join finish. The join must come
    // before the members go, since the handlers use them and destroying a thread that is still
    // joinable ends the program.
    ~FakeCcgpSite() {
        server_.stop();
        thread_.join();
    }
    std::string root() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> searches() {
        std::lock_guard lock(mu_);
        return searches_;
    }
    // Atomic because the search handler reads it without the mutex, so a test may switch it while
    // the server runs.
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

// ---------------------------------------------------------------------------
// The eight tender sites reached over HTTP, one loopback server per host.
// Each host answers its list interface on the site's own path and refuses,
// with HTTP 400, a request whose Referer, content type or keys are not what
// the site expects (the refusal is kept for the test to see). A list request
// is named by a short key ("法律:1", "/flgg-2703/010/2/", "招标公告", ...);
// the test sets the answer per key, every other request gets an empty list.
// Detail pages are served by their full address (path and query).

struct TenderReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json; charset=utf-8";
};

inline TenderReply tender_json(std::string body) { return TenderReply{200, std::move(body)}; }
inline TenderReply tender_html(std::string body) {
    return TenderReply{200, std::move(body), "text/html; charset=utf-8"};
}
// The status is 200, as for a normal page, so a caller can know the throttling only by the text.
inline TenderReply tender_rate_limit_page() {
    return tender_html("<html><body><p>您的访问过于频繁，请稍后再试</p></body></html>");
}
inline TenderReply tender_unavailable() { return TenderReply{503, "Service Unavailable", "text/plain"}; }
// An answer of the given size; one byte over 4 MiB is refused by the fetch.
inline TenderReply tender_sized(std::size_t bytes) { return TenderReply{200, std::string(bytes, ' '), "text/plain"}; }

// One site's host. The test stores replies under list keys and detail pages under addresses; both
// stay in place after use, so a repeated request gets the same answer until the test replaces it.
class FakeTenderHost {
public:
    using Json = nlohmann::ordered_json;
    // The key of a well-formed list request; an error text otherwise.
    using KeyOf = std::function<std::pair<std::string, std::string>(const httplib::Request&, const std::string& root)>;

    // The given reply answers each accepted list request whose key has no reply of its own, so it
    // should be an empty list in the site's own format.
    explicit FakeTenderHost(TenderReply empty_list) : empty_(std::move(empty_list)) {
        // One route catches every GET, and the stored pages are tried first. A detail page is
        // therefore served without the list checks, whatever its Referer.
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::optional<TenderReply> reply;
            {
                // The reply is copied out under the lock and sent after it, so the test may
                // replace a page while an answer is on its way.
                std::lock_guard lock(mu_);
                if (auto it = pages_.find(req.target); it != pages_.end()) {
                    reply = it->second;
                    page_requests_.push_back(req.target);
                }
            }
            // answer_list() takes mu_ itself, so it may be called only after the block above has
            // released it. A host without GET lists skips this and answers 404 to an address it
            // has no page for.
            if (!reply && get_key_) return answer_list(get_key_, req, res);
            if (!reply) {
                res.status = 404;
                return;
            }
            send(*reply, res);
        });
        // Sees each request before routing, including those that end in a refusal or a 404, and
        // runs without the lock, so the callback may read the records.
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            if (on_request) on_request(req.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // The port must be known before requests come, because the key functions compare the
        // Referer with an address built from root().
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The thread has to end before the members it uses are destroyed.
    ~FakeTenderHost() {
        server_.stop();
        thread_.join();
    }
    // The handlers and the thread hold this object's address, so a copy would leave them pointing
    // at the wrong host. Declaring these also rules out moves.
    FakeTenderHost(const FakeTenderHost&) = delete;
    FakeTenderHost& operator=(const FakeTenderHost&) = delete;

    std::string root() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // As FakeCcgpSite's.
    std::function<void(const std::string& path)> on_request;

    // The host is already listening when this is called, so add all routes before sending it a
    // request. The key function is copied into the handler and lives as long as the route.
    void post_list(const std::string& path, KeyOf key_of) {
        server_.Post(path, [this, key_of](const httplib::Request& req, httplib::Response& res) {
            answer_list(key_of, req, res);
        });
    }
    // GET lists: every address the detail pages do not claim.
    void get_lists(KeyOf key_of) { get_key_ = std::move(key_of); }

    // The key must be spelled as the host's key function builds it, for example "法律:1"; a key that
    // matches no request simply goes unused. Setting it again replaces the former reply.
    void reply(const std::string& key, TenderReply r) {
        std::lock_guard lock(mu_);
        replies_[key] = std::move(r);
    }
    // The answer of every list request without its own.
    void reply_to_others(TenderReply r) {
        // Takes the place of the empty list given to the constructor; keys with their own reply
        // are not affected.
        std::lock_guard lock(mu_);
        empty_ = std::move(r);
    }
    // The target is compared as a whole, so a page stored as "/a?id=1" is not found by a request
    // for "/a" or for "/a?id=2".
    void page(const std::string& target, TenderReply r) {
        std::lock_guard lock(mu_);
        pages_[target] = std::move(r);
    }
    // The keys of the list requests, in the order they came.
    std::vector<std::string> requests() {
        // Refused requests are not among these; they go to refusals().
        std::lock_guard lock(mu_);
        return requests_;
    }
    // The detail pages asked for, in order.
    std::vector<std::string> page_requests() {
        std::lock_guard lock(mu_);
        return page_requests_;
    }
    std::vector<std::string> refusals() {
        // Each entry is the path and the reason, as in "/list: form keys a=1". A test that expects
        // well-formed requests can check that this is empty.
        std::lock_guard lock(mu_);
        return refusals_;
    }
    std::size_t hits() {
        // Counts accepted and refused list requests, so it equals the sizes of requests() and
        // refusals() together. Detail pages and 404s are left out.
        std::lock_guard lock(mu_);
        return hits_;
    }

    // Shared checks of the site's request shapes.
    static std::string check_header(const httplib::Request& req, const std::string& name, const std::string& want) {
        // An empty result means the header fits. The comparison is exact, and a missing header
        // reads as empty text, so it is reported as is "", not "...".
        const std::string got = req.get_header_value(name);
        return got == want ? std::string() : name + " is \"" + got + "\", not \"" + want + "\"";
    }
    // The form's keys, in the order they were sent.
    static std::vector<std::string> form_keys(const std::string& body) {
        std::vector<std::string> keys;
        std::size_t at = 0;
        // An empty body gives no keys. The test allows at to equal the size so that a trailing "&"
        // still counts: "a=1&" gives "a" and then an empty key, which makes the body differ from
        // "a=1".
        while (at <= body.size() && !body.empty()) {
            const std::size_t amp = body.find('&', at);
            const std::string pair = body.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
            // A pair without "=" is taken whole, because find() then returns npos. Keys are not
            // decoded, and repeated ones stay: "a=1&b&a=2" gives a, b, a.
            keys.push_back(pair.substr(0, pair.find('=')));
            if (amp == std::string::npos) break;
            at = amp + 1;
        }
        return keys;
    }

private:
    void answer_list(const KeyOf& key_of, const httplib::Request& req, httplib::Response& res) {
        // Runs before the lock is taken, as it needs only the request and the root. A non-empty
        // second part is the reason for a refusal, and the key is then ignored.
        auto [key, refused] = key_of(req, root());
        std::optional<TenderReply> reply;
        {
            std::lock_guard lock(mu_);
            ++hits_;
            // A refusal leaves reply unset, which is what leads to the 400 below. An accepted
            // request always gets a reply here, its own or the common one.
            if (!refused.empty()) {
                refusals_.push_back(req.path + ": " + refused);
            } else {
                requests_.push_back(key);
                auto it = replies_.find(key);
                reply = it == replies_.end() ? empty_ : it->second;
            }
        }
        if (!reply) {
            // The reason goes into the body as well, so it shows up on the caller's side and not
            // only in refusals().
            res.status = 400;
            res.set_content("refused: " + refused, "text/plain");
            return;
        }
        send(*reply, res);
    }
    static void send(const TenderReply& r, httplib::Response& res) {
        res.status = r.status;
        res.set_content(r.body, r.content_type);
    }

    TenderReply empty_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    KeyOf get_key_;
    // Replies are held by list key and pages by address, in separate maps, so a key that looks
    // like an address cannot hide a page.
    std::map<std::string, TenderReply> replies_, pages_;
    std::vector<std::string> requests_, refusals_, page_requests_;
    std::size_t hits_ = 0;
};

// Real-shaped list records and list bodies of each site.
namespace tender {

using Json = nlohmann::ordered_json;

// The records are finished JSON texts and are put in as they are, with commas only between them:
// "{1}" and "{2}" give "{1},{2}", and no records give an empty text, which makes an empty array in
// the list bodies.
inline std::string join(const std::vector<std::string>& records) {
    std::string out;
    for (const auto& r : records) out += (out.empty() ? "" : ",") + r;
    return out;
}

// The fields sit under "_source", one level down. Building through Json escapes quotes in a title,
// so any valid UTF-8 title keeps the record well formed.
inline std::string zcy_hit(const std::string& id, const std::string& title, const std::string& path_name = "公开招标公告",
                           const std::string& district = "徐汇区",
                           const std::string& catalog = "法律服务 C23010000") {
    return Json{{"_source",
                 {{"articleId", id},
                  {"title", title},
                  {"pathName", path_name},
                  {"districtName", district},
                  {"gpCatalogName", catalog},
                  {"publishDate", 1741140000000}}}}
        .dump();
}
// The total is the number of hits passed in, not a count over several pages. With two hits the
// body says "total":2 beside an inner "hits" array of two.
inline std::string zcy_list(const std::vector<std::string>& hits) {
    return R"({"hits":{"total":)" + std::to_string(hits.size()) + R"(,"hits":[)" + join(hits) + "]}}";
}

// The date is the same in each record; what a test can vary is the link, title, category and city.
inline std::string jsggzy_record(const std::string& link, const std::string& title,
                                 const std::string& category = "采购公告", const std::string& city = "南京市") {
    return Json{{"linkurl", link}, {"titlenew", title}, {"categoryname", category}, {"fieldvalue", city},
                {"infodate", "2025-03-05"}}
        .dump();
}
// As with the other totals, "totalcount" covers just the records given here.
inline std::string jsggzy_list(const std::vector<std::string>& records) {
    return R"({"result":{"totalcount":)" + std::to_string(records.size()) + R"(,"records":[)" + join(records) + "]}}";
}

// The title is written twice, as an attribute and as the visible text, and neither is escaped, so
// it must not hold quotes or angle brackets.
inline std::string flzb_entry(const std::string& href, const std::string& title, const std::string& date) {
    return "<li><a href=\"" + href + "\" title=\"" + title + "\"><div class=\"item title-text\">" + title +
           "</div><span class=\"date\">" + date + "</span></a></li>";
}
// The 关于我们 link also has a title but stands outside the list, so a reader that took every titled
// link would find one entry too many.
inline std::string flzb_page(const std::vector<std::string>& entries) {
    std::string items;
    for (const auto& e : entries) items += e;
    return "<html><body><a href=\"/about.html\" title=\"关于我们\">关于我们</a><ul class=\"list\">" + items +
           "</ul></body></html>";
}

// The project code is derived from the id, so distinct ids give distinct codes: "7" gives "P-7".
inline std::string cebpub_record(const std::string& id, const std::string& name, const std::string& region = "北京市") {
    return Json{{"businessId", id},
                {"businessObjectName", name},
                {"regionName", region},
                {"receiveTime", "2025-03-05"},
                {"tenderProjectCode", "P-" + id}}
        .dump();
}
// This body carries no total, so a caller has only the number of records to go by.
inline std::string cebpub_list(const std::vector<std::string>& records) {
    return R"({"success":true,"object":{"returnlist":[)" + join(records) + "]}}";
}

// The publishing time can be set per record, which lets a test place notices on either side of a
// date limit.
inline std::string ggzy_record(const std::string& id, const std::string& title, const std::string& type = "交易公告",
                               const std::string& province = "北京市",
                               const std::string& published = "2025-03-05 10:00:00") {
    return Json{{"id", id},
                {"title", title},
                {"informationTypeText", type},
                {"provinceText", province},
                {"publishTime", published}}
        .dump();
}
inline std::string ggzy_list(const std::vector<std::string>& records) {
    return R"({"code":200,"message":"success","data":{"records":[)" + join(records) + "]}}";
}

// The date is an object with a "time" number inside, unlike the plain text dates of most builders
// here.
inline std::string sinopec_record(const std::string& id, const std::string& title) {
    return Json{{"title", title}, {"encryptedId", id}, {"createdate", {{"time", 1741140000000}}}}.dump();
}
// The records lie two levels down, in a "result" inside a "result"; the outer "status" is part of
// the body and separate from the HTTP status.
inline std::string sinopec_list(const std::vector<std::string>& records) {
    return R"({"status":200,"result":{"result":[)" + join(records) + "]}}";
}

// Code and view code follow from the id, so a test can foretell them: id "5" gives "CT-5" and
// "v5".
inline std::string chinatelecom_record(const std::string& id, const std::string& title,
                                       const std::string& create_date = "2025-03-05 10:00:00",
                                       const std::string& type = "CompareSelect") {
    Json r{{"docId", id}, {"docTitle", title}, {"docCode", "CT-" + id}, {"docTypeCode", type},
           {"securityViewCode", "v" + id}, {"provinceName", "北京"}};
    // An empty date leaves the field out altogether instead of sending an empty text, so a test
    // can make a record without a date.
    if (!create_date.empty()) r["createDate"] = create_date;
    return r.dump();
}
inline std::string chinatelecom_list(const std::vector<std::string>& records) {
    return R"({"code":200,"msg":"ok","data":{"pageInfo":{"total":)" + std::to_string(records.size()) +
           R"(,"list":[)" + join(records) + "]}}}";
}

// The default date is written without dashes, "20250305", unlike the other builders' text dates.
inline std::string gdggzy_record(const std::string& id, const std::string& title, const std::string& date = "20250305",
                                 const std::string& process = "3111") {
    Json r{{"noticeId", id}, {"tradingProcess", process}, {"noticeSecondType", "A"}, {"noticeTitle", title},
           {"regionName", "广州市"}};
    // As above, an empty date means that the record has no "publishDate" at all.
    if (!date.empty()) r["publishDate"] = date;
    return r.dump();
}
inline std::string gdggzy_list(const std::vector<std::string>& records) {
    return R"({"errcode":0,"errmsg":"","data":{"total":)" + std::to_string(records.size()) + R"(,"pageData":[)" +
           join(records) + "]}}";
}

// n records made by make(i), i from 0.
template <typename Make>
std::vector<std::string> many(int n, Make make) {
    // Useful for filling a page: many(50, make) calls make with 0 to 49 and gives as many records
    // as the page size that the zcy and jsggzy hosts insist on. Zero or less gives none.
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(make(i));
    return out;
}

}  // namespace tender

// The eight hosts together, each with its site's list interface.
class FakeTenderSites {
public:
    using Json = nlohmann::ordered_json;
    using Key = std::pair<std::string, std::string>;

    // Each host is already listening when the body below adds its routes. The empty lists differ
    // per site because each has its own wrapping. cebpub_connect gets no list route, so it serves
    // only the pages a test stores and answers 404 to the rest.
    FakeTenderSites()
        : zcy(tender_json(tender::zcy_list({}))),
          jsggzy(tender_json(tender::jsggzy_list({}))),
          flzb(tender_html(tender::flzb_page({}))),
          cebpub(tender_json(tender::cebpub_list({}))),
          cebpub_connect(tender_html("")),
          ggzy(tender_json(tender::ggzy_list({}))),
          sinopec(tender_json(tender::sinopec_list({}))),
          chinatelecom(tender_json(tender::chinatelecom_list({}))),
          gdggzy(tender_json(tender::gdggzy_list({}))) {
        zcy.post_list("/front/search/category", [](const httplib::Request& req, const std::string& root) -> Key {
            // The first check that fails sets the reason, and later ones are skipped. The body is
            // parsed without exceptions: bad JSON gives a discarded value, which is no object and
            // so is refused.
            auto why = json_request(req, root + "/", "application/json");
            const Json body = Json::parse(req.body, nullptr, false);
            // is_object() must come first, since value() throws on anything else. The keyword and
            // page number are tested for presence and type here because the key is built from them
            // below.
            if (why.empty() && !(body.is_object() && body.value("pageSize", 0) == 50 &&
                                 body.value("categoryCode", "") == "ZcyAnnouncement" &&
                                 body.contains("keyword") && body["keyword"].is_string() &&
                                 body.contains("pageNo") && body["pageNo"].is_number_integer()))
                why = "body " + req.body;
            if (!why.empty()) return {"", why};
            // Keyword and page number together form the key, so each page can have its own reply:
            // 法律 on page 2 is "法律:2".
            return {body["keyword"].get<std::string>() + ":" + std::to_string(body["pageNo"].get<int>()), ""};
        });
        jsggzy.post_list("/inteligentsearch/rest/esinteligentsearch/getFullTextDataNew",
                         [](const httplib::Request& req, const std::string& root) -> Key {
                             auto why = json_request(req, root + "/jyxx/tradeInfonew.html",
                                                     "application/json;charset=utf-8");
                             const Json body = Json::parse(req.body, nullptr, false);
                             if (why.empty() && !(body.is_object() && body.value("rn", 0) == 50 &&
                                                  body.value("cnum", "") == "001" && body.contains("wd") &&
                                                  body["wd"].is_string() && body.contains("pn") &&
                                                  body["pn"].is_number_integer()))
                                 why = "body " + req.body;
                             if (!why.empty()) return {"", why};
                             // The value of "pn" goes into the key just as it was sent, so a test
                             // must use the same number that the caller puts in the request.
                             return {body["wd"].get<std::string>() + ":" + std::to_string(body["pn"].get<int>()), ""};
                         });
        // These lists are plain GETs, so the Referer is all there is to check, and the whole
        // address serves as the key. Any address without a stored page gets the empty list if its
        // Referer is right.
        flzb.get_lists([](const httplib::Request& req, const std::string& root) -> Key {
            auto why = FakeTenderHost::check_header(req, "Referer", root + "/");
            if (!why.empty()) return {"", why};
            return {req.target, ""};
        });
        cebpub.post_list("/ctpsp_iiss/searchbusinesstypebeforedooraction/getStringMethod.do",
                         [](const httplib::Request& req, const std::string& root) -> Key {
                             // The keys must come complete and in this order, those with empty
                             // values too; form_request() refuses a missing, extra or moved one.
                             auto why = form_request(
                                 req, root + "/ctpsp_iiss/searchbusinesstypebeforedooraction/getSearch.do",
                                 {"searchName", "searchArea", "searchIndustry", "centerPlat", "businessType",
                                  "searchTimeStart", "searchTimeStop", "timeTypeParam", "bulletinIssnTime",
                                  "bulletinIssnTimeStart", "bulletinIssnTimeStop", "pageNo", "row"});
                             // Only page 1 of the search for 法律 is accepted. Since both values are
                             // fixed, the business type alone is enough as the key.
                             if (why.empty() && (req.get_param_value("searchName") != "法律" ||
                                                 req.get_param_value("pageNo") != "1"))
                                 why = "body " + req.body;
                             if (!why.empty()) return {"", why};
                             return {req.get_param_value("businessType"), ""};
                         });
        ggzy.post_list("/information/pubTradingInfo/getTradList",
                       [](const httplib::Request& req, const std::string& root) -> Key {
                           auto why =
                               form_request(req, root + "/deal/dealList.html", {"FINDTXT", "DEAL_TIME", "PAGENUMBER"});
                           // The keyword and the time choice are fixed, but the page number is
                           // free and becomes the key, so "1" and "2" can be answered differently.
                           if (why.empty() && (req.get_param_value("FINDTXT") != "法律" ||
                                               req.get_param_value("DEAL_TIME") != "05"))
                               why = "body " + req.body;
                           if (!why.empty()) return {"", why};
                           return {req.get_param_value("PAGENUMBER"), ""};
                       });
        // Makes the key function for both sinopec routes, which differ only in the Referer and the
        // types they take. The inner function holds copies, because it outlives this call and the
        // constructor.
        const auto sinopec_key = [](std::string referer_path, std::vector<std::string> types) {
            return [referer_path, types](const httplib::Request& req, const std::string& root) -> Key {
                auto why = form_request(req, root + referer_path, {"pageNo", "type", "paramJson"});
                const std::string type = req.get_param_value("type");
                // One form field holds a JSON text of its own, so it is parsed apart from the
                // form. A missing or broken field gives a value that is no object and is refused
                // below.
                const Json param = Json::parse(req.get_param_value("paramJson"), nullptr, false);
                if (why.empty() &&
                    (req.get_param_value("pageNo") != "1" ||
                     std::find(types.begin(), types.end(), type) == types.end() || !param.is_object() ||
                     param.value("title", "") != "法律" || !param.contains("consigncode") ||
                     !param.contains("opentimeEnd")))
                    why = "body " + req.body;
                if (!why.empty()) return {"", why};
                return {type, ""};
            };
        };
        // Three types share this path, and the Referer names type=10 for all of them. Each type is
        // its own key, so "20" can be answered apart from "10".
        sinopec.post_list("/f/supp/bid/queryBidNotices.do",
                          sinopec_key("/f/supp/bid/bidNoticeList.do?type=10", {"10", "20", "50"}));
        // Both routes store replies in the same host; the key "110" is not among the types of the
        // first, so the two do not mix.
        sinopec.post_list("/f/supp/bid/queryInquiryotices.do",
                          sinopec_key("/f/supp/bid/inquiryNoticeList.do?type=110", {"110"}));
        chinatelecom.post_list("/portal/base/announcementJoin/queryListNew",
                               [](const httplib::Request& req, const std::string& root) -> Key {
                                   // The content type is compared letter by letter: "UTF-8" in
                                   // capitals is wanted here, while jsggzy wants it in small
                                   // letters.
                                   auto why = json_request(req, root + "/", "application/json;charset=UTF-8");
                                   const Json body = Json::parse(req.body, nullptr, false);
                                   if (why.empty() && !(body.is_object() && body.value("pageSize", 0) == 10 &&
                                                        body.contains("title") && body["title"].is_string() &&
                                                        body.contains("pageNum") &&
                                                        body["pageNum"].is_number_integer()))
                                       why = "body " + req.body;
                                   if (!why.empty()) return {"", why};
                                   return {body["title"].get<std::string>() + ":" +
                                               std::to_string(body["pageNum"].get<int>()),
                                           ""};
                               });
        gdggzy.post_list("/ggzy-portal/search/v2/items", [](const httplib::Request& req, const std::string& root) -> Key {
            auto why = json_request(req, root + "/", "application/json;charset=UTF-8");
            const Json body = Json::parse(req.body, nullptr, false);
            // "thirdType" must be the text "[]", not an empty array. The body is const, so
            // contains() has to come before each [] access, which is undefined for a missing key.
            if (why.empty() && !(body.is_object() && body.value("pageSize", 0) == 20 &&
                                 body.value("siteCode", "") == "44" && body.value("type", "") == "trading-type" &&
                                 body.value("thirdType", "") == "[]" && body.contains("openConvert") &&
                                 body["openConvert"] == false && body.contains("keyword") &&
                                 body["keyword"].is_string() && body.contains("pageNo") &&
                                 body["pageNo"].is_number_integer()))
                why = "body " + req.body;
            if (!why.empty()) return {"", why};
            return {body["keyword"].get<std::string>() + ":" + std::to_string(body["pageNo"].get<int>()), ""};
        });
    }

    // The hosts by source id, as the site map of the settings holds them.
    std::map<std::string, std::string, std::less<>> site_roots() const {
        // The ids are not always the member names: zcy goes by "zcy-sh" and cebpub_connect by
        // "cebpub-connect". The ports are chosen at each start, so the addresses hold only for
        // this object.
        return {{"zcy-sh", zcy.root()},         {"jsggzy", jsggzy.root()},   {"flzb", flzb.root()},
                {"cebpub", cebpub.root()},       {"cebpub-connect", cebpub_connect.root()},
                {"ggzy", ggzy.root()},           {"sinopec", sinopec.root()}, {"chinatelecom", chinatelecom.root()},
                {"gdggzy", gdggzy.root()}};
    }
    // The same as the text of the hosts setting ("id=root,id=root").
    std::string site_map_text() const {
        // The map is sorted, so the text is in the order of the ids and not of the members:
        // "cebpub" comes first, then "cebpub-connect". The comma is added only once there is text
        // before it.
        std::string out;
        for (const auto& [id, root] : site_roots()) out += (out.empty() ? "" : ",") + id + "=" + root;
        return out;
    }
    FakeTenderHost& host(std::string_view source_id) {
        if (source_id == "zcy-sh") return zcy;
        if (source_id == "jsggzy") return jsggzy;
        if (source_id == "flzb") return flzb;
        if (source_id == "cebpub") return cebpub;
        if (source_id == "ggzy") return ggzy;
        if (source_id == "sinopec") return sinopec;
        if (source_id == "chinatelecom") return chinatelecom;
        // Reached by "gdggzy" and by any id not named above, "cebpub-connect" among them; use the
        // cebpub_connect member for that host.
        return gdggzy;
    }

    // Public so that a test can script a host directly. Their key functions capture nothing of
    // this class, so the hosts do not depend on one another.
    FakeTenderHost zcy, jsggzy, flzb, cebpub, cebpub_connect, ggzy, sinopec, chinatelecom, gdggzy;

private:
    // Returns the first mismatch or an empty text. The body is left to the key function, as each
    // site wants other fields.
    static std::string json_request(const httplib::Request& req, const std::string& referer,
                                    const std::string& content_type) {
        auto why = FakeTenderHost::check_header(req, "Referer", referer);
        if (why.empty()) why = FakeTenderHost::check_header(req, "Content-Type", content_type);
        return why;
    }
    static std::string form_request(const httplib::Request& req, const std::string& referer,
                                    const std::vector<std::string>& keys) {
        auto why = FakeTenderHost::check_header(req, "Referer", referer);
        // Only the start is compared, so a charset after the type is accepted, unlike in
        // json_request().
        if (why.empty() && !req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
            why = "Content-Type is " + req.get_header_value("Content-Type");
        // Compares whole lists, so order and repeats count as well as the names: with a and b
        // wanted, "b=1&a=2" is refused.
        if (why.empty() && FakeTenderHost::form_keys(req.body) != keys) why = "form keys " + req.body;
        return why;
    }
};

}  // namespace qm::testing
