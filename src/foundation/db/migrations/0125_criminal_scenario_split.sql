-- Criminal litigation cases work in a scenario of their own: rows that still
-- carry the general litigation scenario move to 'criminal'.
UPDATE case_files
SET scenario = 'criminal'
WHERE matter_kind = 'litigation'
  AND primary_classification = 'criminal'
  AND scenario = 'litigation';
