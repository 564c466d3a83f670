"use strict";

// The exact script text the editor injects. When GORVEL_PAGE_SCRIPT_DIR names
// the folder where the C++ build wrote its generated scripts, those files are
// used; otherwise the text is assembled here the way buildPolyfillScript does.
const fs = require("node:fs");
const path = require("node:path");

const POLYFILL_FILE = path.join(__dirname, "..", "..", "..", "source", "WebMidiPolyfill.js");

// The device lists the generated scripts are made from.
const OUTPUTS = [{ id: 0, name: "Out A" }, { id: 1, name: "Out B" }];
const FIXTURE_PORTS = {
    standalone: { outputs: OUTPUTS, inputs: [{ id: 0, name: "In A" }, { id: 1, name: "In B" }] },
    plugin: { outputs: OUTPUTS, inputs: [{ id: 0, name: "DAW (host track)" }] }
};

function polyfillText() {
    return fs.readFileSync(POLYFILL_FILE, "utf8");
}

// Lists are written as compact JSON, e.g. [{"id":0,"name":"Out A"}].
function assemble(outputs, inputs, body = polyfillText()) {
    return "var _juceMidiPorts = " + JSON.stringify(outputs) + ";\nvar _juceMidiInputPorts = "
        + JSON.stringify(inputs) + ";\n" + body;
}

function generatedScript(mode) {
    const dir = process.env.GORVEL_PAGE_SCRIPT_DIR;
    return dir ? fs.readFileSync(path.join(dir, mode + ".js"), "utf8") : null;
}

// mode: "standalone" or "plugin".
function pageScript(mode) {
    const ports = FIXTURE_PORTS[mode];
    if (!ports)
        throw new Error("unknown mode " + mode);
    return generatedScript(mode) ?? assemble(ports.outputs, ports.inputs);
}

module.exports = { FIXTURE_PORTS, POLYFILL_FILE, polyfillText, assemble, generatedScript, pageScript };
