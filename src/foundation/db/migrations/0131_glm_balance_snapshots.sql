-- One GLM balance snapshot per data space and local day. The first fetch of
-- a day fixes day_start_balance; later fetches of that day update the rest.
CREATE TABLE glm_balance_snapshots (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    date TEXT NOT NULL,
    total_balance REAL NOT NULL,
    granted_balance REAL NOT NULL DEFAULT 0,
    topped_up_balance REAL NOT NULL DEFAULT 0,
    day_start_balance REAL NOT NULL,
    fetched_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, date)
);
