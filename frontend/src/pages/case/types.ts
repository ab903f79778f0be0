// The shapes the case page reads from its commands. Only the members the
// page uses are named; the back end may send more.

export interface MaterialItem {
  inventoryRef: string;
  documentLinkId: string | null;
  relativePath: string;
  fileName: string;
  accessState: string;
  observationState: string;
  observationReasonCode: string | null;
  legacyDeferred: boolean;
  qualityState: string;
  processingState: string;
  contentKey: string | null;
  hasDerivedText: boolean;
  displayName: string | null;
  summary: string | null;
  materialType: string | null;
  imageOnlyDocx?: boolean;
  visionTranscribed?: boolean;
  // What was read of a file too large to read whole ("文件过大（200 MB），只读取了前 N 字").
  readNote?: string | null;
}

export interface MaterialExclusion {
  id: string;
  targetKind: string;
  documentLinkId: string | null;
  relativePath: string | null;
  source: string;
  state: string;
  reasonCode: string;
  revision: number;
  createdAt: string;
}

export interface CoverageFailure {
  unitRef: string;
  analysisDimension: string;
  relativePath: string;
  reasonCode: string;
  // The failure's own reason, when its recorded text says more than its code.
  reasonText?: string | null;
}

export interface Coverage {
  snapshotState: string;
  failed: number;
  skipped: number;
  excluded: number;
  notApplicable: number;
  failures: CoverageFailure[];
  omissions: Array<CoverageFailure & { state: string; required: boolean }>;
  // What the round before the current one failed, by path.
  earlierFailures?: Array<{ relativePath: string; reasonCode: string }>;
}

export interface MaterialsBlock {
  materialRootConfirmed: boolean;
  inventory: {
    revisionId: string;
    scanGeneration: number;
    scanCompleteness: string;
    warningCodes: string[];
    // The folders the scan could not read, each with why it stays unread now.
    unreadableFolders?: Array<{ relativePath: string; reason: string }>;
  } | null;
  items: MaterialItem[];
  exclusions: MaterialExclusion[];
  coverage: Coverage;
  analysis: Record<string, unknown> | null;
}

export interface ValueOverride {
  fieldName: string;
  value: unknown;
  reportValue: unknown;
  valueSource: string;
  revision: number;
  differsFromReport: boolean;
}

export interface ProjectionRow {
  rowId: string;
  tableName: string;
  logicalKey: string;
  values: Record<string, unknown> | null;
  status: string;
  sourceReportVersion: number;
  valueOverrides: ValueOverride[];
}

export interface ReportProjection {
  projectionId: string;
  reportDocumentId?: string;
  reportVersion: number;
  status: string;
  staleWarning: string | null;
  rowCount: number;
  zeroReason: string | null;
  rows: ProjectionRow[];
}

export interface EvidenceAnchor {
  documentId: string;
  pageNumber: number | null;
  matchedFragment: string | null;
  sourceViewRevision: number;
  staleSource: boolean;
}

export interface FieldTarget {
  kind: 'scalar' | 'row_cell';
  fieldPath?: string;
  rowId?: string;
  column?: string;
}

export interface FieldProvenance {
  target: FieldTarget;
  origin: string;
  factId: string | null;
  anchors: EvidenceAnchor[];
  assertionStatus: string;
  userLocked: boolean;
  staleSource: boolean;
  sourceRevision: number;
}

export interface ProjectedField {
  value: unknown;
  state: string;
  provenance: FieldProvenance | null;
}

export interface CaseProjection {
  caseId: string;
  domainRevision: number;
  title: string;
  primaryClassification: string;
  scalarFields: Record<string, ProjectedField>;
  rowTables: Record<string, Array<{ rowId: string; cells: Record<string, ProjectedField> }>>;
}

export interface SourceDocument {
  documentId: string;
  sourceViewRevision: number;
  displayName: string;
}

export interface CaseOverview {
  projection: CaseProjection | null;
  sourceDocuments: Record<string, SourceDocument>;
}

// The field slots of the case detail: which fields the lawyer may review,
// and their labels.
export interface SchemaColumn {
  columnId: string;
  label: string;
}

export interface SchemaSlot {
  kind: 'scalar' | 'table';
  fieldId: string;
  label: string;
  editability: string;
  columns?: SchemaColumn[];
}

export interface CaseSchemaProjection {
  blocks: Array<{ blockId: string; label: string; fields: SchemaSlot[] }>;
}

// One report of the case's report chain, with its versions newest first.
export interface CaseReport {
  id: string;
  workspaceId?: string;
  sourceKind: string;
  title: string;
  reportType: string;
  currentVersion: number;
  freshness: string;
  updatedAt?: string;
  versions?: Array<{ versionId: string; version: number; createdAt: string; summary: string }>;
}

export interface CaseDetail {
  caseId: string;
  title: string;
  primaryClassification: string;
  projectProcedureStage: string | null;
  currentProcedure: Record<string, unknown> | null;
  overview: { reportProjection: ReportProjection | null; schemaProjection?: CaseSchemaProjection | null } & Record<string, unknown>;
  materials: MaterialsBlock;
  reports?: CaseReport[];
  lawyerStance?: { ourSide: string; client: string | null } | null;
}

export interface RescanOutcome {
  status: string;
  scanCompleteness: string;
  scanGeneration: number;
  addedCount: number;
  missingCount: number;
  modifiedCount: number;
  movedCount: number;
  pendingAddedCount: number;
  pendingModifiedCount: number;
  pendingMissingCount: number;
  legacyDeferredCount: number;
  warningCodes: string[];
}
