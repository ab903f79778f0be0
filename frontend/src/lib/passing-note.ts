// A note that goes away by itself after a while, as the program's short
// notices do; while the pointer rests on it, it stays.
import { ref } from 'vue';

export const passingNoteShownMs = 8000;

export function passingNote(shownMs = passingNoteShownMs) {
  const text = ref('');
  let timer: ReturnType<typeof setTimeout> | undefined;
  const hold = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  const release = () => {
    hold();
    if (text.value) timer = setTimeout(() => { timer = undefined; text.value = ''; }, shownMs);
  };
  return {
    text,
    show(note: string) { text.value = note; release(); },
    hold,
    release,
    close() { hold(); text.value = ''; },
  };
}
