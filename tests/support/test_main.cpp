// Every test executable runs on a private HOME and XDG_DATA_HOME, with the
// proxy variables cleared, so no test touches the real data root or network.
// Each test gets a home and data home of its own under the private HOME, so
// that a whole test program passes in any order: nothing one test writes
// there reaches the next.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "test_scope.h"

namespace {

std::atomic<std::uint64_t> g_test_serial{0};

// A test program started by one of its own tests (a death test's child, a
// worker killed on purpose) may end without reaching the removal at the end
// of main: its home goes inside the starting process's, which removes it.
std::string make_private_home() {
    const char* parent = std::getenv("QM_TEST_HOME");
    std::error_code ec;
    const std::filesystem::path base = parent && *parent && std::filesystem::is_directory(parent, ec)
                                           ? std::filesystem::path(parent)
                                           : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "qm-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    return tmpl;
}

void use_home(const std::string& home) {
    const std::string data_home = home + "/.local/share";
    std::filesystem::create_directories(data_home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
}

// Gives each test a fresh home below the process's private one, and puts the
// process's back (and removes the test's) when the test ends; suite set-ups
// and global environments run on the process's home.
class PerTestHome : public ::testing::EmptyTestEventListener {
public:
    explicit PerTestHome(std::string process_home) : process_home_(std::move(process_home)) {}

    void OnTestStart(const ::testing::TestInfo&) override {
        const std::uint64_t serial = g_test_serial.fetch_add(1) + 1;
        test_home_ = process_home_ + "/test-home-" + std::to_string(serial);
        use_home(test_home_);
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        use_home(process_home_);
        std::error_code ec;
        std::filesystem::remove_all(test_home_, ec);
        g_test_serial.fetch_add(1);  // between tests is nobody's test
    }

private:
    std::string process_home_;
    std::string test_home_;
};

}  // namespace

namespace qm::testing {
std::uint64_t test_serial() { return g_test_serial.load(); }
}  // namespace qm::testing

int main(int argc, char** argv) {
    const std::string home = make_private_home();
    use_home(home);
    ::setenv("QM_TEST_HOME", home.c_str(), 1);
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy",
                             "https_proxy", "all_proxy", "no_proxy", "XDG_DOCUMENTS_DIR",
                             "XDG_DESKTOP_DIR", "XDG_CONFIG_HOME"}) {
        ::unsetenv(name);
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new PerTestHome(home));
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return rc;
}
