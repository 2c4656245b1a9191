#include "editor/PluginEditor.h"

#include "editor/EditorLook.h"
#include "editor/ScreenCopies.h"

#include <utility>

using namespace velto::ui;

namespace
{
constexpr float kMinScale = VeltoProcessor::minUiScale;
constexpr float kMaxScale = VeltoProcessor::maxUiScale;
} // namespace

juce::AudioProcessorEditor* VeltoProcessor::createEditor()
{
    return new VeltoEditor (*this);
}

void VeltoProcessor::prepareEditorsAhead (float windowScale)
{
    SharedImages::getInstance()->makeAhead (juce::jlimit (kMinScale, kMaxScale, windowScale));
}

VeltoEditor::VeltoEditor (VeltoProcessor& p) : juce::AudioProcessorEditor (p), proc (p), view (p)
{
    addAndMakeVisible (view);
    // The window's own fill covers every pixel: nothing behind it needs painting. (The view is
    // not opaque: the resampled paper's last column and row let the fill show through a little.)
    setOpaque (true);

    constrainer.setFixedAspectRatio (1170.0 / 428.0);
    constrainer.setSizeLimits (644, 235, 1872, 685);
    setConstrainer (&constrainer);
    setResizable (true, true);

    const juce::ScopedLock processorState (proc.stateLock);
    const auto s = juce::jlimit (kMinScale, kMaxScale, proc.uiScale);
    setSize (juce::roundToInt (kCanvasWidth * s), juce::roundToInt (kCanvasHeight * s));
}

VeltoEditor::~VeltoEditor()
{
    releaseWindow();
}

void VeltoEditor::parentHierarchyChanged()
{
    auto* peer = getPeer();
    auto* window = peer != nullptr ? &peer->getComponent() : nullptr;
    if (window == lookedWindow.getComponent())
        return;
    releaseWindow();

    // The window system paints a window through its own component's look. Only a window around
    // the editor (a host's frame) gets ours, and only when it has the default look: the editor
    // then keeps that look, so nothing inside draws differently. An editor that is the window
    // itself paints through the framework's renderer.
    auto& plain = juce::LookAndFeel::getDefaultLookAndFeel();
    if (window == nullptr || window == this || &window->getLookAndFeel() != &plain)
        return;
    setLookAndFeel (&plain);
    keepsLook = true;
    window->setLookAndFeel (&windowLook);
    lookedWindow = window;
}

void VeltoEditor::releaseWindow()
{
    if (auto* window = lookedWindow.getComponent(); window != nullptr && &window->getLookAndFeel() == &windowLook)
        window->setLookAndFeel (nullptr);
    lookedWindow = nullptr;
    if (std::exchange (keepsLook, false))
        setLookAndFeel (nullptr);
}

void VeltoEditor::paint (juce::Graphics& g)
{
    const juce::ScopedLock processorState (proc.stateLock);
    // The view's unchanging panel over the fill, copied in one piece where it can be.
    if (! view.paintUnder (g, getLocalBounds()))
        g.fillAll (kBg);
}

void VeltoEditor::paintOverChildren (juce::Graphics&)
{
    // A pass that did not reach the view leaves nothing for a later paint of the view alone.
    view.backdropUnder = view.restingTinesUnder = view.panelUnder = false;
}

void VeltoEditor::resized()
{
    const juce::ScopedLock processorState (proc.stateLock);
    const auto s = (float) getWidth() / kCanvasWidth;
    view.setTransform (juce::AffineTransform::scale (s));
    view.setBounds (0, 0, (int) kCanvasWidth, (int) kCanvasHeight);
    view.windowResized();

    // A new size is painted now (while the window is dragged, from the last size's picture
    // stretched): left to the next repaint, the window's new strip shows black until then.
    if (auto* peer = getPeer())
        paintPendingNow (*peer);

    if (std::abs (s - proc.uiScale) > 0.001f)
    {
        proc.uiScale = s;
        VeltoProcessor::globalSettings().setValue ("uiScale", (double) s);
    }
}
