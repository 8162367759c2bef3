// Lines per second of the peers over one folder of TypeScript, best of 5 runs,
// one file at a time on one core: sucrase with and without a source map,
// esbuild's transformSync with an inline map, typescript's transpileModule with one.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.argv[3], "package.json"));
const sucrase = require("sucrase");
const esbuild = require("esbuild");
const ts = require("typescript");

function sources(dir, all = []) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) sources(p, all);
    else if (entry.name.endsWith(".ts")) all.push({ name: entry.name, text: fs.readFileSync(p, "utf8") });
  }
  return all;
}

const files = sources(process.argv[2]);
const lines = files.reduce((n, f) => n + f.text.split("\n").length, 0);
const peers = {
  "sucrase with map": (f) => sucrase.transform(f.text, { transforms: ["typescript"], disableESTransforms: true, sourceMapOptions: { compiledFilename: f.name }, filePath: f.name }),
  "sucrase without map": (f) => sucrase.transform(f.text, { transforms: ["typescript"], disableESTransforms: true }),
  "esbuild inline map": (f) => esbuild.transformSync(f.text, { loader: "ts", format: "esm", sourcemap: "inline", sourcefile: f.name }),
  "typescript with map": (f) => ts.transpileModule(f.text, { fileName: f.name, compilerOptions: { target: ts.ScriptTarget.ESNext, module: ts.ModuleKind.ESNext, useDefineForClassFields: true, alwaysStrict: false, inlineSourceMap: true } }),
};
console.log(`peers over ${files.length} files, ${lines} lines (best of 5):`);
for (const [name, run] of Object.entries(peers)) {
  let best = Infinity;
  for (let i = 0; i < 5; i++) {
    const start = process.hrtime.bigint();
    for (const f of files) run(f);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  }
  console.log(`  ${name.padEnd(22)} ${Math.round(lines / best).toLocaleString("en-US")} lines/s`);
}
