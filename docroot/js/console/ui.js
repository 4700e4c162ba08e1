// Small helpers shared by the console's views: element building, notices, busy buttons, the
// shared state (devices, selection, groups, files) and the "play on" target picker.

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) {
      continue;
    }
    if (k === 'class') {
      node.className = v;
    } else if (k === 'text') {
      node.textContent = v;
    } else if (k.startsWith('on')) {
      node.addEventListener(k.slice(2), v);
    } else if (k === 'dataset') {
      Object.assign(node.dataset, v);
    } else if (v === true) {
      node.setAttribute(k, '');
    } else {
      node.setAttribute(k, String(v));
    }
  }
  for (const c of children.flat()) {
    if (c !== undefined && c !== null && c !== false) {
      node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
  }
  return node;
}

export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

// Shared state. Views read it and listen on `bus` for "devices", "selection", "groups", "files".
export const state = {
  lite: false,
  devices: [],          // latest device list, in grid order
  byKey: new Map(),     // key -> device
  selection: new Set(), // keys
  groups: [],           // {gid, name, members: [{id, sn, name}]}
  files: [],            // {id, name, url, len, size, time}
};
export const bus = new EventTarget();
export function emit(name) {
  bus.dispatchEvent(new Event(name));
}
export function on(name, fn) {
  bus.addEventListener(name, fn);
}

let noticeTimer = 0;
// A line under the header: kind "ok" (fades), "error" (stays until the next notice or a click).
export function notice(message, kind = 'ok') {
  const box = $('#notice');
  box.textContent = message;
  box.className = 'notice ' + kind;
  box.hidden = false;
  clearTimeout(noticeTimer);
  if (kind === 'ok') {
    noticeTimer = setTimeout(() => { box.hidden = true; }, 5000);
  }
}

// Runs action with button disabled; shows its failure as a notice. Resolves with the action's
// value, or undefined when it failed.
export async function busy(button, action, done) {
  if (button) {
    button.disabled = true;
    button.classList.add('working');
  }
  try {
    const value = await action();
    if (done) {
      notice(typeof done === 'function' ? done(value) : done, 'ok');
    }
    return value;
  } catch (e) {
    if (!e || !e.sessionLost) {
      notice(e && e.name === 'ApiFailure' ? e.message : 'Something went wrong in the console: ' + e, 'error');
    }
    return undefined;
  } finally {
    if (button) {
      button.disabled = false;
      button.classList.remove('working');
    }
  }
}

export function duration(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${r}` : `${m}:${r}`;
}

export function deviceLabel(d) {
  return d.name ? d.name : d.sn;
}

// The devices an action is for: the grid's selection, or one group.
// Fills select with "Selected devices (n)" and one option per group; keeps the choice.
export function fillTargets(select) {
  const keep = select.value;
  select.replaceChildren(el('option', { value: 'sel', text: `Selected devices (${state.selection.size})` }));
  for (const g of state.groups) {
    select.append(el('option', { value: 'g' + g.gid, text: `Group: ${g.name} (${g.members.length})` }));
  }
  select.value = Array.from(select.options).some((o) => o.value === keep) ? keep : 'sel';
}

export function watchTargets(select) {
  fillTargets(select);
  on('selection', () => fillTargets(select));
  on('groups', () => fillTargets(select));
}

// {serials, ids, names} of the chosen target; ids are the devices' row ids (MySQL mode).
export function resolveTargets(select) {
  const out = { serials: [], ids: [], names: [] };
  if (select.value.startsWith('g')) {
    const g = state.groups.find((x) => 'g' + x.gid === select.value);
    for (const m of g ? g.members : []) {
      out.serials.push(m.sn);
      out.ids.push(m.id);
      out.names.push(m.name || m.sn);
    }
  } else {
    for (const key of state.selection) {
      const d = state.byKey.get(key);
      if (d) {
        out.serials.push(d.sn);
        if (d.id !== undefined) {
          out.ids.push(d.id);
        }
        out.names.push(deviceLabel(d));
      }
    }
  }
  return out;
}

export function fileOptions(select, { withNone = false } = {}) {
  const keep = select.value;
  select.replaceChildren();
  if (withNone) {
    select.append(el('option', { value: '', text: 'Choose a file' }));
  }
  for (const f of state.files) {
    select.append(el('option', { value: f.url, text: `${f.name} (${duration(f.len)})` }));
  }
  if (Array.from(select.options).some((o) => o.value === keep)) {
    select.value = keep;
  }
}
