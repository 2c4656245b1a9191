#include "StateTestSupport.h"

using namespace statetest;

namespace
{
const juce::StringArray defaultKnobs (VeltoProcessor::knobIds, VeltoProcessor::numKnobs);
const juce::StringArray orderA { "decay", "speed",  "release", "meend", "attack", "vibrato", "air",   "swell", "volume",
                                 "drive", "chorus", "tone",    "phase", "trem",   "rate",    "space", "size",  "shine" };
} // namespace

TEST (PanelLayout, ModuleOfEveryKnobAndOfOtherTexts)
{
    // clang-format off
    const std::pair<const char*, int> cases[] = {
        { "drive", 0 }, { "phase", 1 }, { "tone", 2 }, { "trem", 3 }, { "rate", 3 }, { "space", 4 },
        { "size", 4 }, { "shine", 4 }, { "chorus", 5 }, { "speed", 5 }, { "attack", -1 }, { "decay", -1 },
        { "release", -1 }, { "meend", -1 }, { "vibrato", -1 }, { "air", -1 }, { "swell", -1 }, { "volume", -1 },
        { "Drive", -1 }, { " drive", -1 }, { "", -1 }, { "fx_drive", -1 },
    };
    // clang-format on
    for (const auto& [id, module] : cases)
        EXPECT_EQ (VeltoProcessor::moduleOf (id), module) << id;
}

TEST (PanelLayout, EffectsRunInTheOrderTheirFirstKnobAppears)
{
    auto spaceFirst = defaultKnobs;
    spaceFirst.move (spaceFirst.indexOf ("space"), 0);
    auto orderB = orderA;
    orderB.move (orderB.indexOf ("phase"), 10);
    orderB.move (orderB.indexOf ("chorus"), 12);

    const std::pair<juce::StringArray, std::vector<int>> cases[] = {
        { defaultKnobs, { 0, 1, 2, 5, 3, 4 } },
        { spaceFirst, { 4, 0, 1, 2, 5, 3 } },
        { orderA, { 5, 0, 2, 1, 3, 4 } },
        { orderB, { 5, 0, 1, 2, 3, 4 } },
        { { "rate", "size", "attack" }, { 3, 4, 0, 1, 2, 5 } }, // unmet modules follow in ascending order
        { {}, { 0, 1, 2, 3, 4, 5 } },
    };
    VeltoProcessor p;
    for (const auto& [knobs, expected] : cases)
    {
        p.knobOrder = knobs;
        p.rebuildFxOrder();
        EXPECT_EQ (fxOrderOf (p), expected) << knobs.joinIntoString (",");
    }
}

TEST (PanelLayout, MergeKeepsEveryIdOnceWhateverTheStoredText)
{
    const std::pair<const char*, juce::StringArray> cases[] = {
        { "rhodes,bass", { "rhodes", "strings", "bass" } },
        { "rhodes,strings,bass", { "rhodes", "strings", "bass" } },
        { "rhodes, bass", { "bass", "strings", "rhodes" } },
        { "rhodes", { "bass", "strings", "rhodes" } },
        { "strings,strings,organ,bass", { "strings", "bass", "rhodes" } },
        { "STRINGS", { "bass", "strings", "rhodes" } },
        { "", { "bass", "strings", "rhodes" } },
        { ",,, ,rhodes,,", { "bass", "strings", "rhodes" } },
        { "bass,rhodes,strings,bass,rhodes", { "bass", "rhodes", "strings" } },
    };
    for (const auto& [stored, expected] : cases)
    {
        juce::StringArray order { "bass", "strings", "rhodes" };
        VeltoProcessor::mergeOrder (stored, order);
        EXPECT_EQ (order, expected) << stored;
    }

    juce::StringArray empty;
    VeltoProcessor::mergeOrder ("bass", empty);
    EXPECT_TRUE (empty.isEmpty());
}

TEST (PanelLayout, ReadingAPartialKnobListKeepsTheOthersInPlace)
{
    VeltoProcessor p;
    p.knobOrder = defaultKnobs;
    juce::ValueTree layout ("LAYOUT");
    layout.setProperty ("knobs", "shine,attack", nullptr);
    p.readLayout (layout);

    EXPECT_EQ (p.knobOrder[0], "shine");
    EXPECT_EQ (p.knobOrder[17], "attack");
    auto others = p.knobOrder;
    others.removeRange (0, 1);
    others.removeRange (16, 1);
    auto expected = defaultKnobs;
    expected.removeString ("shine");
    expected.removeString ("attack");
    EXPECT_EQ (others, expected);
    EXPECT_EQ (fxOrderOf (p), (std::vector<int> { 4, 0, 1, 2, 5, 3 }));
    EXPECT_EQ (p.soundOrder, juce::StringArray ({ "bass", "strings", "rhodes" })) << "a missing list stays as it was";
}

TEST (PanelLayout, StoredLabelsReplaceAllLabels)
{
    VeltoProcessor p;
    const auto withLabels = [] (bool hasLabelsChild, std::initializer_list<std::pair<const char*, const char*>> labels)
    {
        juce::ValueTree layout ("LAYOUT");
        if (hasLabelsChild)
        {
            juce::ValueTree child ("LABELS");
            for (const auto& [id, text] : labels)
                child.setProperty (id, text, nullptr);
            layout.appendChild (child, nullptr);
        }
        return layout;
    };

    p.readLayout (withLabels (true, { { "tone", "BRIGHT" }, { "ghost", "BOO" } }));
    EXPECT_EQ (p.labelFor ("tone", "TONE"), "BRIGHT");
    EXPECT_EQ (p.knobLabels["ghost"].toString(), "BOO") << "labels of other ids are kept";
    EXPECT_EQ (p.layoutTree().getChildWithName ("LABELS")["ghost"].toString(), "BOO") << "and written back";

    p.readLayout (withLabels (true, {}));
    EXPECT_EQ (p.knobLabels.size(), 0);

    p.readLayout (withLabels (true, { { "tone", "BRIGHT" } }));
    p.readLayout (withLabels (false, {}));
    EXPECT_EQ (p.knobLabels.size(), 0);

    p.knobLabels.set ("tone", "KEEP");
    const auto before = fxOrderOf (p);
    p.readLayout (juce::ValueTree());
    EXPECT_EQ (p.labelFor ("tone", "TONE"), "KEEP") << "an invalid tree changes nothing";
    EXPECT_EQ (fxOrderOf (p), before);
}

TEST (PanelLayout, LabelForFallsBackWhenThereIsNoUsableLabel)
{
    VeltoProcessor p;
    struct Case
    {
        juce::var stored;
        const char* expected;
    };
    const Case cases[] = {
        { juce::var(), "TONE" }, // none stored
        { "", "TONE" },
        { "WARM", "WARM" },
        { 7, "7" },
    };
    for (const auto& c : cases)
    {
        p.knobLabels.clear();
        if (! c.stored.isVoid())
            p.knobLabels.set ("tone", c.stored);
        EXPECT_EQ (p.labelFor ("tone", "TONE"), c.expected);
    }
    EXPECT_EQ (p.labelFor ("", "X"), "X");
    EXPECT_EQ (p.labelFor ("trem"), "DEPTH");
}

TEST (PanelLayout, FreshLayoutTreeAndRoundTrip)
{
    VeltoProcessor p;
    const auto fresh = p.layoutTree();
    EXPECT_EQ (fresh.getType().toString(), "LAYOUT");
    ASSERT_EQ (fresh.getNumProperties(), 3);
    EXPECT_EQ (fresh.getPropertyName (0).toString(), "knobs");
    EXPECT_EQ (fresh.getPropertyName (1).toString(), "sounds");
    EXPECT_EQ (fresh.getPropertyName (2).toString(), "settings");
    EXPECT_EQ (fresh["knobs"].toString(), orderA.joinIntoString (","));
    EXPECT_EQ (fresh["sounds"].toString(), "bass,strings,rhodes");
    EXPECT_EQ (fresh["settings"].toString(), "preset,mono,bansuri,tuning");
    ASSERT_EQ (fresh.getNumChildren(), 1);
    EXPECT_EQ (fresh.getChild (0).getType().toString(), "LABELS");
    EXPECT_EQ (fresh.getChild (0).getNumProperties(), 0);

    p.knobOrder.move (3, 15);
    p.soundOrder = { "rhodes", "bass", "strings" };
    p.settingOrder = { "tuning", "preset", "mono", "bansuri" };
    p.knobLabels.set ("space", "RM \"B\" & <C>");
    p.rebuildFxOrder();

    VeltoProcessor q;
    q.readLayout (p.layoutTree());
    EXPECT_EQ (q.knobOrder, p.knobOrder);
    EXPECT_EQ (q.soundOrder, p.soundOrder);
    EXPECT_EQ (q.settingOrder, p.settingOrder);
    EXPECT_EQ (q.knobLabels, p.knobLabels);
    EXPECT_EQ (fxOrderOf (q), fxOrderOf (p));
}

TEST (PanelLayout, OverlongStoredTextsAreCutBeforeTheyAreRead)
{
    VeltoProcessor p;
    const auto previous = p.knobOrder;
    juce::ValueTree layout ("LAYOUT");
    // Ids beyond a list many times the longest one written are not read.
    layout.setProperty ("knobs", juce::String::repeatedString ("nothing,", 200000) + "shine,attack", nullptr);
    juce::ValueTree labels ("LABELS");
    labels.setProperty ("tone", juce::String::repeatedString ("W", 1 << 20), nullptr);
    labels.setProperty (
        "drive",
        juce::String (juce::CharPointer_UTF8 (
            "\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84")),
        nullptr);
    labels.setProperty (juce::String::repeatedString ("n", 65), "LONG NAME", nullptr);
    layout.appendChild (labels, nullptr);
    p.readLayout (layout);

    EXPECT_EQ (p.knobOrder, previous);
    EXPECT_EQ (p.labelFor ("tone", "TONE"), "WWWWWWWWWWWW") << "a label is cut to what the caption field takes";
    EXPECT_EQ (p.labelFor ("drive", "DRIVE").length(), 12);
    EXPECT_EQ (p.knobLabels.size(), 2) << "a name longer than any id is not kept";
}
