"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage } = require("./support/fake-page");

const NEW_PORTS = {
    outputs: [{ id: 0, name: "Out B" }, { id: 1, name: "Out C" }],
    inputs: [{ id: 0, name: "In C" }]
};

const describe = (map) => [...map].map(([key, port]) => [key, port.id, port._idx, port.name]);

test("a change before any requestMIDIAccess is kept for the next access", async (t) => {
    const cases = [
        { name: "both lists", payload: NEW_PORTS, outputs: [["0", "0", 0, "Out B"], ["1", "1", 1, "Out C"]], inputs: [["0", "0", 0, "In C"]] },
        { name: "lists missing", payload: {}, outputs: [], inputs: [] },
        { name: "ids other than positions", payload: { outputs: [{ id: 3, name: "X" }], inputs: [] }, outputs: [["0", "0", 0, "X"]], inputs: [] }
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const page = loadPage();
            page.fire("midiPortsChanged", c.payload);
            const access = await page.requestAccess();
            let changes = 0;
            access.onstatechange = () => changes++;
            assert.deepEqual(describe(access.outputs), c.outputs);
            assert.deepEqual(describe(access.inputs), c.inputs);
            assert.equal(changes, 0);
            // The injected globals keep the lists as at editor construction.
            assert.deepEqual(page.run("JSON.stringify([_juceMidiPorts, _juceMidiInputPorts])"),
                '[[{"id":0,"name":"Out A"},{"id":1,"name":"Out B"}],[{"id":0,"name":"In A"},{"id":1,"name":"In B"}]]');
        });
    }
});

test("a change gives the current access new maps of new ports keyed by the entries' ids", async () => {
    const page = loadPage();
    const access = await page.requestAccess();
    const oldInputs = access.inputs;
    const oldOutputs = access.outputs;
    const oldInput = oldInputs.get("0");
    const got = [];
    oldInput.onmidimessage = () => got.push("old input");

    page.fire("midiPortsChanged", { outputs: [{ id: 0, name: "Out B" }, { id: 5, name: "Out F" }], inputs: [{ id: 0, name: "In A" }] });

    assert.notEqual(access.outputs, oldOutputs);
    assert.notEqual(access.inputs, oldInputs);
    assert.deepEqual(describe(access.outputs), [["0", "0", 0, "Out B"], ["5", "5", 5, "Out F"]]);
    assert.deepEqual(describe(access.inputs), [["0", "0", 0, "In A"]]);
    // Old maps and ports are left as they were; nothing carries over.
    assert.deepEqual(describe(oldOutputs), [["0", "0", 0, "Out A"], ["1", "1", 1, "Out B"]]);
    const newInput = access.inputs.get("0");
    assert.notEqual(newInput, oldInput);
    assert.equal(oldInputs.get("0"), oldInput);
    assert.deepEqual([newInput.onmidimessage, newInput.connection, newInput._listeners.length], [null, "closed", 0]);
    assert.equal(oldInput.connection, "open");

    page.fire("midiReceive", { port: 0, data: [0x90, 1, 2] });
    assert.deepEqual(got, [], "the old input receives nothing");
    newInput.onmidimessage = () => got.push("new input");
    page.fire("midiReceive", { port: 0, data: [0x90, 1, 2] });
    assert.deepEqual(got, ["new input"]);

    // An output kept from before still sends with its old index.
    page.clearEmitted();
    oldOutputs.get("1").send([0xFC]);
    access.outputs.get("5").send([0xFA]);
    assert.deepEqual(page.sent(), [{ port: 1, data: [0xFC] }, { port: 5, data: [0xFA] }]);
});

test("statechange dispatch", async (t) => {
    const cases = [
        {
            name: "handler as a method first, then listeners as plain functions, one empty event",
            wire: (access, log) => {
                access.addEventListener("statechange", function (e) { log.push(["first", e, this]); });
                access.onstatechange = function (e) { log.push(["handler", e, this === access]); };
                access.addEventListener("statechange", function (e) { log.push(["second", e, this]); });
            },
            check: (log) => {
                assert.deepEqual(log.map((l) => [l[0], l[2]]), [["handler", true], ["first", undefined], ["second", undefined]]);
                assert.deepEqual(Object.getOwnPropertyNames(log[0][1]), []);
                assert.ok(log.every((l) => l[1] === log[0][1]), "one event object");
            }
        },
        {
            name: "exceptions are swallowed and the next listener still runs",
            wire: (access, log) => {
                access.onstatechange = () => { log.push("handler"); throw new Error("boom"); };
                access.addEventListener("statechange", () => { log.push("first"); throw new TypeError("boom"); });
                access.addEventListener("statechange", () => log.push("second"));
            },
            check: (log) => assert.deepEqual(log, ["handler", "first", "second"])
        },
        {
            name: "added during dispatch waits for the next change; removed during dispatch still runs",
            wire: (access, log) => {
                const removed = () => log.push("removed");
                const added = () => log.push("added");
                access.addEventListener("statechange", () => {
                    log.push("first");
                    access.addEventListener("statechange", added);
                    access.removeEventListener("statechange", removed);
                });
                access.addEventListener("statechange", removed);
            },
            changes: 2,
            check: (log) => assert.deepEqual(log, ["first", "removed", "first", "added"])
        },
        {
            name: "only functions, once each, for statechange only",
            wire: (access, log) => {
                const fn = () => log.push("fn");
                access.onstatechange = "not a function";
                access.addEventListener("statechange", fn);
                access.addEventListener("statechange", fn);
                access.addEventListener("statechange", { handleEvent: () => log.push("object") });
                access.addEventListener("statechange", "text");
                access.addEventListener("connect", () => log.push("other type"));
            },
            check: (log, access) => {
                assert.deepEqual(log, ["fn"]);
                assert.equal(access._scListeners.length, 1);
            }
        },
        {
            name: "removeEventListener",
            wire: (access, log) => {
                const fn = () => log.push("fn");
                access.addEventListener("statechange", fn);
                access.removeEventListener("connect", fn);
                access.addEventListener("statechange", () => log.push("kept"));
                access.removeEventListener("statechange", fn);
            },
            check: (log) => assert.deepEqual(log, ["kept"])
        }
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const page = loadPage();
            const access = await page.requestAccess();
            const log = [];
            c.wire(access, log);
            for (let i = 0; i < (c.changes ?? 1); i++)
                assert.doesNotThrow(() => page.fire("midiPortsChanged", NEW_PORTS));
            c.check(log, access);
        });
    }
});

test("only the latest access object receives messages and port changes", async () => {
    const page = loadPage();
    const first = await page.requestAccess();
    const second = await page.requestAccess();
    assert.notEqual(first, second);
    const log = [];
    first.inputs.get("0").onmidimessage = () => log.push("first input");
    second.inputs.get("0").onmidimessage = () => log.push("second input");
    first.onstatechange = () => log.push("first access");
    second.onstatechange = () => log.push("second access");
    const firstOutputs = first.outputs;

    page.fire("midiReceive", { port: 0, data: [0x90, 60, 1] });
    page.fire("midiPortsChanged", NEW_PORTS);

    assert.deepEqual(log, ["second input", "second access"]);
    assert.equal(first.outputs, firstOutputs, "the first access is not rebuilt");
    assert.deepEqual(describe(second.inputs), [["0", "0", 0, "In C"]]);
    // The first access still works as an object.
    page.clearEmitted();
    first.outputs.get("1").send([0xF8]);
    first.inputs.get("1").open();
    assert.deepEqual(page.emitted.map((e) => [e.id, e.json]),
        [["midiSend", '{"port":1,"data":[248]}'], ["midiOpenInput", '{"port":1}']]);
});
