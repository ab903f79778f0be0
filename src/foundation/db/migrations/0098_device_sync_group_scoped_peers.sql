-- Device peers become group-scoped (primary key group_id, peer_id). The table
-- has child foreign keys, so it cannot be rebuilt inside a migration
-- transaction; the start-up repair rebuilds it on its own connection. This
-- version only records that step in the ledger.
SELECT 1;
