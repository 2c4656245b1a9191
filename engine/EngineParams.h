#pragma once

#include "engine/ParameterTable.h"

#include <array>
#include <cstdint>

namespace velto
{

// Every value the engine takes from the host side, as raw 0..1 parameter values.
// The processor writes one copy (`targets`) per block; the engine moves a second
// copy (`smoothed`) towards it once per 32-sample chunk. Fields that come from a host
// parameter start at that parameter's default; the constants and the sound switches are
// the engine's own starting values.
// The effects in the order the default knob layout gives them: each effect runs where its
// first knob sits. Both the engine and the audio callback start from it.
using EffectOrder = std::array<int32_t, parameters::numModules>;
inline constexpr EffectOrder defaultEffectOrder { 0, 1, 2, 5, 3, 4 };

// The values the plug-in plays for the four fields that no host parameter reaches: the
// processor writes them into `targets` before every block (applyPlayedConstants).
namespace played
{
inline constexpr float pickupDrive = 0.4f;
inline constexpr float velocityCurve = 0.6f;
inline constexpr float bansuriLevel = 0.18f;
inline constexpr float bansuriShape = 0.7f;
} // namespace played

struct EngineParams
{
    float tone = parameters::defaultOf ("tone");
    float pickupDrive = played::pickupDrive;
    float velocityCurve = played::velocityCurve;
    float decay = parameters::defaultOf ("decay");
    float trem = parameters::defaultOf ("trem");
    float rate = parameters::defaultOf ("rate");
    float drive = parameters::defaultOf ("drive");
    float phase = parameters::defaultOf ("phase");
    float volume = parameters::defaultOf ("volume");
    float stringsLevel = parameters::defaultOf ("strings");
    float air = parameters::defaultOf ("air");
    float swell = parameters::defaultOf ("swell");
    float bassLevel = parameters::defaultOf ("bass");
    int32_t basstype = (int32_t) parameters::defaultOf ("basstype");
    float space = parameters::defaultOf ("space");
    float size = parameters::defaultOf ("size");
    float shine = parameters::defaultOf ("shine");
    bool rhodesOn = true;
    bool stringsOn = false;
    bool bassOn = false;
    bool bansuri = parameters::defaultOf ("bansuri") > 0.5f;
    // The engine's own starting level, louder than the level played: the first block's
    // targets replace it before anything sounds.
    float bansuriLevel = 0.55f;
    float vibrato = parameters::defaultOf ("vibrato");
    float bansuriShape = played::bansuriShape;
    float meend = parameters::defaultOf ("meend");
    float chorus = parameters::defaultOf ("chorus");
    float speed = parameters::defaultOf ("speed");
    float rhodesLevel = parameters::defaultOf ("lvl_rhodes");
    float rhodesPan = parameters::defaultOf ("pan_rhodes");
    float stringsPan = parameters::defaultOf ("pan_strings");
    float bassPan = parameters::defaultOf ("pan_bass");
    float attack = parameters::defaultOf ("attack");
    float release = parameters::defaultOf ("release");
    EffectOrder effectOrder = defaultEffectOrder;
    bool effectOn[parameters::numModules] { true, true, true, true, true, true };
};

// Sets the four fields of `played`; the processor does it to `targets` before every block, and
// tests that judge the sound do it to hear what the plug-in plays.
inline void applyPlayedConstants (EngineParams& p) noexcept
{
    p.pickupDrive = played::pickupDrive;
    p.velocityCurve = played::velocityCurve;
    p.bansuriLevel = played::bansuriLevel;
    p.bansuriShape = played::bansuriShape;
}

// Replaces values that cannot have come from a parameter (NaN, infinities, out of
// 0..1, an out-of-range bass type) so that no voice or delay line ever sees them.
void sanitise (EngineParams& p) noexcept;

} // namespace velto
