// The files view: upload an MP3 with a progress bar, the account's files with length and size,
// play one on the chosen devices, delete; and spoken announcements made on the server.

import { SERIALS_PER_REQUEST } from './api.js';
import { $, busy, duration, el, emit, notice, resolveTargets, state, watchTargets } from './ui.js';

const SPEECH_TIMEOUT_MS = 120000;

// Stored names are the hexadecimal bytes of the display name; the lite list shows only those.
function nameFromStored(url) {
  const base = decodeURIComponent(url.split('/').pop() || '').replace(/\.mp3T?$/, '');
  if (!/^([0-9a-f]{2})+$/.test(base)) {
    return base;
  }
  const bytes = new Uint8Array(base.match(/../g).map((h) => parseInt(h, 16)));
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch (e) {
    return base;
  }
}

// "2026-12-13T06:48:52.000" -> "2026-12-13 06:48"
function shownTime(text) {
  const m = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2})/.exec(String(text));
  return m ? `${m[1]} ${m[2]}` : String(text);
}

function stamp(d) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

function normalize(list) {
  const urls = new Set(list.map((f) => f.url));
  return list
    // Lite mode lists the upload beside its encoded copy ("...mp3T"); devices play the copy.
    .filter((f) => f.id !== undefined || !urls.has(f.url + 'T'))
    .map((f) => ({
      id: f.id,
      name: f.filename !== undefined ? f.filename : nameFromStored(f.url),
      url: f.url,
      len: Number(f.len) || 0,
      size: f.sizeStr || '',
      time: f.time || '',
    }));
}

export class FilesView {
  constructor(api) {
    this.api = api;
    this.table = $('#file-table tbody');
    this.target = $('#file-target');
    watchTargets(this.target);
    watchTargets($('#tts-target'));
    $('#upload-form').addEventListener('submit', (e) => {
      e.preventDefault();
      this.upload(e.currentTarget);
    });
    $('#tts-form').addEventListener('submit', (e) => {
      e.preventDefault();
      this.speak(e.currentTarget, e.submitter && e.submitter.value === 'save');
    });
  }

  async load() {
    try {
      const reply = await this.api.post('/user/listfile', {}, {
        fallback: 'Your files could not be listed.',
        // The lite form of the list is the list alone.
        accept: (r) => r.res === true || (r.res === undefined && Array.isArray(r.filelist)),
      });
      state.files = normalize(reply.filelist || []);
    } catch (e) {
      if (!e.sessionLost) {
        notice(e.message, 'error');
      }
      return;
    }
    emit('files');
    this.render();
  }

  render() {
    this.table.replaceChildren();
    $('#file-empty').hidden = state.files.length > 0;
    for (const f of state.files) {
      this.table.append(el('tr', { dataset: { url: f.url } },
        el('td', { class: 'name', text: f.name, title: f.name }),
        el('td', { class: 'num', text: duration(f.len) }),
        el('td', { class: 'num', text: f.size }),
        el('td', { class: 'time', text: shownTime(f.time) }),
        el('td', { class: 'row-actions' },
          el('button', { type: 'button', class: 'small play', text: 'Play', onclick: (e) => this.play(e.currentTarget, f) }),
          f.id !== undefined
            ? el('button', { type: 'button', class: 'small danger', text: 'Delete', onclick: (e) => this.remove(e.currentTarget, f) })
            : null)));
    }
  }

  upload(form) {
    const file = form.file.files[0];
    if (!file) {
      notice('Choose an MP3 file first.', 'error');
      return;
    }
    const bar = $('#upload-progress');
    const pct = $('#upload-pct');
    bar.value = 0;
    bar.hidden = false;
    pct.textContent = '0 %';
    const progress = (fraction) => {
      const p = Math.round(fraction * 100);
      bar.value = p;
      pct.textContent = p < 100 ? `${p} %` : 'Converting for the speakers…';
    };
    const params = {};
    if (form.filename.value.trim()) {
      params.filename = form.filename.value.trim();
    }
    busy(form.querySelector('button'), () => this.api.upload('/user/uploadfile', params, file, progress,
                                                              { fallback: 'The file could not be uploaded.' }))
      .then((r) => {
        if (!r) {
          pct.textContent = 'Upload failed.';
          return;
        }
        if (r.info === 'Decode_error') {
          notice('Uploaded, but the encoder could not convert it; speakers may not play it.', 'error');
        } else {
          notice(`Uploaded ${r.filename} (${duration(r.len)}).`, 'ok');
        }
        pct.textContent = 'Done.';
        form.reset();
        this.load();
      });
  }

  play(button, f) {
    const t = resolveTargets(this.target);
    if (t.serials.length === 0) {
      notice('Select devices in the Devices view, or choose a group.', 'error');
      return;
    }
    busy(button, () => this.api.forSerials('/user/urlplay', t.serials, { url: f.url },
                                           { fallback: 'The file could not be played.' }),
         `Playing ${f.name} on ${t.serials.length} device${t.serials.length === 1 ? '' : 's'}.`);
  }

  remove(button, f) {
    if (!window.confirm(`Delete ${f.name}? Tasks that play it will skip it.`)) {
      return;
    }
    busy(button, () => this.api.post('/user/delfile', { fileid: f.id }, { fallback: 'The file could not be deleted.' }),
         'File deleted.').then((r) => r && this.load());
  }

  // Makes speech on the server and plays it on the target; save: only keep it as a file.
  speak(form, save) {
    const text = form.text.value.trim();
    if (!text) {
      notice('Type what should be said.', 'error');
      return;
    }
    const t = resolveTargets($('#tts-target'));
    if (!save && t.serials.length === 0) {
      notice('Select devices in the Devices view, or choose a group.', 'error');
      return;
    }
    const params = {
      text,
      shengyin: form.voice.value,
      speed: form.speed.value,
      vol: form.volume.value,
      filename: form.ttsname.value.trim() || `Announcement ${stamp(new Date())}`,
    };
    const opts = { timeoutMs: SPEECH_TIMEOUT_MS, fallback: 'The announcement could not be made.' };
    const button = form.querySelector(save ? 'button[value=save]' : 'button[value=play]');
    busy(button, async () => {
      if (save) {
        await this.api.post('/user/savettsfile', params, opts);
      } else if (t.serials.length <= SERIALS_PER_REQUEST) {
        await this.api.post('/user/ttsplayfile', { ...params, snlist: t.serials.join('|') }, opts);
      } else {
        // One file, played in as many requests as the device list needs.
        const made = await this.api.post('/user/savettsfile', params, opts);
        await this.api.forSerials('/user/urlplay', t.serials, { url: made.url }, opts);
      }
    }, save ? 'Announcement saved as a file.' : `Announcement playing on ${t.serials.length} device${t.serials.length === 1 ? '' : 's'}.`)
      .then(() => this.load());
  }
}
