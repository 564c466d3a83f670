// libFuzzer entry of one fuzz target; GORVEL_FUZZ_CHECK names its check (FuzzCases.h).
// JUCE's message thread is the fuzzer's main thread, which runs every input.

#include "FuzzCases.h"

#include <cstdio>
#include <cstdlib>

#ifndef GORVEL_FUZZ_CHECK
 #error "GORVEL_FUZZ_CHECK must name the check that this fuzzer runs"
#endif

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

// JUCE stays initialised until the process ends: shutting it down from an exit handler would
// run after some of its static objects are gone.
extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    juce::initialiseJuce_GUI();
    gorvelfuzz::prepareFuzzProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto problem = gorvelfuzz::GORVEL_FUZZ_CHECK (data, size);

    if (problem.isNotEmpty())
    {
        std::fprintf (stderr, "==gorvel-fuzz== broken invariant: %s\n", problem.toRawUTF8());
        std::abort();
    }

    return 0;
}
