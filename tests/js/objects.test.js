"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const vm = require("node:vm");
const { loadPage } = require("./support/fake-page");
const { assemble, polyfillText, generatedScript, FIXTURE_PORTS } = require("./support/page-script");

// Own properties in order, each as a plain data property (writable, enumerable, configurable).
function dataProperties(obj) {
    return Object.getOwnPropertyNames(obj).map((name) => {
        const d = Object.getOwnPropertyDescriptor(obj, name);
        assert.deepEqual([d.writable, d.enumerable, d.configurable, "get" in d], [true, true, true, false], name);
        return [name, d.value];
    });
}

const isMap = (v) => Object.prototype.toString.call(v) === "[object Map]";

test("own properties of every object, in order", async () => {
    const page = loadPage();
    const access = await page.requestAccess();
    const output = access.outputs.get("1");
    const input = access.inputs.get("1");

    assert.deepEqual(dataProperties(output), [
        ["id", "1"], ["name", "Out B"], ["manufacturer", ""], ["version", "1.0"], ["type", "output"],
        ["state", "connected"], ["connection", "open"], ["onstatechange", null], ["_idx", 1]
    ]);
    const inputProps = dataProperties(input);
    assert.deepEqual(inputProps.map(([name]) => name), [
        "id", "name", "manufacturer", "version", "type", "state", "connection", "_onmidi", "onstatechange", "_idx", "_listeners"
    ]);
    assert.deepEqual(inputProps.slice(0, 10), [
        ["id", "1"], ["name", "In B"], ["manufacturer", ""], ["version", "1.0"], ["type", "input"],
        ["state", "connected"], ["connection", "closed"], ["_onmidi", null], ["onstatechange", null], ["_idx", 1]
    ]);
    assert.ok(Array.isArray(input._listeners) && input._listeners.length === 0);

    const accessProps = dataProperties(access);
    assert.deepEqual(accessProps.map(([name]) => name), ["inputs", "outputs", "sysexEnabled", "onstatechange", "_scListeners"]);
    assert.ok(isMap(access.inputs) && isMap(access.outputs));
    assert.deepEqual([access.sysexEnabled, access.onstatechange], [false, null]);
    assert.ok(Array.isArray(access._scListeners) && access._scListeners.length === 0);
    assert.deepEqual([...access.outputs.keys()], ["0", "1"]);
    assert.deepEqual([...access.inputs.keys()], ["0", "1"]);
});

test("methods stand on the prototypes as plain properties", async (t) => {
    const access = await loadPage().requestAccess();
    const cases = [
        { name: "MIDIOutput", obj: access.outputs.get("0"), methods: ["send", "clear", "open", "close"] },
        { name: "MIDIInput", obj: access.inputs.get("0"), methods: ["addEventListener", "removeEventListener", "open", "close"] },
        { name: "MIDIAccess", obj: access, methods: ["addEventListener", "removeEventListener", "_dispatchStateChange"] }
    ];
    for (const c of cases) {
        await t.test(c.name, () => {
            const proto = Object.getPrototypeOf(c.obj);
            assert.equal(proto.constructor.name, c.name);
            for (const m of c.methods) {
                const d = Object.getOwnPropertyDescriptor(proto, m);
                assert.equal(typeof d.value, "function", m);
                assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], m);
            }
        });
    }
    await t.test("onmidimessage accessor", () => {
        const input = access.inputs.get("0");
        const d = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), "onmidimessage");
        assert.deepEqual([typeof d.get, typeof d.set, d.enumerable, d.configurable], ["function", "function", true, true]);
        input.onmidimessage = () => {};
        assert.ok(!Object.prototype.hasOwnProperty.call(input, "onmidimessage"));
    });
});

test("the polyfill adds no globals of its own", () => {
    const page = loadPage();
    const before = new Set(["navigator", "performance", "setTimeout", "__JUCE__", "window"]);
    const added = Object.keys(page.window).filter((k) => !before.has(k));
    const declared = ["_juceMidiPorts", "_juceMidiInputPorts", "_gvInstanceId", "_gvInstanceState"];
    assert.deepEqual(added.filter((k) => !declared.includes(k)), []);
    assert.equal(page.run("typeof MIDIAccess + typeof MIDIInput + typeof MIDIOutput + typeof _outPorts + typeof _midiAccess"),
        "undefined".repeat(5));
    // The two bridge listeners, in this order.
    assert.deepEqual(page.bridgeListeners.map((l) => l.id), ["midiReceive", "midiPortsChanged"]);
});

test("navigator.requestMIDIAccess", async (t) => {
    await t.test("is a plain property that replaces an existing one", () => {
        const page = loadPage({ navigator: { requestMIDIAccess: () => "native" } });
        const d = Object.getOwnPropertyDescriptor(page.window.navigator, "requestMIDIAccess");
        assert.deepEqual([typeof d.value, d.writable, d.enumerable, d.configurable], ["function", true, true, true]);
        assert.notEqual(page.requestAccess(), "native");
    });

    const argCases = [[], [{ sysex: true }], [{ sysex: true, software: true }], [null], ["junk", 1]];
    for (const args of argCases) {
        await t.test(`ignores arguments ${JSON.stringify(args)}`, async () => {
            const page = loadPage();
            const promise = page.requestAccess(...args);
            assert.equal(Object.prototype.toString.call(promise), "[object Promise]");
            const access = await promise;
            assert.equal(access.sysexEnabled, false);
            assert.deepEqual([...access.outputs.values()].map((p) => p.name), ["Out A", "Out B"]);
            assert.deepEqual([...access.inputs.values()].map((p) => p.name), ["In A", "In B"]);
        });
    }

    await t.test("builds by position from the global arrays themselves", async () => {
        const page = loadPage({ text: assemble([{ id: 7, name: "Seven" }], [{ id: 3, name: "Three" }]) });
        page.run('_juceMidiInputPorts.push({ id: 9, name: "Added" })');
        const access = await page.requestAccess();
        assert.deepEqual([...access.outputs].map(([k, p]) => [k, p.id, p._idx, p.name]), [["0", "0", 0, "Seven"]]);
        assert.deepEqual([...access.inputs].map(([k, p]) => [k, p.name]), [["0", "Three"], ["1", "Added"]]);
    });

    await t.test("without the list globals, the maps are empty", async () => {
        const page = loadPage({ text: polyfillText() });
        const access = await page.requestAccess();
        assert.deepEqual([access.outputs.size, access.inputs.size], [0, 0]);
    });

    await t.test("each call makes a new access object", async () => {
        const page = loadPage();
        assert.notEqual(await page.requestAccess(), await page.requestAccess());
    });
});

test("the polyfill text is one function expression that begins with a line feed", () => {
    const text = polyfillText();
    assert.equal(text[0], "\n");
    // Parses on its own as a classic script.
    assert.doesNotThrow(() => new vm.Script(text));
    // No final line feed: in plug-in mode the state bridge script supplies it.
    assert.match(text, /^\n\(function \(\) \{[\s\S]*\}\)\(\);$/);
});

test("the build's generated scripts hold this file's text", { skip: !process.env.GORVEL_PAGE_SCRIPT_DIR && "GORVEL_PAGE_SCRIPT_DIR not set" }, () => {
    for (const mode of ["standalone", "plugin"]) {
        const ports = FIXTURE_PORTS[mode];
        const expected = assemble(ports.outputs, ports.inputs);
        const text = generatedScript(mode);
        assert.equal(text.slice(0, expected.length), expected, mode);
        const rest = text.slice(expected.length);
        if (mode === "standalone")
            assert.equal(rest, "");
        else
            assert.ok(rest.startsWith("\nvar _gvInstanceId = "), "plug-in mode: the state bridge follows");
    }
});
