#include "Engine.h"
#include "KnobLaws.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velto
{
namespace
{
constexpr double kTwoPi = 6.283185307179586476925286766559;

// Smoothing that lands exactly on its target instead of creeping towards it
// through denormal values.
inline void approach (float& value, float target, float amount) noexcept
{
    value += (target - value) * amount;
    if (std::abs (target - value) < 1.0e-12f)
        value = target;
}

inline double sanitisedRate (double sr) noexcept
{
    if (! (sr > 0.0) || std::isinf (sr))
        return 48000.0;
    return std::clamp (sr, 8000.0, 768000.0);
}
} // namespace

void sanitise (EngineParams& p) noexcept
{
    static const EngineParams defaults;
    static constexpr float EngineParams::*fields[] = {
        &EngineParams::tone,         &EngineParams::pickupDrive,  &EngineParams::velocityCurve, &EngineParams::decay,
        &EngineParams::trem,         &EngineParams::rate,         &EngineParams::drive,         &EngineParams::phase,
        &EngineParams::volume,       &EngineParams::stringsLevel, &EngineParams::air,           &EngineParams::swell,
        &EngineParams::bassLevel,    &EngineParams::space,        &EngineParams::size,          &EngineParams::shine,
        &EngineParams::bansuriLevel, &EngineParams::vibrato,      &EngineParams::bansuriShape,  &EngineParams::meend,
        &EngineParams::chorus,       &EngineParams::speed,        &EngineParams::rhodesLevel,   &EngineParams::rhodesPan,
        &EngineParams::stringsPan,   &EngineParams::bassPan,      &EngineParams::attack,        &EngineParams::release,
    };
    for (auto f : fields)
        p.*f = parameters::unitOr (p.*f, defaults.*f);
    p.basstype = std::clamp (p.basstype, 0, parameters::numBassTypes - 1);
}

Engine::Engine() noexcept
{
    // Distinct generator seeds: two voices started at once for the same note would
    // otherwise share their noise and add up coherently.
    for (int i = 0; i < kNumBansuriVoices; ++i)
        bansuriVoices[i].noiseState = (uint32_t) i + 1u;
}

Engine::~Engine()
{
    chorusLeft = {};
    chorusRight = {};
}

void Engine::prepare (double newSampleRate)
{
    const double sr = sanitisedRate (newSampleRate);
    sampleRate = sr;
    tineChunkValues.valid = false;
    for (auto& v : tineVoices)
        v.active = false;

    prepareBus (sr);

    chunkPos = 0;
    tineSerial = 0;
    smoothed = targets;
    sanitise (smoothed);
    std::fill (std::begin (keyMeter), std::end (keyMeter), 0.0f);

    layers.reset (sr);

    hall.prepare (sr);
    appliedSize = -1.0f;
    appliedShine = -1.0f;
}

void Engine::render (float* left, float* right, int n) noexcept
{
    walkControlGrid (
        chunkPos, n, [this] { updateChunk(); },
        [&] (int pos, int m)
        {
            renderVoices (left + pos, m);
            renderBus (left + pos, right + pos, m);
        });
}

void Engine::updateChunk() noexcept
{
    if (! targetsSanitised || std::memcmp (&targets, &sanitisedTargets, sizeof (EngineParams)) != 0)
    {
        sanitise (targets);
        std::memcpy (&sanitisedTargets, &targets, sizeof (EngineParams));
        targetsSanitised = true;
    }
    const EngineParams& t = targets;
    EngineParams& s = smoothed;

    // Parameters glide towards their targets
    static constexpr float EngineParams::*smoothedFields[] = {
        &EngineParams::tone,         &EngineParams::pickupDrive, &EngineParams::velocityCurve, &EngineParams::trem,
        &EngineParams::rate,         &EngineParams::drive,       &EngineParams::phase,         &EngineParams::volume,
        &EngineParams::stringsLevel, &EngineParams::air,         &EngineParams::swell,         &EngineParams::bassLevel,
        &EngineParams::space,        &EngineParams::chorus,      &EngineParams::rhodesLevel,   &EngineParams::rhodesPan,
        &EngineParams::stringsPan,   &EngineParams::bassPan,
    };
    for (auto f : smoothedFields)
        approach (s.*f, t.*f, 0.25f);

    s.decay = t.decay;
    s.basstype = t.basstype;
    s.size = t.size;
    s.shine = t.shine;
    s.rhodesOn = t.rhodesOn;
    s.stringsOn = t.stringsOn;
    s.bassOn = t.bassOn;
    s.bansuri = t.bansuri;
    s.bansuriLevel = t.bansuriLevel;
    s.vibrato = t.vibrato;
    s.bansuriShape = t.bansuriShape;
    s.meend = t.meend;
    s.speed = t.speed;
    s.attack = t.attack;
    s.release = t.release;
    std::copy (std::begin (t.effectOrder), std::end (t.effectOrder), std::begin (s.effectOrder));

    float pitchTarget = pitchBend + tuningOffset;
    if (! std::isfinite (pitchTarget))
        pitchTarget = 0.0f;
    pitchTarget = std::clamp (pitchTarget, -48.0f, 48.0f);
    if (! std::isfinite (smoothedPitch))
        smoothedPitch = 0.0f;
    smoothedPitch += (pitchTarget - smoothedPitch) * 0.35f;

    // Hall settings follow the smoothed knobs
    if (std::abs (s.size - appliedSize) > 0.0001f || std::abs (s.shine - appliedShine) > 0.0001f)
    {
        hall.update (s.size, s.shine);
        appliedSize = s.size;
        appliedShine = s.shine;
    }

    // Effect and sound switches fade rather than jump
    for (int m = 0; m < 6; ++m)
        approach (effectAmount[m], t.effectOn[m] ? 1.0f : 0.0f, 0.2f);
    approach (rhodesAmount, t.rhodesOn ? 1.0f : 0.0f, 0.2f);
    approach (bansuriMix, t.bansuri ? 1.0f : 0.0f, 0.08f);

    // Clock
    clock += kChunkSize / sampleRate;

    // Vibrato LFO with a slowly swaying rate
    vibratoRatePhase += 7.36 / sampleRate;
    if (vibratoRatePhase >= 1.0)
        vibratoRatePhase -= 1.0;
    const double rate = 4.9 + 0.5 * std::sin (kTwoPi * vibratoRatePhase);
    vibratoPhase += rate * kChunkSize / sampleRate;
    if (vibratoPhase >= 1.0)
        vibratoPhase -= 1.0;
    vibratoLfo = (float) std::sin (kTwoPi * vibratoPhase);

    // Layers
    refreshLayerParams (true);
    layers.layerPitch = smoothedPitch;

    // Tines
    updateTineVoices();

    // Display levels
    updateKeyMeter();
}

void Engine::refreshLayerParams (bool atChunkStart) noexcept
{
    const EngineParams& t = targets;
    const EngineParams& s = smoothed;
    const EngineParams& late = atChunkStart ? t : s;
    LayerParams& p = layers.layerParams;

    p.stringsLevel = s.stringsLevel;
    p.air = s.air;
    p.swell = s.swell;
    p.velocityCurve = s.velocityCurve;
    p.bassLevel = s.bassLevel;
    p.basstype = std::clamp (t.basstype, 0, parameters::numBassTypes - 1);
    p.groupOn[0] = t.stringsOn ? 1.0f : 0.0f;
    p.groupOn[1] = t.bassOn ? 1.0f : 0.0f;
    p.bansuriMix = bansuriMix;
    p.attackFloor = 0.16f * t.bansuriShape + 0.02f;
    p.glideTau = (float) glideTime (late.meend, late.bansuri);
    p.vibratoCents = late.vibrato * 28.0f * bansuriMix;
    p.vibratoLfo = vibratoLfo;
    p.filterCap = (1.0f - late.bansuriShape) * 5.0f + 1.6f;
    p.attackTime = laws::attackSeconds (t.attack);
    p.releaseTime = (float) releaseTime (t.release);

    const float pans[2] { s.stringsPan, s.bassPan };
    for (int j = 0; j < 2; ++j)
    {
        const float theta = std::clamp (pans[j], 0.0f, 1.0f) * (float) (kTwoPi / 4.0);
        p.panLeft[j] = std::cos (theta) * std::sqrt (2.0f);
        p.panRight[j] = std::sin (theta) * std::sqrt (2.0f);
    }
}

void Engine::updateKeyMeter() noexcept
{
    for (auto& level : keyMeter)
    {
        level *= 0.985f;
        if (level < 1.0e-12f)
            level = 0.0f;
    }

    forActiveTines (
        [this] (const TineVoice& v)
        {
            const int index = v.note < kFirstKeyNote ? 0 : std::min (v.note, 100) - kFirstKeyNote;
            keyMeter[index] = std::max (keyMeter[index], 4.0f * v.rms);
        });

    const float m = std::max (layers.groupSwitch[0], layers.groupSwitch[1]);
    if (m >= 0.01f)
    {
        for (const auto& v : layers.layerVoices)
        {
            if (! v.active || v.note < kFirstKeyNote || v.note > 100)
                continue;
            float& level = keyMeter[v.note - kFirstKeyNote];
            level = std::max (level, (0.4f * v.velocity + 0.22f) * v.env * m);
        }
    }
}

} // namespace velto
