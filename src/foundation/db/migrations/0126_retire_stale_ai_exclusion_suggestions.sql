-- Suggested exclusions now take effect the moment they are written. AI
-- suggestions written while suggestions were still inert are removed once, so
-- that they do not start excluding materials unseen; active and revoked rows
-- and the pre-link exclusions stay as they are.
DELETE FROM material_exclusions
WHERE source = 'ai_suggest'
  AND state = 'suggested';
