#!/usr/bin/env node
// Speech files for speakerd, made on this machine: espeak-ng speaks the text into a WAV file and
// the MP3 encoder turns that into an MP3. Works without network and needs no npm packages.
//
//   node tts.js <volume> <speed> <voice> <output.mp3> <text file>
//
//   volume   0..100, 50 is normal (espeak-ng amplitude 0..200)
//   speed    0..100, 50 is normal (about 100..350 words a minute)
//   voice    a voice name the web clients send (see VOICES); unknown names use the default
//   output   the MP3 to write; a bare file name is written beside the text file
//   text     UTF-8 text to speak
//
// Environment: SPEAKERD_ESPEAK (default "espeak-ng") and SPEAKERD_MP3_ENCODER (default "lame")
// name the programs. SPEAKERD_TTS_APPID, SPEAKERD_TTS_API_SECRET and SPEAKERD_TTS_API_KEY carry
// the speech-service account; they come in the environment so that no other user can read them
// from a process list. Synthesis here is local, so they are not needed and never printed.
//
// Programs run with argument lists, never through a shell. The intermediate WAV file is named
// after the output (output + ".wav") and removed on every path out. Exit status: 0 done,
// 2 bad arguments, 3 speech failed, 4 encoding failed.

'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');

const CHILD_TIMEOUT_MS = 25000;
const MAX_STDERR = 4096;

// Voice names of the clients' speech service, mapped to espeak-ng voices. The Mandarin voice
// reads Latin text as English, so mixed Chinese and English text works with it.
const MANDARIN_FEMALE = { voice: 'cmn+f3', pitch: 55 };
const MANDARIN_MALE = { voice: 'cmn', pitch: 45 };
const MANDARIN_CHILD = { voice: 'cmn+f5', pitch: 80 };
const CANTONESE_FEMALE = { voice: 'yue+f3', pitch: 55 };
const ENGLISH_FEMALE = { voice: 'en-us+f3', pitch: 55 };
const ENGLISH_MALE = { voice: 'en-us', pitch: 45 };

const VOICES = {
  xiaoyan: MANDARIN_FEMALE,
  x_xiaoyan: MANDARIN_FEMALE,
  x2_xiaoyan: MANDARIN_FEMALE,
  x4_xiaoyan: MANDARIN_FEMALE,
  aisxping: MANDARIN_FEMALE,
  aisjinger: MANDARIN_FEMALE,
  x4_yezi: MANDARIN_FEMALE,
  x2_yezi: MANDARIN_FEMALE,
  x2_xiaojuan: MANDARIN_FEMALE,
  vixy: MANDARIN_FEMALE,
  aisjiuxu: MANDARIN_MALE,
  xiaofeng: MANDARIN_MALE,
  x_xiaofeng: MANDARIN_MALE,
  xiaoyu: MANDARIN_MALE,
  vixf: MANDARIN_MALE,
  aisbabyxu: MANDARIN_CHILD,
  x_xiaoxin: MANDARIN_CHILD,
  x2_xiaoxin: MANDARIN_CHILD,
  xiaomei: CANTONESE_FEMALE,
  x_xiaomei: CANTONESE_FEMALE,
  catherine: ENGLISH_FEMALE,
  x_catherine: ENGLISH_FEMALE,
  mary: ENGLISH_FEMALE,
  henry: ENGLISH_MALE,
  x_henry: ENGLISH_MALE,
  john: ENGLISH_MALE,
};
const DEFAULT_VOICE = MANDARIN_FEMALE;

function voiceFor(name) {
  const key = String(name).trim().toLowerCase();
  return Object.prototype.hasOwnProperty.call(VOICES, key) ? VOICES[key] : DEFAULT_VOICE;
}

// An integer in [lo, hi]; anything that is not a number reads as def.
function bounded(text, lo, hi, def) {
  const n = /^\s*-?\d+\s*$/.test(String(text)) ? parseInt(text, 10) : def;
  return Math.min(hi, Math.max(lo, n));
}

function wordsPerMinute(speed) {
  const s = bounded(speed, 0, 100, 50);
  return s <= 50 ? Math.round(100 + s * 1.5) : Math.round(175 + (s - 50) * 3.5);
}

function amplitude(volume) {
  return bounded(volume, 0, 100, 50) * 2;
}

function run(program, args) {
  return new Promise((resolve) => {
    let errors = '';
    let done = false;
    const child = spawn(program, args, { stdio: ['ignore', 'ignore', 'pipe'], shell: false });
    const timer = setTimeout(() => {
      errors += `${program}: killed after ${CHILD_TIMEOUT_MS} ms\n`;
      child.kill('SIGKILL');
    }, CHILD_TIMEOUT_MS);
    child.stderr.on('data', (d) => {
      if (errors.length < MAX_STDERR) errors += d.toString().slice(0, MAX_STDERR - errors.length);
    });
    const finish = (code, why) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve({ ok: code === 0, why: why || errors.trim() });
    };
    child.on('error', (e) => finish(-1, `${program}: ${e.message}`));
    child.on('close', (code) => finish(code));
  });
}

function removeQuietly(file) {
  try {
    fs.unlinkSync(file);
  } catch (e) {
    // already gone
  }
}

async function main(argv) {
  if (argv.length < 5) {
    process.stderr.write('usage: node tts.js <volume> <speed> <voice> <output.mp3> <text file>\n');
    return 2;
  }
  const [volume, speed, voiceName, outName, textFile] = argv;
  if (!fs.existsSync(textFile) || !fs.statSync(textFile).isFile()) {
    process.stderr.write('tts: text file missing\n');
    return 2;
  }
  const output = outName.includes('/') ? path.resolve(outName) : path.join(path.dirname(path.resolve(textFile)), outName);
  const wav = `${output}.wav`;
  const voice = voiceFor(voiceName);
  const espeak = process.env.SPEAKERD_ESPEAK || 'espeak-ng';
  const encoder = process.env.SPEAKERD_MP3_ENCODER || 'lame';
  try {
    const spoken = await run(espeak, [
      '-v', voice.voice,
      '-s', String(wordsPerMinute(speed)),
      '-a', String(amplitude(volume)),
      '-p', String(voice.pitch),
      '-b', '1',
      '-f', path.resolve(textFile),
      '-w', wav,
    ]);
    if (!spoken.ok || !fs.existsSync(wav)) {
      process.stderr.write(`tts: speech failed: ${spoken.why}\n`);
      return 3;
    }
    const encoded = await run(encoder, ['-S', '--resample', '44.1', '-b', '128', wav, output]);
    if (!encoded.ok || !fs.existsSync(output)) {
      removeQuietly(output);
      process.stderr.write(`tts: encoding failed: ${encoded.why}\n`);
      return 4;
    }
    return 0;
  } finally {
    removeQuietly(wav);
  }
}

if (require.main === module) {
  main(process.argv.slice(2)).then(
    (code) => process.exit(code),
    (e) => {
      process.stderr.write(`tts: ${e && e.message}\n`);
      process.exit(3);
    },
  );
}

module.exports = { voiceFor, wordsPerMinute, amplitude, VOICES, DEFAULT_VOICE };
