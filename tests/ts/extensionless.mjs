// `node --import ./extensionless.mjs main.mjs`: relative imports written for a
// bundler ("./Observable", "../operators") resolve to the transformed files
// beside them, "./Observable.js" or "../operators/index.js".
import { register } from "node:module";

if (!new URL(import.meta.url).searchParams.has("hooks")) register(`${import.meta.url}?hooks`);

export async function resolve(specifier, context, next) {
  if (/^\.\.?(\/|$)/.test(specifier) && !/\.[cm]?js$/.test(specifier)) {
    for (const suffix of [".js", "/index.js"]) {
      try {
        return await next(specifier + suffix, context);
      } catch {
        // the next suffix, then the specifier as written
      }
    }
  }
  return next(specifier, context);
}
