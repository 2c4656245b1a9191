/*
 * Checks the host-facing parameter list of VeltoProcessor and the defaults of the layout it
 * builds. The first test reads chosen entries of the 37-parameter list and checks each one's ID,
 * display name and version hint. The second builds a fresh state from VeltoProcessor::createLayout
 * on a minimal processor, reads raw and normalised defaults, then steps the bass-type choice
 * through its values.
 */
#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

namespace
{
struct ParamCase
{
    int index;
    const char* id;
    const char* name;
};
} // namespace

TEST (HostParameters, OrderIdsAndNames)
{
    VeltoProcessor p;
    const auto& params = p.getParameters();
    // The count is asserted before any indexing, so a shorter list ends the test instead of
    // reading past its end.
    ASSERT_EQ (params.size(), 37);

    // clang-format off
    const ParamCase cases[] = {
        { 0, "attack", "Attack" }, { 3, "meend", "Glide" }, { 7, "volume", "Volume" }, { 13, "trem", "Depth" },
        { 17, "shine", "Shine" }, { 18, "src_rhodes", "Rhodes On" }, { 19, "lvl_rhodes", "Rhodes Level" },
        { 20, "pan_rhodes", "Rhodes Pan" }, { 22, "strings", "Strings Level" }, { 25, "bass", "Bass Level" },
        { 27, "fx_drive", "Drive On" }, { 28, "fx_phase", "Phaser On" }, { 30, "fx_trem", "Tremolo On" },
        { 32, "fx_chorus", "Chorus On" }, { 33, "basstype", "Bass Type" }, { 34, "mono", "Mono" },
        { 35, "bansuri", "Bansuri" }, { 36, "tuning", "Concert A" },
    };
    // clang-format on
    for (const auto& c : cases)
    {
        // The cast yields null for a parameter made without an ID, and the ASSERT below then stops
        // the test before that null is used.
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (params[c.index]);
        ASSERT_NE (withId, nullptr);
        EXPECT_EQ (withId->paramID, c.id);
        // The names here are far shorter than the 100-character limit, so the comparison sees them
        // whole.
        EXPECT_EQ (withId->getName (100), c.name);
        EXPECT_EQ (withId->getVersionHint(), 1);
    }
}

TEST (HostParameters, DefaultsOfAFreshLayout)
{
    // Every override does nothing, so the values read below come from the layout alone.
    struct Bare : juce::AudioProcessor
    {
        Bare() : state (*this, nullptr, "QK159", VeltoProcessor::createLayout()) { }
        const juce::String getName() const override { return {}; }
        void prepareToPlay (double, int) override { }
        void releaseResources() override { }
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override { }
        double getTailLengthSeconds() const override { return 0; }
        bool acceptsMidi() const override { return false; }
        bool producesMidi() const override { return false; }
        juce::AudioProcessorEditor* createEditor() override { return nullptr; }
        bool hasEditor() const override { return false; }
        int getNumPrograms() override { return 1; }
        int getCurrentProgram() override { return 0; }
        void setCurrentProgram (int) override { }
        const juce::String getProgramName (int) override { return {}; }
        void changeProgramName (int, const juce::String&) override { }
        void getStateInformation (juce::MemoryBlock&) override { }
        void setStateInformation (const void*, int) override { }
        juce::AudioProcessorValueTreeState state;
    } bare;

    // clang-format off
    const std::pair<const char*, float> rawDefaults[] = {
        { "src_rhodes", 0.0f }, { "src_strings", 1.0f }, { "src_bass", 0.0f }, { "fx_drive", 1.0f },
        { "fx_hall", 1.0f }, { "basstype", 0.0f }, { "mono", 0.0f }, { "bansuri", 0.0f },
        { "tuning", 440.0f }, { "volume", 0.8333f }, { "lvl_rhodes", 0.8f }, { "pan_bass", 0.5f },
    };
    // clang-format on
    for (const auto& [id, value] : rawDefaults)
        EXPECT_FLOAT_EQ (bare.state.getRawParameterValue (id)->load(), value) << id;
    // The raw default of 440 sits at normalised 0.5, the middle of the tuning range.
    EXPECT_FLOAT_EQ (bare.state.getParameter ("tuning")->getValue(), 0.5f);

    auto* bassType = bare.state.getParameter ("basstype");
    EXPECT_EQ (bassType->getNumSteps(), 4);
    for (int i = 0; i < 4; ++i)
    {
        // With four steps, the normalised values 0, 1/3, 2/3 and 1 must land on raw choices 0, 1,
        // 2 and 3.
        bassType->setValueNotifyingHost ((float) i / 3.0f);
        EXPECT_FLOAT_EQ (bare.state.getRawParameterValue ("basstype")->load(), (float) i);
    }
}
