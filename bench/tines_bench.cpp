// The tine field's cost per tick: the timer tick itself, the partial repaint it asks for, and a
// full repaint for comparison, with all 73 tines live, at window scales 1.0 and 1.6. Painting
// goes into an image through the framework's software renderer, as a window's repaint does.

#include "editor/TineShape.h"
#include "editor/VeltoView.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace
{
// Every key sounding at a level that keeps its tine live and flashing now and then.
struct LiveField
{
    LiveField()
    {
        view.setVisible (true);
        clock = view.lastTick + 2.0; // grown in
        for (int n = 0; n < 40; ++n)
            step();
    }

    void step()
    {
        ++ticks;
        for (int i = 0; i < 73; ++i)
            proc.keyLevel[i].store (0.4f + 0.3f * (float) ((ticks + i) % 9 == 0));
        clock += 0.016;
        view.tick (clock);
    }

    VeltoProcessor proc;
    VeltoView view { proc };
    double clock = 0.0;
    int ticks = 0;
};

LiveField* liveField = nullptr;

LiveField& field()
{
    return *liveField;
}

juce::RectangleList<int> partialArea (const VeltoView& view)
{
    juce::RectangleList<int> area;
    area.add (juce::Rectangle<int> (0, 0, (int) std::ceil (velto::ui::tine::rightmostReach (view.tineWidth)), 428));
    area.add (view.wordmarkArea.getSmallestIntegerContainer());
    return area;
}

void paintInto (juce::Image& image, VeltoView& view, float scale, const juce::RectangleList<int>* area)
{
    juce::Graphics g (image);
    g.addTransform (juce::AffineTransform::scale (scale));
    if (area != nullptr)
        g.reduceClipRegion (*area);
    view.paintEntireComponent (g, true);
}

void tick (benchmark::State& state)
{
    auto& f = field();
    for (auto _ : state)
        f.step();
}

void partialPaint (benchmark::State& state)
{
    auto& f = field();
    const float scale = (float) state.range (0) / 10.0f;
    juce::Image image (juce::Image::ARGB, juce::roundToInt (1170 * scale), juce::roundToInt (428 * scale), true);
    const auto area = partialArea (f.view);
    for (auto _ : state)
        paintInto (image, f.view, scale, &area);
}

void tickAndPartialPaint (benchmark::State& state)
{
    auto& f = field();
    const float scale = (float) state.range (0) / 10.0f;
    juce::Image image (juce::Image::ARGB, juce::roundToInt (1170 * scale), juce::roundToInt (428 * scale), true);
    const auto area = partialArea (f.view);
    for (auto _ : state)
    {
        f.step();
        paintInto (image, f.view, scale, &area);
    }
}

void tinesOnly (benchmark::State& state)
{
    auto& f = field();
    const float scale = (float) state.range (0) / 10.0f;
    juce::Image image (juce::Image::ARGB, juce::roundToInt (1170 * scale), juce::roundToInt (428 * scale), true);
    for (auto _ : state)
    {
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        f.view.drawTines (g);
    }
}

void fullPaint (benchmark::State& state)
{
    auto& f = field();
    const float scale = (float) state.range (0) / 10.0f;
    juce::Image image (juce::Image::ARGB, juce::roundToInt (1170 * scale), juce::roundToInt (428 * scale), true);
    for (auto _ : state)
        paintInto (image, f.view, scale, nullptr);
}

BENCHMARK (tick)->Unit (benchmark::kMicrosecond);
BENCHMARK (partialPaint)->Arg (10)->Arg (16)->Unit (benchmark::kMicrosecond);
BENCHMARK (tickAndPartialPaint)->Arg (10)->Arg (16)->Unit (benchmark::kMicrosecond);
BENCHMARK (tinesOnly)->Arg (10)->Arg (16)->Unit (benchmark::kMicrosecond);
BENCHMARK (fullPaint)->Arg (10)->Arg (16)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    // The processor reads the settings file: keep it away from the real home folder.
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("qk159-bench-home");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);

    juce::ScopedJuceInitialiser_GUI framework;
    auto f = std::make_unique<LiveField>();
    liveField = f.get();
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    liveField = nullptr;
    return 0;
}
