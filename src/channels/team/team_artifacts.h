// Team artifacts: the signed versions of shared work products. Here: the
// version store (ingest of a peer's header, quota, body retention and
// same-fingerprint fill, the refusal bookkeeping), the version signature,
// the local publish with its one process-wide lock, the coalesced publish
// after saves, and the share status of one artifact. A version received
// from a peer lives in the team layer only; it never writes into a local
// document by itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "channels/team/team_messages.h"
#include "channels/team/team_roster.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

inline constexpr std::int64_t kArtifactBodyMaxBytes = 1'048'576;
inline constexpr std::int64_t kArtifactVersionsPerDevice = 5000;
inline constexpr std::int64_t kArtifactProjectVersionsPerDevice = 6000;
inline constexpr std::int64_t kArtifactBodiedFingerprintsKept = 50;
inline constexpr std::string_view kArtifactTooLargeToShare = "这份成果超过 1MB，无法同步到团队。请删减后再分享。";
inline constexpr std::string_view kDefaultArtifactKind = "workbench_document";

// --- field rules ---

// Trimmed, 32 to 40 hex digits and hyphens; "团队成果标识无效".
std::expected<std::string, std::string> parse_team_artifact_id(std::string_view id);
// Trimmed, exactly 64 hex digits, lower-cased; "成果版本指纹无效".
std::expected<std::string, std::string> normalize_version_sha256(std::string_view text);
// Trimmed, 1 to 64 bytes of ASCII letters, digits and '_'; "成果类型无效".
std::expected<std::string, std::string> validate_artifact_kind(std::string_view kind);
// The time as stored: in UTC, never more than 300 s after `now`;
// "成果版本时间无效" for a text that is no time.
std::expected<std::string, std::string> normalize_authored_at(std::string_view text, core::SystemTime now);

// --- signature ---

// The bytes an author device signs: length-prefixed items after a fixed
// label; "团队认证字段过长" for an item of 2^32 bytes or more.
std::expected<std::string, std::string> artifact_signing_payload(std::string_view team_id,
                                                                 const ArtifactVersionHeader& header);
// 128 lower-case hex digits.
std::expected<std::string, std::string> sign_artifact_version(std::string_view identity_pkcs8,
                                                              std::string_view team_id,
                                                              const ArtifactVersionHeader& header);
// "成果版本签名无效", "成果设备公钥无效" or the payload's own text.
std::expected<void, std::string> verify_artifact_version_signature(std::string_view device_pubkey_hex,
                                                                   std::string_view team_id,
                                                                   const ArtifactVersionHeader& header);

// --- refusals ---

// The process's memory of counted refusals, the 4096 most recently added
// keys: true when the key is new (and now remembered).
bool remember_rejection_key(std::string_view team_id, std::string_view key_a, std::string_view key_b);
// Counts a refusal once per remembered key against the team project;
// failures are logged only.
void record_artifact_rejection(db::Pool& pool, std::string_view team_id, std::string_view team_project_id,
                               std::string_view key_a, std::string_view key_b);
// Logs the reason and counts the refusal of one version.
void reject_artifact_version(db::Pool& pool, std::string_view team_id, std::string_view team_project_id,
                             std::string_view team_artifact_id, std::string_view version_sha256,
                             std::string_view reason);

// --- bodies and quota ---

// Keeps the bodies of the artifact's 50 newest bodied fingerprints; logs
// its failures only.
void trim_team_artifact_bodies(db::Pool& pool, std::string_view team_id, std::string_view team_artifact_id);
// Gives the body to every row of the fingerprint that has none.
std::expected<void, std::string> fill_same_fingerprint_bodies(db::Pool& pool, std::string_view team_id,
                                                              std::string_view team_artifact_id,
                                                              std::string_view version_sha256, std::string_view body);
std::expected<std::optional<std::string>, std::string> load_artifact_body_by_fingerprint(
    db::Pool& pool, std::string_view team_id, std::string_view team_artifact_id, std::string_view version_sha256);
// Makes room for one more version of the author device: at most 4999 of
// the artifact and 5999 of the project remain, the lowest numbers go.
std::expected<void, std::string> enforce_artifact_version_quota(db::Pool& pool, std::string_view team_id,
                                                                std::string_view team_project_id,
                                                                std::string_view team_artifact_id,
                                                                std::string_view author_member_id,
                                                                std::string_view author_device_id);

// --- ingest ---

enum class ArtifactIngestOutcome { stored, unchanged, deferred, rejected };
std::string_view artifact_ingest_outcome_name(ArtifactIngestOutcome outcome);

// One header from a peer (the sender device handed it over), optionally
// with its body, checked against the verified roster of its team. A
// database failure is the error text; refusals end with `rejected`.
std::expected<ArtifactIngestOutcome, std::string> ingest_remote_artifact_version(
    db::Pool& pool, const TeamRoster& roster, std::string_view sender_device_id, const ArtifactVersionHeader& header,
    const std::optional<std::string>& body);

// --- share status ---

struct TeamArtifactShareStatus {
    std::string team_artifact_id;
    std::string team_project_id;
    std::optional<std::string> local_document_id;
    std::optional<std::int64_t> local_revision;
    bool sharing_enabled = false;
    std::string title;
    std::string kind;
    std::int64_t version_count = 0;
    std::optional<std::string> latest_author_member_id;
    std::optional<std::string> latest_author_display_name;
    std::optional<std::string> latest_authored_at;
};
std::string team_artifact_share_status_json(const TeamArtifactShareStatus& status);
std::expected<std::optional<std::int64_t>, std::string> read_document_revision(db::Pool& pool,
                                                                               std::string_view document_id);
// "找不到这份团队成果" without a link row; the display name is left to
// the caller.
std::expected<TeamArtifactShareStatus, std::string> load_team_artifact_share_status(db::Pool& pool,
                                                                                    std::string_view team_id,
                                                                                    std::string_view team_artifact_id);

// --- publish ---

struct ArtifactPublishRequest {
    std::string team_id;
    std::string team_project_id;
    std::string team_artifact_id;
    std::string title;
    std::string kind;
    std::string body;
};
// Test stops inside the publish.
struct ArtifactPublishHooks {
    std::function<void()> after_version_insert;  // number taken, version written, nothing committed
};
// The new version's header, none when this member and device already
// authored the same body, or the failure text.
std::expected<std::optional<ArtifactVersionHeader>, std::string> publish_local_artifact_version(
    db::Pool& pool, const ArtifactPublishRequest& request, const ArtifactPublishHooks& hooks = {});

// Saves of one document publish once, after `quiet` without a newer save,
// with the newest content. Keyed by team id and local document id.
class CoalescedArtifactPublisher {
public:
    using WaitUntil = std::function<void(core::SteadyTime)>;
    // The real one sleeps on the steady clock.
    CoalescedArtifactPublisher(const core::Clock& clock, WaitUntil wait_until,
                               std::chrono::seconds quiet = std::chrono::seconds(60));
    void schedule(const db::V5Database& database, std::string_view local_document_id,
                  ArtifactPublishRequest request);
    // Blocks until no scheduled task is running.
    void wait_idle();

private:
    void run(std::string key, std::uint64_t generation, core::SteadyTime due);

    const core::Clock& clock_;
    WaitUntil wait_until_;
    std::chrono::seconds quiet_;
    std::mutex generations_mu_;
    std::map<std::string, std::uint64_t> generations_;
    struct Pending {
        db::V5Database database;
        ArtifactPublishRequest request;
    };
    std::mutex pending_mu_;
    std::map<std::string, Pending> pending_;
    std::mutex running_mu_;
    std::condition_variable running_cv_;
    int running_ = 0;
};
CoalescedArtifactPublisher& process_artifact_publisher();
void schedule_coalesced_artifact_publish(const db::V5Database& database, std::string_view local_document_id,
                                         ArtifactPublishRequest request);

}  // namespace qm::collaboration::team
