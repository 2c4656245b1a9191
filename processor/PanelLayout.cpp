#include "PluginProcessor.h"
#include "UntrustedXml.h"

namespace
{
struct KnobModule
{
    const char* knobId;
    int module;
};

// clang-format off
constexpr KnobModule knobModules[] = {
    { "drive", 0 }, { "phase", 1 }, { "tone", 2 }, { "trem", 3 }, { "rate", 3 },
    { "space", 4 }, { "size", 4 }, { "shine", 4 }, { "chorus", 5 }, { "speed", 5 }
};
// clang-format on

constexpr bool everyModuleHasKnobs()
{
    namespace params = velto::parameters;
    for (const auto& [id, module] : knobModules)
    {
        const int row = params::indexOf (id);
        if (row < params::knob (0) || row >= params::knob (params::numKnobs) || module < 0 || module >= params::numModules)
            return false;
    }
    for (int m = 0; m < params::numModules; ++m)
    {
        bool found = false;
        for (const auto& entry : knobModules)
            found = found || entry.module == m;
        if (! found)
            return false;
    }
    return true;
}
static_assert (everyModuleHasKnobs(), "each effect module has knobs on the panel, and only knobs belong to modules");
} // namespace

int VeltoProcessor::moduleOf (const juce::String& knobId)
{
    for (const auto& [id, module] : knobModules)
        if (knobId == id)
            return module;
    return -1;
}

// Each effect runs where its first knob sits on the panel; effects without a knob on it keep
// their natural order at the end.
void VeltoProcessor::rebuildFxOrder()
{
    const juce::ScopedLock lock (stateLock);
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

// Whatever the stored text holds, the list keeps each of its ids exactly once: stored ids are
// adopted in their stored order, ids the text lacks come back near their previous place, and
// unknown or repeated tokens are dropped.
void VeltoProcessor::mergeOrder (const juce::String& stored, juce::StringArray& order)
{
    juce::StringArray result;
    if (! order.isEmpty() && stored.isNotEmpty())
    {
        juce::StringArray tokens;
        tokens.addTokens (untrusted::boundedText (stored, maxOrderTextLength), ",", "");
        for (const auto& token : tokens)
            if (token.containsNonWhitespaceChars() && order.contains (token) && ! result.contains (token))
                result.add (token);
    }

    for (int i = 0; i < order.size(); ++i)
        if (! result.contains (order[i]))
            result.insert (juce::jmin (result.size(), i), order[i]);

    order = result;
}

void VeltoProcessor::readLayout (const juce::ValueTree& layout)
{
    if (! layout.isValid())
        return;

    const juce::ScopedLock lock (stateLock);

    mergeOrder (layout.getProperty ("knobs").toString(), knobOrder);
    mergeOrder (layout.getProperty ("sounds").toString(), soundOrder);
    mergeOrder (layout.getProperty ("settings").toString(), settingOrder);

    knobLabels.clear();
    const auto labels = layout.getChildWithName ("LABELS");
    if (labels.isValid())
        for (int i = 0; i < labels.getNumProperties(); ++i)
        {
            // A label is cut to what the caption field takes; a name no knob could have that is
            // longer than any id is not kept.
            const auto name = labels.getPropertyName (i);
            if (name.toString().length() <= maxLabelNameLength)
                knobLabels.set (name, untrusted::boundedText (labels.getProperty (name).toString(), maxLabelLength));
        }

    rebuildFxOrder();
}

juce::ValueTree VeltoProcessor::layoutTree() const
{
    const juce::ScopedLock lock (stateLock);
    juce::ValueTree layout ("LAYOUT");
    layout.setProperty ("knobs", knobOrder.joinIntoString (","), nullptr);
    layout.setProperty ("sounds", soundOrder.joinIntoString (","), nullptr);
    layout.setProperty ("settings", settingOrder.joinIntoString (","), nullptr);

    juce::ValueTree labels ("LABELS");
    for (const auto& entry : knobLabels)
        labels.setProperty (entry.name, entry.value, nullptr);
    layout.appendChild (labels, nullptr);
    return layout;
}

juce::String VeltoProcessor::labelFor (const juce::String& knobId, const juce::String& fallback) const
{
    if (knobId.isEmpty())
        return fallback;
    const juce::ScopedLock lock (stateLock);
    if (const auto* label = knobLabels.getVarPointer (juce::Identifier (knobId)))
        if (const auto text = label->toString(); text.isNotEmpty())
            return text;
    return fallback;
}

juce::String VeltoProcessor::labelFor (const juce::String& knobId) const
{
    for (int k = 0; k < numKnobs; ++k)
        if (knobId == knobIds[k])
            return labelFor (knobId, knobNames[k]);
    return labelFor (knobId, knobId.toUpperCase());
}
