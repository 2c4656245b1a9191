#include "StateTestSupport.h"

using namespace statetest;

namespace
{
// The parameter values each factory program must load, one line per program: id=normalised value.
const char* const factoryValues[7] = {
    "decay=0.594 speed=0.485 release=0.994 meend=0 attack=0 vibrato=0 air=0.072 swell=0.154 volume=0.7167 drive=0.528 "
    "chorus=0.707 tone=0.087 phase=0.685 trem=0.657 rate=0.567 space=0.665 size=0.441 shine=0.446 fx_drive=0 fx_phase=1 "
    "fx_tone=1 fx_trem=0 fx_hall=0 fx_chorus=1 src_bass=1 bass=0.52 pan_bass=0.496 src_strings=0 strings=0.422 pan_strings=0.493 "
    "src_rhodes=0 lvl_rhodes=0.82 pan_rhodes=0.491",
    "decay=0.389 speed=0.687 release=0.687 meend=0 attack=0 vibrato=0 air=0.211 swell=0 volume=0.8889 drive=0.528 chorus=0.18 "
    "tone=0 phase=0.361 trem=0 rate=0.567 space=0.665 size=0.441 shine=0.446 fx_drive=0 fx_phase=0 fx_tone=0 fx_trem=0 fx_hall=0 "
    "fx_chorus=0 src_bass=0 bass=0.52 pan_bass=0.156 src_strings=1 strings=0.422 pan_strings=0.493 src_rhodes=0 lvl_rhodes=0.82 "
    "pan_rhodes=0.491",
    "decay=0.546 speed=0.802 release=0.252 meend=0 attack=0 vibrato=0.728 air=0.665 swell=0.991 volume=0.6639 drive=0.528 "
    "chorus=0.18 tone=0.083 phase=0.361 trem=0.709 rate=0.617 space=0.7 size=0.441 shine=0.446 fx_drive=0 fx_phase=1 fx_tone=1 "
    "fx_trem=1 fx_hall=0 fx_chorus=1 src_bass=0 bass=0.52 pan_bass=0.156 src_strings=0 strings=0.312 pan_strings=0.493 "
    "src_rhodes=1 lvl_rhodes=0.82 pan_rhodes=0.491",
    "decay=0.665 speed=0.665 release=0.713 meend=0 attack=0 vibrato=0.894 air=0.85 swell=0.717 volume=1 drive=0 chorus=0.37 "
    "tone=0.261 phase=0.217 trem=0.28 rate=0.617 space=0.5 size=0.441 shine=0.446 fx_drive=1 fx_phase=1 fx_tone=1 fx_trem=1 "
    "fx_hall=0 fx_chorus=1 src_bass=1 bass=0.223 pan_bass=0.491 src_strings=1 strings=0.312 pan_strings=0.493 src_rhodes=0 "
    "lvl_rhodes=1 pan_rhodes=0.496",
    "decay=0.637 speed=0 release=0.713 meend=0 attack=0 vibrato=0.5 air=0.53 swell=0.717 volume=0.725 drive=0.528 chorus=0.18 "
    "tone=0.03 phase=0.706 trem=0.943 rate=0.617 space=0.7 size=0.441 shine=0.446 fx_drive=1 fx_phase=1 fx_tone=1 fx_trem=1 "
    "fx_hall=0 fx_chorus=1 src_bass=1 bass=0.52 pan_bass=0.156 src_strings=0 strings=0.312 pan_strings=0.493 src_rhodes=1 "
    "lvl_rhodes=0.82 pan_rhodes=0.83",
    "decay=0.991 speed=0.704 release=0 meend=0 attack=0 vibrato=0.444 air=0.196 swell=0.344 volume=0.7333 drive=0.196 "
    "chorus=0.452 tone=0.487 phase=0.926 trem=0.744 rate=0.617 space=0.394 size=0.27 shine=0.446 fx_drive=1 fx_phase=1 fx_tone=1 "
    "fx_trem=1 fx_hall=1 fx_chorus=1 src_bass=0 bass=0.203 pan_bass=0.491 src_strings=1 strings=0.505 pan_strings=0.493 "
    "src_rhodes=1 lvl_rhodes=1 pan_rhodes=0.496",
    "decay=0.652 speed=0.504 release=0.407 meend=0.496 attack=0 vibrato=0.894 air=0.85 swell=0.344 volume=0.7472 drive=0.246 "
    "chorus=0.706 tone=0.58 phase=0.15 trem=0.28 rate=0.617 space=0.18 size=0 shine=0.446 fx_drive=1 fx_phase=1 fx_tone=1 "
    "fx_trem=1 fx_hall=0 fx_chorus=1 src_bass=1 bass=0.223 pan_bass=0.491 src_strings=1 strings=0.312 pan_strings=0.493 "
    "src_rhodes=1 lvl_rhodes=1 pan_rhodes=0.496 bansuri=1",
};

const juce::StringArray orderA { "decay", "speed",  "release", "meend", "attack", "vibrato", "air",   "swell", "volume",
                                 "drive", "chorus", "tone",    "phase", "trem",   "rate",    "space", "size",  "shine" };
const juce::StringArray orderB { "decay", "speed", "release", "meend",  "attack", "vibrato", "air",   "swell", "volume",
                                 "drive", "phase", "tone",    "chorus", "trem",   "rate",    "space", "size",  "shine" };

void setSounds (VeltoProcessor& p, int mask)
{
    setValue (p, "src_bass", (mask & 1) != 0 ? 1.0f : 0.0f);
    setValue (p, "src_strings", (mask & 2) != 0 ? 1.0f : 0.0f);
    setValue (p, "src_rhodes", (mask & 4) != 0 ? 1.0f : 0.0f);
}
} // namespace

TEST (PresetLibrary, EachFactoryPresetSetsItsSoundOrderAndFields)
{
    const int masks[] = { 1, 2, 4, 3, 5, 6, 7 };
    const char* const tags[] = { "QK.1", "QK.5", "QK.9", "QK.15", "QK.19", "QK.59", "QK.159" };
    const std::vector<int> fxA { 5, 0, 2, 1, 3, 4 }, fxB { 5, 0, 1, 2, 3, 4 };

    VeltoProcessor p;
    for (int preset = 0; preset < 7; ++preset)
    {
        SCOPED_TRACE (tags[preset]);
        // Everything away from its default first, so that the reset to defaults shows.
        for (auto* parameter : p.getParameters())
            parameter->setValueNotifyingHost (0.77f);
        setValue (p, "tuning", 432.0f);
        p.soundOrder = { "rhodes", "strings", "bass" };
        p.knobLabels.set ("tone", "KEPT");
        const auto serial = p.presetSerial.load();

        p.loadPreset (preset);

        juce::StringArray expectedIds;
        for (const auto& pair : juce::StringArray::fromTokens (factoryValues[preset], " ", ""))
        {
            const auto id = pair.upToFirstOccurrenceOf ("=", false, false);
            expectedIds.add (id);
            EXPECT_EQ (param (p, id).getValue(), pair.fromFirstOccurrenceOf ("=", false, false).getFloatValue()) << id;
        }
        for (auto* parameter : p.getParameters())
        {
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
            if (expectedIds.contains (ranged->getParameterID()) || ranged->getParameterID() == "tuning")
                continue;
            EXPECT_EQ (ranged->getValue(), ranged->getDefaultValue()) << ranged->getParameterID();
        }
        EXPECT_FLOAT_EQ (valueOf (p, "tuning"), 432.0f);
        EXPECT_EQ (valueOf (p, "bansuri"), preset == 6 ? 1.0f : 0.0f);

        EXPECT_EQ (p.knobOrder, preset <= 4 ? orderA : orderB);
        EXPECT_EQ (fxOrderOf (p), preset <= 4 ? fxA : fxB);
        EXPECT_EQ (p.soundOrder, juce::StringArray ({ "rhodes", "strings", "bass" })) << "a factory preset leaves the panel";
        EXPECT_EQ (p.labelFor ("tone", "TONE"), "KEPT");

        EXPECT_EQ (p.soundMask(), masks[preset]);
        EXPECT_EQ (p.presetIndex, preset);
        EXPECT_EQ (p.presetName, tags[preset]);
        EXPECT_EQ (p.loadedMask, masks[preset]);
        EXPECT_EQ (p.presetSerial.load(), serial + 1);
        EXPECT_EQ (p.displayPresetName(), tags[preset]);
    }
}

TEST (PresetLibrary, IndexesWrapAroundTheCombinedList)
{
    PresetFolder folder;
    VeltoProcessor p;
    const std::pair<int, int> withoutFiles[] = { { 7, 0 },
                                                 { -1, 6 },
                                                 { 13, 6 },
                                                 { -8, 6 },
                                                 { 14, 0 },
                                                 { std::numeric_limits<int>::min(), 5 },
                                                 { std::numeric_limits<int>::max(), 1 } };
    for (const auto& [index, expected] : withoutFiles)
    {
        p.loadPreset (index);
        EXPECT_EQ (p.presetIndex, expected) << index;
    }

    for (const char* name : { "one", "two", "three" })
        folder.write (juce::String (name) + ".qk159", presetXml (paramXml ("decay", "0.5")));
    const std::pair<int, int> withFiles[] = { { 10, 0 }, { -3, 7 }, { 9, 9 }, { -1, 9 } };
    for (const auto& [index, expected] : withFiles)
    {
        p.loadPreset (index);
        EXPECT_EQ (p.presetIndex, expected) << index;
    }
    EXPECT_EQ (p.presetName, "TWO");
}

TEST (PresetLibrary, SteppingWalksTheFactoryPresetsFromTheLiveSounds)
{
    struct Case
    {
        int mask, presetIndexBefore, delta, expected;
    };
    // clang-format off
    const Case cases[] = {
        { 0, 3, +1, 1 }, { 0, 3, -1, 6 },  // nothing on counts as the first program
        { 6, 0, +1, 6 }, { 6, 0, -1, 4 },  // strings and rhodes
        { 7, 2, +1, 0 }, { 1, 6, -1, 6 },  // wrapping
        { 2, 9, +1, 2 },                   // a user preset current: still from the sounds
        { 4, 0, +15, 3 }, { 4, 0, -15, 1 },
    };
    // clang-format on
    VeltoProcessor p;
    for (const auto& c : cases)
    {
        setSounds (p, c.mask);
        p.presetIndex = c.presetIndexBefore;
        p.stepPreset (c.delta);
        EXPECT_EQ (p.presetIndex, c.expected) << "mask " << c.mask << " delta " << c.delta;
    }
}

TEST (PresetLibrary, DisplayNameFollowsTheLiveSounds)
{
    VeltoProcessor p;
    p.loadPreset (6);
    setSounds (p, 0);
    EXPECT_EQ (p.displayPresetName(), "QK.");
    setSounds (p, 5);
    EXPECT_EQ (p.displayPresetName(), "QK.19");

    p.presetIndex = 8;
    p.presetName = "QK.19 MINE";
    p.loadedMask = 5;
    EXPECT_EQ (p.displayPresetName(), "QK.19 MINE");
    setSounds (p, 7);
    EXPECT_EQ (p.displayPresetName(), "QK.159");
    setSounds (p, 5);
    EXPECT_EQ (p.displayPresetName(), "QK.19 MINE");
}

TEST (PresetLibrary, HostProgramsAreTheSevenFactoryPresets)
{
    VeltoProcessor p;
    EXPECT_EQ (p.getNumPrograms(), 7);
    const std::pair<int, const char*> names[] = { { 0, "QK.1" },  { 1, "QK.5" },   { 2, "QK.9" }, { 3, "QK.15" }, { 4, "QK.19" },
                                                  { 5, "QK.59" }, { 6, "QK.159" }, { 7, "" },     { -1, "" } };
    for (const auto& [index, name] : names)
        EXPECT_EQ (p.getProgramName (index), name) << index;
    p.changeProgramName (2, "OTHER");
    EXPECT_EQ (p.getProgramName (2), "QK.9");

    const auto serial = p.presetSerial.load();
    p.setCurrentProgram (7);
    p.setCurrentProgram (-1);
    EXPECT_EQ (p.presetSerial.load(), serial);
    EXPECT_EQ (p.presetIndex, 1);
    p.setCurrentProgram (3);
    EXPECT_EQ (p.presetIndex, 3);
    EXPECT_EQ (p.getCurrentProgram(), 3);

    // Whatever the preset fields hold, the answer is a program number 0 to 6.
    struct Case
    {
        int presetIndex, loadedMask, expected;
    };
    const Case cases[] = { { -4, 2, 0 }, { 0, 2, 0 }, { 6, 1, 6 }, { 7, 6, 5 }, { 9, 1, 0 }, { 1000, 7, 6 }, { 8, 0, 0 } };
    for (const auto& c : cases)
    {
        p.presetIndex = c.presetIndex;
        p.loadedMask = c.loadedMask;
        EXPECT_EQ (p.getCurrentProgram(), c.expected) << c.presetIndex;
    }
}
