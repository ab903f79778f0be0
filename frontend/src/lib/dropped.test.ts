import { describe, expect, it } from 'vitest';
import { deliverEvent } from '../ipc';
import { droppedFolder, listenForDrops, takeDroppedFolder } from './dropped';

describe('a folder dropped on the window', () => {
  const native = { codec: 'unix_bytes' as const, bytes: 'L2hvbWUv5qGI5Lu2' };
  it.each([
    ['one folder', { paths: ['/home/律师/张三案'], nativePaths: [native] }, { shown: '/home/律师/张三案', native, count: 1 }],
    ['a path without its native form', { paths: ['/home/律师/张三案'] }, { shown: '/home/律师/张三案', native: '/home/律师/张三案', count: 1 }],
    ['several at once (the first is taken)', { paths: ['/a', '/b'], nativePaths: ['/a', '/b'] }, { shown: '/a', native: '/a', count: 2 }],
    ['nothing usable', { paths: [], nativePaths: [] }, null],
    ['no payload', null, null],
  ])('%s', (_label, payload, expected) => {
    let drops = 0;
    const stop = listenForDrops(() => (drops += 1));
    deliverEvent('quillmark://drag-drop', payload);
    stop();
    expect(takeDroppedFolder()).toEqual(expected);
    expect(drops).toBe(expected ? 1 : 0);
    // Taken once: the import page does not fill its form twice.
    expect(droppedFolder.value).toBeNull();
  });
});
