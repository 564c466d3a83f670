/*
 * Forwards each test control function to the one detail::Sequencer that Sequencer::get() returns,
 * so code in this process and the control server act on the same devices. Output and input devices
 * go through the same addDevice, told apart by its flag, with true for output. messagesAt and
 * takeMessagesAt likewise share one call, whose flag chooses whether the record is emptied as it
 * is read.
 */
#include "VirtualMidi.h"
#include "VirtualSequencer.h"

namespace virtualmidi
{
    using detail::Sequencer;

    void reset()                                                  { Sequencer::get().reset(); }
    int addOutputDevice (const std::string& name)                 { return Sequencer::get().addDevice (name, true); }
    int addInputDevice (const std::string& name)                  { return Sequencer::get().addDevice (name, false); }
    void removeDevice (int handle)                                { Sequencer::get().removeDevice (handle); }
    void restoreDevice (int handle)                               { Sequencer::get().restoreDevice (handle); }
    void renameDevice (int handle, const std::string& newName)    { Sequencer::get().renameDevice (handle, newName); }
    std::string identifierOf (int handle)                         { return Sequencer::get().identifierOf (handle); }
    void setFailOpen (const std::string& name, bool shouldFail)   { Sequencer::get().setFailOpen (name, shouldFail); }
    int connectionCount (int handle)                              { return Sequencer::get().connectionCount (handle); }
    int totalOpens (int handle)                                   { return Sequencer::get().totalOpens (handle); }
    // false keeps the record, so repeated calls see the same messages until a take.
    std::vector<ReceivedMessage> messagesAt (int outputHandle)     { return Sequencer::get().messagesAt (outputHandle, false); }
    // true empties the record as it returns it, so a later call sees only newer messages.
    std::vector<ReceivedMessage> takeMessagesAt (int outputHandle) { return Sequencer::get().messagesAt (outputHandle, true); }

    bool waitForMessages (int outputHandle, size_t count, int timeoutMs)
    {
        return Sequencer::get().waitForMessages (outputHandle, count, timeoutMs);
    }

    void inject (int inputHandle, const std::vector<uint8_t>& bytes)
    {
        Sequencer::get().inject (inputHandle, bytes);
    }
}
