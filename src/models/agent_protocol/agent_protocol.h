// The line protocol between the program and the agent runtime process, used
// by both ends: the runtime's messages (the run stream, tools, completion,
// health, catalog, sign-in, direct chat) with their strict decoders, the
// host's requests with their writers, the credential frames, the runtime's
// release record, and the checks either side makes before it trusts a line.
//
// Every line is one compact JSON object. Decoding is lenient about member
// order and unknown members, strict about everything else: a repeated field,
// a missing required field, a value of the wrong type or range refuses the
// whole line, and nothing is ever coerced or repaired.
//
// This header holds the protocol version and the two wire values every
// record is made of; the rest sits in one header per concern beside it:
//   runtime_records.h    usage, a provider's refusal, the context breakdown,
//                        capabilities, the provider catalog, sign-in options
//   provenance.h         the runtime's release record and its checks
//   messages.h           the runtime's messages and their unions
//   message_codec.h      reading, writing and checking a runtime line
//   requests.h           the host's start frames and requests
//   credential_frames.h  the credential bundle, the credential frames and
//                        a host line as the runtime reads it
//   request_checks.h     the checks of a start before it is written
//   prompt_prefix.h      the fingerprint of a run's prompt prefix
//   citation_quotes.h    grading a reply's quotes against its documents
//   thinking_levels.h    thinking levels and the custom-model profile's
//   tools.h              the question and task-plan tool definitions
#pragma once

#include <cstdint>

#include "foundation/core/json.h"

namespace qm::agent_protocol {

using core::Json;

inline constexpr std::uint32_t kProtocolVersion = 4;

// A JSON value that is written with the members of every object in ascending
// byte order of their names, whatever order it was built in.
struct SortedJson {
    Json value;
    friend bool operator==(const SortedJson&, const SortedJson&) = default;
};

// A float on the wire: written in its shortest form, null when not finite.
struct WireFloat {
    double value = 0.0;
};

}  // namespace qm::agent_protocol
