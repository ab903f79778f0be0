// The Cloudflare stand-in as a process, for the page tests: it prints one
// JSON line (the API base, the DevTools domain and connect map, the CA file,
// the token and account it knows), then answers commands one a line:
// "count <method> <path part>", "deletes", "guardrails". It ends when its
// input closes.
#include <iostream>
#include <sstream>
#include <string>

#include "fakes/fake_cloudflare.h"

int main() {
    qm::testing::FakeCloudflare cloudflare("cf-page-token");
    std::cout << nlohmann::json{{"api_base", cloudflare.api_base()},
                                {"devtools_domain", qm::testing::FakeCloudflare::kDevtoolsDomain},
                                {"connect_map", cloudflare.connect_map()},
                                {"ca_file", cloudflare.ca_file()},
                                {"token", cloudflare.token()},
                                {"account", cloudflare.account()}}
                     .dump()
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "count") {
            std::string method, part;
            words >> method >> part;
            std::cout << cloudflare.count(method, part) << std::endl;
        } else if (command == "deletes") {
            std::cout << cloudflare.deletes() << std::endl;
        } else if (command == "guardrails") {
            std::cout << cloudflare.last_guardrails().dump() << std::endl;
        } else {
            std::cout << "error unknown command" << std::endl;
        }
    }
    return 0;
}
