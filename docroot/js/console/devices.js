// The devices view: a live grid of the account's devices (every few seconds, rows kept and only
// changed cells touched, so nothing flickers and a thousand devices stay cheap), a filter, the
// selection the other views act on, and the actions on selected devices.

import { $, busy, deviceLabel, el, emit, fileOptions, notice, on, state } from './ui.js';

const REFRESH_MS = 3000;

export const STATES = {
  0: { word: 'offline', cls: 'offline' },
  1: { word: 'online', cls: 'online' },
  2: { word: 'playing', cls: 'playing' },
  '-2': { word: 'out of use', cls: 'unused' },
};

function stateOf(status) {
  return STATES[status] || STATES[0];
}

// One device from either list form: the account's rows (MySQL mode) or the online list (lite).
function normalize(raw) {
  if (raw.id !== undefined) {
    return {
      key: 'd' + raw.id, id: raw.id, sn: raw.device_seed, name: raw.device_name || '',
      vol: raw.vol, debug: raw.debug, status: raw.status, voltage: raw.voltage,
    };
  }
  return {
    key: raw.seed, sn: raw.seed, name: '', vol: raw.vol, debug: raw.debug, status: raw.status,
    voltage: raw.voltage,
  };
}

// Named devices by name ("Room 2" before "Room 10"), then unnamed ones by serial number.
function byName(a, b) {
  if (a.name && b.name) {
    return a.name.localeCompare(b.name, undefined, { numeric: true }) || (a.sn < b.sn ? -1 : a.sn > b.sn ? 1 : 0);
  }
  if (a.name || b.name) {
    return a.name ? -1 : 1;
  }
  return a.sn < b.sn ? -1 : a.sn > b.sn ? 1 : 0;
}

function setText(node, text) {
  const t = String(text);
  if (node.textContent !== t) {
    node.textContent = t;
  }
}

export class DevicesView {
  constructor(api) {
    this.api = api;
    this.rows = new Map(); // key -> {tr, check, name, sn, badge, vol, volt, debug, shown}
    this.timer = 0;
    this.running = false;
    this.grid = $('#devgrid');
    this.body = $('#devgrid tbody');
    this.filterText = $('#dev-filter');
    this.filterGroup = $('#dev-group');
    this.filterState = $('#dev-state');
    this.selectAll = $('#dev-all');

    this.filterText.addEventListener('input', () => this.applyFilter());
    this.filterGroup.addEventListener('change', () => this.applyFilter());
    this.filterState.addEventListener('change', () => this.applyFilter());
    this.selectAll.addEventListener('change', () => this.selectShown(this.selectAll.checked));
    this.body.addEventListener('change', (e) => {
      const tr = e.target.closest('tr');
      if (tr && e.target.type === 'checkbox') {
        this.toggle(tr.dataset.key, e.target.checked);
      }
    });
    on('groups', () => this.fillGroupFilter());
    on('files', () => fileOptions($('#dev-file'), { withNone: true }));
    this.wireActions();
  }

  // Resolves once the first list is shown (or failed), so callers know whether this is lite mode.
  start() {
    if (this.running) {
      return Promise.resolve();
    }
    this.running = true;
    return this.refresh();
  }

  stop() {
    this.running = false;
    clearTimeout(this.timer);
    this.rows.clear();
    this.body.replaceChildren();
    state.devices = [];
    state.byKey.clear();
    state.selection.clear();
  }

  async refresh() {
    clearTimeout(this.timer);
    const started = performance.now();
    try {
      const reply = await this.api.post('/user/listdev', {}, { fallback: 'The device list could not be read.' });
      if (!this.running) {
        return;
      }
      const list = (reply.devlist || []).map(normalize);
      state.lite = list.length > 0 ? list[0].id === undefined : reply.userid === undefined;
      this.render(list);
      const ms = Math.round(performance.now() - started);
      this.grid.dataset.refreshMs = String(ms);
      this.grid.dataset.refreshes = String(Number(this.grid.dataset.refreshes || 0) + 1);
      setText($('#dev-updated'), `Updated ${new Date().toLocaleTimeString()} (${ms} ms)`);
      $('#dev-updated').classList.remove('stale');
    } catch (e) {
      if (!this.running || e.sessionLost) {
        return;
      }
      setText($('#dev-updated'), 'Not refreshed: ' + e.message);
      $('#dev-updated').classList.add('stale');
    }
    if (this.running) {
      this.timer = setTimeout(() => this.refresh(), document.hidden ? REFRESH_MS * 3 : REFRESH_MS);
    }
  }

  render(list) {
    list.sort(byName);
    let reorder = list.length !== this.rows.size;
    const seen = new Set();
    state.byKey.clear();
    for (const d of list) {
      seen.add(d.key);
      state.byKey.set(d.key, d);
      let row = this.rows.get(d.key);
      if (!row) {
        row = this.makeRow(d);
        this.rows.set(d.key, row);
        reorder = true;
      }
      if (row.nameText !== deviceLabel(d)) {
        reorder = true;
      }
      this.updateRow(row, d);
    }
    for (const [key, row] of this.rows) {
      if (!seen.has(key)) {
        row.tr.remove();
        this.rows.delete(key);
        state.selection.delete(key);
      }
    }
    if (reorder) {
      // Moves existing rows into name order; rows that are already in place stay untouched.
      let at = this.body.firstElementChild;
      for (const d of list) {
        const tr = this.rows.get(d.key).tr;
        if (tr === at) {
          at = at.nextElementSibling;
        } else {
          this.body.insertBefore(tr, at);
        }
      }
    }
    state.devices = list;
    document.body.classList.toggle('lite', state.lite);
    this.applyFilter();
    this.summarize(list);
    emit('devices');
  }

  makeRow(d) {
    const check = el('input', { type: 'checkbox', 'aria-label': 'select' });
    const name = el('td', { class: 'name' });
    const sn = el('td', { class: 'sn' });
    const badge = el('span', { class: 'badge' });
    const vol = el('td', { class: 'vol num' });
    const volt = el('td', { class: 'volt num' });
    const debug = el('td', { class: 'dbg num' });
    const tr = el('tr', { dataset: { key: d.key } }, el('td', { class: 'pick' }, check), name, sn,
                  el('td', { class: 'state' }, badge), vol, volt, debug);
    return { tr, check, name, sn, badge, vol, volt, debug, nameText: null, status: null, shown: true };
  }

  updateRow(row, d) {
    const label = deviceLabel(d);
    if (row.nameText !== label) {
      row.nameText = label;
      setText(row.name, label);
      row.name.title = label;
    }
    setText(row.sn, d.sn);
    if (row.status !== d.status) {
      row.status = d.status;
      const s = stateOf(d.status);
      setText(row.badge, s.word);
      row.badge.className = 'badge ' + s.cls;
      row.tr.dataset.state = s.cls;
    }
    const online = d.status !== 0;
    setText(row.vol, online ? d.vol : '–');
    setText(row.volt, online && d.voltage !== undefined ? d.voltage : '–');
    setText(row.debug, online ? d.debug : '–');
    const selected = state.selection.has(d.key);
    if (row.check.checked !== selected) {
      row.check.checked = selected;
    }
  }

  matches(d) {
    const text = this.filterText.value.trim().toLowerCase();
    if (text && !d.sn.includes(text) && !d.name.toLowerCase().includes(text)) {
      return false;
    }
    const want = this.filterState.value;
    if (want && stateOf(d.status).cls !== want) {
      return false;
    }
    const gid = this.filterGroup.value;
    if (gid) {
      const g = state.groups.find((x) => String(x.gid) === gid);
      if (!g || !g.members.some((m) => m.id === d.id)) {
        return false;
      }
    }
    return true;
  }

  applyFilter() {
    let shown = 0;
    let shownSelected = 0;
    for (const d of state.devices) {
      const row = this.rows.get(d.key);
      const show = this.matches(d);
      if (row.shown !== show) {
        row.shown = show;
        row.tr.hidden = !show;
      }
      if (show) {
        shown += 1;
        if (state.selection.has(d.key)) {
          shownSelected += 1;
        }
      }
    }
    this.selectAll.checked = shown > 0 && shownSelected === shown;
    this.selectAll.indeterminate = shownSelected > 0 && shownSelected < shown;
    $('#dev-empty').hidden = shown > 0;
    setText($('#dev-empty'), state.devices.length === 0
      ? (state.lite ? 'No device is online yet. Start one, or run devsim to simulate a few.'
        : 'No devices in your account yet. Add one below.')
      : 'No device matches the filter.');
  }

  summarize(list) {
    const count = { online: 0, playing: 0, offline: 0, unused: 0 };
    for (const d of list) {
      count[stateOf(d.status).cls] += 1;
    }
    const parts = [`${list.length} device${list.length === 1 ? '' : 's'}`,
      `${count.online + count.playing} online`, `${count.playing} playing`, `${count.offline} offline`];
    if (count.unused) {
      parts.push(`${count.unused} out of use`);
    }
    setText($('#dev-summary'), parts.join(' · '));
  }

  toggle(key, on) {
    if (on) {
      state.selection.add(key);
    } else {
      state.selection.delete(key);
    }
    this.selectionChanged();
  }

  selectShown(on) {
    for (const d of state.devices) {
      const row = this.rows.get(d.key);
      if (row.shown) {
        if (on) {
          state.selection.add(d.key);
        } else {
          state.selection.delete(d.key);
        }
        row.check.checked = on;
      }
    }
    this.selectionChanged();
  }

  // Selects exactly the given device row ids (a group's members).
  selectIds(ids) {
    const want = new Set(ids);
    state.selection.clear();
    for (const d of state.devices) {
      if (want.has(d.id)) {
        state.selection.add(d.key);
      }
      this.rows.get(d.key).check.checked = state.selection.has(d.key);
    }
    this.selectionChanged();
  }

  selectionChanged() {
    const n = state.selection.size;
    setText($('#sel-count'), n === 0 ? 'No device selected' : `${n} selected`);
    $('#dev-actions').classList.toggle('none', n === 0);
    $('#dev-rename').disabled = n !== 1;
    this.applyFilter();
    emit('selection');
  }

  fillGroupFilter() {
    const select = this.filterGroup;
    const keep = select.value;
    select.replaceChildren(el('option', { value: '', text: 'All groups' }));
    for (const g of state.groups) {
      select.append(el('option', { value: String(g.gid), text: g.name }));
    }
    select.value = Array.from(select.options).some((o) => o.value === keep) ? keep : '';
    this.applyFilter();
  }

  selected() {
    return Array.from(state.selection).map((k) => state.byKey.get(k)).filter(Boolean);
  }

  wireActions() {
    const volRange = $('#dev-vol-range');
    const volNumber = $('#dev-vol');
    volRange.addEventListener('input', () => { volNumber.value = volRange.value; });
    volNumber.addEventListener('input', () => { volRange.value = volNumber.value; });

    $('#dev-set-vol').addEventListener('click', (e) => {
      const vol = Number(volNumber.value);
      const devices = this.selected();
      if (!(vol >= 1 && vol <= 63)) {
        notice('The volume must be between 1 and 63.', 'error');
        return;
      }
      busy(e.currentTarget, () => this.api.forSerials('/user/editvols', devices.map((d) => d.sn), { vol },
                                                       { fallback: 'The volume could not be set.' }),
           `Volume ${vol} sent to ${devices.length} device${devices.length === 1 ? '' : 's'}.`)
        .then(() => this.refresh());
    });

    $('#dev-stop').addEventListener('click', (e) => {
      const devices = this.selected();
      busy(e.currentTarget, () => this.api.forSerials('/user/urlstop', devices.map((d) => d.sn), {},
                                                       { fallback: 'The devices could not be stopped.' }),
           `Stop sent to ${devices.length} device${devices.length === 1 ? '' : 's'}.`);
    });

    $('#dev-play').addEventListener('click', (e) => {
      const url = $('#dev-file').value;
      const devices = this.selected();
      if (!url) {
        notice('Choose a file to play.', 'error');
        return;
      }
      busy(e.currentTarget, () => this.api.forSerials('/user/urlplay', devices.map((d) => d.sn), { url },
                                                       { fallback: 'The file could not be played.' }),
           `Playing on ${devices.length} device${devices.length === 1 ? '' : 's'}.`);
    });

    $('#dev-set-debug').addEventListener('click', (e) => {
      const dsv = Number($('#dev-debug').value);
      const devices = this.selected();
      busy(e.currentTarget, async () => {
        for (const d of devices) {
          await this.api.post('/user/sndebug', { dsv, sn: d.sn }, { fallback: 'The debug level could not be set.' });
        }
      }, `Debug level ${dsv} sent.`);
    });

    $('#dev-rename').addEventListener('click', (e) => {
      const [d] = this.selected();
      const newname = $('#dev-newname').value.trim();
      if (!d || !newname) {
        notice('Select one device and type its new name.', 'error');
        return;
      }
      busy(e.currentTarget, () => this.api.post('/user/redevname', { devid: d.id, newname },
                                                  { fallback: 'The device could not be renamed.' }),
           `Renamed to ${newname}.`).then(() => {
        $('#dev-newname').value = '';
        this.refresh();
      });
    });

    $('#dev-remove').addEventListener('click', (e) => {
      const devices = this.selected();
      if (!window.confirm(`Remove ${devices.length} device${devices.length === 1 ? '' : 's'} from your account?`)) {
        return;
      }
      busy(e.currentTarget, async () => {
        for (const d of devices) {
          await this.api.post('/user/deldevs', { snid: d.id }, { fallback: 'The device could not be removed.' });
          state.selection.delete(d.key);
        }
      }, 'Removed.').then(() => {
        this.selectionChanged();
        this.refresh();
      });
    });

    $('#dev-add-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const form = e.currentTarget;
      const sn = form.sn.value.trim().toLowerCase();
      const code = form.code.value.trim();
      busy(form.querySelector('button'), () => this.api.post('/user/deviceadd', {
        sn: `${sn}|${code}`, name: form.devname.value.trim() || sn.slice(-6),
        device_kind: form.warning.checked ? 1 : 0,
      }, { fallback: 'The device could not be added.' }), 'Device added.').then((r) => {
        if (r) {
          form.reset();
          this.refresh();
        }
      });
    });

    $('#dev-find-new').addEventListener('click', (e) => {
      busy(e.currentTarget, () => this.api.post('/user/olist', {}, { auth: false }), null).then((r) => {
        if (r) {
          this.showUnlisted(r.devlist || []);
        }
      });
    });
  }

  // Online devices that are not in the account yet; a click fills the add form.
  showUnlisted(online) {
    const mine = new Set(state.devices.map((d) => d.sn));
    const list = $('#dev-unlisted');
    const fresh = online.filter((o) => !mine.has(o.seed));
    list.replaceChildren();
    if (fresh.length === 0) {
      list.append(el('li', { text: 'Every online device is already in your list.' }));
      return;
    }
    for (const o of fresh.slice(0, 100)) {
      list.append(el('li', {}, el('code', { text: o.seed }), ' ',
                     el('button', { type: 'button', class: 'small', text: 'Use', onclick: () => {
                       const form = $('#dev-add-form');
                       form.sn.value = o.seed;
                       form.code.focus();
                     } })));
    }
    if (fresh.length > 100) {
      list.append(el('li', { text: `and ${fresh.length - 100} more` }));
    }
  }
}
