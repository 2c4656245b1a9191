#include "HostedPlugin.h"

namespace
{
// The bank's decoding thread, seen from inside the process that loaded the bundle.
int bankThreads()
{
    int n = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*",
                                                             juce::File::findDirectories))
        if (entry.getFile().getChildFile ("comm").loadFileAsString().trim() == "VEL.TO samples")
            ++n;
    return n;
}

// The limit only keeps a bank that never finishes from hanging the run.
bool waitForNoBankThread (int limitMs = 120000)
{
    for (int waited = 0; bankThreads() > 0; waited += 10)
    {
        if (waited > limitMs)
            return false;
        juce::Thread::sleep (10);
    }
    return true;
}
} // namespace

TEST (HostedPlugin, OneBankPerProcessDecodesTheEmbeddedSamplesAndFinishes)
{
    ASSERT_TRUE (waitForNoBankThread()) << "a bank of an earlier instance is still decoding";
    {
        auto first = HostedPlugin::create();
        ASSERT_NE (first, nullptr);
        EXPECT_EQ (bankThreads(), 1) << "the first instance starts the decoding";
        auto second = HostedPlugin::create();
        ASSERT_NE (second, nullptr);
        EXPECT_EQ (bankThreads(), 1) << "a second instance shares the bank";

        // with both instances holding the bank nothing asks it to stop: its thread ends
        // only after decoding every file
        EXPECT_TRUE (waitForNoBankThread());
    }
    auto third = HostedPlugin::create();
    ASSERT_NE (third, nullptr);
    EXPECT_EQ (bankThreads(), 1) << "with every instance gone, a new one decodes again";
}
