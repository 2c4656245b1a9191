#pragma once

#include "editor/VeltoView.h"

// What a grip picks up: a sound column, a settings slot or a knob cell. The three kinds differ
// only in how many slots they have, where a slot lies, which order list they rearrange and how
// an item is drawn; this is the one place that tells them apart, for moving and for painting.

namespace velto::ui
{
struct MovableItems
{
    int count;
    juce::StringArray VeltoProcessor::*order;
    juce::Rectangle<float> (VeltoView::*slot) (int) const;
    void (VeltoView::*draw) (juce::Graphics&, int, juce::Rectangle<float>);
};

// The items a grip of this kind moves; every kind but the sound and settings grips counts as
// a knob grip.
inline const MovableItems& movableItems (HitKind grip)
{
    static constexpr MovableItems sounds { VeltoProcessor::numSounds, &VeltoProcessor::soundOrder, &VeltoView::soundSlot,
                                           &VeltoView::drawSound };
    static constexpr MovableItems settings { 4, &VeltoProcessor::settingOrder, &VeltoView::settingSlot, &VeltoView::drawSetting };
    static constexpr MovableItems knobs { VeltoProcessor::numKnobs, &VeltoProcessor::knobOrder, &VeltoView::knobSlot,
                                          &VeltoView::drawKnobField };
    return grip == HitKind::soundGrip ? sounds : grip == HitKind::settingGrip ? settings : knobs;
}
} // namespace velto::ui
