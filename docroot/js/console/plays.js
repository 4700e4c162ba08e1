// Beside the timetable: task groups (a set of bells enabled or disabled together) and
// temporary plays (files repeated on devices now, until stopped or done).

import { $, busy, duration, el, fileOptions, notice, on, resolveTargets, state, watchTargets } from './ui.js';

export class PlaysView {
  constructor(api, timetable) {
    this.api = api;
    this.timetable = timetable;
    watchTargets($('#tmp-target'));
    on('files', () => fileOptions($('#tmp-file'), { withNone: true }));
    $('#tmp-form').addEventListener('submit', (e) => {
      e.preventDefault();
      this.startTemp(e.currentTarget);
    });
    $('#plant-form').addEventListener('submit', (e) => {
      e.preventDefault();
      this.addPlant(e.currentTarget);
    });
  }

  async load() {
    if (state.lite) {
      this.timetable.setPlants([]);
      return;
    }
    await Promise.all([this.loadPlants(), this.loadTemp()]);
  }

  async loadPlants() {
    const r = await busy(null, () => this.api.post('/user/listplant', {}, { fallback: 'The task groups could not be read.' }));
    if (!r) {
      return;
    }
    const plants = r.list || [];
    this.timetable.setPlants(plants);
    const list = $('#plant-list');
    list.replaceChildren();
    for (const p of plants) {
      const act = (label, path, done, cls) => el('button', { type: 'button', class: 'small ' + (cls || ''), text: label,
        onclick: (e) => busy(e.currentTarget, () => this.api.post(path, { pid: p.pid }, { fallback: `${label} did not work.` }), done)
          .then((x) => x && this.timetable.load().then(() => this.loadPlants())) });
      list.append(el('li', {}, el('span', { class: 'grow', text: p.pname }),
        act('Enable all', '/user/plantenable', `All bells of ${p.pname} enabled.`),
        act('Disable all', '/user/plantdisable', `All bells of ${p.pname} disabled.`),
        act('Delete', '/user/deleteplant', 'Task group deleted; its bells stay.', 'danger')));
    }
    if (plants.length === 0) {
      list.append(el('li', { class: 'muted', text: 'No task groups.' }));
    }
  }

  addPlant(form) {
    const pname = form.pname.value.trim();
    if (!pname) {
      notice('Give the task group a name.', 'error');
      return;
    }
    busy(form.querySelector('button'), () => this.api.post('/user/addplant', { pname },
                                                             { fallback: 'The task group could not be created.' }),
         `Task group ${pname} created.`).then((r) => {
      if (r) {
        form.reset();
        this.loadPlants();
      }
    });
  }

  async loadTemp() {
    if (state.lite) {
      return;
    }
    const r = await busy(null, () => this.api.post('/user/tmplistpl', {}, {
      fallback: 'The temporary plays could not be read.',
      // An empty list comes with res false.
      accept: (x) => Array.isArray(x.tps),
    }));
    const list = $('#tmp-list');
    list.replaceChildren();
    for (const p of (r && r.tps) || []) {
      list.append(el('li', {}, el('span', { class: 'grow', text: `Play ${p.tmpid}: ${p.playmode} × with ${p.jiange} s pause` }),
        el('button', { type: 'button', class: 'small danger', text: 'Stop', onclick: (e) => {
          busy(e.currentTarget, () => this.api.post('/user/tmpstoppl', { tpid: p.tmpid },
                                                    { fallback: 'The play could not be stopped.' }), 'Stop requested.')
            .then(() => setTimeout(() => this.loadTemp(), 1500));
        } })));
    }
    if (!list.firstChild) {
      list.append(el('li', { class: 'muted', text: 'Nothing is playing.' }));
    }
  }

  startTemp(form) {
    const file = state.files.find((f) => f.url === form.file.value);
    const t = resolveTargets($('#tmp-target'));
    if (!file || file.id === undefined) {
      notice('Choose a file.', 'error');
      return;
    }
    if (t.ids.length === 0) {
      notice('Select devices in the Devices view, or choose a group.', 'error');
      return;
    }
    const playmode = Number(form.repeat.value) || 1;
    busy(form.querySelector('button'), () => this.api.post('/user/tmpstartpl', {
      snids: t.ids.join('|'), fileids: String(file.id), playmode, jiange: form.pause.value || 2,
    }, { fallback: 'The play could not be started.' }),
    `${file.name} plays ${playmode} × (${duration(file.len * playmode)}) on ${t.ids.length} devices.`)
      .then((r) => r && setTimeout(() => this.loadTemp(), 1500));
  }
}
