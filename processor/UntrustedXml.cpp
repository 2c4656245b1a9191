/*
 * Screens XML and number text from outside the process before the framework reads it. parseXml
 * cuts the bytes at the first NUL and checks them with isValidUtf8. Screen then makes one forward
 * pass that refuses markup outside a plain subset and bounds nesting, elements and attributes.
 * Only then is the text handed to juce::XmlDocument. toValueTree copies the parsed elements with
 * every attribute kept as text, and the number helpers read vars through numberText and return
 * empty optionals instead of out-of-range values.
 */
#include "UntrustedXml.h"

#include <cmath>
#include <limits>
#include <string_view>

namespace untrusted
{
// Each multi-byte sequence is decoded from its lead byte and judged by its value. Lead bytes 0xc0,
// 0xc1, 0xf5 and up, and stray continuation bytes fall to the final else.
bool isValidUtf8 (std::string_view s)
{
    size_t i = 0;
    while (i < s.size())
    {
        const auto c = (unsigned char) s[i];
        if (c < 0x80)
        {
            ++i;
            continue;
        }

        int extra = 0;
        uint32_t code = 0, minimum = 0;
        if (c >= 0xc2 && c <= 0xdf)
        {
            extra = 1;
            code = c & 0x1fu;
            minimum = 0x80;
        }
        else if (c >= 0xe0 && c <= 0xef)
        {
            extra = 2;
            code = c & 0x0fu;
            minimum = 0x800;
        }
        else if (c >= 0xf0 && c <= 0xf4)
        {
            extra = 3;
            code = c & 0x07u;
            minimum = 0x10000;
        }
        else
            return false;

        // The remaining bytes, lead included, must number at least extra + 1, so a lead 0xe2 with
        // only one byte after it is refused.
        if (s.size() - i <= (size_t) extra)
            return false;
        for (int k = 1; k <= extra; ++k)
        {
            const auto cc = (unsigned char) s[i + (size_t) k];
            if ((cc & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (cc & 0x3fu);
        }
        // An overlong form decodes below the minimum for its length: 0xe0 0x80 0x80 gives 0, under
        // 0x800.
        if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += (size_t) extra + 1;
    }
    return true;
}

namespace
{
// Stored states nest three levels deep and hold a few dozen elements; these bounds leave ample
// room for foreign additions while keeping every pass over the tree short.
constexpr int maxDepth = 32;
constexpr int maxElements = 65536;
constexpr int maxAttributesPerElement = 1024;

bool isBinaryAttribute (std::string_view name)
{
    constexpr std::string_view prefix ("base64:");
    return name.substr (0, prefix.size()) == prefix;
}

bool isAsciiLetter (char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isAsciiDigit (char c)
{
    return c >= '0' && c <= '9';
}
bool isNameStart (char c)
{
    return isAsciiLetter (c) || c == '_' || c == ':';
}
bool isNameBody (char c)
{
    return isNameStart (c) || isAsciiDigit (c) || c == '-' || c == '.';
}
bool isSpace (char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Gives -1 for the '\0' that at() returns past the end, so a reference cut off by the end of text
// is refused.
int hexValue (char c)
{
    if (isAsciiDigit (c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A single forward pass that follows how the framework's parser will read the text and refuses
// everything it would mishandle. It may refuse more than strictly needed, never less.
class Screen
{
public:
    // Holds only a view, and i, depth and elements are never reset, so one object makes one pass
    // over text that must outlive it.
    explicit Screen (std::string_view textIn) : s (textIn) { }

    bool passes()
    {
        while (i < s.size())
        {
            if (s[i] == '<')
            {
                if (! markup())
                    return false;
            }
            else if (s[i] == '&')
            {
                if (! entity())
                    return false;
            }
            else
            {
                ++i;
            }
        }
        return true;
    }

private:
    std::string_view s;
    size_t i = 0;
    int depth = 0, elements = 0;

    bool startsWith (std::string_view prefix) const { return s.substr (i, prefix.size()) == prefix; }
    char at (size_t k) const { return k < s.size() ? s[k] : '\0'; }

    // Only the text side is lower-cased, so ascii must be lower case; "AMP;" matches "amp;".
    bool matchesIgnoringCase (std::string_view ascii) const
    {
        if (s.size() - i < ascii.size())
            return false;
        for (size_t k = 0; k < ascii.size(); ++k)
        {
            auto c = s[i + k];
            if (c >= 'A' && c <= 'Z')
                c = (char) (c - 'A' + 'a');
            if (c != ascii[k])
                return false;
        }
        return true;
    }

    void skipSpace()
    {
        while (i < s.size() && isSpace (s[i]))
            ++i;
    }

    // On failure i is left unchanged, but every caller then refuses the whole text.
    bool skipPast (std::string_view terminator)
    {
        const auto end = s.find (terminator, i);
        if (end == std::string_view::npos)
            return false;
        i = end + terminator.size();
        return true;
    }

    // An ASCII name the framework accepts as a whole token: a non-ASCII character right after it
    // would become part of the token, so it is refused too.
    bool name (std::string_view* result = nullptr)
    {
        const auto start = i;
        if (! isNameStart (at (i)))
            return false;
        while (i < s.size() && isNameBody (s[i]))
            ++i;
        if ((unsigned char) at (i) >= 0x80)
            return false;
        if (result != nullptr)
            *result = s.substr (start, i - start);
        return true;
    }

    // Accepts the five predefined entities in any case, or a character reference; any other name,
    // such as one a DTD could define, is refused.
    bool entity()
    {
        ++i; // '&'
        for (std::string_view predefined : { "amp;", "quot;", "apos;", "lt;", "gt;" })
        {
            if (matchesIgnoringCase (predefined))
            {
                i += predefined.size();
                return true;
            }
        }

        if (at (i) != '#')
            return false;
        ++i;
        const bool hex = at (i) == 'x' || at (i) == 'X';
        if (hex)
            ++i;
        uint32_t code = 0;
        int digits = 0;
        // The digit cap of 6 hex or 7 decimal keeps code from wrapping; "&#x110000;" passes the
        // cap but fails the range check. A missing ';' meets '\0' and refuses.
        while (at (i) != ';')
        {
            const auto v = hex ? hexValue (at (i)) : (isAsciiDigit (at (i)) ? at (i) - '0' : -1);
            if (v < 0 || ++digits > (hex ? 6 : 7))
                return false;
            code = code * (hex ? 16u : 10u) + (uint32_t) v;
            ++i;
        }
        ++i; // ';'
        // Refuses "&#;" through the digit count and "&#0;" through code > 0.
        return digits > 0 && code > 0 && code <= 0x10ffff && ! (code >= 0xd800 && code <= 0xdfff);
    }

    bool quotedValue()
    {
        const auto quote = at (i);
        if (quote != '"' && quote != '\'')
            return false;
        ++i;
        while (i < s.size() && s[i] != quote)
        {
            if (s[i] == '&')
            {
                if (! entity())
                    return false;
            }
            else
            {
                ++i;
            }
        }
        if (i >= s.size())
            return false;
        ++i;
        return true;
    }

    // Called with i on '<'. Comments and processing instructions, the XML declaration among them,
    // are skipped whole.
    bool markup()
    {
        if (startsWith ("<!--"))
        {
            i += 4;
            return skipPast ("-->");
        }
        if (startsWith ("<?"))
        {
            i += 2;
            return skipPast ("?>");
        }
        if (at (i + 1) == '!') // DOCTYPE, CDATA and the like: never written by the plug-in
            return false;
        if (at (i + 1) == '/')
        {
            i += 2;
            // A closing tag's name is not compared with the open one; depth below zero means more
            // closings than openings so far.
            return skipPast (">") && --depth >= 0;
        }

        ++i;
        skipSpace();
        if (! name() || ++elements > maxElements)
            return false;

        for (int attributes = 0;; ++attributes)
        {
            skipSpace();
            if (at (i) == '/' && at (i + 1) == '>')
            {
                i += 2;
                return true;
            }
            if (at (i) == '>')
            {
                ++i;
                return ++depth <= maxDepth;
            }

            std::string_view attribute;
            // attributes counts the pairs already read, so the 1025th one on an element refuses.
            if (attributes >= maxAttributesPerElement || ! name (&attribute))
                return false;
            // The framework's attribute reader decodes "base64:x" into a binary block of the size
            // the text itself declares, before anything could check it; the plug-in never writes
            // such an attribute, so none is let through.
            if (isBinaryAttribute (attribute))
                return false;
            skipSpace();
            if (at (i) != '=')
                return false;
            ++i;
            skipSpace();
            if (! quotedValue())
                return false;
        }
    }
};
} // namespace

std::unique_ptr<juce::XmlElement> parseXml (const char* text, size_t numBytes)
{
    // The length must fit an int, as String::fromUTF8 takes one.
    if (text == nullptr || numBytes == 0 || numBytes > (size_t) std::numeric_limits<int>::max())
        return {};

    std::string_view s (text, numBytes);
    // Zero padding after the text is dropped; text that starts with NUL becomes empty and gives
    // null.
    if (const auto zero = s.find ('\0'); zero != std::string_view::npos)
        s = s.substr (0, zero);

    if (s.empty() || ! isValidUtf8 (s) || ! Screen (s).passes())
        return {};

    // From a string, never from a file: the parser then has no source for external entities.
    juce::XmlDocument document (juce::String::fromUTF8 (s.data(), (int) s.size()));
    return document.getDocumentElement();
}

juce::ValueTree toValueTree (const juce::XmlElement& xml)
{
    juce::ValueTree tree (xml.getTagName());
    // Every attribute stays the text it is: the framework's own conversion would decode
    // "base64:" attributes into binary blocks sized by the text.
    for (int i = 0; i < xml.getNumAttributes(); ++i)
    {
        const auto& name = xml.getAttributeName (i);
        // Attributes with empty names are left out too.
        if (name.isNotEmpty() && ! isBinaryAttribute (std::string_view (name.toRawUTF8(), name.getNumBytesAsUTF8())))
            tree.setProperty (name, xml.getAttributeValue (i), nullptr);
    }

    // Text children such as whitespace between elements are dropped; element children keep their
    // order.
    for (auto* child : xml.getChildIterator())
        if (! child->isTextElement())
            tree.appendChild (toValueTree (*child), nullptr);

    return tree;
}

// Sets changed only when it cuts or shortens something, so text that needs neither comes back as
// the same String.
juce::String numberText (const juce::String& text)
{
    const std::string_view s (text.toRawUTF8(), text.getNumBytesAsUTF8());
    std::string out;
    out.reserve (s.size());
    bool changed = false;
    for (size_t i = 0; i < s.size();)
    {
        const auto c = s[i];
        if ((unsigned char) c >= 0x80)
        {
            changed = true;
            break;
        }
        out += c;
        ++i;
        // Any 'e' or 'E' starts an exponent: an optional sign is copied, then the run of digits.
        if (c != 'e' && c != 'E')
            continue;

        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            out += s[i++];
        const auto start = i;
        while (i < s.size() && isAsciiDigit (s[i]))
            ++i;
        // Leading zeros do not count: "1e000005" is copied unchanged, while "1e-1234567" has seven
        // significant digits and becomes "1e-99999".
        auto significant = start;
        while (significant < i && s[significant] == '0')
            ++significant;
        if (i - significant > 5)
        {
            out += "99999";
            changed = true;
        }
        else
        {
            out.append (s.substr (start, i - start));
        }
    }
    return changed ? juce::String::fromUTF8 (out.data(), (int) out.size()) : text;
}

// With maxCharacters 3, "abcd" gives "abc" and "ab" is returned as it is; 0 gives an empty String.
juce::String boundedText (const juce::String& text, int maxCharacters)
{
    auto end = text.getCharPointer();
    for (int n = 0; n < maxCharacters && ! end.isEmpty(); ++n)
        ++end;
    return end.isEmpty() ? text : juce::String (text.getCharPointer(), end);
}

double number (const juce::var& value)
{
    return value.isString() ? numberText (value.toString()).getDoubleValue() : (double) value;
}

std::optional<float> finiteFloat (const juce::var& value)
{
    const auto d = number (value);
    // A finite double past the float range, such as 1e300, is refused rather than cast to
    // infinity.
    if (! std::isfinite (d) || std::abs (d) > (double) std::numeric_limits<float>::max())
        return std::nullopt;
    return (float) d;
}

// A non-int, non-string var goes through double, is range-checked and then truncated toward zero,
// so 2.9 gives 2 and -2.9 gives -2.
std::optional<int> integer (const juce::var& value)
{
    if (! value.isString())
    {
        if (value.isInt())
            return (int) value;
        const auto d = (double) value;
        if (! std::isfinite (d) || d < (double) std::numeric_limits<int>::min() || d > (double) std::numeric_limits<int>::max())
            return std::nullopt;
        return (int) d;
    }

    const auto text = value.toString();
    // One '-' is taken as the sign; '+' or any non-digit stops reading, and text with no digits
    // gives 0.
    auto p = text.getCharPointer().findEndOfWhitespace();
    const bool negative = *p == '-';
    if (negative)
        ++p;

    int64_t magnitude = 0;
    while (*p >= '0' && *p <= '9')
    {
        magnitude = magnitude * 10 + (int64_t) (*p - '0');
        // The bound INT_MAX + 1 lets "-2147483648" through, and checking after each digit keeps
        // the int64 from overflowing.
        if (magnitude > (int64_t) std::numeric_limits<int>::max() + 1)
            return std::nullopt;
        p.getAndAdvance();
    }

    const auto result = negative ? -magnitude : magnitude;
    // Only the positive side can be one over: "2147483648" is refused.
    if (result > std::numeric_limits<int>::max())
        return std::nullopt;
    return (int) result;
}
} // namespace untrusted
