/*
 * Turns credential failures into text at two levels of detail. An error value is a kind plus loose
 * fields; the factories fill the fields their kind needs, and text() reads them back by the same
 * kind, so the two must be changed together. The text() results carry paths, handles, revisions
 * and nested errors for diagnosis. The message functions at the end reduce an error to a short
 * sentence for the user, and the one for key lists first writes the full detail to the log.
 */
#include "foundation/credentials/credential_error.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"

namespace qm::credentials {

namespace {

// Handles print as their type name around the UUID text.
std::string handle_debug(const std::string& handle) { return "CredentialHandle(" + handle + ")"; }

// Copies the path as valid UTF-8, so that the messages built from it stay valid whatever bytes a
// file name holds. Well-formed sequences are copied whole; a byte that starts none is replaced and
// the scan resumes at the next byte. The bytes 61 FF 62 thus become "a", one replacement character
// and "b".
std::string display(const std::filesystem::path& p) {
    // Paths are bytes on Linux; invalid UTF-8 is shown with replacement characters.
    const std::string& raw = p.native();
    std::string out;
    out.reserve(raw.size());
    size_t i = 0;
    while (i < raw.size()) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        // The lead byte's high bits give the sequence length: 0xE4 shifted right by 4 is 0xE, so
        // three bytes. A continuation byte such as 0x80, or a byte such as 0xFF, matches no
        // pattern and gives 0.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        // A sequence cut off by the end of the path is rejected here, which also keeps the reads
        // of the following bytes within the string.
        bool ok = len != 0 && i + len <= raw.size();
        // Each following byte must have the form 10xxxxxx; the loop stops at the first that does
        // not.
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xc0) == 0x80;
        if (ok && len > 1) {
            // Overlong forms and surrogates are not valid UTF-8 either.
            const unsigned char c1 = static_cast<unsigned char>(raw[i + 1]);
            // In order: C0 and C1 would encode values below U+0080; E0 before a byte under A0,
            // values below U+0800; ED before A0 or more, the surrogates; F0 before a byte under
            // 90, values below U+10000. F4 before 90 or more, and any higher lead byte, would pass
            // U+10FFFF.
            if ((len == 2 && c < 0xc2) || (len == 3 && c == 0xe0 && c1 < 0xa0) ||
                (len == 3 && c == 0xed && c1 >= 0xa0) || (len == 4 && c == 0xf0 && c1 < 0x90) ||
                (len == 4 && (c > 0xf4 || (c == 0xf4 && c1 >= 0x90))))
                ok = false;
        }
        if (ok) {
            out.append(raw, i, len);
            i += len;
        } else {
            // Steps over one byte only, so a valid character right after a bad byte is kept. A
            // path ending in the cut sequence E4 B8 yields two replacement characters: E4 lacks
            // its third byte, and B8 cannot start a sequence.
            out += "\xEF\xBF\xBD";
            i += 1;
        }
    }
    return out;
}

// Sets only the kind and leaves the other fields at their defaults. A factory must fill in
// whatever text() prints for that kind, or the message shows an empty or default value.
CredentialError make(CredentialError::Kind kind) {
    CredentialError e;
    e.kind = kind;
    return e;
}

}  // namespace

// Meant for diagnosis: the result can contain file paths, handles and nested error text. Use
// credential_error_user_message for the short form.
std::string CredentialError::text() const {
    switch (kind) {
        case Kind::NotFound: return "凭据不存在：" + handle_debug(handle);
        case Kind::RevisionStale:
            return fmt::format("凭据 revision 已过期（requested {}, current {}）", requested, current);
        case Kind::VariantPathProvenance: return "凭据 variant/path provenance 校验失败：" + detail;
        case Kind::Symlink: return "凭据路径不允许符号链接：" + display(path);
        case Kind::UnsafePermissions: return "凭据文件权限不安全：" + display(path);
        case Kind::Io: return "凭据 I/O 失败（" + display(path) + "）：" + io.text();
        case Kind::Database: return "凭据数据库失败：" + db.text();
        case Kind::MetadataCorrupt: return "凭据 metadata 损坏：" + detail;
        case Kind::InvalidInput: return "凭据输入无效：" + detail;
        case Kind::Encrypt: return "凭据加密失败";
        case Kind::AuthenticatedDecrypt:
            return fmt::format("凭据认证解密失败（handle {}, revision {}）", handle_debug(handle), revision);
        case Kind::LeaseExpired: return "SecretLease 已过期";
        case Kind::LeaseConsumed: return "SecretLease 已消费";
        case Kind::LeaseBinding: return "SecretLease binding 不匹配：" + detail;
        case Kind::Storage: return "凭据存储失败：" + detail;
    }
    // A kind without a case above ends here and gives an empty string, so a new kind needs its own
    // case.
    return {};
}

CredentialError CredentialError::not_found(std::string h) {
    auto e = make(Kind::NotFound);
    e.handle = std::move(h);
    return e;
}
// Both parameters are plain integers, so swapped arguments would compile and report the reverse.
// The caller's revision comes first: revision_stale(1, 2) reads "requested 1, current 2".
CredentialError CredentialError::revision_stale(int64_t req, int64_t cur) {
    auto e = make(Kind::RevisionStale);
    e.requested = req;
    e.current = cur;
    return e;
}
CredentialError CredentialError::provenance(std::string t) {
    auto e = make(Kind::VariantPathProvenance);
    e.detail = std::move(t);
    return e;
}
CredentialError CredentialError::symlink(std::filesystem::path p) {
    auto e = make(Kind::Symlink);
    e.path = std::move(p);
    return e;
}
CredentialError CredentialError::unsafe_permissions(std::filesystem::path p) {
    auto e = make(Kind::UnsafePermissions);
    e.path = std::move(p);
    return e;
}
CredentialError CredentialError::io_error(std::filesystem::path p, core::IoError err) {
    auto e = make(Kind::Io);
    e.path = std::move(p);
    e.io = std::move(err);
    return e;
}
CredentialError CredentialError::database(db::DbError err) {
    auto e = make(Kind::Database);
    e.db = std::move(err);
    return e;
}
CredentialError CredentialError::metadata_corrupt(std::string t) {
    auto e = make(Kind::MetadataCorrupt);
    e.detail = std::move(t);
    return e;
}
// The text given here reaches the user word for word through credential_error_user_message, so it
// must make sense without further context.
CredentialError CredentialError::invalid_input(std::string t) {
    auto e = make(Kind::InvalidInput);
    e.detail = std::move(t);
    return e;
}
// Carries no cause: an encryption failure reads the same wherever it arose.
CredentialError CredentialError::encrypt() { return make(Kind::Encrypt); }
CredentialError CredentialError::authenticated_decrypt(std::string h, int64_t rev) {
    auto e = make(Kind::AuthenticatedDecrypt);
    e.handle = std::move(h);
    e.revision = rev;
    return e;
}
CredentialError CredentialError::lease_expired() { return make(Kind::LeaseExpired); }
CredentialError CredentialError::lease_consumed() { return make(Kind::LeaseConsumed); }
CredentialError CredentialError::lease_binding(std::string field) {
    auto e = make(Kind::LeaseBinding);
    e.detail = std::move(field);
    return e;
}
CredentialError CredentialError::storage(std::string t) {
    auto e = make(Kind::Storage);
    e.detail = std::move(t);
    return e;
}

// Fields are shared between kinds, so their meaning depends on the kind: text_value may hold a
// handle, a field name or a reason. The path is rendered once up front; for kinds without one it
// is simply empty and unused.
std::string CredentialBridgeError::text() const {
    const std::string p = display(path);
    switch (kind) {
        case Kind::Symlink: return "凭据桥路径包含符号链接: " + p;
        case Kind::NotRegularFile: return "凭据桥要求普通文件: " + p;
        case Kind::NotDirectory: return "凭据桥要求目录: " + p;
        case Kind::UnsafeMode:
            // Expected and actual are printed in octal here because they hold mode bits: a stored
            // 384 appears as 600. The owner case below prints the same two fields in decimal, as
            // user ids.
            return fmt::format("凭据桥权限不安全: {}（expected {:o}, actual {:o}）", p, expected, actual);
        case Kind::OwnerMismatch:
            return fmt::format("凭据桥 owner 不匹配: {}（expected uid {}, actual uid {}）", p, expected, actual);
        case Kind::WindowsAcl: return "凭据桥 Windows ACL 不是 current-user-only: " + p + "（" + text_value + "）";
        case Kind::Io: return "凭据桥 I/O 失败（" + operation + ", " + p + "）: " + io.text();
        case Kind::Database: return "凭据桥数据库失败: " + db.text();
        case Kind::Manifest: return "凭据桥 manifest 无效: " + text_value;
        case Kind::McpInstanceId: return "MCP instance_id 无效: " + text_value;
        case Kind::MasterKeyInvalid: return "凭据桥 master key 无效";
        case Kind::InvalidField: return "凭据字段无效: " + text_value;
        case Kind::MetadataCorrupt: return "凭据 metadata 损坏: " + text_value;
        case Kind::NotFound: return "凭据不存在: " + text_value;
        case Kind::RevisionStale:
            return fmt::format("凭据 revision 已过期（requested {}, current {}）", requested, current);
        case Kind::AuthenticatedDecrypt:
            return fmt::format("凭据认证解密失败（handle {}, revision {}）", text_value, revision);
        case Kind::Encrypt: return "凭据加密失败";
        case Kind::LeaseExpired: return "SecretLease 已过期";
        case Kind::LeaseConsumed: return "SecretLease 已消费";
        case Kind::LeaseBinding: return "SecretLease binding 不匹配: " + text_value;
        case Kind::ConsumerDenied: return "凭据消费方 " + text_value + " 不允许访问 " + target;
        case Kind::PendingMismatch: return "pending 凭据映射不匹配: " + text_value;
        case Kind::CredentialMissing: return "credential_missing: " + text_value;
        case Kind::CredentialUnreadable: return "credential_unreadable: " + text_value;
    }
    return {};
}

// Translates a file-check error into the bridge's own type, kind by kind. Path, expected and
// actual are copied whatever the kind, while the operation and the system error are taken over
// only for I/O failures. A kind without a case would leave the result's kind at its default, so a
// new one must be added to the switch.
CredentialBridgeError CredentialBridgeError::from_owner_only(const base::OwnerOnlyError& e) {
    CredentialBridgeError out;
    out.path = e.path;
    out.expected = e.expected;
    out.actual = e.actual;
    using K = base::OwnerOnlyError::Kind;
    switch (e.kind) {
        case K::Symlink: out.kind = Kind::Symlink; break;
        case K::NotRegularFile: out.kind = Kind::NotRegularFile; break;
        case K::NotDirectory: out.kind = Kind::NotDirectory; break;
        case K::UnsafeMode: out.kind = Kind::UnsafeMode; break;
        case K::OwnerMismatch: out.kind = Kind::OwnerMismatch; break;
        case K::Io:
            out.kind = Kind::Io;
            out.operation = e.operation;
            out.io = e.io;
            break;
    }
    return out;
}

CredentialBridgeError CredentialBridgeError::io_error(std::string operation, std::filesystem::path p,
                                                      core::IoError err) {
    CredentialBridgeError out;
    out.kind = Kind::Io;
    out.operation = std::move(operation);
    out.path = std::move(p);
    out.io = std::move(err);
    return out;
}

CredentialBridgeError CredentialBridgeError::master_key_invalid() {
    CredentialBridgeError out;
    out.kind = Kind::MasterKeyInvalid;
    return out;
}

// Drops the detail that text() would show, so handles, revision numbers and paths stay out of the
// message. Only invalid input keeps its own wording, moved out of the by-value parameter. Kinds
// without a case share one general sentence, so callers that need the cause must take text()
// first.
std::string credential_error_user_message(CredentialError error) {
    switch (error.kind) {
        case CredentialError::Kind::NotFound: return "v5 凭据不存在";
        case CredentialError::Kind::RevisionStale: return "凭据已在其他操作中更新，请刷新后重新填写";
        case CredentialError::Kind::InvalidInput: return std::move(error.detail);
        default: return "v5 凭据操作失败";
    }
}

// Input errors are returned without a prefix, since their text is already a complete message. The
// credential and database kinds put a prefix before the full text of the error they wrap.
std::string CredentialSlotError::text() const {
    switch (kind) {
        case Kind::Input: return input;
        case Kind::KeyMissing: return "Key 记录不存在";
        case Kind::Credential: return "凭据库操作失败：" + credential.text();
        case Kind::Database: return "Key 列表读写失败：" + db.text();
    }
    return {};
}

// Has a side effect: each call appends one log line, for plain input refusals too, so call it once
// per failure.
std::string credential_slot_error_message(const CredentialSlotError& error) {
    // The log writer redacts; the detail goes only there.
    base::append_diagnostic_log_line("[credential-slots] operation_failed error=" + error.text());
    switch (error.kind) {
        case CredentialSlotError::Kind::Input: return error.input;
        case CredentialSlotError::Kind::KeyMissing: return "这把 Key 已不在列表里，请刷新后重试";
        // Credential and database failures both end here; which of them it was can be seen only in
        // the log line written above.
        default: return "Key 列表操作失败，请稍后重试";
    }
}

}  // namespace qm::credentials
