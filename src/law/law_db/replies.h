// The replies of a law service: the envelope around every result with the
// corpus version that answered, the batch results of the two batch
// operations, and the check that the corpus has not changed since the
// client connected. The requests are the law client's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/core/json.h"
#include "law/law_db/errors.h"
#include "law/law_db/lookups.h"
#include "law/law_db/reader.h"
#include "law/law_db/search.h"

namespace qm::law_db {

template <class T>
struct Envelope {
    std::optional<std::string> corpus_version;
    T result{};
};

// The failure of one item of a batch.
struct WireError {
    std::string code;
    std::string message;
};
template <class P>
using BatchEntry = std::variant<P, WireError>;
template <class P>
struct BatchResults {
    std::vector<BatchEntry<P>> results;
};

// The answer of a law service's search by meaning: the articles its
// proposals resolved to, in its order, and how many it could not resolve.
struct SemanticResult {
    std::vector<SearchHit> items;
    std::uint64_t unresolved = 0;
};

// Reads a whole reply body for the operation's result type. An optional
// result type reads a missing or null result as none. The failure text is
// for the log only: the client answers its own "bad_response".
// Instantiated for the result types of the service's operations.
template <class T>
std::expected<Envelope<T>, std::string> read_law_service_envelope(std::string_view body);

// A result as a law service writes it under `result`, from the same
// declarations the reader reads it by. Instantiated for the same types.
template <class T>
core::Json law_service_result_json(const T& result);

// Success when both versions are absent or both equal byte for byte; else
// the coded error corpus_changed "NAS 法条库已更新，请重试".
std::expected<void, LawDbError> ensure_corpus_unchanged(const std::optional<std::string>& pinned,
                                                        const std::optional<std::string>& reported);

}  // namespace qm::law_db
