// The console's only way to the server: form posts to the public web API, the reply checked and
// any refusal turned into a sentence (errors.js). The session (user id, token, name) lives in the
// browser tab's sessionStorage, so a reload keeps it and closing the tab ends it.

import { endsSession, sentenceFor } from './errors.js';

const STORE_KEY = 'speakerd.console.session';
const DEFAULT_TIMEOUT_MS = 30000;
// A list of serial numbers is cut into requests of this many: each request must stay below the
// server's maxRequestSize (16000 bytes by default), and 200 serial numbers take about 6600.
export const SERIALS_PER_REQUEST = 200;

export class ApiFailure extends Error {
  constructor(message, details) {
    super(message);
    this.name = 'ApiFailure';
    this.path = details.path;
    this.token = details.token; // kept for the developer console, never shown
    this.code = details.code;
    this.sessionLost = Boolean(details.sessionLost);
  }
}

function failureToken(reply) {
  if (reply.info !== undefined && reply.info !== null && reply.info !== '') {
    return String(reply.info);
  }
  if (reply.ES !== undefined) {
    return 'ES' + reply.ES;
  }
  if (reply.dbk !== undefined) {
    return 'dbk';
  }
  return '';
}

export class Api extends EventTarget {
  constructor() {
    super();
    this.session = null;
    try {
      const saved = JSON.parse(sessionStorage.getItem(STORE_KEY) || 'null');
      if (saved && saved.id && saved.token) {
        this.session = saved;
      }
    } catch (e) {
      this.session = null;
    }
  }

  async signIn(username, password) {
    const reply = await this.post('/user/gtoken', { username, passwd: password }, { auth: false });
    this.session = { id: reply.userid, token: reply.token, name: username.trim() };
    sessionStorage.setItem(STORE_KEY, JSON.stringify(this.session));
    return this.session;
  }

  signOut() {
    this.session = null;
    sessionStorage.removeItem(STORE_KEY);
  }

  // Posts params to path and resolves with the reply object when it says res true (or when
  // opts.accept(reply) says so). Rejects with an ApiFailure whose message is for the operator.
  // opts: auth (default true: adds id and token), timeoutMs, fallback (sentence when the reply
  // carries no known token), accept.
  async post(path, params = {}, opts = {}) {
    const body = new URLSearchParams();
    if (opts.auth !== false) {
      if (!this.session) {
        throw this.fail(path, 'ER_', undefined);
      }
      body.set('id', String(this.session.id));
      body.set('token', this.session.token);
    }
    for (const [k, v] of Object.entries(params)) {
      if (v !== undefined && v !== null) {
        body.set(k, String(v));
      }
    }
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), opts.timeoutMs || DEFAULT_TIMEOUT_MS);
    let response;
    let text;
    try {
      response = await fetch(path, { method: 'POST', body, signal: abort.signal, cache: 'no-store' });
      text = await response.text();
    } catch (e) {
      throw this.fail(path, abort.signal.aborted ? 'http:timeout' : 'http:network');
    } finally {
      clearTimeout(timer);
    }
    return this.check(path, response.status, text, opts);
  }

  // The one unauthenticated GET of the API (sounding a warning plan); resolves like post().
  async get(path, params = {}, opts = {}) {
    const query = new URLSearchParams();
    for (const [k, v] of Object.entries(params)) {
      query.set(k, String(v));
    }
    let response;
    let text;
    try {
      response = await fetch(`${path}?${query}`, { cache: 'no-store' });
      text = await response.text();
    } catch (e) {
      throw this.fail(path, 'http:network');
    }
    return this.check(path, response.status, text, opts);
  }

  // Uploads file as the form field "file" with params beside it; onProgress(fraction) follows
  // the bytes sent. Resolves like post().
  upload(path, params, file, onProgress, opts = {}) {
    return new Promise((resolve, reject) => {
      if (!this.session) {
        reject(this.fail(path, 'ER_'));
        return;
      }
      const form = new FormData();
      form.set('id', String(this.session.id));
      form.set('token', this.session.token);
      for (const [k, v] of Object.entries(params)) {
        form.set(k, String(v));
      }
      form.set('file', file, file.name);
      const xhr = new XMLHttpRequest();
      xhr.open('POST', path);
      xhr.upload.onprogress = (e) => {
        if (e.lengthComputable && onProgress) {
          onProgress(e.loaded / e.total);
        }
      };
      xhr.upload.onload = () => onProgress && onProgress(1);
      xhr.onerror = () => reject(this.fail(path, 'http:network'));
      xhr.ontimeout = () => reject(this.fail(path, 'http:timeout'));
      xhr.onload = () => {
        try {
          resolve(this.check(path, xhr.status, xhr.responseText, opts));
        } catch (e) {
          reject(e);
        }
      };
      xhr.send(form);
    });
  }

  // One action for many devices: params plus "snlist", in as many requests as the list needs.
  async forSerials(path, serials, params = {}, opts = {}) {
    if (serials.length === 0) {
      throw this.fail(path, 'snlist_error');
    }
    for (let i = 0; i < serials.length; i += SERIALS_PER_REQUEST) {
      await this.post(path, { ...params, snlist: serials.slice(i, i + SERIALS_PER_REQUEST).join('|') }, opts);
    }
  }

  check(path, status, text, opts) {
    if (status !== 200) {
      throw this.fail(path, status === 413 || status === 503 ? 'http:' + status : 'http:bad-reply');
    }
    let reply;
    try {
      reply = JSON.parse(text);
    } catch (e) {
      throw this.fail(path, 'http:bad-reply');
    }
    if (reply === null || typeof reply !== 'object') {
      throw this.fail(path, 'http:bad-reply');
    }
    const ok = opts.accept ? opts.accept(reply) : reply.res === true;
    if (!ok) {
      throw this.fail(path, failureToken(reply), reply.code, opts.fallback);
    }
    return reply;
  }

  fail(path, token, code, fallback) {
    const sessionLost = this.session !== null && endsSession(path, token, code);
    const failure = new ApiFailure(sentenceFor(path, token, code, fallback), { path, token, code, sessionLost });
    if (sessionLost) {
      this.dispatchEvent(new CustomEvent('session-lost', { detail: failure.message }));
    }
    return failure;
  }
}
