// pdf.js set up for the program's pages: its worker, character maps,
// standard fonts and image decoders come from the program's own files, and
// nothing it does needs eval (the security policy forbids it).
import './readable-stream-polyfill';
import * as pdfjs from 'pdfjs-dist';

pdfjs.GlobalWorkerOptions.workerSrc = '/pdfjs/pdf.worker.min.mjs';

export const pdfAssetOptions = {
  cMapUrl: '/pdfjs/cmaps/',
  cMapPacked: true,
  standardFontDataUrl: '/pdfjs/standard_fonts/',
  wasmUrl: '/pdfjs/wasm/',
  isEvalSupported: false,
} as const;

// Opens a PDF from its bytes (pdf.js takes ownership of the buffer).
export function openPdf(bytes: Uint8Array): pdfjs.PDFDocumentLoadingTask {
  return pdfjs.getDocument({ data: bytes, ...pdfAssetOptions });
}

export { pdfjs };
