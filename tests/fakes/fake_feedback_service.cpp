// The feedback back-end stand-in as a process, for the tests of the running
// program: writes "<base URL> <client key>" to the file named by its one
// argument, then serves until it is ended.
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "fakes/fake_feedback_backend.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    qm::testing::FakeFeedbackBackend fake;
    {
        std::ofstream out(std::string(argv[1]) + ".partial");
        out << fake.base() << ' ' << fake.key() << '\n';
    }
    std::rename((std::string(argv[1]) + ".partial").c_str(), argv[1]);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
