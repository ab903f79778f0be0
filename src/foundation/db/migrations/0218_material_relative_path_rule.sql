-- A material's relative path follows one rule wherever it is stored: it is
-- refused when empty, absolute, holding a NUL byte, or with an empty, "." or
-- ".." segment; every other byte, "\" and a letter before ":" among them, is
-- an ordinary name character. The column checks of these tables already
-- refuse the empty, absolute and ".." forms; these guards add the rest.

CREATE TRIGGER material_observations_relative_path_rule
BEFORE INSERT ON material_observations
WHEN instr(NEW.relative_path, char(0)) > 0
  OR NEW.relative_path = '.' OR NEW.relative_path LIKE './%' OR NEW.relative_path LIKE '%/./%'
  OR NEW.relative_path LIKE '%/.' OR NEW.relative_path LIKE '%//%' OR NEW.relative_path LIKE '%/'
BEGIN
    SELECT RAISE(ABORT, 'material relative path has an empty or "." segment or a NUL byte');
END;

CREATE TRIGGER prelink_material_observations_relative_path_rule
BEFORE INSERT ON prelink_material_observations
WHEN instr(NEW.relative_path, char(0)) > 0
  OR NEW.relative_path = '.' OR NEW.relative_path LIKE './%' OR NEW.relative_path LIKE '%/./%'
  OR NEW.relative_path LIKE '%/.' OR NEW.relative_path LIKE '%//%' OR NEW.relative_path LIKE '%/'
BEGIN
    SELECT RAISE(ABORT, 'material relative path has an empty or "." segment or a NUL byte');
END;

CREATE TRIGGER source_view_source_bindings_relative_path_rule
BEFORE INSERT ON source_view_source_bindings
WHEN instr(NEW.relative_path, char(0)) > 0
  OR NEW.relative_path = '.' OR NEW.relative_path LIKE './%' OR NEW.relative_path LIKE '%/./%'
  OR NEW.relative_path LIKE '%/.' OR NEW.relative_path LIKE '%//%' OR NEW.relative_path LIKE '%/'
BEGIN
    SELECT RAISE(ABORT, 'material relative path has an empty or "." segment or a NUL byte');
END;

CREATE TRIGGER material_processing_fences_relative_path_rule
BEFORE INSERT ON material_processing_fences
WHEN instr(NEW.relative_path, char(0)) > 0
  OR NEW.relative_path = '.' OR NEW.relative_path LIKE './%' OR NEW.relative_path LIKE '%/./%'
  OR NEW.relative_path LIKE '%/.' OR NEW.relative_path LIKE '%//%' OR NEW.relative_path LIKE '%/'
BEGIN
    SELECT RAISE(ABORT, 'material relative path has an empty or "." segment or a NUL byte');
END;
