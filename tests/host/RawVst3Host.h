#pragma once

#include "HostedPlugin.h"

// The interface headers shadow names of their own; they are not ours to change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#pragma GCC diagnostic pop

#include <functional>
#include <map>
#include <memory>
#include <vector>

// A VST3 host reduced to the calls themselves: it loads the built bundle's module, creates the
// component and the edit controller, connects them, and lets a test make each host call in the
// order a particular DAW makes them. Like a DAW it keeps the controller's edits (and its own
// parameter writes) for the processor until the next process call, and hands the processor's
// output parameter changes to the controller.
namespace rawhost
{
using Steinberg::Vst::ParamID;

class RawPlugin
{
public:
    // Set up for blocks of at most maxBlockSize frames, processed in real time or offline.
    static std::unique_ptr<RawPlugin> load (int maxBlockSize = 512, bool offline = false);
    ~RawPlugin();

    // The processor's state as the component writes it, and the calls that give it back.
    juce::MemoryBlock componentState() const;
    bool setComponentState (const juce::MemoryBlock& state);  // IComponent::setState
    bool resyncController (const juce::MemoryBlock& state);   // IEditController::setComponentState
    bool setControllerState (const juce::MemoryBlock& state); // IEditController::setState
    juce::MemoryBlock controllerState() const;                // IEditController::getState

    // A host write: the controller is set and the value waits for the processor's next block.
    void hostWrite (ParamID id, double normalised);
    // A write to the controller alone, as when the user picks a program from the host's list:
    // the controller passes it on to the processor itself. Safe to call from any thread.
    void controllerWrite (ParamID id, double normalised);
    // A write that reaches the processor only (a parameter change in the next block).
    void processorWrite (ParamID id, double normalised);
    // Blocks of numSamples frames, which may exceed what the set-up declared, as some hosts send.
    void process (int numSamples = 256, int blocks = 1);
    // A note-on (velocity 0 ... 1) at a frame of the next block.
    void noteOn (int note, float velocity, int frame);
    // The output of the last block, per channel.
    const std::vector<float>& output (int channel) const;

    ParamID idOf (const juce::String& title) const;
    ParamID programParameter() const;
    double programValue (int program) const; // normalised value of a program
    double controllerValue (ParamID id) const;
    std::vector<ParamID> plainParameters() const; // the 37 in host order
    juce::String titleOf (ParamID id) const;
    int restartRequests() const;

    struct Impl;

private:
    RawPlugin();
    std::unique_ptr<Impl> impl;
};
} // namespace rawhost
