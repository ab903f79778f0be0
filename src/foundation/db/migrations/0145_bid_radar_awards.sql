-- Award and result notices, one row per notice and lot. A row is linked to
-- its tender notice later, when one can be matched; nothing refers to these
-- rows by foreign key, so a clean-up of the radar never touches case data.
CREATE TABLE bid_awards (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL,
    source_url TEXT NOT NULL,
    title TEXT NOT NULL,
    package_no TEXT NOT NULL,
    project_no TEXT,
    purchaser_name TEXT,
    region TEXT,
    platform_name TEXT,
    winner_name TEXT,
    winner_credit_code TEXT,
    award_amount_cents INTEGER,
    award_date TEXT,
    notice_id TEXT,
    raw_summary TEXT,
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    details_checked_at TEXT
);
