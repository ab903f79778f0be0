import { describe, expect, it } from 'vitest';
import { installReadableStreamIteration } from './readable-stream-polyfill';

// A stream class like WebKitGTK's: readers, but no async iteration.
function bareStreamClass() {
  const Base = ReadableStream as unknown as new (source?: UnderlyingDefaultSource) => ReadableStream;
  class Bare extends Base {}
  const proto = Bare.prototype as unknown as Record<PropertyKey, unknown>;
  Object.defineProperty(proto, Symbol.asyncIterator, { value: undefined, configurable: true, writable: true });
  Object.defineProperty(proto, 'values', { value: undefined, configurable: true, writable: true });
  return Bare;
}

describe('async iteration of ReadableStream where it is missing', () => {
  it('reads every chunk, then releases the reader', async () => {
    const Bare = bareStreamClass();
    expect(installReadableStreamIteration(Bare.prototype as never)).toBe(true);
    const stream = new Bare({ start(c) { c.enqueue('甲'); c.enqueue('乙'); c.close(); } });
    const got: unknown[] = [];
    for await (const chunk of stream as unknown as AsyncIterable<unknown>) got.push(chunk);
    expect(got).toEqual(['甲', '乙']);
    expect(stream.locked).toBe(false);
  });

  it('cancels the stream when the loop stops early', async () => {
    const Bare = bareStreamClass();
    installReadableStreamIteration(Bare.prototype as never);
    let cancelled = false;
    const stream = new Bare({ pull(c) { c.enqueue(1); }, cancel() { cancelled = true; } });
    for await (const _ of stream as unknown as AsyncIterable<unknown>) break;
    expect(cancelled).toBe(true);
  });

  it('leaves a native implementation alone', () => {
    expect(installReadableStreamIteration(ReadableStream.prototype as never)).toBe(false);
  });
});
