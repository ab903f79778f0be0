// Every test executable runs on a private HOME and XDG_DATA_HOME, with the
// proxy variables cleared, so no test touches the real data root or network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::string make_private_home() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string home = make_private_home();
    const std::string data_home = home + "/.local/share";
    std::filesystem::create_directories(data_home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("QM_TEST_HOME", home.c_str(), 1);
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy",
                             "https_proxy", "all_proxy", "no_proxy", "XDG_DOCUMENTS_DIR",
                             "XDG_DESKTOP_DIR", "XDG_CONFIG_HOME"}) {
        ::unsetenv(name);
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return rc;
}
