// Workbench core: workspaces (the unit in which the lawyer and the agent
// work on a case, a case series or nothing in particular), their documents
// with numbered versions, and the append-only audit trail of what happened
// to them. Every operation runs on the caller's connection or open
// transaction and never commits on its own.
//
// The module's declarations sit in one header per concern beside this one:
//   errors.h             the repository's errors and their reason codes
//   records.h            workspace and conversation records and their parsers
//   audit.h              the audit trail writer and the principal checks
//   workspaces.h         load, create, archive and restore of a workspace
//   documents.h          the document store: create, numbered versions, load
//   document_lifecycle.h rename and archive of a workspace's document
//   conversations.h      conversations of a workspace: insert, attach a
//                        session, select, archive, "新对话 N", the system
//                        conversations of slow lines and remote chats
//   conversation_commands.h  create, select, archive and rename commands
//   commands.h           the workbench commands' registration
//   exported_copies.h    the names and places of a document's exported copies
//   workspace_rules.h    the checks of an AI workspace's title and document
//                        type, and the workspace views
//   artifact_content.h   the managed files of artifact versions: locators,
//                        digests, the verified read and the write
//   artifact_versions.h  artifact versions: the save from the editor, the
//                        edit load and the editability check
//   artifact_commands.h  the artifact commands
//   ai_workspaces.h      the creation of an AI workspace with its first
//                        document, conversation and session
//   ai_workspace_commands.h  the creation command
//   results_folder.h     the results folder of Word copies and its commands
//   compensation.h       removing the empty document a failed first save
//                        leaves behind
//   contract_results.h   contract runs' texts saved as workspace documents
//   snapshot.h           the workbench screen's snapshot, its item selection
//                        and the lookup of a case's workspace (the records'
//                        JSON in snapshot_json.h)
//   snapshot_readers.h   the snapshot's readers: transcripts, run activity,
//                        items and panels, hearings, the surface's principal
//   snapshot_values.h    the snapshot's computed values
//   surface_registry.h   which workspace each window's workbench shows
//   conversation_list.h  the conversation switcher's list, from the snapshot
//   report_chain.h       a case's report chain: a report version read from its
//                        source, a report document archived, and their commands
//   folders.h            virtual folders: the name rules, the shared checks,
//                        the folder changes and the placement of an item
//   folder_tree.h        the folder tree read model, the import folders of a
//                        material's path and the backfill of a workspace
//   folder_commands.h    the folder commands
//   save_outcomes.h      what a document save answers, the refusal sentences,
//                        the request id form and the workspace scope check
//   saves.h              the governed save of a document's body, and the save
//                        with its notices that every writer calls
//   conflicts.h          merge or discard of a conflict candidate
//   assistant_output.h   an assistant answer kept as a document
//   artifact_documents.h a produced text filed as a new, saved document
//   save_commands.h      the save commands
#pragma once
