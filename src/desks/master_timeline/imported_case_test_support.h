// What the tests of the wizard over imported cases share: a case imported
// from a folder of text files with its materials recognised by the analysis
// worker, the four commands on the program's managed state, and the
// commands' answers read back.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "projects/analysis_worker/analysis_worker.h"
#include "projects/analysis_worker/recognised_case_test_support.h"
#include "foundation/base/paths.h"
#include "workspace/case_import/case_import.h"
#include "workspace/case_import/import_test_support.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "case/extraction/extraction.h"
#include "fs_test_support.h"
#include "desks/master_timeline/master_timeline.h"
#include "desks/master_timeline/run_store.h"
#include "case/ocr/artifacts.h"
#include "case/recognition/recognition.h"
#include "foundation/settings/v5_settings.h"

namespace qm::master_timeline::testing {

namespace fs = std::filesystem;

inline const std::string kComplaint =
    "2023年1月5日，原告与被告签订借款合同。2023年2月6日，原告交付借款十万元。2023年3月1日，被告出具借条。";
inline const std::string kDemands =
    "2023年5月4日，双方约定还款。2023年6月1日，原告催收。2023年6月20日，原告再次催收。2023年6月28日，被告拒绝还款。";

class ImportedCaseTimeline : public case_import::testing::ImportFixture {
protected:
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    qm::testing::TempDir folders;
    base::V5Paths paths;
    commands::CommandTable table;
    commands::ManagedState state;

    void SetUp() override {
        ImportFixture::SetUp();
        auto resolved = base::resolve_v5_paths();
        ASSERT_TRUE(resolved);
        paths = *resolved;
        ASSERT_TRUE(settings::load_or_create_v5_settings(paths, base::AppVariant::Stable));
        register_master_timeline_commands(table);
        state.manage(database);
        state.manage(std::make_shared<base::V5Paths>(paths));
    }

    // A case from a folder of text files, its materials recognised by the
    // worker (the job stops where its model phase would begin).
    std::string import_case(const std::string& name, const std::map<std::string, std::string>& files) {
        return analysis_worker::testing::import_recognised_case(database, runtime, paths, space, principal,
                                                                folders.path() / name, files);
    }

    struct Answer {
        bool ok = false;
        Json body;
        std::string error;
    };
    Answer call(const std::string& name, Json input) {
        commands::CommandRequest request{name, commands::CommandPayload::json(Json{{"input", std::move(input)}}), {}};
        auto answer = commands::call_command(table, state, std::move(request));
        Answer out;
        out.ok = answer.ok();
        if (out.ok) out.body = Json::parse(answer.body());
        else {
            const auto text = core::parse_json(answer.body());
            out.error = text && text->is_string() ? text->get<std::string>() : answer.body();
        }
        return out;
    }
    Json ok(const std::string& name, Json input) {
        Answer a = call(name, std::move(input));
        EXPECT_TRUE(a.ok) << name << ": " << a.error;
        return a.body;
    }
    std::string refused(const std::string& name, Json input) {
        Answer a = call(name, std::move(input));
        EXPECT_FALSE(a.ok) << name << ": " << a.body;
        return a.error;
    }
    std::string state_text(const std::string& run_id) {
        std::ifstream in(run_dir(paths.runtime_dir, run_id) / "state.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

}  // namespace qm::master_timeline::testing
