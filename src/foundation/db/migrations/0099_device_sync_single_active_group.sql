-- An installation owns at most one active device group; retired groups stay
-- as history.
CREATE UNIQUE INDEX idx_premium_device_groups_single_active
    ON premium_device_groups (lifecycle_state)
    WHERE lifecycle_state = 'active';
