#pragma once

// The 37 host parameters, in the order the host sees them: id, name, range, step and default
// of each, written once. The processor builds its parameter layout from this table, the audio
// callback finds its handles by the rows' positions, the presets and the editor name
// parameters through it, and the engine's parameter block takes its defaults from it. It
// includes no framework header, so the engine can read it.

#include <cmath>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace velto::parameters
{

enum class Kind
{
    unit,   // a float 0 to 1, continuous
    toggle, // a switch, on above 0.5
    choice, // an index into a list of texts
    hertz   // a float in hertz, on a grid of `step`
};

struct Parameter
{
    const char* id;       // also the key of stored states and preset files
    const char* hostName; // the name the host shows
    Kind kind;
    float low, high, step;
    float defaultValue; // in the parameter's own range: a switch 0 or 1, a choice its index
    const char* label = "";
};

inline constexpr int numKnobs = 18;
inline constexpr int numSounds = 3;
inline constexpr int numModules = 6; // the effects, each with its own switch
inline constexpr int numBassTypes = 4;

inline constexpr const char* bassTypeNames[numBassTypes] = { "JANUARY", "2", "3", "4" };

inline constexpr Parameter table[] = {
    // The knobs, in the order of the panel's default knob grid.
    { "attack", "Attack", Kind::unit, 0.0f, 1.0f, 0.0f, 0.0f },
    { "decay", "Decay", Kind::unit, 0.0f, 1.0f, 0.0f, 1.0f },
    { "release", "Release", Kind::unit, 0.0f, 1.0f, 0.0f, 0.0f },
    { "meend", "Glide", Kind::unit, 0.0f, 1.0f, 0.0f, 0.0f },
    { "vibrato", "Vibrato", Kind::unit, 0.0f, 1.0f, 0.0f, 0.45f },
    { "air", "Air", Kind::unit, 0.0f, 1.0f, 0.0f, 0.2f },
    { "swell", "Swell", Kind::unit, 0.0f, 1.0f, 0.0f, 0.35f },
    { "volume", "Volume", Kind::unit, 0.0f, 1.0f, 0.0f, 0.8333f },
    { "drive", "Drive", Kind::unit, 0.0f, 1.0f, 0.0f, 0.2f },
    { "phase", "Phase", Kind::unit, 0.0f, 1.0f, 0.0f, 0.0f },
    { "tone", "Tone", Kind::unit, 0.0f, 1.0f, 0.0f, 0.5f },
    { "chorus", "Chorus", Kind::unit, 0.0f, 1.0f, 0.0f, 0.0f },
    { "speed", "Speed", Kind::unit, 0.0f, 1.0f, 0.0f, 0.45f },
    { "trem", "Depth", Kind::unit, 0.0f, 1.0f, 0.0f, 0.35f },
    { "rate", "Rate", Kind::unit, 0.0f, 1.0f, 0.0f, 0.62f },
    { "space", "Space", Kind::unit, 0.0f, 1.0f, 0.0f, 0.4f },
    { "size", "Size", Kind::unit, 0.0f, 1.0f, 0.0f, 0.55f },
    { "shine", "Shine", Kind::unit, 0.0f, 1.0f, 0.0f, 0.45f },
    // Per sound, in sound index order: its switch, level and pan.
    { "src_rhodes", "Rhodes On", Kind::toggle, 0.0f, 1.0f, 1.0f, 0.0f },
    { "lvl_rhodes", "Rhodes Level", Kind::unit, 0.0f, 1.0f, 0.0f, 0.8f },
    { "pan_rhodes", "Rhodes Pan", Kind::unit, 0.0f, 1.0f, 0.0f, 0.5f },
    { "src_strings", "Strings On", Kind::toggle, 0.0f, 1.0f, 1.0f, 1.0f },
    { "strings", "Strings Level", Kind::unit, 0.0f, 1.0f, 0.0f, 0.6f },
    { "pan_strings", "Strings Pan", Kind::unit, 0.0f, 1.0f, 0.0f, 0.5f },
    { "src_bass", "Bass On", Kind::toggle, 0.0f, 1.0f, 1.0f, 0.0f },
    { "bass", "Bass Level", Kind::unit, 0.0f, 1.0f, 0.0f, 0.6f },
    { "pan_bass", "Bass Pan", Kind::unit, 0.0f, 1.0f, 0.0f, 0.5f },
    // The effect switches, by effect module number.
    { "fx_drive", "Drive On", Kind::toggle, 0.0f, 1.0f, 1.0f, 1.0f },
    { "fx_phase", "Phaser On", Kind::toggle, 0.0f, 1.0f, 1.0f, 1.0f },
    { "fx_tone", "Tone On", Kind::toggle, 0.0f, 1.0f, 1.0f, 1.0f },
    { "fx_trem", "Tremolo On", Kind::toggle, 0.0f, 1.0f, 1.0f, 1.0f },
    { "fx_hall", "Hall On", Kind::toggle, 0.0f, 1.0f, 1.0f, 1.0f },
    { "fx_chorus", "Chorus On", Kind::toggle, 0.0f, 1.0f, 1.0f, 1.0f },
    // The settings.
    { "basstype", "Bass Type", Kind::choice, 0.0f, numBassTypes - 1.0f, 1.0f, 0.0f },
    { "mono", "Mono", Kind::toggle, 0.0f, 1.0f, 1.0f, 0.0f },
    { "bansuri", "Bansuri", Kind::toggle, 0.0f, 1.0f, 1.0f, 0.0f },
    { "tuning", "Concert A", Kind::hertz, 400.0f, 480.0f, 0.1f, 440.0f, "Hz" },
};

inline constexpr int count = (int) std::size (table);

// Where each group of rows begins.
inline constexpr int firstKnob = 0;
inline constexpr int firstSound = firstKnob + numKnobs;
inline constexpr int rowsPerSound = 3;
inline constexpr int firstEffect = firstSound + numSounds * rowsPerSound;
inline constexpr int bassType = firstEffect + numModules;
inline constexpr int mono = bassType + 1;
inline constexpr int bansuri = mono + 1;
inline constexpr int tuning = bansuri + 1;

static_assert (count == 37, "the host has always seen 37 parameters");
static_assert (tuning == count - 1, "every row belongs to a group");

constexpr int knob (int k)
{
    return firstKnob + k;
}
constexpr int soundSwitch (int sound)
{
    return firstSound + rowsPerSound * sound;
}
constexpr int soundLevel (int sound)
{
    return soundSwitch (sound) + 1;
}
constexpr int soundPan (int sound)
{
    return soundSwitch (sound) + 2;
}
constexpr int effectSwitch (int module)
{
    return firstEffect + module;
}

// The row of an id, or -1.
constexpr int indexOf (std::string_view id)
{
    for (int i = 0; i < count; ++i)
        if (id == table[i].id)
            return i;
    return -1;
}

// The row of an id known when compiling: an id no row has does not compile.
consteval int row (std::string_view id)
{
    const int i = indexOf (id);
    if (i < 0)
        throw "no parameter has this id";
    return i;
}

consteval float defaultOf (std::string_view id)
{
    return table[row (id)].defaultValue;
}

constexpr const char* idOf (int index)
{
    return table[index].id;
}

// Ids of consecutive rows as an array, for the processor's lists of knob and effect ids.
template <std::size_t N>
struct IdList
{
    const char* ids[N];
};

template <std::size_t N>
constexpr IdList<N> idsFrom (std::size_t first)
{
    IdList<N> list {};
    for (std::size_t i = 0; i < N; ++i)
        list.ids[i] = table[first + i].id;
    return list;
}

inline constexpr IdList<numKnobs> knobIdList = idsFrom<numKnobs> (firstKnob);
inline constexpr IdList<numModules> effectIdList = idsFrom<numModules> (firstEffect);

// The sounds, by sound index; their parameter ids are formed from these, and the panel's
// knob captions are the upper-case forms of the knobs' host names.
inline constexpr const char* soundIds[numSounds] = { "rhodes", "strings", "bass" };
inline constexpr const char* soundNames[numSounds] = { "RHODES", "STRINGS", "BASS" };
inline constexpr const char* knobNames[numKnobs] = { "ATTACK", "DECAY",  "RELEASE", "GLIDE", "VIBRATO", "AIR",
                                                     "SWELL",  "VOLUME", "DRIVE",   "PHASE", "TONE",    "CHORUS",
                                                     "SPEED",  "DEPTH",  "RATE",    "SPACE", "SIZE",    "SHINE" };

// A 0 to 1 value kept inside 0 to 1; NaN takes the fallback.
inline float unitOr (float value, float fallback) noexcept
{
    if (std::isnan (value))
        return fallback;
    return value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
}

namespace checks
{
constexpr char lower (char c)
{
    return c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c;
}

// "Glide" from "GLIDE", "Rhodes On" from "RHODES" and " On": the host's word is the panel's
// word with only its first letter capital.
constexpr bool isHostWordWith (std::string_view host, std::string_view panel, std::string_view suffix)
{
    if (panel.empty() || host.size() != panel.size() + suffix.size() || host[0] != panel[0])
        return false;
    for (std::size_t i = 1; i < panel.size(); ++i)
        if (host[i] != lower (panel[i]))
            return false;
    return host.substr (panel.size()) == suffix;
}

constexpr bool joins (std::string_view id, std::string_view prefix, std::string_view soundId)
{
    return id.size() == prefix.size() + soundId.size() && id.substr (0, prefix.size()) == prefix &&
           id.substr (prefix.size()) == soundId;
}

constexpr bool knobsAreUnitFloats()
{
    for (int k = 0; k < numKnobs; ++k)
        if (table[knob (k)].kind != Kind::unit || ! isHostWordWith (table[knob (k)].hostName, knobNames[k], ""))
            return false;
    return true;
}

constexpr bool soundRowsFollowTheirSound()
{
    for (int s = 0; s < numSounds; ++s)
    {
        const auto& on = table[soundSwitch (s)];
        const auto& level = table[soundLevel (s)];
        const auto& pan = table[soundPan (s)];
        if (on.kind != Kind::toggle || level.kind != Kind::unit || pan.kind != Kind::unit)
            return false;
        // The rhodes level alone has a prefix: the other sounds' level ids are their bare ids.
        const bool levelId = s == 0 ? joins (level.id, "lvl_", soundIds[s]) : std::string_view (level.id) == soundIds[s];
        if (! joins (on.id, "src_", soundIds[s]) || ! levelId || ! joins (pan.id, "pan_", soundIds[s]))
            return false;
        if (! isHostWordWith (on.hostName, soundNames[s], " On") || ! isHostWordWith (level.hostName, soundNames[s], " Level") ||
            ! isHostWordWith (pan.hostName, soundNames[s], " Pan"))
            return false;
    }
    return true;
}

constexpr bool effectsAreSwitches()
{
    for (int m = 0; m < numModules; ++m)
        if (table[effectSwitch (m)].kind != Kind::toggle || std::string_view (table[effectSwitch (m)].id).substr (0, 3) != "fx_")
            return false;
    return true;
}

constexpr bool idsAreUnique()
{
    for (int i = 0; i < count; ++i)
        if (indexOf (table[i].id) != i)
            return false;
    return true;
}

constexpr bool defaultsAreInRange()
{
    for (const auto& p : table)
        if (! (p.defaultValue >= p.low && p.defaultValue <= p.high))
            return false;
    return true;
}

static_assert (soundRowsFollowTheirSound());
static_assert (effectsAreSwitches());
static_assert (idsAreUnique());
static_assert (defaultsAreInRange());
constexpr bool bassTypeIsTheOnlyChoice()
{
    for (int i = 0; i < count; ++i)
        if ((table[i].kind == Kind::choice) != (i == bassType))
            return false;
    return (int) table[bassType].high == numBassTypes - 1 && (int) table[bassType].step == 1;
}

static_assert (knobsAreUnitFloats());
static_assert (bassTypeIsTheOnlyChoice());
static_assert (table[mono].kind == Kind::toggle && table[bansuri].kind == Kind::toggle);
static_assert (table[tuning].kind == Kind::hertz);
} // namespace checks

} // namespace velto::parameters
