// Shared code of the search scripts find.js, findsc.js and find.so, which speakerd runs with node
// for "/user/fnkukei", "/user/fnckukei" and "/user/fnokukei". Installed beside speakerd with its
// npm modules (node_modules); speakerd puts that directory on NODE_PATH for the scripts.
//
// Input (standard input, one JSON object): the request's parameters as strings, "sqlme" with the
// database settings (sqlmeip, sqlmeport, sqlmeusername, sqlmepasswd, sqlmebasename, sqlmedbk:
// 1 MySQL, 0 the encrypted lite file), "__path", and for findsc.js "__key"/"__port" of the data
// relay, which holds the parameters.
//
// Parameters: "id" and "token" of the account (checked against `sbox_users` here: speakerd checks
// nothing for these paths) and "name", the fragment to look for in the names of the account's
// files, devices and tasks (case-insensitive; empty finds everything).
//
// Output (standard output): one JSON object in the web API's envelope:
//   {"res": true, "userid": id, "info": "SUC", "name": fragment,
//    "files": [{id, name, url, len}], "devices": [{id, name, sn}], "tasks": [{id, name, start_time, enable}]}
// or {"res": false, "info": token} with "code" as the web API has it: "Parer" (a parameter is
// missing), -1 "_FALSE5" (no such account), -2 "_FALSE6" (wrong token), "ER_EXE" (the database
// failed). The database settings are never printed.

'use strict';

const crypto = require('crypto');
const net = require('net');
const path = require('path');
const { spawn } = require('child_process');

const MAX_INPUT_BYTES = 1024 * 1024;
const RELAY_TIMEOUT_MS = 5000;
const QUERY_TIMEOUT_MS = 20000;
const MAX_QUERY_OUTPUT_BYTES = 64 * 1024 * 1024;

const ERRORS = {
    missing: { res: false, info: 'Parer' },
    unknownId: { res: false, code: -1, info: '_FALSE5' },
    wrongToken: { res: false, code: -2, info: '_FALSE6' },
    failed: { res: false, info: 'ER_EXE' },
};

// The statements, the same on MySQL and on the lite file; values are bound, never written in.
// Device and file names are stored Base64-encoded, so they are matched here after decoding; task
// names are plain and matched by the database (LIKE with '!' escaping the fragment's wildcards).
const SQL = {
    account: 'SELECT `id`, `token` FROM `sbox_users` WHERE `id` = :userid',
    files: 'SELECT `id`, `filename`, `url`, `len` FROM `userfile` WHERE `userid` = :userid ORDER BY `id`',
    devices: 'SELECT `id`, `device_name`, `device_seed` FROM `sbox_device_info` WHERE `user_id` = :userid ORDER BY `id`',
    tasks: "SELECT `id`, `task_name`, `start_time`, `enable` FROM `task` WHERE `userid` = :userid " +
        "AND `task_name` LIKE :pattern ESCAPE '!' ORDER BY `id`",
};

class ReplyError extends Error {
    constructor(reply) {
        super(reply.info);
        this.reply = reply;
    }
}

// Reads standard input to its end (bounded) and parses it.
function readInput() {
    return new Promise((resolve, reject) => {
        const chunks = [];
        let size = 0;
        process.stdin.on('data', (chunk) => {
            size += chunk.length;
            if (size > MAX_INPUT_BYTES) {
                reject(new Error('input too long'));
                process.stdin.destroy();
                return;
            }
            chunks.push(chunk);
        });
        process.stdin.on('end', () => {
            try {
                resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
            } catch (e) {
                reject(new Error('input is not JSON'));
            }
        });
        process.stdin.on('error', reject);
    });
}

// Fetches the data parked under key on the data relay port: the object, or null when the relay
// has nothing under that key.
function fetchRelay(port, key) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        let size = 0;
        const socket = net.connect({ host: '127.0.0.1', port: Number(port) });
        socket.setTimeout(RELAY_TIMEOUT_MS, () => socket.destroy(new Error('relay timed out')));
        socket.on('connect', () => socket.write(`${Number(key)}\n`));
        socket.on('data', (chunk) => {
            size += chunk.length;
            if (size > MAX_INPUT_BYTES) {
                socket.destroy(new Error('relay data too long'));
                return;
            }
            chunks.push(chunk);
        });
        socket.on('error', reject);
        socket.on('close', (hadError) => {
            if (hadError)
                return;
            const text = Buffer.concat(chunks).toString('utf8');
            if (text.length === 0) {
                resolve(null);
                return;
            }
            try {
                resolve(JSON.parse(text));
            } catch (e) {
                reject(new Error('relay data is not JSON'));
            }
        });
    });
}

// A database session over MySQL (npm mysql2, prepared statements).
async function openMysql(sqlme) {
    const mysql = require('mysql2/promise');
    const connection = await mysql.createConnection({
        host: String(sqlme.sqlmeip || '127.0.0.1'),
        port: Number(sqlme.sqlmeport) || 3306,
        user: String(sqlme.sqlmeusername || ''),
        password: String(sqlme.sqlmepasswd || ''),
        database: String(sqlme.sqlmebasename || ''),
        namedPlaceholders: true,
        connectTimeout: 5000,
        charset: 'utf8mb4',
    });
    return {
        async query(sql, params) {
            const [rows] = await connection.execute({ sql, timeout: QUERY_TIMEOUT_MS }, params);
            return rows;
        },
        close() {
            return connection.end().catch(() => {});
        },
    };
}

// A database session over the encrypted lite file, through litequery beside this file (node
// cannot open SQLCipher files by itself). Each statement is one run of the helper; the key goes
// on its standard input, never on its command line.
function openLite(sqlme) {
    const helper = path.join(__dirname, 'litequery');
    const file = String(sqlme.sqlmebasename || '');
    const key = String(sqlme.sqlmepasswd || '');
    return {
        query(sql, params) {
            const named = {};
            for (const [name, value] of Object.entries(params))
                named[`:${name}`] = value;
            return new Promise((resolve, reject) => {
                const child = spawn(helper, [], { stdio: ['pipe', 'pipe', 'pipe'], timeout: QUERY_TIMEOUT_MS });
                const out = [];
                let size = 0;
                let errors = '';
                child.stdout.on('data', (chunk) => {
                    size += chunk.length;
                    if (size > MAX_QUERY_OUTPUT_BYTES) {
                        child.kill('SIGKILL');
                        return;
                    }
                    out.push(chunk);
                });
                child.stderr.on('data', (chunk) => {
                    if (errors.length < 2000)
                        errors += chunk.toString('utf8');
                });
                child.on('error', reject);
                child.on('close', (status) => {
                    if (status !== 0) {
                        reject(new Error(`litequery ${status}: ${errors.trim()}`));
                        return;
                    }
                    try {
                        resolve(JSON.parse(Buffer.concat(out).toString('utf8')));
                    } catch (e) {
                        reject(new Error('litequery output is not JSON'));
                    }
                });
                child.stdin.on('error', () => {}); // a helper that fails early closes its input
                child.stdin.end(JSON.stringify({ file, key, sql, params: named }));
            });
        },
        close() {
            return Promise.resolve();
        },
    };
}

function openDatabase(sqlme) {
    if (!sqlme || typeof sqlme !== 'object')
        throw new Error('no database settings');
    return Number(sqlme.sqlmedbk) === 1 ? openMysql(sqlme) : openLite(sqlme);
}

// As the web API reads "id": a decimal integer, anything else is 0.
function userIdOf(text) {
    const m = /^\s*([+-]?\d+)/.exec(String(text));
    if (!m)
        return 0;
    const n = Number(m[1]);
    return Number.isSafeInteger(n) && n >= -2147483648 && n <= 2147483647 ? n : 0;
}

// Compared without leaking where two tokens differ.
function sameSecret(a, b) {
    const ha = crypto.createHash('sha256').update(String(a)).digest();
    const hb = crypto.createHash('sha256').update(String(b)).digest();
    return crypto.timingSafeEqual(ha, hb);
}

function decodeName(stored) {
    if (stored === null || stored === undefined)
        return '';
    return Buffer.from(String(stored), 'base64').toString('utf8');
}

function contains(name, fragment) {
    return name.toLowerCase().includes(fragment.toLowerCase());
}

function likePattern(fragment) {
    return `%${fragment.replace(/[!%_]/g, (c) => `!${c}`)}%`;
}

// The account of the request, or a ReplyError.
async function checkCaller(db, params) {
    if (typeof params.id !== 'string' || typeof params.token !== 'string')
        throw new ReplyError(ERRORS.missing);
    const userid = userIdOf(params.id);
    const rows = await db.query(SQL.account, { userid });
    if (rows.length === 0)
        throw new ReplyError(ERRORS.unknownId);
    const stored = rows[0].token === null || rows[0].token === undefined ? '' : String(rows[0].token);
    // An account that was never given a token cannot be used with one.
    if (stored === '' || stored === 'none' || !sameSecret(params.token.trim(), stored))
        throw new ReplyError(ERRORS.wrongToken);
    return userid;
}

async function search(db, userid, fragment) {
    const files = (await db.query(SQL.files, { userid }))
        .map((r) => ({ id: Number(r.id), name: decodeName(r.filename), url: String(r.url), len: Number(r.len) }))
        .filter((f) => contains(f.name, fragment));
    const devices = (await db.query(SQL.devices, { userid }))
        .map((r) => ({ id: Number(r.id), name: decodeName(r.device_name), sn: String(r.device_seed) }))
        .filter((d) => contains(d.name, fragment));
    const tasks = (await db.query(SQL.tasks, { userid, pattern: likePattern(fragment) }))
        .map((r) => ({ id: Number(r.id), name: String(r.task_name), start_time: Number(r.start_time), enable: Number(r.enable) }));
    return { files, devices, tasks };
}

function print(reply) {
    process.stdout.write(`${JSON.stringify(reply, null, 4)}\n`);
}

// The whole run of a search script. getParams(input) gives the request's parameters.
async function main(getParams) {
    let db = null;
    try {
        const input = await readInput();
        const params = await getParams(input);
        if (!params || typeof params !== 'object' || typeof params.name !== 'string')
            throw new ReplyError(ERRORS.missing);
        db = await openDatabase(input.sqlme);
        const userid = await checkCaller(db, params);
        const found = await search(db, userid, params.name);
        print({ res: true, userid, info: 'SUC', name: params.name, ...found });
    } catch (e) {
        if (e instanceof ReplyError) {
            print(e.reply);
        } else {
            // Error texts from the drivers name no password; the input is never echoed.
            process.stderr.write(`search failed: ${e && e.message ? e.message : e}\n`);
            print(ERRORS.failed);
            process.exitCode = 1;
        }
    } finally {
        if (db)
            await db.close();
    }
}

module.exports = { main, fetchRelay, ReplyError, ERRORS };
