/*
 * Builds a VeltoView and takes it down again. The constructor loads the two embedded monospace
 * faces and gives the look-and-feel a scheme of shades of kBg and kInk. It then seeds per-key
 * phases, lays out the panel, records the start time and starts a 16 ms timer. The destructor
 * gives back what the view may still hold in the processor: a held note and a pitch bend. mono and
 * textWidth are the font helpers the view draws and measures with.
 */
#include "editor/EditorLook.h"
#include "editor/VeltoView.h"

#include "BinaryData.h"

using namespace velto::ui;

namespace
{
// The framework's brighter(): each channel c becomes 255 - (255 - c) / (1 + amount), truncated.
juce::Colour brighter (juce::Colour c, float amount)
{
    // For example, channel 20 brightened by 0.08 gives (255 - 20) / 1.08 = 217.59, truncated to
    // 217, so 255 - 217 = 38.
    const auto up = [amount] (juce::uint8 v) { return (juce::uint8) (255 - (int) ((255 - v) / (1.0f + amount))); };
    return juce::Colour (up (c.getRed()), up (c.getGreen()), up (c.getBlue()), c.getAlpha());
}

// The framework's darker(): each channel times 1 / (1 + amount), truncated.
juce::Colour darker (juce::Colour c, float amount)
{
    // For example, channel 20 darkened by 0.2 gives 20 / 1.2 = 16.67, truncated to 16.
    const auto down = [amount] (juce::uint8 v) { return (juce::uint8) (v / (1.0f + amount)); };
    return juce::Colour (down (c.getRed()), down (c.getGreen()), down (c.getBlue()), c.getAlpha());
}
} // namespace

VeltoView::VeltoView (VeltoProcessor& p) : proc (p)
{
    regularFace = juce::Typeface::createSystemTypefaceFor (BinaryData::JetBrainsMonoRegular_ttf,
                                                           (size_t) BinaryData::JetBrainsMonoRegular_ttfSize);
    lightFace = juce::Typeface::createSystemTypefaceFor (BinaryData::JetBrainsMonoExtraLight_ttf,
                                                         (size_t) BinaryData::JetBrainsMonoExtraLight_ttfSize);
    // mono() hands these faces to every font it makes, so both must load.
    jassert (regularFace != nullptr && lightFace != nullptr);

    lookAndFeel.setColourScheme ({ kBg, darker (kBg, 0.2f), brighter (kBg, 0.08f), withAlphaByte (kInk, 0x4c), kInk,
                                   withAlphaByte (kInk, 0x26), kInk, brighter (kBg, 0.15f), kInk });
    lookAndFeel.setFace (regularFace);

    for (int i = 0; i < VeltoProcessor::numKeys; ++i)
    {
        // Each key starts at a different point in both cycles; key 3, for example, gets 2.1 and
        // 3.9.
        phase1[i] = 0.7f * (float) i;
        phase2[i] = 1.3f * (float) i;
    }

    // Takes the preset serial as already seen, so only changes made after construction differ from
    // it.
    seenPresetSerial = proc.presetSerial.load();

    setSize ((int) kCanvasWidth, (int) kCanvasHeight);
    setWantsKeyboardFocus (false);

    // Made once per process and shared by every view.
    paper = SharedImages::getInstance()->paper();
    texture = SharedImages::getInstance()->texture();

    // Sets the panel's layout before the first timer tick.
    layOutPanel();

    const auto t = juce::Time::getMillisecondCounterHiRes() * 0.001;
    // All three times start equal, so the first tick measures from construction.
    now = lastTick = openTime = t;

    startTimer (16);
}

VeltoView::~VeltoView()
{
    closeTransients();

    // Releases any note the view still holds, so it does not sound on after the view is gone.
    if (heldNote >= 0)
        proc.keyboardState.noteOff (1, heldNote, 0.0f);
    heldNote = -1;

    // A bend left standing after the view is gone would detune every later note.
    bendTarget = 0.0f;
    proc.viewBend.store (0.0f);

    // Detaches the editors from lookAndFeel before that member is destroyed with the view.
    if (inlineEditor != nullptr)
        inlineEditor->setLookAndFeel (nullptr);
    if (saveDialog != nullptr)
        saveDialog->setLookAndFeel (nullptr);

    stopTimer();
}

void VeltoView::layOutPanel()
{
    panelX = 688.0f;
    panelWidth = 434.0f;
    buildWordmark();
    // The rows stack 12 below one another: if the title box ends at 60, they fall at 72, 112 and
    // 230.
    settingRowY = kTitleBox.getY() + kTitleBox.getHeight() + 12.0f;
    soundRowY = settingRowY + 28.0f + 12.0f;
    knobRowY = soundRowY + 106.0f + 12.0f;
}

juce::Font VeltoView::mono (float size, bool light) const
{
    return juce::Font (juce::FontOptions (light ? lightFace : regularFace).withHeight (size));
}

float VeltoView::textWidth (const juce::Font& font, const juce::String& text)
{
    return juce::GlyphArrangement::getStringBounds (font, text).getWidth();
}
