// The extension's rule of which downloads Tarnel takes, as a table.
"use strict";
const assert = require("assert");
const { tarnelTakes } = require(process.argv[2]);

const defaults = { paused: false, minSize: 1048576, skipTypes: [], skipSites: [], bypassModifier: "alt" };
const cases = [
  ["a large file", { url: "https://a.test/x.iso", totalBytes: 5e6 }, {}, true],
  ["a small file", { url: "https://a.test/x.txt", totalBytes: 100 }, {}, false],
  ["exactly the smallest size", { url: "https://a.test/x", totalBytes: 1048576 }, {}, true],
  ["an unknown size", { url: "https://a.test/x", totalBytes: -1, fileSize: -1 }, {}, true],
  ["paused", { url: "https://a.test/x.iso", totalBytes: 5e6 }, { paused: true }, false],
  ["a site left alone", { url: "https://dl.a.test/x.iso", totalBytes: 5e6 }, { skipSites: ["a.test"] }, false],
  ["a site only like one left alone", { url: "https://nota.test/x.iso", totalBytes: 5e6 }, { skipSites: ["a.test"] }, true],
  ["a type by extension", { url: "https://a.test/x.PDF", totalBytes: 5e6 }, { skipTypes: ["pdf"] }, false],
  ["a type by MIME", { url: "https://a.test/x", mime: "application/pdf", totalBytes: 5e6 }, { skipTypes: ["application/pdf"] }, false],
  ["the final link counts", { url: "https://a.test/r", finalUrl: "https://b.test/x.iso", totalBytes: 5e6 }, { skipSites: ["b.test"] }, false],
  ["a blob link stays", { url: "blob:https://a.test/123", totalBytes: 5e6 }, {}, false],
  ["a data link stays", { url: "data:text/plain,x", totalBytes: -1 }, {}, false],
];
for (const [what, item, settings, taken] of cases)
  assert.strictEqual(tarnelTakes(item, Object.assign({}, defaults, settings)), taken, what);
console.log(cases.length + " cases pass");
