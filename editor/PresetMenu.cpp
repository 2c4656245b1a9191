#include "editor/EditorLook.h"
#include "editor/GestureSupport.h"
#include "editor/VeltoView.h"

#include <string_view>

// The preset menu and the title link: both hand the work to the framework and return at once.

using namespace velto::ui;

namespace
{
constexpr int factoryCount = VeltoProcessor::numFactoryPresets;
constexpr int unreadableNotice = -1; // a line that cannot be chosen

// The address is a build setting, never data: nothing a state, a preset or the settings file
// holds can change where the title box sends the browser.
static_assert (std::string_view (QK_VENDOR_URL).starts_with ("https://"), "the vendor's address must be https");
} // namespace

PresetChoices velto::ui::presetMenuFor (const VeltoProcessor& proc)
{
    PresetChoices choices;
    auto& menu = choices.menu;
    int unreadableNames = 0;
    choices.files = proc.userPresetFiles (&unreadableNames);
    const auto names = VeltoProcessor::presetNamesWith (choices.files);
    const auto current = proc.displayPresetName();
    for (int k = 0; k < names.size(); ++k)
    {
        if (k == factoryCount)
            menu.addSeparator();
        menu.addItem (k + 1, names[k], true, names[k] == current);
    }

    // Files the menu cannot name are not passed over in silence.
    if (unreadableNames > 0)
    {
        if (choices.files.isEmpty())
            menu.addSeparator();
        menu.addItem (unreadableNotice,
                      juce::String (unreadableNames) + (unreadableNames == 1 ? " FILE" : " FILES") + " NOT SHOWN: NAME NOT UTF-8",
                      false, false);
    }
    return choices;
}

std::function<void (int)> velto::ui::presetChoiceHandler (juce::Component::SafePointer<VeltoView> view,
                                                          juce::Array<juce::File> files)
{
    // A user preset is loaded from the very file that was listed in the menu, never by its
    // position in a listing read again later: a file added or removed meanwhile would shift it.
    return [view, files] (int result)
    {
        if (view == nullptr || result <= 0)
            return;
        const auto index = result - 1;
        if (index < factoryCount)
        {
            view->proc.loadPreset (index);
            return;
        }
        const auto chosen = index - factoryCount;
        const auto loaded = chosen < files.size() && view->proc.loadUserPreset (files.getReference (chosen));
        if (! loaded)
            view->showPresetNotice ("NOT LOADED");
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
    auto [menu, files] = presetMenuFor (proc);
    menu.setLookAndFeel (&lookAndFeel);

    const auto part = presetPart (1);
    const juce::Rectangle<int> area (juce::roundToInt (part.getX()), juce::roundToInt (part.getY()),
                                     juce::roundToInt (part.getWidth()), juce::roundToInt (part.getHeight()));
    const auto options = juce::PopupMenu::Options().withTargetComponent (this).withTargetScreenArea (localAreaToGlobal (area));
    menu.showMenuAsync (options, presetChoiceHandler (this, std::move (files)));
}

void VeltoView::showPresetNotice (const juce::String& text)
{
    presetNotice = text;
    presetNoticeUntil = now + presetNoticeSeconds;
    repaint();
}

juce::String VeltoView::presetSlotText() const
{
    return now < presetNoticeUntil ? presetNotice : proc.displayPresetName();
}

void VeltoView::openTitleLink()
{
    if (auto& open = titleLinkOpener())
        open (vendorUrl());
}
