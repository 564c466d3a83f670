#pragma once

#include "PluginProcessor.h"

//==============================================================================
class GORVELTESKAudioProcessorEditor  : public juce::AudioProcessorEditor
{
public:
    explicit GORVELTESKAudioProcessorEditor (GORVELTESKAudioProcessor&);
    ~GORVELTESKAudioProcessorEditor() override;

    void resized() override;

private:
    GORVELTESKAudioProcessor& audioProcessor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GORVELTESKAudioProcessorEditor)
};
