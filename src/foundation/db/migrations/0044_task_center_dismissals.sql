-- Cards the user hid from the task center. A row only hides the card: the task,
-- its job and their audit stay as they are.
CREATE TABLE task_center_dismissals (
    task_id TEXT NOT NULL,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    dismissed_at TEXT NOT NULL,
    PRIMARY KEY (task_id, data_space_id),
    FOREIGN KEY (task_id, data_space_id) REFERENCES agent_tasks(id, data_space_id)
);

CREATE INDEX idx_task_center_dismissals_space ON task_center_dismissals(data_space_id, dismissed_at);
