// The warnings view: warning plans (an audio URL for a set of devices, sounded by a device's
// alarm input or from here) and registrations (which audio a device's front or back alarm input
// fetches).

import { $, busy, deviceLabel, el, fileOptions, notice, on, resolveTargets, state, watchTargets } from './ui.js';

const INPUTS = { 1: 'front input', 2: 'back input' };

export class WarningsView {
  constructor(api) {
    this.api = api;
    this.plans = [];
    this.deviceSignature = '';
    watchTargets($('#plan-target'));
    on('files', () => {
      fileOptions($('#plan-file'), { withNone: true });
      fileOptions($('#reg-file'), { withNone: true });
    });
    on('devices', () => this.fillDevices());
    $('#plan-form').addEventListener('submit', (e) => {
      e.preventDefault();
      this.addPlan(e.currentTarget);
    });
    $('#reg-form').addEventListener('submit', (e) => {
      e.preventDefault();
      this.register(e.currentTarget);
    });
    $('#reg-clear').addEventListener('click', (e) => this.forceClear(e.currentTarget));
  }

  async load() {
    await Promise.all([this.loadPlans(), this.loadRegistrations()]);
  }

  async loadPlans() {
    const r = await busy(null, () => this.api.post('/user/wplantlist', {}, { fallback: 'The warning plans could not be read.' }));
    if (!r) {
      return;
    }
    this.plans = r.list || [];
    const list = $('#plan-list');
    list.replaceChildren();
    const source = $('#reg-plan');
    source.replaceChildren(el('option', { value: '', text: 'a plain file (below)' }));
    for (const p of this.plans) {
      const count = String(p.snids).split('|').filter((s) => s.trim().length === 32).length;
      list.append(el('li', {},
        el('span', { class: 'grow' }, el('strong', { text: p.name }), ` · ${count} devices · `,
           el('span', { class: 'muted url', text: p.url })),
        el('button', { type: 'button', class: 'small', text: 'Sound now', onclick: (e) => {
          busy(e.currentTarget, () => this.api.get('/user/startwarning', { pltid: p.id },
                                                   { fallback: 'The plan could not be sounded.' }),
               `${p.name} is playing on its devices.`);
        } }),
        el('button', { type: 'button', class: 'small danger', text: 'Delete', onclick: (e) => {
          busy(e.currentTarget, () => this.api.post('/user/wplantrm', { pltid: p.id },
                                                    { fallback: 'The plan could not be deleted.' }), 'Plan deleted.')
            .then((x) => x && this.loadPlans());
        } })));
      source.append(el('option', { value: String(p.id), text: `plan ${p.name}` }));
    }
    if (this.plans.length === 0) {
      list.append(el('li', { class: 'muted', text: 'No warning plans.' }));
    }
  }

  async loadRegistrations() {
    const r = await busy(null, () => this.api.post('/user/wfilelistrg', {}, { fallback: 'The registrations could not be read.' }));
    if (!r) {
      return;
    }
    const list = $('#reg-list');
    list.replaceChildren();
    for (const g of r.ary || []) {
      list.append(el('li', {},
        el('span', { class: 'grow' }, el('strong', { text: g.devname || g.sn }), ` · ${INPUTS[g.fb === 1 ? 1 : 2]} · `,
           g.kind ? `plan ${g.filename}` : g.filename),
        el('button', { type: 'button', class: 'small danger', text: 'Remove', onclick: (e) => {
          busy(e.currentTarget, () => this.api.post('/user/wfileunrg', { sn: g.sn, fb: g.fb, rgid: g.id },
                                                    { fallback: 'The registration could not be removed.' }),
               'Registration removed; the device\'s alarm audio is cleared.').then((x) => x && this.loadRegistrations());
        } })));
    }
    if (!list.firstChild) {
      list.append(el('li', { class: 'muted', text: 'No registrations.' }));
    }
  }

  fillDevices() {
    const signature = state.devices.map((d) => d.key + deviceLabel(d)).join(',');
    if (signature === this.deviceSignature) {
      return;
    }
    this.deviceSignature = signature;
    const select = $('#reg-device');
    const keep = select.value;
    select.replaceChildren(el('option', { value: '', text: 'Choose a device' }));
    for (const d of state.devices) {
      select.append(el('option', { value: d.sn, text: d.name ? `${d.name} (${d.sn.slice(-6)})` : d.sn }));
    }
    select.value = keep;
  }

  addPlan(form) {
    const url = form.url.value.trim() || form.file.value;
    const t = resolveTargets($('#plan-target'));
    if (!form.pname.value.trim() || !url) {
      notice('Give the plan a name and choose its audio.', 'error');
      return;
    }
    busy(form.querySelector('button'), () => this.api.post('/user/wplantadd', {
      plantname: form.pname.value.trim(), url, snlist: t.serials.join('|'),
    }, { fallback: 'The plan could not be stored.' }), 'Warning plan stored.').then((r) => {
      if (r) {
        form.reset();
        this.loadPlans();
      }
    });
  }

  chosenDevice(form) {
    const d = state.devices.find((x) => x.sn === form.device.value);
    if (!d) {
      notice('Choose a device.', 'error');
    }
    return d;
  }

  register(form) {
    const d = this.chosenDevice(form);
    if (!d) {
      return;
    }
    const fb = form.fb.value;
    const common = { sn: d.sn, dname: deviceLabel(d), fb };
    let call;
    if (form.plan.value) {
      call = () => this.api.post('/user/wplantrg', { ...common, pltid: form.plan.value },
                                 { fallback: 'The device could not be registered.' });
    } else {
      const f = state.files.find((x) => x.url === form.file.value);
      if (!f) {
        notice('Choose a plan or a file.', 'error');
        return;
      }
      call = () => this.api.post('/user/wfilerg', { ...common, url: f.url, filename: f.name },
                                 { fallback: 'The device could not be registered.' });
    }
    busy(form.querySelector('button[type=submit]'), call, `${deviceLabel(d)} registered.`)
      .then((r) => r && this.loadRegistrations());
  }

  forceClear(button) {
    const form = $('#reg-form');
    const d = this.chosenDevice(form);
    if (d) {
      busy(button, () => this.api.post('/user/wfileforceunrg', { sn: d.sn, fb: form.fb.value },
                                       { fallback: 'The device\'s alarm audio could not be cleared.' }),
           `Alarm audio of ${deviceLabel(d)} cleared.`);
    }
  }
}
