-- Chains the signed events of one member and device inside one project: the
-- device_seq of the previous signed event there, 0 for the first. Unsigned
-- events stay out of the chain (NULL).
ALTER TABLE premium_team_events ADD COLUMN prev_project_seq INTEGER CHECK (
    prev_project_seq IS NULL OR prev_project_seq >= 0
);
