// The groups view: device groups (create, fill from the grid's selection, rename, delete) and
// actions on a whole group (select it in the grid, volume, stop).

import { $, busy, el, emit, notice, on, state } from './ui.js';

export class GroupsView {
  constructor(api, devices, show) {
    this.api = api;
    this.devices = devices;
    this.show = show; // switches to another view by name
    this.list = $('#group-list');
    on('devices', () => this.updateCounts());
    on('selection', () => {
      $('#group-with-sel').nextSibling.textContent = ` with the ${state.selection.size} selected devices`;
    });
    $('#group-add-form').addEventListener('submit', (e) => {
      e.preventDefault();
      this.create(e.currentTarget);
    });
  }

  async load() {
    if (state.lite) {
      state.groups = [];
      emit('groups');
      this.render();
      return;
    }
    try {
      const reply = await this.api.post('/user/listdetailgroups', {}, { fallback: 'The groups could not be read.' });
      state.groups = (reply.list || []).map((g) => ({
        gid: g.gid,
        name: g.name,
        members: (g.dlist || []).map((m) => ({ id: m.Did, sn: m.Dsn, name: m.name })),
      }));
    } catch (e) {
      if (!e.sessionLost) {
        notice(e.message, 'error');
      }
      return;
    }
    emit('groups');
    this.render();
  }

  selectedIds() {
    return Array.from(state.selection).map((k) => state.byKey.get(k)).filter((d) => d && d.id !== undefined)
      .map((d) => d.id);
  }

  async create(form) {
    const gname = form.gname.value.trim();
    if (!gname) {
      notice('Give the group a name.', 'error');
      return;
    }
    const ids = form.withsel.checked ? this.selectedIds() : [];
    const done = await busy(form.querySelector('button'), async () => {
      const r = await this.api.post('/user/addgname', { gname }, { fallback: 'The group could not be created.' });
      if (ids.length > 0) {
        await this.setMembers(r.gid, ids);
      }
      return true;
    }, `Group ${gname} created.`);
    if (done) {
      form.reset();
      this.load();
    }
  }

  setMembers(gid, ids) {
    return this.api.post('/user/editgdevs', { gid, devids: ids.join('|') },
                         { fallback: 'The group members could not be saved.' });
  }

  render() {
    this.list.replaceChildren();
    if (state.groups.length === 0) {
      this.list.append(el('p', { class: 'empty', text: state.lite ? 'Groups need the MySQL database (dbk > 0).' : 'No groups yet.' }));
      return;
    }
    for (const g of state.groups) {
      this.list.append(this.card(g));
    }
    this.updateCounts();
  }

  card(g) {
    const rename = el('input', { type: 'text', value: g.name, 'aria-label': 'group name', class: 'grow' });
    const vol = el('input', { type: 'number', min: 1, max: 63, value: 10, 'aria-label': 'volume', class: 'narrow' });
    const serials = () => g.members.map((m) => m.sn);
    return el('article', { class: 'card group', dataset: { gid: g.gid } },
      el('h3', {}, el('span', { text: g.name }), ' ', el('span', { class: 'count muted' })),
      el('p', { class: 'members muted', text: g.members.slice(0, 8).map((m) => m.name || m.sn).join(', ') +
        (g.members.length > 8 ? ` and ${g.members.length - 8} more` : '') }),
      el('div', { class: 'row wrap' },
        el('button', { type: 'button', text: 'Select in grid', onclick: () => {
          this.devices.selectIds(g.members.map((m) => m.id));
          this.show('devices');
        } }),
        el('button', { type: 'button', text: 'Set members to selection', onclick: (e) => {
          const ids = this.selectedIds();
          if (ids.length === 0) {
            notice('Select devices in the Devices view first.', 'error');
            return;
          }
          busy(e.currentTarget, () => this.setMembers(g.gid, ids), `${g.name} now has ${ids.length} devices.`)
            .then(() => this.load());
        } })),
      el('div', { class: 'row wrap' },
        el('label', { class: 'inline' }, 'Volume ', vol),
        el('button', { type: 'button', text: 'Set', onclick: (e) => {
          busy(e.currentTarget, () => this.api.forSerials('/user/editvols', serials(), { vol: vol.value },
                                                          { fallback: 'The volume could not be set.' }),
               `Volume ${vol.value} sent to ${g.name}.`);
        } }),
        el('button', { type: 'button', text: 'Stop', onclick: (e) => {
          busy(e.currentTarget, () => this.api.forSerials('/user/urlstop', serials(), {},
                                                          { fallback: 'The group could not be stopped.' }),
               `Stop sent to ${g.name}.`);
        } })),
      el('div', { class: 'row wrap' }, rename,
        el('button', { type: 'button', text: 'Rename', onclick: (e) => {
          busy(e.currentTarget, () => this.api.post('/user/editgname', { gid: g.gid, gname: rename.value.trim() },
                                                    { fallback: 'The group could not be renamed.' }), 'Renamed.')
            .then(() => this.load());
        } }),
        el('button', { type: 'button', class: 'danger', text: 'Delete', onclick: (e) => {
          if (window.confirm(`Delete group ${g.name}? Its devices stay.`)) {
            busy(e.currentTarget, () => this.api.post('/user/delgroup', { gid: g.gid },
                                                      { fallback: 'The group could not be deleted.' }), 'Group deleted.')
              .then(() => this.load());
          }
        } })));
  }

  updateCounts() {
    for (const card of this.list.querySelectorAll('article.group')) {
      const g = state.groups.find((x) => String(x.gid) === card.dataset.gid);
      if (!g) {
        continue;
      }
      let online = 0;
      for (const m of g.members) {
        const d = state.byKey.get('d' + m.id);
        if (d && d.status !== 0) {
          online += 1;
        }
      }
      card.querySelector('.count').textContent = `${g.members.length} devices, ${online} online`;
    }
  }
}
