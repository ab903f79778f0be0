-- Work plan of a diligence project: ordered stages with an optional due date
-- and a completion mark set by the lawyer.
CREATE TABLE diligence_plan_node (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    node_key TEXT NOT NULL CHECK (
        length(trim(node_key)) BETWEEN 1 AND 32 AND node_key = trim(node_key)
    ),
    title TEXT NOT NULL CHECK (
        length(trim(title)) BETWEEN 1 AND 80 AND title = trim(title)
    ),
    sort_order INTEGER NOT NULL CHECK (sort_order >= 0),
    due_on TEXT CHECK (
        due_on IS NULL
        OR (length(due_on) = 10 AND substr(due_on, 5, 1) = '-' AND substr(due_on, 8, 1) = '-')
    ),
    completed_at TEXT,
    completed_by_principal_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_id),
    UNIQUE (data_space_id, case_id, node_key),
    CHECK (
        (completed_at IS NULL AND completed_by_principal_id IS NULL)
        OR (completed_at IS NOT NULL AND completed_by_principal_id IS NOT NULL)
    ),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (completed_by_principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id)
);

CREATE INDEX idx_diligence_plan_node_case
    ON diligence_plan_node(data_space_id, case_id, sort_order, id);

-- Check items of a node; an item always belongs to a node of the same project.
CREATE TABLE diligence_plan_item (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_id TEXT NOT NULL,
    node_id TEXT NOT NULL,
    title TEXT NOT NULL CHECK (
        length(trim(title)) BETWEEN 1 AND 80 AND title = trim(title)
    ),
    done INTEGER NOT NULL DEFAULT 0 CHECK (done IN (0, 1)),
    done_at TEXT,
    done_by_principal_id TEXT,
    sort_order INTEGER NOT NULL CHECK (sort_order >= 0),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_id),
    CHECK (
        (done = 0 AND done_at IS NULL AND done_by_principal_id IS NULL)
        OR (done = 1 AND done_at IS NOT NULL AND done_by_principal_id IS NOT NULL)
    ),
    FOREIGN KEY (node_id, data_space_id, case_id) REFERENCES diligence_plan_node(id, data_space_id, case_id),
    FOREIGN KEY (case_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (done_by_principal_id, data_space_id) REFERENCES execution_principals(id, data_space_id)
);

CREATE INDEX idx_diligence_plan_item_node
    ON diligence_plan_item(data_space_id, case_id, node_id, sort_order, id);
