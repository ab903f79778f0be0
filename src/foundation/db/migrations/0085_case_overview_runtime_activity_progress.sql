-- How far the reporter has read: materials read in depth so far and the size of
-- its catalog view; both stay NULL for activities that are not about reading.
ALTER TABLE case_overview_runtime_activity ADD COLUMN read_material_count INTEGER;
ALTER TABLE case_overview_runtime_activity ADD COLUMN total_material_count INTEGER;
