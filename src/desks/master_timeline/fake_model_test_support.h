// The model road of the tests: conversations go through our runtime
// process to the loopback fake of the model's chat completions, with a
// verified DeepSeek key and the program's settings for it.
#pragma once

#include <memory>
#include <string>

#include "fakes/chat_completions_fake.h"
#include "fs_test_support.h"
#include "desks/master_timeline/session.h"
#include "assembly/run_contract/assembly.h"
#include "assembly/run_contract/deepseek_run_test_support.h"
#include "assembly/run_contract/runtime_host_test_support.h"

namespace qm::master_timeline::testing {

inline constexpr const char* kFakeModelKey = "sk-master-timeline-secret-0123456789";

class TimelineRuntimeHost final : public run_contract::testing::RuntimeHost {
public:
    TimelineRuntimeHost() : RuntimeHost({"deepseek", "DeepSeek", "deepseek-chat", false}) {}
};

// The conversation context of a data space's runs against `fake`; the key
// is kept in the store under `cred_home`.
inline std::shared_ptr<run_contract::AssemblyContext> fake_model_context(const db::V5Database& database,
                                                                         const base::V5Paths& paths,
                                                                         const std::string& space,
                                                                         const qm::testing::TempDir& cred_home,
                                                                         const qm::testing::FakeChatCompletions& fake) {
    auto context =
        std::make_shared<run_contract::AssemblyContext>(database, paths, nullptr, std::make_shared<TimelineRuntimeHost>());
    context->build_run = run_contract::testing::deepseek_runs_on(fake.base_url(), kFakeModelKey);
    context->settings_document = [] {
        return std::expected<settings::V5Settings, std::string>(run_contract::testing::deepseek_settings());
    };
    context->broker = run_contract::testing::verified_deepseek_broker(database, space, cred_home, kFakeModelKey);
    return context;
}

}  // namespace qm::master_timeline::testing
