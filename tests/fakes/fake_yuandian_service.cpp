// The legal-data service stand-in (fake_yuandian.h) as a process of its
// own, for the page tests: it prints its address's port on the first line
// of stdout, then reads one command a line on stdin and answers each with
// one line ("ok", a number, or "error ..."). It stops when stdin closes.
//   key <key> <points>          registers a key with its balance
//   state <key> ok|invalid|out_of_credits
//   balance <key> <points>      sets a key's balance
//   fail_balance 0|1            the balance tool answers 503 while 1
//   script <path> <status>      the next answer of a path is that status
//   count <path>                how many requests the path has had
//   detail <path> <lookup> <json>  the version of a detail the service holds
//                               now (see set_detail; the rest of the line is the data)
//   data <path> <json>          the data every later answer of the path holds
//                               (see set_data; the rest of the line is the data)
#include <iostream>
#include <sstream>
#include <string>

#include "fakes/fake_yuandian.h"

int main() {
    using qm::testing::FakeYuandian;
    FakeYuandian fake;
    std::cout << fake.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, a, b;
        in >> command >> a >> b;
        if (command == "key" && !a.empty()) {
            FakeYuandian::Key k;
            if (!b.empty()) k.point_balance = std::stoll(b);
            fake.add_key(a, k);
            std::cout << "ok" << std::endl;
        } else if (command == "state" && !a.empty()) {
            const auto state = b == "invalid"          ? FakeYuandian::KeyState::invalid
                               : b == "out_of_credits" ? FakeYuandian::KeyState::out_of_credits
                                                       : FakeYuandian::KeyState::ok;
            fake.set_key_state(a, state);
            std::cout << "ok" << std::endl;
        } else if (command == "balance" && !a.empty() && !b.empty()) {
            fake.set_balance(a, std::stoll(b));
            std::cout << "ok" << std::endl;
        } else if (command == "fail_balance") {
            fake.fail_balance(a == "1");
            std::cout << "ok" << std::endl;
        } else if (command == "script" && !a.empty() && !b.empty()) {
            fake.script(a, FakeYuandian::Scripted::status_only(std::stoi(b)));
            std::cout << "ok" << std::endl;
        } else if (command == "detail" && !a.empty() && !b.empty()) {
            std::string rest;
            std::getline(in, rest);
            auto data = nlohmann::json::parse(rest, nullptr, false);
            if (data.is_discarded()) {
                std::cout << "error bad json" << std::endl;
                continue;
            }
            fake.set_detail(a, b, std::move(data));
            std::cout << "ok" << std::endl;
        } else if (command == "data" && !a.empty()) {
            // The data follows the path on the same line.
            const auto start = line.find(a) + a.size();
            auto data = nlohmann::json::parse(line.substr(start), nullptr, false);
            if (data.is_discarded()) {
                std::cout << "error bad json" << std::endl;
                continue;
            }
            fake.set_data(a, std::move(data));
            std::cout << "ok" << std::endl;
        } else if (command == "count" && !a.empty()) {
            std::cout << fake.count(a) << std::endl;
        } else {
            std::cout << "error unknown command" << std::endl;
        }
    }
    return 0;
}
