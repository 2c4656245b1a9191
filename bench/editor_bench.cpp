// The editor's costs outside the tine field: building a view (fonts, both background
// images, wordmark), a full paint of the canvas at window scales 0.55, 1.0 and 1.6 through
// the framework's software renderer, and one hit test per mouse move over the panel.

#include "editor/VeltoView.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace
{
VeltoProcessor* processor = nullptr;

void construction (benchmark::State& state)
{
    for (auto _ : state)
    {
        VeltoView view (*processor);
        benchmark::DoNotOptimize (view.paper.getWidth());
    }
}

void fullPaint (benchmark::State& state)
{
    VeltoView view (*processor);
    view.now = view.openTime + 2.0; // tines grown in
    const auto scale = (float) state.range (0) / 100.0f;
    juce::Image image (juce::Image::ARGB, juce::roundToInt (1170 * scale), juce::roundToInt (428 * scale), true,
                       juce::SoftwareImageType());
    for (auto _ : state)
    {
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        view.paintEntireComponent (g, true);
    }
}

void hitTestPerMove (benchmark::State& state)
{
    VeltoView view (*processor);
    // A pointer sweeping across the whole panel, row by row, in small steps.
    std::vector<juce::Point<float>> path;
    for (float y = 30.0f; y < 400.0f; y += 7.0f)
        for (float x = 640.0f; x < 1130.0f; x += 5.0f)
            path.push_back ({ x, y });
    size_t i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize (view.hitTest (path[i]));
        i = (i + 1) % path.size();
    }
}

BENCHMARK (construction)->Unit (benchmark::kMillisecond);
BENCHMARK (fullPaint)->Arg (55)->Arg (100)->Arg (160)->Unit (benchmark::kMillisecond);
BENCHMARK (hitTestPerMove)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    // The processor reads the settings file: keep it away from the real home folder.
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("qk159-bench-home");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);

    juce::ScopedJuceInitialiser_GUI framework;
    auto proc = std::make_unique<VeltoProcessor>();
    processor = proc.get();
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    processor = nullptr;
    return 0;
}
