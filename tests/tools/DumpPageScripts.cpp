// gorvel_dump_page_scripts <outdir>
// Writes the script that the editor injects into the page, byte for byte, for each mode:
// <outdir>/standalone.js and <outdir>/plugin.js. The virtual MIDI system lists the outputs
// "Out A" and "Out B" and the inputs "In A" and "In B" (plug-in mode shows the DAW pseudo-port
// instead); each processor is fresh, so plug-in mode has a new instance id and an empty state.

#include "EditorHost.h"
#include "PluginEditor.h"
#include "VirtualMidi.h"
#include "WebViewProcess.h"

#include <JuceHeader.h>

#include <iostream>

namespace
{
    bool writeInjectedScript (gorveltest::PluginMode mode, const juce::File& file)
    {
        auto processor = gorveltest::makeProcessor (mode);
        const std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditorIfNeeded());
        const auto* webEditor = dynamic_cast<GORVELTESKAudioProcessorEditor*> (editor.get());

        if (webEditor == nullptr)
        {
            std::cerr << "the processor made no GORVELTESKAudioProcessorEditor\n";
            return false;
        }

        // The user script is the two texts joined, with nothing between them.
        const auto script = webEditor->buildPolyfillScript() + webEditor->buildStateBridgeScript();

        if (! file.replaceWithData (script.toRawUTF8(), script.getNumBytesAsUTF8()))
        {
            std::cerr << "cannot write " << file.getFullPathName() << "\n";
            return false;
        }

        std::cout << "wrote " << file.getFullPathName() << "\n";
        return true;
    }
}

int main (int argc, char** argv)
{
    if (gorveltest::isWebViewChildProcess (argc, argv))
        return gorveltest::runWebViewChildProcess (argc, argv);

    gorveltest::prepareProcessForWebViews();

    if (argc != 2)
    {
        std::cerr << "usage: gorvel_dump_page_scripts <outdir>\n";
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juce;

    const auto outDir = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[1]));

    if (! outDir.createDirectory())
    {
        std::cerr << "cannot create " << outDir.getFullPathName() << "\n";
        return 1;
    }

    virtualmidi::reset();
    virtualmidi::addOutputDevice ("Out A");
    virtualmidi::addOutputDevice ("Out B");
    virtualmidi::addInputDevice ("In A");
    virtualmidi::addInputDevice ("In B");

    const auto ok = writeInjectedScript (gorveltest::PluginMode::standalone, outDir.getChildFile ("standalone.js"))
                 && writeInjectedScript (gorveltest::PluginMode::plugin, outDir.getChildFile ("plugin.js"));

    virtualmidi::reset();
    return ok ? 0 : 1;
}
