// The check of one statutory provision an annotation names: in the law
// library and in force, in the library but not in force, only in the
// knowledge base's law texts, or unverified; how the law source is opened
// for such checks; the rules of a well-formed provision; and the reading
// of a model's raw law reference.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law/law_source/name_forms.h"
#include "law/law_source/source.h"
#include "law/local_kb/entry_header.h"
#include "law/local_kb/kb_law_articles.h"

namespace qm::kb_curate {

using local_kb::HeaderLawRef;

enum class KbLawDbStatus { checked, unconfigured, off, unavailable };
std::string_view law_db_status_word(KbLawDbStatus status);

struct LawSourceForChecks {
    std::optional<law_source::LawSource> source;
    KbLawDbStatus status = KbLawDbStatus::unconfigured;
};
LawSourceForChecks open_law_source_for_checks(const std::function<law_source::LawSourceOpen()>& open =
                                                  law_source::open_law_source_from_settings);
void close_law_source_for_checks(LawSourceForChecks& opened);

// One run's checks: the open source (or none), the alias table, the
// knowledge base, and the memo of a failed NAS service.
struct KbLawCheckContext {
    law_source::LawSource* source = nullptr;
    std::shared_ptr<const law_source::LawAliasTable> aliases;
    std::shared_ptr<local_kb::KbHandle> kb;
    std::optional<std::string> nas_failure;
};

enum class KbLawRefStatus { verified, verified_not_current, verified_outside, unverified };
std::string_view law_ref_status_word(KbLawRefStatus status);
struct KbLawRefOutcome {
    KbLawRefStatus status = KbLawRefStatus::unverified;
    HeaderLawRef found;
    std::optional<std::string> label;   // verified_not_current
    std::optional<std::string> source;  // verified_outside
};
KbLawRefOutcome check_law_ref(KbLawCheckContext& context, const HeaderLawRef& ref,
                              const std::vector<std::string>& extra_names);

bool is_well_formed_law_ref(const HeaderLawRef& ref);

// Control characters dropped, white space collapsed, the first `limit` characters, trimmed.
std::string clip_text(std::string_view text, std::size_t limit);
struct RawLaw {
    std::string law_name, article_number, article_suffix;
};
std::optional<HeaderLawRef> law_ref_from_raw(const RawLaw& raw);

// law, article, suffix, and effective only when asked for and not empty.
HeaderLawRef stored_law_ref(const HeaderLawRef& ref, bool keep_effective);

}  // namespace qm::kb_curate
