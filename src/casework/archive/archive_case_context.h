// The picture of one case that every archive command starts from: where its
// materials lie and what it is called. Read-only, one pass, no cache.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "casework/archive/archive_case_fields.h"
#include "foundation/db/pool.h"

namespace qm::archive {

// The unarchived case with its newest confirmed material root.
struct ArchiveCaseRow {
    std::string title;
    std::string primary_classification;
    std::string created_at;
    std::string canonical_path;
};
// None when the case does not exist, is archived or has no material root;
// a database error as "读取案件归档上下文失败：…".
std::expected<std::optional<ArchiveCaseRow>, std::string> load_archive_case_row(db::Pool& pool,
                                                                               std::string_view data_space_id,
                                                                               std::string_view case_id);
// The host's data space and the row, or "案件不存在，或尚未确认材料根目录".
std::expected<void, std::string> ensure_archive_case_ready(db::Pool& pool, std::string_view case_id);

struct HandlingLawyers {
    std::string lawyers;   // names joined by "、"
    std::string law_firm;  // the firm or firms named in the representations
    std::string note;
};
// Every name is kept (several lawyers are listed, never one picked out);
// without any, the default lawyer name is only named as still to confirm.
HandlingLawyers resolve_handling_lawyers(const std::vector<ArchiveLawyer>& lawyers, std::string_view default_name);
// The representation texts that name a law firm, sorted, distinct.
std::vector<std::string> law_firms_from_lawyers(const std::vector<ArchiveLawyer>& lawyers);

struct ArchiveCaseContext {
    std::string case_file_id;
    std::string title;           // the active projection's when not blank, else the case row's
    std::string classification;  // the same
    std::string material_root;   // canonical path of the newest root
    // From the reviewed case data and the overview.
    std::string cause, parties, client, opponent, our_side, claim_amount, case_status, handling_judge;
    std::string lawyers;
    std::string law_firm;
    std::vector<std::string> confirmed_law_firms;
    std::string lawyer_note;
    std::string received_on;
    // The instance the volume is about, from the active procedures: its
    // case number, stage label and court, empty where the records disagree.
    std::string case_number;
    std::string stage;
    std::string authority;
    std::string final_result;
    std::string final_result_note;
    std::vector<std::string> top_instance_dockets;
    int top_instance_rank = 0;  // 0 without any procedure
    std::string overview_markdown;  // the overview document's body
    // Prefill values of the archive forms; keys beginning with "__" carry
    // review notes and machine data ("__procedure_records",
    // "__filed_on_conflict", "__stage_source").
    std::map<std::string, std::string> fields;
};

// The case overview the context reads: its projected rows and the document
// version they were projected from.
struct ArchiveOverview {
    OverviewRows rows;
    std::string document_id;
    std::int64_t document_version = 0;
};
// What the context reads beyond the case's own tables; the composition
// fills them. Without them the context has no overview and no default
// lawyer name.
struct ArchiveContextSources {
    // None when the case has no visible overview; a failure is its text.
    std::function<std::expected<std::optional<ArchiveOverview>, std::string>(db::Pool&, std::string_view data_space_id,
                                                                             std::string_view case_id)>
        overview;
    // The lawyer named in the settings; none when unreadable or unset.
    std::function<std::optional<std::string>()> default_lawyer_name;
};

std::expected<ArchiveCaseContext, std::string> load_archive_case_context(db::Pool& pool, std::string_view case_id,
                                                                         const ArchiveContextSources& sources = {});
// The material root alone, for the commands that only reach files.
std::expected<std::string, std::string> load_archive_case_root(db::Pool& pool, std::string_view case_id);

}  // namespace qm::archive
