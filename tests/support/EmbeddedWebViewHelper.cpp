// Carries JUCE's embedded web view helper (generated sources) into the test executables.
