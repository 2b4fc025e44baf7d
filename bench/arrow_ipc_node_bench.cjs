// Times apache-arrow's tableFromIPC over Arrow IPC files, for the reference figures
// of arrow_ipc_bench: the plain file, and the zstd file with fzstd as the codec.
// Prints one JSON line per file.
// Usage: node arrow_ipc_node_bench.cjs <folder holding node_modules> <plain file> [<zstd file>]
'use strict';
const fs = require('fs');
const path = require('path');
const modules = path.resolve(process.argv[2], 'node_modules');
const arrow = require(path.join(modules, 'apache-arrow'));

function time(label, file) {
  const buf = fs.readFileSync(file);
  const bytes = new Uint8Array(buf.buffer, buf.byteOffset, buf.byteLength);
  let table = arrow.tableFromIPC(bytes);
  const perRound = Math.max(1, Math.min(20, Math.round(20 / Math.max(1, buf.byteLength / 4e6))));
  for (let i = 0; i < perRound; ++i) table = arrow.tableFromIPC(bytes);  // warm-up
  let best = Infinity;
  for (let r = 0; r < 7; ++r) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < perRound; ++i) table = arrow.tableFromIPC(bytes);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6 / perRound);
  }
  console.log(JSON.stringify({ file: label, ms_per_read: best, rows: table.numRows, batches: table.batches.length }));
}

time('plain', process.argv[3]);
if (process.argv[4]) {
  const fzstd = require(path.join(modules, 'fzstd'));
  // apache-arrow maps the decoded bytes as typed arrays, which need aligned starts.
  const decode = (data) => {
    const out = fzstd.decompress(data);
    return out.byteOffset % 8 === 0 ? out : out.slice();
  };
  arrow.compressionRegistry.set(arrow.CompressionType.ZSTD, { decode });
  time('zstd', process.argv[4]);
}
