#include "PluginProcessor.h"
#include "UntrustedXml.h"

#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace
{
constexpr uint32_t chunkMagic = 0x21324356; // "VC2!" read as a little-endian integer

uint32_t littleEndian32 (const void* bytes)
{
    uint32_t v;
    std::memcpy (&v, bytes, sizeof (v));
    return juce::ByteOrder::swapIfBigEndian (v);
}

// The framework connects a parameter to every child that carries its id, whatever the child's
// type, but a "LAYOUT" child is replaced on every save: it never counts as a parameter's entry.
bool isParameterEntry (const juce::ValueTree& child)
{
    return child.hasProperty ("id") && ! child.hasType ("LAYOUT");
}

std::map<juce::String, juce::RangedAudioParameter*> parametersById (juce::AudioProcessor& processor)
{
    std::map<juce::String, juce::RangedAudioParameter*> parameters;
    for (auto* p : processor.getParameters())
        if (auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (p))
            parameters[parameter->getParameterID()] = parameter;
    return parameters;
}

// The value a parameter really holds once given this one in its own range: clamped into the
// range and snapped to its step. Storing it in place of the text keeps the saved state equal to
// what the host is shown.
double heldValue (const juce::RangedAudioParameter& parameter, float plain)
{
    return (double) parameter.convertFrom0to1 (parameter.convertTo0to1 (plain));
}

// Parameters the chunk cannot set keep their present values: a stored value that is not a usable
// number (NaN, an infinity, beyond a float; the framework's range clamp lets NaN through) is
// replaced by the present value, and a parameter without an entry gets one holding it (the
// framework would otherwise reset it to its default). Every other value is stored as the value
// the parameter will hold.
void keepPresentValuesWhereTheChunkHasNone (juce::ValueTree& state, juce::AudioProcessor& processor)
{
    const auto all = parametersById (processor);
    auto missing = all;

    for (auto child : state)
    {
        if (! child.hasProperty ("id"))
            continue;
        const auto found = all.find (child.getProperty ("id").toString());
        if (found == all.end())
            continue;
        auto* parameter = found->second;
        if (isParameterEntry (child))
            missing.erase (found->first);

        // The framework reads this text itself, so it must be safe for its number reading.
        if (const auto& value = child.getProperty ("value"); value.isString())
            if (const auto safe = untrusted::numberText (value.toString()); safe != value.toString())
                child.setProperty ("value", safe, nullptr);

        if (! child.hasProperty ("value")) // the framework applies the default; store it too
            child.setProperty ("value", heldValue (*parameter, parameter->convertFrom0to1 (parameter->getDefaultValue())),
                               nullptr);
        else if (const auto v = untrusted::finiteFloat (child.getProperty ("value")))
            child.setProperty ("value", heldValue (*parameter, *v), nullptr);
        else
            child.setProperty ("value", (double) parameter->convertFrom0to1 (parameter->getValue()), nullptr);
    }

    for (auto* p : processor.getParameters())
        if (auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (p);
            parameter != nullptr && missing.count (parameter->getParameterID()) != 0)
        {
            juce::ValueTree entry ("PARAM");
            entry.setProperty ("id", parameter->getParameterID(), nullptr);
            entry.setProperty ("value", (double) parameter->convertFrom0to1 (parameter->getValue()), nullptr);
            state.appendChild (entry, nullptr);
        }
}

// The framework leaves a parameter alone when the restored value is close to the value it
// holds in its own range; a switch whose host value is off the grid (0.45 reads as off) would
// then keep reporting that raw value. So every parameter is set to exactly the restored value,
// taken from the incoming tree before it becomes the parameter state's: from then on the
// framework's timer writes its "value" properties on the message thread.
using RestoredValues = std::vector<std::pair<juce::RangedAudioParameter*, float>>;

RestoredValues restoredValues (const juce::ValueTree& state, juce::AudioProcessor& processor)
{
    const auto all = parametersById (processor);
    std::map<juce::String, juce::ValueTree> connected; // the last child with an id wins, as in the framework
    for (const auto& child : state)
        if (child.hasProperty ("id"))
            if (const auto id = child.getProperty ("id").toString(); all.count (id) != 0)
                connected[id] = child;

    RestoredValues values;
    for (const auto& [id, child] : connected)
    {
        auto* parameter = all.at (id);
        values.emplace_back (parameter, parameter->convertTo0to1 ((float) untrusted::number (child.getProperty ("value"))));
    }
    return values;
}

void holdExactly (const RestoredValues& values)
{
    for (const auto& [parameter, target] : values)
        if (! juce::exactlyEqual (parameter->getValue(), target))
            parameter->setValueNotifyingHost (target);
}
} // namespace

void VeltoProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const juce::ScopedLock lock (stateLock);
    restoreAnnouncer.announceRestoredValues();
    auto state = parameterState.copyState();
    state.setProperty ("uiScale", (double) uiScale, nullptr);
    state.setProperty ("split", (double) split, nullptr);
    state.setProperty ("presetName", presetName, nullptr);
    state.setProperty ("presetIndex", presetIndex, nullptr);
    state.setProperty ("loadedMask", loadedMask, nullptr);

    // Every stored layout goes, not only the first: a second one would come back as stale.
    for (int i = state.getNumChildren(); --i >= 0;)
        if (state.getChild (i).hasType ("LAYOUT"))
            state.removeChild (i, nullptr);
    state.appendChild (layoutTree(), nullptr);

    destData.reset();
    if (auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void VeltoProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // A restore that cannot be completed (the allocation for a huge but well-formed chunk fails)
    // leaves the instance as it was: nothing may escape to the host, and a half-applied state
    // would save as something the user never had.
    const juce::ScopedLock lock (stateLock);
    std::optional<juce::MemoryBlock> before;
    const auto serial = presetSerial.load();
    restoreAnnouncer.restoreBegins();
    try
    {
        before.emplace();
        getStateInformation (*before);
        restoreState (data, sizeInBytes);
    }
    catch (...)
    {
        try
        {
            if (before.has_value() && ! before->isEmpty())
                restoreState (before->getData(), (int) before->getSize());
            presetSerial = serial;
        }
        catch (...)
        { }
    }
    restoreAnnouncer.restoreEnds (presetSerial.load() != serial);
    stateAnswer.accepted = presetSerial.load() != serial;
}

void VeltoProcessor::restoreState (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes < 9)
        return;

    const auto* bytes = static_cast<const char*> (data);
    if (littleEndian32 (bytes) != chunkMagic)
        return;

    const auto length = (int32_t) littleEndian32 (bytes + 4);
    if (length <= 0)
        return;

    const auto textBytes = (size_t) juce::jmin (sizeInBytes - 8, (int) length);
    const auto xml = untrusted::parseXml (bytes + 8, textBytes);
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (parameterState.state.getType().toString()))
        return;

    auto state = untrusted::toValueTree (*xml);
    keepPresentValuesWhereTheChunkHasNone (state, *this);

    if (state.hasProperty ("uiScale"))
        if (const auto v = untrusted::finiteFloat (state.getProperty ("uiScale")))
            uiScale = *v;
    if (state.hasProperty ("split"))
        if (const auto v = untrusted::finiteFloat (state.getProperty ("split")))
            split = *v;

    if (state.hasProperty ("presetName"))
        presetName = untrusted::boundedText (state.getProperty ("presetName").toString(), maxPresetNameLength);

    // Indexes and masks the plug-in never writes are not taken over.
    if (state.hasProperty ("presetIndex"))
        if (const auto v = untrusted::integer (state.getProperty ("presetIndex")); v && *v >= 0)
            presetIndex = *v;
    if (state.hasProperty ("loadedMask"))
        if (const auto v = untrusted::integer (state.getProperty ("loadedMask")); v && *v >= 0 && *v <= 7)
            loadedMask = *v;

    readLayout (state.getChildWithName ("LAYOUT"));

    const auto values = restoredValues (state, *this);
    parameterState.replaceState (state);
    holdExactly (values);

    ++presetSerial;
}
