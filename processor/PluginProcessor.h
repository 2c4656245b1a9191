#pragma once

#include "AudioCallbackState.h"
#include "RestoreAnnouncer.h"
#include "engine/Engine.h"
#include "engine/SampleBank.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <atomic>

class VeltoProcessor : public juce::AudioProcessor
{
public:
    VeltoProcessor();
    ~VeltoProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    using juce::AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    // Has what every editor of the process shares made ahead for a window at this scale, so that
    // the first opening finds it ready (defined with the editor).
    static void prepareEditorsAhead (float windowScale);
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    juce::VST3ClientExtensions* getVST3ClientExtensions() override { return &stateAnswer; }

    // Host parameters
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    // Panel layout and effect order
    void readLayout (const juce::ValueTree& layout);
    juce::ValueTree layoutTree() const;
    static void mergeOrder (const juce::String& stored, juce::StringArray& order);
    static int moduleOf (const juce::String& knobId);
    juce::String labelFor (const juce::String& knobId, const juce::String& fallback) const;
    juce::String labelFor (const juce::String& knobId) const; // fallback: the knob's display name
    void rebuildFxOrder();

    // Presets and host programs
    void loadPreset (int index);
    // Loads this very file (the preset menu's choice) and makes it the current preset; false,
    // with nothing changed, when it cannot be read or is no preset.
    bool loadUserPreset (const juce::File& file);
    juce::StringArray getAllPresetNames() const;
    // The combined list with these user preset files after the factory presets.
    static juce::StringArray presetNamesWith (const juce::Array<juce::File>& userFiles);
    juce::String displayPresetName() const;
    void stepPreset (int delta);
    int soundMask() const; // bass 1, strings 2, rhodes 4, from the live switches
    static juce::String soundTag (int mask);
    static int programOfMask (int mask); // 1, 2, 4, 3, 5, 6, 7 -> 0..6; 0 -> 0
    static constexpr int numFactoryPresets = 7;
    // A preset never retunes the instrument: loading one leaves "tuning" as it is.
    static bool presetsLeave (const juce::String& parameterId);
    // The sounds of each program: single sounds first (bass, strings, rhodes), then the pairs,
    // then all three.
    static constexpr int programMasks[numFactoryPresets] = { 1, 2, 4, 3, 5, 6, 7 };

    // User preset files. The listing leaves out files whose names are not UTF-8 (they could not
    // be shown or opened by their own names) and counts them in unreadableNames when given.
    juce::Array<juce::File> userPresetFiles (int* unreadableNames = nullptr) const;
    static juce::File userPresetDir();
    static juce::String presetNameOf (const juce::File& file); // its entry in the combined list
    bool applyUserPresetFile (const juce::File& file);         // false, changing nothing, when unreadable or no preset
    std::unique_ptr<juce::XmlElement> userPresetXml();
    // The save dialog's writer: legalises the typed name, adds the sound tag, writes the file and
    // makes it the current preset. False (and nothing changed) for an empty name or a failed write.
    bool saveUserPreset (const juce::String& typedName);

    // Settings file shared by every instance of the process
    static juce::PropertiesFile& globalSettings();
    // The editor's scale lies within the window's size limits; "split" between 0 and the
    // canvas width. A stored value outside its range is not taken.
    static constexpr float minUiScale = 0.55f;
    static constexpr float maxUiScale = 1.6f;
    static constexpr float maxSplit = 1170.0f;

    // Parameter ids of a sound, by sound index: its switch, its level and its pan.
    static juce::String srcId (int soundIndex);
    static juce::String levelId (int soundIndex);
    static juce::String panId (int soundIndex);

    // Counts, ids and names come from the parameter table (engine/ParameterTable.h) and the
    // engine, so that the processor, the editor and the engine cannot disagree on them.
    static constexpr int numKeys = velto::kNumKeys;
    static constexpr int numSounds = velto::parameters::numSounds;
    static constexpr int numKnobs = velto::parameters::numKnobs;
    static constexpr int numModules = velto::parameters::numModules;
    static constexpr const char* const (&soundIds)[numSounds] = velto::parameters::soundIds;
    static constexpr const char* const (&soundNames)[numSounds] = velto::parameters::soundNames;
    static constexpr int soundNumber[numSounds] = { 9, 5, 1 }; // its digit in sound tags
    static constexpr int soundBit[numSounds] = { 4, 2, 1 };    // its bit in sound masks
    static constexpr const char* const (&knobIds)[numKnobs] = velto::parameters::knobIdList.ids;
    static constexpr const char* const (&knobNames)[numKnobs] = velto::parameters::knobNames;
    static constexpr const char* const (&fxIds)[numModules] = velto::parameters::effectIdList.ids;

    // Members in construction order; the editor uses them directly on the message thread.
    juce::AudioProcessorValueTreeState parameterState;
    juce::MidiKeyboardState keyboardState;
    // Held by whatever reads or writes the layout lists, the labels, the preset fields, split and
    // uiScale, and for the whole of each state save, restore, preset load and program call: hosts
    // make those calls from threads of their own (autosave, project load) while another thread
    // picks a program and the editor works on the message thread. The audio thread never takes
    // it: it reads parameter values and fxOrder, which are atomics.
    juce::CriticalSection stateLock;
    juce::StringArray knobOrder;
    juce::StringArray soundOrder;
    juce::StringArray settingOrder;
    juce::NamedValueSet knobLabels;
    float split = 470.0f;
    float uiScale = 1.0f;
    std::atomic<int> presetSerial { 0 };
    juce::String presetName { "QK.5" };
    int presetIndex = 1;
    int loadedMask = 2;
    std::atomic<float> keyLevel[numKeys];
    std::atomic<float> viewBend { 0.0f };
    juce::SharedResourcePointer<SampleBank> bank;
    velto::Engine engine;
    bool keysAdopted = false;
    bool layersAdopted = false;
    std::atomic<int> fxOrder[numModules];
    float midiBend = 0.0f;
    int monoNotes[16] {};
    float monoVelocities[16] {};
    int monoCount = 0;
    int monoNote = -1;
    bool monoMode = false;

    // Parameter handles, scratch channels and the effect order in use of the audio callback.
    AudioCallbackState callbackState { parameterState };

    // Makes a restored state outlast the parameter changes the host heard of before it.
    RestoreAnnouncer restoreAnnouncer { *this };

    // Bounds on what a stored layout or state may bring in: a caption field takes 12 characters,
    // and a preset name comes from a file name. Longer stored texts are cut, and an order list
    // is read no further than a list many times the longest the plug-in writes.
    static constexpr int maxLabelLength = 12;
    static constexpr int maxLabelNameLength = 64;
    static constexpr int maxPresetNameLength = 255;
    static constexpr int maxOrderTextLength = 1024;

private:
    void restoreState (const void* data, int sizeInBytes);
    // The loaded entry becomes the current preset.
    void makeCurrent (int index, const juce::String& name);

    // What the framework's VST3 component answers a host that set a state: a refused chunk is
    // reported as refused, not as restored.
    struct StateAnswer final : juce::VST3ClientExtensions
    {
        bool lastStateWasAccepted() const override { return accepted; }
        bool accepted = true;
    } stateAnswer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VeltoProcessor)
};
