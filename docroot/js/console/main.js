// The operator console: sign-in, the views and the switching between them. Everything it knows
// comes from the public web API through api.js.

import { Api } from './api.js';
import { DevicesView } from './devices.js';
import { FilesView } from './files.js';
import { GroupsView } from './groups.js';
import { PlaysView } from './plays.js';
import { TimetableView } from './timetable.js';
import { $, $$, busy, on, state } from './ui.js';
import { WarningsView } from './warnings.js';

const VIEWS = ['devices', 'groups', 'files', 'timetable', 'warnings'];
const TIMETABLE_REFRESH_MS = 10000;

const api = new Api();
const devices = new DevicesView(api);
const groups = new GroupsView(api, devices, show);
const files = new FilesView(api);
const timetable = new TimetableView(api);
const plays = new PlaysView(api, timetable);
const warnings = new WarningsView(api);
let timetableTimer = 0;

function show(view) {
  const name = VIEWS.includes(view) ? view : 'devices';
  for (const v of VIEWS) {
    $(`#view-${v}`).hidden = v !== name;
  }
  for (const b of $$('nav.tabs button')) {
    b.setAttribute('aria-current', b.dataset.view === name ? 'page' : 'false');
  }
  if (location.hash !== '#' + name) {
    history.replaceState(null, '', '#' + name);
  }
  clearInterval(timetableTimer);
  if (name === 'timetable' && api.session) {
    timetableTimer = setInterval(() => timetable.load(), TIMETABLE_REFRESH_MS);
    timetable.load();
    plays.loadTemp();
  }
}

function showSignIn(message) {
  clearInterval(timetableTimer);
  devices.stop();
  $('#app').hidden = true;
  $('#signin').hidden = false;
  const box = $('#signin-error');
  box.textContent = message || '';
  box.hidden = !message;
  $('#password').value = '';
  $('#username').focus();
}

async function showApp() {
  $('#signin').hidden = true;
  $('#app').hidden = false;
  $('#who').textContent = api.session.name || `user ${api.session.id}`;
  show(location.hash.slice(1));
  await devices.start();
  if (!api.session) {
    return; // the session ended during the first refresh: the sign-in page is showing
  }
  document.body.classList.toggle('lite', state.lite);
  await Promise.all([files.load(), groups.load(), timetable.load(), plays.load(), warnings.load()]);
}

$('#signin-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const username = $('#username').value.trim();
  const password = $('#password').value;
  $('#signin-error').hidden = true;
  try {
    await api.signIn(username, password);
  } catch (err) {
    const box = $('#signin-error');
    box.textContent = err.message;
    box.hidden = false;
    return;
  }
  showApp();
});

$('#signout').addEventListener('click', () => {
  api.signOut();
  showSignIn('');
});

api.addEventListener('session-lost', (e) => {
  api.signOut();
  showSignIn(e.detail);
});

for (const b of $$('nav.tabs button')) {
  b.addEventListener('click', () => show(b.dataset.view));
}
$('#sel-clear').addEventListener('click', () => devices.selectIds([]));
$('#reload').addEventListener('click', (e) => {
  busy(e.currentTarget, () => Promise.all([devices.refresh(), files.load(), groups.load(), timetable.load(),
                                            plays.load(), warnings.load()]));
});
on('selection', () => {
  $('#sel-badge').textContent = String(state.selection.size);
});

if (api.session) {
  showApp();
} else {
  showSignIn('');
}
