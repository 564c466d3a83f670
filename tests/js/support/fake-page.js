"use strict";

// A page in a vm context with a recording fake of the web view's bridge
// (window.__JUCE__.backend), a controllable performance.now() and fake timers.
const vm = require("node:vm");
const { pageScript } = require("./page-script");

function loadPage({ mode = "standalone", text = pageScript(mode), navigator = {} } = {}) {
    const emitted = []; // { id, json, raw } per emitEvent call
    const bridgeListeners = []; // { id, fn } in registration order
    const timers = []; // pending setTimeout calls
    let now = 1000;
    let timerSeq = 0;

    const backend = {
        emitEvent(id, payload) {
            emitted.push({ id, json: JSON.stringify(payload), raw: payload });
        },
        addEventListener(id, fn) {
            bridgeListeners.push({ id, fn });
            return bridgeListeners.length;
        },
        removeEventListener() {}
    };

    const window = {
        navigator,
        performance: { now: () => now },
        setTimeout(fn, delay) {
            timers.push({ fn, delay, at: now + delay, seq: ++timerSeq });
            return timerSeq;
        },
        __JUCE__: { backend }
    };
    window.window = window;
    const context = vm.createContext(window);
    const pageJSON = vm.runInContext("JSON", context);
    vm.runInContext(text, context, { filename: "injected-script.js" });

    return {
        window,
        backend,
        emitted,
        bridgeListeners,
        timers,
        get now() { return now; },
        set now(value) { now = value; },
        run: (code) => vm.runInContext(code, context),
        requestAccess: (...args) => window.navigator.requestMIDIAccess(...args),

        // Payloads of one event id, as the editor would read them.
        sent: (id = "midiSend") => emitted.filter((e) => e.id === id).map((e) => JSON.parse(e.json)),
        clearEmitted() { emitted.length = 0; },

        // Delivers an editor event as the bridge does: the payload is parsed
        // in the page and handed to each listener in turn, and an exception
        // ends the delivery.
        fire(id, payload) {
            const inPage = pageJSON.parse(JSON.stringify(payload));
            for (const l of bridgeListeners.slice())
                if (l.id === id)
                    l.fn(inPage);
        },

        // Moves the clock forward, running due timers in order; an exception
        // from a timer callback propagates.
        advance(ms) {
            const end = now + ms;
            for (;;) {
                const due = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.seq - b.seq)[0];
                if (!due)
                    break;
                timers.splice(timers.indexOf(due), 1);
                now = Math.max(now, due.at);
                due.fn();
            }
            now = end;
        }
    };
}

module.exports = { loadPage };
