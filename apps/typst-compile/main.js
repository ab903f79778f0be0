'use strict';
// QuillMark's Typst companion: one long-lived process that typesets Typst
// sources into PDF with the Typst compiler from npm.
//
// Protocol: one JSON object per line on standard input, one answer per line
// on standard output, in order.
//   request  {"id": n, "source": "...", "files": [["/img/1.png", "<base64>"], ...],
//             "fonts": ["/usr/share/fonts/.../a.ttc", ...]}
//   answer   {"id": n, "pdf": "<base64>"}  or  {"id": n, "errors": ["...", ...]}
// The source is the document's main file; "files" are the only other files it
// may load (pictures), by their virtual path from the root. "fonts" are the
// only font files it sees. Calendar dates follow the TZ the host starts us in.
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const { NodeCompiler } = require('@myriaddreamin/typst-ts-node-compiler');

// A root that never exists on disk, so a source can reach nothing but the
// files handed to it.
const ROOT = path.join('/', 'nonexistent-quillmark-typst-root-' + process.pid);
const compilers = new Map();  // font list -> compiler; fonts are fixed per compiler

function compilerFor(fonts) {
  const key = JSON.stringify(fonts);
  let compiler = compilers.get(key);
  if (!compiler) {
    const blobs = fonts.map((f) => fs.readFileSync(f));
    compiler = NodeCompiler.create({ workspace: ROOT, fontArgs: [{ fontBlobs: blobs }] });
    compilers.set(key, compiler);
  }
  return compiler;
}

function messages(err) {
  const out = [];
  for (const d of err.shortDiagnostics || []) {
    if (d && typeof d.message === 'string') out.push(d.message);
  }
  return out;
}

function handle(request) {
  const compiler = compilerFor(Array.isArray(request.fonts) ? request.fonts : []);
  compiler.resetShadow();
  for (const [virtualPath, base64] of request.files || []) {
    compiler.mapShadow(path.join(ROOT, path.posix.normalize('/' + virtualPath)), Buffer.from(base64, 'base64'));
  }
  const result = compiler.compile({ mainFileContent: String(request.source || '') });
  const err = result.takeError();
  if (err) return { errors: messages(err) };
  const pdf = compiler.pdf(result.result);
  compiler.evictCache(10);
  return { pdf: Buffer.from(pdf).toString('base64') };
}

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
  let request;
  let answer;
  try {
    request = JSON.parse(line);
    answer = handle(request);
  } catch (e) {
    answer = { errors: [String((e && e.message) || e)] };
  }
  answer.id = request && request.id !== undefined ? request.id : null;
  process.stdout.write(JSON.stringify(answer) + '\n');
});
lines.on('close', () => process.exit(0));
