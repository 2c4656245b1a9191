#include "editor/EditorLook.h"
#include "editor/VeltoView.h"
#include "editor/WordmarkLetters.h"

#include <limits>

// Title box: the wordmark "QK.159" from our own letters, a square point and the ExtraLight
// digits, then the small version text.

using namespace velto::ui;

namespace
{
constexpr float wordmarkHeight = 14.0f;
constexpr float wordmarkIndent = 16.0f;

// The digits' own outlines, moved and scaled so they stand exactly on y 0 to 1 with their left
// edge at x 0, whatever the face's ascent, descent and side bearings.
juce::Path unitHighDigits (const juce::Font& font)
{
    juce::GlyphArrangement glyphs;
    glyphs.addCurtailedLineOfText (font, "159", 0.0f, 0.0f, std::numeric_limits<float>::max(), false);
    juce::Path digits;
    glyphs.createPath (digits);

    const auto bounds = digits.getBounds();
    if (bounds.getHeight() <= 0.0f)
        return digits; // a face without these glyphs leaves the wordmark without digits
    digits.applyTransform (
        juce::AffineTransform::translation (-bounds.getX(), -bounds.getY()).scaled (1.0f / bounds.getHeight()));
    return digits;
}
} // namespace

void VeltoView::buildWordmark()
{
    auto path = wordmark::letters();
    path.addPath (wordmark::point());
    path.addPath (unitHighDigits (mono (100.0f, true)), juce::AffineTransform::translation (wordmark::digitsLeft, 0.0f));

    path.applyTransform (juce::AffineTransform::scale (wordmarkHeight));
    const auto bounds = path.getBounds();
    path.applyTransform (juce::AffineTransform::translation (kTitleBox.getX() + wordmarkIndent - bounds.getX(),
                                                             kTitleBox.getCentreY() - bounds.getCentreY()));

    wordmark = path;
    titleBox = kTitleBox;
    wordmarkArea = kTitleBox.expanded (2.0f);
}

void VeltoView::drawTitle (juce::Graphics& g)
{
    drawField (g, kTitleBox, false);

    g.setColour (kSoft);
    g.fillPath (wordmark);

    const auto bounds = wordmark.getBounds();
    g.setColour (withAlphaByte (kInk, 0x61));
    g.setFont (mono (7.0f, false));
    g.drawSingleLineText ("V1.0", juce::roundToInt (bounds.getRight() + 5.0f), juce::roundToInt (bounds.getBottom()),
                          juce::Justification::left);
}
