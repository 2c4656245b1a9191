// Prints a fingerprint of every key and layer record the embedded bank decodes, and one of
// each whole table, so that a change to the decoding can be checked sample for sample against
// an earlier build: run both, diff the outputs.

#include "engine/SampleBank.h"
#include "tests/support/TableDigest.h"

#include <cinttypes>
#include <cstdio>

int main()
{
    juce::SharedResourcePointer<SampleBank> bank;
    if (! bank->waitForTables (600000))
    {
        std::printf ("the bank did not finish\n");
        return 1;
    }

    uint64_t keys = tabledigest::addValue (tabledigest::kEmpty, (uint64_t) bank->keySampleRate);
    for (int i = 0; i < velto::kNumKeys; ++i)
    {
        const uint64_t h = tabledigest::ofKey (bank->keyTable[i]);
        keys = tabledigest::addValue (keys, h);
        std::printf ("key %3d frames %7d digest %016" PRIx64 "\n", velto::kFirstKeyNote + i, bank->keyTable[i].numFrames, h);
    }
    uint64_t layers = tabledigest::kEmpty;
    for (const auto& layer : bank->layerTable)
    {
        const uint64_t h = tabledigest::ofLayer (layer);
        layers = tabledigest::addValue (layers, h);
        std::printf ("layer %2d/%3d frames %7d rate %.0f digest %016" PRIx64 "\n", layer.group, layer.rootNote, layer.numFrames,
                     layer.sourceRate, h);
    }
    std::printf ("key rate %.0f, keys %016" PRIx64 ", %d layers %016" PRIx64 "\n", bank->keySampleRate, keys,
                 bank->layerTable.size(), layers);
    return 0;
}
