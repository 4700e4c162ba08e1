// Talk page: captures the microphone, encodes it to MP3 in the browser (lamejs) and streams it
// through the server's WebSocket gateway to the chosen speakers.
//
// Gateway protocol: the first message is the request's UTF-8 byte length, "\n", and the request
// (a JSON object with the account's user id and token and the live-stream fields). The gateway
// answers "PraseER1"/"PraseER" for a refused token and "PraseER2" for a request that is too long;
// once the speakers are reserved it relays "WELL", and from then on every message is one MP3
// chunk in Base64. "DISS" means the stream was refused.
(function () {
  'use strict';

  const SAMPLE_RATE = 44100;
  const BITRATE_KBPS = 64;
  const PROCESSOR_FRAMES = 4096;
  // The gateway closes a client whose audio piles up; stop before the browser does the same.
  const MAX_BUFFERED_BYTES = 512 * 1024;

  const el = (id) => document.getElementById(id);
  const statusBox = el('status');
  let session = null;

  function setStatus(state, text) {
    statusBox.dataset.state = state;
    statusBox.className = state === 'live' ? 'live' : state === 'error' ? 'error' : '';
    statusBox.textContent = text;
  }

  function setRunning(running) {
    el('start').disabled = running;
    el('stop').disabled = !running;
  }

  // "length\nJSON" with the length in UTF-8 bytes.
  function framedRequest(request) {
    const json = JSON.stringify(request);
    return new TextEncoder().encode(json).length + '\n' + json;
  }

  function toBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function toPcm16(samples) {
    const out = new Int16Array(samples.length);
    for (let i = 0; i < samples.length; ++i) {
      const s = Math.max(-1, Math.min(1, samples[i]));
      out[i] = s < 0 ? s * 0x8000 : s * 0x7fff;
    }
    return out;
  }

  function peak(samples) {
    let p = 0;
    for (let i = 0; i < samples.length; ++i)
      p = Math.max(p, Math.abs(samples[i]));
    return p;
  }

  const answers = {
    PraseER1: 'The token was refused: get a new token and try again.',
    PraseER: 'The token was refused: get a new token and try again.',
    PraseER2: 'The request is too long: choose fewer speakers.',
    DISS: 'The stream was refused: check the speakers and the levels.',
  };

  class TalkSession {
    constructor(options) {
      this.options = options;
      this.stopped = false;
      this.live = false;
      this.sentBytes = 0;
      // Created inside the click that starts the session, so the browser lets it run.
      try {
        this.ctx = new AudioContext({ sampleRate: SAMPLE_RATE });
      } catch (e) {
        this.ctx = new AudioContext();
      }
    }

    async start() {
      if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia)
        throw new Error('The microphone is not available here: open this page over HTTPS or from localhost.');
      setStatus('connecting', 'Asking for the microphone…');
      this.stream = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true },
      });
      if (this.stopped)
        return this.release();
      setStatus('connecting', 'Connecting to the gateway…');
      const host = location.hostname || '127.0.0.1';
      // A page loaded over HTTPS may only open wss://: the gateway is then reached through a TLS
      // proxy on the given port.
      const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
      const url = scheme + (host.includes(':') ? '[' + host + ']' : host) + ':' + this.options.port + '/';
      this.ws = new WebSocket(url);
      this.ws.onopen = () => {
        this.opened = true;
        this.ws.send(framedRequest(this.options.request));
      };
      this.ws.onmessage = (e) => this.onMessage(String(e.data));
      this.ws.onclose = (e) => this.onClose(e);
    }

    onMessage(text) {
      if (text.startsWith('WELL')) {
        this.beginAudio();
        return;
      }
      this.failed = answers[text] || ('The server answered: ' + text);
      setStatus('error', this.failed);
    }

    beginAudio() {
      if (this.live || this.stopped)
        return;
      this.live = true;
      this.encoder = new lamejs.Mp3Encoder(1, this.ctx.sampleRate, BITRATE_KBPS);
      this.source = this.ctx.createMediaStreamSource(this.stream);
      this.processor = this.ctx.createScriptProcessor(PROCESSOR_FRAMES, 1, 1);
      this.processor.onaudioprocess = (e) => {
        const samples = e.inputBuffer.getChannelData(0);
        el('level').style.width = Math.round(peak(samples) * 100) + '%';
        this.send(this.encoder.encodeBuffer(toPcm16(samples)));
      };
      this.source.connect(this.processor);
      // A processor only runs while connected to an output; it writes silence there.
      this.processor.connect(this.ctx.destination);
      this.ctx.resume();
      setStatus('live', 'Live: the speakers play what you say.');
    }

    send(mp3) {
      if (!mp3 || mp3.length === 0 || !this.ws || this.ws.readyState !== WebSocket.OPEN)
        return;
      if (this.ws.bufferedAmount > MAX_BUFFERED_BYTES) {
        this.failed = 'The network is too slow for live audio.';
        setStatus('error', this.failed);
        this.stop();
        return;
      }
      const bytes = new Uint8Array(mp3.buffer, mp3.byteOffset, mp3.length);
      this.ws.send(toBase64(bytes));
      this.sentBytes += bytes.length;
      statusBox.dataset.sent = String(this.sentBytes);
    }

    onClose(e) {
      const wasStopped = this.stopped;
      this.stop();
      if (this.failed)
        return;
      if (wasStopped)
        setStatus('closed', 'Stopped.');
      else if (!this.opened)
        setStatus('error', 'The gateway on port ' + this.options.port + ' cannot be reached.');
      else
        setStatus('error', 'The gateway closed the connection (' + e.code + ').');
    }

    stop() {
      if (this.stopped)
        return;
      this.stopped = true;
      if (this.encoder && this.live)
        this.send(this.encoder.flush());
      this.release();
      // Queued chunks leave before the close frame.
      if (this.ws && this.ws.readyState <= WebSocket.OPEN)
        this.ws.close(1000);
      setRunning(false);
      if (session === this)
        session = null;
    }

    release() {
      if (this.processor) {
        this.processor.onaudioprocess = null;
        this.processor.disconnect();
      }
      if (this.source)
        this.source.disconnect();
      if (this.stream)
        this.stream.getTracks().forEach((t) => t.stop());
      if (this.ctx && this.ctx.state !== 'closed')
        this.ctx.close();
    }
  }

  function readForm() {
    const devices = el('devices').value.split(/[\s,;]+/).map((s) => s.trim().toLowerCase()).filter((s) => s);
    return {
      port: Number(el('wsport').value),
      request: {
        userid: Number(el('userid').value),
        token: el('token').value.trim(),
        cmd: 'PLAYLIST',
        Umask: 'talk',
        ulevel: Number(el('ulevel').value),
        plevel: Number(el('plevel').value),
        Umagic: 0,
        snlist: devices,
      },
    };
  }

  el('talk').addEventListener('submit', (e) => {
    e.preventDefault();
    if (session)
      return;
    const options = readForm();
    if (options.request.snlist.length === 0) {
      setStatus('error', 'Enter at least one speaker serial number.');
      return;
    }
    session = new TalkSession(options);
    setRunning(true);
    const current = session;
    current.start().catch((err) => {
      current.failed = err.message || String(err);
      current.stop();
      setStatus('error', current.failed);
    });
  });

  el('stop').addEventListener('click', () => {
    if (session)
      session.stop();
  });

  window.addEventListener('pagehide', () => {
    if (session)
      session.stop();
  });

  setStatus('idle', 'Idle.');
})();
