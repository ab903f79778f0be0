// A box served in the test process on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "box_server.h"
#include "recognizer.h"

namespace qm::ocr_box::testing {

// One set of workers for the whole test run: loading the languages is slow.
// They are stopped when the last test of the run has ended, before anything
// static is torn down, so no worker still runs while the program exits or
// the leak check looks; a repeated run starts them again.
inline Recognizer& shared_recognizer() {
    struct Workers : ::testing::Environment {
        std::mutex mu;
        std::unique_ptr<Recognizer> recognizer;
        void TearDown() override {
            std::lock_guard lock(mu);
            recognizer.reset();
        }
    };
    // The test framework owns the environment and deletes it at exit.
    static Workers* const workers = [] {
        auto* w = new Workers();
        ::testing::AddGlobalTestEnvironment(w);
        return w;
    }();
    std::lock_guard lock(workers->mu);
    if (!workers->recognizer) {
        RecognizerOptions o;
        o.workers = 4;
        auto started = Recognizer::start(o);
        if (!started) {
            ADD_FAILURE() << started.error();
            std::abort();
        }
        workers->recognizer = std::move(*started);
    }
    return *workers->recognizer;
}

class RunningBox {
public:
    explicit RunningBox(BoxOptions options, Recognizer& recognizer = shared_recognizer()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-box-tmp-XXXXXX").string();
        temp_dir_ = ::mkdtemp(pattern.data());
        options.temp_dir = temp_dir_;
        options.port = 0;
        options.log = [this](std::string_view line) {
            std::lock_guard lock(mu_);
            log_.emplace_back(line);
        };
        server_ = std::make_unique<BoxServer>(options, recognizer);
        auto port = server_->bind();
        if (!port) throw std::runtime_error(port.error());
        port_ = *port;
        thread_ = std::thread([this] { server_->run(); });
    }
    ~RunningBox() {
        server_->stop();
        thread_.join();
        std::filesystem::remove_all(temp_dir_);
    }
    int port() const { return port_; }
    const std::filesystem::path& temp_dir() const { return temp_dir_; }
    std::vector<std::string> log() const {
        std::lock_guard lock(mu_);
        return log_;
    }

private:
    std::filesystem::path temp_dir_;
    std::unique_ptr<BoxServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<std::string> log_;
};

}  // namespace qm::ocr_box::testing
