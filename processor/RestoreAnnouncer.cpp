/*
 * Records, per parameter index, the last normalised value reported to the processor's listeners
 * outside a restore. After an accepted restore, it re-sends the present value of each parameter
 * whose record differs. restoreBegins and restoreEnds bracket the restore, and
 * announceRestoredValues runs from later processor calls.
 */
#include "RestoreAnnouncer.h"

#include <cmath>
#include <limits>

namespace
{
// NaN marks a slot with nothing recorded, so no real value can be mistaken for it.
constexpr float none = std::numeric_limits<float>::quiet_NaN();
}

RestoreAnnouncer::RestoreAnnouncer (juce::AudioProcessor& processorToWatch)
    : processor (processorToWatch),
      numParameters (processorToWatch.getParameters().size()),
      announced (new std::atomic<float>[(size_t) juce::jmax (1, numParameters)])
{
    for (int i = 0; i < numParameters; ++i)
        announced[(size_t) i].store (none);
    processor.addListener (this);
}

RestoreAnnouncer::~RestoreAnnouncer()
{
    processor.removeListener (this);
}

void RestoreAnnouncer::restoreBegins()
{
    restoring = true;
}

void RestoreAnnouncer::restoreEnds (bool accepted)
{
    if (accepted)
        pending = true;
    restoring = false;
}

void RestoreAnnouncer::announceRestoredValues()
{
    // Only one caller takes a pending announcement.
    if (restoring || ! pending.exchange (false))
        return;

    const auto& parameters = processor.getParameters();
    // Bounded by both counts in case the parameter list differs from its size at construction.
    for (int i = 0; i < numParameters && i < parameters.size(); ++i)
    {
        // Clearing to NaN means a later restore re-sends only values reported after this one; a
        // record of 0.3 against a present 0.7 sends 0.7, a record equal to the present value sends
        // nothing.
        const auto last = announced[(size_t) i].exchange (none);
        const auto present = parameters[i]->getValue();
        if (! std::isnan (last) && ! juce::exactlyEqual (last, present))
            parameters[i]->sendValueChangedMessageToListeners (present);
    }
}

// May run on the audio thread (host automation): atomic stores only.
void RestoreAnnouncer::audioProcessorParameterChanged (juce::AudioProcessor*, int index, float newValue)
{
    if (! restoring && index >= 0 && index < numParameters)
        announced[(size_t) index].store (newValue);
}
