/*
 * Pins the contract of the runtime trace from checking a record to reading it back. Records from
 * two small makers, or built by hand, first go through the check and the normaliser alone, then
 * through whole rounds of append and read. One round uses a temporary folder and a manual clock,
 * so that ages, ranking and rotation can be worked out in advance; the other uses the data root of
 * the running variant and the system clock. A short table of data root error texts stands between
 * them.
 */
#include "foundation/base/runtime_trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "foundation/base/log_safe.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/core/utf8.h"
#include "data_home_test_support.h"
#include "fs_test_support.h"

namespace qm::base {
namespace {

using core::Json;

// ---------------------------------------------------------------------------
// Runtime trace

Json started(std::string request, std::string ts) {
    return Json{{"event", "request_started"}, {"schema_version", 1}, {"ts", ts}, {"surface", "case"},
                {"request_id", request}, {"runtime", "pi"}, {"provider_id", "deepseek"}, {"model_id", "deepseek-chat"},
                {"protocol_version", 1}, {"platform", "linux"}, {"arch", "x86_64"}, {"system_prompt_chars", 10},
                {"history_messages", 0}, {"history_chars", 0}, {"user_message_chars", 3}, {"tool_count", 5},
                {"skill_count", 0}, {"max_tokens", 4096}, {"reasoning_enabled", false}};
}

// The status is taken as given, so a case can also build a record with a word the check must
// refuse, such as "done".
Json finished(std::string request, std::string ts, std::string status) {
    return Json{{"event", "request_finished"}, {"schema_version", 1}, {"ts", ts}, {"surface", "case"},
                {"request_id", request}, {"runtime", "pi"}, {"status", status}, {"elapsed_ms", 5}, {"turns", 1},
                {"tool_calls", 0}, {"tool_failures", 0}, {"retry_count", 0}, {"text_chars", 1},
                {"reasoning_chars", 0}};
}

TEST(RuntimeTrace, RecordsReadWriteAndRefuse) {
    // Three values are odd on purpose: normalising must bring version 3 to 1 and keep the +08:00
    // offset, and the check must drop the unknown key.
    const Json turn = {{"event", "turn_finished"}, {"schema_version", 3}, {"ts", "2026-01-02T03:04:05+08:00"},
                       {"surface", "case"}, {"request_id", "ref:0123abcd"}, {"runtime", "pi"}, {"turn", 1},
                       {"elapsed_ms", 10}, {"tool_calls", 2}, {"reasoning_chars", 0}, {"output_chars", 5},
                       {"extra", "dropped"}};
    auto checked = check_runtime_trace_event(turn);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(checked->contains("extra"));
    const Json normal = normalize_runtime_trace_event(*checked);
    EXPECT_EQ(normal["schema_version"], 1);
    EXPECT_EQ(normal["ts"], "2026-01-02T03:04:05+08:00");
    // The first 45 bytes end at the opening quote of the third key, so this pins the order of the
    // first two keys and the absence of blanks between them.
    EXPECT_EQ(core::to_json_text(normal).substr(0, 45), R"({"event":"turn_finished","schema_version":1,")");
    auto again = parse_runtime_trace_line(core::to_json_text(normal));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, normal);

    struct Bad {
        const char* what;
        std::function<void(Json&)> change;
    };
    // Each change is applied to the valid turn record above, so the change is what explains the
    // refusal. The HTTP and enum cases swap in a finished record first, since that variant carries
    // the status. 70000 is past 65535, the largest value a 16-bit status can hold.
    const std::vector<Bad> bad = {
        {"no runtime", [](Json& j) { j.erase("runtime"); }},
        {"http status 70000", [](Json& j) { j = finished("r", "2026-01-02T00:00:00Z", "failed"); j["http_status"] = 70000; }},
        {"negative turn", [](Json& j) { j["turn"] = -1; }},
        {"unknown event", [](Json& j) { j["event"] = "other"; }},
        {"retry without status",
         [](Json& j) {
             j["event"] = "retry";
             j["attempt"] = 1;
             j["max_attempts"] = 3;
         }},
        {"bad enum", [](Json& j) { j = finished("r", "2026-01-02T00:00:00Z", "done"); }},
    };
    for (const auto& b : bad) {
        // A fresh copy for each case keeps one change from carrying over into the next.
        Json j = turn;
        b.change(j);
        EXPECT_FALSE(check_runtime_trace_event(j)) << b.what;
    }
}

TEST(RuntimeTrace, NormalFormRedactsAndLabels) {
    // This record skips the check, so the normaliser itself has to cope with a time it cannot
    // parse; it stores a fixed marker instead of the raw text.
    Json e = finished("req-123", "not a time", "failed");
    e["provider_id"] = "abcdefghijklmnopqrstuvwxyzabcd";  // a run of 30 letters
    e["model_id"] = "gpt-5.4";
    // The "=" rules this out as a plain token, so the status set on the next line decides the
    // stored code: 401 gives "provider_http_401".
    e["error_code"] = "Access-Token=abc";
    e["http_status"] = 401;
    // Both inputs are over their limits: 5,000 characters are cut to 4,000, and the 40 tail lines
    // below to 32.
    e["error_message"] = std::string(5000, 'm');
    Json tail = Json::array();
    for (int i = 0; i < 40; ++i) tail.push_back("line");
    e["stderr_tail"] = tail;
    const Json n = normalize_runtime_trace_event(e);
    EXPECT_EQ(n["ts"], "invalid_timestamp");
    EXPECT_EQ(n["request_id"], error_reference_label("req-123"));
    EXPECT_EQ(n["provider_id"], error_reference_label("abcdefghijklmnopqrstuvwxyzabcd"));
    EXPECT_EQ(n["model_id"], "gpt-5.4");
    EXPECT_EQ(n["error_code"], "provider_http_401");
    EXPECT_EQ(core::count_scalars(n["error_message"].get<std::string>()), 4000u);
    EXPECT_EQ(n["stderr_tail"].size(), 32u);

    Json long_lines = finished("r", "2026-01-02T00:00:00Z", "failed");
    // Two lines are far below the limit of 32, so it is their size that costs one of them its
    // place: the tail is bounded by length as well as by count.
    long_lines["stderr_tail"] = Json::array({std::string(10000, 'a'), std::string(10000, 'b')});
    EXPECT_EQ(normalize_runtime_trace_event(long_lines)["stderr_tail"].size(), 1u);
    // Versions are kept trimmed; anything else is the trimmed text's label.
    Json versions = started("r", "2026-01-02T00:00:00Z");
    versions["sidecar_version"] = " 1.4.2 ";
    versions["pi_sdk_version"] = " build 7 ";
    const Json nv = normalize_runtime_trace_event(versions);
    EXPECT_EQ(nv["sidecar_version"], "1.4.2");
    EXPECT_EQ(nv["pi_sdk_version"], error_reference_label("build 7"));
    // A second pass must leave labels and trimmed versions alone; otherwise a label would be
    // labelled again and no longer match the one made from the original id.
    EXPECT_EQ(normalize_runtime_trace_event(nv), nv) << "the stored form is stable";

    Json safe = finished("r", "2026-01-02T00:00:00Z", "failed");
    // The id is 20 bytes long, but its longest run of letters and digits is 10, within the limit
    // of 19, so it stays readable. The 30-letter id above did not.
    safe["provider_id"] = "prov-0123456789-abcd";
    EXPECT_EQ(normalize_runtime_trace_event(safe)["provider_id"], "prov-0123456789-abcd");

    // Upper or lower case, underscore, hyphen or no separator at all must make no difference to
    // the match.
    for (const char* code : {"ACCESS_TOKEN_bad", "access-token", "accesstoken", "x-api-key"}) {
        EXPECT_TRUE(matches_secret_marker(code)) << code;
    }
    // Ordinary failure codes must not be taken for secrets, even long ones made of several words.
    for (const char* code : {"cancelled", "context_length_exceeded", "empty_final_response", "handshake_timeout",
                             "model_not_found", "process_exit", "process_io", "protocol_error", "rate_limit_exceeded",
                             "repeated_tool_fuse", "runtime_guard", "provider_first_event_timeout", "spawn_error",
                             "timeout", "tool_failure_fuse", "turn_limit_fuse", "overview_idle_spin",
                             "unclassified_early_return"}) {
        EXPECT_FALSE(matches_secret_marker(code)) << code;
    }
}

TEST(RuntimeTrace, AppendRotatesAndReaderPicksRequests) {
    testing::TempDir dir;
    // The folder is not created here, so the first append has to make it.
    const auto logs = dir.path() / "logs";
    // Writer times and the reader's one-day window both hang on this fixed clock, so the ages
    // below are exact.
    core::ManualClock clock(core::from_unix_seconds(1'900'000'000));
    auto at = [&](int seconds_ago) {
        return core::format_rfc3339(clock.now() - std::chrono::seconds(seconds_ago));
    };
    // Twelve requests; two failed ones; one stale failure out of the window.
    for (int i = 0; i < 12; ++i) {
        // A higher number is more recent: req-0 starts 1,000 seconds ago and finishes 900 seconds
        // ago, req-11 989 and 889.
        append_runtime_trace_event(logs, started("req-" + std::to_string(i), at(1000 - i)));
        append_runtime_trace_event(logs, finished("req-" + std::to_string(i), at(900 - i), i == 2 || i == 5 ? "failed" : "completed"));
    }
    // At 108,000 seconds this is past the 86,400 of one day. Being a failure, it would compete for
    // the first places if the window were not applied.
    append_runtime_trace_event(logs, finished("old", at(30 * 3600), "failed"));
    append_runtime_trace_event(logs, started("edge", at(86'400)));

    std::ifstream in(logs / kRuntimeTraceFileName);
    std::string first;
    std::getline(in, first);
    EXPECT_TRUE(first.starts_with(R"({"event":"request_started","schema_version":1,")")) << first;
    EXPECT_EQ(first.find("req-0"), std::string::npos);  // ids only as labels

    auto got = read_runtime_traces(logs, clock);
    ASSERT_TRUE(got) << got.error();
    // Ten requests of two records each: the failed 5 and 2, newer first, then 11, 10, 9, 8, 7, 6,
    // 4 and 3. That leaves out req-1, req-0 and the one-record "edge".
    ASSERT_EQ(got->size(), 20u);
    EXPECT_EQ((*got)[0]["request_id"], error_reference_label("req-5"));
    EXPECT_EQ((*got)[2]["request_id"], error_reference_label("req-2"));
    EXPECT_EQ((*got)[4]["request_id"], error_reference_label("req-11"));
    EXPECT_EQ((*got)[0]["event"], "request_started");
    for (const auto& e : *got) {
        EXPECT_NE(e["request_id"], error_reference_label("old"));
        EXPECT_NE(e["request_id"], error_reference_label("req-0"));
    }

    // A full file moves to ".1"; its records are still read.
    {
        // The inner block closes the stream, so the padding is on disk before the next append
        // looks at the file size.
        std::ofstream pad(logs / kRuntimeTraceFileName, std::ios::app);
        pad << std::string(kRuntimeTraceRotateBytes, ' ') << "\n";
    }
    append_runtime_trace_event(logs, started("after", at(1)));
    EXPECT_TRUE(std::filesystem::exists(logs / kRuntimeTracePreviousFileName));
    // The new file holds just the "after" record, while the one moved aside is over two million
    // bytes.
    EXPECT_LT(std::filesystem::file_size(logs / kRuntimeTraceFileName), 2000u);
    got = read_runtime_traces(logs, clock);
    ASSERT_TRUE(got);
    // The failed pair gives 4 records, "after" gives 1, and seven completed requests give 14. The
    // request pushed out is req-3, and the blank padding line does not make the read fail.
    EXPECT_EQ(got->size(), 19u);  // "after" pushes out the least recent request

    testing::TempDir empty;
    auto none = read_runtime_traces(empty.path(), clock);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(AppDataError, EachKindShowsItsText) {
    using K = AppDataError::Kind;
    // The home text stands alone; the other kinds put their detail after a colon.
    const std::vector<std::pair<AppDataError, std::string>> cases = {
        {{K::HomeNotFound, ""}, "找不到用户主目录"},
        {{K::InvalidIdentity, "x"}, "应用身份无效: x"},
        {{K::InvalidDataDir, "x"}, "应用数据目录无效: x"},
        {{K::Io, "x"}, "IO 错误: x"},
        {{K::DbConnect, "x"}, "数据库连接失败: x"},
        {{K::DbMigrate, "x"}, "数据库迁移失败: x"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

// The writer and the reader of the running program find the trace in the
// data root of its variant.
class RunningTrace : public testing::FreshDataHomeTest {};

TEST_F(RunningTrace, WhatTheWriterRecordsTheReaderReturns) {
    auto none = read_runtime_traces();
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty()) << "no file yet is no failure";

    // The reader without a clock argument measures its window from the real time, so a fixed date
    // would drop out of it.
    const std::string now = core::format_rfc3339(core::system_clock_instance().now());
    record_runtime_trace(started("run-1", now));
    record_runtime_trace(finished("run-1", now, "completed"));
    // Dereferencing the variant unchecked relies on the first read above, which has to resolve the
    // same root to succeed.
    auto root = resolve_app_data_root(*current_app_variant());
    ASSERT_TRUE(root);
    EXPECT_TRUE(std::filesystem::exists(*root / "logs" / kRuntimeTraceFileName));

    auto got = read_runtime_traces();
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 2u);
    // Both records carry the same time, so this order cannot come from the times alone.
    EXPECT_EQ((*got)[0]["event"], "request_started");
    EXPECT_EQ((*got)[1]["event"], "request_finished");
    EXPECT_EQ((*got)[1]["request_id"], error_reference_label("run-1"));
}

}  // namespace
}  // namespace qm::base
