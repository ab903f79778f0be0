-- A case folder whose name is not valid UTF-8 cannot be found again from the
-- text form of its path, in which such bytes are replaced for display. The
-- exact bytes of the canonical path are kept beside it for those folders
-- (NULL when the text form is the path itself); walks and look-ups of the
-- folder use them.
ALTER TABLE material_roots ADD COLUMN canonical_path_native BLOB;
