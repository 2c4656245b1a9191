#include "PluginProcessor.h"

int VeltoProcessor::moduleOf (const juce::String& knobId)
{
    static const std::pair<const char*, int> modules[] = {
        { "drive", 0 }, { "phase", 1 }, { "tone", 2 }, { "trem", 3 }, { "rate", 3 },
        { "space", 4 }, { "size", 4 }, { "shine", 4 }, { "chorus", 5 }, { "speed", 5 }
    };
    for (const auto& [id, module] : modules)
        if (knobId == id)
            return module;
    return -1;
}

void VeltoProcessor::rebuildFxOrder()
{
    bool seen[numModules] {};
    int order[numModules] {};
    int count = 0;
    for (const auto& id : knobOrder)
    {
        const auto module = moduleOf (id);
        if (module >= 0 && ! seen[module])
        {
            seen[module] = true;
            order[count++] = module;
        }
    }
    for (int m = 0; m < numModules; ++m)
        if (! seen[m])
            order[count++] = m;
    for (int i = 0; i < numModules; ++i)
        fxOrder[i].store (order[i]);
}

void VeltoProcessor::readLayout (const juce::ValueTree&) {}

juce::ValueTree VeltoProcessor::layoutTree() const { return juce::ValueTree ("LAYOUT"); }

juce::String VeltoProcessor::labelFor (const juce::String& knobId) const
{
    for (int k = 0; k < numKnobs; ++k)
        if (knobId == knobIds[k])
            return knobNames[k];
    return knobId.toUpperCase();
}
