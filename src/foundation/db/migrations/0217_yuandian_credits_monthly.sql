-- Month-by-month use of Yuandian credits, one row per local calendar month
-- ("YYYY-MM"), counted up by the credits guard after each successful legal-data
-- call and read by it against the monthly limit.
CREATE TABLE yuandian_credits_monthly (
    year_month TEXT PRIMARY KEY NOT NULL,
    credits_used INTEGER NOT NULL DEFAULT 0 CHECK (credits_used >= 0),
    api_calls INTEGER NOT NULL DEFAULT 0 CHECK (api_calls >= 0),
    kb_hits INTEGER NOT NULL DEFAULT 0 CHECK (kb_hits >= 0),
    updated_at TEXT NOT NULL
);
