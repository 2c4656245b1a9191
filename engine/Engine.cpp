#include "Engine.h"

namespace velto
{

void sanitise (EngineParams&) noexcept {}

Engine::Engine() noexcept = default;
Engine::~Engine() = default;

void Engine::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;
    prepareBus (newSampleRate);
    hall.prepare (newSampleRate);
    appliedSize = -1.0f;
    appliedShine = -1.0f;
}

void Engine::render (float* left, float* right, int n) noexcept
{
    walkControlGrid (chunkPos, n, [this] { updateChunk(); },
                     [&] (int pos, int m)
                     {
                         renderVoices (left + pos, m);
                         renderBus (left + pos, right + pos, m);
                     });
}

void Engine::updateChunk() noexcept {}
void Engine::renderVoices (float* mono, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        mono[i] = 0.0f;
}
void Engine::noteOn (int, float) noexcept {}
void Engine::noteOff (int) noexcept {}
void Engine::allNotesOff() noexcept {}
void Engine::releaseSustained() noexcept {}
void Engine::renderLayerVoices (int) noexcept {}
void Engine::renderBansuriVoices (int) noexcept {}
float Engine::shapedVelocity (float v, float) noexcept { return v; }
float Engine::velocityGain (float, float, float) noexcept { return 1.0f; }
double Engine::glideTime (float, bool) noexcept { return 0.004; }
double Engine::releaseTime (float) noexcept { return 0.0; }
void Engine::refreshLayerParams (bool) noexcept {}
void Engine::startTineVoice (int, float, float, float) noexcept {}
void Engine::updateTineVoices() noexcept {}
void Engine::startBansuriVoice (int, float, float, float) noexcept {}
void Engine::updateKeyMeter() noexcept {}

Layers::Layers() noexcept {}
void Layers::noteOn (int, float, float, float) noexcept {}
void Layers::noteOff (int) noexcept {}
void Layers::allNotesOff() noexcept {}
void Layers::releaseSustained() noexcept {}
void Layers::render (float*, float*, int) noexcept {}
void Layers::reset (double sr) noexcept { layerRate = sr; }
int Layers::nearestSample (int, int) const noexcept { return -1; }
int Layers::foldNote (int note, int, int) noexcept { return note; }
void Layers::release (LayerVoice&) noexcept {}

} // namespace velto
