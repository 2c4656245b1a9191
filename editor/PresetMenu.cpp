#include "editor/EditorLook.h"
#include "editor/GestureSupport.h"
#include "editor/VeltoView.h"

#include <string_view>

// The preset menu and the title link: both hand the work to the framework and return at once.

using namespace velto::ui;

namespace
{
constexpr int factoryCount = 7;

// The address is a build setting, never data: nothing a state, a preset or the settings file
// holds can change where the title box sends the browser.
static_assert (std::string_view (QK_VENDOR_URL).starts_with ("https://"), "the vendor's address must be https");
} // namespace

juce::PopupMenu velto::ui::presetMenuFor (const VeltoProcessor& proc)
{
    juce::PopupMenu menu;
    const auto names = proc.getAllPresetNames();
    const auto current = proc.displayPresetName();
    for (int k = 0; k < names.size(); ++k)
    {
        if (k == factoryCount)
            menu.addSeparator();
        menu.addItem (k + 1, names[k], true, names[k] == current);
    }
    return menu;
}

std::function<void (int)> velto::ui::presetChoiceHandler (juce::Component::SafePointer<VeltoView> view)
{
    return [view] (int result)
    {
        if (view == nullptr || result <= 0)
            return;
        view->proc.loadPreset (result - 1);
    };
}

juce::URL velto::ui::vendorUrl()
{
    return juce::URL (QK_VENDOR_URL);
}

UrlOpener& velto::ui::titleLinkOpener()
{
    static UrlOpener opener = [] (const juce::URL& url) { url.launchInDefaultBrowser(); };
    return opener;
}

void VeltoView::openPresetMenu()
{
    auto menu = presetMenuFor (proc);
    menu.setLookAndFeel (&lookAndFeel);

    const auto part = presetPart (1);
    const juce::Rectangle<int> area (juce::roundToInt (part.getX()), juce::roundToInt (part.getY()),
                                     juce::roundToInt (part.getWidth()), juce::roundToInt (part.getHeight()));
    const auto options = juce::PopupMenu::Options().withTargetComponent (this).withTargetScreenArea (localAreaToGlobal (area));
    menu.showMenuAsync (options, presetChoiceHandler (this));
}

void VeltoView::openTitleLink()
{
    if (auto& open = titleLinkOpener())
        open (vendorUrl());
}
