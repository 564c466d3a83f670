"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./support/fake-page");

async function pageWithInput(portId = "1", mode = "standalone") {
    const page = loadPage({ mode });
    const access = await page.requestAccess();
    return { page, access, input: access.inputs.get(portId) };
}

const midi = (port, data) => ({ port, data });

test("opening an input", async (t) => {
    const fn = () => {};
    const cases = [
        { name: "open()", act: (i) => i.open(), opens: 1, connection: "open" },
        { name: "open() twice", act: (i) => { i.open(); i.open(); }, opens: 2, connection: "open" },
        { name: "onmidimessage = function", act: (i) => { i.onmidimessage = fn; }, opens: 1, connection: "open" },
        { name: "same onmidimessage twice", act: (i) => { i.onmidimessage = fn; i.onmidimessage = fn; }, opens: 2, connection: "open" },
        { name: "onmidimessage = null or a non-function", act: (i) => { i.onmidimessage = null; i.onmidimessage = 5; i.onmidimessage = {}; }, opens: 0, connection: "closed" },
        { name: "midimessage listener", act: (i) => i.addEventListener("midimessage", fn), opens: 1, connection: "open", listeners: 1 },
        { name: "same listener twice", act: (i) => { i.addEventListener("midimessage", fn); i.addEventListener("midimessage", fn, { once: true }); }, opens: 2, connection: "open", listeners: 1 },
        { name: "non-function listener", act: (i) => i.addEventListener("midimessage", "not a function"), opens: 1, connection: "open", listeners: 1 },
        { name: "other event types", act: (i) => { i.addEventListener("statechange", fn); i.addEventListener("MIDIMessage", fn); }, opens: 0, connection: "closed", listeners: 0 },
        { name: "close() after open()", act: (i) => { i.open(); i.close(); }, opens: 1, connection: "closed" },
        { name: "close() after a handler leaves it", act: (i) => { i.onmidimessage = fn; i.close(); }, opens: 1, connection: "closed" },
        { name: "removeEventListener emits nothing", act: (i) => { i.addEventListener("midimessage", fn); i.removeEventListener("midimessage", fn); }, opens: 1, connection: "open", listeners: 0 },
        { name: "removeEventListener of another type", act: (i) => { i.addEventListener("midimessage", fn); i.removeEventListener("statechange", fn); }, opens: 1, connection: "open", listeners: 1 }
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const { page, input } = await pageWithInput("1");
            c.act(input);
            assert.deepEqual(page.emitted.map((e) => [e.id, e.json]),
                Array(c.opens).fill(["midiOpenInput", '{"port":1}']));
            assert.equal(input.connection, c.connection);
            assert.equal(input._listeners.length, c.listeners ?? 0);
        });
    }
});

test("open and close resolve with the port itself", async () => {
    const { page, access, input } = await pageWithInput("0");
    const output = access.outputs.get("0");
    for (const port of [input, output]) {
        assert.equal(await port.open(), port);
        assert.equal(await port.close(), port);
    }
    assert.equal(output.connection, "open");
    assert.deepEqual(page.sent("midiOpenInput"), [{ port: 0 }]);
});

test("onmidimessage reads back the stored value when truthy, else null", async (t) => {
    const fn = () => {};
    const cases = [[fn, fn], [null, null], [undefined, null], [0, null], ["", null], [false, null], [5, 5], ["x", "x"]];
    for (const [value, expected] of cases) {
        await t.test(String(value), async () => {
            const { input } = await pageWithInput();
            input.onmidimessage = value;
            assert.equal(input.onmidimessage, expected);
        });
    }
});

test("receiving", async (t) => {
    // Each case wires up the page, fires events and returns what it observed.
    const cases = [
        {
            name: "before any requestMIDIAccess: dropped",
            run: async () => {
                const page = loadPage();
                page.fire("midiReceive", midi(0, [0x90, 60, 100]));
                const input = (await page.requestAccess()).inputs.get("0");
                const got = [];
                input.onmidimessage = (m) => got.push([...m.data]);
                return got;
            },
            expected: []
        },
        {
            name: "unknown ports: dropped; the port is looked up as text",
            run: async () => {
                const { page, access } = await pageWithInput();
                const got = [];
                access.inputs.forEach((input) => { input.onmidimessage = (m) => got.push([input.id, m.data[0]]); });
                for (const port of [7, -1, "01", null, 1.5, "1", 0])
                    page.fire("midiReceive", midi(port, [port === "1" ? 0x91 : 0x90]));
                return got;
            },
            expected: [["1", 0x91], ["0", 0x90]]
        },
        {
            name: "handler, then listeners in order, all with one message object",
            run: async () => {
                const { page, input } = await pageWithInput();
                const calls = [];
                input.onmidimessage = function (m) { calls.push({ who: "handler", m, self: this }); };
                input.addEventListener("midimessage", function (m) { calls.push({ who: "first", m, self: this }); });
                input.addEventListener("midimessage", function (m) { calls.push({ who: "second", m, self: this }); });
                page.fire("midiReceive", midi(1, [0xF0, 1, 300, -1, 0xF7]));
                const m = calls[0].m;
                return {
                    order: calls.map((c) => c.who),
                    sameObject: calls.every((c) => c.m === m),
                    keys: Object.keys(m),
                    dataType: Object.prototype.toString.call(m.data),
                    data: [...m.data],
                    targetIsInput: m.target === input,
                    handlerThis: calls[0].self === input,
                    listenerThis: calls.slice(1).map((c) => c.self)
                };
            },
            expected: {
                order: ["handler", "first", "second"], sameObject: true, keys: ["data", "target"],
                dataType: "[object Uint8Array]", data: [0xF0, 1, 44, 255, 0xF7], targetIsInput: true,
                handlerThis: true, listenerThis: [undefined, undefined]
            }
        },
        {
            name: "never opened, closed, and non-function handler: listeners still receive",
            run: async () => {
                const { page, access } = await pageWithInput();
                const got = [];
                const [a, b] = [access.inputs.get("0"), access.inputs.get("1")];
                a._listeners.push((m) => got.push(["never opened", m.data[1]]));
                b.onmidimessage = (m) => got.push(["closed", m.data[1]]);
                b.close();
                a.onmidimessage = 5;
                page.fire("midiReceive", midi(0, [0x90, 1, 1]));
                page.fire("midiReceive", midi(1, [0x90, 2, 1]));
                return got;
            },
            expected: [["never opened", 1], ["closed", 2]]
        },
        {
            name: "a listener added twice, or with options, is called once per message",
            run: async () => {
                const { page, input } = await pageWithInput();
                let count = 0;
                const fn = () => { count++; };
                input.addEventListener("midimessage", fn);
                input.addEventListener("midimessage", fn, { once: true });
                page.fire("midiReceive", midi(1, [0xF8]));
                page.fire("midiReceive", midi(1, [0xF8]));
                return count;
            },
            expected: 2
        },
        {
            name: "listeners change: list taken after the handler, before the listeners",
            run: async () => {
                const { page, input } = await pageWithInput();
                const got = [];
                const late = () => got.push("added by a listener");
                const removed = () => got.push("removed by a listener");
                input.onmidimessage = () => {
                    got.push("handler");
                    input.addEventListener("midimessage", () => got.push("added by the handler"));
                };
                input.addEventListener("midimessage", () => {
                    got.push("first");
                    input.addEventListener("midimessage", late);
                    input.removeEventListener("midimessage", removed);
                });
                input.addEventListener("midimessage", removed);
                page.fire("midiReceive", midi(1, [0xFE]));
                return got;
            },
            expected: ["handler", "first", "removed by a listener", "added by the handler"]
        },
        {
            name: "removed listener and handler set to null stop receiving",
            run: async () => {
                const { page, input } = await pageWithInput();
                const got = [];
                const fn = () => got.push("listener");
                input.onmidimessage = () => got.push("handler");
                input.addEventListener("midimessage", fn);
                input.removeEventListener("midimessage", fn);
                input.removeEventListener("midimessage", () => {});
                page.fire("midiReceive", midi(1, [0xFE]));
                input.onmidimessage = null;
                page.fire("midiReceive", midi(1, [0xFE]));
                return got;
            },
            expected: ["handler"]
        },
        {
            name: "plug-in mode: host-track MIDI reaches input 0 unopened",
            run: async () => {
                const { page, access } = await pageWithInput("0", "plugin");
                const input = access.inputs.get("0");
                const got = [];
                input._listeners.push((m) => got.push([input.name, ...m.data]));
                page.fire("midiReceive", midi(0, [0x90, 60, 100]));
                return got;
            },
            expected: [["DAW (host track)", 0x90, 60, 100]]
        }
    ];
    for (const c of cases)
        await t.test(c.name, async () => assert.deepEqual(await c.run(), c.expected));
});

test("a throwing handler or listener ends the delivery of that message", async (t) => {
    const cases = [
        { name: "handler throws", handler: () => { throw new Error("boom"); }, listeners: ["a", "b"], error: { message: "boom" }, reached: [] },
        { name: "listener throws", listeners: ["a", "throw", "b"], error: { message: "boom" }, reached: ["a"] },
        { name: "non-function listener", listeners: ["a", 42, "b"], error: { name: "TypeError" }, reached: ["a"] }
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const { page, input } = await pageWithInput();
            const reached = [];
            if (c.handler)
                input.onmidimessage = c.handler;
            for (const l of c.listeners) {
                const fn = l === "throw" ? () => { throw new Error("boom"); }
                    : typeof l === "string" ? () => reached.push(l) : l;
                input.addEventListener("midimessage", fn);
            }
            assert.throws(() => page.fire("midiReceive", midi(1, [0x90, 60, 1])), c.error);
            assert.deepEqual(reached, c.reached);
        });
    }
});
