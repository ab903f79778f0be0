-- A workspace may carry a team-practice overlay document, marked by a kind
-- ending in "_playbook" and the scenario it applies to.
ALTER TABLE workbench_documents ADD COLUMN kind TEXT CHECK (
    kind IS NULL
    OR (length(kind) BETWEEN 1 AND 64 AND kind = trim(kind) AND kind GLOB '*_playbook')
);
ALTER TABLE workbench_documents ADD COLUMN scenario TEXT CHECK (
    scenario IS NULL
    OR (length(scenario) BETWEEN 1 AND 32 AND scenario = trim(scenario))
);

-- At most one live overlay of a kind and scenario per workspace.
CREATE UNIQUE INDEX idx_workbench_documents_workspace_kind_scenario
    ON workbench_documents(workspace_id, kind, scenario)
    WHERE kind IS NOT NULL AND archived_at IS NULL;

-- A conversation pins the overlay version it first answered from, so later
-- versions of the overlay do not change a running conversation.
ALTER TABLE workbench_conversations ADD COLUMN playbook_document_id TEXT CHECK (
    playbook_document_id IS NULL OR length(trim(playbook_document_id)) > 0
);
ALTER TABLE workbench_conversations ADD COLUMN playbook_revision INTEGER CHECK (
    playbook_revision IS NULL OR playbook_revision >= 0
);
