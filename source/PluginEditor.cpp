#include "PluginEditor.h"

GORVELTESKAudioProcessorEditor::GORVELTESKAudioProcessorEditor (GORVELTESKAudioProcessor& p)
    : AudioProcessorEditor (&p), audioProcessor (p)
{
    setSize (1440, 900);
}

GORVELTESKAudioProcessorEditor::~GORVELTESKAudioProcessorEditor() = default;

void GORVELTESKAudioProcessorEditor::resized() {}
