#include "PluginProcessor.h"
#include "UntrustedXml.h"

#include <cstring>
#include <map>

namespace
{
constexpr uint32_t chunkMagic = 0x21324356; // "VC2!" read as a little-endian integer

uint32_t littleEndian32 (const void* bytes)
{
    uint32_t v;
    std::memcpy (&v, bytes, sizeof (v));
    return juce::ByteOrder::swapIfBigEndian (v);
}

// Parameters the chunk cannot set keep their present values: a stored value that is not a usable
// number (NaN, an infinity, beyond a float; the framework's range clamp lets NaN through) is
// replaced by the present value, and a parameter without an entry gets one holding it (the
// framework would otherwise reset it to its default).
void keepPresentValuesWhereTheChunkHasNone (juce::ValueTree& state, juce::AudioProcessor& processor)
{
    std::map<juce::String, juce::RangedAudioParameter*> missing;
    for (auto* p : processor.getParameters())
        if (auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (p))
            missing[parameter->getParameterID()] = parameter;
    const auto all = missing;

    for (auto child : state)
    {
        if (! child.hasProperty ("id"))
            continue;
        const auto found = all.find (child.getProperty ("id").toString());
        if (found == all.end())
            continue;
        auto* parameter = found->second;
        missing.erase (found->first);

        // The framework reads this text itself, so it must be safe for its number reading.
        if (const auto& value = child.getProperty ("value"); value.isString())
            if (const auto safe = untrusted::numberText (value.toString()); safe != value.toString())
                child.setProperty ("value", safe, nullptr);

        if (! child.hasProperty ("value")) // the framework applies the default; store it too
            child.setProperty ("value", (double) parameter->convertFrom0to1 (parameter->getDefaultValue()), nullptr);
        else if (! untrusted::finiteFloat (child.getProperty ("value")).has_value())
            child.setProperty ("value", (double) parameter->convertFrom0to1 (parameter->getValue()), nullptr);
    }

    for (auto* p : processor.getParameters())
        if (auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (p); parameter != nullptr && missing.count (parameter->getParameterID()) != 0)
        {
            juce::ValueTree entry ("PARAM");
            entry.setProperty ("id", parameter->getParameterID(), nullptr);
            entry.setProperty ("value", (double) parameter->convertFrom0to1 (parameter->getValue()), nullptr);
            state.appendChild (entry, nullptr);
        }
}
} // namespace

void VeltoProcessor::getStateInformation (juce::MemoryBlock& destData)
{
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

    if (state.hasProperty ("uiScale"))
        if (const auto v = untrusted::finiteFloat (state.getProperty ("uiScale")))
            uiScale = *v;
    if (state.hasProperty ("split"))
        if (const auto v = untrusted::finiteFloat (state.getProperty ("split")))
            split = *v;

    if (state.hasProperty ("presetName"))
        presetName = state.getProperty ("presetName").toString();

    // Indexes and masks this system never writes are not taken over.
    if (state.hasProperty ("presetIndex"))
        if (const auto v = untrusted::integer (state.getProperty ("presetIndex")); v && *v >= 0)
            presetIndex = *v;
    if (state.hasProperty ("loadedMask"))
        if (const auto v = untrusted::integer (state.getProperty ("loadedMask")); v && *v >= 0 && *v <= 7)
            loadedMask = *v;

    readLayout (state.getChildWithName ("LAYOUT"));

    keepPresentValuesWhereTheChunkHasNone (state, *this);
    parameterState.replaceState (state);

    ++presetSerial;
}
