// Drives the talk page in headless chromium with a fake microphone, for tst_e2e_talkpage.
//
//   node talk.mjs --url URL --wsport N --user ID --token T --sn SERIAL [--sn ...] --out FILE
//
// Fills the form and starts talking; prints "LIVE" once the page streams. A line "stop" (or the
// end of standard input) stops the page; every MP3 byte the page sent through the WebSocket after
// its request is written to FILE, then "STOPPED <bytes>" is printed. Failures print "ERROR ..."
// and exit non-zero. The whole run is bounded by --limit seconds (default 90).
import { chromium } from 'playwright-core';
import { writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

function parseArgs(argv) {
  const out = { sn: [], limit: 90 };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    const value = argv[i + 1];
    if (key === 'sn')
      out.sn.push(value);
    else
      out[key] = value;
  }
  return out;
}

const args = parseArgs(process.argv.slice(2));
let browser;

function fail(message) {
  console.log('ERROR ' + message);
  const closing = browser ? browser.close() : Promise.resolve();
  closing.finally(() => process.exit(1));
}

const limit = setTimeout(() => fail('time limit reached'), Number(args.limit) * 1000);

try {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
  });
  const page = await browser.newPage();
  page.on('pageerror', (e) => fail('page error: ' + e.message));

  // Every text frame the page sends: the first is the request, the rest are Base64 MP3 chunks.
  const frames = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => frames.push(String(f.payload))));

  await page.goto(args.url);
  await page.fill('#userid', String(args.user));
  await page.fill('#wsport', String(args.wsport));
  await page.fill('#token', args.token);
  await page.fill('#devices', args.sn.join('\n'));
  await page.click('#start');
  const state = await page.waitForFunction(() => {
    const s = document.getElementById('status').dataset.state;
    return s === 'live' || s === 'error' ? s : false;
  }, null, { timeout: 30000 });
  if ((await state.jsonValue()) !== 'live')
    fail('page says: ' + (await page.textContent('#status')));
  console.log('LIVE');

  await new Promise((resolve) => {
    const lines = createInterface({ input: process.stdin });
    lines.on('line', (l) => { if (l.trim() === 'stop') resolve(); });
    lines.on('close', resolve);
  });

  await page.click('#stop');
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'closed', null,
                             { timeout: 10000 });
  const audio = Buffer.concat(frames.slice(1).map((f) => Buffer.from(f, 'base64')));
  writeFileSync(args.out, audio);
  console.log('STOPPED ' + audio.length);
  clearTimeout(limit);
  await browser.close();
  process.exit(0);
} catch (e) {
  fail(e.message);
}
