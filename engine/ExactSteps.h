#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace velto
{

// A read position that moves on by one increment per sample, wraps back at a loop
// end and stops at a one-shot end.
struct SteppedPosition
{
    double position;
    double increment;
    double wrapAt; // when a step reaches it, the position goes back by `back`
    double back;
    double stopAt; // when a step reaches it, the position stops moving
    bool playing;

    // One sample's step, the form every other step must equal.
    void step() noexcept
    {
        if (! playing)
            return;
        double q = position + increment;
        q = q >= wrapAt ? q - back : q;
        position = q;
        playing = q < stopAt;
    }

    // n steps with the very result of n calls of step(). Within one binade
    // [2^e, 2^(e+1)) every double is a multiple of u = 2^(e-52), so each rounded sum
    // position + increment adds the same multiple of u, the increment rounded to u,
    // unless the increment lies exactly halfway between two multiples (the rounding
    // then goes to the even neighbour, which depends on the position). Runs of steps that stay inside one binade and
    // below the wrap and stop points are therefore taken as one multiplication; the
    // steps that leave a binade, wrap or stop are taken one at a time.
    void steps (int n) noexcept
    {
        while (n > 0 && playing)
        {
            double rounded = 0.0;
            const int run = plainRun (n, rounded);
            if (run > 0)
            {
                position += (double) run * rounded;
                n -= run;
            }
            else
            {
                step();
                --n;
            }
        }
    }

    // How many of the next (at most n) steps add the same rounded increment and
    // nothing else; that increment goes to `rounded`.
    int plainRun (int n, double& rounded) const noexcept
    {
        if (! (increment >= 0.0) || ! (increment < HUGE_VAL))
            return 0;
        // The binade of the position from its exponent bits: [2^(e-1), 2^e), unit 2^(e-53).
        const uint64_t bits = std::bit_cast<uint64_t> (position);
        const uint64_t biased = bits >> 52; // sign bit 0 for positive positions
        if (biased < 54 || biased > 2045)
            return 0; // negative, zero, tiny or huge: no run
        const double top = std::bit_cast<double> ((biased + 1) << 52);
        const double unit = std::bit_cast<double> ((biased - 52) << 52);
        // Every step k = 1 .. run must end below the binade's top, the wrap and the stop.
        const double limit = std::min ({ top, wrapAt, stopAt });
        const double next = position + increment;
        if (! (next < limit))
            return 0;
        rounded = next - position;                // exact: both lie in the binade
        const double error = increment - rounded; // exact, and never more than half a unit
        if (std::abs (error) >= 0.5 * unit)
            return 0; // a tie, rounded to even: depends on the position
        if (! (rounded > 0.0))
            return n; // too small to move the position at all
        if (position + (double) n * rounded < limit)
            return n; // the usual case: the whole span
        const double room = (limit - position) / rounded;
        int run = room < (double) n ? (int) room : n;
        while (run > 0 && ! (position + (double) run * rounded < limit))
            --run;
        return run;
    }
};

} // namespace velto
