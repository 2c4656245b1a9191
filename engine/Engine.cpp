/*
 * Renders the engine along a free-running 32-sample control grid. At each grid start updateChunk
 * runs: it sanitises targets only when their bytes change, glides the knobs, fades the switches,
 * moves pitch, hall settings, clock and vibrato, then refreshes layer parameters, tine voices and
 * the key meter. Between grid lines render fills each span with voices and then the bus. prepare
 * resets this state for a sanitised sample rate.
 */
#include "Engine.h"
#include "FloatLanes.h"
#include "KnobLaws.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

namespace velto
{
namespace
{
constexpr double kTwoPi = 6.283185307179586476925286766559;

// Smoothing that lands exactly on its target instead of creeping towards it
// through denormal values.
inline void approach (float& value, float target, float amount) noexcept
{
    // Example: value 0, target 1, amount 0.25 gives 0.25, then 0.4375, and so on, until the gap
    // falls under 1e-12 and value takes target exactly.
    value += (target - value) * amount;
    if (std::abs (target - value) < 1.0e-12f)
        value = target;
}

// approach() lane by lane.
inline lanes::Float4 approach (lanes::Float4 value, lanes::Float4 target, lanes::Float4 amount) noexcept
{
    value += (target - value) * amount;
    // Clearing the sign bit gives |target - value|. Lanes under 1e-12 take target's bits and the
    // others keep value's; a NaN distance compares false, so that lane keeps value.
    const lanes::Int4 distance = (lanes::Int4) (target - value) & 0x7fffffff;
    const lanes::Int4 arrived = (lanes::Float4) distance < lanes::splat (1.0e-12f);
    return (lanes::Float4) ((arrived & (lanes::Int4) target) | (~arrived & (lanes::Int4) value));
}

inline double sanitisedRate (double sr) noexcept
{
    // NaN, zero, negative or infinite rates give 48000; any other rate is clamped, so 4000 becomes
    // 8000.
    if (! (sr > 0.0) || std::isinf (sr))
        return 48000.0;
    return std::clamp (sr, 8000.0, 768000.0);
}
} // namespace

void sanitise (EngineParams& p) noexcept
{
    // Each listed knob goes through parameters::unitOr with the same field of a
    // default-constructed EngineParams as fallback; basstype is clamped to a valid type index.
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
    // Empties both chorus lines in the body, before any member is destroyed.
    chorusLeft = {};
    chorusRight = {};
}

void Engine::prepare (double newSampleRate)
{
    const double sr = sanitisedRate (newSampleRate);
    sampleRate = sr;
    // The tine chunk values depend on the sample rate, so they must be recomputed; every tine
    // voice is stopped.
    tineChunkValues.valid = false;
    for (auto& v : tineVoices)
        v.active = false;

    prepareBus (sr);

    chunkPos = 0;
    tineSerial = 0;
    // smoothed starts at the (sanitised) targets, so knobs do not glide from values of before
    // prepare.
    smoothed = targets;
    sanitise (smoothed);
    std::fill (std::begin (keyMeter), std::end (keyMeter), 0.0f);
    keyMeterFrom = keyMeterTo = 0;

    layers.reset (sr);

    hall.prepare (sr);
    // -1 marks that no hall settings have been applied yet; the next updateChunk compares the
    // knobs against it.
    appliedSize = -1.0f;
    appliedShine = -1.0f;
}

void Engine::render (float* left, float* right, int n) noexcept
{
    // Example: chunkPos 20, n 50 gives a span of 12, then updateChunk and a span of 32, then
    // updateChunk and a span of 6, leaving chunkPos at 6.
    walkControlGrid (
        chunkPos, n, [this] { updateChunk(); },
        [&] (int pos, int m)
        {
            // renderVoices writes the mono voices into left; renderBus then builds right from left
            // and the voice bus, so it must come second.
            renderVoices (left + pos, m);
            renderBus (left + pos, right + pos, m);
        });
}

void Engine::updateChunk() noexcept
{
    // sanitisedTargets holds the bytes sanitise produced, so targets left unchanged compare equal
    // and are not sanitised again.
    if (! targetsSanitised || std::memcmp (&targets, &sanitisedTargets, sizeof (EngineParams)) != 0)
    {
        sanitise (targets);
        std::memcpy (&sanitisedTargets, &targets, sizeof (EngineParams));
        targetsSanitised = true;
    }
    smoothParameters();
    const EngineParams& s = smoothed;

    // A non-finite pitch becomes 0 and the target is clamped to ±48; smoothedPitch closes 35% of
    // the gap per chunk, e.g. 0 towards 2 gives 0.7, then 1.155.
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

    fadeSwitches();

    // Clock
    clock += kChunkSize / sampleRate;

    advanceVibrato();

    // Layers
    refreshLayerParams (true);
    layers.layerPitch = smoothedPitch;

    // Tines
    updateTineVoices();

    // Display levels
    updateKeyMeter();
}

void Engine::smoothParameters() noexcept
{
    const EngineParams& t = targets;
    EngineParams& s = smoothed;

    // Knobs glide towards their targets; the rest is taken as it stands.
    static constexpr float EngineParams::*smoothedFields[] = {
        &EngineParams::tone,         &EngineParams::pickupDrive, &EngineParams::velocityCurve, &EngineParams::trem,
        &EngineParams::rate,         &EngineParams::drive,       &EngineParams::phase,         &EngineParams::volume,
        &EngineParams::stringsLevel, &EngineParams::air,         &EngineParams::swell,         &EngineParams::bassLevel,
        &EngineParams::space,        &EngineParams::chorus,      &EngineParams::rhodesLevel,   &EngineParams::rhodesPan,
        &EngineParams::stringsPan,   &EngineParams::bassPan,
    };
    constexpr int kSmoothed = (int) std::size (smoothedFields);
    // Two spare zero entries bring the 18 values up to 20, so the last four-lane step reads inside
    // the arrays; the spare lanes are never copied back.
    alignas (16) float values[kSmoothed + 2] {}, goals[kSmoothed + 2] {};
#pragma GCC unroll 18
    for (int i = 0; i < kSmoothed; ++i)
    {
        values[i] = s.*smoothedFields[i];
        goals[i] = t.*smoothedFields[i];
    }
    for (int i = 0; i < kSmoothed; i += 4)
        lanes::store (values + i, approach (lanes::load (values + i), lanes::load (goals + i), lanes::splat (0.25f)));
#pragma GCC unroll 18
    for (int i = 0; i < kSmoothed; ++i)
        s.*smoothedFields[i] = values[i];

    // These fields jump to their targets, and effectOrder is copied whole.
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
}

// Effect and sound switches fade rather than jump.
void Engine::fadeSwitches() noexcept
{
    const EngineParams& t = targets;
    static_assert (parameters::numModules == 6);
    const auto on = [] (bool b) { return b ? 1.0f : 0.0f; };
    // Effect and Rhodes switches close 20% of the gap per chunk and the bansuri mix 8%, e.g. 0
    // towards 1 gives 0.08, then 0.1536.
    const lanes::Float4 firstFour = approach (
        lanes::load (effectAmount),
        lanes::Float4 { on (t.effectOn[0]), on (t.effectOn[1]), on (t.effectOn[2]), on (t.effectOn[3]) }, lanes::splat (0.2f));
    const lanes::Float4 lastFour =
        approach (lanes::Float4 { effectAmount[4], effectAmount[5], rhodesAmount, bansuriMix },
                  lanes::Float4 { on (t.effectOn[4]), on (t.effectOn[5]), on (t.rhodesOn), on (t.bansuri) },
                  lanes::Float4 { 0.2f, 0.2f, 0.2f, 0.08f });
    lanes::store (effectAmount, firstFour);
    effectAmount[4] = lastFour[0];
    effectAmount[5] = lastFour[1];
    rhodesAmount = lastFour[2];
    bansuriMix = lastFour[3];
}

// The vibrato LFO, its rate slowly swaying.
void Engine::advanceVibrato() noexcept
{
    // The sway phase moves 7.36 / sampleRate per chunk, about 0.23 cycles per second, swinging the
    // vibrato rate between 4.4 and 5.4 cycles per second.
    vibratoRatePhase += 7.36 / sampleRate;
    if (vibratoRatePhase >= 1.0)
        vibratoRatePhase -= 1.0;
    const double rate = 4.9 + 0.5 * std::sin (kTwoPi * vibratoRatePhase);
    vibratoPhase += rate * kChunkSize / sampleRate;
    if (vibratoPhase >= 1.0)
        vibratoPhase -= 1.0;
    vibratoLfo = (float) std::sin (kTwoPi * vibratoPhase);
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
    // For shapes 0 and 1, attackFloor is 0.02 and 0.18 and filterCap is 6.6 and 1.6.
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
        // The bitwise compare makes the initial NaN never match, so the gains are computed on
        // first use.
        if (std::memcmp (&pans[j], &layerPanAngle[j], sizeof (float)) == 0)
            continue; // the gains of this pan are in place
        layerPanAngle[j] = pans[j];
        // Constant-power pan: a pan of 0.5 gives cos(pi/4) x sqrt 2 = 1 on both sides, and 0 gives
        // sqrt 2 left and 0 right.
        const float theta = std::clamp (pans[j], 0.0f, 1.0f) * (float) (kTwoPi / 4.0);
        p.panLeft[j] = std::cos (theta) * std::sqrt (2.0f);
        p.panRight[j] = std::sin (theta) * std::sqrt (2.0f);
    }
}

void Engine::updateKeyMeter() noexcept
{
    // Lane by lane as one entry after the other (a NaN entry stays NaN).
    const auto fade = [] (lanes::Float4 level)
    {
        // Decays 1.5% per chunk; a level under 1e-12 has all its bits cleared to +0, and a NaN
        // compares false and stays.
        level *= 0.985f;
        const lanes::Int4 faded = level < lanes::splat (1.0e-12f);
        return (lanes::Float4) (~faded & (lanes::Int4) level);
    };
    // Only the entries that may hold something other than +0 (a +0 stays +0).
    int from = std::clamp (keyMeterFrom, 0, kNumKeys), to = std::clamp (keyMeterTo, from, kNumKeys);
    // Starts at a multiple of 4 and may run a group past to while four entries remain in the
    // array: those entries are +0, and fading keeps them +0.
    int k = from & ~3;
    for (; k + 4 <= to || (k < to && k + 4 <= kNumKeys); k += 4)
        lanes::store (keyMeter + k, fade (lanes::load (keyMeter + k)));
    for (; k < to; ++k)
        keyMeter[k] = fade (lanes::splat (keyMeter[k]))[0];

    const auto lit = [&] (int index)
    {
        from = std::min (from, index);
        to = std::max (to, index + 1);
    };
    forActiveTines (
        [this, &lit] (const TineVoice& v)
        {
            // Notes below kFirstKeyNote go to entry 0, and notes above 100 to the entry of note
            // 100.
            const int index = v.note < kFirstKeyNote ? 0 : std::min (v.note, 100) - kFirstKeyNote;
            keyMeter[index] = std::max (keyMeter[index], 4.0f * v.rms);
            lit (index);
        });

    // Layer voices light keys only while one group switch is at least 0.01.
    const float m = std::max (layers.groupSwitch[0], layers.groupSwitch[1]);
    if (m >= 0.01f)
    {
        for (const auto& v : layers.layerVoices)
        {
            if (! v.active || v.note < kFirstKeyNote || v.note > 100)
                continue;
            float& level = keyMeter[v.note - kFirstKeyNote];
            level = std::max (level, (0.4f * v.velocity + 0.22f) * v.env * m);
            lit (v.note - kFirstKeyNote);
        }
    }

    // Trims +0 entries off both ends so the next chunk's fade visits fewer entries.
    const auto positiveZero = [this] (int index) { return std::bit_cast<uint32_t> (keyMeter[index]) == 0u; };
    while (from < to && positiveZero (from))
        ++from;
    while (to > from && positiveZero (to - 1))
        --to;
    keyMeterFrom = from;
    keyMeterTo = to;
}

} // namespace velto
