// A process killed with a remote session open (kill -9): nothing of the
// session outlives it here, its artifact is whole or absent, and the
// service frees the browser once the keep-alive has passed. The test runs
// this very program again as the process that is killed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tools/cloud_browser/adapter.h"
#include "foundation/core/ids.h"
#include "foundation/credentials/secret_lease.h"
#include "fakes/fake_cloudflare.h"

extern char** environ;

namespace qm::cloud_browser {
namespace {

namespace fs = std::filesystem;
// Decides which half of the file runs. When the variable is set, its value is the JSON spec of the
// child and the parent test skips; when it is absent, the child test skips.
constexpr const char* kChild = "QM_CLOUD_BROWSER_CRASH_CHILD";

// Opens one session through the real adapter, writes its handle to the file named by "out" and
// then kills its own process. A failed assertion returns early, so the process ends without a
// signal and the parent's WIFSIGNALED check fails.
TEST(CloudBrowserCrash, ChildOpensASessionAndIsKilled) {
    const char* spec_text = std::getenv(kChild);
    if (!spec_text) GTEST_SKIP() << "run by the killed-process test";
    const Json spec = Json::parse(spec_text);
    settings::V5Settings s;
    settings::V5ServiceEndpoints e;
    e.cloudflare_base_url = spec["api_base"].get<std::string>();
    e.cloudflare_devtools_domain = qm::testing::FakeCloudflare::kDevtoolsDomain;
    e.cloudflare_connect_map = spec["connect_map"].get<std::string>();
    e.cloudflare_resolve_map = "site.test=93.184.216.34";
    e.cloudflare_ca_file = spec["ca_file"].get<std::string>();
    s.service_endpoints = e;
    CloudBrowserAdapter::Options o;
    o.account_id = spec["account"];
    o.data_root = spec["root"].get<std::string>();
    o.registry = std::make_shared<CloudBrowserSessionRegistry>();
    o.services = cloud_browser_services(&s);
    o.store = std::make_shared<CloudBrowserResultStore>("cloud_browser_result_store_poisoned");
    CloudBrowserAdapter adapter(o);
    const std::string token = spec["token"];
    const std::string invocation = core::new_uuid_v4();
    // The lease is bound to the same invocation id that the call carries below, and the result is
    // later taken from the store under that id too.
    credentials::SecretLeaseBinding b;
    b.provider_or_connector_id = "browser.cloudflare";
    b.invocation_id = invocation;
    auto issued = credentials::issue_secret_lease(
        b, credentials::SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(token.data()),
                                                                  token.size())));
    CloudBrowserCall c;
    c.run_id = core::new_uuid_v4();
    c.principal_id = "p";
    c.tool_id = "cloud_browser_session";
    c.invocation_id = invocation;
    c.arguments = Json{{"operations", Json::array({{{"action", "open"}, {"url", "http://site.test/"}}})}};
    c.managed_local_write = true;
    c.lease = &issued.lease;
    c.binding = issued.binding;
    ASSERT_TRUE(std::holds_alternative<connectors::AdapterSuccess>(adapter.execute(c)));
    auto taken = o.store->take(c.invocation_id);
    ASSERT_TRUE(taken && *taken);
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream could still hold the handle in its buffer when SIGKILL ends the process without
    // running destructors.
    std::ofstream(spec["out"].get<std::string>()) << *std::get<SessionResult>(**taken).session_handle;
    ::raise(SIGKILL);
}

TEST(CloudBrowserCrash, AKilledProcessLeavesNoSessionAndNoTornArtifact) {
    // The child is this same binary, so this guard keeps it from forking again if the filter ever
    // lets this test through.
    if (std::getenv(kChild)) GTEST_SKIP() << "the killed process itself";
    qm::testing::FakeCloudflare cloudflare;
    cloudflare.keep_alive_ms = 300;
    char tmpl[] = "/tmp/qm-cb-crash-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const Json spec{{"api_base", cloudflare.api_base()}, {"connect_map", cloudflare.connect_map()},
                    {"ca_file", cloudflare.ca_file()},   {"account", cloudflare.account()},
                    {"token", cloudflare.token()},       {"root", root.string()},
                    {"out", (root / "handle").string()}};
    // Everything the child needs is made before the fork.
    std::vector<std::string> env_text;
    // Between fork and execve a process that may have had several threads can only rely on
    // async-signal-safe calls. Allocation is not one of them, so the strings and pointer arrays
    // are built here.
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kChild) + "=" + spec.dump());
    std::vector<char*> envp;
    // The pointers refer into the strings of env_text, which must not grow or change from here
    // until the execve.
    for (auto& t : env_text) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=CloudBrowserCrash.ChildOpensASessionAndIsKilled";
    char* argv[] = {self.data(), filter.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(self.c_str(), argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exec that failed exits with 127 and a failed child test exits normally; both are caught
    // here, before the handle file is read.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    std::string handle;
    std::ifstream(root / "handle") >> handle;
    // A missing or empty file leaves the string empty, so this also shows that the child got as
    // far as having an open session.
    EXPECT_EQ(handle.size(), 36u);
    // No close request was sent, so the freeing seen at the end of the test cannot come from the
    // child.
    EXPECT_EQ(cloudflare.deletes(), 0u);

    // After a restart the program knows no session.
    auto registry = std::make_shared<CloudBrowserSessionRegistry>();
    EXPECT_FALSE(registry->lookup(handle));
    // Every artifact there is is whole.
    std::size_t finals = 0;
    // This form of the iterator throws if the directory does not exist, which fails the test as
    // well.
    for (const auto& f : fs::recursive_directory_iterator(root / "artifacts")) {
        if (!f.is_regular_file()) continue;
        // A leftover under another name, such as a half-written temporary file, fails here.
        EXPECT_TRUE(f.path().filename().string().starts_with("final.")) << f.path();
        std::ifstream in(f.path());
        std::string body((std::istreambuf_iterator<char>(in)), {});
        EXPECT_TRUE(Json::accept(body)) << f.path();
        ++finals;
    }
    EXPECT_EQ(finals, 1u);
    // The service frees the browser after the keep-alive.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Polls every 50 ms for at most 15 s, while the keep-alive is 300 ms; a slow machine delays
    // the test instead of failing it.
    while (cloudflare.freed_targets() < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(cloudflare.freed_targets(), 1);
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
}  // namespace qm::cloud_browser
