// Background work that setup started, each with the way to stop it. A
// refused start-up stops all of it before the failure dialog appears, so no
// worker goes on acting on a state the user has just been told is unusable.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qm::app {

class BackgroundWork {
public:
    // Records started work; `stop` must return once the work has ended.
    void started(std::string name, std::function<void()> stop);
    // Stops the recorded work, the latest started first, each exactly once.
    void stop_all();
    // Names of the work not stopped yet, in start order.
    std::vector<std::string> running() const;

private:
    struct Item {
        std::string name;
        std::function<void()> stop;
    };
    mutable std::mutex mu_;
    std::vector<Item> items_;
};

// The work of this process's setup.
BackgroundWork& background_work();

}  // namespace qm::app
