#pragma once

#include "DecodingWork.h"
#include "SampleTypes.h"
#include "VorbisToStore.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

// The process-wide store of decoded recordings. Every processor holds it through a
// juce::SharedResourcePointer; the first holder creates it, which starts decoding the
// embedded Ogg Vorbis files on the bank's own thread, and the last holder destroys it.
// Each table is complete before its flag rises and never changes afterwards, so readers
// that load the flag first need no lock. The bank's thread hands the files to a few decoding
// threads of its own and publishes what they decode in table order: every key before
// keysReady, every layer before layersReady.
class SampleBank : private juce::Thread
{
public:
    // Decodes one file into the stored format, keeping at most maxChannels channels; called on
    // several decoding threads at once.
    using Decoder = std::function<bool (const juce::String& fileName, size_t maxChannels, velto::StoredFile& file)>;

    // What the bank decodes: the file of every key, the layer rows in table order and the
    // decoder that turns a file name into audio.
    struct Catalogue
    {
        juce::StringArray keyFiles; // entry i belongs to key i (note 28 + i)
        std::vector<velto::LayerInfo> layerRows;
        Decoder decoder;
        int decodingThreads = 0; // 0: as many as the machine affords

        // The embedded files and the sample tables.
        static Catalogue embedded();
    };

    static constexpr int kGuardFrames = velto::kGuardFrames;
    static constexpr int kStopTimeoutMs = 6000;
    static constexpr int kReservedLayerArrays = 330;

    SampleBank();
    explicit SampleBank (Catalogue catalogue);
    ~SampleBank() override;

    // Decodes one embedded file, found by its file name, into the buffer.
    static bool decode (const juce::String& fileName, juce::AudioBuffer<float>& buffer, double& sampleRate);
    // Decodes Ogg Vorbis bytes in place; false when they do not open as Ogg Vorbis.
    static bool decodeData (const void* data, size_t size, juce::AudioBuffer<float>& buffer, double& sampleRate);
    // Decodes one embedded file, found by its file name, straight into the stored format: the
    // bank's own decoder, which stores the very samples that decode() gives.
    static bool decodeToStore (const juce::String& fileName, size_t maxChannels, velto::StoredFile& file);

    // The stored sample format: x times 32767 in single precision, rounded to the
    // nearest integer (ties to even) and clamped to +-32767.
    static int16_t toStored (float x) noexcept { return velto::toStored (x); }
    // n samples in the stored format followed by the guard frames.
    static velto::StoredSamples storeChannel (const float* samples, int n);

    // Asks the thread to stop between files and waits for it (at most kStopTimeoutMs).
    // Returns false when the thread is still running after the time-out.
    bool stopDecoding();

    // Blocks the caller until the decoding has ended (both tables published, or stopped early)
    // or timeoutMs have passed, without spinning; true when both tables are ready. Only for a
    // caller that is allowed to wait: nothing on a real-time path may call it.
    bool waitForTables (int timeoutMs) const;

private:
    // Everything the thread writes. It lives apart from the bank so that, if the thread
    // outlives the stop time-out, its memory can be left alone instead of freed under it.
    struct Store
    {
        explicit Store (Catalogue c);

        const Catalogue catalogue;
        velto::SampleArena arena; // the decoded samples' memory, freed with the store
        DecodingWork work;        // the key files, then the layer rows
        velto::StoredSamples keyData[velto::kNumKeys];
        velto::KeySample keyTable[velto::kNumKeys] {};
        std::vector<velto::StoredSamples> layerData;
        juce::Array<velto::LayerSample> layerTable;
        double keySampleRate = 48000.0;
        std::atomic<bool> keysReady { false };
        std::atomic<bool> layersReady { false };
        juce::WaitableEvent decodingEnded { true }; // stays signalled once raised
    };

    void run() override;
    static void publishKeys (Store& s);
    static void publishLayers (Store& s);

    Store* state;

public:
    // The tables, read by the processors after the matching flag.
    velto::StoredSamples (&keyData)[velto::kNumKeys];
    velto::KeySample (&keyTable)[velto::kNumKeys];
    std::vector<velto::StoredSamples>& layerData;
    juce::Array<velto::LayerSample>& layerTable;
    double& keySampleRate;
    std::atomic<bool>& keysReady;
    std::atomic<bool>& layersReady;

    JUCE_DECLARE_NON_COPYABLE (SampleBank)
};
