// Every error token of the web API (the ApiError table in webapi/apierror.cpp) has a sentence in
// the console's table (docroot/js/console/errors.js), and no sentence repeats a raw token.
//
//   node errortable.mjs      exit status 0 when both hold; each gap is printed.
import { readFileSync } from 'node:fs';

const root = new URL('../../', import.meta.url);
const source = readFileSync(new URL('webapi/apierror.cpp', root), 'utf8');
// The console's table is a browser module; loaded from its text it needs no package settings.
const table = readFileSync(new URL('docroot/js/console/errors.js', root), 'utf8');
const { MESSAGES } = await import('data:text/javascript,' + encodeURIComponent(table));

const rows = [...source.matchAll(/\{ApiError::(\w+), "((?:[^"\\]|\\.)*)", (-?\d+)\}/g)]
  .map((m) => ({ name: m[1], token: m[2], code: Number(m[3]) }));
const problems = [];
if (rows.length < 40) {
  problems.push(`only ${rows.length} rows read from webapi/apierror.cpp: has its layout changed?`);
}
const keys = Object.keys(MESSAGES);
for (const { name, token, code } of rows) {
  const covered = keys.some((k) => k === token || k === `${token}#${code}` || k.endsWith(` ${token}`) ||
                               k.endsWith(` ${token}#${code}`));
  if (!covered) {
    problems.push(`ApiError::${name} ("${token}", code ${code}) has no sentence`);
  }
}
const raw = /_FALSE|\bER_|snlist_error|unline_error|sskey_E|\bPar(?:er|user|ER)|uni_error|exc_error|fuckU/;
for (const [key, sentence] of Object.entries(MESSAGES)) {
  if (raw.test(sentence)) {
    problems.push(`the sentence for "${key}" shows a raw token: ${sentence}`);
  }
}
for (const p of problems) {
  console.log(p);
}
console.log(problems.length === 0 ? `all ${rows.length} tokens have sentences` : `${problems.length} problems`);
process.exit(problems.length === 0 ? 0 : 1);
