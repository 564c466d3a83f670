// Heap allocations made on the audio thread by processBlock, counted by replacing the global
// operator new and delete of this test binary.

#include "ProcessorTestSupport.h"

#include <cstdlib>
#include <new>

namespace
{
    // Counting is switched on only on the thread that runs the block, only around the call.
    thread_local bool countingAllocations = false;
    // Reset by allocationsDuring before each window, so a count covers one call only.
    thread_local int allocationCount = 0;

    // Backs every plain and nothrow form of operator new. It counts only while this thread's
    // window is open. It asks malloc for at least one byte, so a zero-size request still gets a
    // non-null pointer, and it throws std::bad_alloc when malloc fails, as operator new is
    // required to.
    void* allocate (std::size_t size)
    {
        if (countingAllocations)
            ++allocationCount;

        if (auto* memory = std::malloc (size == 0 ? 1 : size))
            return memory;

        throw std::bad_alloc();
    }

    void* allocateAligned (std::size_t size, std::align_val_t alignment)
    {
        if (countingAllocations)
            ++allocationCount;

        const auto align = static_cast<std::size_t> (alignment);
        // aligned_alloc wants a size that is a whole multiple of the alignment, so the size is
        // rounded up: 10 bytes at alignment 16 gives (10 + 15) / 16 * 16 = 16. A zero size becomes
        // one alignment unit.
        const auto rounded = (size + align - 1) / align * align;

        if (auto* memory = std::aligned_alloc (align, rounded == 0 ? align : rounded))
            return memory;

        throw std::bad_alloc();
    }

    // Runs the function with counting on and returns how many operator new calls it made on this
    // thread. Allocations on other threads, and all deletes, are not counted.
    template <typename Function>
    int allocationsDuring (Function&& function)
    {
        allocationCount = 0;
        countingAllocations = true;
        function();
        countingAllocations = false;
        return allocationCount;
    }
}

// Replacing these global forms routes every new expression in the test binary, including those
// inside JUCE and the processor, through the counter.
void* operator new (std::size_t size)                                    { return allocate (size); }
void* operator new[] (std::size_t size)                                  { return allocate (size); }
void* operator new (std::size_t size, std::align_val_t alignment)        { return allocateAligned (size, alignment); }
void* operator new[] (std::size_t size, std::align_val_t alignment)      { return allocateAligned (size, alignment); }

// The nothrow forms reuse the counting path and turn std::bad_alloc into a null result.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}

void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}

// All memory comes from malloc or aligned_alloc, so every delete form, sized or aligned, releases
// it with free.
void operator delete (void* memory) noexcept                                     { std::free (memory); }
void operator delete[] (void* memory) noexcept                                   { std::free (memory); }
void operator delete (void* memory, std::size_t) noexcept                        { std::free (memory); }
void operator delete[] (void* memory, std::size_t) noexcept                      { std::free (memory); }
void operator delete (void* memory, std::align_val_t) noexcept                   { std::free (memory); }
void operator delete[] (void* memory, std::align_val_t) noexcept                 { std::free (memory); }
void operator delete (void* memory, std::size_t, std::align_val_t) noexcept      { std::free (memory); }
void operator delete[] (void* memory, std::size_t, std::align_val_t) noexcept    { std::free (memory); }

using namespace processortest;

using ProcessBlockAllocations = VirtualMidiTest;

// Checks the counter itself: one make_unique inside the window must register exactly one
// allocation, otherwise a zero result in the next test would prove nothing.
TEST (AllocationCounter, SeesAnAllocationMadeInsideTheWindow)
{
    std::unique_ptr<int> allocated;
    EXPECT_EQ (allocationsDuring ([&] { allocated = std::make_unique<int> (5); }), 1);
}

TEST_F (ProcessBlockAllocations, NoneWithoutMidiOrWithoutANoteThruPort)
{
    using WrapperType = juce::AudioProcessor::WrapperType;
    virtualmidi::addOutputDevice ("Out");

    struct Case { const char* why; WrapperType type; bool portOpen; std::vector<TimedBytes> events; };

    const std::vector<TimedBytes> someMidi =
    {
        { { 0x90, 60, 100 }, 0 }, { { 0xb0, 64, 127 }, 10 }, { { 0xf0, 1, 2, 3, 0xf7 }, 20 }, { { 0x80, 60, 0 }, 500 },
    };

    // No case has both MIDI events and an open port; each case pairs a wrapper type with at most
    // one of them.
    const Case cases[] =
    {
        { "plug-in mode, no MIDI, no port",     juce::AudioProcessor::wrapperType_VST3,       false, {} },
        { "plug-in mode, no MIDI, port open",   juce::AudioProcessor::wrapperType_VST3,       true,  {} },
        { "standalone, no MIDI, port open",     juce::AudioProcessor::wrapperType_Standalone, true,  {} },
        { "plug-in mode, MIDI, no port",        juce::AudioProcessor::wrapperType_VST3,       false, someMidi },
        { "standalone, MIDI, no port",          juce::AudioProcessor::wrapperType_Standalone, false, someMidi },
    };

    for (const auto& c : cases)
    {
        // A new processor for each case, so state from one case cannot carry into the next.
        const auto processor = makeProcessor (c.type);
        if (c.portOpen)
            processor->setPerInstanceState (stateNaming ("Out"));

        juce::AudioBuffer<float> audio (2, blockSize);
        auto midi = makeMidi (c.events);

        // Enough blocks for the queue to fill up and drop messages while counting.
        int allocations = 0;

        for (int block = 0; block < 600; ++block)
        {
            // Marks the buffer as holding data again before each block, whatever the previous call
            // left its clear flag as.
            audio.setNotClear();
            // Only processBlock runs inside the window; the processor, the buffer and the MIDI are
            // all created before counting starts.
            allocations += allocationsDuring ([&] { processor->processBlock (audio, midi); });
        }

        EXPECT_EQ (allocations, 0) << c.why;
    }
}
