import { describe, expect, it } from 'vitest';
import { svgCanvasSize } from './timelineExport';

describe('svgCanvasSize', () => {
  it.each([
    ['<svg xmlns="http://www.w3.org/2000/svg" width="1154" height="784.5">', { width: 1154, height: 784.5 }],
    ['<svg height="200" width="300">', null],
    ['<svg width="100%" height="200">', null],
    ['<svg width="0" height="200">', null],
    ['<rect width="5" height="5"/>', null],
  ])('%s', (svg, size) => {
    expect(svgCanvasSize(svg)).toEqual(size);
  });
});
