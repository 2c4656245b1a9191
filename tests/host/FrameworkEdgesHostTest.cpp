#include "RawVst3Host.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// What hosts do although the VST3 interface forbids it, or what a damaged project brings, met by
// the framework's side of the built bundle before any of the plug-in's own code runs.
namespace
{
using rawhost::RawPlugin;

constexpr char trailerId[] = "JUCEPrivateData";
constexpr size_t trailerIdSize = sizeof (trailerId) - 1;

// A component state: the plug-in's chunk, then the framework's section (a zero, the framework's
// private data, the size that section declares for that data, the identifier).
struct ComponentState
{
    juce::MemoryBlock chunk, privateData;

    static ComponentState of (const juce::MemoryBlock& state)
    {
        const auto* bytes = static_cast<const char*> (state.getData());
        uint64_t size = 0;
        std::memcpy (&size, bytes + state.getSize() - trailerIdSize - 8, 8);
        const auto privateStart = state.getSize() - trailerIdSize - 8 - (size_t) size;
        return { juce::MemoryBlock (bytes, privateStart - 8), juce::MemoryBlock (bytes + privateStart, (size_t) size) };
    }

    juce::MemoryBlock declaring (uint64_t declaredSize) const
    {
        juce::MemoryOutputStream out;
        out.write (chunk.getData(), chunk.getSize());
        out.writeInt64 (0);
        out.write (privateData.getData(), privateData.getSize());
        out.writeInt64 ((juce::int64) declaredSize);
        out.write (trailerId, trailerIdSize);
        return out.getMemoryBlock();
    }

    size_t size() const { return chunk.getSize() + privateData.getSize() + 16 + trailerIdSize; }
};

juce::MemoryBlock bytesOf (std::initializer_list<juce::MemoryBlock> parts)
{
    juce::MemoryBlock all;
    for (const auto& part : parts)
        all.append (part.getData(), part.getSize());
    return all;
}

juce::MemoryBlock text (const char* t)
{
    return juce::MemoryBlock (t, std::strlen (t));
}

// An instance whose state differs from a fresh one's, and its state.
std::unique_ptr<RawPlugin> changedInstance()
{
    auto plugin = RawPlugin::load();
    if (plugin != nullptr)
    {
        plugin->hostWrite (plugin->programParameter(), plugin->programValue (5));
        plugin->hostWrite (plugin->idOf ("Decay"), 0.123);
        plugin->process (256, 2);
    }
    return plugin;
}

bool allFinite (const std::vector<float>& samples)
{
    return std::all_of (samples.begin(), samples.end(), [] (float s) { return std::isfinite (s); });
}

float peak (const std::vector<float>& samples)
{
    float p = 0.0f;
    for (auto s : samples)
        p = std::max (p, std::abs (s));
    return p;
}
} // namespace

// A state the bundle refuses answers kResultFalse and changes nothing, the framework's bypass
// included; a state it takes answers kResultOk.
TEST (FrameworkEdges, StatesAreAnsweredAsTakenOrRefusedAndRefusedOnesChangeNothing)
{
    auto source = RawPlugin::load();
    ASSERT_NE (source, nullptr);
    source->hostWrite (source->programParameter(), source->programValue (6));
    source->hostWrite (source->idOf ("Concert A"), 0.3);
    source->process (256, 2);
    const auto good = ComponentState::of (source->componentState());
    ASSERT_GT (good.privateData.getSize(), 0u);
    auto cutPrivateData = good;
    cutPrivateData.privateData.setSize (good.privateData.getSize() - 3);
    const auto notAChunk = ComponentState { text ("not a state of this plug-in"), good.privateData };
    // Private data of the declared size whose counts (of properties, of children) claim 2^31 - 1
    // entries: the plug-in's part is taken, the framework's part is read as nothing.
    const auto hugeCount = juce::MemoryBlock ("\x04\xff\xff\xff\x7f", 5);
    const auto manyProperties =
        ComponentState { good.chunk, bytesOf ({ juce::MemoryBlock (trailerId, trailerIdSize + 1), hugeCount }) };
    const auto manyChildren =
        ComponentState { good.chunk,
                         bytesOf ({ juce::MemoryBlock (trailerId, trailerIdSize + 1), juce::MemoryBlock ("", 1), hugeCount }) };

    struct Case
    {
        const char* what;
        juce::MemoryBlock state;
        bool taken;
    };
    const Case cases[] = {
        { "the 23-byte trailer of the report", bytesOf ({ juce::MemoryBlock ("\xf0\xff\xff\xff\0\0\0\0", 8), text (trailerId) }),
          false },
        { "size 0xfffffff0", good.declaring (0xfffffff0u), false },
        { "size 0x7fffffff", good.declaring (0x7fffffffu), false },
        { "size 0x80000000", good.declaring (0x80000000u), false },
        { "size 0xffffffffffffffff", good.declaring (~(uint64_t) 0), false },
        { "size of the whole state + 1", good.declaring (good.size() + 1), false },
        { "a trailer without its size field", bytesOf ({ good.chunk, text (trailerId) }), false },
        { "the identifier alone", text (trailerId), false },
        { "a truncated trailer (private data cut short)", cutPrivateData.declaring (good.privateData.getSize()), false },
        { "a chunk the plug-in refuses, with a sound trailer", notAChunk.declaring (good.privateData.getSize()), false },
        { "an 8-byte chunk alone", juce::MemoryBlock ("VC2!\x01\0\0\0", 8), false },
        { "the source's state", good.declaring (good.privateData.getSize()), true },
        { "private data claiming 2^31 - 1 properties", manyProperties.declaring (manyProperties.privateData.getSize()), true },
        { "private data claiming 2^31 - 1 children", manyChildren.declaring (manyChildren.privateData.getSize()), true },
        { "the source's chunk without the trailer", good.chunk, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto plugin = changedInstance();
        ASSERT_NE (plugin, nullptr);
        const auto before = plugin->componentState();
        EXPECT_EQ (plugin->setComponentState (c.state), c.taken);
        plugin->process();
        const auto after = plugin->componentState();
        if (c.taken)
            EXPECT_EQ (ComponentState::of (after).chunk, good.chunk);
        else
            EXPECT_EQ (after, before);
    }
}

// A host that sends longer blocks than it declared in setupProcessing gets them processed in
// pieces of the declared size: the same sound as blocks of those pieces sent one by one, its
// notes at their frames, and nothing written outside the buffers.
TEST (FrameworkEdges, BlocksLongerThanDeclaredSoundAsTheirPiecesWould)
{
    struct Case
    {
        int declared, sent;
    };
    const Case cases[] = { { 64, 65 }, { 64, 128 }, { 64, 4096 }, { 8192, 8208 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("declared " + std::to_string (c.declared) + ", sent " + std::to_string (c.sent));
        const int notes[][2] = { { 60, 1 }, { 67, c.sent - 1 } }; // note, frame
        // Offline, so that both instances play with the samples in from the first block.
        auto whole = RawPlugin::load (c.declared, true);
        auto pieces = RawPlugin::load (c.declared, true);
        ASSERT_TRUE (whole != nullptr && pieces != nullptr);

        for (const auto& [note, frame] : notes)
            whole->noteOn (note, 1.0f, frame);
        whole->process (c.sent);
        const std::vector<float> out[] = { whole->output (0), whole->output (1) };

        std::vector<float> expected[2];
        for (int start = 0; start < c.sent; start += c.declared)
        {
            const int length = std::min (c.declared, c.sent - start);
            for (const auto& [note, frame] : notes)
                if (frame >= start && frame < start + length)
                    pieces->noteOn (note, 1.0f, frame - start);
            pieces->process (length);
            for (int ch = 0; ch < 2; ++ch)
                expected[ch].insert (expected[ch].end(), pieces->output (ch).begin(), pieces->output (ch).end());
        }

        for (int ch = 0; ch < 2; ++ch)
        {
            ASSERT_EQ (out[ch].size(), (size_t) c.sent);
            EXPECT_TRUE (allFinite (out[ch]));
            EXPECT_GT (peak (out[ch]), 0.0f) << "channel " << ch << " is silent";
            EXPECT_EQ (out[ch], expected[ch]) << "channel " << ch;
        }
    }
}

// A host that only processes and saves, with no window: run by tests/stray-display-check.sh with
// a stand-in X server, which must see no connection. Where the check asks for it
// (QK_STOP_DISPLAY, a shell command), the server is stopped after loading, and the run must go on.
TEST (Headless, LoadsProcessesAndSavesWithoutADisplay)
{
    auto plugin = RawPlugin::load();
    ASSERT_NE (plugin, nullptr);
    if (const auto* stop = std::getenv ("QK_STOP_DISPLAY"))
    {
        ASSERT_EQ (std::system (stop), 0) << stop;
        // A broken connection would end the process from the plug-in's message thread, which
        // watches its event sources all the time; give it the time to do so.
        juce::Thread::sleep (500);
    }
    plugin->noteOn (60, 1.0f, 0);
    plugin->process (512, 20);
    EXPECT_TRUE (allFinite (plugin->output (0)));
    const auto saved = plugin->componentState();
    EXPECT_TRUE (plugin->setComponentState (saved));
    plugin->process (512, 2);
    EXPECT_EQ (plugin->componentState(), saved);
}
