-- The bid radar's store: public tender notices collected from the trading
-- sites, kept apart from the case data (no data space), and the radar's one
-- settings row. Notices get ignored and starred 0 when they are first stored.
CREATE TABLE bid_notices (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL,
    source_url TEXT NOT NULL,
    title TEXT NOT NULL,
    published_at TEXT NOT NULL,
    raw_hash TEXT NOT NULL,
    matched_keywords TEXT,
    project_no TEXT,
    purchaser_name TEXT,
    agency_name TEXT,
    region TEXT,
    category_code TEXT,
    category_raw TEXT,
    notice_type TEXT,
    budget_amount_cents INTEGER,
    bid_deadline TEXT,
    open_time TEXT,
    doc_get_deadline TEXT,
    contact_name TEXT,
    contact_phone TEXT,
    legal_service_tag TEXT,
    ignored INTEGER NOT NULL DEFAULT 0,
    starred INTEGER NOT NULL DEFAULT 0,
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL
);

-- One row at most (id 1), created on first read with the defaults; the list
-- columns hold compact JSON arrays of texts.
CREATE TABLE bid_radar_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL DEFAULT 0,
    regions TEXT NOT NULL DEFAULT '[]',
    exclude_keywords TEXT NOT NULL DEFAULT '[]',
    min_budget_cents INTEGER,
    last_run_at TEXT,
    last_run_result TEXT
);
