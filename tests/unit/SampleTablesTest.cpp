/*
 * Checks the static sample tables against the embedded resource list and the decoder. allLayerRows
 * joins the string-table rows and the synth-table rows. They are walked group by group against an
 * expected list of groups, file names, root notes and loop points. Every named layer file must be
 * embedded and named once, and every key and layer file must decode through SampleBank::decode,
 * with looped files wrapping without a seam. Names that are not embedded files must fail to
 * decode.
 */
#include "BinaryData.h"
#include "engine/SampleBank.h"
#include "engine/SampleTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace
{
// String-table rows come first and synth-table rows after them, so one loop covers every layer
// row.
std::vector<velto::LayerInfo> allLayerRows()
{
    std::vector<velto::LayerInfo> rows (std::begin (velto::kStringInfo), std::end (velto::kStringInfo));
    rows.insert (rows.end(), std::begin (velto::kSynthInfo), std::end (velto::kSynthInfo));
    return rows;
}

// Groups 0 to 3 and group 5 carry loop points; any other group must hold -1 for both loop ends.
bool isLooped (int group)
{
    return group <= 3 || group == 5;
}

// A linear scan of the embedded names that needs an exact, case-sensitive match of the whole name.
bool embedded (const std::string& file)
{
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
        if (file == BinaryData::originalFilenames[i])
            return true;
    return false;
}
} // namespace

TEST (SampleTables, KeyRowsFollowTheNotes)
{
    // Key row i must be note 28 + i, so row 0 is note 28 and row 2 is note 30. Its tuning must be
    // finite and under 50 cents either way, and its gain must lie strictly between 0 and 20.
    for (int i = 0; i < velto::kNumKeys; ++i)
    {
        EXPECT_EQ (velto::kKeyInfo[i].note, 28 + i);
        EXPECT_TRUE (std::isfinite (velto::kKeyInfo[i].tuneCents) && std::abs (velto::kKeyInfo[i].tuneCents) < 50.0f) << i;
        EXPECT_TRUE (velto::kKeyInfo[i].gain > 0.0f && velto::kKeyInfo[i].gain < 20.0f) << i;
    }
}

TEST (SampleTables, LayerRowsComeGroupByGroupWithTheirFilesAndLoops)
{
    // One entry per layer group: the table (0 for strings, 1 for synth), the group id, its row
    // count, its first root note, the step between notes and the file prefix.
    struct Group
    {
        int table, group, rows, firstNote, step;
        const char* set;
    };
    const Group groups[] = { { 0, 0, 19, 48, 2, "S0" },
                             { 0, 1, 19, 48, 2, "S1" },
                             { 0, 2, 19, 48, 2, "S2" },
                             // clang-format off
                             { 0, 3, 19, 48, 2, "S3" }, { 0, 4, 19, 48, 2, "S4" }, { 0, 5, 4, 0, 0, "S5" },
                             { 1, 8, 11, 24, 6, "K8" }, { 1, 9, 11, 24, 6, "K9" }, { 1, 10, 11, 24, 6, "K10" },
                             // clang-format on
                             { 1, 11, 11, 24, 6, "K11" } };
    // Group 5 has uneven notes, so they are listed here. For the other groups, note = firstNote +
    // k * step; row 3 of K8 gives 24 + 3 * 6 = 42.
    const int s5Notes[] = { 60, 68, 74, 82 };
    // One cursor into each table. The groups must appear in table order, and the final check that
    // each cursor equals its table's row count means no row is skipped or left over.
    int row[2] = { 0, 0 };
    for (const auto& g : groups)
        for (int k = 0; k < g.rows; ++k)
        {
            const auto& info = g.table == 0 ? velto::kStringInfo[row[0]++] : velto::kSynthInfo[row[1]++];
            const int note = g.group == 5 ? s5Notes[k] : g.firstNote + k * g.step;
            char file[32];
            // The note is zero-padded to three digits, so row 0 of S0 names "S0_048.ogg".
            std::snprintf (file, sizeof file, "%s_%03d.ogg", g.set, note);
            EXPECT_EQ (info.group, g.group) << file;
            EXPECT_EQ (info.rootNote, note) << file;
            EXPECT_STREQ (info.file, file);
            EXPECT_TRUE (std::isfinite (info.tuneCents) && std::abs (info.tuneCents) < 50.0f) << file;
            EXPECT_TRUE (info.gain > 0.0f && info.gain < 20.0f) << file;
            if (isLooped (g.group))
            {
                EXPECT_EQ (info.loopStart, 128000) << file;
                EXPECT_GE (info.loopEnd, 230480) << file;
                EXPECT_LE (info.loopEnd, 252784) << file;
            }
            else
            {
                EXPECT_EQ (info.loopStart, -1) << file;
                EXPECT_EQ (info.loopEnd, -1) << file;
            }
        }
    EXPECT_EQ (row[0], velto::kNumStringRows);
    EXPECT_EQ (row[1], velto::kNumSynthRows);
}

TEST (SampleTables, TheLayerRowsNameEachEmbeddedLayerFileOnce)
{
    std::set<std::string> named;
    for (const auto& row : allLayerRows())
    {
        EXPECT_TRUE (embedded (row.file)) << row.file;
        named.insert (row.file);
    }
    // 143 distinct names; a name used twice would leave the set smaller than that.
    EXPECT_EQ (named.size(), 143u);
    // The layer files must be exactly resource entries 75 to 217, a half-open range of 143
    // entries. This depends on the order of the generated resource list.
    std::set<std::string> layerFiles (BinaryData::originalFilenames + 75, BinaryData::originalFilenames + 218);
    EXPECT_EQ (named, layerFiles);
}

// Decodes every embedded recording, as the bank does, and checks it against its table row.
TEST (SampleTables, EveryEmbeddedRecordingDecodesAndHoldsItsLoop)
{
    juce::AudioBuffer<float> buffer;
    double keyRate = 0.0;
    // Key files are named by note number alone, from "028.ogg" on, and all must share the rate of
    // the first one.
    for (int i = 0; i < velto::kNumKeys; ++i)
    {
        char file[16];
        std::snprintf (file, sizeof file, "%03d.ogg", 28 + i);
        double rate = 0.0;
        ASSERT_TRUE (SampleBank::decode (file, buffer, rate)) << file;
        EXPECT_GE (buffer.getNumChannels(), 1) << file;
        EXPECT_GT (buffer.getNumSamples(), 10000) << file;
        if (i == 0)
            keyRate = rate;
        EXPECT_EQ (rate, keyRate) << file << ": every key file has one rate";
    }

    for (const auto& row : allLayerRows())
    {
        double rate = 0.0;
        ASSERT_TRUE (SampleBank::decode (row.file, buffer, rate)) << row.file;
        EXPECT_GT (rate, 0.0);
        EXPECT_GE (buffer.getNumChannels(), 1) << row.file;
        const int n = buffer.getNumSamples();
        // One-shot rows carry no loop, so they only need a few frames.
        if (row.loopEnd < 0)
        {
            EXPECT_GT (n, 4) << row.file;
            continue;
        }
        // the player's interpolation reads two frames past the loop end
        ASSERT_GE (n, row.loopEnd + 2) << row.file;
        // The seam check below reads up to loopEnd + 1023, which needs at least 1024 frames past
        // the loop end.
        ASSERT_GE (n, row.loopEnd + 1024) << row.file;
        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            const float* s = buffer.getReadPointer (c);
            // what a player reads across the wrap, up to the loop end and on from the loop start,
            // is what the file holds around the loop start: the encoding left no seam
            int differing = 0;
            // Compares 2048 frames centred on each loop point, sample for sample, with exact float
            // equality.
            for (int k = -1024; k < 1024; ++k)
                differing += s[row.loopEnd + k] != s[row.loopStart + k] ? 1 : 0;
            EXPECT_EQ (differing, 0) << row.file << " channel " << c;
            // and the jump back from the loop end is no larger than the steps read on either side
            float local = 0.0f;
            // Finds the largest step between neighbouring frames over the 4096 frames before the
            // loop end and the 4096 from the loop start. The wrap step from frame loopEnd - 1 to
            // loopStart must not exceed it.
            for (int i = row.loopEnd - 4096; i < row.loopEnd - 1; ++i)
                local = std::max (local, std::abs (s[i + 1] - s[i]));
            for (int i = row.loopStart; i < row.loopStart + 4096; ++i)
                local = std::max (local, std::abs (s[i + 1] - s[i]));
            EXPECT_LE (std::abs (s[row.loopEnd - 1] - s[row.loopStart]), local) << row.file << " channel " << c;
        }
    }
}

// An empty name, names shaped unlike "NNN.ogg", an unlisted name and a font file name must all
// return false. Only the return value is checked, not rate or buffer.
TEST (SampleTables, NamesThatAreNotEmbeddedFilesDoNotDecode)
{
    juce::AudioBuffer<float> buffer;
    for (const char* name : { "", "_028_ogg", "028", "missing.ogg", "JetBrainsMono-Regular.ttf" })
    {
        double rate = 1234.0;
        EXPECT_FALSE (SampleBank::decode (name, buffer, rate)) << name;
    }
}
