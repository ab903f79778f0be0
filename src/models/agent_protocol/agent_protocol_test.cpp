/*
 * Pins the wire format shared by the host and the agent runtime, the checks around it, and the
 * session file. Lines are decoded into typed messages or refused with a fixed opening text, and
 * requests are written as compact JSON whose bytes and member order are compared. Most refusal
 * tests start from a valid value, break one thing and expect one particular error, so an error
 * text or a check order that changes shows up here. The session tests compare the direct writer
 * and reader with the slower route through a whole JSON value, and two tests need a directory
 * named by QM_TEST_HOME.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/citation_quotes.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/native.h"
#include "models/agent_protocol/native_host_tools.h"
#include "models/agent_protocol/prompt_prefix.h"
#include "models/agent_protocol/records.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/request_checks.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "models/agent_protocol/thinking_levels.h"
#include "models/agent_protocol/tools.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_text.h"

namespace qm::agent_protocol {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A record that passes validation as it stands, so a test can change one field and know that this
// field caused the refusal. Some values belong together: the release tag is the runtime version
// with a v in front, and the protocol version is the one the messages carry.
ExactRuntimeProvenance good_provenance() {
    ExactRuntimeProvenance p;
    p.runtime_version = "1.2.3-quillmark.7";
    p.pi_sdk_version = "1.0.0";
    // With this value the record passes without any vendored bundles. The provenance test sets
    // 1.1.0 instead and is refused until a bundle is listed.
    p.bun_version = "native";
    p.protocol_version = 4;
    p.projection_schema_version = 1;
    p.minimum_quillmark_version = "0.5.43";
    p.compatible_quillmark_range = ">=0.5.43 <0.6.0";
    p.adoption_mode = "quillmark_ci_assembled";
    p.source_repository = std::string(kExpectedSourceRepository);
    p.source_release_tag = "v1.2.3-quillmark.7";
    // Commits are 40 lower-case hex digits and digests are 64. A capital letter or a missing digit
    // is refused under the field's own name.
    p.source_commit = std::string(40, 'a');
    p.sidecar_commit = std::string(40, 'b');
    p.sidecar_commit_relation = "exact_source_commit";
    p.sidecar_source_tree_sha256 = std::string(64, 'c');
    p.lockfile_sha256 = std::string(64, 'd');
    p.model_capability_catalog_revision = "1";
    p.packages = {{"quillmark", "0.5.43", "sha256-x", std::string(40, 'e'), "GPL-3.0-or-later"}};
    p.third_party_notices_sha256 = std::string(64, 'f');
    // Taken from the machine that runs the tests, so the record is valid on each platform; a fixed
    // target would pass on only one.
    p.compiled_artifact_target = std::string(host_artifact_target());
    p.compiled_artifact_sha256 = std::string(64, '0');
    return p;
}

// A complete JSON object, which the tests splice in as the last member of a ready or health line
// and close with one more brace.
std::string provenance_json() { return exact_runtime_provenance_text(good_provenance()); }

// Decoding: what a line becomes, or the start of the reader's refusal.
struct DecodeCase {
    const char* name;
    std::string line;
    std::string kind;   // the decoded "type", empty when refused
    // Compared as a prefix, so whatever the reader adds after these words is not pinned.
    std::string error;  // the start of the refusal
};

// Unknown members, any member order and white space after the object are accepted. Repeated
// fields, numbers of the wrong kind or range, and null where a list or a flag is due refuse the
// whole line. Optional members may be absent, and a required field may hold an empty text or, for
// tool arguments, null.
TEST(DecodeSidecarMessage, AcceptsAndRefusesLinesAsTheReaderRules) {
    // All six counters are required, as the row without reasoning shows, so the rows that should
    // decode share this complete one.
    const std::string usage = R"("usage":{"input":1,"output":2,"cache_read":0,"cache_write":0,"reasoning":0,"total_tokens":3})";
    // The range rows sit just outside their type or well past it: 4294967296 is 2^32, one more
    // than a u32 holds, and 70000 is above the u16 limit of 65535. A line may also be an array,
    // with the type first and the fields in order. The tag is not counted there: the short
    // retry_finished has five items and is reported as length 4, while five fields after the tag
    // are enough because the rejection may be left out.
    const std::vector<DecodeCase> cases = {
        {"type last", R"({"protocol_version":4,"request_id":"r1","type":"turn_start"})", "turn_start", ""},
        {"extra member", R"({"type":"turn_start","protocol_version":4,"request_id":"r1","trace":{"x":1}})", "turn_start", ""},
        {"type in other case", R"({"type":"Turn_Start","protocol_version":4,"request_id":"r1"})", "", "unknown variant `Turn_Start`, expected one of `ready`"},
        {"type with hyphens", R"({"type":"turn-start","protocol_version":4,"request_id":"r1"})", "", "unknown variant `turn-start`"},
        {"type a number", R"({"type":5,"protocol_version":4,"request_id":"r1"})", "", "invalid type: integer `5`"},
        {"no type", R"({"protocol_version":4,"request_id":"r1"})", "", "missing field `type`"},
        {"two types", R"({"type":"turn_start","type":"turn_start","protocol_version":4,"request_id":"r1"})", "", "duplicate field `type`"},
        {"version 4.0", R"({"type":"turn_start","protocol_version":4.0,"request_id":"r1"})", "", "invalid type: floating point `4.0`, expected u32"},
        {"version too large", R"({"type":"turn_start","protocol_version":4294967296,"request_id":"r1"})", "", "invalid value: integer `4294967296`, expected u32"},
        {"negative epoch", R"({"type":"heartbeat","protocol_version":4,"request_id":"r","run_id":"x","run_epoch":-1})", "", "invalid value: integer `-1`, expected u64"},
        {"queued inputs over u32", R"({"type":"settled_candidate","protocol_version":4,"request_id":"r","run_id":"x","run_epoch":1,"session_id":"s","session_revision":1,"streaming":false,"queued_inputs":4294967296,"active_retries":0,"active_compactions":0,"continuations":0})", "", "invalid value: integer `4294967296`"},
        {"content twice", R"({"type":"delta","protocol_version":4,"request_id":"r","content":"a","content":"b"})", "", "duplicate field `content`"},
        {"empty delta", R"({"type":"delta","protocol_version":4,"request_id":"r","content":""})", "delta", ""},
        {"two objects", R"({"type":"turn_start","protocol_version":4,"request_id":"r1"}{})", "", "trailing characters"},
        {"trailing letter", R"({"type":"turn_start","protocol_version":4,"request_id":"r1"} x)", "", "trailing characters"},
        {"trailing white space", "{\"type\":\"turn_start\",\"protocol_version\":4,\"request_id\":\"r1\"} \t\r\n", "turn_start", ""},
        {"a string", R"("ready")", "", "invalid type: string \"ready\", expected internally tagged enum PiSidecarMessage"},
        {"null", "null", "", "invalid type: null, expected internally tagged enum PiSidecarMessage"},
        {"positional", R"(["turn_start",4,"r1"])", "turn_start", ""},
        {"positional too long", R"(["turn_start",4,"r1","x"])", "", "trailing characters"},
        {"positional empty", "[]", "", "missing field `type`"},
        {"positional retry_finished short", R"(["retry_finished",4,"r1",1,true])", "", "invalid length 4, expected struct variant PiSidecarMessage::RetryFinished with 6 elements"},
        {"positional retry_finished without rejection", R"(["retry_finished",4,"r1",1,false,"boom"])", "retry_finished", ""},
        {"retry_finished without success", R"({"type":"retry_finished","protocol_version":4,"request_id":"r","attempt":1})", "", "missing field `success`"},
        {"retry_finished minimal", R"({"type":"retry_finished","protocol_version":4,"request_id":"r","attempt":1,"success":true})", "retry_finished", ""},
        {"tool_request without args", R"({"type":"tool_request","protocol_version":4,"request_id":"r","tool_call_id":"c","tool":"t"})", "", "missing field `args`"},
        {"tool_request with null args", R"({"type":"tool_request","protocol_version":4,"request_id":"r","tool_call_id":"c","tool":"t","args":null})", "tool_request", ""},
        {"delegation child_slot -1", R"({"type":"delegation_request","protocol_version":4,"request_id":"r","delegation_id":"d","parent_run_id":"p","child_slot":-1,"agent":"a","task":"t","requested_capabilities":[],"depth":1,"manifest_max_depth":1})", "", "invalid value: integer `-1`, expected u32"},
        {"done without usage", R"({"type":"done","protocol_version":4,"request_id":"r","content":"x","stop_reason":"stop"})", "", "missing field `usage`"},
        {"done minimal", R"({"type":"done","protocol_version":4,"request_id":"r","content":"x","stop_reason":"stop",)" + usage + "}", "done", ""},
        {"done with null entry ids", R"({"type":"done","assistant_entry_ids":null,"protocol_version":4,"request_id":"r","content":"x","stop_reason":"stop",)" + usage + "}", "", "invalid type: null, expected a sequence"},
        {"usage without reasoning", R"({"type":"done","protocol_version":4,"request_id":"r","content":"x","stop_reason":"stop","usage":{"input":1,"output":2,"cache_read":0,"cache_write":0,"total_tokens":3}})", "", "missing field `reasoning`"},
        {"breakdown with null calibrated", R"({"type":"native_compaction_end","protocol_version":4,"request_id":"r","context_tokens":1,"context_breakdown":{"items":[],"calibrated":null}})", "", "invalid type: null, expected a boolean"},
        {"breakdown without items", R"({"type":"native_compaction_end","protocol_version":4,"request_id":"r","context_tokens":1,"context_breakdown":{}})", "", "missing field `items`"},
        {"rejection status over u16", R"({"type":"error","protocol_version":4,"code":"x","message":"m","provider_rejection":{"schema_version":1,"status":70000,"code":"c","retryable":false}})", "", "invalid value: integer `70000`, expected u16"},
        {"error without request id", R"({"type":"error","protocol_version":4,"code":"protocol_error","message":"m"})", "error", ""},
        {"error without code", R"({"type":"error","protocol_version":4,"message":"m"})", "", "missing field `code`"},
        {"health capabilities null", R"({"type":"health","protocol_version":4,"sidecar_version":"1","pi_sdk_version":"1","platform":"linux","arch":"x64","capabilities":null,"runtime_provenance":)" + provenance_json() + "}", "", "invalid type: null, expected struct PiRuntimeCapabilities"},
        {"health without capabilities", R"({"type":"health","protocol_version":4,"sidecar_version":"1","pi_sdk_version":"1","platform":"linux","arch":"x64","extra":1,"runtime_provenance":)" + provenance_json() + "}", "health", ""},
        {"subagents without child_mode", R"({"type":"health","protocol_version":4,"sidecar_version":"1","pi_sdk_version":"1","platform":"linux","arch":"x64","capabilities":{"subagents":{"package":"p","version":"1"}},"runtime_provenance":)" + provenance_json() + "}", "", "missing field `child_mode`"},
        {"provenance extra member", R"({"type":"health","protocol_version":4,"sidecar_version":"1","pi_sdk_version":"1","platform":"linux","arch":"x64","runtime_provenance":)" + provenance_json().substr(0, provenance_json().size() - 1) + R"(,"extra":1}})", "", "unknown field `extra`, expected one of `runtime_version`"},
        {"catalog thinking_levels null", R"({"type":"catalog","protocol_version":4,"providers":[{"id":"p","name":"P","auth_types":[],"models":[{"id":"m","name":"M","api":"a","reasoning":true,"thinking_levels":null,"context_window":1,"max_tokens":1,"input":["text"]}]}]})", "", "invalid type: null, expected a sequence"},
        {"writeback revision 12.0", R"({"type":"credential_writeback_sent","protocol_version":4,"request_id":"r","provider_id":"p","credential_handle":"h","revision":12.0,"state":"unverified"})", "", "invalid type: floating point `12.0`, expected i64"},
        {"writeback negative revision", R"({"type":"credential_writeback_sent","protocol_version":4,"request_id":"r","provider_id":"p","credential_handle":"h","revision":-3,"state":"unverified"})", "credential_writeback_sent", ""},
        {"auth_prompt without prompt_type", R"({"type":"auth_prompt","protocol_version":4,"request_id":"r","prompt_id":"p","message":"m"})", "", "missing field `prompt_type`"},
        {"device code negative interval", R"({"type":"auth_device_code","protocol_version":4,"request_id":"r","user_code":"u","verification_uri":"v","interval_seconds":-5})", "", "invalid value: integer `-5`"},
        {"auth_cancelled extra", R"({"type":"auth_cancelled","protocol_version":4,"request_id":"r","reason":"x"})", "auth_cancelled", ""},
        {"129 levels deep", std::string(129, '[') + std::string(129, ']'), "", "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto m = decode_sidecar_message(c.line);
        // An empty kind marks a row that must be refused. The asserts stop the test at the first
        // wrong outcome, since reading the error of a success, or the value of a refusal, would be
        // invalid.
        if (c.kind.empty()) {
            ASSERT_FALSE(m.has_value()) << c.name;
            EXPECT_THAT(m.error().text(), StartsWith(c.error)) << c.name;
        } else {
            ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().text();
            // The wire name is derived back from the decoded variant, so this shows that the right
            // alternative was chosen, not merely that the line was accepted.
            EXPECT_EQ(sidecar_message_type(*m), c.kind) << c.name;
        }
    }
}

// Covers what the decoder fills in when a member is absent or null. The two are not the same in
// general: an absent list becomes empty, while a null list is refused.
TEST(DecodeSidecarMessage, DefaultsAndOptionalsTakeTheirValues) {
    auto done = decode_sidecar_message(
        R"({"type":"done","protocol_version":4,"request_id":"r","content":"x","stop_reason":"stop","usage":{"input":1,"output":2,"cache_read":0,"cache_write":0,"reasoning":0,"total_tokens":3},"assistant_entry_hashes":{"a":"1","a":"2"}})");
    ASSERT_TRUE(done) << done.error().text();
    const auto& d = std::get<msg::Done>(*done);
    // The line has no assistant_entry_ids at all. The same member given as null is refused in the
    // table above.
    EXPECT_TRUE(d.assistant_entry_ids.empty());
    EXPECT_EQ(d.assistant_entry_hashes.at("a"), "2");  // a repeated map key keeps its last value

    auto ready = decode_sidecar_message(
        R"({"type":"ready","protocol_version":4,"request_id":"r","run_id":"x","run_epoch":1,"session_id":"s","session_revision":2,"capability_snapshot_id":"c","sidecar_version":"1","pi_sdk_version":"1","session_file":null,"runtime_provenance":)" +
        provenance_json() + "}");
    ASSERT_TRUE(ready) << ready.error().text();
    // The line gives session_file as null and leaves active_tools out; for these optionals both
    // spellings end as no value.
    EXPECT_FALSE(std::get<msg::Ready>(*ready).session_file);
    EXPECT_FALSE(std::get<msg::Ready>(*ready).active_tools);
    // The nested record must survive its own text form field by field, since the host compares and
    // validates it after decoding.
    EXPECT_EQ(std::get<msg::Ready>(*ready).runtime_provenance, good_provenance());

    // The catalog decoder does not judge the numbers: a context window of 0 decodes. Missing
    // thinking_levels become an empty list.
    auto catalog = decode_sidecar_message(
        R"({"type":"catalog","protocol_version":4,"providers":[{"id":"p","name":"P","auth_types":["api_key"],"models":[{"id":"m","name":"M","api":"a","reasoning":true,"context_window":0,"max_tokens":1,"input":["text"],"cost":{"input":3,"output":1.5,"cache_read":0,"cache_write":0}}]}]})");
    ASSERT_TRUE(catalog) << catalog.error().text();
    const auto& model = std::get<msg::Catalog>(*catalog).providers[0].models[0];
    EXPECT_TRUE(model.thinking_levels.empty());
    ASSERT_TRUE(model.cost);
    // The line writes the cost as the integer 3. An integer is accepted for a floating-point
    // field, while a float such as 4.0 is refused for an integer field.
    EXPECT_EQ(model.cost->input, 3.0);

    auto health = decode_sidecar_message(
        R"({"type":"health","protocol_version":4,"sidecar_version":"1","pi_sdk_version":"1","platform":"linux","arch":"x64","capabilities":{},"runtime_provenance":)" +
        provenance_json() + "}");
    ASSERT_TRUE(health);
    const auto& caps = std::get<msg::Health>(*health).capabilities;
    // An empty capabilities object is accepted and leaves these three unset, so a runtime claims
    // only what it states.
    EXPECT_FALSE(caps.direct_chat || caps.host_owned_settlement || caps.subagents);
}

// A line that was already parsed must be held to the same rules as a raw one. That works only if
// the parsed value still carries both copies of a repeated member.
TEST(DecodeSidecarMessage, ValueDecoderRefusesRepeatedFieldsLikeTheLineDecoder) {
    const std::string line = R"({"type":"delta","protocol_version":4,"request_id":"r","content":"a","content":"b"})";
    // Parsing succeeds although content appears twice; a parser that kept only the last copy would
    // hide the repetition from the decoder in the next step.
    auto parsed = parse_sidecar_line(line);
    ASSERT_TRUE(parsed);
    auto m = decode_sidecar_message_value(*parsed);
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().message, StartsWith("duplicate field `content`"));
    const std::string ok = R"({"type":"delta","protocol_version":4,"request_id":"r","content":"a"})";
    auto p2 = parse_sidecar_line(ok);
    EXPECT_EQ(std::get<msg::Delta>(*decode_sidecar_message_value(*p2)).content,
              std::get<msg::Delta>(*decode_sidecar_message(ok)).content);
}

// Direct chat accepts a smaller set of messages. The heartbeat used first is a kind the full
// decoder knows, so its refusal shows that the two sets are separate.
TEST(DecodeDirectSidecarMessage, HasItsOwnTenKinds) {
    auto hb = decode_direct_sidecar_message(R"({"type":"heartbeat","protocol_version":4,"request_id":"r","run_id":"x","run_epoch":1})");
    ASSERT_FALSE(hb);
    // The list in the refusal names the ten accepted kinds in order. Adding or moving a kind
    // changes this text and therefore this expectation.
    EXPECT_THAT(hb.error().message, HasSubstr("expected one of `ready`, `turn_start`, `turn_end`, `delta`, `reasoning`, `retry_started`, `retry_finished`, `done`, `error`, `credential_writeback_sent`"));
    // The leniency matches the full decoder: the type may come last and the unknown seq member is
    // ignored.
    EXPECT_TRUE(decode_direct_sidecar_message(R"({"protocol_version":4,"request_id":"r","content":"a","type":"delta","seq":1})"));
    EXPECT_FALSE(decode_direct_sidecar_message(R"({"type":"Delta","protocol_version":4,"request_id":"r","content":"a"})"));
    auto err = decode_direct_sidecar_message(R"({"type":"error","protocol_version":4,"code":"x","message":"m"})");
    ASSERT_TRUE(err);
    // An error can arise before a request is known, so its id is optional and comes back empty
    // instead of failing the line.
    EXPECT_FALSE(std::get<msg::Error>(*err).request_id);
    auto ready = decode_direct_sidecar_message(
        R"({"type":"ready","protocol_version":4,"request_id":"r","run_id":"x","run_epoch":1,"session_id":"s","session_revision":2,"capability_snapshot_id":"c","sidecar_version":"1","pi_sdk_version":"1","session_file":"f","runtime_provenance":)" +
        provenance_json() + "}");
    EXPECT_TRUE(ready) << ready.error().text();
    auto rf = decode_direct_sidecar_message(R"({"type":"retry_finished","protocol_version":4,"request_id":"r","attempt":1,"success":false,"error_message":null})");
    ASSERT_TRUE(rf);
    // An explicit null reads as no error text, even though the retry is reported as failed.
    EXPECT_FALSE(std::get<msg::RetryFinished>(*rf).error_message);
}

// Decoding only proves the shape of a line. This second step ties it to the conversation: the
// protocol version, the request it answers, and the contents of a provider rejection.
TEST(CheckSidecarReply, VersionRequestIdAndRejection) {
    // Gives an empty string when the reply passes, so one comparison covers both success and an
    // exact error text.
    auto check = [](const std::string& line, std::string_view id) {
        auto m = decode_sidecar_message(line);
        EXPECT_TRUE(m) << line;
        auto r = check_sidecar_reply(*m, id);
        return r ? std::string() : r.error();
    };
    // STATUS and CODE are placeholders. The search is case-sensitive, so it does not hit the
    // lower-case member names status and code that stand before them.
    const std::string rej = R"(,"provider_rejection":{"schema_version":1,"status":STATUS,"code":"CODE","retryable":true})";
    auto error_with = [&](std::string status, std::string code) {
        std::string r = rej;
        // The counts 6 and 4 are the lengths of the placeholders; they have to change with them,
        // or parts of the placeholder would stay in the line.
        r.replace(r.find("STATUS"), 6, status);
        r.replace(r.find("CODE"), 4, code);
        return R"({"type":"error","protocol_version":4,"code":"c","message":"m")" + r + "}";
    };
    EXPECT_EQ(check(R"({"type":"turn_start","protocol_version":3,"request_id":"r1"})", "r1"), "Pi Sidecar 协议版本不匹配");
    // Request ids are compared byte for byte, so R1 does not answer r1.
    EXPECT_EQ(check(R"({"type":"turn_start","protocol_version":4,"request_id":"R1"})", "r1"), "Pi Sidecar request_id 不匹配");
    // An error without a request id passes for whichever request is waiting, but one that names
    // another request is refused like any other message.
    EXPECT_EQ(check(R"({"type":"error","protocol_version":4,"code":"c","message":"m"})", "r1"), "");
    EXPECT_EQ(check(R"({"type":"error","protocol_version":4,"request_id":"r2","code":"c","message":"m"})", "r1"), "Pi Sidecar request_id 不匹配");
    // A colon and an underscore are allowed inside a code. The loop below shows that an underscore
    // or a hyphen cannot come first.
    EXPECT_EQ(check(error_with("429", "rate_limit:x_1"), "r1"), "");
    // 128 characters is the longest code accepted; the loop below tries 129.
    EXPECT_EQ(check(error_with("429", std::string(128, 'a')), "r1"), "");
    // Each pair breaks one rule: 399 and 600 lie just outside the HTTP error statuses, then come
    // an overlong code, two bad first characters and a code with a space.
    for (auto [status, code] : std::vector<std::pair<std::string, std::string>>{
             {"399", "x"}, {"600", "x"}, {"429", std::string(129, 'a')}, {"429", "-x"}, {"429", "_x"}, {"429", "a b"}}) {
        EXPECT_EQ(check(error_with(status, code), "r1"), "Pi provider_rejection v1 无效") << status << code;
    }
    auto health = decode_sidecar_message(
        R"({"type":"health","protocol_version":4,"sidecar_version":"1","pi_sdk_version":"1","platform":"linux","arch":"x64","runtime_provenance":)" +
        provenance_json() + "}");
    // A health message carries no request id, so it passes whatever id is expected; its version is
    // still the right one.
    EXPECT_TRUE(check_sidecar_reply(*health, "anything"));
    auto direct = decode_direct_sidecar_message(R"({"type":"delta","protocol_version":5,"request_id":"r","content":"a"})");
    // The direct check has its own wording, so a reader of the error can tell which channel
    // disagreed about the version.
    EXPECT_EQ(check_direct_sidecar_reply(*direct, "r").error(), "Pi direct Sidecar 协议版本不匹配");
}

// The writer puts the type first although the reader accepts it anywhere, and fields without a
// value are left out rather than written as null.
TEST(EncodeSidecarMessage, WritesTypeFirstAndReadsBack) {
    msg::RetryStarted rs;
    rs.request_id = "r";
    rs.attempt = 1;
    rs.max_attempts = 3;
    rs.delay_ms = 10;
    rs.error_message = "HTTP 429";
    rs.provider_rejection = PiProviderRejectionV1{1, 429, "rate_limit", true};
    const std::string line = encode_sidecar_message(PiSidecarMessage(rs));
    // The protocol version was not set on the message; it comes from the field's default.
    EXPECT_THAT(line, StartsWith(R"({"type":"retry_started","protocol_version":4,"request_id":"r")"));
    auto back = decode_sidecar_message(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<msg::RetryStarted>(*back).provider_rejection->status, 429);
    msg::Error e;
    e.code = "protocol_error";
    e.message = "m";
    // No request id was given, and the exact text shows that the member is missing altogether.
    EXPECT_EQ(encode_sidecar_message(PiSidecarMessage(e)),
              R"({"type":"error","protocol_version":4,"code":"protocol_error","message":"m"})");
}

// Compares whole lines, because the member order and the set of members written by default are
// part of what the runtime receives.
TEST(HostRequests, WrittenCompactInTheirOrder) {
    auto write = [](const PiHostRequest& r) {
        std::string out;
        serialize_host_request(r, out);
        return out;
    };
    EXPECT_EQ(write(req::HealthCheck{}), R"({"type":"health_check","protocol_version":4})");
    EXPECT_EQ(write(req::CatalogRequest{}), R"({"type":"catalog_request","protocol_version":4})");
    req::ToolResult tr;
    tr.request_id = "r";
    tr.tool_call_id = "c";
    tr.content = "ok";
    // Plain fields are written even at their defaults (false, 0), while the unset content_blocks
    // is left out.
    EXPECT_EQ(write(tr), R"({"type":"tool_result","protocol_version":4,"request_id":"r","tool_call_id":"c","content":"ok","is_error":false,"kb_hit":false,"credits_used":0})");
    // Present but empty differs from absent: the member now appears with its schema version and an
    // empty list.
    tr.content_blocks = req::ContentBlocks{};
    EXPECT_THAT(write(tr), HasSubstr(R"("content_blocks":{"schema_version":1,"blocks":[]})"));
    EXPECT_EQ(write(req::Steer{4, "r", "go", {}}), R"({"type":"steer","protocol_version":4,"request_id":"r","content":"go"})");
    req::DelegationAuthorization da;
    da.request_id = "r";
    da.delegation_id = "d";
    // The flag was not set above, so an authorization that nobody fills in goes out as a denial.
    EXPECT_EQ(write(da), R"({"type":"delegation_authorization","protocol_version":4,"request_id":"r","delegation_id":"d","authorized":false})");
    // The runtime reads them back.
    auto line = decode_host_line(write(tr));
    // A host line is first sorted into a start frame, a request or a credential frame, hence the
    // two nested get calls.
    ASSERT_TRUE(line);
    EXPECT_EQ(std::get<req::ToolResult>(std::get<PiHostRequest>(*line)).content, "ok");
}

// A valid start frame whose held JSON and headers are deliberately out of name order, so that the
// writer's sorting is visible. The user message, projection revision and delegation manifest are
// set too, which a normal start may carry and a compact-only one may not.
PiStartRequest sample_start() {
    PiStartRequest r;
    r.request_id = "req";
    r.run_id = "run";
    r.run_epoch = 1;
    r.session_id = "s";
    r.session_revision = 3;
    r.capability_snapshot_id = "cap";
    r.runtime_provenance = SortedJson{Json::parse(R"({"b":1,"a":{"z":1,"y":2}})")};
    r.system_prompt = "sys";
    r.user_message = "hi";
    r.input_host_projection_revision = 3;
    r.delegation_manifest = PiDelegationManifest{};
    r.frozen_input_modalities = std::vector<std::string>{"text"};
    r.model.provider_id = "quillmark-custom";
    r.model.model_id = "m";
    PiCustomModel cm;
    cm.base_url = "http://127.0.0.1:1/v1";
    // The float 0.7 widened to double is not 0.7, which is why the written frame shows
    // 0.699999988079071.
    cm.temperature = WireFloat{static_cast<double>(0.7f)};
    cm.compat = SortedJson{Json::parse(R"({"thinkingFormat":"x","chatTemplateKwargs":{}})")};
    cm.headers = {{"b", "2"}, {"a", "1"}};
    r.model.quillmark_custom = cm;
    return r;
}

// Three rules meet here: unset optionals leave no key, empty lists are still written, and JSON
// held on behalf of others is sorted by member name. The frame's own members keep their fixed
// order.
TEST(StartRequest, WireFormLeavesAbsentKeysOutAndSortsHeldValues) {
    std::string out;
    write_pi_start_request(sample_start(), out);
    auto j = Json::parse(out);
    std::vector<std::string> keys;
    // Json keeps members in the order they were read, so the first collected key is the first one
    // written.
    for (auto& [k, v] : j.items()) keys.push_back(k);
    // The count includes the type tag. A new member that is written by default changes it; an
    // optional one that stays unset does not.
    EXPECT_EQ(keys.size(), 20u);
    EXPECT_EQ(keys.front(), "type");
    EXPECT_EQ(j.find("compaction_summary"), j.end());
    EXPECT_EQ(j.find("layered_input"), j.end());
    EXPECT_THAT(out, HasSubstr(R"("history":[])"));
    EXPECT_THAT(out, HasSubstr(R"("tools":[],"skills":[])"));
    EXPECT_THAT(out, HasSubstr(R"("runtime_provenance":{"a":{"y":2,"z":1},"b":1})"));
    EXPECT_THAT(out, HasSubstr(R"("temperature":0.699999988079071)"));
    EXPECT_THAT(out, HasSubstr(R"("headers":{"a":"1","b":"2"},"compat":{"chatTemplateKwargs":{},"thinkingFormat":"x"})"));
    // Works as a test of compactness because no value in the sample contains a space.
    EXPECT_EQ(out.find(' '), std::string::npos);
    EXPECT_EQ(out.find("\"input\""), std::string::npos);  // no modalities set on the custom model
    auto r = sample_start();
    // JSON has no way to write a NaN, so the writer gives null. The line must still be readable
    // afterwards, which the last lines of the test check.
    r.model.quillmark_custom->temperature = WireFloat{std::nan("")};
    out.clear();
    write_pi_start_request(r, out);
    EXPECT_THAT(out, HasSubstr(R"("temperature":null)"));
    auto back = decode_host_line(out);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(std::get<PiStartRequest>(*back).user_message, "hi");
}

// A tool's parameters as a reader that keeps every repeated key hands them
// over: sorted at every depth, arrays kept in order, a repeated key written
// once with its last value.
TEST(StartRequest, ToolParametersSortAtEveryDepthAndKeepARepeatedKeysLastValue) {
    core::JsonReadOptions keep;
    // Without this the reader could drop the first b itself, and the test would no longer show
    // that the writer resolves the repetition.
    keep.duplicate_keys = core::DuplicateKeys::KeepAll;
    auto held = core::parse_json(
        R"({"type":"object","b":"first","properties":{"z":{"enum":["q","p"]},"a":[{"y":1,"x":{"d":1,"c":2}},3]},)"
        R"("b":"last","":{},"required":[]})",
        keep);
    ASSERT_TRUE(held);
    auto r = sample_start();
    r.tools = {PiToolDefinition{"t", "d", SortedJson{*held}, false}};
    std::string out;
    write_pi_start_request(r, out);
    // The enum keeps q before p and the array keeps its object before 3, since order carries
    // meaning in an array. Members are sorted in the schema and in the objects inside it, and b
    // appears once, as last.
    EXPECT_THAT(out, HasSubstr(R"("parameters":{"":{},"b":"last","properties":{"a":[{"x":{"c":2,"d":1},"y":1},3],)"
                               R"("z":{"enum":["q","p"]}},"required":[],"type":"object"})"));
    // Writing it twice gives the same bytes: the request itself is left as it was.
    std::string again;
    write_pi_start_request(r, again);
    EXPECT_EQ(again, out);
}

// The frame is written straight from the request: byte for byte the text of
// the tree its codec builds, with the tag first.
TEST(StartRequest, TheWrittenFrameIsTheTextOfItsEncodedTree) {
    // The direct writer skips building a tree, so its escaping, number format and sorting could
    // drift from the general writer. The inputs are chosen to hit the places where two writers
    // would most likely differ.
    core::JsonReadOptions keep;
    keep.duplicate_keys = core::DuplicateKeys::KeepAll;
    // Covers an escaped control character, quotes, slashes, non-ASCII names, a large exponent and
    // a repeated member whose last value is negative zero.
    auto held = core::parse_json(
        R"({"type":"object","description":"含\u0001控制符与\"引号\"和 / 斜杠","b":1.5,"b":-0.0,)"
        R"("properties":{"金额":{"type":"number","minimum":1e16},"列表":{"items":[],"x":{}}},"required":["金额"]})",
        keep);
    ASSERT_TRUE(held);
    auto r = sample_start();
    // 0x7f is a control byte that JSON lets stand unescaped, and 0xff cannot occur in UTF-8. Both
    // writers have to treat each of them in the same way.
    r.system_prompt = std::string("第一行\n\t「引号」") + '\x7f' + "\xff";
    r.history = {PiHistoryMessage{"user", "上一问", 1}, PiHistoryMessage{"assistant", "上一答", 2}};
    r.tools = {PiToolDefinition{"list_case_docs", "列出材料", SortedJson{*held}, false},
               PiToolDefinition{"ask_user", "", SortedJson{Json::object()}, true}};
    PiFrozenSkill skill;
    skill.name = "法律依据";
    skill.instruction_content = "正文";
    r.skills = {skill};
    Json tree = core::encode_json(r);
    // The codec's tree has no type member. It is put in first and the rest follows in the tree's
    // order, because the comparison is on bytes and a tag at the end would fail.
    Json tagged = Json::object();
    tagged["type"] = "start";
    // The values are moved out to avoid copying them, so tree must not be used after this loop.
    for (auto& [k, val] : tree.get_ref<Json::object_t&>()) tagged[k] = std::move(val);
    std::string out;
    write_pi_start_request(r, out);
    EXPECT_EQ(out, core::to_json_text(tagged));
}

// What a start may carry depends on its operation. The same request is changed step by step, so
// each expectation builds on the state left by the one before.
TEST(StartRequest, OperationChecks) {
    auto r = sample_start();
    EXPECT_TRUE(check_start_operation(r));
    // U+3000 is the full-width space of Chinese text. It counts as blank like a space or a tab, so
    // a message of only these is no message.
    r.user_message = " \t\u3000";
    EXPECT_EQ(check_start_operation(r).error(), "Pi start operation 必须携带真实 user_message");
    r.operation = "compact-only";
    // For compact-only even an empty message is refused; the field has to be absent, which is what
    // the reset below does.
    r.user_message = "";
    EXPECT_EQ(check_start_operation(r).error(), "Pi compact-only 禁止携带伪造用户输入或执行能力");
    r.user_message.reset();
    r.input_host_projection_revision.reset();
    r.delegation_manifest.reset();
    // Passes once the message, the projection revision and the delegation manifest are all gone.
    EXPECT_TRUE(check_start_operation(r));
    r.operation = "resume-from-checkpoint";
    r.tools.push_back({});
    // A resume needs no user message, as it is still absent here, and it may carry tools.
    EXPECT_TRUE(check_start_operation(r));
}

// The request repeats its provider in the credential binding. A change to one copy alone is caught
// as a binding mismatch, so the cases about the model change both copies to get past that check.
TEST(DirectStartRequest, ChecksBeforeWriting) {
    PiDirectStartRequest r;
    r.request_id = "q";
    r.run_id = "run";
    r.run_epoch = 1;
    r.session_id = "s";
    r.capability_snapshot_id = "c";
    r.user_message = "hi";
    r.model = {"deepseek", "m", std::nullopt, std::nullopt};
    // Zero is a valid temperature, the lowest one; the table below refuses -0.5 and infinity.
    r.temperature = WireFloat{0.0};
    r.max_tokens = 10;
    // The run, session, epoch and provider here repeat the values set on the request above; the
    // last three fields are the credential's handle, revision and expiry.
    r.credential_binding = {"run", "s", "i", 1, "deepseek", "h", 1, 0};
    EXPECT_TRUE(check_direct_start_request(r));
    struct Case {
        const char* name;
        std::function<void(PiDirectStartRequest&)> change;
        std::string error;
    };
    // Names are compared exactly: quillmark-custom must bring a model object, while
    // quillmark-custom2 must not, although it starts with the same text. The role User is refused
    // because of its capital letter.
    const std::vector<Case> cases = {
        {"negative temperature", [](auto& x) { x.temperature.value = -0.5; }, "Pi direct_start 缺少有效的冻结运行参数"},
        {"infinite temperature", [](auto& x) { x.temperature.value = INFINITY; }, "Pi direct_start 缺少有效的冻结运行参数"},
        {"max tokens 0", [](auto& x) { x.max_tokens = 0; }, "Pi direct_start 缺少有效的冻结运行参数"},
        {"blank message", [](auto& x) { x.user_message = "\u3000 "; }, "Pi direct_start 缺少有效的冻结运行参数"},
        {"other provider in binding", [](auto& x) { x.credential_binding.provider_id = "kimi"; }, "Pi direct_start credential binding 不匹配"},
        {"custom without object", [](auto& x) { x.model.provider_id = x.credential_binding.provider_id = "quillmark-custom"; }, "Pi direct_start 的 quillmark-custom model 必须是对象"},
        {"object on another provider", [](auto& x) { x.model.provider_id = x.credential_binding.provider_id = "quillmark-custom2"; x.model.quillmark_custom = PiCustomModel{}; }, "Pi direct_start 只有 quillmark-custom provider 可以携带 model 对象"},
        {"system role", [](auto& x) { x.history = {{"system", "x"}}; }, "Pi direct_start history role 无效"},
        {"User role", [](auto& x) { x.history = {{"User", "x"}}; }, "Pi direct_start history role 无效"},
    };
    for (const auto& c : cases) {
        // Each case changes a fresh copy, so that no earlier change can cause a later refusal.
        auto x = r;
        c.change(x);
        auto res = check_direct_start_request(x);
        ASSERT_FALSE(res) << c.name;
        EXPECT_EQ(res.error(), c.error) << c.name;
    }
    r.temperature = WireFloat{static_cast<double>(1.0f)};
    std::string out;
    write_pi_direct_start_request(r, out);
    // A whole number in a float field is written as 1.0, not 1. The closing brace in the expected
    // text also pins max_tokens as the last member.
    EXPECT_THAT(out, HasSubstr(R"("temperature":1.0,"max_tokens":10})"));
}

// Layered input is accepted only for a new session that is tied to the same capability snapshot.
// The first checks change the facts of the run, the later ones the rounds, and the two groups have
// different error texts.
TEST(LayeredInput, BindingBudgetAndRounds) {
    PiLayeredInput in;
    in.tokenizer_binding.capability_snapshot_id = "cap";
    in.max_input_tokens_per_round = 100;
    in.prompt_tokens = in.output_tokens = in.safety_tokens = 1;
    // A round holds its index, unit references, page references and estimated tokens. The first
    // one uses exactly the budget of 100, which is allowed; the test raises it to 101 below and
    // expects a refusal.
    in.rounds = {{0, {"u1"}, {"p1"}, 100}, {1, {"u2"}, {}, 1}};
    LayeredRunFacts run{"cap", true, false};
    EXPECT_TRUE(check_layered_input(run, in));
    // The run's second fact turns the input down when false, and the third does so when true, each
    // with its own text, although the input itself is unchanged.
    EXPECT_EQ(check_layered_input({"cap", false, false}, in).error(), "layered_input 只允许无历史的全新 Material session");
    EXPECT_EQ(check_layered_input({"cap", true, true}, in).error(), "layered_input 不得携带 compaction summary");
    EXPECT_EQ(check_layered_input({"other", true, false}, in).error(), "Material layered input 冻结 binding/budget 无效");
    const std::string rounds_text = "Material layered rounds 含跨轮/whole-source/预算越界";
    auto bad = in;
    // Each round's index must equal its position: the second round has to be 1, so 2 is refused as
    // a gap.
    bad.rounds[1].round_index = 2;
    EXPECT_EQ(check_layered_input(run, bad).error(), rounds_text);
    bad = in;
    bad.rounds[0].estimated_tokens = 101;
    EXPECT_EQ(check_layered_input(run, bad).error(), rounds_text);
    bad = in;
    // A unit may be named only once within a round; a repeat would put the same text into the
    // prompt twice.
    bad.rounds[1].unit_refs = {"u2", "u2"};
    EXPECT_EQ(check_layered_input(run, bad).error(), rounds_text);
    bad = in;
    // A reference to a whole document is refused, since a round is meant to carry selected units
    // only.
    bad.rounds[1].unit_refs = {"doc:full"};
    EXPECT_EQ(check_layered_input(run, bad).error(), rounds_text);
    bad = in;
    // A reference with a leading space is refused rather than trimmed.
    bad.rounds[1].page_refs = {" p2"};
    EXPECT_EQ(check_layered_input(run, bad).error(), rounds_text);
    bad = in;
    bad.rounds.clear();
    // The indices run from 0 to 4095 and the unit names all differ, so nothing but the number of
    // rounds is on trial.
    for (std::uint32_t i = 0; i < 4096; ++i) bad.rounds.push_back({i, {"u" + std::to_string(i)}, {}, 1});
    EXPECT_TRUE(check_layered_input(run, bad));
    // The index 4096 is the correct next one, so this round is refused for the count alone: 4096
    // rounds are allowed, 4097 are not. The limit is reported with the binding and budget text,
    // not the one for rounds.
    bad.rounds.push_back({4096, {"last"}, {}, 1});
    EXPECT_EQ(check_layered_input(run, bad).error(), "Material layered input 冻结 binding/budget 无效");
}

// A skill carries a digest of its instructions, and its own digest is repeated in the snapshot
// binding. The valid skill keeps both pairs in agreement, and each later copy spoils one thing.
TEST(SkillBindings, DigestsMustAgree) {
    PiFrozenSkill s;
    s.name = "n";
    s.file_path = "f";
    s.base_dir = "b";
    s.instruction_content = "do it";
    // Computed from the same text as the instructions; changing one without the other makes the
    // skill invalid.
    s.instruction_sha256 = core::sha256_hex("do it");
    s.sha256 = std::string(64, 'a');
    s.snapshot_binding = PiSkillSnapshotBinding{1, "snap", "rev", std::string(64, 'a')};
    EXPECT_TRUE(check_skill_bindings({s}));
    EXPECT_TRUE(check_skill_bindings({}));
    auto upper = s;
    // The digest still names the same bytes, but only the lower-case spelling is accepted, so
    // digests can be compared as plain text.
    for (char& c : *upper.instruction_sha256) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(check_skill_bindings({upper}).error(), "Material Pi Skill 冻结 binding 无效");
    auto unbound = s;
    unbound.snapshot_binding.reset();
    // A missing binding has its own text, which tells it apart from a binding that is present but
    // wrong.
    EXPECT_EQ(check_skill_bindings({unbound}).error(), "Material Pi Skill 缺少冻结 snapshot binding");
}

// The error is the name of the field that failed, or a general text when the record as a whole
// does not hold together. Callers and messages can therefore rely on these exact names.
TEST(Provenance, ValidationNamesTheFirstOffendingField) {
    EXPECT_TRUE(validate_exact_runtime_provenance(good_provenance()));
    struct Case {
        std::function<void(ExactRuntimeProvenance&)> change;
        std::string field;
    };
    // A runtime version needs the lower-case quillmark suffix followed by digits and nothing more:
    // 7a, 7+b1 and an empty number are all refused. The version range is matched in one spelling,
    // so even an added comma fails. A license count, a foreign target or a missing bundle gives
    // the general text.
    const std::vector<Case> cases = {
        {[](auto& p) { p.runtime_version = "1.2.3"; }, "runtime_version"},
        {[](auto& p) { p.runtime_version = "1.2.3-quillmark."; }, "runtime_version"},
        {[](auto& p) { p.runtime_version = "1.2.3-quillmark.7a"; }, "runtime_version"},
        {[](auto& p) { p.runtime_version = "1.2.3-quillmark.7+b1"; }, "runtime_version"},
        {[](auto& p) { p.runtime_version = "1.2.3-QUILLMARK.7"; }, "runtime_version"},
        {[](auto& p) { p.source_release_tag = "1.2.3-quillmark.7"; }, "source_release_tag"},
        {[](auto& p) { p.pi_sdk_version = "1.2.3-beta"; }, "pi_sdk_version"},
        {[](auto& p) { p.compatible_quillmark_range = ">=0.5.43, <0.6.0"; }, "compatible_quillmark_range"},
        {[](auto& p) { p.source_commit[3] = 'A'; }, "source_commit"},
        {[](auto& p) { p.lockfile_sha256.pop_back(); }, "lockfile_sha256"},
        {[](auto& p) { p.unresolved_license_count = 1; }, "完整 Runtime provenance"},
        {[](auto& p) { p.compiled_artifact_target = "windows-x86_64"; }, "完整 Runtime provenance"},
        {[](auto& p) { p.bun_version = "1.1.0"; }, "完整 Runtime provenance"},  // a JS build must list its bundles
        {[](auto& p) { p.sidecar_commit_relation = "other"; }, "sidecar_commit_relation"},
        {[](auto& p) { p.packages[0].git_head = "x"; }, "packages.git_head"},
        {[](auto& p) { p.packages[0].git_head = "A" + std::string(39, 'a'); }, "packages.git_head"},
        {[](auto& p) { p.packages[0].version = "1.2"; }, "packages.version"},
        {[](auto& p) { p.packages[0].name = "   "; }, "packages"},
    };
    for (const auto& c : cases) {
        // Starts again from the valid record, so the reported field belongs to this case's change
        // alone.
        auto p = good_provenance();
        c.change(p);
        auto r = validate_exact_runtime_provenance(p);
        ASSERT_FALSE(r) << c.field;
        EXPECT_EQ(r.error(), c.field);
    }
    // Both slashes separate parts, whatever the platform. Refused are a part that goes up, a drive
    // letter, a leading separator, a doubled separator and an empty path; a\b and a/b both pass.
    for (auto [path, ok] : std::vector<std::pair<std::string, bool>>{
             {"a\\..\\b", false}, {"C:x", false}, {"\\a", false}, {"a\\\\b", false}, {"", false},
             {"a\\b", true}, {"a/b", true}}) {
        auto p = good_provenance();
        // A record for a JS build, which needs its bundles listed; only then is there a file path
        // to check.
        p.bun_version = "1.1.0";
        p.vendored_js = {{"bundle", "1.0.0", std::string(40, 'a'), "sha", {{path, std::string(64, 'b')}}}};
        auto r = validate_exact_runtime_provenance(p);
        EXPECT_EQ(r.has_value(), ok) << path;
        // A passing path leaves no error to read, so the text is looked at only after a refusal.
        if (!ok) {
            EXPECT_EQ(r.error(), "vendored_js.files.path") << path;
        }
    }
}

TEST(Provenance, ExactJsonParsingAndTheZeroDigest) {
    const auto p = good_provenance();
    const std::string text = exact_runtime_provenance_text(p);
    // The members come out in name order, which makes the text the same for equal records and lets
    // its digest stand for the record.
    EXPECT_THAT(text, StartsWith(R"({"adoption_mode":)"));
    EXPECT_EQ(exact_runtime_provenance_hash(p), core::sha256_hex(text));
    auto parsed = parse_exact_runtime_provenance(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, p);
    // Unlike a message line, this record refuses unknown members, and it does so before it
    // complains about the many missing ones.
    auto extra = parse_exact_runtime_provenance(R"({"x":1})");
    EXPECT_THAT(extra.error().text(), StartsWith("Runtime provenance JSON 无效:unknown field `x`"));
    auto q = p;
    // The optional path may be added without making the record invalid, but it takes part in
    // equality, so the two records differ.
    q.third_party_notices_path = "NOTICES";
    EXPECT_TRUE(validate_exact_runtime_provenance(q));
    EXPECT_NE(q, p);
    // The answer depends on the caller's flag as well as on the record: the same record gives yes
    // with true and no with false.
    EXPECT_TRUE(provenance_skips_artifact_hash(p, true));
    EXPECT_FALSE(provenance_skips_artifact_hash(p, false));
}

// Follows a secret from the host to the runtime and back. Each direction repeats the whole
// binding, and the reader compares it with the one it expects before it hands out the secret.
TEST(CredentialFrames, DeliverLineAndWritebackChecks) {
    // The ids are given with capitals to show that the frame writes them in lower case. A revision
    // of -1 is allowed and is written as it is.
    PiCredentialBinding b{"run", "sess", "AAAAAAAA-0000-4000-8000-000000000000", 2, "deepseek",
                          "BBBBBBBB-0000-4000-8000-000000000000", -1, 99};
    const std::string line = build_sidecar_credential_message(b, "ab");
    // The members stand in name order, so the type comes last here, unlike in the other host
    // lines. The secret ab travels as base64, YWI=.
    EXPECT_EQ(line, R"({"credential_b64":"YWI=","credential_frame_version":1,"credential_handle":"bbbbbbbb-0000-4000-8000-000000000000","expires_at_unix_ms":99,"invocation_id":"aaaaaaaa-0000-4000-8000-000000000000","provider_id":"deepseek","revision":-1,"run_epoch":2,"run_id":"run","session_id":"sess","type":"credential_deliver"})");
    auto host = decode_host_line(line);
    ASSERT_TRUE(host);
    EXPECT_EQ(std::get<CredentialFrame>(*host).credential_b64, "YWI=");

    // The frame carries the ids in lower case, so the expected binding is put into the same form
    // before the frame is compared with it.
    b.invocation_id = "aaaaaaaa-0000-4000-8000-000000000000";
    b.credential_handle = "bbbbbbbb-0000-4000-8000-000000000000";
    // Not const, because the parser wipes the line it is given.
    std::string wb = build_credential_writeback_message(b, "new-secret");
    auto secret = parse_credential_writeback_frame(wb, b);
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_EQ(*secret, "new-secret");
    EXPECT_TRUE(wb.empty());  // the raw line is wiped
    auto other = b;
    other.run_epoch = 3;
    std::string wb2 = build_credential_writeback_message(other, "x");
    // Only the epoch differs, 3 against 2, and the error names that field without showing either
    // value.
    EXPECT_EQ(parse_credential_writeback_frame(wb2, b).error(), "provider credential binding 不匹配: run_epoch");
    std::string deliver = build_sidecar_credential_message(b, "x");
    // The binding matches in full; the frame is refused because a delivery is not a writeback, so
    // one cannot be played back as the other.
    EXPECT_EQ(parse_credential_writeback_frame(deliver, b).error(), "provider credential binding 无效: frame_type");
    std::string empty = build_credential_writeback_message(b, "");
    EXPECT_EQ(parse_credential_writeback_frame(empty, b).error(), "凭据输入无效：secret must not be empty");
    std::string junk = "{";
    // Text that is not JSON gets an error of its own, since there is no field to name yet.
    EXPECT_EQ(parse_credential_writeback_frame(junk, b).error(), "provider credential frame JSON 无效");
}

// The type decides which fields are required: an API key credential decodes without a key and with
// an empty environment, while an OAuth one must have its expiry.
TEST(PiCredentialBundle, ApiKeyAndOAuth) {
    auto k = decode_pi_credential(R"({"type":"api_key"})");
    ASSERT_TRUE(k);
    EXPECT_FALSE(std::get<PiCredentialApiKey>(*k).key);
    EXPECT_TRUE(std::get<PiCredentialApiKey>(*k).env.empty());
    auto o = decode_pi_credential(R"({"type":"oauth","access":"a","refresh":"r"})");
    ASSERT_FALSE(o);
    EXPECT_THAT(o.error().message, StartsWith("missing field `expires`"));
    EXPECT_THAT(decode_pi_credential(R"({"type":"x"})").error().message, StartsWith("unknown variant `x`, expected `api_key` or `oauth`"));
}

// The fingerprint should change when the prompt prefix changes and not when the tools merely
// arrive in another order.
TEST(PromptPrefix, OrderOfToolsDoesNotMatter) {
    std::vector<Json> a = {Json::parse(R"({"name":"b","x":1})"), Json::parse(R"({"x":2,"name":"a"})")};
    // The same two tools the other way round. One of them also has its name after its other
    // member, so the name has to be looked up and not taken from the first position.
    std::vector<Json> b = {a[1], a[0]};
    auto fa = prompt_prefix_fingerprint("sys", a);
    auto fb = prompt_prefix_fingerprint("sys", b);
    EXPECT_EQ(fa.tools_digest, fb.tools_digest);
    EXPECT_EQ(fa.prefix_digest, fb.prefix_digest);
    EXPECT_EQ(prompt_prefix_fingerprint("sys", {}).tools_digest, "d41d8cd98f00b204e9800998ecf8427e");
    auto fc = prompt_prefix_fingerprint("other", a);
    EXPECT_NE(fc.system_prompt_digest, fa.system_prompt_digest);
    // The two part digests are independent: a new system prompt leaves the tools digest alone,
    // while the combined prefix digest changes with either part's text.
    EXPECT_EQ(fc.tools_digest, fa.tools_digest);
    EXPECT_NE(fc.prefix_digest, fa.prefix_digest);
}

TEST(QuoteGrades, ExactParaphraseMissing) {
    const std::string doc = "原告：张三，被告“李四”（男）。双方于二〇二〇年签订借款合同；约定利息。另案已经审结完毕。";
    // Spaces are ignored, and a full-width comma, curly quotes and full-width brackets count as
    // their ASCII forms, so a quote retyped in another style is still exact.
    EXPECT_EQ(grade_quote(doc, "原告 ： 张三 , 被告\"李四\"(男)"), "exact");
    // The quote leaves out the clause between its two sentences. It is still exact, because each
    // sentence is looked for on its own.
    EXPECT_EQ(grade_quote(doc, "双方于二〇二〇年签订借款合同。另案已经审结完毕"), "exact");
    EXPECT_EQ(grade_quote(doc, "完全不相干的九个字"), "missing");
    // 20 characters, 8 of whose 19 adjacent pairs occur in the document.
    const std::string doc2 = "甲乙丙丁戊己庚辛壬";
    // The first nine characters come from the document and give 8 matching pairs out of 19, about
    // 42 percent, which is enough for a paraphrase.
    EXPECT_EQ(grade_quote(doc2, "甲乙丙丁戊己庚辛壬ABCDEFGHIJK"), "paraphrase");
    // With one character fewer from the document and one letter more, 7 of 19 pairs match, about
    // 37 percent. The limit lies between these two cases.
    EXPECT_EQ(grade_quote(doc2, "甲乙丙丁戊己庚辛ABCDEFGHIJKL"), "missing");
}

// Splits a reply into its body and the text between the citation tags; without an opening tag
// there is a body and no citation text.
std::pair<std::string, std::optional<std::string>> split_at_marker(std::string_view reply) {
    const auto at = reply.find("<CITATIONS>");
    if (at == std::string_view::npos) return {std::string(reply), std::nullopt};
    auto end = reply.find("</CITATIONS>", at);
    // 11 is the length of the opening tag, skipped at the start and taken off the length. If the
    // closing tag is missing, the length is huge and substr cuts it at the end of the reply.
    return {std::string(reply.substr(0, at)), std::string(reply.substr(at + 11, end - at - 11))};
}

// Runs the whole path: split the reply, read the citation list, open each cited document and grade
// the quote. The splitter is passed in, so this test can use its own.
TEST(QuoteGrades, RepliesAreCheckedAgainstTheirDocuments) {
    const std::string dir = std::string(std::getenv("QM_TEST_HOME")) + "/docs";
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is closed and complete before the reply is checked.
    std::ofstream(dir + "/a.txt") << "原告张三诉称，被告李四借款十万元未还。";
    const std::vector<SourceDocument> docs = {{"d1", dir + "/a.txt"}, {"d2", dir + "/none.txt"}};
    // The list is wrapped in a code fence and the first quote has spaces around it; neither may
    // spoil the result. Of the six items, the last two, an array and a bare number, are no
    // citation objects.
    const std::string reply =
        "正文<CITATIONS>```json\n[{\"ref\":1,\"type\":\"doc\",\"source\":\"d1\",\"quote\":\" 被告李四借款十万元未还 \"},"
        "{\"ref\":2,\"type\":\"doc\",\"source\":\"d2\",\"quote\":\"x\"},"
        "{\"ref\":3,\"type\":\"Doc\",\"source\":\"d1\",\"quote\":\"y\"},"
        "{\"ref\":4,\"type\":\"doc\",\"source\":\"d9\",\"quote\":\"z\"},"
        "[5,\"doc\",\"d1\"], 7]\n```</CITATIONS>";
    auto checked = check_reply_doc_quotes(reply, docs, &split_at_marker);
    EXPECT_EQ(checked.body, "正文");
    // Only the four objects remain, in their order. The malformed items are dropped without
    // failing the rest of the list.
    ASSERT_EQ(checked.citations.size(), 4u);
    EXPECT_EQ(checked.citations[0].verify_level, "exact");
    EXPECT_TRUE(checked.citations[0].verified);
    EXPECT_EQ(checked.citations[1].verify_level, "missing");  // unreadable file
    EXPECT_FALSE(checked.citations[1].verified);
    EXPECT_FALSE(checked.citations[2].verify_level);  // "Doc" is not touched
    // A citation of another type keeps its verified mark because no grading took place, so the
    // mark alone does not mean that a quote was found; the level has to be looked at too.
    EXPECT_TRUE(checked.citations[2].verified);
    EXPECT_EQ(checked.citations[3].verify_level, "missing");  // no such document
}

// Two vocabularies with different tolerance: normalizing trims, ignores case and maps max to xhigh
// but does not know mid, while the coarse form turns mid into medium and minimal into low.
TEST(ThinkingLevels, Vocabulary) {
    EXPECT_EQ(normalize_thinking_level(" MAX "), "xhigh");
    EXPECT_FALSE(normalize_thinking_level("mid"));
    EXPECT_EQ(coarse_thinking_level("mid"), "medium");
    EXPECT_EQ(coarse_thinking_level("minimal"), "low");
    EXPECT_EQ(coarse_level_rank("xhigh"), 2);
}

// First the lookups within a profile, then what ends up in the model object. The second half
// copies the same model before each call, because the call changes the object it is given.
TEST(ThinkingLevels, ProfileLookupsAndTheModelObject) {
    ThinkingProfile p;
    const Json a = Json{{"thinking", true}};
    // High and low share one value, so they are one level in effect, and asking for low leads to
    // high. Off has a value of its own and stays separate.
    p.levels = {{"high", a}, {"low", a}, {"off", Json{{"thinking", false}}}};
    EXPECT_EQ(resolve_profile_level_key(p, "low"), "high");  // the representative of equal values
    EXPECT_EQ(profile_effective_level(p, "low"), "high");
    EXPECT_EQ(profile_level_kwargs(p, "low"), a);
    ThinkingProfile only_high;
    only_high.levels = {{"high", a}};
    // The profile has no low at all, so the lookup falls back to the level it does have instead of
    // failing.
    EXPECT_EQ(resolve_profile_level_key(only_high, "low"), "high");
    ThinkingProfile two;
    two.levels = {{"low", Json(1)}, {"high", Json(1.0)}};  // an integer and a float are not equal
    EXPECT_EQ(resolve_profile_level_key(two, std::nullopt), "low");

    PiModelRef m{"quillmark-custom", "qwen3-32b", std::nullopt, PiCustomModel{}};
    m.quillmark_custom->reasoning = true;
    m.quillmark_custom->compat = SortedJson{Json::object()};
    auto x = m;
    apply_model_reasoning_options(x, "high", nullptr);
    // For this model the requested high is sent as xhigh in the template arguments, while the
    // model's own thinking level below stays high. The two need not agree.
    EXPECT_EQ(x.quillmark_custom->compat.value["chatTemplateKwargs"]["reasoning_effort"], "xhigh");
    EXPECT_EQ(x.thinking_level, "high");
    x = m;
    apply_model_reasoning_options(x, "Off", nullptr);  // not exactly "off"
    EXPECT_FALSE(x.quillmark_custom->compat.value.contains("chatTemplateKwargs"));
    // The unknown spelling is passed on as it came, but no template arguments are made from it.
    EXPECT_EQ(x.thinking_level, "Off");
    x = m;
    apply_model_reasoning_options(x, std::nullopt, nullptr);
    // No level given on a reasoning model means medium; the next case shows that a model without
    // reasoning gets no level even when one is asked for.
    EXPECT_EQ(x.thinking_level, "medium");
    x = m;
    x.quillmark_custom->reasoning = false;
    apply_model_reasoning_options(x, "high", nullptr);
    EXPECT_FALSE(x.thinking_level);
    x = m;
    apply_model_reasoning_options(x, "off", &p);
    EXPECT_FALSE(x.thinking_level);
    // With a profile the arguments are taken from its entry for off, and the model is left without
    // a thinking level.
    EXPECT_EQ(x.quillmark_custom->compat.value["chatTemplateKwargs"], (Json{{"thinking", false}}));
}

// A run's own sampling is written only when given, read back as sent, and
// refused when it could not be sent to a model.
TEST(StartRequest, RunSamplingIsOptionalAndChecked) {
    std::string out;
    write_pi_start_request(sample_start(), out);
    // The custom model's own values stay inside `model`.
    EXPECT_EQ(Json::parse(out).count("temperature"), 0u);
    // Counts members of the outer object only. The sample's custom model does have a temperature,
    // so a value that leaked out of the model would be caught.
    EXPECT_EQ(Json::parse(out).count("max_tokens"), 0u);

    auto r = sample_start();
    // Zero is a real setting and must not be mistaken for an unset one, so it has to be written
    // and read back as 0.
    r.temperature = WireFloat{0.0};
    r.max_tokens = 872;
    out.clear();
    write_pi_start_request(r, out);
    EXPECT_EQ(Json::parse(out)["temperature"], 0.0);
    EXPECT_EQ(Json::parse(out)["max_tokens"], 872);
    auto back = decode_host_line(out);
    ASSERT_TRUE(back) << back.error().text();
    const auto& read = std::get<PiStartRequest>(*back);
    // Checked before the values are read, because both are optional and reading an unset one would
    // be invalid.
    ASSERT_TRUE(read.temperature && read.max_tokens);
    EXPECT_EQ(read.temperature->value, 0.0);
    EXPECT_EQ(*read.max_tokens, 872u);
    EXPECT_TRUE(check_start_operation(r));

    struct Bad {
        const char* name;
        std::function<void(PiStartRequest&)> change;
        const char* error;
    };
    // The writer would turn a NaN into null without complaint, so the check before writing is the
    // place where such a temperature gets stopped. A limit of zero tokens leaves no room for a
    // reply.
    const std::vector<Bad> bad = {
        {"negative temperature", [](auto& x) { x.temperature = WireFloat{-0.1}; }, "Pi start 的 temperature 无效"},
        {"unsendable temperature", [](auto& x) { x.temperature = WireFloat{std::nan("")}; }, "Pi start 的 temperature 无效"},
        {"no output at all", [](auto& x) { x.max_tokens = 0u; }, "Pi start 的 max_tokens 无效"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        auto x = sample_start();
        b.change(x);
        ASSERT_FALSE(check_start_operation(x));
        EXPECT_EQ(check_start_operation(x).error(), b.error);
    }
}

// Guards two texts that the model reads. The sizes are in UTF-8 bytes, not characters, so a
// Chinese character counts as three, and even a small edit to a description shows up here.
TEST(QuestionAndPlanTools, Declarations) {
    const auto ask = ask_user_tool_definition();
    const auto plan = update_task_plan_tool_definition();
    EXPECT_EQ(ask.description.size(), 5788u);
    EXPECT_EQ(plan.description.size(), 1884u);
    // The descriptions end in a carriage return and a line feed. Changing the line ends of the
    // source text would change what is sent, along with the sizes above.
    EXPECT_TRUE(ask.description.ends_with("\r\n"));
    EXPECT_TRUE(plan.description.ends_with("\r\n"));
    EXPECT_FALSE(ask.mutating);
    EXPECT_FALSE(plan.mutating);
    PiStartRequest r = sample_start();
    r.tools = {ask, plan};
    std::string out;
    write_pi_start_request(r, out);
    // Schemas are written with their members in name order.
    EXPECT_THAT(out, HasSubstr(R"("parameters":{"properties":{"questions":{"description":)"));
    // Description, minimum, type: the members are in name order at this depth as well, whatever
    // order the schema was built in.
    EXPECT_THAT(out, HasSubstr(R"("min_selections":{"description":"多选时至少选择几项","minimum":0,"type":"integer"})"));
    EXPECT_THAT(out, HasSubstr(R"("enum":["pending","doing","done"],"type":"string"})"));
}

// The material index search as the model sees it: the description, every
// property with its bounds and no list of allowed modes (a mode other than
// keyword is refused by the tool with its own text).
TEST(NativeHostTools, MaterialIndexSearchDefinition) {
    const auto* search = find_native_host_tool("search_case_docs");
    // A pointer comes back, so the test stops here if the tool is not found instead of reading
    // through it.
    ASSERT_TRUE(search);
    EXPECT_EQ(search->description,
              "在当前尽调项目的材料索引卡上跨文档检索：按主体 / 材料类型 / 关键词定位候选，返回 doc_id、摘要和命中片段。"
              "零命中会区分没有匹配、仍有未完成索引、或有索引失败。mode 目前只接受 keyword。");
    const auto expected = nlohmann::json::parse(R"({
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "query": {"type": "string", "maxLength": 500,
                  "description": "可选关键词；多词按空格拆分，AND 命中摘要 / 文件名 / 关键字段"},
        "material_type": {"type": "string", "minLength": 1, "maxLength": 64, "description": "与索引卡材料类型等值过滤"},
        "subject": {"type": "string", "minLength": 1, "maxLength": 256, "description": "与索引卡主体等值过滤"},
        "only_unreviewed": {"type": "boolean", "description": "只返回尚未人工复核的索引卡"},
        "only_failed": {"type": "boolean", "description": "只返回索引失败的卡片"},
        "limit": {"type": "integer", "minimum": 1, "maximum": 30, "description": "返回条数，默认 10，上限 30"},
        "mode": {"type": "string", "description": "目前只接受 keyword；semantic 尚未实现"}
      }
    })");
    // The text is parsed again into the library's default JSON type, whose objects ignore member
    // order. The comparison is therefore about content; the sorting has its own test.
    EXPECT_EQ(nlohmann::json::parse(search->parameters.value.dump()), expected);
    EXPECT_FALSE(search->mutating);
}

// ---------------------------------------------------------------- session file

// A text with everything the writer escapes or must check: quotes,
// backslashes, line ends, control bytes, Chinese, a broken sequence.
std::string awkward_text(std::size_t at_least) {
    // The two bytes before the word end are the start of a three-byte character that is cut short.
    // The space after them is needed: the e would otherwise be read as another digit of the hex
    // escape.
    const std::string unit = "回答\"引号\"\\反斜杠\n换行\r\t\x01\x1f ok \xe4\xb8 end/";
    std::string out;
    while (out.size() < at_least) out += unit;
    // Whole units are appended, so the result may be longer than asked for, by less than one unit.
    return out;
}

// Long texts are written by a direct route, which must match the general writer byte for byte. The
// expected value is built by hand for each role, because the roles store their content in
// different shapes.
TEST(SessionRecords, ALongTextIsWrittenAsTheWriterWritesTheWholeValue) {
    for (const std::string role : {"user", "assistant", "toolResult"}) {
        SessionMessage m;
        m.role = role;
        // At least 204800 bytes, so the awkward characters fall at many different offsets in
        // whatever pieces the text is handled.
        m.text = awkward_text(200 * 1024);
        // Set for each role, but the expected line has the call id and tool name only for a tool
        // result, so the writer must leave them out of the others.
        m.tool_call_id = "c1";
        m.tool_name = "read";
        if (role == "assistant") {
            m.stop_reason = "stop";
            m.tool_calls.push_back({"c2", "grep", Json{{"q", "x"}}});
        }
        SessionRecord r{"message", "id-1", "2026-01-01T00:00:00+00:00", std::string("/w"), m, std::string("摘要")};
        Json message = Json::object();
        message["role"] = role;
        const Json text_block = Json{{"type", "text"}, {"text", m.text}};
        if (role == "user") {
            // A user's text is a plain string. The assistant and the tool result wrap theirs in a
            // block, and the assistant's calls follow the text in the same list.
            message["content"] = m.text;
        } else if (role == "assistant") {
            message["content"] = Json::array(
                {text_block, Json{{"type", "toolCall"}, {"id", "c2"}, {"name", "grep"}, {"arguments", Json{{"q", "x"}}}}});
            message["stopReason"] = "stop";
        } else {
            // The members are added in the order in which the writer puts them. Json keeps that
            // order and the comparison is on text, so moving one of these lines breaks the match.
            message["toolCallId"] = "c1";
            message["toolName"] = "read";
            message["isError"] = false;
            message["content"] = Json::array({text_block});
        }
        const Json whole = {{"type", "message"}, {"id", "id-1"},      {"timestamp", "2026-01-01T00:00:00+00:00"},
                            {"cwd", "/w"},       {"message", message}, {"summary", "摘要"}};
        const std::string line = write_session_record(r);
        // This includes the broken character sequence, so both routes must replace or keep it in
        // the same way.
        EXPECT_EQ(line, core::to_json_text(whole)) << role;
        auto back = read_session_record(line);
        ASSERT_TRUE(back && back->message) << role;
        EXPECT_EQ(back->message->role, role);
        // The summary comes after the long message in the line, so getting it back shows that the
        // reader found the true end of the message.
        EXPECT_EQ(back->summary, std::optional<std::string>("摘要"));
    }
}

// Every field of a record, or "none".
std::string describe_record(const std::optional<SessionRecord>& r) {
    // Turns a record into text, so that two records can be compared at once and a mismatch prints
    // readably. Optional fields are left out when unset, which keeps unset apart from empty.
    if (!r) return "none";
    Json j{{"type", r->type}, {"id", r->id}, {"timestamp", r->timestamp}};
    if (r->cwd) j["cwd"] = *r->cwd;
    if (r->summary) j["summary"] = *r->summary;
    if (r->message) {
        // Whether an error flag was given is listed apart from its value, so a missing flag and an
        // explicit false do not look alike.
        const SessionMessage& m = *r->message;
        Json images = Json::array(), calls = Json::array();
        for (const auto& i : m.images) images.push_back({i.data_base64, i.mime_type});
        for (const auto& c : m.tool_calls) calls.push_back({c.id, c.name, c.arguments});
        j["message"] = {{"role", m.role},           {"text", m.text},
                        {"images", images},         {"calls", calls},
                        {"stop", m.stop_reason ? Json(*m.stop_reason) : Json()},
                        {"callId", m.tool_call_id}, {"tool", m.tool_name},
                        {"error", m.is_error},      {"errorGiven", m.is_error_given}};
    }
    return core::to_json_text(j);
}

// What the line gives when it is first read as a whole value.
std::optional<SessionRecord> record_through_value(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // The slow route serves as the reference. The loop above strips trailing carriage returns,
    // spaces and tabs first, and text that does not parse as one JSON value gives no record.
    auto parsed = core::parse_json(line);
    if (!parsed) return std::nullopt;
    return read_session_record_value(*parsed);
}

// Lines are read straight into their record where they can be; whatever the
// line, the record is the one its whole value gives: common lines, repeated
// keys, values of other kinds, nesting at the limit, and every line made by
// cutting a common one short or changing one of its bytes.
TEST(SessionRecords, ALineGivesTheRecordItsWholeValueGives) {
    // The arguments sit inside four containers: the line, the message, the content list and the
    // block. 124 more make 128 levels, and the 125 below make 129, a depth the line decoder's test
    // shows to be refused.
    const std::string nested_args = std::string(124, '[') + std::string(124, ']');
    const std::string too_deep_args = std::string(125, '[') + std::string(125, ']');
    // The first nine lines serve as the base for the generated ones below, so a line added among
    // them shifts which ones are used.
    std::vector<std::string> lines = {
        R"({"type":"message","id":"e1","timestamp":"2026-01-05T09:00:00Z","message":{"role":"assistant","content":[{"type":"text","text":"答"}]}})",
        R"({"type":"session","id":"s","cwd":"/w","timestamp":"t","version":3})",
        R"({"type":"compaction","summary":"此前","id":"c","parentId":null,"tokensBefore":123})",
        R"({"type":"message","id":"e2","parentId":"e1","message":{"role":"assistant","api":"x","usage":{"input":1,"cost":{"total":0.5e-3}},"content":[{"type":"thinking","thinking":"想"},{"type":"text","text":"a"},"b",7,{"text":"no type"},{"type":"text","text":"c"},{"type":"text"}],"stopReason":"stop","timestamp":1767600000000}})",
        R"({"type":"message","message":{"role":"user","content":"问\n\u00e9\ud83d\ude00","extra":[true,false,null]}})",
        R"({"type":"message","message":{"role":"user","content":[{"type":"image","data":"AAA","mimeType":"image/png"},{"type":"image","data":"BBB"},{"type":"text","text":"看图"}]}})",
        R"({"type":"message","message":{"role":"assistant","content":[{"arguments":{"path":"a.md","n":[1,2.5,-0]},"type":"toolCall","id":"c1","name":"write"},{"type":"toolCall","id":"c2"},{"type":"toolCall","id":"c3","name":"x","arguments":)" + nested_args + R"(}]}})",
        R"({"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","id":"c4","arguments":)" + too_deep_args + R"(}]}})",
        R"({"type":"message","message":{"role":"toolResult","toolCallId":"c1","toolName":"write","isError":false,"content":[{"type":"text","text":"ok"}]}})",
        // Repeated keys: the last one counts.
        R"({"type":"x","type":"message","id":"a","id":"b","message":{"role":"user","content":"1"},"message":{"role":"assistant","content":[{"type":"text","text":"2"}],"content":"3","isError":true,"isError":false}})",
        R"({"type":"message","message":{"role":"toolResult","isError":true,"isError":"yes","content":[{"type":"text","text":"t","text":"u","type":"image"}]}})",
        R"({"typ\u0065":"message","m\u0065ssage":{"role":"user","content":"escaped keys"}})",
        // Values of other kinds under known keys.
        R"({"type":"message","id":5,"message":{"role":"user","content":"x"}})",
        R"({"type":7,"message":{"role":"user","content":"x"}})",
        R"({"type":"message","message":{"role":"user","content":null}})",
        R"({"type":"message","message":{"role":"user","content":{"text":"x"}}})",
        R"({"type":"message","message":{"content":"no role"}})",
        R"({"type":"other","message":{"content":"no role"}})",
        R"({"type":"message","message":["role"]})",
        R"({"type":"message","message":{"role":"assistant","stopReason":1,"content":"x"}})",
        R"({"type":"message","message":{"role":"assistant","content":[{"type":"text","text":7}]}})",
        R"({"id":"no type","message":{"role":"user","content":"x"}})",
        R"(["type","message"])",
        // Not well-formed, or well-formed only in part.
        R"({"type":"message","message":{"role":"user","content":"x"},"big":1e400})",
        "{\"type\":\"message\",\"skip\":\"\xff\",\"message\":{\"role\":\"user\",\"content\":\"x\"}}",
        R"({"type":"message","message":{"role":"user","content":"x"}} trailing)",
        R"({"type":"message","message":{"role":"user","content":"x"},})",
        "\xEF\xBB\xBF{\"type\":\"session\"}",
        "{\"type\":\"session\",\"cwd\":\"/w\"}\r \t",
        "",
        "   ",
    };
    // Counted before any line is generated. The written lines can give at most this many records,
    // so a higher total at the end proves that some generated ones were read as well.
    const std::size_t common = lines.size();
    for (std::size_t base = 0; base < 9; ++base) {
        // A copy, not a reference: the loops append to the same vector, and growing it would leave
        // a reference dangling.
        const std::string line = lines[base];
        for (std::size_t cut = 0; cut < line.size(); ++cut) lines.push_back(line.substr(0, cut));
        // Puts each of 14 bytes at each position: punctuation, parts of numbers and names, and a
        // control character. A line of 100 bytes gives 100 shortened lines and 1400 changed ones.
        for (std::size_t at = 0; at < line.size(); ++at)
            for (const char c : std::string_view(",:{}[]\"\\ 1e-n\x01", 14)) {
                std::string changed = line;
                changed[at] = c;
                lines.push_back(std::move(changed));
            }
    }
    std::size_t records = 0;
    for (const auto& line : lines) {
        const auto direct = read_session_record(line);
        // Neither outcome is expected in itself. Both routes must agree on whether there is a
        // record and on what it holds; the printed line is cut to 300 bytes because some are long.
        EXPECT_EQ(describe_record(direct), describe_record(record_through_value(line))) << line.substr(0, 300);
        records += direct.has_value();
    }
    EXPECT_GT(records, common);  // changed lines that still read are compared too
}

// One file mixes the line ends and faults a reader can meet: a carriage return, a blank line, a
// line that is not JSON, and a last line without a line feed.
TEST(SessionRecords, AFileIsReadLineByLineWhateverItsLineEnds) {
    const auto dir = std::filesystem::path(std::getenv("QM_TEST_HOME")) / "session-file-lines";
    std::filesystem::create_directories(dir);
    const auto file = dir / "s.jsonl";
    SessionMessage long_answer;
    long_answer.role = "assistant";
    // 5 MiB in a single line, so a reader that takes the file in fixed pieces has to join them.
    long_answer.text = std::string(5 * 1024 * 1024, 'x');
    SessionMessage question;
    question.role = "user";
    question.text = "问";
    {
        // Binary mode keeps the line ends as written; in text mode Windows would turn each line
        // feed into two bytes. The enclosing block closes the file before it is read.
        std::ofstream out(file, std::ios::binary);
        out << write_session_record({"session", "s", "t", std::string("/w"), std::nullopt, std::nullopt}) << "\r\n\n";
        out << write_session_record({"message", "m1", "t", std::nullopt, question, std::nullopt}) << "\n";
        out << "not json\n";
        // The last line has no line feed.
        out << write_session_record({"message", "m2", "t", std::nullopt, long_answer, std::nullopt});
    }
    auto records = read_session_file(file);
    ASSERT_TRUE(records) << records.error();
    // Session, question and answer. The blank line and the one that is not JSON give no record,
    // and they do not stop the lines after them from being read.
    ASSERT_EQ(records->size(), 3u);
    EXPECT_EQ((*records)[0].type, "session");
    EXPECT_EQ((*records)[1].message->text, "问");
    EXPECT_EQ((*records)[2].id, "m2");
    EXPECT_EQ((*records)[2].message->text, long_answer.text);
    auto entries = read_assistant_entries(file);
    ASSERT_TRUE(entries);
    // Only the assistant's message is listed, under its record id; the session line and the user's
    // question are passed over.
    EXPECT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->at("m2"), long_answer.text);

    // Creates a file without any content. It reads as a success with no records, whereas the
    // missing file below is an error that names its path.
    std::ofstream(dir / "empty.jsonl").flush();
    auto empty = read_session_file(dir / "empty.jsonl");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto missing = read_session_file(dir / "none.jsonl");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "会话文件无法打开：" + (dir / "none.jsonl").string());
}

}  // namespace
}  // namespace qm::agent_protocol
