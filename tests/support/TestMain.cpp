// The main of the test programs built on the framework (the unit tests and the test host).
#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <unistd.h>

namespace
{
// A framework assertion inside a test is a test failure, not a silent log line.
class AssertionsFail : public juce::Logger
{
    void logMessage (const juce::String& message) override
    {
        if (message.contains ("JUCE Assertion failure"))
            ADD_FAILURE() << message;
    }
};

// Every test runs with a private home, so nothing reads or writes the user's real folders. The
// program's name and process id keep test programs started at the same moment apart.
void usePrivateHome()
{
    const auto program = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileNameWithoutExtension();
    auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getChildFile ("qk159-" + program + "-home-" + juce::String ((int) getpid()) + "-" +
                                   juce::String (juce::Time::currentTimeMillis()));
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
}
} // namespace

int main (int argc, char** argv)
{
    usePrivateHome();
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    AssertionsFail logger;
    juce::Logger::setCurrentLogger (&logger);
    const auto result = RUN_ALL_TESTS();
    juce::Logger::setCurrentLogger (nullptr);
    return result;
}
