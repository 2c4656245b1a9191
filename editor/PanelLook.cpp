#include "editor/PanelLook.h"

namespace velto::ui
{
void PanelLook::setFace (juce::Typeface::Ptr face)
{
    panelFace = face;
    setDefaultSansSerifTypeface (face);
}

// The framework's own sizes for each element, in the panel's face.
juce::Font PanelLook::face (float height)
{
    return withDefaultMetrics (juce::FontOptions (panelFace).withHeight (height));
}

juce::Font PanelLook::getPopupMenuFont()
{
    return face (LookAndFeel_V4::getPopupMenuFont().getHeight());
}

juce::Font PanelLook::getTextButtonFont (juce::TextButton& button, int buttonHeight)
{
    return face (LookAndFeel_V4::getTextButtonFont (button, buttonHeight).getHeight());
}

juce::Font PanelLook::getAlertWindowTitleFont()
{
    return face (LookAndFeel_V4::getAlertWindowTitleFont().getHeight());
}

juce::Font PanelLook::getAlertWindowMessageFont()
{
    return face (LookAndFeel_V4::getAlertWindowMessageFont().getHeight());
}

juce::Font PanelLook::getAlertWindowFont()
{
    return face (LookAndFeel_V4::getAlertWindowFont().getHeight());
}

} // namespace velto::ui
