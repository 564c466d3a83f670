"use strict";

// What fixtures/web-midi-app.js observes and sends in standalone mode, shared
// by the vm run and the Chromium run.
const path = require("node:path");

const CLIENT_APP_FILE = path.join(__dirname, "..", "fixtures", "web-midi-app.js");

const STARTED_LOG = [
    "sysex allowed: false; 2 in, 2 out",
    "inputs [0=In A, 1=In B] outputs [0=Out A connected/open, 1=Out B connected/open]",
    "opened In A: open",
    "opened In B: open"
];

// Every emitted event, in order, once the 100 ms delayed note off has gone.
const STARTED_SENDS = [
    ["midiOpenInput", '{"port":0}'],
    ["midiOpenInput", '{"port":1}'],
    ["midiOpenInput", '{"port":0}'],
    ["midiSend", '{"port":0,"data":[144,60,127]}'],
    ["midiSend", '{"port":0,"data":[176,123,0]}'],
    ["midiSend", '{"port":0,"data":[240,126,127,6,1,247]}'],
    ["midiOpenInput", '{"port":0}'],
    ["midiOpenInput", '{"port":1}'],
    ["midiSend", '{"port":0,"data":[128,60,64]}']
];

// Editor events fired after start, and what the app logs for them.
const EVENTS = [
    ["midiReceive", { port: 1, data: [0x91, 64, 90] }],
    ["midiReceive", { port: 0, data: [0xf0, 0x7e, 0x7f, 0x06, 0x02, 0xf7] }],
    ["midiReceive", { port: 0, data: [0x80, 64, 0] }],
    ["midiPortsChanged", { outputs: [{ id: 0, name: "Out B" }], inputs: [{ id: 0, name: "In B" }] }],
    ["midiReceive", { port: 0, data: [0xe0, 0x00, 0x40] }],
    ["midiReceive", { port: 1, data: [0x90, 1, 1] }]
];

const AFTER_EVENTS_LOG = [
    "note on 64 vel 90 ch 2 from In B",
    "sysex 6 bytes on input 0",
    "note off 64 ch 1 from In A",
    "statechange (no port)",
    "inputs [0=In B] outputs [0=Out B connected/open]",
    "statechange listener",
    "other e0 00 40 from In B"
];

module.exports = { CLIENT_APP_FILE, STARTED_LOG, STARTED_SENDS, EVENTS, AFTER_EVENTS_LOG };
