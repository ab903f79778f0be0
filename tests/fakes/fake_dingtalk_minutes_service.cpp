// The DingTalk AI minutes stand-in as a process, for the page tests: it holds
// two recordings, prints one JSON line (its base address), then answers
// commands one a line: "calls" (the tool names called, as JSON) and
// "expire" (the next tool call is answered 401 once). It ends when its input
// closes.
#include <iostream>
#include <string>

#include "fakes/fake_dingtalk_minutes.h"

namespace {

qm::testing::FakeMinute recording(std::string uuid, std::string title, std::string summary, std::string said) {
    qm::testing::FakeMinute m;
    m.list_item = nlohmann::json{{"uuid", uuid}, {"title", title}, {"gmtCreate", 1767225600000}, {"durationMillis", 1800000}};
    m.basic_info = nlohmann::json{{"title", title}};
    m.summary = nlohmann::json{{"hasSummary", true}, {"fullSummary", summary}};
    m.keywords = nlohmann::json{{"keywords", {"借款"}}};
    m.todos = nlohmann::json{{"todos", {{{"content", "补交借条原件"}}}}};
    m.paragraphs = nlohmann::json::array({{{"content", said}, {"speakerName", "发言人 1"}, {"startTime", 0}}});
    return m;
}

}  // namespace

int main() {
    qm::testing::FakeDingtalkMinutes service;
    service.minutes.push_back(recording("minute-talk-0001", "与孙七的案情沟通", "当事人说明借款十万元的经过。",
                                        "借款是二〇二四年三月转账的。"));
    service.minutes.push_back(recording("minute-court-0002", "庭前会议复盘", "复盘庭前会议的争点。", "对方否认借贷合意。"));
    std::cout << nlohmann::json{{"base_url", service.base()}}.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "calls") {
            nlohmann::json names = nlohmann::json::array();
            for (const auto& c : service.calls()) names.push_back(c.tool);
            std::cout << names.dump() << std::endl;
        } else if (line == "expire") {
            service.expire_next_call = 1;
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "error unknown command" << std::endl;
        }
    }
    return 0;
}
