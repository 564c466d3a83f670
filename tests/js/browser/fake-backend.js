// Stands in for the web view's own bridge code, which runs before the
// injected script: a recording window.__JUCE__.backend, plus window.__test
// for the tests to read what was emitted and to fire editor events.
(function () {
    "use strict";

    const emitted = [];
    const listeners = [];

    window.__JUCE__ = {
        backend: {
            emitEvent(id, payload) {
                emitted.push([id, JSON.stringify(payload)]);
            },
            addEventListener(id, fn) {
                listeners.push({ id, fn });
                return listeners.length;
            },
            removeEventListener() {}
        }
    };

    window.__test = {
        emitted,
        listenerIds: () => listeners.map((l) => l.id),
        // Like the bridge: the payload arrives parsed, each listener in turn,
        // and an exception ends the delivery.
        fire(id, payload) {
            const parsed = JSON.parse(JSON.stringify(payload));
            for (const l of listeners.slice())
                if (l.id === id)
                    l.fn(parsed);
        },
        sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms))
    };
})();
