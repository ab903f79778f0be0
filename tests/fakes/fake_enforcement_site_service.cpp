// The enforcement information site stand-in as a process, for the page
// tests: it prints one JSON line (its base address), then answers commands
// one a line: "script <credential> <page or *> <json>" (rows, captcha,
// http_status, restricted_text, details), "pass" (the lawyer's
// verification), "queries" (the queries seen, as JSON). It ends when its
// input closes.
#include <iostream>
#include <sstream>
#include <string>

#include "fakes/fake_enforcement_site.h"

int main() {
    qm::testing::FakeEnforcementSite site;
    std::cout << nlohmann::json{{"base_url", site.base_url()}}.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "script") {
            std::string credential, page, rest;
            words >> credential >> page;
            std::getline(words, rest);
            const auto j = nlohmann::json::parse(rest, nullptr, false);
            if (!j.is_object()) {
                std::cout << "error bad script" << std::endl;
                continue;
            }
            qm::testing::FakeEnforcementScript s;
            s.rows = j.value("rows", 0);
            s.captcha = j.value("captcha", false);
            s.http_status = j.value("http_status", 200);
            s.restricted_text = j.value("restricted_text", false);
            s.details = j.value("details", 0);
            if (page == "*") site.script(credential, s);
            else site.script(credential, page, s);
            std::cout << "ok" << std::endl;
        } else if (command == "pass") {
            site.pass_verification();
            std::cout << "ok" << std::endl;
        } else if (command == "queries") {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& q : site.queries()) list.push_back({{"page", q.page}, {"credential", q.credential}});
            std::cout << list.dump() << std::endl;
        } else {
            std::cout << "error unknown command" << std::endl;
        }
    }
    return 0;
}
