-- Lawyer profiles of a data space; the default one is listed first.
CREATE TABLE lawyer_profiles (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    name TEXT NOT NULL CHECK (length(trim(name)) > 0),
    bar_number TEXT,
    law_firm TEXT,
    id_number TEXT,
    phone TEXT,
    address TEXT,
    is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (id, data_space_id)
);

CREATE INDEX idx_lawyer_profiles_space_default
    ON lawyer_profiles(data_space_id, is_default DESC, created_at DESC);

-- One DeepSeek balance row per data space and local day: the first fetch of the day
-- fixes the starting balance, later fetches only move the current figures.
CREATE TABLE deepseek_balance_snapshots (
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    date TEXT NOT NULL,
    total_balance REAL NOT NULL,
    granted_balance REAL NOT NULL DEFAULT 0,
    topped_up_balance REAL NOT NULL DEFAULT 0,
    day_start_balance REAL NOT NULL,
    fetched_at TEXT NOT NULL,
    PRIMARY KEY (data_space_id, date)
);

-- Official legal-data balances per key fingerprint, beside the local ledger's totals
-- at fetch time; rows are only inserted.
CREATE TABLE yuandian_balance_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    key_fingerprint TEXT NOT NULL,
    point_balance INTEGER NOT NULL,
    count_balance INTEGER NOT NULL DEFAULT 0,
    local_credits_total INTEGER NOT NULL DEFAULT 0,
    local_api_calls_total INTEGER NOT NULL DEFAULT 0,
    fetched_at TEXT NOT NULL
);

CREATE INDEX idx_yuandian_balance_space_key_id
    ON yuandian_balance_snapshots(data_space_id, key_fingerprint, id DESC);
