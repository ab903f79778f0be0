// The caller's controls of a running loop: cancel, pause and steer.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/core/cancel.h"

namespace qm::agent_run {

// The caller's controls of a running loop. Destroying the controller
// cancels the run, as a dropped cancel sender does.
class RunControls {
 public:
    void cancel();
    void pause();
    void steer(std::string text);
    void close_steer();

    // The loop's side: the first pending input in the fixed order, else
    // None with the token that the next control will cancel.
    enum class Input { None, Cancel, Pause, Steer, SteerClosed };
    Input take(std::string& steer_text, bool pause_open, bool steer_open, core::CancelToken& wake);
    // Cancelled with the run; handed to host tool calls.
    core::CancelToken run_cancel_token() const;

 private:
    void wake_locked();
    mutable std::mutex mu_;
    bool cancelled_ = false;
    bool paused_ = false;
    bool steer_closed_ = false;
    std::deque<std::string> steers_;
    core::CancelToken wake_;
    core::CancelToken run_cancel_;
};
class RunController {
 public:
    RunController() : controls_(std::make_shared<RunControls>()) {}
    RunController(RunController&&) = default;
    RunController& operator=(RunController&&) = default;
    ~RunController() {
        if (controls_) controls_->cancel();
    }
    RunControls& operator*() const { return *controls_; }
    RunControls* operator->() const { return controls_.get(); }
    std::shared_ptr<RunControls> share() const { return controls_; }

 private:
    std::shared_ptr<RunControls> controls_;
};

}  // namespace qm::agent_run
