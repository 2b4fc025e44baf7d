// Writes an uncompressed Arrow IPC file with the npm package apache-arrow, for the
// cross-read test of the engine's Arrow reader. Two record batches; columns of
// Int64, Float64 and Utf8 with nulls, with List<Int32>, Bool, Struct and
// dictionary-encoded columns between them that the reader has to skip.
// Usage: node arrow_ipc_node_writer.cjs <folder holding node_modules> <output file>
'use strict';
const fs = require('fs');
const path = require('path');
const arrow = require(path.resolve(process.argv[2], 'node_modules', 'apache-arrow'));

const { vectorFromArray, Table, Int64, Float64, Utf8, Int32, Bool, List, Struct, Dictionary, Field, tableToIPC } = arrow;

function part(rows) {
  const col = (i) => rows.map((r) => r[i]);
  return new Table({
    t: vectorFromArray(col(0), new Int64()),
    tags: vectorFromArray(col(1), new List(new Field('item', new Int32(), true))),
    price: vectorFromArray(col(2), new Float64()),
    flag: vectorFromArray(col(3), new Bool()),
    meta: vectorFromArray(col(3).map((f, i) => (f === null ? null : { a: i, b: String(f) })),
      new Struct([new Field('a', new Int32(), true), new Field('b', new Utf8(), true)])),
    name: vectorFromArray(col(4), new Utf8()),
    kind: vectorFromArray(col(4).map((n) => (n === null ? null : n.length % 2 ? 'odd' : 'even')),
      new Dictionary(new Utf8(), new Int32())),
    v: vectorFromArray(col(5), new Int64()),
  });
}

// One table sliced into two batches, so that both share one dictionary (the file
// format allows no replacement dictionaries).
const whole = part([
  [1700000000n, [1, 2], 10.25, true, '沪深300', 100n],
  [1700000060n, null, null, null, null, null],
  [-5n, [], -0.5, false, '', 9007199254740993n],
  [null, [7], 1e300, true, 'a\u00e9', -1n],
  [42n, null, 3.5, null, 'last', 0n],
]);
const table = whole.slice(0, 3).concat(whole.slice(3));
fs.writeFileSync(process.argv[3], tableToIPC(table, 'file'));
