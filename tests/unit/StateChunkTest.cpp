/*
 * Tests VeltoProcessor's binary state chunk: four magic bytes "VC2!", a 32-bit little-endian
 * length, then UTF-8 XML text and a trailing zero byte. Helpers from statetest write, restore and
 * inspect chunks. freshProcessor gives a known start, and editEverything moves every part of the
 * state away from it. The tests pin the exact text of a fresh chunk and check that
 * write-restore-write is stable. Rejected chunks must change neither state nor presetSerial, and
 * accepted chunks must follow per-attribute reading rules. Unknown content is carried along, and
 * saved values must match what the parameters hold.
 */
#include "StateTestSupport.h"

using namespace statetest;

namespace
{
// A fresh instance whatever the settings file of the test home holds.
std::unique_ptr<VeltoProcessor> freshProcessor()
{
    // Set after construction because the constructor reads these two values from the global
    // settings file.
    auto p = std::make_unique<VeltoProcessor>();
    p->uiScale = 1.0f;
    p->split = 470.0f;
    return p;
}

juce::String replaced (const juce::String& text, const juce::String& from, const juce::String& to)
{
    // Fails the calling test when from is absent, so a change in the written text cannot leave a
    // case silently testing nothing.
    EXPECT_TRUE (text.contains (from)) << from;
    return text.replace (from, to);
}

// A processor whose state differs from a fresh one in every part of the chunk.
void editEverything (VeltoProcessor& p)
{
    setValue (p, "tuning", 432.0f);
    setValue (p, "basstype", 2.0f);
    setValue (p, "mono", 1.0f);
    setValue (p, "volume", 0.3f);
    // Knob 0 moves to position 17, and rebuildFxOrder is called right after the knob order
    // changes.
    p.knobOrder.move (0, 17);
    p.rebuildFxOrder();
    p.soundOrder = { "rhodes", "bass", "strings" };
    p.settingOrder = { "tuning", "mono", "preset", "bansuri" };
    // A label with an ampersand, quotes, angle brackets and a non-ASCII letter exercises escaping.
    // The empty label for "space" must survive the round trip's equality check.
    p.knobLabels.set ("tone", juce::String (juce::CharPointer_UTF8 ("B & \"a\" <\xc3\xa9>")));
    p.knobLabels.set ("space", "");
    p.uiScale = 1.3f;
    p.split = 300.25f;
    p.presetName = "QK.59 WARM <PAD>";
    p.presetIndex = 9;
    p.loadedMask = 6;
}
} // namespace

TEST (StateChunk, FreshInstanceWritesTheExactChunk)
{
    auto p = freshProcessor();
    const auto chunk = chunkOf (*p);
    const auto* bytes = static_cast<const unsigned char*> (chunk.getData());
    ASSERT_GT (chunk.getSize(), 9u);

    EXPECT_EQ (juce::String::fromUTF8 ((const char*) bytes, 4), "VC2!");
    const auto length =
        (uint32_t) bytes[4] | ((uint32_t) bytes[5] << 8) | ((uint32_t) bytes[6] << 16) | ((uint32_t) bytes[7] << 24);
    // The length counts only the text: 4 magic bytes, 4 length bytes and 1 trailing zero account
    // for the 9.
    EXPECT_EQ (length, chunk.getSize() - 9);
    EXPECT_EQ (bytes[chunk.getSize() - 1], 0);

    const auto text = textOf (chunk);
    // No carriage return or newline anywhere; the declaration and the root share one line, joined
    // by a space.
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QK159 uiScale=\"1.0\" split=\"470.0\" "
                                  "presetName=\"QK.5\" presetIndex=\"1\" loadedMask=\"2\"><PARAM id=\"air\" "))
        << text;
    EXPECT_TRUE (text.endsWith ("<LAYOUT knobs=\"decay,speed,release,meend,attack,vibrato,air,swell,volume,drive,chorus,"
                                "tone,phase,trem,rate,space,size,shine\" sounds=\"bass,strings,rhodes\" "
                                "settings=\"preset,mono,bansuri,tuning\"><LABELS/></LAYOUT></QK159>"))
        << text;

    const auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    juce::StringArray ids;
    // The 37 PARAM ids come out in alphabetical order. LAYOUT is the last child, making 38
    // children in all.
    for (auto* child : xml->getChildWithTagNameIterator ("PARAM"))
        ids.add (child->getStringAttribute ("id"));
    EXPECT_EQ (ids.joinIntoString (","),
               "air,attack,bansuri,bass,basstype,chorus,decay,drive,fx_chorus,fx_drive,fx_hall,fx_phase,fx_tone,"
               "fx_trem,lvl_rhodes,meend,mono,pan_bass,pan_rhodes,pan_strings,phase,rate,release,shine,size,space,"
               "speed,src_bass,src_rhodes,src_strings,strings,swell,tone,trem,tuning,vibrato,volume");
    EXPECT_EQ (xml->getNumChildElements(), 38);
    EXPECT_EQ (xml->getChildElement (37)->getTagName(), "LAYOUT");
    // The written value is the float 0.389 widened to double, so an exact comparison holds.
    EXPECT_EQ (xml->getChildByAttribute ("id", "decay")->getDoubleAttribute ("value"), (double) 0.389f);
    EXPECT_EQ (xml->getChildByAttribute ("id", "tuning")->getStringAttribute ("value"), "440.0");

    // A second write gives the same bytes, so writing leaves the state untouched.
    EXPECT_EQ (chunkOf (*p), chunk) << "writing changes nothing";
}

TEST (StateChunk, WriteRestoreWriteGivesTheSameBytes)
{
    auto fresh = freshProcessor();
    auto edited = freshProcessor();
    editEverything (*edited);

    // Both sources round trip into a fresh target. Restoring the same chunk a second time, over
    // already restored state, must also be stable.
    for (auto* source : { fresh.get(), edited.get() })
    {
        const auto chunk = chunkOf (*source);
        auto target = freshProcessor();
        restore (*target, chunk);
        EXPECT_EQ (chunkOf (*target), chunk) << textOf (chunk);
        EXPECT_EQ (normalisedValues (*target), normalisedValues (*source));
        EXPECT_EQ (target->knobLabels, source->knobLabels);
        EXPECT_EQ (fxOrderOf (*target), fxOrderOf (*source));

        restore (*target, chunk);
        EXPECT_EQ (chunkOf (*target), chunk) << "restoring twice";
    }
}

TEST (StateChunk, RejectedChunksChangeNothing)
{
    auto source = freshProcessor();
    const auto good = chunkOf (*source);
    const auto goodText = textOf (good);

    const auto withLength = [&] (int32_t length)
    {
        // Copies the good chunk and overwrites bytes 4 to 7 with length, little-endian. A negative
        // length lands as its two's-complement bit pattern, so -5 becomes 0xFFFFFFFB.
        auto c = good;
        const auto le = juce::ByteOrder::swapIfBigEndian ((uint32_t) length);
        c.copyFrom (&le, 4, 4);
        return c;
    };
    const auto rawBytes = [] (std::initializer_list<uint8_t> bytes) { return juce::MemoryBlock (bytes.begin(), bytes.size()); };
    auto badMagic = good;
    // The fourth magic byte becomes '?' instead of '!'.
    static_cast<char*> (badMagic.getData())[3] = '?';
    auto emptyText = good;
    // Byte 8 is the first text byte, so a zero there leaves the text empty.
    static_cast<char*> (emptyText.getData())[8] = 0;
    auto invalidUtf8 = chunkFromText (goodText);
    // Writes 0xff, a byte never valid in UTF-8, at byte 60, which lies inside the text.
    static_cast<char*> (invalidUtf8.getData())[60] = (char) 0xff;

    // clang-format off
    const std::pair<const char*, juce::MemoryBlock> cases[] = {
        { "empty", {} },
        { "eight bytes", rawBytes ({ 'V', 'C', '2', '!', 1, 0, 0, 0 }) },
        { "bad magic", badMagic },
        { "length zero", withLength (0) },
        { "length negative", withLength (-5) },
        { "empty text", emptyText },
        { "not xml", chunkFromText ("QK159 uiScale=2") },
        { "another root", chunkFromText (replaced (goodText, "QK159", "PROPERTIES")) },
        { "root without tag match", chunkFromText ("<QK1590 uiScale=\"2.0\"/>") },
        { "invalid utf-8", invalidUtf8 },
        { "document type", chunkFromText ("<?xml version=\"1.0\"?><!DOCTYPE QK159 [<!ENTITY a \"2.0\">]><QK159 uiScale=\"&a;\"/>") },
        { "unknown entity", chunkFromText ("<QK159 uiScale=\"&a;\"/>") },
        { "name the parser refuses", chunkFromText ("<QK159 uiScale=\"2.0\"><1PARAM id=\"volume\" value=\"0\"/></QK159>") },
        // clang-format on
        { "too deep", chunkFromText ("<QK159 uiScale=\"2.0\">" + juce::String::repeatedString ("<a>", 100) +
                                     juce::String::repeatedString ("</a>", 100) + "</QK159>") },
        // Binary attributes: the framework would allocate whatever size their text declares.
        { "binary root attribute of negative size",
          chunkFromText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QK159 base64:presetName=\"-8.AAAA\"/>") },
        { "binary label of two gigabytes",
          chunkFromText ("<QK159><LAYOUT><LABELS base64:tone=\"2000000000.AAAA\"/></LAYOUT></QK159>") },
        { "duplicate binary attributes",
          chunkFromText (replaced (goodText, "<LABELS/>", "<LABELS base64:tone=\"4.AAAA\" base64:tone=\".AAAA\"/>")) },
        // clang-format off
        { "binary parameter value", chunkFromText (replaced (goodText, "<PARAM id=\"air\" value=", "<PARAM id=\"air\" base64:value=")) },
        { "binary attribute without a size", chunkFromText (replaced (goodText, "<QK159 ", "<QK159 base64:note=\"AAAA\" ")) },
    };
    // clang-format on

    auto p = freshProcessor();
    // Starting from edited rather than fresh state means that a rejected chunk which partly
    // applied defaults would show up as a difference.
    editEverything (*p);
    const auto before = chunkOf (*p);
    const NoFrameworkAssertions watch;
    // Rejected chunks must leave presetSerial where it is, while each accepted chunk raises it by
    // one.
    const auto serial = p->presetSerial.load();
    for (const auto& [name, chunk] : cases)
    {
        restore (*p, chunk);
        EXPECT_EQ (chunkOf (*p), before) << name;
        EXPECT_EQ (p->presetSerial.load(), serial) << name;
    }
}

TEST (StateChunk, AcceptedChunksFollowTheReadingRules)
{
    auto source = freshProcessor();
    const auto text = textOf (chunkOf (*source));
    // Replaces the whole PARAM element for id with one holding the given value text. The matched
    // span runs from the element's start through its "/>".
    const auto paramValue = [&] (const char* id, const char* value)
    {
        const auto from = text.fromFirstOccurrenceOf ("<PARAM id=\"" + juce::String (id) + "\" value=\"", true, false)
                              .upToFirstOccurrenceOf ("/>", true, false);
        return text.replace (from, "<PARAM id=\"" + juce::String (id) + "\" value=\"" + value + "\"/>");
    };

    // Each case is a text edit of the fresh chunk plus a check on the restored processor. The
    // processor starts edited: presetIndex 9, loadedMask 6, mono 1, volume 0.3, uiScale 1.25 and
    // split 333. A kept value can therefore be told apart from one read from the text. Non-finite
    // or out-of-range attributes keep the old value, text that is not a number reads as 0, and a
    // preset index past the list is taken as it is.
    struct Case
    {
        const char* name;
        juce::String text;
        std::function<void (VeltoProcessor&)> check;
    };
    // clang-format off
    const Case cases[] = {
        { "lower-case root", replaced (text, "QK159", "qk159"), [] (VeltoProcessor& p) { EXPECT_EQ (p.presetIndex, 1); } },
        { "no uiScale keeps it", replaced (text, "uiScale=\"1.0\" ", ""), [] (VeltoProcessor& p) { EXPECT_EQ (p.uiScale, 1.25f); } },
        { "uiScale not a number reads 0", replaced (text, "uiScale=\"1.0\"", "uiScale=\"wide\""), [] (VeltoProcessor& p) { EXPECT_EQ (p.uiScale, 0.0f); } },
        { "uiScale NaN", replaced (text, "uiScale=\"1.0\"", "uiScale=\"nan\""), [] (VeltoProcessor& p) { EXPECT_EQ (p.uiScale, 1.25f); } },
        { "uiScale beyond a float", replaced (text, "uiScale=\"1.0\"", "uiScale=\"1e300\""), [] (VeltoProcessor& p) { EXPECT_EQ (p.uiScale, 1.25f); } },
        { "split infinite", replaced (text, "split=\"470.0\"", "split=\"-inf\""), [] (VeltoProcessor& p) { EXPECT_EQ (p.split, 333.0f); } },
        { "presetIndex negative", replaced (text, "presetIndex=\"1\"", "presetIndex=\"-3\""), [] (VeltoProcessor& p) { EXPECT_EQ (p.presetIndex, 9); } },
        { "presetIndex beyond int", replaced (text, "presetIndex=\"1\"", "presetIndex=\"4294967297\""), [] (VeltoProcessor& p) { EXPECT_EQ (p.presetIndex, 9); } },
        { "presetIndex beyond the list stays", replaced (text, "presetIndex=\"1\"", "presetIndex=\"40\""), [] (VeltoProcessor& p) { EXPECT_EQ (p.presetIndex, 40); } },
        { "loadedMask out of range", replaced (text, "loadedMask=\"2\"", "loadedMask=\"9\""), [] (VeltoProcessor& p) { EXPECT_EQ (p.loadedMask, 6); } },
        { "loadedMask", replaced (text, "loadedMask=\"2\"", "loadedMask=\"5\""), [] (VeltoProcessor& p) { EXPECT_EQ (p.loadedMask, 5); } },
        { "tuning restored", paramValue ("tuning", "432"), [] (VeltoProcessor& p) { EXPECT_FLOAT_EQ (valueOf (p, "tuning"), 432.0f); } },
        { "missing PARAM keeps its value", replaced (text, "<PARAM id=\"mono\" value=\"0.0\"/>", ""), [] (VeltoProcessor& p) { EXPECT_EQ (valueOf (p, "mono"), 1.0f); } },
        { "NaN value not applied", paramValue ("volume", "NaN"), [] (VeltoProcessor& p) { EXPECT_FLOAT_EQ (valueOf (p, "volume"), 0.3f); } },
        { "infinite value not applied", paramValue ("volume", "inf"), [] (VeltoProcessor& p) { EXPECT_FLOAT_EQ (valueOf (p, "volume"), 0.3f); } },
        { "huge value clamped", paramValue ("volume", "1e30"), [] (VeltoProcessor& p) { EXPECT_EQ (valueOf (p, "volume"), 1.0f); } },
        { "endless exponent", paramValue ("volume", "1e99999999999"), [] (VeltoProcessor& p) { EXPECT_FLOAT_EQ (valueOf (p, "volume"), 0.3f); } },
        { "endless negative exponent", paramValue ("volume", "5e-0099999999999"), [] (VeltoProcessor& p) { EXPECT_EQ (valueOf (p, "volume"), 0.0f); } },
        { "uiScale with an endless exponent", replaced (text, "uiScale=\"1.0\"", "uiScale=\"2e4444444444\""), [] (VeltoProcessor& p) { EXPECT_EQ (p.uiScale, 1.25f); } },
        // clang-format on
        { "no LAYOUT keeps the layout",
          text.replace (text.fromFirstOccurrenceOf ("<LAYOUT", true, false).upToFirstOccurrenceOf ("</LAYOUT>", true, false), ""),
          [] (VeltoProcessor& p) {
              // With no LAYOUT, the sound order set by editEverything stays.
              EXPECT_EQ (p.soundOrder, juce::StringArray ({ "rhodes", "bass", "strings" }));
          } },
        { "the first of two layouts counts", replaced (text, "</QK159>", "<LAYOUT sounds=\"strings,rhodes,bass\"/></QK159>"),
          [] (VeltoProcessor& p) {
              // The first LAYOUT, from the fresh source, gives bass,strings,rhodes; the appended
              // one is ignored.
              EXPECT_EQ (p.soundOrder, juce::StringArray ({ "bass", "strings", "rhodes" }));
          } },
    };

    for (const auto& c : cases)
    {
        auto p = freshProcessor();
        editEverything (*p);
        // These differ from the fresh chunk's 1.0 and 470 and from editEverything's 1.3 and
        // 300.25, so a kept value cannot be mistaken for a read one.
        p->uiScale = 1.25f;
        p->split = 333.0f;
        const auto serial = p->presetSerial.load();
        restore (*p, chunkFromText (c.text));
        SCOPED_TRACE (c.name);
        // Every accepted chunk raises presetSerial by exactly one, even when some of its fields
        // are ignored.
        EXPECT_EQ (p->presetSerial.load(), serial + 1);
        c.check (*p);
    }
}

TEST (StateChunk, AStoredLengthBeyondTheDataIsCutToTheData)
{
    auto source = freshProcessor();
    editEverything (*source);
    auto chunk = chunkOf (*source);
    // A stored length far past the data: restore reads the text that is actually present, and the
    // whole edited state still comes back.
    const auto le = juce::ByteOrder::swapIfBigEndian ((uint32_t) 0x7fffffff);
    chunk.copyFrom (&le, 4, 4);

    auto p = freshProcessor();
    restore (*p, chunk);
    EXPECT_EQ (normalisedValues (*p), normalisedValues (*source));
    EXPECT_EQ (p->presetName, source->presetName);
}

TEST (StateChunk, OnlyTheCurrentLayoutIsWritten)
{
    // A state that arrived with two layouts: the second must not come back on the next reload.
    auto source = freshProcessor();
    // The appended second layout carries a different sound order and a label "OLD".
    const auto text = replaced (textOf (chunkOf (*source)), "</QK159>",
                                "<LAYOUT sounds=\"strings,rhodes,bass\"><LABELS tone=\"OLD\"/></LAYOUT></QK159>");
    auto p = freshProcessor();
    restore (*p, chunkFromText (text));
    p->soundOrder = { "rhodes", "strings", "bass" };

    const auto written = textOf (chunkOf (*p));
    // Equal first and last positions mean exactly one LAYOUT was written.
    EXPECT_EQ (written.indexOf ("<LAYOUT"), written.lastIndexOf ("<LAYOUT"));
    EXPECT_TRUE (written.contains ("sounds=\"rhodes,strings,bass\""));
    EXPECT_FALSE (written.contains ("OLD"));

    auto q = freshProcessor();
    restore (*q, chunkOf (*p));
    EXPECT_EQ (q->soundOrder, p->soundOrder);
    // The only label came from the dropped second layout, so the reloaded processor has none.
    EXPECT_EQ (q->knobLabels.size(), 0);
}

TEST (StateChunk, ForeignAttributesAndChildrenAreCarriedAlong)
{
    auto source = freshProcessor();
    // Adds an unknown root attribute and an unknown child. Both must be written back, the
    // attribute before the processor's own attributes and the child just before LAYOUT.
    const auto text = replaced (replaced (textOf (chunkOf (*source)), "<QK159 ", "<QK159 colour=\"red\" "), "</QK159>",
                                "<NOTE id=\"nothing\"/></QK159>");
    auto p = freshProcessor();
    restore (*p, chunkFromText (text));
    const auto written = textOf (chunkOf (*p));
    EXPECT_TRUE (written.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QK159 colour=\"red\" uiScale=\"1.0\""));
    EXPECT_TRUE (written.contains ("<NOTE id=\"nothing\"/><LAYOUT"));
}

TEST (StateChunk, TheSavedStateHoldsTheValuesTheHostIsShown)
{
    auto source = freshProcessor();
    const auto text = textOf (chunkOf (*source));
    // Works like paramValue but on any input text, so edits can be chained.
    const auto withValue = [&] (const juce::String& in, const char* id, const char* value)
    {
        const auto from = in.fromFirstOccurrenceOf ("<PARAM id=\"" + juce::String (id) + "\" value=\"", true, false)
                              .upToFirstOccurrenceOf ("/>", true, false);
        return in.replace (from, "<PARAM id=\"" + juce::String (id) + "\" value=\"" + value + "\"/>");
    };

    // Values outside a parameter's range or off its grid, restored over parameters that already
    // hold the value they come to: the framework then leaves its stored text as it was.
    auto p = freshProcessor();
    // Each parameter already holds the value its entry below must come to. Volume 5 comes to 1,
    // basstype 7.2 to 3, tuning 900 to 480, and src_bass 0.3 and mono -2 to 0.
    setValue (*p, "volume", 1.0f);
    setValue (*p, "basstype", 3.0f);
    setValue (*p, "tuning", 480.0f);
    auto outside = withValue (withValue (withValue (text, "volume", "5"), "basstype", "7.2"), "tuning", "900");
    outside = withValue (withValue (outside, "src_bass", "0.3"), "mono", "-2");
    restore (*p, chunkFromText (outside));
    const auto saved = juce::parseXML (textOf (chunkOf (*p)));
    ASSERT_NE (saved, nullptr);
    const std::pair<const char*, double> held[] = {
        { "volume", 1.0 }, { "basstype", 3.0 }, { "tuning", 480.0 }, { "src_bass", 0.0 }, { "mono", 0.0 }
    };
    for (const auto& [id, value] : held)
    {
        // The saved text must show the value the parameter holds, not the raw text the chunk
        // carried.
        EXPECT_EQ (saved->getChildByAttribute ("id", id)->getDoubleAttribute ("value"), value) << id;
        EXPECT_EQ (valueOf (*p, id), (float) value) << id;
    }

    // A chunk without an entry for "decay", whose layout carries that id: the entry the framework
    // ties the parameter to must not be the layout, which every save replaces.
    auto q = freshProcessor();
    setValue (*q, "decay", 0.25f);
    const auto decayEntry =
        text.fromFirstOccurrenceOf ("<PARAM id=\"decay\"", true, false).upToFirstOccurrenceOf ("/>", true, false);
    // Removes decay's PARAM and gives LAYOUT an id and value for decay, so a lookup by id alone
    // would land on LAYOUT.
    const auto noDecay = replaced (replaced (text, decayEntry, ""), "<LAYOUT ", "<LAYOUT id=\"decay\" value=\"0.75\" ");
    restore (*q, chunkFromText (noDecay));
    // decay keeps 0.25; the 0.75 on LAYOUT is not applied.
    EXPECT_FLOAT_EQ (valueOf (*q, "decay"), 0.25f);
    const auto written = juce::parseXML (textOf (chunkOf (*q)));
    ASSERT_NE (written, nullptr);
    const auto* decay = written->getChildByAttribute ("id", "decay");
    ASSERT_NE (decay, nullptr) << "the saved state keeps an entry for every parameter";
    EXPECT_EQ (decay->getTagName(), "PARAM");
    EXPECT_FLOAT_EQ ((float) decay->getDoubleAttribute ("value"), 0.25f);
}

TEST (StateChunk, SwitchesHoldExactlyTheRestoredValueWhateverTheHostWroteBefore)
{
    auto source = freshProcessor();
    const auto chunk = chunkOf (*source);
    // All switch parameters, set below to off-grid normalised values through the host-notifying
    // path, must read back exactly the source's values after the restore.
    const char* const switches[] = { "src_rhodes", "src_strings", "src_bass",  "fx_drive", "fx_phase", "fx_tone",
                                     "fx_trem",    "fx_hall",     "fx_chorus", "mono",     "bansuri" };
    for (const float offGrid : { 0.45f, 0.55f, 0.01f, 0.99f })
    {
        auto p = freshProcessor();
        for (const auto* id : switches)
            param (*p, id).setValueNotifyingHost (offGrid);
        restore (*p, chunk);
        for (const auto* id : switches)
            EXPECT_EQ (param (*p, id).getValue(), param (*source, id).getValue()) << id << " after " << offGrid;
        EXPECT_EQ (normalisedValues (*p), normalisedValues (*source));
    }
}
