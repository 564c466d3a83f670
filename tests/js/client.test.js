"use strict";

// Typical Web MIDI client code (fixtures/web-midi-app.js) on the polyfill.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { loadPage } = require("./support/fake-page");
const { CLIENT_APP_FILE, STARTED_LOG, STARTED_SENDS, AFTER_EVENTS_LOG, EVENTS } = require("./support/client-expectations");

function loadApp(mode) {
    const page = loadPage({ mode });
    page.run(fs.readFileSync(CLIENT_APP_FILE, "utf8"));
    return { page, app: page.window.midiApp };
}

test("a typical Web MIDI monitor runs on the polyfill", async () => {
    const { page, app } = loadApp("standalone");
    await app.start();
    assert.deepEqual([...app.log], STARTED_LOG);
    page.advance(100);
    assert.deepEqual(page.emitted.map((e) => [e.id, e.json]), STARTED_SENDS);

    for (const [id, payload] of EVENTS)
        page.fire(id, payload);
    assert.deepEqual([...app.log].slice(STARTED_LOG.length), AFTER_EVENTS_LOG);
});

test("the classic promise-and-iterator style runs in both modes", async (t) => {
    for (const mode of ["standalone", "plugin"]) {
        await t.test(mode, async () => {
            const { page, app } = loadApp(mode);
            await app.startClassic();
            page.fire("midiReceive", { port: 0, data: [0x90, 0x3c, 0x64] });
            assert.deepEqual([...app.log], ["classic output key 0", "classic output key 1", "classic 0: 90 3c 64"]);
            assert.deepEqual(page.sent(), [{ port: 0, data: [0xfe] }, { port: 1, data: [0xfe] }]);
            assert.equal(page.sent("midiOpenInput").length, mode === "plugin" ? 1 : 2);
        });
    }
});
