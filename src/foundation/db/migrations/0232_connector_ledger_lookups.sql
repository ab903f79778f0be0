-- The connector ledger reads an invocation's audit events and credit records
-- by the invocation, and the open calls of a connector by their state: the
-- credit reservation looks for the call it belongs to among the connector's
-- authorized calls and sums the credits its open calls still hold. Without
-- these every call read the whole audit trail and every credit record.

CREATE INDEX idx_connector_audit_events_invocation ON connector_audit_events(connector_invocation_id, event_type);
CREATE INDEX idx_connector_cost_records_invocation ON connector_cost_records(connector_invocation_id);
CREATE INDEX idx_connector_invocations_open ON connector_invocations(connector_id, state);
