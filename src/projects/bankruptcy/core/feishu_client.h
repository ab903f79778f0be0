// The Feishu Base client's names as the bankruptcy code uses them: every
// part of the client (runs of the tool, who is signed in, its errors and
// argument vectors, the write pipeline, record files, the standard layout,
// the installer) under its own namespace, brought into the bankruptcy
// namespace one name at a time.
#pragma once

#include "foundation/feishu_base/cli_install.h"
#include "foundation/feishu_base/cli_locate.h"
#include "foundation/feishu_base/cli_setup.h"
#include "foundation/feishu_base/cli_status.h"
#include "foundation/feishu_base/feishu_args.h"
#include "foundation/feishu_base/feishu_contacts.h"
#include "foundation/feishu_base/feishu_errors.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "foundation/feishu_base/feishu_runner.h"
#include "foundation/feishu_base/feishu_write.h"
#include "foundation/feishu_base/read_folder.h"
#include "foundation/feishu_base/record_files.h"
#include "foundation/feishu_base/standard_template.h"
#include "foundation/feishu_base/write_fields.h"

namespace qm::bankruptcy {

using core::Json;

// The tool's installation, setup and status.
using feishu_base::cancel_cli_setup;
using feishu_base::cli_archive_digest_from_settings;
using feishu_base::cli_download_config_from_settings;
using feishu_base::cli_status;
using feishu_base::CliSetupEnv;
using feishu_base::emit_bankruptcy_progress;
using feishu_base::install_pinned_cli;
using feishu_base::require_feishu_cli;
using feishu_base::run_cli_setup_step;
using feishu_base::select_build_cli_asset;
using feishu_base::set_configured_cli_path;
using feishu_base::SetupStep;

// Argument vectors.
using feishu_base::build_operation_args;
using feishu_base::CliArgs;
using feishu_base::ConfirmedTables;
using feishu_base::FeishuOperation;
using feishu_base::FeishuQuery;
using feishu_base::is_creditor_write_to;
using feishu_base::operation_in_confirmed_tables;

// Errors.
using feishu_base::access_forbidden;
using feishu_base::FeishuCliError;
using feishu_base::is_read_timeout;
using feishu_base::json_text_at;
using feishu_base::phase_name;
using feishu_base::read_error;
using feishu_base::read_status_json;
using feishu_base::read_status_name;
using feishu_base::ReadStatus;
using feishu_base::request_not_launched;
using feishu_base::RequestPhase;
using feishu_base::unwrap_cli_envelope;

// Who is signed in, and the reads remembered per account.
using feishu_base::account_read_counters;
using feishu_base::base_read_generation;
using feishu_base::begin_write_invalidation;
using feishu_base::check_feishu_identity_with_retry;
using feishu_base::compute_account_fingerprint;
using feishu_base::current_account_fingerprint;
using feishu_base::CurrentFeishuUser;
using feishu_base::drop_account_answers_for_base;
using feishu_base::feishu_cache_clock;
using feishu_base::FeishuWriteMark;
using feishu_base::invalidate_bankruptcy_source_cache;
using feishu_base::lookup_cached_base_read;
using feishu_base::register_base_read_generation;
using feishu_base::reset_account_read_state;
using feishu_base::resolve_current_feishu_user;
using feishu_base::resolve_current_feishu_user_text;
using feishu_base::run_feishu_query;
using feishu_base::run_feishu_query_cached;
using feishu_base::search_feishu_contacts;
using feishu_base::set_feishu_cache_clock;
using feishu_base::source_read_lock;
using feishu_base::store_cached_base_read;
using feishu_base::writes_in_flight_for_base;

// Links, and the Bases being deleted.
using feishu_base::base_token_from_canonical_link;
using feishu_base::check_deletion_unchanged;
using feishu_base::check_feishu_link;
using feishu_base::check_not_deleting;
using feishu_base::deletion_generation;
using feishu_base::is_valid_feishu_id;
using feishu_base::mark_base_deleting;
using feishu_base::parse_feishu_base_link;
using feishu_base::unmark_base_deleting;

// Runs of the tool.
using feishu_base::account_key;
using feishu_base::CheckMemo;
using feishu_base::cli_child_env;
using feishu_base::CliInvocation;
using feishu_base::FeishuCliContext;
using feishu_base::FeishuPrincipal;
using feishu_base::FieldListMemo;
using feishu_base::kCliPacingInterval;
using feishu_base::paced_cli_context;
using feishu_base::run_lark_cli;
using feishu_base::with_feishu_scope;

// The write pipeline.
using feishu_base::is_valid_email;
using feishu_base::operation_base_token;

// Read folders and record files.
using feishu_base::check_record_summary;
using feishu_base::create_protected_read_dir;
using feishu_base::read_dir_error;
using feishu_base::kRecordFileCap;
using feishu_base::next_page_offset;
using feishu_base::ProtectedReadDir;
using feishu_base::read_feishu_record_file;
using feishu_base::read_summary_file;
using feishu_base::remove_record_files;
using feishu_base::summary_file_of;

// The standard layout of a project Base, and the fields of a table.
using feishu_base::board_id_column;
using feishu_base::check_table_compatibility;
using feishu_base::feishu_write_table_json;
using feishu_base::FeishuFieldSpec;
using feishu_base::FeishuWriteField;
using feishu_base::FeishuWriteTable;
using feishu_base::is_template_key;
using feishu_base::is_template_table;
using feishu_base::kBoardIdField;
using feishu_base::kTemplateId;
using feishu_base::kTemplateKeys;
using feishu_base::kTemplateVersion;
using feishu_base::parse_feishu_write_fields;
using feishu_base::table_id_of;
using feishu_base::table_list_of;
using feishu_base::template_creation_fields;
using feishu_base::template_fields;
using feishu_base::template_marker_fields;
using feishu_base::template_table_name;

}  // namespace qm::bankruptcy
