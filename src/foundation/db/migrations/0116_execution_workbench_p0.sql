-- The enforcement baseline (titles, monetary and non-monetary obligations and
-- their parties) and the confirmed repayment ledger with evidence and
-- allocations.

-- Fail closed: an amount that is not stored as an integer must never be
-- carried forward or rounded. The scratch table takes only 1, so inserting 0
-- aborts this migration and rolls it back.
CREATE TABLE execution_workbench_p0_amount_type_check (
    marker INTEGER NOT NULL CHECK (marker = 1)
);

INSERT INTO execution_workbench_p0_amount_type_check (marker)
SELECT 0
WHERE EXISTS (SELECT 1 FROM enforcement_obligations WHERE typeof(original_minor) <> 'integer')
   OR EXISTS (SELECT 1 FROM execution_repayments WHERE typeof(amount_minor) <> 'integer');

DROP TABLE execution_workbench_p0_amount_type_check;

-- One confirmed legal instrument of an enforcement procedure, tied to one
-- verified source view of a case document. A missing effective date never
-- makes an effective title not effective.
CREATE TABLE enforcement_titles (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    instrument_kind TEXT NOT NULL CHECK (instrument_kind IN (
        'judgment', 'ruling', 'mediation', 'payment_order', 'arbitral_award',
        'notarized_debt_instrument', 'other')),
    display_name TEXT NOT NULL CHECK (length(trim(display_name)) > 0),
    instrument_number TEXT,
    effective_state TEXT NOT NULL CHECK (effective_state IN ('unknown', 'effective', 'not_effective')),
    effective_on TEXT CHECK (effective_on IS NULL
        OR (length(effective_on) = 10 AND substr(effective_on, 5, 1) = '-' AND substr(effective_on, 8, 1) = '-')),
    document_link_id TEXT NOT NULL,
    source_view_id TEXT NOT NULL,
    source_view_revision INTEGER NOT NULL CHECK (source_view_revision >= 0),
    review_state TEXT NOT NULL CHECK (review_state IN ('confirmed', 'voided')),
    confirmed_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    voided_at TEXT,
    voided_by_principal_id TEXT REFERENCES execution_principals(id),
    UNIQUE (id, data_space_id, case_file_id),
    CHECK (effective_on IS NULL OR effective_state = 'effective'),
    CHECK ((review_state = 'confirmed' AND voided_at IS NULL AND voided_by_principal_id IS NULL)
        OR (review_state = 'voided' AND voided_at IS NOT NULL AND voided_by_principal_id IS NOT NULL)),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id),
    FOREIGN KEY (document_link_id, data_space_id, case_file_id) REFERENCES document_links(id, data_space_id, case_file_id),
    FOREIGN KEY (source_view_id, data_space_id) REFERENCES source_views(id, data_space_id)
);

CREATE INDEX idx_enforcement_titles_case
    ON enforcement_titles (data_space_id, case_file_id, procedure_id, review_state, created_at);

CREATE INDEX idx_enforcement_titles_source
    ON enforcement_titles (data_space_id, document_link_id, source_view_id, source_view_revision);

CREATE TRIGGER enforcement_titles_source_guard
BEFORE INSERT ON enforcement_titles
WHEN NOT EXISTS (
    SELECT 1
    FROM source_views sv
    JOIN document_links dl ON dl.id = sv.document_link_id AND dl.data_space_id = sv.data_space_id
    WHERE sv.id = NEW.source_view_id
      AND sv.data_space_id = NEW.data_space_id
      AND sv.document_link_id = NEW.document_link_id
      AND sv.revision = NEW.source_view_revision
      AND sv.state = 'active'
      AND sv.quality_state = 'verified'
      AND dl.case_file_id = NEW.case_file_id
      AND dl.unlinked_at IS NULL
)
BEGIN
    SELECT RAISE(ABORT, 'enforcement title source is not an active verified same-case view');
END;

-- A title is never inserted voided.
CREATE TRIGGER enforcement_titles_principal_space_guard
BEFORE INSERT ON enforcement_titles
WHEN NEW.review_state IS NOT 'confirmed'
  OR NOT EXISTS (
    SELECT 1 FROM execution_principals p
    WHERE p.id = NEW.confirmed_by_principal_id
      AND p.data_space_id = NEW.data_space_id)
BEGIN
    SELECT RAISE(ABORT, 'enforcement title principal crosses data space');
END;

CREATE TRIGGER enforcement_titles_identity_no_update
BEFORE UPDATE ON enforcement_titles
WHEN NEW.id IS NOT OLD.id
  OR NEW.data_space_id IS NOT OLD.data_space_id
  OR NEW.case_file_id IS NOT OLD.case_file_id
  OR NEW.procedure_id IS NOT OLD.procedure_id
  OR NEW.instrument_kind IS NOT OLD.instrument_kind
  OR NEW.display_name IS NOT OLD.display_name
  OR NEW.instrument_number IS NOT OLD.instrument_number
  OR NEW.effective_state IS NOT OLD.effective_state
  OR NEW.effective_on IS NOT OLD.effective_on
  OR NEW.document_link_id IS NOT OLD.document_link_id
  OR NEW.source_view_id IS NOT OLD.source_view_id
  OR NEW.source_view_revision IS NOT OLD.source_view_revision
  OR NEW.confirmed_by_principal_id IS NOT OLD.confirmed_by_principal_id
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
    SELECT RAISE(ABORT, 'enforcement title identity and provenance are immutable');
END;

CREATE TRIGGER enforcement_titles_revision_guard
BEFORE UPDATE ON enforcement_titles
WHEN NEW.revision IS NOT OLD.revision + 1 OR NEW.updated_at IS OLD.updated_at
BEGIN
    SELECT RAISE(ABORT, 'enforcement title update requires one revision step');
END;

CREATE TRIGGER enforcement_titles_review_transition_guard
BEFORE UPDATE OF review_state ON enforcement_titles
WHEN NEW.review_state IS NOT OLD.review_state
  AND NOT (OLD.review_state = 'confirmed' AND NEW.review_state = 'voided')
BEGIN
    SELECT RAISE(ABORT, 'invalid enforcement title review transition');
END;

CREATE TRIGGER enforcement_titles_void_metadata_immutable
BEFORE UPDATE OF voided_at, voided_by_principal_id ON enforcement_titles
WHEN OLD.review_state = 'voided'
  AND (NEW.voided_at IS NOT OLD.voided_at OR NEW.voided_by_principal_id IS NOT OLD.voided_by_principal_id)
BEGIN
    SELECT RAISE(ABORT, 'enforcement title void metadata is immutable');
END;

CREATE TRIGGER enforcement_titles_void_principal_space_guard
BEFORE UPDATE OF review_state, voided_at, voided_by_principal_id ON enforcement_titles
WHEN NEW.review_state = 'voided'
  AND (NEW.voided_at IS NULL
    OR NEW.voided_by_principal_id IS NULL
    OR NOT EXISTS (
        SELECT 1 FROM execution_principals p
        WHERE p.id = NEW.voided_by_principal_id
          AND p.data_space_id = NEW.data_space_id))
BEGIN
    SELECT RAISE(ABORT, 'enforcement title void principal crosses data space');
END;

CREATE TRIGGER enforcement_titles_no_delete
BEFORE DELETE ON enforcement_titles
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'enforcement titles are immutable outside governed purge');
END;

-- Monetary obligations gain their baseline: procedure, title, label, terms
-- and a review state. Rows kept from the earlier data generation are
-- 'legacy_unreviewed' and get updated_at from created_at.
ALTER TABLE enforcement_obligations ADD COLUMN procedure_id TEXT REFERENCES procedures(id);
ALTER TABLE enforcement_obligations ADD COLUMN title_id TEXT REFERENCES enforcement_titles(id);
ALTER TABLE enforcement_obligations ADD COLUMN obligation_label TEXT;
ALTER TABLE enforcement_obligations ADD COLUMN performance_due_on TEXT
    CHECK (performance_due_on IS NULL OR (length(performance_due_on) = 10
        AND substr(performance_due_on, 5, 1) = '-' AND substr(performance_due_on, 8, 1) = '-'));
ALTER TABLE enforcement_obligations ADD COLUMN interest_terms_json TEXT
    CHECK (interest_terms_json IS NULL
        OR (json_valid(interest_terms_json) AND json_type(interest_terms_json) = 'object'));
ALTER TABLE enforcement_obligations ADD COLUMN fee_terms_json TEXT
    CHECK (fee_terms_json IS NULL OR (json_valid(fee_terms_json) AND json_type(fee_terms_json) = 'object'));
ALTER TABLE enforcement_obligations ADD COLUMN review_state TEXT NOT NULL DEFAULT 'legacy_unreviewed'
    CHECK (review_state IN ('legacy_unreviewed', 'confirmed', 'voided'));
ALTER TABLE enforcement_obligations ADD COLUMN confirmed_by_principal_id TEXT REFERENCES execution_principals(id);
ALTER TABLE enforcement_obligations ADD COLUMN revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1);
ALTER TABLE enforcement_obligations ADD COLUMN updated_at TEXT;
ALTER TABLE enforcement_obligations ADD COLUMN voided_at TEXT;
ALTER TABLE enforcement_obligations ADD COLUMN voided_by_principal_id TEXT REFERENCES execution_principals(id);

UPDATE enforcement_obligations SET updated_at = created_at WHERE updated_at IS NULL;

CREATE INDEX idx_enforcement_obligations_baseline
    ON enforcement_obligations (data_space_id, case_file_id, procedure_id, review_state, created_at);

CREATE TRIGGER enforcement_obligations_confirmed_scope_guard_insert
BEFORE INSERT ON enforcement_obligations
WHEN NEW.review_state = 'confirmed'
  AND NOT (
    NEW.procedure_id IS NOT NULL
    AND NEW.title_id IS NOT NULL
    AND COALESCE(length(trim(NEW.obligation_label)), 0) > 0
    AND EXISTS (
        SELECT 1 FROM execution_principals p
        WHERE p.id = NEW.confirmed_by_principal_id
          AND p.data_space_id = NEW.data_space_id)
    AND EXISTS (
        SELECT 1 FROM enforcement_titles t
        WHERE t.id = NEW.title_id
          AND t.data_space_id = NEW.data_space_id
          AND t.case_file_id = NEW.case_file_id
          AND t.procedure_id = NEW.procedure_id
          AND t.review_state = 'confirmed'))
BEGIN
    SELECT RAISE(ABORT, 'confirmed enforcement obligation lacks same-case title or principal');
END;

CREATE TRIGGER enforcement_obligations_confirmed_scope_guard_update
BEFORE UPDATE OF procedure_id, title_id, obligation_label, review_state, confirmed_by_principal_id
ON enforcement_obligations
WHEN NEW.review_state = 'confirmed'
  AND NOT (
    NEW.procedure_id IS NOT NULL
    AND NEW.title_id IS NOT NULL
    AND COALESCE(length(trim(NEW.obligation_label)), 0) > 0
    AND EXISTS (
        SELECT 1 FROM execution_principals p
        WHERE p.id = NEW.confirmed_by_principal_id
          AND p.data_space_id = NEW.data_space_id)
    AND EXISTS (
        SELECT 1 FROM enforcement_titles t
        WHERE t.id = NEW.title_id
          AND t.data_space_id = NEW.data_space_id
          AND t.case_file_id = NEW.case_file_id
          AND t.procedure_id = NEW.procedure_id
          AND t.review_state = 'confirmed'))
BEGIN
    SELECT RAISE(ABORT, 'confirmed enforcement obligation lacks same-case title or principal');
END;

CREATE TRIGGER enforcement_obligations_insert_state_guard
BEFORE INSERT ON enforcement_obligations
WHEN NEW.review_state IS NOT 'confirmed'
  OR NEW.voided_at IS NOT NULL
  OR NEW.voided_by_principal_id IS NOT NULL
BEGIN
    SELECT RAISE(ABORT, 'new enforcement obligation must start confirmed without void metadata');
END;

CREATE TRIGGER enforcement_obligations_amount_type_guard
BEFORE INSERT ON enforcement_obligations
WHEN typeof(NEW.original_minor) <> 'integer'
BEGIN
    SELECT RAISE(ABORT, 'enforcement obligation amount must use integer minor units');
END;

-- The baseline references change only in the one step from
-- 'legacy_unreviewed' to 'confirmed'.
CREATE TRIGGER enforcement_obligations_identity_no_update
BEFORE UPDATE ON enforcement_obligations
WHEN NEW.id IS NOT OLD.id
  OR NEW.data_space_id IS NOT OLD.data_space_id
  OR NEW.case_file_id IS NOT OLD.case_file_id
  OR NEW.original_minor IS NOT OLD.original_minor
  OR NEW.currency IS NOT OLD.currency
  OR NEW.source_revision IS NOT OLD.source_revision
  OR NEW.created_at IS NOT OLD.created_at
  OR ((NEW.procedure_id IS NOT OLD.procedure_id
        OR NEW.title_id IS NOT OLD.title_id
        OR NEW.obligation_label IS NOT OLD.obligation_label
        OR NEW.performance_due_on IS NOT OLD.performance_due_on
        OR NEW.interest_terms_json IS NOT OLD.interest_terms_json
        OR NEW.fee_terms_json IS NOT OLD.fee_terms_json
        OR NEW.confirmed_by_principal_id IS NOT OLD.confirmed_by_principal_id)
      AND NOT (OLD.review_state = 'legacy_unreviewed' AND NEW.review_state = 'confirmed'))
BEGIN
    SELECT RAISE(ABORT, 'enforcement obligation identity and provenance are immutable');
END;

CREATE TRIGGER enforcement_obligations_revision_guard
BEFORE UPDATE ON enforcement_obligations
WHEN NEW.revision IS NOT OLD.revision + 1 OR NEW.updated_at IS OLD.updated_at
BEGIN
    SELECT RAISE(ABORT, 'enforcement obligation update requires one revision step');
END;

CREATE TRIGGER enforcement_obligations_review_state_guard
BEFORE UPDATE ON enforcement_obligations
WHEN (NEW.review_state IS NOT 'voided'
        AND (NEW.voided_at IS NOT NULL OR NEW.voided_by_principal_id IS NOT NULL))
  OR (NEW.review_state = 'voided'
        AND (NEW.voided_at IS NULL
          OR NEW.voided_by_principal_id IS NULL
          OR NOT EXISTS (
                SELECT 1 FROM execution_principals p
                WHERE p.id = NEW.voided_by_principal_id
                  AND p.data_space_id = NEW.data_space_id)))
BEGIN
    SELECT RAISE(ABORT, 'enforcement obligation review state is inconsistent');
END;

CREATE TRIGGER enforcement_obligations_review_transition_guard
BEFORE UPDATE OF review_state ON enforcement_obligations
WHEN NEW.review_state IS NOT OLD.review_state
  AND NOT ((OLD.review_state = 'legacy_unreviewed' AND NEW.review_state = 'confirmed')
        OR (OLD.review_state = 'confirmed' AND NEW.review_state = 'voided'))
BEGIN
    SELECT RAISE(ABORT, 'invalid enforcement obligation review transition');
END;

CREATE TRIGGER enforcement_obligations_void_metadata_immutable
BEFORE UPDATE OF voided_at, voided_by_principal_id ON enforcement_obligations
WHEN OLD.review_state = 'voided'
  AND (NEW.voided_at IS NOT OLD.voided_at OR NEW.voided_by_principal_id IS NOT OLD.voided_by_principal_id)
BEGIN
    SELECT RAISE(ABORT, 'enforcement obligation void metadata is immutable');
END;

CREATE TRIGGER enforcement_obligations_no_delete
BEFORE DELETE ON enforcement_obligations
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'enforcement obligations are immutable outside governed purge');
END;

-- A non-monetary obligation (deliver, act, refrain) under a confirmed title.
CREATE TABLE enforcement_non_monetary_obligations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    procedure_id TEXT NOT NULL,
    title_id TEXT NOT NULL,
    obligation_kind TEXT NOT NULL CHECK (obligation_kind IN ('deliver_property', 'perform_act', 'refrain', 'other')),
    obligation_label TEXT NOT NULL CHECK (length(trim(obligation_label)) > 0),
    obligation_details TEXT NOT NULL CHECK (length(trim(obligation_details)) > 0),
    performance_due_on TEXT CHECK (performance_due_on IS NULL OR (length(performance_due_on) = 10
        AND substr(performance_due_on, 5, 1) = '-' AND substr(performance_due_on, 8, 1) = '-')),
    review_state TEXT NOT NULL CHECK (review_state IN ('confirmed', 'voided')),
    confirmed_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    voided_at TEXT,
    voided_by_principal_id TEXT REFERENCES execution_principals(id),
    UNIQUE (id, data_space_id, case_file_id),
    CHECK ((review_state = 'confirmed' AND voided_at IS NULL AND voided_by_principal_id IS NULL)
        OR (review_state = 'voided' AND voided_at IS NOT NULL AND voided_by_principal_id IS NOT NULL)),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (procedure_id, data_space_id, case_file_id) REFERENCES procedures(id, data_space_id, case_file_id),
    FOREIGN KEY (title_id, data_space_id, case_file_id) REFERENCES enforcement_titles(id, data_space_id, case_file_id)
);

CREATE INDEX idx_enforcement_non_monetary_case
    ON enforcement_non_monetary_obligations (data_space_id, case_file_id, procedure_id, review_state, created_at);

CREATE TRIGGER enforcement_non_monetary_obligations_scope_guard
BEFORE INSERT ON enforcement_non_monetary_obligations
WHEN NEW.review_state IS NOT 'confirmed'
  OR NOT EXISTS (
    SELECT 1 FROM enforcement_titles t
    WHERE t.id = NEW.title_id
      AND t.data_space_id = NEW.data_space_id
      AND t.case_file_id = NEW.case_file_id
      AND t.procedure_id = NEW.procedure_id
      AND t.review_state = 'confirmed')
  OR NOT EXISTS (
    SELECT 1 FROM execution_principals p
    WHERE p.id = NEW.confirmed_by_principal_id
      AND p.data_space_id = NEW.data_space_id)
BEGIN
    SELECT RAISE(ABORT, 'non-monetary obligation crosses baseline scope');
END;

CREATE TRIGGER enforcement_non_monetary_obligations_identity_no_update
BEFORE UPDATE ON enforcement_non_monetary_obligations
WHEN NEW.id IS NOT OLD.id
  OR NEW.data_space_id IS NOT OLD.data_space_id
  OR NEW.case_file_id IS NOT OLD.case_file_id
  OR NEW.procedure_id IS NOT OLD.procedure_id
  OR NEW.title_id IS NOT OLD.title_id
  OR NEW.obligation_kind IS NOT OLD.obligation_kind
  OR NEW.obligation_label IS NOT OLD.obligation_label
  OR NEW.obligation_details IS NOT OLD.obligation_details
  OR NEW.performance_due_on IS NOT OLD.performance_due_on
  OR NEW.confirmed_by_principal_id IS NOT OLD.confirmed_by_principal_id
  OR NEW.created_at IS NOT OLD.created_at
BEGIN
    SELECT RAISE(ABORT, 'non-monetary obligation identity is immutable');
END;

CREATE TRIGGER enforcement_non_monetary_obligations_revision_guard
BEFORE UPDATE ON enforcement_non_monetary_obligations
WHEN NEW.revision IS NOT OLD.revision + 1 OR NEW.updated_at IS OLD.updated_at
BEGIN
    SELECT RAISE(ABORT, 'non-monetary obligation update requires one revision step');
END;

CREATE TRIGGER enforcement_non_monetary_obligations_review_transition_guard
BEFORE UPDATE OF review_state ON enforcement_non_monetary_obligations
WHEN NEW.review_state IS NOT OLD.review_state
  AND NOT (OLD.review_state = 'confirmed' AND NEW.review_state = 'voided')
BEGIN
    SELECT RAISE(ABORT, 'invalid non-monetary obligation review transition');
END;

CREATE TRIGGER enforcement_non_monetary_obligations_void_metadata_immutable
BEFORE UPDATE OF voided_at, voided_by_principal_id ON enforcement_non_monetary_obligations
WHEN OLD.review_state = 'voided'
  AND (NEW.voided_at IS NOT OLD.voided_at OR NEW.voided_by_principal_id IS NOT OLD.voided_by_principal_id)
BEGIN
    SELECT RAISE(ABORT, 'non-monetary obligation void metadata is immutable');
END;

CREATE TRIGGER enforcement_non_monetary_obligations_void_principal_space_guard
BEFORE UPDATE OF review_state, voided_at, voided_by_principal_id ON enforcement_non_monetary_obligations
WHEN NEW.review_state = 'voided'
  AND (NEW.voided_at IS NULL
    OR NEW.voided_by_principal_id IS NULL
    OR NOT EXISTS (
        SELECT 1 FROM execution_principals p
        WHERE p.id = NEW.voided_by_principal_id
          AND p.data_space_id = NEW.data_space_id))
BEGIN
    SELECT RAISE(ABORT, 'non-monetary obligation void principal crosses data space');
END;

CREATE TRIGGER enforcement_non_monetary_obligations_no_delete
BEFORE DELETE ON enforcement_non_monetary_obligations
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'non-monetary obligations are immutable outside governed purge');
END;

-- A creditor or debtor of one obligation, monetary or not; append-only.
CREATE TABLE enforcement_obligation_parties (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    obligation_kind TEXT NOT NULL CHECK (obligation_kind IN ('monetary', 'non_monetary')),
    obligation_id TEXT NOT NULL,
    party_entity_id TEXT NOT NULL,
    party_role TEXT NOT NULL CHECK (party_role IN ('creditor', 'debtor')),
    liability_kind TEXT NOT NULL CHECK (liability_kind IN ('individual', 'joint', 'several', 'share', 'other')),
    share_text TEXT,
    created_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    UNIQUE (data_space_id, case_file_id, obligation_kind, obligation_id, party_entity_id, party_role),
    FOREIGN KEY (case_file_id, data_space_id) REFERENCES case_files(id, data_space_id),
    FOREIGN KEY (party_entity_id, data_space_id, case_file_id) REFERENCES party_entities(id, data_space_id, case_file_id)
);

CREATE INDEX idx_enforcement_obligation_parties_obligation
    ON enforcement_obligation_parties (data_space_id, case_file_id, obligation_kind, obligation_id, party_role);

CREATE TRIGGER enforcement_obligation_parties_scope_guard
BEFORE INSERT ON enforcement_obligation_parties
WHEN NOT EXISTS (
    SELECT 1 FROM execution_principals p
    WHERE p.id = NEW.created_by_principal_id
      AND p.data_space_id = NEW.data_space_id)
  OR NOT (
    (NEW.obligation_kind = 'monetary' AND EXISTS (
        SELECT 1 FROM enforcement_obligations o
        WHERE o.id = NEW.obligation_id
          AND o.data_space_id = NEW.data_space_id
          AND o.case_file_id = NEW.case_file_id
          AND o.review_state = 'confirmed'))
    OR (NEW.obligation_kind = 'non_monetary' AND EXISTS (
        SELECT 1 FROM enforcement_non_monetary_obligations o
        WHERE o.id = NEW.obligation_id
          AND o.data_space_id = NEW.data_space_id
          AND o.case_file_id = NEW.case_file_id
          AND o.review_state = 'confirmed')))
BEGIN
    SELECT RAISE(ABORT, 'enforcement obligation party crosses confirmed obligation scope');
END;

CREATE TRIGGER enforcement_obligation_parties_no_update
BEFORE UPDATE ON enforcement_obligation_parties
BEGIN
    SELECT RAISE(ABORT, 'enforcement obligation parties are append-only');
END;

CREATE TRIGGER enforcement_obligation_parties_no_delete
BEFORE DELETE ON enforcement_obligation_parties
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'enforcement obligation parties are append-only outside governed purge');
END;

-- Repayments gain the confirmed ledger: procedure (or none, for a case-level
-- receipt), payer and payee, channel, performance kind and a confirmation
-- state. Rows from before this step are 'legacy_unreviewed' with the column
-- defaults.
ALTER TABLE execution_repayments ADD COLUMN procedure_id TEXT REFERENCES procedures(id);
ALTER TABLE execution_repayments ADD COLUMN payer_party_id TEXT REFERENCES party_entities(id);
ALTER TABLE execution_repayments ADD COLUMN payee_party_id TEXT REFERENCES party_entities(id);
ALTER TABLE execution_repayments ADD COLUMN channel TEXT NOT NULL DEFAULT 'unspecified'
    CHECK (channel IN ('court_disbursement', 'direct_payment', 'third_party_payment', 'other', 'unspecified'));
ALTER TABLE execution_repayments ADD COLUMN performance_kind TEXT NOT NULL DEFAULT 'other'
    CHECK (performance_kind IN ('enforcement_collection', 'settlement_performance', 'voluntary_performance', 'other'));
ALTER TABLE execution_repayments ADD COLUMN confirmation_state TEXT NOT NULL DEFAULT 'legacy_unreviewed'
    CHECK (confirmation_state IN ('legacy_unreviewed', 'confirmed', 'voided'));
ALTER TABLE execution_repayments ADD COLUMN confirmed_by_principal_id TEXT REFERENCES execution_principals(id);

CREATE INDEX idx_execution_repayments_procedure
    ON execution_repayments (data_space_id, case_file_id, procedure_id, deleted_at, paid_on, id);

CREATE TRIGGER execution_repayments_insert_confirmation_guard
BEFORE INSERT ON execution_repayments
WHEN NEW.confirmation_state IS NOT 'confirmed'
  OR NEW.deleted_at IS NOT NULL
  OR NEW.deleted_by_principal_id IS NOT NULL
BEGIN
    SELECT RAISE(ABORT, 'new execution repayment must start confirmed without deletion metadata');
END;

CREATE TRIGGER execution_repayments_amount_type_guard
BEFORE INSERT ON execution_repayments
WHEN typeof(NEW.amount_minor) <> 'integer'
BEGIN
    SELECT RAISE(ABORT, 'execution repayment amount must use integer minor units');
END;

-- A case-level receipt (no procedure) may be confirmed on insert, but then
-- names no payer or payee.
CREATE TRIGGER execution_repayments_baseline_scope_guard
BEFORE INSERT ON execution_repayments
WHEN (NEW.confirmation_state = 'confirmed' AND NEW.confirmed_by_principal_id IS NULL)
  OR (NEW.procedure_id IS NULL AND (NEW.payer_party_id IS NOT NULL OR NEW.payee_party_id IS NOT NULL))
  OR (NEW.procedure_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM procedures pr
        WHERE pr.id = NEW.procedure_id
          AND pr.data_space_id = NEW.data_space_id
          AND pr.case_file_id = NEW.case_file_id
          AND pr.domain = 'enforcement'))
  OR (NEW.payer_party_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM party_entities pe
        WHERE pe.id = NEW.payer_party_id
          AND pe.data_space_id = NEW.data_space_id
          AND pe.case_file_id = NEW.case_file_id))
  OR (NEW.payee_party_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM party_entities pe
        WHERE pe.id = NEW.payee_party_id
          AND pe.data_space_id = NEW.data_space_id
          AND pe.case_file_id = NEW.case_file_id))
  OR (NEW.confirmed_by_principal_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM execution_principals p
        WHERE p.id = NEW.confirmed_by_principal_id
          AND p.data_space_id = NEW.data_space_id))
BEGIN
    SELECT RAISE(ABORT, 'execution repayment baseline reference crosses case scope');
END;

-- Fires on the column list; only the review of a legacy row may name them.
CREATE TRIGGER execution_repayments_baseline_identity_no_update
BEFORE UPDATE OF procedure_id, payer_party_id, payee_party_id, channel, performance_kind,
                 confirmation_state, confirmed_by_principal_id
ON execution_repayments
WHEN NOT (OLD.confirmation_state = 'legacy_unreviewed' AND NEW.confirmation_state IS 'confirmed')
BEGIN
    SELECT RAISE(ABORT, 'execution repayment baseline fields are immutable');
END;

-- A legacy row is confirmed only together with an enforcement procedure.
CREATE TRIGGER execution_repayments_baseline_scope_guard_update
BEFORE UPDATE OF procedure_id, payer_party_id, payee_party_id, channel, performance_kind,
                 confirmation_state, confirmed_by_principal_id
ON execution_repayments
WHEN NEW.confirmation_state = 'confirmed'
  AND (NEW.procedure_id IS NULL
    OR NEW.confirmed_by_principal_id IS NULL
    OR NOT EXISTS (
        SELECT 1 FROM procedures pr
        WHERE pr.id = NEW.procedure_id
          AND pr.data_space_id = NEW.data_space_id
          AND pr.case_file_id = NEW.case_file_id
          AND pr.domain = 'enforcement')
    OR (NEW.payer_party_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM party_entities pe
        WHERE pe.id = NEW.payer_party_id
          AND pe.data_space_id = NEW.data_space_id
          AND pe.case_file_id = NEW.case_file_id))
    OR (NEW.payee_party_id IS NOT NULL AND NOT EXISTS (
        SELECT 1 FROM party_entities pe
        WHERE pe.id = NEW.payee_party_id
          AND pe.data_space_id = NEW.data_space_id
          AND pe.case_file_id = NEW.case_file_id))
    OR NOT EXISTS (
        SELECT 1 FROM execution_principals p
        WHERE p.id = NEW.confirmed_by_principal_id
          AND p.data_space_id = NEW.data_space_id))
BEGIN
    SELECT RAISE(ABORT, 'confirmed execution repayment lacks scoped baseline references');
END;

-- Verified source views that prove a repayment; append-only.
CREATE TABLE execution_repayment_evidence (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    repayment_id TEXT NOT NULL,
    document_link_id TEXT NOT NULL,
    source_view_id TEXT NOT NULL,
    source_view_revision INTEGER NOT NULL CHECK (source_view_revision >= 0),
    created_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    UNIQUE (repayment_id, source_view_id, source_view_revision),
    FOREIGN KEY (repayment_id, data_space_id, case_file_id)
        REFERENCES execution_repayments(id, data_space_id, case_file_id),
    FOREIGN KEY (document_link_id, data_space_id, case_file_id)
        REFERENCES document_links(id, data_space_id, case_file_id),
    FOREIGN KEY (source_view_id, data_space_id) REFERENCES source_views(id, data_space_id)
);

CREATE INDEX idx_execution_repayment_evidence_repayment
    ON execution_repayment_evidence (data_space_id, case_file_id, repayment_id);

CREATE TRIGGER execution_repayment_evidence_scope_guard
BEFORE INSERT ON execution_repayment_evidence
WHEN NOT (
    EXISTS (
        SELECT 1 FROM execution_repayments r
        WHERE r.id = NEW.repayment_id
          AND r.data_space_id = NEW.data_space_id
          AND r.case_file_id = NEW.case_file_id
          AND r.confirmation_state = 'confirmed'
          AND r.deleted_at IS NULL)
    AND EXISTS (
        SELECT 1
        FROM source_views sv
        JOIN document_links dl ON dl.id = sv.document_link_id AND dl.data_space_id = sv.data_space_id
        WHERE sv.id = NEW.source_view_id
          AND sv.data_space_id = NEW.data_space_id
          AND sv.document_link_id = NEW.document_link_id
          AND sv.revision = NEW.source_view_revision
          AND sv.state = 'active'
          AND sv.quality_state = 'verified'
          AND dl.case_file_id = NEW.case_file_id
          AND dl.unlinked_at IS NULL)
    AND EXISTS (
        SELECT 1 FROM execution_principals p
        WHERE p.id = NEW.created_by_principal_id
          AND p.data_space_id = NEW.data_space_id)
)
BEGIN
    SELECT RAISE(ABORT, 'execution repayment evidence crosses active same-case source scope');
END;

CREATE TRIGGER execution_repayment_evidence_no_update
BEFORE UPDATE ON execution_repayment_evidence
BEGIN
    SELECT RAISE(ABORT, 'execution repayment evidence is append-only');
END;

CREATE TRIGGER execution_repayment_evidence_no_delete
BEFORE DELETE ON execution_repayment_evidence
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'execution repayment evidence is append-only outside governed purge');
END;

-- How much of a repayment went to which obligation and bucket; append-only.
-- The allocations of a repayment never exceed its amount.
CREATE TABLE execution_repayment_allocations (
    id TEXT PRIMARY KEY,
    data_space_id TEXT NOT NULL REFERENCES data_spaces(id),
    case_file_id TEXT NOT NULL,
    repayment_id TEXT NOT NULL,
    obligation_id TEXT,
    bucket_kind TEXT NOT NULL CHECK (bucket_kind IN ('principal', 'interest', 'fee', 'other')),
    amount_minor INTEGER NOT NULL CHECK (typeof(amount_minor) = 'integer' AND amount_minor > 0),
    created_by_principal_id TEXT NOT NULL REFERENCES execution_principals(id),
    created_at TEXT NOT NULL,
    UNIQUE (id, data_space_id, case_file_id),
    CHECK (bucket_kind = 'other' OR obligation_id IS NOT NULL),
    FOREIGN KEY (repayment_id, data_space_id, case_file_id)
        REFERENCES execution_repayments(id, data_space_id, case_file_id),
    FOREIGN KEY (obligation_id, data_space_id, case_file_id)
        REFERENCES enforcement_obligations(id, data_space_id, case_file_id)
);

CREATE INDEX idx_execution_repayment_allocations_repayment
    ON execution_repayment_allocations (data_space_id, case_file_id, repayment_id, bucket_kind);

CREATE TRIGGER execution_repayment_allocations_scope_guard
BEFORE INSERT ON execution_repayment_allocations
WHEN NOT (
    EXISTS (
        SELECT 1 FROM execution_repayments r
        WHERE r.id = NEW.repayment_id
          AND r.data_space_id = NEW.data_space_id
          AND r.case_file_id = NEW.case_file_id
          AND r.confirmation_state = 'confirmed'
          AND r.deleted_at IS NULL)
    AND EXISTS (
        SELECT 1 FROM execution_principals p
        WHERE p.id = NEW.created_by_principal_id
          AND p.data_space_id = NEW.data_space_id)
    AND (NEW.obligation_id IS NULL OR EXISTS (
        SELECT 1 FROM enforcement_obligations o
        WHERE o.id = NEW.obligation_id
          AND o.data_space_id = NEW.data_space_id
          AND o.case_file_id = NEW.case_file_id
          AND o.review_state = 'confirmed'))
    AND NEW.amount_minor + COALESCE((
        SELECT sum(a.amount_minor) FROM execution_repayment_allocations a
        WHERE a.repayment_id = NEW.repayment_id
          AND a.data_space_id = NEW.data_space_id
          AND a.case_file_id = NEW.case_file_id), 0)
        <= COALESCE((
        SELECT r.amount_minor FROM execution_repayments r
        WHERE r.id = NEW.repayment_id
          AND r.data_space_id = NEW.data_space_id
          AND r.case_file_id = NEW.case_file_id), 0)
)
BEGIN
    SELECT RAISE(ABORT, 'execution repayment allocation crosses scope or exceeds repayment');
END;

CREATE TRIGGER execution_case_repayments_no_allocation
BEFORE INSERT ON execution_repayment_allocations
WHEN EXISTS (
    SELECT 1 FROM execution_repayments r
    WHERE r.id = NEW.repayment_id
      AND r.data_space_id = NEW.data_space_id
      AND r.procedure_id IS NULL)
BEGIN
    SELECT RAISE(ABORT, 'case-level repayment cannot be allocated');
END;

CREATE TRIGGER execution_repayment_allocations_no_update
BEFORE UPDATE ON execution_repayment_allocations
BEGIN
    SELECT RAISE(ABORT, 'execution repayment allocations are append-only');
END;

CREATE TRIGGER execution_repayment_allocations_no_delete
BEFORE DELETE ON execution_repayment_allocations
WHEN NOT EXISTS (
    SELECT 1 FROM case_purge_authorizations a
    WHERE a.data_space_id = OLD.data_space_id
      AND a.case_file_id = OLD.case_file_id
)
BEGIN
    SELECT RAISE(ABORT, 'execution repayment allocations are append-only outside governed purge');
END;
