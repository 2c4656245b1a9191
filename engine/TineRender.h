#pragma once

#include "SampleTypes.h"
#include "TineVoice.h"

namespace velto
{

// Renders count active tine voices (each with a playable recording, in array order)
// for n samples (1 to 32, inside one chunk) and adds them into mono, in voice order.
// Voices that reach the end of their recording, or fade below hearing, become idle.
void renderTineGroups (TineVoice* const* voice, int count, const KeySample* keySamples, int n, float* mono) noexcept;

} // namespace velto
