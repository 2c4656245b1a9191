// The editor's painting and opening costs through the framework's software renderer:
// - the first opening in a fresh process (the shared images made, a full paint) and a later
//   one, printed once before the benchmarks, while the processor's samples decode;
// - a full paint of the canvas at window scales 0.55, 1.0 and 1.6;
// - the tick's partial repaint (the tine field and the title box, as two regions) at rest and
//   with 16 tines vibrating, at 1.0 and 1.6;
// - the window's own pass (its copy, then the view) for the whole window and for the tick's two
//   areas, at rest at 1.0 and 1.6 and with 16 tines vibrating at 1.0;
// - one frame of a resize drag at about 1.0: a new window size, then the window painted;
// - one hit test per mouse move over the panel;
// - a yardstick (a fixed image fill) to compare runs on machines under different loads.
// Run with --benchmark_repetitions=5: each figure then comes with its median, min and max.

#include "editor/PluginEditor.h"
#include "editor/TineShape.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{
VeltoProcessor* processor = nullptr;

juce::Image canvasImage (float scale)
{
    return juce::Image (juce::Image::ARGB, juce::roundToInt (1170 * scale), juce::roundToInt (428 * scale), true,
                        juce::SoftwareImageType());
}

void paintAt (VeltoView& view, juce::Image& image, float scale, const juce::RectangleList<int>& clip)
{
    juce::Graphics g (image);
    g.reduceClipRegion (clip);
    g.addTransform (juce::AffineTransform::scale (scale));
    view.paintEntireComponent (g, true);
}

// The two areas the tick repaints between its whole repaints, in device pixels.
juce::RectangleList<int> tickAreas (const VeltoView& view, float scale)
{
    juce::RectangleList<int> areas;
    // The field with 2 units to spare, further right where a tine reaches (a steady state: the
    // last frame reached as far).
    const auto right = std::ceil (std::max (view.tineWidth + 2.0f, view.tinesReach()));
    const auto tines = juce::Rectangle<float> (0.0f, 0.0f, right, 428.0f);
    for (const auto area : { tines, view.wordmarkArea.getSmallestIntegerContainer().toFloat() })
        areas.add ((area * scale).getSmallestIntegerContainer());
    return areas;
}

void excite (VeltoView& view, int sounding)
{
    for (int i = 0; i < VeltoProcessor::numKeys; ++i)
        view.excitation[i] = view.glow[i] = 0.0f;
    for (int n = 0; n < sounding; ++n)
        view.excitation[(12 + 3 * n) % VeltoProcessor::numKeys] = 0.5f;
}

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
    view.setTransform (juce::AffineTransform::scale (scale)); // as a window scales it
    auto image = canvasImage (scale);
    const juce::RectangleList<int> everything (image.getBounds());
    for (auto _ : state)
        paintAt (view, image, scale, everything);
}

void tickPartialPaint (benchmark::State& state)
{
    VeltoView view (*processor);
    view.now = view.openTime + 2.0;
    const auto scale = (float) state.range (0) / 100.0f;
    view.setTransform (juce::AffineTransform::scale (scale));
    excite (view, (int) state.range (1));
    auto image = canvasImage (scale);
    paintAt (view, image, scale, juce::RectangleList<int> (image.getBounds()));
    const auto areas = tickAreas (view, scale);
    for (auto _ : state)
        paintAt (view, image, scale, areas);
}

// The window's own pass, as the host's window makes it on every tick: its copy of the backdrop,
// then the view, into an opaque window-sized image; the whole window (every sixth tick) or the
// tick's two areas, at rest or with 16 tines vibrating.
void windowPaint (benchmark::State& state)
{
    VeltoEditor editor (*processor);
    const auto scale = (float) state.range (0) / 100.0f;
    editor.setSize (juce::roundToInt (1170.0f * scale), juce::roundToInt (428.0f * scale));
    editor.view.resizing = false; // a size at rest, not a frame of a drag
    editor.view.now = editor.view.openTime + 2.0;
    excite (editor.view, (int) state.range (2));
    juce::Image image (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true, juce::SoftwareImageType());
    const auto areas = state.range (1) != 0 ? tickAreas (editor.view, scale) : juce::RectangleList<int> (image.getBounds());
    const auto paintWindow = [&]
    {
        juce::Graphics g (image);
        g.reduceClipRegion (areas);
        editor.paintEntireComponent (g, true);
    };
    for (int i = 0; i < 3; ++i) // the copies made, as they are after a few ticks
        paintWindow();
    for (auto _ : state)
        paintWindow();
}

// The window's corner dragged in steps of 2 pixels around 1.0: each frame a new size, then the
// whole window painted at it, as the framework does after every size change.
void resizeFrame (benchmark::State& state)
{
    VeltoEditor editor (*processor);
    editor.view.now = editor.view.openTime + 2.0;
    int step = 0;
    for (auto _ : state)
    {
        const auto width = 1170 + 2 * (step % 40);
        ++step;
        editor.setSize (width, juce::roundToInt (width * 428.0 / 1170.0));
        juce::Image image (juce::Image::RGB, editor.getWidth(), editor.getHeight(), false, juce::SoftwareImageType());
        juce::Graphics g (image);
        editor.paintEntireComponent (g, true);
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

void yardstick (benchmark::State& state)
{
    auto image = canvasImage (1.0f);
    int i = 0;
    for (auto _ : state)
    {
        juce::Graphics g (image);
        g.setColour (juce::Colour (0x80406080u).withRotatedHue (0.01f * (float) (i++ % 100)));
        g.fillRect (image.getBounds().toFloat().reduced (0.5f));
    }
}

void withRange (benchmark::internal::Benchmark* b)
{
    b->ComputeStatistics ("min", [] (const std::vector<double>& v) { return *std::min_element (v.begin(), v.end()); });
    b->ComputeStatistics ("max", [] (const std::vector<double>& v) { return *std::max_element (v.begin(), v.end()); });
}

BENCHMARK (yardstick)->Unit (benchmark::kMillisecond)->Apply (withRange);
BENCHMARK (construction)->Unit (benchmark::kMillisecond)->Apply (withRange);
BENCHMARK (fullPaint)->Arg (55)->Arg (100)->Arg (160)->Unit (benchmark::kMillisecond)->Apply (withRange);
BENCHMARK (tickPartialPaint)
    ->Args ({ 100, 0 })
    ->Args ({ 160, 0 })
    ->Args ({ 100, 16 })
    ->Unit (benchmark::kMillisecond)
    ->Apply (withRange);
// clang-format off
BENCHMARK (windowPaint)
    ->Args ({ 100, 0, 0 })->Args ({ 160, 0, 0 })
    ->Args ({ 100, 1, 0 })->Args ({ 160, 1, 0 })
    ->Args ({ 100, 1, 16 })
    ->Unit (benchmark::kMillisecond)
    ->Apply (withRange);
// clang-format on
BENCHMARK (resizeFrame)->Unit (benchmark::kMillisecond)->Apply (withRange);
BENCHMARK (hitTestPerMove)->Unit (benchmark::kMicrosecond)->Apply (withRange);

// The first editor of a fresh process: the view built (fonts, the shared images, wordmark)
// and its first full paint at 1.0; then a second one, which finds the images made.
void printOpenings()
{
    for (const auto* which : { "first in the process", "a later one" })
    {
        const auto t0 = juce::Time::getMillisecondCounterHiRes();
        {
            VeltoEditor editor (*processor);
            juce::Image image (juce::Image::RGB, editor.getWidth(), editor.getHeight(), false, juce::SoftwareImageType());
            juce::Graphics g (image);
            editor.paintEntireComponent (g, true);
        }
        std::printf ("Opening, %s (samples %s): %.1f ms\n", which, processor->bank->layersReady.load() ? "decoded" : "decoding",
                     juce::Time::getMillisecondCounterHiRes() - t0);
    }
}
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
    printOpenings();
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    processor = nullptr;
    return 0;
}
