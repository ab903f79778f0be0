// A folder dropped on the window, whatever page is shown: the program sends
// its path as "quillmark://drag-drop"; the import page takes it from here.
import { ref } from 'vue';
import { listen } from '../ipc';

export type NativePath = string | { codec: 'unix_bytes'; bytes: string };

export interface DroppedFolder {
  shown: string;
  native: NativePath;
  count: number; // how many paths came with the drop
}

export const droppedFolder = ref<DroppedFolder | null>(null);

export function takeDroppedFolder(): DroppedFolder | null {
  const d = droppedFolder.value;
  droppedFolder.value = null;
  return d;
}

// Calls `onDrop` after each drop with a path; answers the stop function.
export function listenForDrops(onDrop: () => void): () => void {
  return listen('quillmark://drag-drop', (payload) => {
    const p = (payload ?? {}) as { paths?: unknown; nativePaths?: unknown };
    const paths = Array.isArray(p.paths) ? (p.paths as string[]) : [];
    const natives = Array.isArray(p.nativePaths) ? (p.nativePaths as NativePath[]) : [];
    const shown = typeof paths[0] === 'string' ? paths[0] : '';
    const native = natives[0] ?? shown;
    if (!shown && !native) return;
    droppedFolder.value = { shown, native, count: Math.max(paths.length, natives.length) };
    onDrop();
  });
}
