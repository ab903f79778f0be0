// Forms that hold input not yet saved. A page marks its form while it is
// changed; the window's close and leaving the page ask before that input is
// lost.
import { onBeforeUnmount, watch, type WatchSource } from 'vue';

const dirty = new Map<symbol, string>();

export function hasUnsavedInput(): boolean {
  return dirty.size > 0;
}

export function unsavedLabels(): string[] {
  return [...dirty.values()];
}

export function markUnsaved(id: symbol, label: string, isDirty: boolean): void {
  if (isDirty) dirty.set(id, label);
  else dirty.delete(id);
}

// In a component: `useUnsavedGuard('导入表单', () => form.path !== '')`.
export function useUnsavedGuard(label: string, source: WatchSource<boolean>): void {
  const id = Symbol(label);
  watch(source, (value) => markUnsaved(id, label, value), { immediate: true });
  onBeforeUnmount(() => dirty.delete(id));
}

export async function confirmDiscard(action: string): Promise<boolean> {
  if (!hasUnsavedInput()) return true;
  const { ElMessageBox } = await import('./notices');
  try {
    await ElMessageBox.confirm(
      `${unsavedLabels().join('、')}中还有未保存的内容，${action}会丢失这些内容。确定继续吗？`,
      '有未保存的内容',
      { confirmButtonText: '放弃修改', cancelButtonText: '留在此页', type: 'warning' },
    );
    return true;
  } catch {
    return false;
  }
}

export function confirmLeavingUnsaved(): Promise<boolean> {
  return confirmDiscard('离开此页');
}
