// Drives the operator console (docroot/index.html) in Debian's headless chromium, for
// tst_e2e_console, one step at a time so the test can look at the devices between steps.
//
//   node console.mjs --url URL [--limit SECONDS]
//
// Reads one JSON object per line on standard input, {"step": NAME, ...arguments}, performs it in
// the page and answers one JSON line on standard output: {"ok": true, ...results} or
// {"ok": false, "error": TEXT}. Steps:
//   signin {user, password}        -> {error} when the page shows one instead of the console
//   signout {}
//   waitOnline {count, timeoutMs}  -> {rows, refreshMs}
//   select {sns}                   only these devices selected in the grid (empty: none; "all")
//   setVolume {vol}                -> {notice}
//   upload {path, name, bytesPerSecond} -> {notice, progress: [percent values the bar showed]}
//   playFile {name}                play on the selected devices -> {notice}
//   speak {text}                   announcement on the selected devices -> {notice}
//   bell {name, time, file, days}  new enabled bell on the selected devices; days: optional "1111100"
//                                  (Monday first) -> {notice, chip, columns: weekday columns showing it}
//   group {name}                   new group of the selected devices -> {notice, card}
//   groupVolume {name, vol}        volume for the group from its card -> {notice}
//   alarm {sn, input, file}        the device's front/back alarm input plays file -> {notice, list}
//   refreshes {count}              waits for count more grid refreshes -> {refreshMs, keptRows, rows}
//   screenshot {path, width, height, view} -> {scrollWidth, width}
//   problems {}                    -> {pageErrors, rawTokens}: page errors so far, raw API tokens on screen
//   quit {}
// The whole run is bounded by --limit seconds (default 600).
import { chromium } from 'playwright-core';
import { createInterface } from 'node:readline';

function parseArgs(argv) {
  const out = { limit: 600 };
  for (let i = 0; i < argv.length; i += 2) {
    out[argv[i].replace(/^--/, '')] = argv[i + 1];
  }
  return out;
}

const args = parseArgs(process.argv.slice(2));
const pageErrors = [];
let browser;
let page;

function answer(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

setTimeout(() => {
  answer({ ok: false, error: 'time limit reached' });
  process.exit(1);
}, Number(args.limit) * 1000).unref();

async function view(name) {
  await page.click(`nav.tabs button[data-view=${name}]`);
  await page.waitForSelector(`#view-${name}:not([hidden])`);
}

// Clicks a button and waits for the notice the click leads to.
async function noticeAfter(click, timeout = 30000) {
  await page.evaluate(() => {
    const n = document.getElementById('notice');
    n.hidden = true;
    n.textContent = '';
  });
  await click();
  await page.waitForSelector('#notice:not([hidden])', { timeout });
  const kind = await page.getAttribute('#notice', 'class');
  const text = await page.textContent('#notice');
  if (!kind.includes('ok')) {
    throw new Error('the console says: ' + text);
  }
  return text;
}

const steps = {
  async signin({ user, password }) {
    await page.goto(args.url);
    await page.waitForSelector('#signin:not([hidden]), #app:not([hidden])');
    if (await page.isVisible('#app')) {
      await page.click('#signout');
    }
    await page.fill('#username', user);
    await page.fill('#password', password);
    await page.click('#signin-form button[type=submit]');
    await page.waitForSelector('#app:not([hidden]), #signin-error:not([hidden])');
    if (await page.isVisible('#signin-error')) {
      return { error: await page.textContent('#signin-error') };
    }
    await page.waitForFunction(() => Number(document.getElementById('devgrid').dataset.refreshes || 0) > 0);
    return {};
  },

  async signout() {
    await page.click('#signout');
    await page.waitForSelector('#signin:not([hidden])');
    return {};
  },

  async waitOnline({ count, timeoutMs }) {
    await view('devices');
    await page.waitForFunction((n) => document.querySelectorAll(
      '#devgrid tbody tr[data-state=online], #devgrid tbody tr[data-state=playing]').length >= n,
    count, { timeout: timeoutMs || 30000 });
    return {
      rows: await page.$$eval('#devgrid tbody tr', (r) => r.length),
      refreshMs: Number(await page.getAttribute('#devgrid', 'data-refresh-ms')),
    };
  },

  async select({ sns }) {
    await view('devices');
    await page.click('#sel-clear');
    if (sns === 'all') {
      await page.check('#dev-all');
    } else {
      for (const sn of sns) {
        await page.check(`#devgrid tbody tr:has(td.sn:text-is("${sn}")) input[type=checkbox]`);
      }
    }
    return { selected: Number(await page.textContent('#sel-badge')) };
  },

  async setVolume({ vol }) {
    await view('devices');
    await page.fill('#dev-vol', String(vol));
    return { notice: await noticeAfter(() => page.click('#dev-set-vol')) };
  },

  async upload({ path, name, bytesPerSecond }) {
    await view('files');
    // A slow line, so the bar has something to show between 0 and 100.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond || -1,
    });
    await page.evaluate(() => {
      window.progressSeen = [];
      const bar = document.getElementById('upload-progress');
      new MutationObserver(() => window.progressSeen.push(Number(bar.value)))
        .observe(bar, { attributes: true, attributeFilter: ['value'] });
    });
    await page.setInputFiles('#upload-form input[type=file]', path);
    if (name) {
      await page.fill('#upload-form input[name=filename]', name);
    }
    const notice = await noticeAfter(() => page.click('#upload-form button[type=submit]'), 120000);
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1,
    });
    await page.waitForSelector(`#file-table td.name:text-is("${name}")`);
    return { notice, progress: await page.evaluate(() => window.progressSeen) };
  },

  async playFile({ name }) {
    await view('files');
    await page.selectOption('#file-target', 'sel');
    return { notice: await noticeAfter(() => page.click(`#file-table tr:has(td.name:text-is("${name}")) button.play`)) };
  },

  async speak({ text }) {
    await view('files');
    await page.fill('#tts-form textarea[name=text]', text);
    await page.selectOption('#tts-target', 'sel');
    return { notice: await noticeAfter(() => page.click('#tts-form button[value=play]'), 150000) };
  },

  async bell({ name, time, file, days }) {
    await view('timetable');
    await page.click('#task-new');
    await page.fill('#task-form input[name=tname]', name);
    await page.fill('#task-form input[name=time]', time);
    if (days) {
      const boxes = await page.$$('#task-days input[name=day]');
      for (let i = 0; i < boxes.length; ++i) {
        await boxes[i].setChecked(days[i] !== '0');
      }
    }
    await page.check(`#task-files label:has-text("${file}") input`);
    await page.selectOption('#task-form select[name=target]', 'sel');
    await page.check('#task-form input[name=enabled]');
    const notice = await noticeAfter(() => page.click('#task-form button[type=submit]'));
    const chip = await page.waitForSelector(`.day-col.today .chip:has(.tname:text-is("${name}"))`);
    const columns = await page.$$eval(`.day-col:has(.chip .tname:text-is("${name}"))`, (cols) => cols.map((c) => Number(c.dataset.day)));
    return { notice, chip: await chip.textContent(), columns };
  },

  async group({ name }) {
    await view('groups');
    await page.fill('#group-add-form input[name=gname]', name);
    await page.check('#group-add-form input[name=withsel]');
    const notice = await noticeAfter(() => page.click('#group-add-form button[type=submit]'));
    const card = await page.waitForSelector(`article.group:has(h3 span:text-is("${name}"))`);
    return { notice, card: await card.textContent() };
  },

  async groupVolume({ name, vol }) {
    await view('groups');
    const card = `article.group:has(h3 span:text-is("${name}"))`;
    await page.fill(`${card} input[type=number]`, String(vol));
    return { notice: await noticeAfter(() => page.click(`${card} button:text-is("Set")`)) };
  },

  async alarm({ sn, input, file }) {
    await view('warnings');
    await page.selectOption('#reg-device', sn);
    await page.selectOption('#reg-form select[name=fb]', input === 'front' ? '1' : '2');
    await page.selectOption('#reg-plan', '');
    const url = await page.$eval('#reg-file', (s, n) => Array.from(s.options).find((o) => o.text.startsWith(n + ' (')).value, file);
    await page.selectOption('#reg-file', url);
    const notice = await noticeAfter(() => page.click('#reg-form button[type=submit]'));
    await page.waitForSelector('#reg-list li:has(button)');
    return { notice, list: await page.textContent('#reg-list') };
  },

  async refreshes({ count }) {
    await view('devices');
    // Rows that are still the same elements after the refreshes were updated in place.
    const before = await page.evaluate(() => {
      for (const tr of document.querySelectorAll('#devgrid tbody tr')) {
        tr.keptMark = true;
      }
      return Number(document.getElementById('devgrid').dataset.refreshes);
    });
    const times = [];
    for (let i = 1; i <= count; i += 1) {
      await page.waitForFunction((n) => Number(document.getElementById('devgrid').dataset.refreshes) >= n,
                                 before + i, { timeout: 30000 });
      times.push(Number(await page.getAttribute('#devgrid', 'data-refresh-ms')));
    }
    return await page.evaluate((refreshMs) => {
      const rows = Array.from(document.querySelectorAll('#devgrid tbody tr'));
      return { refreshMs, rows: rows.length, keptRows: rows.filter((tr) => tr.keptMark).length };
    }, times);
  },

  async screenshot({ path, width, height, view: name }) {
    await page.setViewportSize({ width, height });
    if (name) {
      await view(name);
    }
    await page.waitForTimeout(300); // layout after the resize
    await page.screenshot({ path });
    return { scrollWidth: await page.evaluate(() => document.documentElement.scrollWidth), width };
  },

  async problems() {
    // What an operator may read: visible text and the values of the form controls.
    const shown = await page.evaluate(() => document.body.innerText);
    const rawTokens = shown.match(/_FALSE\d*|\bER_[A-Z0-9]*|\bPar(?:er|user|ER)\w*|snlist_error|unline_error|sskey_E\w*/g) || [];
    return { pageErrors, rawTokens };
  },

  async quit() {
    await browser.close();
    answer({ ok: true });
    process.exit(0);
  },
};

try {
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  answer({ ok: true, ready: true });
} catch (e) {
  answer({ ok: false, error: e.message });
  process.exit(1);
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) {
    continue;
  }
  let request;
  try {
    request = JSON.parse(line);
  } catch (e) {
    answer({ ok: false, error: 'not JSON: ' + line });
    continue;
  }
  const step = steps[request.step];
  if (!step) {
    answer({ ok: false, error: 'no step ' + request.step });
    continue;
  }
  try {
    answer({ ok: true, ...(await step(request)) });
  } catch (e) {
    answer({ ok: false, error: e.message.split('\n')[0] });
  }
}
await browser.close();
