// A stand-in for the national enforcement information site on 127.0.0.1:
// the three query pages with the name field #pName, the credential field
// #pCardNum and a "查询" button; results in #tbody-result with the count in
// #totalSize-show, 20 rows a page with a "下一页" control, "查看" links that
// open a detail window whose #previewFrame shows a PDF; the nothing-found
// text "没有找到". What each credential gets is scripted by the test: rows,
// nothing found, a verification overlay that closes once the test posts the
// lawyer's pass, a 403 answer or a "访问受限" page, or a detail on another
// origin. Every query is recorded (page key and credential).
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.h"

namespace qm::testing {

struct FakeEnforcementScript {
    int rows = 0;                  // 0 with !blocked: "没有找到"
    bool captcha = false;          // the overlay shows until pass_verification()
    int http_status = 200;         // 403: the query pages answer 403
    bool restricted_text = false;  // the query pages say "访问受限"
    bool foreign_detail = false;   // the detail document lies on another origin
    int details = 1;               // rows (from the first) that carry a "查看" link
};

class FakeEnforcementSite {
public:
    FakeEnforcementSite() {
        auto& s = server_.server();
        for (const std::string key : {"shixin", "xgl", "zhzxgk"}) {
            s.Get("/gkw/html/" + key + "/index.html", [this, key](const httplib::Request&, httplib::Response& res) {
                std::lock_guard g(mu_);
                page_loads_.push_back(key);
                if (default_script_.http_status != 200) {
                    res.status = default_script_.http_status;
                    res.set_content("<html><body>Forbidden</body></html>", "text/html; charset=utf-8");
                    return;
                }
                if (default_script_.restricted_text) {
                    res.set_content("<html><body>访问受限，请稍后再试</body></html>", "text/html; charset=utf-8");
                    return;
                }
                res.set_content(query_page(key), "text/html; charset=utf-8");
            });
        }
        s.Post("/api/query", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = nlohmann::json::parse(req.body, nullptr, false);
            const std::string card = body.value("card", "");
            const std::string page = body.value("page", "");
            const int page_no = body.value("pageNo", 1);
            std::lock_guard g(mu_);
            if (page_no == 1) queries_.push_back({page, card});
            const FakeEnforcementScript script = script_for(card, page);
            nlohmann::json out;
            out["captcha"] = script.captcha && !passed_;
            out["total"] = script.rows;
            out["foreign"] = script.foreign_detail;
            out["details"] = script.details;
            nlohmann::json rows = nlohmann::json::array();
            for (int i = (page_no - 1) * 20; i < std::min(script.rows, page_no * 20); ++i)
                rows.push_back({{"caseNo", "（2024）粤0304执" + std::to_string(1000 + i) + "号"},
                                {"filedAt", "2024-01-" + std::string(i % 28 + 1 < 10 ? "0" : "") + std::to_string(i % 28 + 1)},
                                {"court", "深圳市福田区人民法院"}});
            out["rows"] = rows;
            out["pageNo"] = page_no;
            out["pages"] = (script.rows + 19) / 20;
            res.set_content(out.dump(), "application/json");
        });
        s.Get("/api/captcha", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard g(mu_);
            res.set_content(passed_ ? "passed" : "waiting", "text/plain");
        });
        s.Get("/detail.html", [](const httplib::Request& req, httplib::Response& res) {
            const std::string id = req.get_param_value("id");
            const std::string src = req.get_param_value("foreign") == "1"
                                        ? "http://localhost:" + req.get_param_value("port") + "/detail.pdf?id=" + id
                                        : "/detail.pdf?id=" + id;
            res.set_content("<html><body><table><tr><td>案号</td><td>（2024）粤0304执" + id +
                                "号</td></tr><tr><td>执行法院：</td><td>深圳市福田区人民法院</td></tr></table>"
                                "<iframe id=\"previewFrame\" src=\"" + src + "\" width=\"400\" height=\"300\"></iframe></body></html>",
                            "text/html; charset=utf-8");
        });
        s.Get("/detail.pdf", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(minimal_pdf(), "application/pdf");
        });
        server_.start();
    }

    std::string base_url() const { return server_.url(); }
    int port() const { return server_.port(); }

    // Every page of the credential, or one page ("shixin", "xgl", "zhzxgk").
    void script(const std::string& credential, FakeEnforcementScript s) {
        std::lock_guard g(mu_);
        scripts_[credential] = s;
    }
    void script(const std::string& credential, const std::string& page, FakeEnforcementScript s) {
        std::lock_guard g(mu_);
        scripts_[credential + "/" + page] = s;
    }
    // For the whole site (the 403 and "访问受限" answers).
    void site(FakeEnforcementScript s) {
        std::lock_guard g(mu_);
        default_script_ = s;
    }
    void pass_verification() {
        std::lock_guard g(mu_);
        passed_ = true;
    }
    struct Query {
        std::string page, credential;
    };
    std::vector<Query> queries() const {
        std::lock_guard g(mu_);
        return queries_;
    }
    std::vector<std::string> page_loads() const {
        std::lock_guard g(mu_);
        return page_loads_;
    }

    static std::string minimal_pdf() {
        return "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
               "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
    }

private:
    FakeEnforcementScript script_for(const std::string& card, const std::string& page) const {
        if (const auto it = scripts_.find(card + "/" + page); it != scripts_.end()) return it->second;
        const auto it = scripts_.find(card);
        return it == scripts_.end() ? FakeEnforcementScript{} : it->second;
    }

    std::string query_page(const std::string& key) const {
        return R"JS(<!doctype html><html><head><meta charset="utf-8"><title>查询</title>
<style>#tianai-captcha-parent{position:fixed;left:100px;top:100px;width:300px;height:200px;background:#ccc;display:none}</style>
</head><body>
<div><input id="pName"><input id="pCardNum" placeholder="身份证号码 / 组织机构代码"><button id="q">查询</button></div>
<div id="tianai-captcha-parent">请完成验证</div>
<div id="result"><span id="totalSize-show"></span><table><tbody id="tbody-result"></tbody></table>
<div id="pager"></div><div id="empty"></div></div>
<script>
const PAGE = ")JS" + key + R"JS(";
let pageNo = 1;
async function load() {
  const r = await fetch('/api/query', {method: 'POST', body: JSON.stringify({page: PAGE, card: document.getElementById('pCardNum').value, pageNo})});
  const d = await r.json();
  if (d.captcha) {
    document.getElementById('tianai-captcha-parent').style.display = 'block';
    const poll = async () => {
      const s = await (await fetch('/api/captcha')).text();
      if (s === 'passed') { document.getElementById('tianai-captcha-parent').style.display = 'none'; load(); }
      else setTimeout(poll, 300);
    };
    setTimeout(poll, 300);
    return;
  }
  const tb = document.getElementById('tbody-result');
  tb.innerHTML = '';
  document.getElementById('empty').textContent = '';
  if (d.total === 0) { document.getElementById('empty').textContent = '没有找到相关记录'; return; }
  document.getElementById('totalSize-show').textContent = '共 ' + d.total + ' 条';
  d.rows.forEach((row, i) => {
    const tr = document.createElement('tr');
    const id = row.caseNo.match(/执(\d+)号/)[1];
    const n = (pageNo - 1) * 20 + i;
    tr.innerHTML = '<td>' + (n + 1) + '</td><td>' + row.caseNo + '</td><td>' + row.filedAt + '</td><td>' +
      (n < d.details ? '<a class="View" href="javascript:void(0)">查看</a>' : '') + '</td>';
    const link = tr.querySelector('a.View');
    if (link) link.addEventListener('click', () => {
      window.open('/detail.html?id=' + id + (d.foreign ? '&foreign=1&port=' + location.port : ''));
    });
    tb.appendChild(tr);
  });
  const pager = document.getElementById('pager');
  pager.innerHTML = '';
  if (pageNo < d.pages) {
    const a = document.createElement('a');
    a.href = 'javascript:void(0)';
    a.textContent = '下一页';
    a.addEventListener('click', () => { pageNo++; load(); });
    pager.appendChild(a);
  }
}
document.getElementById('q').addEventListener('click', () => { pageNo = 1; load(); });
</script></body></html>)JS";
    }

    mutable std::mutex mu_;
    std::unordered_map<std::string, FakeEnforcementScript> scripts_;
    FakeEnforcementScript default_script_;
    bool passed_ = false;
    std::vector<Query> queries_;
    std::vector<std::string> page_loads_;
    LoopbackHttpServer<> server_;
};

}  // namespace qm::testing
