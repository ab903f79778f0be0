-- The page the user was on when a run epoch opened: the history label of its
-- round, with the page context and the edited target. Rounds from before this
-- table have no row.
CREATE TABLE agent_run_page_labels (
    session_id TEXT NOT NULL,
    run_epoch INTEGER NOT NULL,
    run_id TEXT NOT NULL,
    history_label TEXT NOT NULL,
    page_context TEXT,
    editing_target_id TEXT,
    created_at TEXT NOT NULL,
    PRIMARY KEY (session_id, run_epoch)
);

-- Only the governed purge of the label's run may delete it.
CREATE TRIGGER agent_run_page_labels_no_delete
BEFORE DELETE ON agent_run_page_labels
WHEN NOT (EXISTS (
        SELECT 1 FROM case_purge_workbench_scope s
        WHERE s.subject_kind = 'run' AND s.subject_id = OLD.run_id
    ))
BEGIN
    SELECT RAISE(ABORT, 'agent_run_page_labels is append-only outside governed purge');
END;
