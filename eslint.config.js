"use strict";

// Lint for the injected page script and its tests.
const js = require("@eslint/js");

const nodeGlobals = {
    require: "readonly", module: "writable", __dirname: "readonly", process: "readonly",
    console: "readonly", setTimeout: "readonly"
};

module.exports = [
    { ignores: ["node_modules/**", "build/**"] },
    js.configs.recommended,
    {
        // eslint 9 runs on Debian 12's Node.js 18; these are the checks its recommended set
        // lacks and eslint 10's has, so the lint stays as strict on either.
        rules: {
            "no-unassigned-vars": "error",
            "no-useless-assignment": "error",
            "preserve-caught-error": "error",
            "no-shadow-restricted-names": ["error", { reportGlobalThis: true }]
        }
    },
    {
        // Injected into WebKit and Chromium pages as a classic script: keep to ES2015.
        files: ["source/WebMidiPolyfill.js"],
        languageOptions: {
            ecmaVersion: 2015,
            sourceType: "script",
            globals: {
                window: "readonly", navigator: "readonly", performance: "readonly",
                setTimeout: "readonly",
                // Declared by the editor just before this text.
                _juceMidiPorts: "readonly", _juceMidiInputPorts: "readonly"
            }
        },
        rules: {
            "no-unused-vars": ["error", { caughtErrors: "none" }],
            "no-implicit-globals": "error"
        }
    },
    {
        files: ["tests/js/**/*.js", "eslint.config.js"],
        languageOptions: { ecmaVersion: 2022, sourceType: "commonjs", globals: nodeGlobals }
    },
    {
        // Its scenario functions are evaluated in the page.
        files: ["tests/js/browser/chromium.test.js"],
        languageOptions: { globals: { window: "readonly", navigator: "readonly", performance: "readonly" } }
    },
    {
        // Page-side code run inside the page (vm context or Chromium).
        files: ["tests/js/fixtures/**/*.js", "tests/js/browser/fake-backend.js"],
        languageOptions: {
            sourceType: "script",
            globals: { window: "readonly", navigator: "readonly", performance: "readonly", setTimeout: "readonly" }
        }
    }
];
