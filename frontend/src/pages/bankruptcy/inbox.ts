// 材料收件: the shapes of the inbox commands' answers, the choice of files,
// and how a previewed file is shown.

export interface InboxSubmission {
  recordId: string;
  taskIds: string[];
  confirmedAt: string | null;
  reviewResult: string | null;
  label: string;
}

export interface InboxFile {
  id: string;
  name: string;
  size: number;
  source: string;
  received: boolean;
  previewHandle?: string;
  submission?: InboxSubmission;
}

export interface InboxCatalog {
  projects: { id: string; name: string }[];
  remoteProjectId?: string;
  files: InboxFile[];
  warnings: string[];
}

export interface InboxPreview {
  confirmationId: string;
  files: InboxFile[];
  relativeDirectory: string;
  expiresInSeconds: number;
}

export interface InboxConfirmFile {
  id: string;
  name: string;
  status: 'downloaded' | 'failed';
  relativePath: string | null;
  size: number | null;
  sha256: string | null;
  error: string | null;
}

export interface InboxConfirmResult {
  relativeDirectory: string;
  directoryPath: string;
  files: InboxConfirmFile[];
  needsScan: boolean;
  receiptPath: string | null;
  message: string;
  registered: boolean;
  registerError?: string;
  folders: string[];
}

// A file the viewer can show: its name, its size and the handle its bytes
// are read by.
export interface ViewableFile {
  name: string;
  size: number;
  previewHandle: string;
}

export const MAX_PREVIEW_FILES = 100;
// The largest file the viewer is given; bigger ones are opened after they
// are received.
export const VIEW_LIMIT = 20 * 1024 * 1024;

// The ids ticked, in catalog order.
export function chosenIds(files: InboxFile[], ticked: Record<string, boolean>): string[] {
  return files.filter((f) => ticked[f.id]).map((f) => f.id);
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  return `${(bytes / 1024 / 1024 / 1024).toFixed(2)} GB`;
}

export type ViewKind = 'pdf' | 'image' | 'text' | 'other';
const IMAGES = new Set(['png', 'jpg', 'jpeg', 'gif', 'bmp', 'webp']);
const TEXTS = new Set(['txt', 'csv', 'md', 'json', 'log', 'xml']);

export function viewKind(name: string): ViewKind {
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  if (ext === 'pdf') return 'pdf';
  if (IMAGES.has(ext)) return 'image';
  if (TEXTS.has(ext)) return 'text';
  return 'other';
}

export function imageType(name: string): string {
  const ext = name.slice(name.lastIndexOf('.') + 1).toLowerCase();
  return ext === 'jpg' ? 'image/jpeg' : `image/${ext}`;
}

// Text files in UTF-8, else GB18030 (what Chinese Windows writes).
export function decodeText(bytes: Uint8Array): string {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return new TextDecoder('gb18030').decode(bytes);
  }
}

// The files received and failed, counted for the result's heading.
export function outcomeCounts(files: InboxConfirmFile[]): { received: number; failed: number } {
  const received = files.filter((f) => f.status === 'downloaded').length;
  return { received, failed: files.length - received };
}
