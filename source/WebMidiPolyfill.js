
(function () {
    // Web MIDI for the product page, carried over the web view's event bridge
    // (window.__JUCE__.backend). The editor prepends the two device-list
    // globals and injects this text at the start of every main-frame load.

    // Current port lists: the injected globals themselves (not copies) until
    // the first "midiPortsChanged" replaces them with the event's arrays.
    var _outPorts = typeof _juceMidiPorts !== "undefined" ? _juceMidiPorts : [];
    var _inPorts = typeof _juceMidiInputPorts !== "undefined" ? _juceMidiInputPorts : [];

    // Access object of the latest requestMIDIAccess call; only it receives
    // messages and port changes.
    var _midiAccess = null;

    function _hasBackend() {
        return !!(window.__JUCE__ && window.__JUCE__.backend);
    }

    // Without a backend nothing is sent and the data is not even converted.
    function _sendToJuce(portIndex, data) {
        if (!_hasBackend())
            return;
        window.__JUCE__.backend.emitEvent("midiSend", { port: portIndex, data: Array.from(data) });
    }

    function _openInputInJuce(portIndex) {
        if (!_hasBackend())
            return;
        window.__JUCE__.backend.emitEvent("midiOpenInput", { port: portIndex });
    }

    function _without(list, value) {
        return list.filter(function (item) { return item !== value; });
    }

    function MIDIOutput(index, name) {
        this.id = String(index);
        this.name = name;
        this.manufacturer = "";
        this.version = "1.0";
        this.type = "output";
        this.state = "connected";
        this.connection = "open";
        this.onstatechange = null;
        this._idx = index;
    }

    // A timestamp more than 1 ms ahead delays the send with a page timer; the
    // data is read when the message actually goes, not when send is called.
    MIDIOutput.prototype.send = function (data, timestamp) {
        var port = this._idx;
        var delay = 0;
        if (timestamp && timestamp > performance.now())
            delay = timestamp - performance.now();
        if (delay > 1)
            setTimeout(function () { _sendToJuce(port, data); }, delay);
        else
            _sendToJuce(port, data);
    };

    // Pending sends cannot be cancelled: timers already started still fire.
    MIDIOutput.prototype.clear = function () {};

    MIDIOutput.prototype.open = function () {
        return Promise.resolve(this);
    };

    MIDIOutput.prototype.close = function () {
        return Promise.resolve(this);
    };

    function MIDIInput(index, name) {
        this.id = String(index);
        this.name = name;
        this.manufacturer = "";
        this.version = "1.0";
        this.type = "input";
        this.state = "connected";
        this.connection = "closed";
        this._onmidi = null;
        this.onstatechange = null;
        this._idx = index;
        this._listeners = [];
    }

    // Assigning a function opens the port every time; anything else is just stored.
    Object.defineProperty(MIDIInput.prototype, "onmidimessage", {
        get: function () { return this._onmidi || null; },
        set: function (handler) {
            this._onmidi = handler;
            if (typeof handler === "function")
                this.open();
        },
        enumerable: true,
        configurable: true
    });

    // Any "midimessage" listener value is kept (once) and opens the port, even
    // when it was already there.
    MIDIInput.prototype.addEventListener = function (type, fn) {
        if (type !== "midimessage")
            return;
        if (this._listeners.indexOf(fn) < 0)
            this._listeners.push(fn);
        this.open();
    };

    MIDIInput.prototype.removeEventListener = function (type, fn) {
        if (type !== "midimessage")
            return;
        this._listeners = _without(this._listeners, fn);
    };

    // Asks the editor to open the device on every call; resolves at once.
    MIDIInput.prototype.open = function () {
        this.connection = "open";
        _openInputInJuce(this._idx);
        return Promise.resolve(this);
    };

    // The editor's device stays open, so messages keep arriving after close.
    MIDIInput.prototype.close = function () {
        this.connection = "closed";
        return Promise.resolve(this);
    };

    // Ports are keyed by their position in the lists the editor wrote.
    function MIDIAccess(outList, inList) {
        this.inputs = new Map();
        this.outputs = new Map();
        this.sysexEnabled = false;
        this.onstatechange = null;
        this._scListeners = [];
        var i;
        for (i = 0; i < outList.length; i++)
            this.outputs.set(String(i), new MIDIOutput(i, outList[i].name));
        for (i = 0; i < inList.length; i++)
            this.inputs.set(String(i), new MIDIInput(i, inList[i].name));
    }

    MIDIAccess.prototype.addEventListener = function (type, fn) {
        if (type === "statechange" && typeof fn === "function" && this._scListeners.indexOf(fn) < 0)
            this._scListeners.push(fn);
    };

    MIDIAccess.prototype.removeEventListener = function (type, fn) {
        if (type !== "statechange")
            return;
        this._scListeners = _without(this._scListeners, fn);
    };

    // The page's handlers must not break the port update, so their exceptions
    // are dropped. Listeners added while this runs wait for the next change.
    MIDIAccess.prototype._dispatchStateChange = function (event) {
        if (typeof this.onstatechange === "function") {
            try {
                this.onstatechange(event);
            } catch (ignored) {
                // dropped on purpose
            }
        }
        var listeners = this._scListeners.slice();
        for (var i = 0; i < listeners.length; i++) {
            var listener = listeners[i];
            try {
                listener(event);
            } catch (ignored) {
                // dropped on purpose
            }
        }
    };

    // Arguments (such as a sysex request) are ignored; it never rejects.
    navigator.requestMIDIAccess = function () {
        _midiAccess = new MIDIAccess(_outPorts, _inPorts);
        return Promise.resolve(_midiAccess);
    };

    // One message from the editor. Handler and listener exceptions are left to
    // propagate; the listeners after a throwing one miss this message.
    window.__JUCE__.backend.addEventListener("midiReceive", function (payload) {
        if (!_midiAccess)
            return;
        var input = _midiAccess.inputs.get(String(payload.port));
        if (!input)
            return;
        var message = { data: new Uint8Array(payload.data), target: input };
        var handler = input.onmidimessage;
        if (typeof handler === "function")
            handler.call(input, message);
        var listeners = input._listeners.slice();
        for (var i = 0; i < listeners.length; i++) {
            var listener = listeners[i];
            listener(message);
        }
    });

    // The device lists changed: later accesses build from the new lists, and
    // the current access gets new maps of new port objects, then "statechange".
    window.__JUCE__.backend.addEventListener("midiPortsChanged", function (payload) {
        _outPorts = payload.outputs || [];
        _inPorts = payload.inputs || [];
        if (!_midiAccess)
            return;
        var i, entry;
        _midiAccess.outputs = new Map();
        for (i = 0; i < _outPorts.length; i++) {
            entry = _outPorts[i];
            _midiAccess.outputs.set(String(entry.id), new MIDIOutput(entry.id, entry.name));
        }
        _midiAccess.inputs = new Map();
        for (i = 0; i < _inPorts.length; i++) {
            entry = _inPorts[i];
            _midiAccess.inputs.set(String(entry.id), new MIDIInput(entry.id, entry.name));
        }
        _midiAccess._dispatchStateChange({});
    });
})();