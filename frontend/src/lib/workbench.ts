// What the pages make of "workbench-event" and of the analysis summaries
// that `load_case_detail_v5` answers. Events may arrive twice, late, or
// out of order, and two reloads of the same case may answer in either
// order: nothing here lets an older view replace a newer one.

export interface AnalysisSummary {
  id: string;
  state: string;
  phase?: string | null;
  createdAt: string;
  jobRevision: number;
  taskRevision: number;
  completedUnits?: number;
  totalUnits?: number;
  processedSourceFiles?: number;
  totalSourceFiles?: number;
  failedSourceFiles?: number;
  stopState?: string;
  failureBatchActions?: string[];
  lastFailure?: { reasonCode?: string; message?: string } | null;
  currentSourcePreparation?: SourcePreparation | null;
  [key: string]: unknown;
}

// The file the job is preparing right now (while it observes its materials).
export interface SourcePreparation {
  fileName: string;
  backendLabel?: string | null;
  phase?: string | null;
  additionalCount?: number;
}

function instant(text: string): number {
  const t = Date.parse(text);
  return Number.isNaN(t) ? -Infinity : t;
}

// Whether `incoming` may replace `current`. A later job (by its creation,
// then its id) replaces an earlier one; within one job a lower revision is a
// stale answer and an equal one changes nothing; a case that has had a job
// never goes back to having none.
export function isNewerSummary(current: AnalysisSummary | null | undefined, incoming: AnalysisSummary | null | undefined): boolean {
  if (!incoming) return !current;
  if (!current) return true;
  if (incoming.id !== current.id) {
    const a = instant(incoming.createdAt);
    const b = instant(current.createdAt);
    return a !== b ? a > b : incoming.id > current.id;
  }
  if (incoming.jobRevision !== current.jobRevision) return incoming.jobRevision > current.jobRevision;
  return incoming.taskRevision > current.taskRevision;
}

// The summary to show after a read. A read of the same job at the same
// revisions still replaces the shown one: the counts and the file being
// prepared move on without the revisions changing, and the reads of one page
// come one after another.
export function mergeSummary(current: AnalysisSummary | null, incoming: AnalysisSummary | null): AnalysisSummary | null {
  if (isNewerSummary(current, incoming)) return incoming;
  if (current && incoming && incoming.id === current.id && incoming.jobRevision === current.jobRevision &&
      incoming.taskRevision === current.taskRevision) return incoming;
  return current;
}

// --- events -------------------------------------------------------------------

export interface WorkbenchEvent {
  kind?: unknown;
  [key: string]: unknown;
}

const TERMINAL_TASK_STATES = new Set(['completed', 'failed', 'cancelled', 'partial']);

export interface WorkbenchState {
  // Cases whose data changed since the page last read them.
  staleCases: Set<string>;
  // The last known state of each task.
  tasks: Map<string, string>;
  // The newest epoch seen of each run; older epochs' events are stale.
  runEpochs: Map<string, number>;
  // Event ids already taken, so a repeated delivery does nothing.
  seenEventIds: Set<string>;
  // Whether something a task list shows may have changed.
  tasksChanged: boolean;
}

export function emptyWorkbenchState(): WorkbenchState {
  return { staleCases: new Set(), tasks: new Map(), runEpochs: new Map(), seenEventIds: new Set(), tasksChanged: false };
}

const MAX_SEEN_IDS = 5000;

function text(v: unknown): string | null {
  return typeof v === 'string' && v !== '' ? v : null;
}

// Applies one event; answers whether it changed anything. The state is
// changed in place (the pages keep one per page).
export function applyWorkbenchEvent(state: WorkbenchState, raw: unknown): boolean {
  if (!raw || typeof raw !== 'object') return false;
  const event = raw as WorkbenchEvent;
  const kind = text(event.kind);
  if (!kind) return false;

  const runId = text(event.runId);
  const epoch = typeof event.runEpoch === 'number' ? event.runEpoch : null;
  if (runId && epoch !== null) {
    const known = state.runEpochs.get(runId);
    if (known !== undefined && epoch < known) return false;
    state.runEpochs.set(runId, epoch);
  }
  const activity = event.activity as { eventId?: unknown } | undefined;
  const eventId = text(event.eventId) ?? (activity ? text(activity.eventId) : null);
  if (eventId) {
    const key = `${kind}|${eventId}|${JSON.stringify((activity as { status?: unknown } | undefined)?.status ?? null)}`;
    if (state.seenEventIds.has(key)) return false;
    if (state.seenEventIds.size >= MAX_SEEN_IDS) state.seenEventIds.clear();
    state.seenEventIds.add(key);
  }

  switch (kind) {
    case 'case-data-changed': {
      const caseId = text(event.caseFileId);
      if (!caseId) return false;
      const had = state.staleCases.has(caseId);
      state.staleCases.add(caseId);
      state.tasksChanged = true;
      return !had;
    }
    case 'task-state': {
      const taskId = text(event.taskId);
      const taskState = text(event.state);
      if (!taskId || !taskState) return false;
      const previous = state.tasks.get(taskId);
      if (previous === taskState) return false;
      // A task that has ended does not start again: a "running" that
      // arrives after its "completed" is an old notice.
      if (previous && TERMINAL_TASK_STATES.has(previous) && !TERMINAL_TASK_STATES.has(taskState)) return false;
      state.tasks.set(taskId, taskState);
      state.tasksChanged = true;
      return true;
    }
    default:
      return runId !== null || eventId !== null;
  }
}

// --- reloads ------------------------------------------------------------------

// Reloads one thing in answer to events: at most one load at a time, and
// events that arrive during a load cause exactly one more load after it.
// A load that fails leaves the last good value and reports the error.
export class CoalescingReloader<T> {
  private running = false;
  private again = false;
  private closed = false;

  constructor(
    private readonly load: () => Promise<T>,
    private readonly onValue: (value: T) => void,
    private readonly onError: (err: unknown) => void = () => {},
  ) {}

  request(): Promise<void> {
    if (this.closed) return Promise.resolve();
    if (this.running) {
      this.again = true;
      return Promise.resolve();
    }
    return this.run();
  }

  close(): void {
    this.closed = true;
  }

  private async run(): Promise<void> {
    this.running = true;
    try {
      do {
        this.again = false;
        try {
          const value = await this.load();
          if (!this.closed) this.onValue(value);
        } catch (err) {
          if (!this.closed) this.onError(err);
        }
      } while (this.again && !this.closed);
    } finally {
      this.running = false;
    }
  }
}
