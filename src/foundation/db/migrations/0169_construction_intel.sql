-- The construction radar: its one settings row (absent until first saved;
-- the defaults below are the feature's defaults) and the opportunities it
-- collected. Only a structured summary and the link of each notice are kept,
-- never the notice text, and nothing refers to the case data. The list
-- columns hold compact JSON arrays of texts.
CREATE TABLE IF NOT EXISTS construction_intel_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL DEFAULT 0,
    regions TEXT NOT NULL DEFAULT '["江苏"]',
    cities TEXT NOT NULL DEFAULT '["南通"]',
    include_keywords TEXT NOT NULL DEFAULT '["施工总承包","工程总承包","EPC","房屋建筑","市政工程","城市更新","装饰装修","机电安装","钢结构","地基基础","改造工程"]',
    exclude_keywords TEXT NOT NULL DEFAULT '[]',
    min_budget_cents INTEGER,
    last_run_at TEXT,
    last_run_result TEXT
);

CREATE TABLE IF NOT EXISTS construction_opportunities (
    id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL,
    source_url TEXT NOT NULL,
    title TEXT NOT NULL,
    project_no TEXT,
    purchaser_name TEXT,
    agency_name TEXT,
    platform_name TEXT,
    region TEXT,
    notice_type TEXT,
    category_raw TEXT,
    budget_amount_cents INTEGER,
    bid_deadline TEXT,
    published_at TEXT NOT NULL,
    matched_keywords TEXT,
    opportunity_tag TEXT,
    score INTEGER NOT NULL DEFAULT 0,
    score_reasons TEXT NOT NULL DEFAULT '[]',
    raw_hash TEXT NOT NULL,
    ignored INTEGER NOT NULL DEFAULT 0,
    starred INTEGER NOT NULL DEFAULT 0,
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_construction_opportunities_deadline
    ON construction_opportunities(bid_deadline);
CREATE INDEX IF NOT EXISTS idx_construction_opportunities_published
    ON construction_opportunities(published_at);
CREATE INDEX IF NOT EXISTS idx_construction_opportunities_score
    ON construction_opportunities(score);
CREATE INDEX IF NOT EXISTS idx_construction_opportunities_starred
    ON construction_opportunities(starred);

-- A notice seen again under the same project number and link is the same
-- opportunity; notices without a project number are not merged.
CREATE UNIQUE INDEX IF NOT EXISTS idx_construction_opportunities_dedupe
    ON construction_opportunities(source_id, project_no, source_url)
    WHERE project_no IS NOT NULL AND project_no <> '';
