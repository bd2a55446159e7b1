// Runs one DOS session in DOSBox-X or DOSBox, built for WebAssembly (the
// npm package "emulators"), headless under node, for the tests of the DOS
// programs on an emulated PC-9801 and IBM PC.
//
//   node dosbox.js SESSION.json
//
// SESSION.json:
//   emulator  "dosbox-x" (default) or "dosbox"
//   config    lines for dosbox.conf, sections included ("[dosbox]",
//             "machine=pc98", "[cpu]", "cputype=8086", ...)
//   folder    a host folder whose files become drive C: (mount c .); what
//             the session leaves there is written back into it at the end
//   commands  the DOS commands to run, in a batch file C:\SESSION.BAT; the
//             harness begins it with CLS and PAUSE (see FIRST_ROW) and ends
//             it by showing END_MARK, at which the session ends
//   keys      [{after, send}]: once the last row of the text screen that
//             holds anything ends with after (a regular expression), type
//             send (a string: letters, digits, ". \ - ", "\r" for Enter)
//             on the emulator's keyboard, without Shift, so letters arrive
//             in lower case; in order, each once
//   timeout   seconds the whole session may take (default 60)
//   screen    a file name: the text screen as the session left it is written
//             there, in the folder, one row a line (ASCII; any other cell
//             as "?"), for what a program shows on a CPU our helpers cannot
//             run on
//
// Writes one JSON line to standard output: {ok, error, screens} where
// screens are the text rows seen when each key was sent.  Exit status 0
// when the session ran to its end, 1 otherwise, 77 when the package is
// not installed.
'use strict';
const fs = require('fs');
const path = require('path');

let emulators;
try {
    require('emulators'); // it sets globalThis.emulators
    emulators = globalThis.emulators;
} catch (e) {
    process.stdout.write(JSON.stringify({ok: false, error: 'the npm package emulators is not installed'}) + '\n');
    process.exit(77);
}

// Node has no ImageData, which the package's screenshot code names.
globalThis.ImageData ??= class {
    constructor(data, width, height) {
        Object.assign(this, {data, width, height});
    }
};

// ---- The guard around sleeps that cannot unwind -------------------------
//
// The asyncify build yields to JavaScript by unwinding the wasm stack, and
// only the functions asyncify instrumented can take part in that.  A sleep
// while any other function is on the stack (DOSBox-X's PC-98 BIOS waiting
// for vertical sync, its mouse reset, the console's key check) would end
// in "RuntimeError: unreachable".  Such a sleep is skipped: its wake-up is
// called at once, which leaves the stack as it is.

function leb(bytes, at) {
    let value = 0, shift = 0, b;
    do {
        b = bytes[at++];
        value += (b & 0x7f) * 2 ** shift;
        shift += 7;
    } while (b & 0x80);
    return [value, at];
}

// The indices of the functions of the wasm binary that asyncify left alone.
// An instrumented function reads the asyncify state global and compares it
// with 1 (unwinding) or 2 (rewinding): global.get S, i32.const 1|2, i32.eq.
function uninstrumentedFunctions(wasmFile, jsFile) {
    const bytes = fs.readFileSync(wasmFile);
    const js = fs.readFileSync(jsFile, 'latin1');
    const exportName = /_asyncify_start_unwind=wasmExports\["([^"]+)"\]/.exec(js)[1];
    let at = 8, imported = 0, exportIndex = -1, code = null;
    while (at < bytes.length) {
        const id = bytes[at];
        let size;
        [size, at] = leb(bytes, at + 1);
        const end = at + size;
        if (id === 2) { // imports: functions among them come first in the index space
            let n, p = at;
            [n, p] = leb(bytes, p);
            for (let i = 0; i < n; i++) {
                let len;
                [len, p] = leb(bytes, p); p += len;
                [len, p] = leb(bytes, p); p += len;
                const kind = bytes[p++];
                if (kind === 0) { [, p] = leb(bytes, p); imported++; }
                else if (kind === 1) { p++; const flags = bytes[p++]; [, p] = leb(bytes, p); if (flags & 1) [, p] = leb(bytes, p); }
                else if (kind === 2) { const flags = bytes[p++]; [, p] = leb(bytes, p); if (flags & 1) [, p] = leb(bytes, p); }
                else if (kind === 3) p += 2;
                else throw new Error('unknown import kind ' + kind);
            }
        } else if (id === 7) { // exports
            let n, p = at;
            [n, p] = leb(bytes, p);
            for (let i = 0; i < n; i++) {
                let len, index;
                [len, p] = leb(bytes, p);
                const name = bytes.toString('latin1', p, p + len);
                p += len;
                const kind = bytes[p++];
                [index, p] = leb(bytes, p);
                if (kind === 0 && name === exportName) exportIndex = index;
            }
        } else if (id === 10) {
            code = [at, end];
        }
        at = end;
    }
    const bodies = [];
    let n, p = code[0];
    [n, p] = leb(bytes, p);
    for (let i = 0; i < n; i++) {
        let size;
        [size, p] = leb(bytes, p);
        bodies.push(bytes.subarray(p, p + size));
        p += size;
    }
    // asyncify_start_unwind: i32.const 1, global.set S.
    const start = bodies[exportIndex - imported];
    const set = start.indexOf(Buffer.from([0x41, 0x01, 0x24]));
    const [state] = leb(start, set + 3);
    const stateBytes = [];
    for (let v = state; ; ) {
        const b = v & 0x7f;
        v >>>= 7;
        if (v) stateBytes.push(b | 0x80); else { stateBytes.push(b); break; }
    }
    const unwinding = Buffer.from([0x23, ...stateBytes, 0x41, 0x01, 0x46]);
    const rewinding = Buffer.from([0x23, ...stateBytes, 0x41, 0x02, 0x46]);
    const plain = new Set();
    bodies.forEach((body, i) => {
        if (body.indexOf(unwinding) < 0 && body.indexOf(rewinding) < 0)
            plain.add(imported + i);
    });
    if (plain.size > bodies.length - 50) // nothing found: the scan no longer fits the build
        throw new Error('no asyncify-instrumented functions found in ' + wasmFile);
    return plain;
}

// How many sleeps were skipped and taken, for the report of a session
// that timed out.
const guardStats = {skipped: 0, slept: 0};

function guardSleeps(module, plain) {
    let sleep;
    Object.defineProperty(module, 'sync_sleep', {
        configurable: true,
        get() {
            if (!sleep)
                return sleep;
            return wakeUp => {
                const limit = Error.stackTraceLimit;
                Error.stackTraceLimit = Infinity;
                const stack = new Error().stack;
                Error.stackTraceLimit = limit;
                for (const m of stack.matchAll(/wasm-function\[(\d+)\]/g))
                    if (plain.has(Number(m[1]))) {
                        guardStats.skipped++;
                        guardStats.last = m[1];
                        return wakeUp();
                    }
                guardStats.slept++;
                return sleep(wakeUp);
            };
        },
        set(value) {
            sleep = value;
        },
    });
}

// ---- The text screen ------------------------------------------------------
//
// Read from the emulator's own memory, the buffer that holds the text
// screen, found by the text PAUSE shows on its first row right after CLS
// (see FIRST_ROW).  PC-98: one 16-bit character code a cell (a
// double-byte character fills two cells; only ASCII prompts are looked
// for, any other cell reads as "?").  IBM: DOSBox-X keeps the VGA's planes
// interleaved, a cell's character every 8 bytes; DOSBox keeps the cells as
// a program sees them at B8000h, a character every 2 bytes.

class Screen {
    constructor(module, pc98, stride) {
        this.module = module;
        this.pc98 = pc98;
        this.stride = stride;
        this.base = -1;
    }

    pattern(text) {
        const cell = this.pc98 ? 2 : this.stride;
        const bytes = Buffer.alloc(text.length * cell);
        for (let i = 0; i < text.length; i++)
            bytes[i * cell] = text.charCodeAt(i);
        return {bytes, cell};
    }

    // Finds the screen by the text its first row begins with; false until
    // it shows.
    find(firstRow) {
        const heap = this.module.HEAPU8;
        const {bytes, cell} = this.pattern(firstRow);
        const buf = Buffer.from(heap.buffer, heap.byteOffset, heap.byteLength);
        for (let at = buf.indexOf(bytes[0]); at >= 0; at = buf.indexOf(bytes[0], at + 1)) {
            // Every byte of a PC-98 cell; the character alone of an IBM one.
            let i = 0;
            while (i < bytes.length && (i % cell !== 0 && !this.pc98 || buf[at + i] === bytes[i]))
                i++;
            if (i === bytes.length) {
                this.base = at;
                return true;
            }
        }
        return false;
    }

    rows() {
        const heap = this.module.HEAPU8;
        const cell = this.pc98 ? 2 : this.stride;
        const out = [];
        for (let r = 0; r < 25; r++) {
            let row = '';
            for (let c = 0; c < 80; c++) {
                const at = this.base + (r * 80 + c) * cell;
                const code = heap[at] | (this.pc98 ? heap[at + 1] << 8 : 0);
                row += code >= 0x20 && code < 0x7f ? String.fromCharCode(code) : code === 0 ? ' ' : '?';
            }
            out.push(row.replace(/ +$/, ''));
        }
        return out;
    }

    // The last row that holds anything, above the PC-98's row of function
    // key labels.
    lastRow() {
        const rows = this.rows().slice(0, this.pc98 ? 24 : 25);
        for (let r = rows.length - 1; r >= 0; r--)
            if (rows[r] !== '')
                return rows[r];
        return '';
    }
}

// ---- The session ----------------------------------------------------------

function filesOf(folder, prefix = '') {
    const out = [];
    for (const name of fs.readdirSync(path.join(folder, prefix))) {
        const rel = prefix ? prefix + '/' + name : name;
        if (fs.statSync(path.join(folder, rel)).isDirectory())
            out.push(...filesOf(folder, rel));
        else
            out.push(rel);
    }
    return out;
}

function treeFiles(node, prefix = '') {
    const out = [];
    for (const child of node.nodes ?? []) {
        const rel = prefix ? prefix + '/' + child.name : child.name;
        if (child.nodes) out.push(...treeFiles(child, rel), {dir: rel});
        else out.push({file: rel});
    }
    return out;
}

const END_MARK = 'keplu-session-end';
// The batch begins with CLS and PAUSE: the screen is found by the text
// PAUSE shows on its first row, and the key that ends the PAUSE is typed
// once it is found.
const FIRST_ROW = 'Press any key';

function keyCodes(text) {
    const codes = [];
    for (const ch of text) {
        if (ch === '\r') codes.push(257);
        else if (/[A-Za-z0-9]/.test(ch)) codes.push(ch.toUpperCase().charCodeAt(0));
        else if ('.\\- '.includes(ch)) codes.push({'.': 46, '\\': 92, '-': 45, ' ': 32}[ch]);
        else throw new Error('no key for ' + JSON.stringify(ch));
    }
    return codes;
}

async function main() {
    const session = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
    const x = (session.emulator ?? 'dosbox-x') === 'dosbox-x';
    const dist = path.dirname(require.resolve('emulators'));
    const build = x ? 'wdosbox-x' : 'wdosbox';
    const plain = uninstrumentedFunctions(path.join(dist, build + '.wasm'), path.join(dist, build + '.js'));
    emulators.pathPrefix = dist + '/';
    const modules = await emulators.wasmModules();
    const wasm = await (x ? modules.dosboxx() : modules.dosbox());
    let module = null;
    const instantiate = wasm.instantiate.bind(wasm);
    wasm.instantiate = async m => {
        module = m;
        if (plain)
            guardSleeps(m, plain);
        return instantiate(m);
    };

    const conf = [
        '[sdl]', 'autolock=false',
        '[mixer]', 'nosound=true',
        '[dosbox]', ...(session.config ?? []),
        '[autoexec]', 'mount c .', 'c:', 'session.bat',
    ].join('\n') + '\n';
    const init = [{dosboxConf: conf, jsdosConf: {version: '8.4.2'}}];
    for (const rel of filesOf(session.folder))
        init.push({path: rel, contents: new Uint8Array(fs.readFileSync(path.join(session.folder, rel)))});
    const batch = ['@ECHO OFF', 'CLS', 'PAUSE', ...session.commands, 'ECHO ' + END_MARK].join('\r\n') + '\r\n';
    init.push({path: 'SESSION.BAT', contents: new Uint8Array(Buffer.from(batch, 'latin1'))});

    const ci = await emulators[x ? 'dosboxXNode' : 'dosboxNode'](init);
    if (process.env.DOSBOX_DEBUG) {
        ci.events().onStdout(m => process.stderr.write('stdout: ' + m + '\n'));
        ci.events().onMessage((t, ...a) => process.stderr.write('message: ' + t + ' ' + a.join(' ') + '\n'));
    }
    const pc98 = (session.config ?? []).includes('machine=pc98');
    const screen = new Screen(module, pc98, x ? 8 : 2);
    // The batch ends by showing a mark on the console; DOSBox-X would not
    // quit at an EXIT, it starts its shell again.
    let exited = false;
    ci.events().onStdout(line => { if (line.trim().endsWith(END_MARK)) exited = true; });
    const keys = [{after: '.*', send: ' '}, ...(session.keys ?? [])];
    const screens = [];
    const deadline = Date.now() + (session.timeout ?? 60) * 1000;
    let error = null;
    while (!exited) {
        if (Date.now() > deadline) {
            error = 'timed out' + (keys.length ? ' waiting for ' + JSON.stringify(keys[0].after) : '') +
                    ' ' + JSON.stringify(guardStats) + ' ' + JSON.stringify(screen.base >= 0 ? screen.rows() : []);
            break;
        }
        await new Promise(resolve => setTimeout(resolve, 20));
        if (!keys.length || exited)
            continue;
        if (screen.base < 0 && !screen.find(FIRST_ROW))
            continue;
        if (new RegExp(keys[0].after + '$').test(screen.lastRow())) {
            screens.push(screen.rows());
            // One key at a time, as typed, each after the last one's release.
            for (const code of keyCodes(keys.shift().send)) {
                ci.simulateKeyPress(code);
                await new Promise(resolve => setTimeout(resolve, 60));
            }
        }
    }
    if (exited) {
        const tree = await ci.fsTree();
        const seen = new Set();
        for (const entry of treeFiles(tree)) {
            if (entry.dir) { fs.mkdirSync(path.join(session.folder, entry.dir), {recursive: true}); continue; }
            if (entry.file === 'SESSION.BAT' || entry.file === session.screen || entry.file.startsWith('.jsdos'))
                continue;
            const target = path.join(session.folder, entry.file);
            fs.mkdirSync(path.dirname(target), {recursive: true});
            fs.writeFileSync(target, await ci.fsReadFile(entry.file));
            seen.add(entry.file);
        }
        // What the session deleted is gone from the folder too.
        for (const rel of filesOf(session.folder))
            if (!seen.has(rel))
                fs.rmSync(path.join(session.folder, rel));
        if (session.screen)
            fs.writeFileSync(path.join(session.folder, session.screen), screen.rows().join('\r\n') + '\r\n');
    }
    await Promise.race([ci.exit(), new Promise(resolve => setTimeout(resolve, 2000))]);
    process.stdout.write(JSON.stringify({ok: exited && !error, error, screens}) + '\n');
    process.exit(exited && !error ? 0 : 1);
}

process.on('unhandledRejection', e => {
    process.stdout.write(JSON.stringify({ok: false, error: String(e && e.stack || e)}) + '\n');
    process.exit(1);
});
main();
