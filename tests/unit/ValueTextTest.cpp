/*
 * Checks the editor view's user-facing readouts against tables: knob value texts, the unit switch
 * near one and ten seconds, pan and tuning labels, which knobs dim, and each knob's accent colour.
 * Each row sets parameters through the fixture's set or setHz, then reads the view's text, dimmed
 * flag or colour. Pan and frequency texts are static functions on VeltoView.
 */
#include "EditorTestSupport.h"

namespace
{
struct TextCase
{
    // Parameter ID whose knob text is read back.
    const char* id;
    // Value handed to set; every row here lies between 0 and 1.
    float value;
    const char* text;
};
} // namespace

TEST (ValueText, KnobTexts)
{
    // One fixture serves every row, because each row sets the same parameter it then reads.
    ViewFixture f;
    const TextCase cases[] = {
        { "attack", 0.5f, "1.0 S" },
        { "attack", 0.004f, "0 MS" },
        { "attack", 0.005f, "0 MS" }, // 4 v^2 = 0.0001 s
        { "attack", 1.0f, "4.0 S" },
        { "decay", 0.0f, "250 MS" },
        { "decay", 0.99f, "15 S" },
        { "decay", 0.995f, "NATURAL" },
        { "release", 1.0f, "10 S" },
        { "release", 0.004f, "NATURAL" },
        { "release", 0.005f, "82 MS" },
        { "volume", 0.5f, "-12.0 DB" },
        { "volume", 1.0f, "+6.0 DB" },
        { "volume", 30.0f / 36.0f, "+0.0 DB" },
        { "volume", 29.99f / 36.0f, "+0.0 DB" },
        { "tone", 0.5f, "+0.0 DB" },
        { "tone", 0.4975f, "+0.0 DB" },
        { "tone", 0.0f, "-9.0 DB" },
        { "rate", 0.0f, "0.6 HZ" },
        { "rate", 1.0f, "9.6 HZ" },
        { "speed", 0.0f, "0.08 HZ" },
        { "speed", 0.5f, "0.76 HZ" },
        { "speed", 1.0f, "7.2 HZ" },
        { "meend", 0.004f, "OFF" },
        { "meend", 1.0f, "1.1 S" },
        { "meend", 0.1f, "38 MS" },
        { "size", 0.0f, "1.2 S" },
        { "size", 1.0f, "38 S" },
        { "drive", 0.25f, "25 %" },
        { "space", 0.125f, "12 %" }, // halves go to even
        { "shine", 0.135f, "14 %" },
    };
    for (const auto& c : cases)
    {
        f.set (c.id, c.value);
        // Streaming id and value names the failing row, which the shared loop would otherwise
        // hide.
        EXPECT_EQ (f.view.valueText (c.id), juce::String (c.text)) << c.id << " at " << c.value;
    }
}

TEST (ValueText, SecondsAroundTheUnitSteps)
{
    ViewFixture f;
    // attack shows 4 v^2 seconds: pick v for 0.9996 s, 1 s, 9.96 s and 10 s (capped at 4 s, so
    // use size, 1.2 x 2^(5 v), for the upper two).
    f.set ("attack", std::sqrt (0.9996f / 4.0f));
    // 0.9996 s rounds to 1000 but stays in milliseconds, so the test expects the unit to be chosen
    // from the unrounded time.
    EXPECT_EQ (f.view.valueText ("attack"), "1000 MS");
    f.set ("attack", 0.5f);
    EXPECT_EQ (f.view.valueText ("attack"), "1.0 S");
    f.set ("size", std::log2 (9.96f / 1.2f) / 5.0f);
    // 9.96 s rounds to 10.0 yet keeps one decimal, while 10.2 s below shows whole seconds.
    EXPECT_EQ (f.view.valueText ("size"), "10.0 S");
    f.set ("size", std::log2 (10.2f / 1.2f) / 5.0f);
    EXPECT_EQ (f.view.valueText ("size"), "10 S");
}

// Pan 0.5 is centre and the offset is scaled by 200. For example, 0.75 gives R 50, 0.5024 gives
// 0.48 which rounds to C, and 0.5026 gives 0.52 which rounds to R 1.
TEST (ValueText, PanTexts)
{
    // clang-format off
    const std::pair<float, const char*> cases[] = {
        { 0.0f, "L 100" }, { 0.5f, "C" }, { 0.75f, "R 50" }, { 1.0f, "R 100" },
        { 0.5024f, "C" }, { 0.4976f, "C" }, { 0.25f, "L 50" }, { 0.5026f, "R 1" },
    };
    // clang-format on
    for (const auto& [p, text] : cases)
        EXPECT_EQ (VeltoView::panText (p), juce::String (text)) << p;
}

// Whole hertz drop the decimal (440, 432) and other values keep one (440.1).
TEST (ValueText, FrequencyTexts)
{
    ViewFixture f;
    // clang-format off
    const std::pair<float, const char*> cases[] = {
        { 441.5f, "441.5" }, { 440.1f, "440.1" }, { 439.9f, "439.9" }, { 432.0f, "432" },
        { 440.0f, "440" }, { 400.0f, "400" }, { 480.0f, "480" }, { 400.1f, "400.1" },
    };
    // clang-format on
    for (const auto& [hz, text] : cases)
    {
        f.setHz (hz);
        // Reading tuningHz after setHz sends each value through the parameter's 0 to 1 conversion,
        // so the label must survive that round trip.
        EXPECT_EQ (VeltoView::frequencyText (f.view.tuningHz()), juce::String (text)) << hz;
    }
}

TEST (KnobActivity, DimmingTable)
{
    struct Case
    {
        // Applied in order to a fresh fixture before the knob is queried.
        std::vector<std::pair<const char*, float>> settings;
        const char* id;
        bool dimmed;
    };
    const Case cases[] = {
        { { { "src_strings", 1.0f } }, "air", false },
        { { { "src_strings", 0.0f } }, "air", true },
        { { { "src_strings", 0.0f } }, "swell", true },
        { { { "bansuri", 0.0f } }, "vibrato", true },
        { { { "bansuri", 1.0f } }, "vibrato", false },
        { { { "meend", 0.0f }, { "bansuri", 0.0f } }, "meend", true },
        { { { "meend", 0.0f }, { "bansuri", 1.0f } }, "meend", false },
        { { { "meend", 0.3f }, { "bansuri", 0.0f } }, "meend", false },
        { { { "chorus", 0.0f }, { "fx_chorus", 1.0f } }, "speed", true },
        { { { "chorus", 0.3f }, { "fx_chorus", 0.0f } }, "speed", false },
        { { { "chorus", 0.3f }, { "fx_chorus", 0.0f } }, "chorus", true },
        { { { "chorus", 0.0f }, { "fx_chorus", 1.0f } }, "chorus", false },
        { { { "phase", 0.0f }, { "fx_phase", 1.0f } }, "phase", true },
        { { { "phase", 0.5f }, { "fx_phase", 1.0f } }, "phase", false },
        { { { "drive", 0.0f }, { "fx_drive", 1.0f } }, "drive", false },
        { { { "fx_hall", 0.0f } }, "shine", true },
        { { { "fx_trem", 0.0f } }, "rate", true },
        { { { "fx_trem", 1.0f } }, "rate", false },
        { { { "volume", 0.0f } }, "volume", false },
        { { { "attack", 0.0f } }, "attack", false },
    };
    for (const auto& c : cases)
    {
        // A new fixture per row keeps one row's switches from leaking into the next.
        ViewFixture f;
        for (const auto& [id, v] : c.settings)
            f.set (id, v);
        // The table expects meend to dim only when both meend and bansuri are 0, and speed to dim
        // when chorus is 0 even with fx_chorus on. Volume, attack and drive at 0 stay lit.
        EXPECT_EQ (f.view.knobDimmed (c.id), c.dimmed) << c.id;
    }
}

TEST (KnobActivity, AccentColours)
{
    // The "Drive" row expects the capitalised ID to get kInk like attack and volume, not drive's
    // kPeach, so the colour lookup is case-sensitive.
    ViewFixture f;
    using namespace velto::ui;
    // clang-format off
    const std::pair<const char*, juce::Colour> cases[] = {
        { "air", kMint }, { "rate", kMint }, { "meend", kOrchid }, { "vibrato", kOrchid },
        { "drive", kPeach }, { "phase", kLav }, { "speed", kLav }, { "tone", kRose },
        { "space", kSky }, { "shine", kSky }, { "attack", kInk }, { "volume", kInk }, { "Drive", kInk },
    };
    // clang-format on
    for (const auto& [id, colour] : cases)
        EXPECT_EQ (f.view.knobColour (id), colour) << id;
}
