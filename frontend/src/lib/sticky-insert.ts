// A text the sticky note sends to the main window goes where the lawyer is
// typing: into the focused text field at its caret. With no field focused
// it is copied to the clipboard, and the page says so.

export function insertAtCaret(field: HTMLInputElement | HTMLTextAreaElement, text: string): void {
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  field.value = field.value.slice(0, start) + text + field.value.slice(end);
  const caret = start + text.length;
  field.setSelectionRange(caret, caret);
  // Vue's v-model listens for input events.
  field.dispatchEvent(new Event('input', { bubbles: true }));
}

export async function insertIntoFocusedField(text: string): Promise<void> {
  const el = document.activeElement;
  const editable =
    (el instanceof HTMLTextAreaElement || (el instanceof HTMLInputElement && ['text', 'search', ''].includes(el.type))) &&
    !el.readOnly && !el.disabled;
  if (editable) {
    insertAtCaret(el as HTMLInputElement | HTMLTextAreaElement, text);
    return;
  }
  const { ElMessage } = await import('./notices');
  try {
    await navigator.clipboard.writeText(text);
    ElMessage.info('便签内容已复制，可粘贴到需要的位置。');
  } catch {
    ElMessage.warning('没有正在编辑的输入框，便签内容未能插入。');
  }
}
