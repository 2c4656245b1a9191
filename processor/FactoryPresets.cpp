/*
 * Builds the factory presets from constant tables. Each preset gets a tag, a knob panel order and
 * a list of parameter id and normalised value pairs in the order they are to be applied.
 * Compile-time checks confirm that every row names a settable parameter, that each knob order
 * holds every knob once, and that each preset's sound switches and tag agree with the processor's
 * program masks. factory() builds the list once, on its first call, and returns that same array
 * afterwards.
 */
#include "FactoryPresets.h"
#include "PluginProcessor.h"

#include <string_view>

namespace
{
namespace params = velto::parameters;

// Taken from the processor, so the width of each value array matches its preset count.
constexpr int numPresets = VeltoProcessor::numFactoryPresets;
// Lies outside the normalised 0..1 range, so addPairs can skip it and the switch check treats it
// as neither on nor off.
constexpr float none = -1.0f; // the preset leaves this parameter at its default

// Column p of values belongs to preset p.
struct Row
{
    const char* id;
    float values[numPresets];
};

// Rows in the order the values are applied; the four knobs drive, chorus, tone and phase are
// applied in the order of each preset's own knob list instead.
// clang-format off
constexpr Row leadingKnobs[] = {
    { "decay",   { 0.594f, 0.389f, 0.546f, 0.665f, 0.637f, 0.991f, 0.652f } },
    { "speed",   { 0.485f, 0.687f, 0.802f, 0.665f, 0.0f,   0.704f, 0.504f } },
    { "release", { 0.994f, 0.687f, 0.252f, 0.713f, 0.713f, 0.0f,   0.407f } },
    { "meend",   { 0.0f,   0.0f,   0.0f,   0.0f,   0.0f,   0.0f,   0.496f } },
    { "attack",  { 0.0f,   0.0f,   0.0f,   0.0f,   0.0f,   0.0f,   0.0f } },
    { "vibrato", { 0.0f,   0.0f,   0.728f, 0.894f, 0.5f,   0.444f, 0.894f } },
    { "air",     { 0.072f, 0.211f, 0.665f, 0.85f,  0.53f,  0.196f, 0.85f } },
    { "swell",   { 0.154f, 0.0f,   0.991f, 0.717f, 0.717f, 0.344f, 0.344f } },
    { "volume",  { 0.7167f, 0.8889f, 0.6639f, 1.0f, 0.725f, 0.7333f, 0.7472f } },
};
// clang-format on

// clang-format off
constexpr Row effectKnobs[] = {
    { "drive",  { 0.528f, 0.528f, 0.528f, 0.0f,   0.528f, 0.196f, 0.246f } },
    { "chorus", { 0.707f, 0.18f,  0.18f,  0.37f,  0.18f,  0.452f, 0.706f } },
    { "tone",   { 0.087f, 0.0f,   0.083f, 0.261f, 0.03f,  0.487f, 0.58f } },
    { "phase",  { 0.685f, 0.361f, 0.361f, 0.217f, 0.706f, 0.926f, 0.15f } },
};
// clang-format on

// clang-format off
constexpr Row trailingRows[] = {
    { "trem",        { 0.657f, 0.0f,   0.709f, 0.28f,  0.943f, 0.744f, 0.28f } },
    { "rate",        { 0.567f, 0.567f, 0.617f, 0.617f, 0.617f, 0.617f, 0.617f } },
    { "space",       { 0.665f, 0.665f, 0.7f,   0.5f,   0.7f,   0.394f, 0.18f } },
    { "size",        { 0.441f, 0.441f, 0.441f, 0.441f, 0.441f, 0.27f,  0.0f } },
    { "shine",       { 0.446f, 0.446f, 0.446f, 0.446f, 0.446f, 0.446f, 0.446f } },
    { "fx_drive",    { 0, 0, 0, 1, 1, 1, 1 } },
    { "fx_phase",    { 1, 0, 1, 1, 1, 1, 1 } },
    { "fx_tone",     { 1, 0, 1, 1, 1, 1, 1 } },
    { "fx_trem",     { 0, 0, 1, 1, 1, 1, 1 } },
    { "fx_hall",     { 0, 0, 0, 0, 0, 1, 0 } },
    { "fx_chorus",   { 1, 0, 1, 1, 1, 1, 1 } },
    { "src_bass",    { 1, 0, 0, 1, 1, 0, 1 } },
    { "bass",        { 0.52f,  0.52f,  0.52f,  0.223f, 0.52f,  0.203f, 0.223f } },
    { "pan_bass",    { 0.496f, 0.156f, 0.156f, 0.491f, 0.156f, 0.491f, 0.491f } },
    { "src_strings", { 0, 1, 0, 1, 0, 1, 1 } },
    { "strings",     { 0.422f, 0.422f, 0.312f, 0.312f, 0.312f, 0.505f, 0.312f } },
    { "pan_strings", { 0.493f, 0.493f, 0.493f, 0.493f, 0.493f, 0.493f, 0.493f } },
    { "src_rhodes",  { 0, 0, 1, 0, 1, 1, 1 } },
    { "lvl_rhodes",  { 0.82f,  0.82f,  0.82f,  1.0f,   0.82f,  1.0f,   1.0f } },
    { "pan_rhodes",  { 0.491f, 0.491f, 0.491f, 0.496f, 0.83f,  0.496f, 0.496f } },
    { "bansuri",     { none, none, none, none, none, none, 1 } },
};
// clang-format on

constexpr const char* orderA[] = { "decay", "speed",  "release", "meend", "attack", "vibrato", "air",   "swell", "volume",
                                   "drive", "chorus", "tone",    "phase", "trem",   "rate",    "space", "size",  "shine" };
// Differs from orderA only at positions 10 and 12, where chorus and phase swap places.
constexpr const char* orderB[] = { "decay", "speed", "release", "meend",  "attack", "vibrato", "air",   "swell", "volume",
                                   "drive", "phase", "tone",    "chorus", "trem",   "rate",    "space", "size",  "shine" };

constexpr const char* tags[numPresets] = { "QK.1", "QK.5", "QK.9", "QK.15", "QK.19", "QK.59", "QK.159" };

// Every row names a parameter, the bass type, "mono" and "tuning" are never set, each knob
// order holds every knob once, and each preset's switches and tag spell its program's sounds.
template <std::size_t N>
constexpr bool namesParameters (const Row (&rows)[N])
{
    // Rejects an id the table lacks (indexOf below zero) as well as the three parameters presets
    // must leave alone.
    for (const auto& r : rows)
    {
        const int i = params::indexOf (r.id);
        if (i < 0 || i == params::bassType || i == params::mono || i == params::tuning)
            return false;
    }
    return true;
}

constexpr bool holdsEveryKnobOnce (const char* const (&order)[params::numKnobs])
{
    // Each knob id must occur exactly once, so a missing knob or a duplicate fails.
    for (const auto* id : params::knobIdList.ids)
    {
        int found = 0;
        for (const auto* o : order)
            found += std::string_view (o) == id ? 1 : 0;
        if (found != 1)
            return false;
    }
    return true;
}

// Searches only trailingRows, which holds the sound switches; an absent id yields none.
constexpr float valueOf (std::string_view id, int preset)
{
    for (const auto& r : trailingRows)
        if (id == r.id)
            return r.values[preset];
    return none;
}

constexpr bool switchesAndTagsSpellTheMasks()
{
    for (int p = 0; p < numPresets; ++p)
    {
        std::string_view tag (tags[p]);
        if (tag.substr (0, 3) != "QK.")
            return false;
        tag.remove_prefix (3);
        for (int s = params::numSounds; --s >= 0;) // the tag's digits: bass first, rhodes last
        {
            // Whether the processor's mask for program p includes sound s.
            const bool on = (VeltoProcessor::programMasks[p] & VeltoProcessor::soundBit[s]) != 0;
            const float value = valueOf (params::idOf (params::soundSwitch (s)), p);
            // An on sound needs a switch above 0.5, and an off sound a value in [0, 0.5). A
            // missing row (none) fails both tests.
            if (on ? ! (value > 0.5f) : ! (value >= 0.0f && value < 0.5f))
                return false;
            if (on)
            {
                // Each on sound consumes the next tag digit, which must equal its sound number, in
                // the loop's order from the highest sound index to the lowest.
                if (tag.empty() || tag[0] != (char) ('0' + VeltoProcessor::soundNumber[s]))
                    return false;
                tag.remove_prefix (1);
            }
        }
        // Leftover characters after the suffix mean the tag names a sound the mask lacks.
        if (! tag.empty())
            return false;
    }
    return true;
}

// These run at compile time, so a mismatched table stops the build.
static_assert (namesParameters (leadingKnobs) && namesParameters (effectKnobs) && namesParameters (trailingRows));
static_assert (holdsEveryKnobOnce (orderA) && holdsEveryKnobOnce (orderB));
static_assert (switchesAndTagsSpellTheMasks());

// Appends in row order, leaving out values equal to none.
void addPairs (Factory& record, int preset, const Row* rows, size_t count)
{
    for (size_t r = 0; r < count; ++r)
        if (rows[r].values[preset] != none)
            record.params.add ({ rows[r].id, rows[r].values[preset] });
}

Factory build (int preset)
{
    Factory record { tags[preset], {}, {} };
    // Presets 0 to 4 use orderA; presets 5 and 6 use orderB.
    const auto* order = preset <= 4 ? orderA : orderB;
    for (int k = 0; k < params::numKnobs; ++k)
        record.order.add (order[k]);

    addPairs (record, preset, leadingKnobs, std::size (leadingKnobs));
    // Positions 9 to 12 hold the four effect knobs in both orders, so the matching effectKnobs row
    // is added at each position. For example, preset 5 adds drive, phase, tone, chorus.
    for (int k = 9; k < 13; ++k)
        for (const auto& row : effectKnobs)
            if (juce::String (row.id) == order[k])
                addPairs (record, preset, &row, 1);
    // Added last, so the switches and sound rows come after every knob value.
    addPairs (record, preset, trailingRows, std::size (trailingRows));
    return record;
}
} // namespace

const juce::Array<Factory>& factory()
{
    // A function-local static is initialised once even with concurrent callers, so every instance
    // shares the same list.
    static const juce::Array<Factory> records = []
    {
        juce::Array<Factory> list;
        for (int p = 0; p < numPresets; ++p)
            list.add (build (p));
        return list;
    }();
    return records;
}
