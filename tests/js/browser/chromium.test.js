"use strict";

// The core of the suite in a real engine: headless Chromium, the exact
// injected script run at document start after a fake bridge, as in the editor.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { pageScript } = require("../support/page-script");
const expectations = require("../support/client-expectations");

const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"];

const FILES = {
    "/": ["fixture.html", "text/html"],
    "/web-midi-app.js": [expectations.CLIENT_APP_FILE, "text/javascript"]
};

function startServer() {
    const server = http.createServer((req, res) => {
        const file = FILES[req.url];
        if (!file) {
            res.writeHead(404).end();
            return;
        }
        res.writeHead(200, { "content-type": file[1] });
        res.end(fs.readFileSync(path.resolve(__dirname, file[0])));
    });
    return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Page-side scenarios. Each runs in a freshly loaded page and returns what it saw.
const scenarios = {
    objects: async () => {
        const props = (o) => Object.getOwnPropertyNames(o).map((n) => {
            const d = Object.getOwnPropertyDescriptor(o, n);
            return [n, d.writable && d.enumerable && d.configurable];
        });
        const access = await navigator.requestMIDIAccess({ sysex: true });
        const output = access.outputs.get("1");
        const input = access.inputs.get("0");
        const accessor = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "onmidimessage");
        return {
            seenAtLoad: window.seenAtLoad,
            own: Object.prototype.hasOwnProperty.call(navigator, "requestMIDIAccess"),
            output: props(output),
            input: props(input),
            access: props(access),
            values: [output.id, output._idx, output.name, output.version, input.connection, access.sysexEnabled],
            accessor: [typeof accessor.get, typeof accessor.set, accessor.enumerable, accessor.configurable],
            maps: [access.inputs instanceof Map, [...access.outputs.keys()]],
            // Chromium has Web MIDI interfaces of its own under these names.
            globals: [access, input, output].map((o) => window[o.constructor.name] === o.constructor)
                .concat(typeof _outPorts, typeof _midiAccess),
            bridge: window.__test.listenerIds()
        };
    },

    sendTiming: async () => {
        const { emitted, sleep } = window.__test;
        const output = (await navigator.requestMIDIAccess()).outputs.get("1");
        const data = [0x90, 60, 100];
        output.send(data, performance.now() + 40);
        data[2] = 0; // read when the timer fires
        output.send([0xb0, 1, 2], performance.now() + 0.5);
        output.send([0xb0, 1, 3], 0);
        output.send([0xb0, 1, 4], performance.now() - 10);
        output.clear();
        const atOnce = emitted.length;
        let threw = null;
        try {
            output.send(null);
        } catch (e) {
            threw = e.name;
        }
        await sleep(80);
        return { atOnce, threw, emitted };
    },

    opening: async () => {
        const input = (await navigator.requestMIDIAccess()).inputs.get("1");
        const fn = () => {};
        input.onmidimessage = fn;
        input.onmidimessage = fn;
        input.addEventListener("midimessage", fn);
        input.addEventListener("midimessage", fn);
        input.addEventListener("statechange", fn);
        const opened = await input.open();
        await input.close();
        return {
            emitted: window.__test.emitted,
            listeners: input._listeners.length,
            same: opened === input,
            connection: input.connection,
            reads: [input.onmidimessage === fn, (input.onmidimessage = 0, input.onmidimessage)]
        };
    },

    receiving: async () => {
        const { fire } = window.__test;
        fire("midiReceive", { port: 0, data: [0x90] }); // no access yet: dropped
        const access = await navigator.requestMIDIAccess();
        const input = access.inputs.get("1");
        const calls = [];
        input.onmidimessage = function (m) { calls.push(["handler", m, this === input]); };
        // A plain call: this is the global object for a sloppy function.
        input.addEventListener("midimessage", function (m) { calls.push(["first", m, this === window]); });
        input.addEventListener("midimessage", () => { throw new Error("boom"); });
        input.addEventListener("midimessage", (m) => calls.push(["missed", m]));
        input.close();
        let error = null;
        try {
            fire("midiReceive", { port: 1, data: [0xf0, 300, 0xf7] });
        } catch (e) {
            error = e.message;
        }
        fire("midiReceive", { port: 9, data: [0x90] });
        const m = calls[0][1];
        return {
            calls: calls.map((c) => [c[0], c[2]]),
            same: calls.every((c) => c[1] === m),
            keys: Object.keys(m),
            data: [m.data instanceof Uint8Array, ...m.data],
            target: m.target === input,
            error
        };
    },

    portChanges: async () => {
        const { fire, emitted } = window.__test;
        const first = await navigator.requestMIDIAccess();
        const access = await navigator.requestMIDIAccess();
        const log = [];
        const oldOutputs = access.outputs;
        first.onstatechange = () => log.push("first access");
        access.inputs.get("0").onmidimessage = () => log.push("old input");
        access.addEventListener("statechange", (e) => {
            log.push(["listener", Object.keys(e).length]);
            access.addEventListener("statechange", () => log.push("added during dispatch"));
            throw new Error("swallowed");
        });
        access.onstatechange = () => { log.push("handler"); throw new Error("swallowed"); };
        fire("midiPortsChanged", { outputs: [{ id: 0, name: "Out B" }], inputs: [{ id: 0, name: "In B" }] });
        fire("midiReceive", { port: 0, data: [0x90, 1, 1] });
        emitted.length = 0;
        oldOutputs.get("1").send([0xf8]);
        return {
            log,
            newMaps: access.outputs !== oldOutputs,
            ports: [...access.outputs.values(), ...access.inputs.values()].map((p) => [p.id, p.name, p.connection]),
            emitted,
            globals: [_juceMidiPorts.length, _juceMidiInputPorts.length] // eslint-disable-line no-undef
        };
    },

    clientApp: async () => {
        await window.midiApp.start();
        await window.__test.sleep(150);
        return { log: [...window.midiApp.log], emitted: window.__test.emitted };
    },

    clientAppEvents: async (events) => {
        await window.midiApp.start();
        const before = window.midiApp.log.length;
        for (const [id, payload] of events)
            window.__test.fire(id, payload);
        return window.midiApp.log.slice(before);
    },

    pluginMode: async () => {
        const access = await navigator.requestMIDIAccess();
        const got = [];
        access.inputs.get("0")._listeners.push((m) => got.push([m.target.name, ...m.data]));
        window.__test.fire("midiReceive", { port: 0, data: [0x90, 60, 100] });
        return got;
    }
};

const expected = {
    objects: {
        seenAtLoad: "function",
        own: true,
        output: ["id", "name", "manufacturer", "version", "type", "state", "connection", "onstatechange", "_idx"].map((n) => [n, true]),
        input: ["id", "name", "manufacturer", "version", "type", "state", "connection", "_onmidi", "onstatechange", "_idx", "_listeners"].map((n) => [n, true]),
        access: ["inputs", "outputs", "sysexEnabled", "onstatechange", "_scListeners"].map((n) => [n, true]),
        values: ["1", 1, "Out B", "1.0", "closed", false],
        accessor: ["function", "function", true, true],
        maps: [true, ["0", "1"]],
        globals: [false, false, false, "undefined", "undefined"],
        bridge: ["midiReceive", "midiPortsChanged"]
    },
    sendTiming: {
        atOnce: 3,
        threw: "TypeError",
        emitted: [
            ["midiSend", '{"port":1,"data":[176,1,2]}'],
            ["midiSend", '{"port":1,"data":[176,1,3]}'],
            ["midiSend", '{"port":1,"data":[176,1,4]}'],
            ["midiSend", '{"port":1,"data":[144,60,0]}']
        ]
    },
    opening: {
        emitted: Array(5).fill(["midiOpenInput", '{"port":1}']),
        listeners: 1,
        same: true,
        connection: "closed",
        reads: [true, null]
    },
    receiving: {
        calls: [["handler", true], ["first", true]],
        same: true,
        keys: ["data", "target"],
        data: [true, 0xf0, 44, 0xf7],
        target: true,
        error: "boom"
    },
    portChanges: {
        log: ["handler", ["listener", 0]],
        newMaps: true,
        ports: [["0", "Out B", "open"], ["0", "In B", "closed"]],
        emitted: [["midiSend", '{"port":1,"data":[248]}']],
        globals: [2, 2]
    }
};

test("Chromium runs the injected script", { timeout: 120000 }, async (t) => {
    // A missing browser fails the suite rather than shortening it.
    assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing: install the Debian package chromium`);
    const { chromium } = require("playwright-core");
    const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "gorvel-chromium-"));
    const server = await startServer();
    const url = `http://127.0.0.1:${server.address().port}/`;
    const context = await chromium.launchPersistentContext(userDataDir, {
        executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS
    });
    t.after(async () => {
        await context.close();
        server.close();
        fs.rmSync(userDataDir, { recursive: true, force: true });
    });

    const backend = fs.readFileSync(path.join(__dirname, "fake-backend.js"), "utf8");
    const pages = {};
    for (const mode of ["standalone", "plugin"]) {
        pages[mode] = await context.newPage();
        // The bridge code and the user script run as one top-level script at
        // document start, joined by a line feed. (Playwright's addInitScript
        // would wrap it in a function and hide its var globals.)
        const cdp = await context.newCDPSession(pages[mode]);
        await cdp.send("Page.enable");
        await cdp.send("Page.addScriptToEvaluateOnNewDocument", { source: backend + "\n" + pageScript(mode) });
    }
    async function run(name, mode = "standalone", arg) {
        const page = pages[mode];
        const errors = [];
        const onError = (e) => errors.push(e.message);
        page.on("pageerror", onError);
        await page.goto(url);
        const result = await page.evaluate(scenarios[name], arg);
        page.off("pageerror", onError);
        assert.deepEqual(errors, [], "no uncaught page errors");
        return result;
    }

    for (const name of Object.keys(expected))
        await t.test(name, async () => assert.deepEqual(await run(name), expected[name]));

    await t.test("typical client code", async () => {
        const { log, emitted } = await run("clientApp");
        assert.deepEqual(log, expectations.STARTED_LOG);
        assert.deepEqual(emitted, expectations.STARTED_SENDS);
        assert.deepEqual(await run("clientAppEvents", "standalone", expectations.EVENTS), expectations.AFTER_EVENTS_LOG);
    });

    await t.test("plug-in mode: host-track MIDI on input 0", async () => {
        assert.deepEqual(await run("pluginMode", "plugin"), [["DAW (host track)", 0x90, 60, 100]]);
    });
});
