import { ref } from 'vue';

import { errorText } from '../../ipc';

// One action of a page at a time: `busy` holds the running action's key,
// `error` the refusal in the command's own words, `notice` what an action
// reported; a new action clears both texts first.
export function usePageSteps() {
  const error = ref('');
  const notice = ref('');
  const busy = ref('');
  async function step(key: string, body: () => Promise<void>) {
    error.value = '';
    notice.value = '';
    busy.value = key;
    try {
      await body();
    } catch (err) {
      error.value = errorText(err);
    } finally {
      busy.value = '';
    }
  }
  return { error, notice, busy, step };
}
