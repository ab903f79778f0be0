// The law source tests' fixture: the law database fixture (its own data
// home and sample copy), the law source's commands with the token commands
// and the status bridge, and our law service on 127.0.0.1 over a file.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/credentials/service_commands.h"
#include "law/law_db/commands.h"
#include "law/law_db/law_db_test_support.h"
#include "law_service.h"
#include "law/law_source/commands.h"
#include "law/law_source/outcomes.h"

namespace qm::law_source::testing {

using core::Json;

class LawSourceTest : public law_db::testing::LawDbTest {
protected:
    void SetUp() override {
        LawDbTest::SetUp();
        clear_all_nas_failures();
        clear_nas_handshake_cache();
        register_law_source_commands(table);
        law_db::register_law_db_commands(table);
        credentials::register_credential_service_commands(table);
        state.manage(std::shared_ptr<credentials::LawSourceStatusService>(std::make_shared<LawSourceStatusBridge>()));
        create_settings();
    }
    void TearDown() override {
        stop_service();
        LawDbTest::TearDown();
    }
    commands::CommandAnswer call(const std::string& name, Json args = Json::object()) {
        commands::CommandRequest request{name, commands::CommandPayload::json(std::move(args)), {}};
        return commands::call_command(table, state, std::move(request));
    }
    static Json ok(const commands::CommandAnswer& answer) {
        EXPECT_TRUE(answer.ok()) << error_text(answer);
        return answer.json() ? *answer.json() : Json();
    }
    static std::string error_text(const commands::CommandAnswer& answer) {
        return answer.error() ? answer.error()->text() : std::string();
    }
    static std::size_t count_lines(std::string_view needle) {
        std::size_t n = 0;
        for (const auto& line : base::recent_log_lines()) n += line.find(needle) != std::string::npos;
        return n;
    }

    // Our service over `db_path` with `token` accepted.
    void start_service(const std::string& db_path, const std::string& token, std::uint16_t port = 0) {
        law_service::LawServiceOptions options;
        options.db_path = db_path;
        options.port = port;
        options.token_digests = {core::sha256_hex(token)};
        auto bound = law_service::LawService::bind(std::move(options));
        ASSERT_TRUE(bound.has_value()) << bound.error();
        service = std::move(*bound);
        service_thread = std::thread([s = service.get()] { s->run(); });
        // The accept loop runs once /health answers.
        for (int i = 0; i < 2000; ++i) {
            httplib::Client c("127.0.0.1", service->port());
            if (c.Get("/health")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "law service did not start";
    }
    void stop_service() {
        if (!service) return;
        service->stop();
        if (service_thread.joinable()) service_thread.join();
        service.reset();
    }
    std::string service_url() const { return "http://127.0.0.1:" + std::to_string(service->port()); }

    commands::CommandTable table;
    commands::ManagedState state;
    std::unique_ptr<law_service::LawService> service;
    std::thread service_thread;
};

inline const std::string kServiceToken = "qmk_" + std::string(64, '7');

// Accepts connections on a port and closes them at once, counting them.
class CountingListener {
public:
    explicit CountingListener(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A server just stopped may hold the port for a moment.
        for (int i = 0; i < 3000 && !bound_; ++i) {
            bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            if (!bound_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        bound_ = bound_ && ::listen(fd_, 16) == 0;
        thread_ = std::thread([this] {
            while (true) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                if (stopping_) {
                    ::close(c);
                    return;
                }
                ++accepted_;
                ::close(c);
            }
        });
    }
    ~CountingListener() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    bool bound() const { return bound_; }
    int accepted() const { return accepted_; }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace qm::law_source::testing
