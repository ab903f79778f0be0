// Reading an uploaded file sent as an array of numbers, with and without
// the byte-array mode, and decoding a small record from text.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/core/json_codec.h"

namespace {

// Values cycle through 0 to 255, so the numbers have one to three digits and stay within the range
// that the byte-array mode accepts.
std::string upload_text(std::size_t bytes) {
    std::string text = R"({"name":"scan.pdf","bytes":[)";
    for (std::size_t i = 0; i < bytes; ++i) {
        if (i > 0) text += ',';
        text += std::to_string(i % 256);
    }
    text += "]}";
    return text;
}

void BM_UploadAsByteArray(benchmark::State& state) {
    const std::string text = upload_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The key must match the one upload_text writes; under another key the array would be read
        // as ordinary values and both benchmarks would measure the same thing.
        auto v = qm::core::parse_json_with_byte_arrays(text, {"bytes"});
        benchmark::DoNotOptimize(v);
    }
    // Throughput counts the JSON text read, not the bytes it stands for, so the two upload
    // benchmarks can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// 1 << 20 is 1,048,576 array elements; the plain run uses the same number.
BENCHMARK(BM_UploadAsByteArray)->Arg(1 << 20);

void BM_UploadAsPlainArray(benchmark::State& state) {
    const std::string text = upload_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto v = qm::core::parse_json(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UploadAsPlainArray)->Arg(1 << 20);

// Records as the stores keep them: short keys, Chinese text, a few numbers
// and flags, some escapes.
std::string records_text(std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        // The line break and spaces give the reader white space to skip between records.
        if (i > 0) text += ",\n  ";
        text += R"({"kind":"tool_execution","tool_name":"read_case_doc","outcome":"succeeded","display":{"args":)";
        text += R"({"query":"借款合同 第)" + std::to_string(i) + R"(条","relative_path":"卷1/材料.txt"},"kb_hit":false,)";
        // i % 997 + 1 runs from 1 to 997, so scores range from 0.1 to 0.997 and are never zero.
        text += R"("credits_used":)" + std::to_string(i % 7) + R"(,"success":true,"score":0.)" + std::to_string(i % 997 + 1);
        // The index is appended as digits, not added: record 12 gets 1700000012, and the numbers
        // grow longer with the index.
        text += R"(,"started_at_ms":17000000)" + std::to_string(i) + R"(,"finished_at_ms":17000001)" + std::to_string(i);
        // In a raw string the backslashes reach the JSON text as they are, so the reader has real
        // escapes to decode.
        text += R"(,"note":"第一行\n第二行 \"引用\" \u00e9"}})";
    }
    text += "]";
    return text;
}

void BM_ParseRecords(benchmark::State& state) {
    const std::string text = records_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto v = qm::core::parse_json(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRecords)->Arg(2000);

void BM_WriteRecords(benchmark::State& state) {
    // Parsed once outside the loop, so only writing is timed. The result is used without a check,
    // so records_text must remain valid JSON.
    const auto value = qm::core::parse_json(records_text(static_cast<std::size_t>(state.range(0))));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = qm::core::to_json_text(*value);
        // Counts what was written, since compact output lacks the white space of the source text.
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteRecords)->Arg(2000);

// Long texts as transcripts hold them: Chinese with some ASCII and a few
// line breaks.
void BM_WriteLongTexts(benchmark::State& state) {
    qm::core::Json value = qm::core::Json::array();
    for (int i = 0; i < 1000; ++i) {
        std::string text;
        // Each text ends up with 20 lines, and each line break must be escaped by the writer.
        for (int k = 0; k < 20; ++k) text += "第" + std::to_string(k) + "组证据显示：二〇二五年三月借款十万元 (RMB 100,000)。\n";
        value.push_back(std::move(text));
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = qm::core::to_json_text(value);
        bytes += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteLongTexts);

struct Entry {
    std::string id;
    std::optional<std::int64_t> size;
    std::vector<std::string> tags;
};

}  // namespace

// A specialisation cannot stand inside the unnamed namespace, which is why that is closed above
// and opened again below. It must come before the first use of decode_json_text<Entry>.
template <>
struct qm::core::JsonRecord<Entry> {
    static constexpr std::string_view name = "Entry";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&Entry::id>("id"),
        json_field<&Entry::size>("size"),
        json_field<&Entry::tags>("tags", {.use_default = true}),
    };
};

namespace {

// Times parsing and decoding together, starting from text with all three fields present.
void BM_DecodeRecordText(benchmark::State& state) {
    const std::string text = R"({"id":"0b6c3f8e-2a41-4c6e-9d0a-5f1e2b3c4d5e","size":123456,"tags":["合同","证据","2024"]})";
    for (auto _ : state) {
        auto v = qm::core::decode_json_text<Entry>(text);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_DecodeRecordText);

}  // namespace
