// What the attachment tests share: the workbench fixture's database with one
// data space, the attachment commands on it, a data folder of the test's own,
// the program's native-text probe (with a scan measurement and a few file
// texts the test decides), the progress events and the worker starts seen.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/commands/event_hub.h"
#include "foundation/core/json.h"
#include "case/extraction/extraction.h"
#include "fs_test_support.h"
#include "case/materials/extraction_gate.h"
#include "workspace/workbench/workbench_test_fixture.h"
#include "workspace/workspace_attachments/commands.h"
#include "workspace/workspace_attachments/progress.h"

namespace qm::workspace_attachments::testing {

// The program's extractor, except for files the test gives a text of its own.
class TextOverrides final : public materials::DirectTextExtractor {
public:
    // Keyed by the bare file name, so files of the same name in different folders share an entry.
    // Fill it before the attachment is added.
    std::map<std::string, materials::ExtractedText> by_file_name;
    std::expected<materials::ExtractedText, std::string> extract_material_text(
        const std::filesystem::path& path, materials::MaterialFormatClass kind) const override {
        // An override wins whatever the format class, and the file is not opened for it.
        if (auto it = by_file_name.find(path.filename().string()); it != by_file_name.end()) return it->second;
        return real_.extract_material_text(path, kind);
    }

private:
    extraction::MaterialTextExtractor real_;
};

// Every page looks scanned: only a text layer's own signs decide.
class AllPagesScanned final : public materials::PdfScanAnalyzer {
public:
    // Gives the same value whatever the path and does not open the file.
    std::expected<materials::PdfScanPages, std::string> analyze_pdf_scan_pages(const std::filesystem::path&) const override {
        return materials::PdfScanPages{1, 1};
    }
};

// Counts the probes, so a test can tell that no file was read.
class CountingPort final : public materials::MaterialExtractionPort {
public:
    // Shares ownership of the wrapped port, which must not be null because the reads call it
    // unchecked.
    explicit CountingPort(std::shared_ptr<const materials::MaterialExtractionPort> inner) : inner_(std::move(inner)) {}
    materials::DirectExtractionOutcome read_material_text(const std::filesystem::path& path,
                                                          std::string_view file_name) const override {
        // Counted before the call is passed on, so a probe that finds no text counts as well.
        ++calls;
        return inner_->read_material_text(path, file_name);
    }
    materials::DirectExtractionOutcome read_material_text_with_options(const std::filesystem::path& path,
                                                                       std::string_view file_name,
                                                                       uint32_t options) const override {
        // Both ways of reading add to the same counter, so a test need not know which one the
        // command took.
        ++calls;
        return inner_->read_material_text_with_options(path, file_name, options);
    }
    // Mutable because the port's read methods are const, and atomic so that probes from several
    // threads are counted correctly.
    mutable std::atomic<int> calls{0};

private:
    std::shared_ptr<const materials::MaterialExtractionPort> inner_;
};

// Keeps the requests instead of starting a worker. An attachment that needs OCR therefore stays
// waiting until a test writes its text, which makes the row's state predictable.
class RecordingLauncher final : public AttachmentWorkerLauncher {
public:
    void spawn_attachment_text_worker(const AttachmentWorkerRequest& request) override {
        std::lock_guard guard(mu);
        started.push_back(request);
    }
    // Guards `started`; hold it when reading the list while another thread may still spawn.
    std::mutex mu;
    std::vector<AttachmentWorkerRequest> started;
};

// Wires the attachment commands to the test doubles. The services are put into `state` by type,
// and the fixture keeps its own pointers to the same port, hub and launcher so that a test can
// look at them after a command ran.
class AttachmentFixture : public workbench::testing::CommandsOn<workbench::testing::WorkbenchFixture> {
protected:
    void SetUp() override {
        CommandsOn::SetUp();
        leave_one_data_space();
        register_workspace_attachments_commands(table);
        paths.source_views_dir = dir.path() / "source-views";
        // Made up front, so that derived texts have a folder to go to.
        std::filesystem::create_directories(paths.source_views_dir);
        // The gate holds the same object, so a text added to `overrides` in a test body still
        // takes effect.
        overrides = std::make_shared<TextOverrides>();
        materials::ExtractionGateServices services;
        services.extractor = overrides;
        services.scan_analyzer = std::make_shared<AllPagesScanned>();
        // The counter sits outside the gate, so it counts whole probes and not the extractor calls
        // within them.
        port = std::make_shared<CountingPort>(std::make_shared<materials::GateExtractionPort>(services));
        // A copy is managed: a later change to the fixture's `paths` does not reach the commands.
        state.manage(std::make_shared<base::V5Paths>(paths));
        state.manage(std::shared_ptr<materials::MaterialExtractionPort>(port));
        state.manage(hub);
        state.manage(std::shared_ptr<AttachmentWorkerLauncher>(launcher));
        hub->subscribe([this](const std::string& name, const core::Json& payload) {
            // Events may be published from a worker's thread, so tests take the same mutex to read
            // or clear the list.
            std::lock_guard guard(events_mu);
            events.push_back({name, payload});
        });
    }

    std::string standalone_workspace() { return committed_workspace(); }
    // Inserts a new case on each call, so two calls give workspaces of different cases.
    std::string case_workspace(const std::string& matter_kind) {
        return committed_workspace(workbench::WorkspaceScope::for_case(insert_case(matter_kind)));
    }

    commands::CommandAnswer add(const std::string& workspace, const std::vector<std::filesystem::path>& picked,
                                std::optional<std::string> folder = std::nullopt) {
        core::Json list = core::Json::array();
        for (const auto& p : picked) list.push_back(p.string());
        core::Json args = {{"workspaceId", workspace}, {"pathsToAdd", list}};
        // Without a folder the key is sent as an explicit null rather than left out.
        args["folderId"] = folder ? core::Json(*folder) : core::Json(nullptr);
        return call("workbench_add_attachments_v5", std::move(args));
    }

    // The reason given for the skipped label, or "" when it is not listed.
    static std::string skip_reason(const core::Json& result, const std::string& label) {
        // Gives the first match. An empty result can also mean a listed label whose reason is
        // empty, so compare with the expected text where that matters.
        for (const auto& s : result["skipped"])
            if (s["displayName"] == label) return s["reason"].get<std::string>();
        return "";
    }
    // The pointer leads into `result`, so the answer must outlive it; null when the name was not
    // added.
    static const core::Json* added_named(const core::Json& result, const std::string& display_name) {
        for (const auto& a : result["added"])
            if (a["displayName"] == display_name) return &a;
        return nullptr;
    }
    // Looks for a fragment rather than the full name in both lists, which suits a check that a
    // file is not mentioned at all.
    static bool listed_anywhere(const core::Json& result, const std::string& fragment) {
        for (const char* list : {"added", "skipped"})
            for (const auto& e : result[list])
                if (e["displayName"].get<std::string>().find(fragment) != std::string::npos) return true;
        return false;
    }

    // Declared before the other members here, so the folder is removed after they are gone.
    qm::testing::TempDir dir;
    base::V5Paths paths;
    std::shared_ptr<TextOverrides> overrides;
    std::shared_ptr<CountingPort> port;
    // Created with the fixture, so hub and launcher exist before `SetUp` registers them.
    std::shared_ptr<commands::EventHub> hub = std::make_shared<commands::EventHub>();
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    std::mutex events_mu;
    std::vector<std::pair<std::string, core::Json>> events;
};

}  // namespace qm::workspace_attachments::testing
