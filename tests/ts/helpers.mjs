// Runs our transform (ts_cli) and the peers on one snippet, and runs outputs in Node.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import esbuild from "esbuild";
import sucrase from "sucrase";
import ts from "typescript";

export const cli = process.env.TAVELIN_TS_CLI;
export const temp = fs.mkdtempSync(path.join(os.tmpdir(), "tavelin-ts-"));
process.on("exit", () => fs.rmSync(temp, { recursive: true, force: true }));
let counter = 0;

export function ours(source, kind = "module", name = "snippet.ts") {
  const dir = path.join(temp, String(counter++));
  fs.mkdirSync(dir);
  const file = path.join(dir, name);
  fs.writeFileSync(file, source);
  const r = spawnSync(cli, [kind, file], { encoding: "utf8" });
  return r.status === 0 ? { code: r.stdout } : { error: r.stderr.trim() };
}

export function typescript(source) {
  return ts.transpileModule(source, {
    fileName: "snippet.ts",
    compilerOptions: {
      target: ts.ScriptTarget.ESNext,
      module: ts.ModuleKind.ESNext,
      useDefineForClassFields: true,
      alwaysStrict: false,
      sourceMap: false,
    },
  }).outputText;
}

export function esbuildOutput(source) {
  try {
    return esbuild.transformSync(source, { loader: "ts", format: "esm", target: "esnext" }).code;
  } catch (e) {
    return null;
  }
}

export function sucraseOutput(source) {
  try {
    return sucrase.transform(source, { transforms: ["typescript"], disableESTransforms: true }).code;
  } catch (e) {
    return null;
  }
}

// typescript's first syntactic diagnostic as [line, column] from 1, or null.
export function typescriptSyntaxError(source) {
  const file = ts.createSourceFile("snippet.ts", source, ts.ScriptTarget.ESNext, true, ts.ScriptKind.TS);
  const d = file.parseDiagnostics[0];
  if (!d) return null;
  const { line, character } = file.getLineAndCharacterOfPosition(d.start);
  return [line + 1, character + 1];
}

export function esbuildError(source) {
  try {
    esbuild.transformSync(source, { loader: "ts", format: "esm", target: "esnext" });
    return null;
  } catch (e) {
    const loc = e.errors?.[0]?.location;
    return loc ? [loc.line, loc.column + 1] : [0, 0];
  }
}

// What a module prints in Node.
export function run(code, args = []) {
  const dir = path.join(temp, String(counter++));
  fs.mkdirSync(dir);
  const file = path.join(dir, "main.mjs");
  fs.writeFileSync(file, code);
  const r = spawnSync(process.execPath, [...args, file], { encoding: "utf8" });
  return { stdout: r.stdout, stderr: r.stderr, status: r.status, file };
}

export function nodeParses(code) {
  const dir = path.join(temp, String(counter++));
  fs.mkdirSync(dir);
  const file = path.join(dir, "check.mjs");
  fs.writeFileSync(file, code);
  const r = spawnSync(process.execPath, ["--check", file], { encoding: "utf8" });
  return r.status === 0 ? null : r.stderr;
}

export function mapOf(code) {
  const m = code.match(/\/\/# sourceMappingURL=data:application\/json;charset=utf-8;base64,([A-Za-z0-9+/=]+)\n$/);
  return m ? JSON.parse(Buffer.from(m[1], "base64").toString("utf8")) : null;
}

// Every identifier of a JavaScript text with its line (from 1) and UTF-16 column (from 0).
export function identifiersOf(code) {
  const file = ts.createSourceFile("out.js", code, ts.ScriptTarget.ESNext, true, ts.ScriptKind.JS);
  const found = [];
  const visit = (node) => {
    if (node.kind === ts.SyntaxKind.Identifier || node.kind === ts.SyntaxKind.PrivateIdentifier) {
      const start = node.getStart(file);
      const { line, character } = file.getLineAndCharacterOfPosition(start);
      found.push({ name: node.getText(file), line: line + 1, column: character });
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  return found;
}
