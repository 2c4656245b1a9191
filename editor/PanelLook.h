#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace velto::ui
{
// The look of the components the view opens (preset menu, save dialog, inline text field).
// Fonts made without a typeface of their own resolve their face through the process's global
// default look, not through this one, so every font the menu and the dialog ask for is made
// here directly from the panel's embedded face.
class PanelLook final : public juce::LookAndFeel_V4
{
public:
    void setFace (juce::Typeface::Ptr face);
    juce::Typeface::Ptr getFace() const { return panelFace; }

    juce::Font getPopupMenuFont() override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    juce::Font getAlertWindowFont() override;

private:
    juce::Font face (float height);

    juce::Typeface::Ptr panelFace;
};
} // namespace velto::ui
