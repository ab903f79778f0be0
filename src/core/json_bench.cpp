// Reading an uploaded file sent as an array of numbers, with and without
// the byte-array mode, and decoding a small record from text.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json_codec.h"

namespace {

// Values run from 0 to 255 and start over, so each fits a byte. A count of 3 gives
// {"name":"scan.pdf","bytes":[0,1,2]}; the comma goes before an element, so none is left trailing.
std::string upload_text(std::size_t bytes) {
    std::string text = R"({"name":"scan.pdf","bytes":[)";
    for (std::size_t i = 0; i < bytes; ++i) {
        if (i > 0) text += ',';
        text += std::to_string(i % 256);
    }
    text += "]}";
    return text;
}

// Throughput counts JSON text, not decoded bytes: 1 << 20 elements average about 3.6 characters
// with their comma, so one pass reads roughly 3.7 million. The plain-array benchmark reads the
// same text, which keeps the two rates comparable.
void BM_UploadAsByteArray(benchmark::State& state) {
    const std::string text = upload_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto v = qm::core::parse_json_with_byte_arrays(text, {"bytes"});
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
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

struct Entry {
    std::string id;
    std::optional<std::int64_t> size;
    std::vector<std::string> tags;
};

}  // namespace

// A qm::core template cannot be specialised inside the unnamed namespace, so that is closed above
// and reopened below.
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

// The text is built once, outside the timed loop.
void BM_DecodeRecordText(benchmark::State& state) {
    const std::string text = R"({"id":"0b6c3f8e-2a41-4c6e-9d0a-5f1e2b3c4d5e","size":123456,"tags":["合同","证据","2024"]})";
    for (auto _ : state) {
        auto v = qm::core::decode_json_text<Entry>(text);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_DecodeRecordText);

}  // namespace
