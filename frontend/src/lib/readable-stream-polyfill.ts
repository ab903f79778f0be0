// Async iteration of ReadableStream (`for await (const chunk of stream)`),
// which pdf.js's text layer uses and which some WebKitGTK releases lack.
type Iterable = ReadableStream & { [Symbol.asyncIterator]?: unknown; values?: unknown };

export function installReadableStreamIteration(proto: Iterable | undefined = globalThis.ReadableStream?.prototype as Iterable | undefined): boolean {
  if (!proto || typeof proto[Symbol.asyncIterator] === 'function') return false;
  const values = function (this: ReadableStream, options?: { preventCancel?: boolean }): AsyncIterableIterator<unknown> {
    const reader = this.getReader();
    const preventCancel = Boolean(options && options.preventCancel);
    return {
      async next() {
        try {
          const result = await reader.read();
          if (result.done) reader.releaseLock();
          return result as IteratorResult<unknown>;
        } catch (err) {
          reader.releaseLock();
          throw err;
        }
      },
      async return(value?: unknown) {
        if (!preventCancel) {
          const cancelled = reader.cancel(value);
          reader.releaseLock();
          await cancelled;
        } else {
          reader.releaseLock();
        }
        return { done: true, value };
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  };
  Object.defineProperty(proto, 'values', { value: values, writable: true, configurable: true });
  Object.defineProperty(proto, Symbol.asyncIterator, { value: values, writable: true, configurable: true });
  return true;
}

installReadableStreamIteration();
