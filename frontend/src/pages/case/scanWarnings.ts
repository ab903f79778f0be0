// What a scan of the case folder warns of, as the lawyer reads it: the
// folders it could not read, each by name and with why, and the files it
// could not take in. Shared by the import page, the rescan summary and the
// materials list.

// A folder the last scan could not read, with why it stays unread now
// (the case detail looks at it on every read).
export interface UnreadableFolder {
  relativePath: string;
  reason: string;
}

const UNREADABLE_PREFIX = 'unreadable_directory:';

const FOLDER_REASONS: Record<string, string> = {
  permission_denied: '无法读取（没有权限）',
  missing: '已不在案件文件夹中',
  read_failed: '无法读取',
};

// "文件夹「锁定的文件夹」无法读取（没有权限），其中的文件没有分析。改好权限后…"
export function unreadableFolderText(f: UnreadableFolder): string {
  const name = `文件夹「${f.relativePath}」`;
  if (f.reason === 'readable') return `${name}现在可以读取了，点“重新扫描文件夹”即可把其中的文件补上。`;
  if (f.reason === 'missing') return `${name}${FOLDER_REASONS.missing}。`;
  const why = FOLDER_REASONS[f.reason] ?? FOLDER_REASONS.read_failed;
  const mend = f.reason === 'permission_denied' ? '改好它的读取权限后' : '能够读取后';
  return `${name}${why}，其中的文件没有登记和分析；${mend}点“重新扫描文件夹”即可补上。`;
}

const WARNING_TEXTS: Record<string, string> = {
  source_scan_partial: '有文件夹读不了，其中的文件没有登记和分析。',
  source_relative_path_invalid: '有文件的路径无法处理，这些文件没有登记。',
  source_permission_denied: '有文件没有读取权限，未能读取。',
  source_read_failed: '有文件读取失败。',
  source_missing: '有文件在扫描时不见了。',
  source_unstable: '有文件在扫描时仍在变化，下次扫描再读取。',
  source_root_unavailable: '案件文件夹读不了：它可能已被移走、改名，或没有读取权限。',
  legacy_projection_deferred: '部分材料的路径无法确认，暂不处理。',
};

// The folder a warning code names, if it names one.
export function unreadableFolderOf(code: string): string | null {
  return code.startsWith(UNREADABLE_PREFIX) && code.length > UNREADABLE_PREFIX.length ? code.slice(UNREADABLE_PREFIX.length) : null;
}

// One warning in words; null for a code this page does not know.
export function scanWarningText(code: string, folders: UnreadableFolder[] = []): string | null {
  const folder = unreadableFolderOf(code);
  if (folder !== null) {
    const known = folders.find((f) => f.relativePath === folder);
    if (known) return unreadableFolderText(known);
    return `文件夹「${folder}」无法读取（没有读取权限或连接中断），其中的文件没有登记和分析；能够读取后点“重新扫描文件夹”即可补上。`;
  }
  return WARNING_TEXTS[code] ?? null;
}

// The warnings of a scan in words, each once. The line that some folder
// could not be read is left out when the folders are named one by one.
export function scanWarningLines(codes: string[] | undefined, folders: UnreadableFolder[] = [], other: (code: string) => string = (c) => `扫描提示：${c}`): string[] {
  const list = codes ?? [];
  const named = list.some((c) => unreadableFolderOf(c) !== null);
  const lines: string[] = [];
  for (const code of list) {
    if (named && code === 'source_scan_partial') continue;
    const line = scanWarningText(code, folders) ?? other(code);
    if (!lines.includes(line)) lines.push(line);
  }
  return lines;
}
