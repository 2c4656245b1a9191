#include "Engine.h"

// Stand-in for the bus stage until it lands: the tine bus is copied to both sides.
namespace velto
{
void Engine::renderBus (float* left, float* right, int n) noexcept
{
    for (int i = 0; i < kChunkSize; ++i)
        voiceBusLeft[i] = voiceBusRight[i] = 0.0f;
    renderLayerVoices (n);
    renderBansuriVoices (n);
    for (int i = 0; i < n; ++i)
    {
        right[i] = left[i] + voiceBusRight[i];
        left[i] += voiceBusLeft[i];
    }
}

void Engine::prepareBus (double newSampleRate)
{
    chorusSampleRate = newSampleRate;
}
} // namespace velto
