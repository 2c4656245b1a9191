#pragma once

#include <cstdint>

namespace velto
{

// Every value the engine takes from the host side, as raw 0..1 parameter values.
// The processor writes one copy (`targets`) per block; the engine moves a second
// copy (`smoothed`) towards it once per 32-sample chunk.
struct EngineParams
{
    float tone = 0.5f;
    float pickupDrive = 0.4f;
    float velocityCurve = 0.6f;
    float decay = 1.0f;
    float trem = 0.35f;
    float rate = 0.62f;
    float drive = 0.2f;
    float phase = 0.0f;
    float volume = 0.8333f;
    float stringsLevel = 0.6f;
    float air = 0.2f;
    float swell = 0.35f;
    float bassLevel = 0.6f;
    int32_t basstype = 0;
    float space = 0.4f;
    float size = 0.55f;
    float shine = 0.45f;
    bool rhodesOn = true;
    bool stringsOn = false;
    bool bassOn = false;
    bool bansuri = false;
    float bansuriLevel = 0.55f;
    float vibrato = 0.45f;
    float bansuriShape = 0.7f;
    float meend = 0.0f;
    float chorus = 0.0f;
    float speed = 0.45f;
    float rhodesLevel = 0.8f;
    float rhodesPan = 0.5f;
    float stringsPan = 0.5f;
    float bassPan = 0.5f;
    float attack = 0.0f;
    float release = 0.0f;
    int32_t effectOrder[6] { 0, 1, 2, 5, 3, 4 };
    bool effectOn[6] { true, true, true, true, true, true };
};

// Replaces values that cannot have come from a parameter (NaN, infinities, out of
// 0..1, an out-of-range bass type) so that no voice or delay line ever sees them.
void sanitise (EngineParams& p) noexcept;

} // namespace velto
