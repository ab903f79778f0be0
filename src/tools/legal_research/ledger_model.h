// The vocabulary of the research ledger: its enumerations as they are
// written in the packet, how a tool call is classed by provider, and the
// Chinese labels of tools and sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::legal_research {

enum class LedgerOrigin { Host, Lawyer };
enum class LawVia { Local, Nas, Cache, External };
enum class BodySource { LawDb, LocalKb, YuandianCache, YuandianOnline, Unknown, None };
enum class RetrievalLevel { FullText, SearchHit, MentionedOnly };
enum class SourceRole { FullText, SearchHit, VerifyHit };
enum class ValidityStatus { Effective, Pending, Repealed, NonCurrent, Unknown };
enum class CrossCheckState { Consistent, Conflict, SingleSource };
enum class ProviderKind { LawDb, LocalKb, Yuandian };
enum class DraftMarkMode { Adopted, Unconfirmed, None };

std::string_view ledger_text(LedgerOrigin v);
std::string_view ledger_text(LawVia v);
std::string_view ledger_text(BodySource v);
std::string_view ledger_text(RetrievalLevel v);
std::string_view ledger_text(SourceRole v);
std::string_view ledger_text(ValidityStatus v);
std::string_view ledger_text(CrossCheckState v);
std::string_view ledger_text(ProviderKind v);
std::string_view ledger_text(DraftMarkMode v);

inline constexpr std::string_view kResearchLedgerSchema = "quillmark.research_ledger/1";

// The law source a law-database result reports: absent, empty or "local"
// is this computer's law file, "nas" the network law service.
enum class CallLawSource { Local, Nas, Other };
CallLawSource read_call_law_source(const std::optional<std::string>& law_source);

bool is_law_db_tool(std::string_view tool);

struct ProviderClass {
    ProviderKind provider = ProviderKind::Yuandian;
    std::optional<LawVia> via;
    BodySource body = BodySource::Unknown;
};
// From the tool's name, the result's retrieval source kind and its law source.
ProviderClass classify_research_call(std::string_view tool, const std::optional<std::string>& source_kind,
                                     CallLawSource law_source);

// The label of a logged tool; none for a tool the ledger does not log. The
// law-database tools are named after the NAS library when it answered.
std::optional<std::string_view> research_tool_label(std::string_view tool, CallLawSource law_source);

// The shown name of a fetched text's source, from its retrieval source kind.
std::string_view research_source_label(const std::optional<std::string>& source_kind);
// Whether that kind counts as the local knowledge base.
bool is_local_kb_source_kind(const std::optional<std::string>& source_kind);

// The library as messages name it.
std::string_view law_library_name(bool nas);

}  // namespace qm::legal_research
