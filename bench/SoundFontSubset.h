// Copies one preset of a SoundFont 2 file, with its instruments and samples
// and every generator and modulator unchanged, into a small SoundFont of its
// own. The yardstick loads that instead of a font of hundreds of megabytes,
// whose loading would cost far more CPU time than rendering a few seconds of
// notes, and would vary by more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bench
{
namespace sf2
{
using Bytes = std::vector<uint8_t>;

inline uint32_t u16 (const uint8_t* p)
{
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8);
}
inline uint32_t u32 (const uint8_t* p)
{
    return u16 (p) | (u16 (p + 2) << 16);
}
inline void put16 (uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t) v;
    p[1] = (uint8_t) (v >> 8);
}
inline void put32 (uint8_t* p, uint32_t v)
{
    put16 (p, v & 0xffff);
    put16 (p + 2, v >> 16);
}

// Record sizes of the preset data sub-chunks.
constexpr size_t kPhdr = 38, kBag = 4, kMod = 10, kGen = 4, kInst = 22, kShdr = 46;
constexpr uint32_t kGenInstrument = 41, kGenSampleId = 53;
constexpr uint32_t kSampleGap = 46; // zero frames the format requires after every sample

struct File
{
    FILE* f = nullptr;
    ~File()
    {
        if (f != nullptr)
            std::fclose (f);
    }
    bool read (uint64_t offset, void* into, size_t size) const
    {
        return fseeko (f, (off_t) offset, SEEK_SET) == 0 && std::fread (into, 1, size, f) == size;
    }
};

struct Source
{
    Bytes info;                            // the whole INFO list, header included
    uint64_t smplOffset = 0, smplSize = 0; // 16-bit sample data
    uint64_t sm24Offset = 0, sm24Size = 0; // low bytes of 24-bit data, if any
    std::map<std::string, Bytes> pdta;     // sub-chunks by id
};

inline bool parse (const File& file, Source& out)
{
    uint8_t head[12];
    if (! file.read (0, head, 12) || std::memcmp (head, "RIFF", 4) != 0 || std::memcmp (head + 8, "sfbk", 4) != 0)
        return false;
    const uint64_t end = 8 + (uint64_t) u32 (head + 4);
    for (uint64_t at = 12; at + 12 <= end;)
    {
        uint8_t list[12];
        if (! file.read (at, list, 12))
            return false;
        const uint64_t size = u32 (list + 4);
        if (std::memcmp (list, "LIST", 4) == 0)
        {
            const std::string type ((const char*) list + 8, 4);
            if (type == "INFO")
            {
                out.info.resize (8 + size);
                if (! file.read (at, out.info.data(), out.info.size()))
                    return false;
            }
            for (uint64_t sub = at + 12; sub + 8 <= at + 8 + size;)
            {
                uint8_t chunk[8];
                if (! file.read (sub, chunk, 8))
                    return false;
                const std::string id ((const char*) chunk, 4);
                const uint64_t chunkSize = u32 (chunk + 4);
                if (type == "sdta" && id == "smpl")
                    out.smplOffset = sub + 8, out.smplSize = chunkSize;
                else if (type == "sdta" && id == "sm24")
                    out.sm24Offset = sub + 8, out.sm24Size = chunkSize;
                else if (type == "pdta")
                {
                    auto& data = out.pdta[id];
                    data.resize (chunkSize);
                    if (! file.read (sub + 8, data.data(), data.size()))
                        return false;
                }
                sub += 8 + chunkSize + (chunkSize & 1);
            }
        }
        at += 8 + size + (size & 1);
    }
    for (const char* id : { "phdr", "pbag", "pmod", "pgen", "inst", "ibag", "imod", "igen", "shdr" })
        if (out.pdta.count (id) == 0)
            return false;
    return ! out.info.empty() && out.smplSize > 0;
}

// Appends the records [first, last) of `from` to `to`.
inline void copyRecords (const Bytes& from, size_t recordSize, size_t first, size_t last, Bytes& to)
{
    to.insert (to.end(), from.begin() + (std::ptrdiff_t) (first * recordSize),
               from.begin() + (std::ptrdiff_t) (last * recordSize));
}

inline void appendChunk (Bytes& out, const char* id, const Bytes& data)
{
    out.insert (out.end(), id, id + 4);
    uint8_t size[4];
    put32 (size, (uint32_t) data.size());
    out.insert (out.end(), size, size + 4);
    out.insert (out.end(), data.begin(), data.end());
    if (data.size() & 1)
        out.push_back (0);
}

inline Bytes list (const char* type, const Bytes& body)
{
    Bytes out = { 'L', 'I', 'S', 'T', 0, 0, 0, 0 };
    out.insert (out.end(), type, type + 4);
    out.insert (out.end(), body.begin(), body.end());
    put32 (out.data() + 4, (uint32_t) (out.size() - 8));
    return out;
}

// The zones [firstBag, lastBag) of one preset or instrument, with their
// generators and modulators renumbered for the new file; `remap` turns the
// index generator (instrument or sample) into its new number.
template <typename Remap>
void copyZones (const Bytes& bags, const Bytes& gens, const Bytes& mods, size_t firstBag, size_t lastBag, uint32_t indexGen,
                Remap remap, Bytes& newBags, Bytes& newGens, Bytes& newMods)
{
    for (size_t b = firstBag; b < lastBag; ++b)
    {
        const uint8_t* bag = bags.data() + b * kBag;
        const size_t gen0 = u16 (bag), gen1 = u16 (bag + kBag), mod0 = u16 (bag + 2), mod1 = u16 (bag + kBag + 2);
        uint8_t newBag[kBag];
        put16 (newBag, (uint32_t) (newGens.size() / kGen));
        put16 (newBag + 2, (uint32_t) (newMods.size() / kMod));
        newBags.insert (newBags.end(), newBag, newBag + kBag);
        for (size_t g = gen0; g < gen1; ++g)
        {
            uint8_t gen[kGen];
            std::memcpy (gen, gens.data() + g * kGen, kGen);
            if (u16 (gen) == indexGen)
                put16 (gen + 2, remap (u16 (gen + 2)));
            newGens.insert (newGens.end(), gen, gen + kGen);
        }
        copyRecords (mods, kMod, mod0, mod1, newMods);
    }
}

// Terminal records close every list: a bag pointing past the last generator
// and modulator, a zeroed generator and modulator.
inline void closeZones (Bytes& bags, Bytes& gens, Bytes& mods)
{
    uint8_t bag[kBag];
    put16 (bag, (uint32_t) (gens.size() / kGen));
    put16 (bag + 2, (uint32_t) (mods.size() / kMod));
    bags.insert (bags.end(), bag, bag + kBag);
    gens.insert (gens.end(), kGen, 0);
    mods.insert (mods.end(), kMod, 0);
}
} // namespace sf2

// Writes `destination` holding only preset `bank`:`program` of `source`.
// Returns an empty string on success, else what went wrong.
inline std::string extractPreset (const std::string& source, int bank, int program, const std::string& destination)
{
    using namespace sf2;
    File in;
    in.f = std::fopen (source.c_str(), "rb");
    Source src;
    if (in.f == nullptr || ! parse (in, src))
        return "cannot read " + source + " as a SoundFont 2 file";
    const Bytes &phdr = src.pdta["phdr"], &inst = src.pdta["inst"], &shdr = src.pdta["shdr"];
    const Bytes &pbag = src.pdta["pbag"], &pgen = src.pdta["pgen"], &pmod = src.pdta["pmod"];
    const Bytes &ibag = src.pdta["ibag"], &igen = src.pdta["igen"], &imod = src.pdta["imod"];

    size_t preset = SIZE_MAX;
    for (size_t p = 0; p + 1 < phdr.size() / kPhdr; ++p)
        if ((int) u16 (&phdr[p * kPhdr + 22]) == bank && (int) u16 (&phdr[p * kPhdr + 20]) == program)
            preset = p;
    if (preset == SIZE_MAX)
        return "no preset " + std::to_string (bank) + ":" + std::to_string (program) + " in " + source;

    std::map<uint32_t, uint32_t> newInstrument, newSample;
    std::vector<uint32_t> instruments, samples;
    const auto instrumentNumber = [&] (uint32_t old)
    {
        auto [it, added] = newInstrument.emplace (old, (uint32_t) instruments.size());
        if (added)
            instruments.push_back (old);
        return it->second;
    };
    std::vector<uint32_t> pending;
    const auto sampleNumber = [&] (uint32_t old)
    {
        auto [it, added] = newSample.emplace (old, (uint32_t) samples.size());
        if (added)
        {
            samples.push_back (old);
            pending.push_back (old);
        }
        return it->second;
    };

    Bytes newPhdr, newPbag, newPgen, newPmod;
    copyRecords (phdr, kPhdr, preset, preset + 1, newPhdr);
    put16 (&newPhdr[24], 0);
    copyZones (pbag, pgen, pmod, u16 (&phdr[preset * kPhdr + 24]), u16 (&phdr[(preset + 1) * kPhdr + 24]), kGenInstrument,
               instrumentNumber, newPbag, newPgen, newPmod);
    closeZones (newPbag, newPgen, newPmod);
    copyRecords (phdr, kPhdr, phdr.size() / kPhdr - 1, phdr.size() / kPhdr, newPhdr); // "EOP"
    put16 (&newPhdr[kPhdr + 24], (uint32_t) (newPbag.size() / kBag - 1));

    Bytes newInst, newIbag, newIgen, newImod;
    for (size_t i = 0; i < instruments.size(); ++i)
    {
        const size_t old = instruments[i];
        copyRecords (inst, kInst, old, old + 1, newInst);
        put16 (&newInst[newInst.size() - 2], (uint32_t) (newIbag.size() / kBag));
        copyZones (ibag, igen, imod, u16 (&inst[old * kInst + 20]), u16 (&inst[(old + 1) * kInst + 20]), kGenSampleId,
                   sampleNumber, newIbag, newIgen, newImod);
    }
    closeZones (newIbag, newIgen, newImod);
    copyRecords (inst, kInst, inst.size() / kInst - 1, inst.size() / kInst, newInst); // "EOI"
    put16 (&newInst[newInst.size() - 2], (uint32_t) (newIbag.size() / kBag - 1));

    // Stereo partners come along, so every link points into the new file.
    while (! pending.empty())
    {
        const uint32_t old = pending.back();
        pending.pop_back();
        const uint32_t type = u16 (&shdr[old * kShdr + 44]);
        if ((type & 0xe) != 0) // right, left or linked: has a partner
            sampleNumber (u16 (&shdr[old * kShdr + 42]));
    }

    Bytes newShdr, smpl, sm24;
    for (uint32_t old : samples)
    {
        uint8_t record[kShdr];
        std::memcpy (record, &shdr[old * kShdr], kShdr);
        const uint32_t start = u32 (record + 20), end = u32 (record + 24);
        if (end < start || (uint64_t) end * 2 > src.smplSize)
            return "sample header out of range in " + source;
        const uint32_t at = (uint32_t) (smpl.size() / 2), frames = end - start;
        smpl.resize (smpl.size() + 2 * (size_t) (frames + kSampleGap), 0);
        if (frames > 0 && ! in.read (src.smplOffset + 2ull * start, &smpl[2ull * at], 2ull * frames))
            return "cannot read the sample data of " + source;
        if (src.sm24Size > 0)
        {
            sm24.resize (sm24.size() + frames + kSampleGap, 0);
            if (frames > 0 && ! in.read (src.sm24Offset + start, &sm24[at], frames))
                return "cannot read the 24-bit sample data of " + source;
        }
        put32 (record + 20, at);
        put32 (record + 24, at + frames);
        put32 (record + 28, u32 (record + 28) - start + at);
        put32 (record + 32, u32 (record + 32) - start + at);
        if ((u16 (record + 44) & 0xe) != 0)
            put16 (record + 42, newSample.at (u16 (record + 42)));
        newShdr.insert (newShdr.end(), record, record + kShdr);
    }
    copyRecords (shdr, kShdr, shdr.size() / kShdr - 1, shdr.size() / kShdr, newShdr); // "EOS"

    Bytes sdta, pdta;
    appendChunk (sdta, "smpl", smpl);
    if (! sm24.empty())
        appendChunk (sdta, "sm24", sm24);
    const std::pair<const char*, const Bytes*> parts[] = { { "phdr", &newPhdr }, { "pbag", &newPbag }, { "pmod", &newPmod },
                                                           { "pgen", &newPgen }, { "inst", &newInst }, { "ibag", &newIbag },
                                                           { "imod", &newImod }, { "igen", &newIgen }, { "shdr", &newShdr } };
    for (const auto& [id, data] : parts)
        appendChunk (pdta, id, *data);

    Bytes body = { 's', 'f', 'b', 'k' };
    body.insert (body.end(), src.info.begin(), src.info.end());
    for (const Bytes& l : { list ("sdta", sdta), list ("pdta", pdta) })
        body.insert (body.end(), l.begin(), l.end());
    Bytes riff = { 'R', 'I', 'F', 'F', 0, 0, 0, 0 };
    put32 (riff.data() + 4, (uint32_t) body.size());
    riff.insert (riff.end(), body.begin(), body.end());

    FILE* out = std::fopen (destination.c_str(), "wb");
    if (out == nullptr)
        return "cannot write " + destination;
    const bool written = std::fwrite (riff.data(), 1, riff.size(), out) == riff.size();
    if (std::fclose (out) != 0 || ! written)
        return "cannot write " + destination;
    return {};
}
} // namespace bench
