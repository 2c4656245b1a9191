#pragma once

// Small pieces of the view's input handling that several input files share, and the seams
// through which tests observe what would otherwise leave the process (the browser).

#include "editor/VeltoView.h"

#include <functional>

namespace velto::ui
{
// The host parameter that a panel region edits (level, pan, knob or concert pitch), or an
// empty id for every other region.
juce::String regionParameterId (const VeltoProcessor& proc, Hit hit);

// The preset menu as it stands now: every entry of the combined list, a separator before the
// first user preset, the entries equal to the displayed name ticked, and a line that cannot be
// chosen when files were left out for their names. With it, the user preset files it lists.
struct PresetChoices
{
    juce::PopupMenu menu;
    juce::Array<juce::File> files;
};
PresetChoices presetMenuFor (const VeltoProcessor& proc);

// What the menu does with its answer: a factory preset by its position, a user preset from the
// file the menu listed (the panel says so when it cannot be loaded). Holds only a safe pointer,
// so a closed view is ignored.
std::function<void (int)> presetChoiceHandler (juce::Component::SafePointer<VeltoView> view, juce::Array<juce::File> files);

// The vendor's web address: fixed when the product is built, never taken from any state.
juce::URL vendorUrl();

// Where the title link sends the vendor's address. Defaults to the desktop's browser.
using UrlOpener = std::function<void (const juce::URL&)>;
UrlOpener& titleLinkOpener();
} // namespace velto::ui
