-- Placing a material in a workspace folder checks that its document link was
-- observed under one of the workspace's material roots. No index started with
-- the link, so every check read every observation of the data space; placing
-- the sources of a large case read them all once per source.

CREATE INDEX idx_material_observations_document_link
    ON material_observations (document_link_id, data_space_id);
