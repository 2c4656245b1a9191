/*
 * Checks the generated BinaryData tables against a file list rebuilt here. The list holds two
 * fonts and Ogg sample sets, 218 entries in table order. The test checks each entry's resource
 * name against a naming rule and looks every name up by its name. It also recomputes the lookup's
 * string hash to show all names hash apart and that a foreign name with a matching hash finds the
 * same bytes.
 */
#include "BinaryData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace
{
// Zero-pads to three digits, so 28 gives "028"; the 8-byte buffer holds up to 7 characters.
std::string threeDigits (int note)
{
    char text[8];
    std::snprintf (text, sizeof text, "%03d", note);
    return text;
}

// The 218 embedded files in resource table order.
std::vector<std::string> expectedFiles()
{
    // The counts add up to the table size: 2 fonts, 73 notes from 28 to 100, 5 sets × 19 notes (48
    // to 84 in steps of 2), 4 S5 notes, and 4 K sets × 11 notes (24 to 84 in steps of 6): 2 + 73 +
    // 95 + 4 + 44 = 218.
    std::vector<std::string> files { "JetBrainsMono-Regular.ttf", "JetBrainsMono-ExtraLight.ttf" };
    for (int note = 28; note <= 100; ++note)
        files.push_back (threeDigits (note) + ".ogg");
    for (const char* set : { "S0", "S1", "S2", "S3", "S4" })
        for (int note = 48; note <= 84; note += 2)
            files.push_back (std::string (set) + "_" + threeDigits (note) + ".ogg");
    for (int note : { 60, 68, 74, 82 })
        files.push_back ("S5_" + threeDigits (note) + ".ogg");
    // The K sets are listed as K10, K11, K8, K9 because the table holds them in that order.
    for (const char* set : { "K10", "K11", "K8", "K9" })
        for (int note = 24; note <= 84; note += 6)
            files.push_back (std::string (set) + "_" + threeDigits (note) + ".ogg");
    return files;
}

// Points become underscores, hyphens go, and a leading digit gets an underscore in front.
std::string resourceNameFor (const std::string& file)
{
    // For example, "JetBrainsMono-Regular.ttf" loses its hyphen and has its point turned into an
    // underscore: "JetBrainsMonoRegular_ttf".
    std::string name;
    for (char c : file)
    {
        if (c == '.')
            name += '_';
        else if (c != '-')
            name += c;
    }
    // A name can't start with a digit, so "028_ogg" becomes "_028_ogg"; the empty check guards
    // name[0].
    if (! name.empty() && name[0] >= '0' && name[0] <= '9')
        name = "_" + name;
    return name;
}

// A multiply-by-31 rolling hash that wraps modulo 2^32.
uint32_t nameHash (const char* name)
{
    uint32_t h = 0;
    for (; *name != 0; ++name)
        h = 31u * h + (uint32_t) (int32_t) (signed char) *name;
    return h;
}
} // namespace

TEST (EmbeddedResources, BothListsHoldTheFilesInTableOrderUnderTheirResourceNames)
{
    const auto files = expectedFiles();
    // Both sizes are asserted first, so the loop can index files without going past its end.
    ASSERT_EQ (BinaryData::namedResourceListSize, 218);
    ASSERT_EQ (files.size(), 218u);
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        EXPECT_STREQ (BinaryData::originalFilenames[i], files[(size_t) i].c_str()) << "entry " << i;
        EXPECT_STREQ (BinaryData::namedResourceList[i], resourceNameFor (files[(size_t) i]).c_str()) << "entry " << i;
    }
}

TEST (EmbeddedResources, NamingRuleExamples)
{
    EXPECT_EQ (resourceNameFor ("JetBrainsMono-Regular.ttf"), "JetBrainsMonoRegular_ttf");
    EXPECT_EQ (resourceNameFor ("028.ogg"), "_028_ogg");
    EXPECT_EQ (resourceNameFor ("S0_048.ogg"), "S0_048_ogg");
    EXPECT_EQ (resourceNameFor ("K10_024.ogg"), "K10_024_ogg");
    // the named constants exist under those names
    int size = 0;
    EXPECT_EQ (BinaryData::getNamedResource ("JetBrainsMonoRegular_ttf", size), BinaryData::JetBrainsMonoRegular_ttf);
    EXPECT_EQ (size, BinaryData::JetBrainsMonoRegular_ttfSize);
    EXPECT_GT (BinaryData::JetBrainsMonoExtraLight_ttfSize, 0);
    EXPECT_GT (BinaryData::_028_oggSize, 0);
    EXPECT_GT (BinaryData::K10_024_oggSize, 0);
}

TEST (EmbeddedResources, EveryNameHashIsDistinctAndFindsItsOwnBytes)
{
    std::set<uint32_t> hashes;
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        const char* name = BinaryData::namedResourceList[i];
        // Collects every hash; a repeated hash would leave the set smaller than 218 at the end.
        hashes.insert (nameHash (name));
        int size = -1;
        const char* data = BinaryData::getNamedResource (name, size);
        ASSERT_NE (data, nullptr) << name;
        EXPECT_GT (size, 0) << name;
        // The first two table entries are the fonts, as listed first in expectedFiles.
        const bool isFont = i < 2;
        // TrueType fonts begin with version 1.0, Ogg streams with their capture pattern
        EXPECT_EQ (std::memcmp (data, isFont ? "\x00\x01\x00\x00" : "OggS", 4), 0) << name;
    }
    EXPECT_EQ (hashes.size(), 218u);
}

TEST (EmbeddedResources, LookupEdgeCases)
{
    int size = -1;
    const char* data = BinaryData::getNamedResource ("_028_ogg", size);
    ASSERT_NE (data, nullptr);
    EXPECT_EQ (size, BinaryData::_028_oggSize);
    EXPECT_EQ (std::memcmp (data, "OggS", 4), 0);

    struct Case
    {
        const char* name;
    };
    // An original filename, an empty name, a null pointer, the wrong letter case and an unknown
    // name each give null and set size to 0.
    for (Case c : { Case { "028.ogg" }, Case { "" }, Case { nullptr }, Case { "_028_OGG" }, Case { "nothing" } })
    {
        size = -1;
        EXPECT_EQ (BinaryData::getNamedResource (c.name, size), nullptr) << (c.name ? c.name : "null");
        EXPECT_EQ (size, 0) << (c.name ? c.name : "null");
    }

    // The reverse lookup maps a resource name back to its original file name and gives null for
    // names that are not in the table.
    EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename ("JetBrainsMonoRegular_ttf"), "JetBrainsMono-Regular.ttf");
    EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename ("K9_084_ogg"), "K9_084.ogg");
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("unknown_ogg"), nullptr);
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("028.ogg"), nullptr);
}

TEST (EmbeddedResources, LookupMatchesOnTheHashAlone)
{
    // 'S' * 31 + '0' == 'R' * 31 + 'O', so this name shares the hash of "S0_048_ogg"
    ASSERT_EQ (nameHash ("RO_048_ogg"), nameHash ("S0_048_ogg"));
    int size = 0, sameSize = 0;
    // Both names give the same data and size, so the lookup compares only hashes and never the
    // names themselves.
    EXPECT_EQ (BinaryData::getNamedResource ("RO_048_ogg", size), BinaryData::getNamedResource ("S0_048_ogg", sameSize));
    EXPECT_EQ (size, sameSize);
}
