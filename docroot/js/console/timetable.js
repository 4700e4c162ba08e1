// The timetable view: the account's bell tasks in a week grid (one column per weekday, today
// marked), a task's details with its files and devices, enable / disable, start and stop now,
// delete, and one form that adds or edits a task.

import { $, $$, busy, duration, el, notice, on, resolveTargets, state, watchTargets } from './ui.js';

const DAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
const NO_LIMIT = '无限制'; // the list's word for a date without limit

// "7:5:0" -> "07:05:00"
export function clock(text) {
  const p = String(text).split(':').map((x) => String(Number(x) || 0).padStart(2, '0'));
  while (p.length < 3) {
    p.push('00');
  }
  return p.slice(0, 3).join(':');
}

// The list's date ("2024-3-5" or the no-limit word) as a date input value, and back.
function toInputDate(shown) {
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(String(shown));
  return m ? `${m[1]}-${m[2].padStart(2, '0')}-${m[3].padStart(2, '0')}` : '';
}
function fromInputDate(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  return m ? `${m[1]}-${Number(m[2])}-${Number(m[3])}` : '';
}

function shownDate(text) {
  return text === NO_LIMIT || !text ? 'no limit' : text;
}

// Seven flags, Monday first. The server keeps the mask as a number, so a mask that starts with
// "0" may come back shorter: a shorter run of 0/1 digits gets its leading zeros back. Any other
// text is no mask and runs every day.
function daysOf(week) {
  let w = String(week);
  if (w.length > 0 && w.length < 7 && /^[01]+$/.test(w)) {
    w = w.padStart(7, '0');
  }
  return w.length === 7 ? Array.from(w).map((c) => c !== '0') : DAYS.map(() => true);
}

function daysText(week) {
  const on = daysOf(week);
  if (on.every(Boolean)) {
    return 'every day';
  }
  return DAYS.filter((d, i) => on[i]).join(', ') || 'no day';
}

export class TimetableView {
  constructor(api) {
    this.api = api;
    this.tasks = [];
    this.plants = [];
    this.editing = null; // task id being edited, or null for a new task
    this.form = $('#task-form');
    this.detail = $('#task-detail');
    watchTargets(this.form.target);
    on('files', () => this.fillFiles());
    this.form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.save();
    });
    $('#task-new').addEventListener('click', () => this.edit(null));
    $('#task-cancel').addEventListener('click', () => this.closeForm());
    const week = $('#task-days');
    DAYS.forEach((d, i) => {
      week.append(el('label', { class: 'day' }, el('input', { type: 'checkbox', name: 'day', value: i, checked: true }), d));
    });
  }

  async load() {
    if (state.lite) {
      this.tasks = [];
      this.render();
      return;
    }
    try {
      const reply = await this.api.post('/user/list_task', {}, { fallback: 'The timetable could not be read.' });
      this.tasks = reply.taskary || [];
    } catch (e) {
      if (!e.sessionLost) {
        notice(e.message, 'error');
      }
      return;
    }
    this.render();
  }

  setPlants(plants) {
    this.plants = plants;
    const select = this.form.plant;
    const keep = select.value;
    select.replaceChildren(el('option', { value: '0', text: 'None' }));
    for (const p of plants) {
      select.append(el('option', { value: String(p.pid), text: p.pname }));
    }
    select.value = Array.from(select.options).some((o) => o.value === keep) ? keep : '0';
    this.render();
  }

  render() {
    const grid = $('#week');
    grid.replaceChildren();
    $('#task-lite').hidden = !state.lite;
    const today = (new Date().getDay() + 6) % 7;
    DAYS.forEach((day, i) => {
      const col = el('section', { class: 'day-col' + (i === today ? ' today' : ''), dataset: { day: i } },
                     el('h3', { text: day + (i === today ? ' (today)' : '') }));
      const tasks = this.tasks.filter((t) => daysOf(t.week)[i])
        .sort((a, b) => clock(a.tasktime).localeCompare(clock(b.tasktime)));
      for (const t of tasks) {
        col.append(this.chip(t, i === today));
      }
      if (tasks.length === 0) {
        col.append(el('p', { class: 'muted small', text: 'no bells' }));
      }
      grid.append(col);
    });
  }

  // A running bell shows as running on today's column only.
  chip(t, today) {
    const plant = this.plants.find((p) => p.pid === t.groupid);
    const running = today && t.statu;
    const cls = ['chip', t.enable ? 'on' : 'off', running ? 'running' : ''].join(' ');
    return el('button', { type: 'button', class: cls, dataset: { task: t.id }, onclick: () => this.open(t.id) },
      el('span', { class: 'time', text: clock(t.tasktime) }), ' ',
      el('span', { class: 'tname', text: t.task_name }),
      el('span', { class: 'tstate', text: running ? 'running' : t.enable ? '' : 'off' }),
      plant ? el('span', { class: 'tplant', text: plant.pname }) : null);
  }

  async open(id) {
    const reply = await busy(null, () => this.api.post('/user/getone_task', { taskid: id },
                                                          { fallback: 'This task could not be read.' }));
    if (!reply) {
      return;
    }
    const t = reply.task;
    const files = reply.filelistary || [];
    const devs = reply.devlistary || [];
    const act = (label, path, done, cls) => el('button', { type: 'button', class: cls, text: label, onclick: (e) => {
      busy(e.currentTarget, () => this.api.post(path, { taskid: t.id }, { fallback: `${label} did not work.` }), done)
        .then((r) => r && this.load().then(() => this.open(t.id)));
    } });
    this.detail.replaceChildren(
      el('h3', {}, `${clock(t.tasktime)} ${t.task_name}`),
      el('dl', { class: 'facts' },
        el('dt', { text: 'Days' }), el('dd', { text: daysText(t.week) }),
        el('dt', { text: 'From' }), el('dd', { text: shownDate(t.startdate) }),
        el('dt', { text: 'Until' }), el('dd', { text: shownDate(t.enddate) }),
        el('dt', { text: 'Longest run' }), el('dd', { text: duration(t.len) }),
        el('dt', { text: 'Repetitions' }), el('dd', { text: String(t.kind) }),
        el('dt', { text: 'Pause' }), el('dd', { text: `${t.jiange} s` }),
        el('dt', { text: 'State' }), el('dd', { text: (t.enable ? 'enabled' : 'disabled') + (t.statu ? ', running' : '') }),
        el('dt', { text: 'Files' }), el('dd', { text: files.map((f) => f.filename).join(', ') || 'none' }),
        el('dt', { text: 'Devices' }), el('dd', { text: devs.map((d) => d.devname || d.device_seed).join(', ') || 'none' })),
      el('div', { class: 'row wrap' },
        t.enable ? act('Disable', '/user/disabletask', 'Task disabled.') : act('Enable', '/user/enabletask', 'Task enabled.'),
        act('Start now', '/user/starttask', 'Start requested.'),
        act('Stop', '/user/stoptask', 'Stop requested.'),
        el('button', { type: 'button', text: 'Edit', onclick: () => this.edit(t, files, devs) }),
        act('Delete', '/user/del_task', 'Task deleted.', 'danger')));
    this.detail.hidden = false;
    this.detail.dataset.task = t.id;
  }

  fillFiles() {
    const box = $('#task-files');
    const checked = new Set($$('input:checked', box).map((i) => i.value));
    box.replaceChildren();
    for (const f of state.files.filter((x) => x.id !== undefined)) {
      box.append(el('label', { class: 'pickfile' },
        el('input', { type: 'checkbox', name: 'file', value: f.id, checked: checked.has(String(f.id)) }),
        `${f.name} (${duration(f.len)})`));
    }
    if (!box.firstChild) {
      box.append(el('p', { class: 'muted small', text: 'Upload a file in the Files view first.' }));
    }
  }

  edit(t, files = [], devs = []) {
    const f = this.form;
    f.reset();
    this.fillFiles();
    this.editing = t ? t.id : null;
    $('#task-form-title').textContent = t ? 'Edit bell' : 'New bell';
    if (t) {
      f.tname.value = t.task_name;
      f.time.value = clock(t.tasktime);
      const on = daysOf(t.week);
      $$('input[name=day]', f).forEach((c, i) => { c.checked = on[i]; });
      f.startdate.value = toInputDate(t.startdate);
      f.enddate.value = toInputDate(t.enddate);
      f.minutes.value = Math.round(t.len / 60);
      f.kind.value = t.kind;
      f.jiange.value = t.jiange;
      f.enabled.checked = Boolean(t.enable);
      f.plant.value = String(t.groupid || 0);
      const ids = new Set(files.map((x) => String(x.id)));
      $$('input[name=file]', f).forEach((c) => { c.checked = ids.has(c.value); });
      f.keepdevs.checked = true;
      $('#task-keepdevs').hidden = devs.length === 0;
      $('#task-keepdevs-text').textContent = ` keep its ${devs.length} devices`;
    } else {
      $('#task-keepdevs').hidden = true;
      f.keepdevs.checked = false;
    }
    f.hidden = false;
    f.tname.focus();
  }

  closeForm() {
    this.form.hidden = true;
    this.editing = null;
  }

  async save() {
    const f = this.form;
    const days = $$('input[name=day]', f).map((c) => (c.checked ? '1' : '0')).join('');
    if (!days.includes('1')) {
      notice('Choose at least one weekday.', 'error');
      return;
    }
    if (!f.time.value) {
      notice('Give the bell a start time.', 'error');
      return;
    }
    const fileids = $$('input[name=file]:checked', f).map((c) => c.value);
    const target = resolveTargets(f.target);
    const keepDevices = this.editing !== null && f.keepdevs.checked;
    if (fileids.length === 0 || (!keepDevices && target.ids.length === 0)) {
      notice('Choose at least one file and at least one device (selected devices or a group).', 'error');
      return;
    }
    const values = {
      start_time: clock(f.time.value).replace(/^0(\d)/, '$1'),
      task_name: f.tname.value.trim() || 'Bell',
      len: Math.max(300, Math.round(Number(f.minutes.value || 5) * 60)),
      kind: f.kind.value || 1,
      jiange: f.jiange.value || 2,
      startdate: fromInputDate(f.startdate.value),
      enddate: fromInputDate(f.enddate.value),
    };
    const plant = Number(f.plant.value || 0);
    const enable = f.enabled.checked;
    const ok = await busy(f.querySelector('button[type=submit]'), async () => {
      let id = this.editing;
      if (id === null) {
        const r = await this.api.post('/user/add_task', { ...values, weeks: days, snids: target.ids.join('|'),
                                                          fileids: fileids.join('|') },
                                      { fallback: 'The bell could not be stored.' });
        id = Number(r.taskid);
      } else {
        await this.api.post('/user/edit_task', { taskid: id, ...values, week: days, enable: enable ? 1 : 0 },
                            { fallback: 'The bell could not be changed.' });
        if (!keepDevices) {
          await this.api.post('/user/editsns_task', { taskid: id, snids: target.ids.join('|') },
                              { fallback: 'The bell\'s devices could not be changed.' });
        }
        await this.api.post('/user/editfiles_task', { taskid: id, fileids: fileids.join('|') },
                            { fallback: 'The bell\'s files could not be changed.' });
      }
      if (this.editing === null && enable) {
        await this.api.post('/user/enabletask', { taskid: id }, { fallback: 'The bell was stored but could not be enabled.' });
      }
      if (plant > 0 || this.editing !== null) {
        await this.api.post('/user/plantedittask', { pid: plant, taskid: id },
                            { fallback: 'The bell was stored but not put into its task group.' });
      }
      return id;
    }, (id) => `Bell ${values.task_name} saved for ${values.start_time} (task ${id}).`);
    if (ok !== undefined) {
      this.closeForm();
      await this.load();
      if (!this.detail.hidden && Number(this.detail.dataset.task) === ok) {
        this.open(ok);
      }
    }
  }
}
