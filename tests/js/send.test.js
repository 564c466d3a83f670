"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./support/fake-page");

async function pageWithOutput(portId = "1") {
    const page = loadPage();
    const access = await page.requestAccess();
    return { page, access, output: access.outputs.get(portId) };
}

test("send without a timestamp more than 1 ms ahead goes before send returns", async (t) => {
    const cases = [
        { name: "no timestamp", timestamp: () => undefined },
        { name: "zero", timestamp: () => 0 },
        { name: "in the past", timestamp: (now) => now - 500 },
        { name: "equal to now", timestamp: (now) => now },
        { name: "half a millisecond ahead", timestamp: (now) => now + 0.5 },
        { name: "exactly 1 ms ahead", timestamp: (now) => now + 1 }
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const { page, output } = await pageWithOutput();
            const ts = c.timestamp(page.now);
            const result = ts === undefined ? output.send([0x90, 60, 100]) : output.send([0x90, 60, 100], ts);
            assert.equal(result, undefined);
            assert.deepEqual(page.emitted.map((e) => [e.id, e.json]),
                [["midiSend", '{"port":1,"data":[144,60,100]}']]);
            assert.equal(page.timers.length, 0);
        });
    }
});

test("send with a timestamp more than 1 ms ahead waits for a page timer", async (t) => {
    for (const ahead of [1.5, 250]) {
        await t.test(`${ahead} ms ahead`, async () => {
            const { page, output } = await pageWithOutput();
            output.send([0x80, 60, 0], page.now + ahead);
            assert.deepEqual(page.timers.map((x) => x.delay), [ahead]);
            // A later send without a timestamp overtakes the waiting one.
            output.send([0xB0, 7, 1]);
            page.advance(ahead - 0.25);
            assert.deepEqual(page.sent(), [{ port: 1, data: [0xB0, 7, 1] }]);
            page.advance(0.25);
            assert.deepEqual(page.sent(), [{ port: 1, data: [0xB0, 7, 1] }, { port: 1, data: [0x80, 60, 0] }]);
        });
    }
});

test("delayed send reads the data when the timer fires, and clear does not cancel it", async (t) => {
    const cases = [
        { name: "array changed before the timer", change: (data) => { data[2] = 0; data.push(9); }, expected: [0x90, 60, 0, 9] },
        { name: "clear() after the send", change: (data, output) => output.clear(), expected: [0x90, 60, 100] }
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const { page, output } = await pageWithOutput("0");
            const data = [0x90, 60, 100];
            output.send(data, page.now + 10);
            c.change(data, output);
            assert.deepEqual(page.sent(), []);
            page.advance(10);
            assert.deepEqual(page.sent(), [{ port: 0, data: c.expected }]);
        });
    }
});

test("send converts the data with Array.from and checks nothing", async (t) => {
    const cases = [
        { name: "Uint8Array", data: () => new Uint8Array([0x90, 64, 127]), expected: [144, 64, 127] },
        { name: "system exclusive", data: () => [0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7], expected: [240, 126, 127, 6, 1, 247] },
        { name: "values out of range", data: () => [300, -1, 1.5], expected: [300, -1, 1.5] },
        { name: "empty array", data: () => [], expected: [] },
        { name: "array-like object", data: () => ({ length: 2, 0: 0xC0, 1: 5 }), expected: [0xC0, 5] },
        { name: "Set", data: () => new Set([0xFE]), expected: [0xFE] }
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const { page, output } = await pageWithOutput();
            output.send(c.data());
            assert.deepEqual(page.sent(), [{ port: 1, data: c.expected }]);
            assert.ok(Array.isArray(page.emitted[0].raw.data), "a plain array goes to the bridge");
        });
    }
});

test("data that Array.from cannot convert throws where the message goes", async (t) => {
    const cases = [
        { name: "null, at once", data: null, delayed: false },
        { name: "undefined, at once", data: undefined, delayed: false },
        { name: "null, delayed", data: null, delayed: true }
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const { page, output } = await pageWithOutput();
            if (c.delayed) {
                output.send(c.data, page.now + 5);
                assert.throws(() => page.advance(5), { name: "TypeError" });
            } else {
                assert.throws(() => output.send(c.data), { name: "TypeError" });
            }
            assert.deepEqual(page.emitted, []);
        });
    }
});

test("without the bridge, sends and opens do nothing and raise nothing", async (t) => {
    const cases = [
        { name: "no window.__JUCE__", remove: (w) => { delete w.__JUCE__; } },
        { name: "no backend", remove: (w) => { w.__JUCE__ = {}; } },
        { name: "backend null", remove: (w) => { w.__JUCE__ = { backend: null }; } }
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const { page, access, output } = await pageWithOutput();
            const input = access.inputs.get("0");
            c.remove(page.window);
            output.send([0x90, 60, 100]);
            output.send(null); // not even converted
            output.send(undefined, page.now + 5);
            page.advance(5);
            assert.equal(await input.open(), input);
            input.onmidimessage = () => {};
            input.addEventListener("midimessage", () => {});
            assert.equal(input.connection, "open");
            assert.deepEqual(page.emitted, []);
        });
    }
});
