#include "app/app/background_work.h"

#include <utility>

namespace qm::app {

void BackgroundWork::started(std::string name, std::function<void()> stop) {
    std::lock_guard g(mu_);
    items_.push_back({std::move(name), std::move(stop)});
}

void BackgroundWork::stop_all() {
    for (;;) {
        Item item;
        {
            std::lock_guard g(mu_);
            if (items_.empty()) return;
            item = std::move(items_.back());
            items_.pop_back();
        }
        // Outside the lock: a stopping worker may still record or look.
        if (item.stop) item.stop();
    }
}

std::vector<std::string> BackgroundWork::running() const {
    std::lock_guard g(mu_);
    std::vector<std::string> names;
    for (const auto& item : items_) names.push_back(item.name);
    return names;
}

BackgroundWork& background_work() {
    // Never destroyed: workers may still look at it while the process ends.
    static auto* work = new BackgroundWork();
    return *work;
}

}  // namespace qm::app
