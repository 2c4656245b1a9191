/*
 * Decodes Ogg Vorbis bytes held in memory into 16-bit stored channels. libvorbisfile reads through
 * four callbacks over a VorbisMemory cursor: read, clamped seek, tell and a close that does
 * nothing, since the bytes belong to the caller. decodeVorbisToStore opens the stream and checks
 * the header's rate, channels and length. It then sizes each kept channel, guard frames included,
 * from the file's arena. readStored converts the decoder's float buffers straight into those
 * channels, and any frames it never delivers end up as zeros.
 */
#include "VorbisToStore.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>

namespace velto
{
namespace
{
// Beyond any recording of ours; a header that claims more is not worth an allocation.
constexpr ogg_int64_t kMaxSamplesPerFile = ogg_int64_t { 1 } << 27;

size_t readMemory (void* into, size_t size, size_t count, void* source)
{
    auto& m = *static_cast<VorbisMemory*> (source);
    if (size == 0)
        return 0;
    // Copies at most the bytes left after position; a zero size returns 0 before the division.
    const size_t bytes = std::min (size * count, m.size - m.position);
    std::memcpy (into, m.bytes + m.position, bytes);
    m.position += bytes;
    return bytes / size;
}

int seekMemory (void* source, ogg_int64_t offset, int whence)
{
    auto& m = *static_cast<VorbisMemory*> (source);
    if (whence == SEEK_CUR)
        offset += (ogg_int64_t) m.position;
    else if (whence == SEEK_END)
        offset += (ogg_int64_t) m.size;
    // Offsets before the start or past the end land on 0 or size, and the seek always reports
    // success.
    m.position = (size_t) std::clamp (offset, ogg_int64_t { 0 }, (ogg_int64_t) m.size);
    return 0;
}

long tellMemory (void* source)
{
    return (long) static_cast<VorbisMemory*> (source)->position;
}

int closeNothing (void*)
{
    return 0;
}

// Calls ov_clear at scope exit, so it is built only after ov_open_callbacks has returned 0.
struct ClosesFile
{
    OggVorbis_File& vf;
    ~ClosesFile() { ov_clear (&vf); }
};

// Reads the whole stream into the channels, from the decoder's own buffers; returns the frames
// read, fewer than asked when the stream ends early or breaks.
int readStored (OggVorbis_File& vf, std::vector<StoredSamples>& channels, int frames)
{
    // Rewinds only when opening has left the decoder past the first sample.
    if (ov_pcm_tell (&vf) != 0)
        ov_pcm_seek (&vf, 0);
    int written = 0;
    while (written < frames)
    {
        float** pcm = nullptr;
        int link = 0;
        const long got = ov_read_float (&vf, &pcm, frames - written, &link);
        // A hole marks a gap in the data, not its end, so the loop reads on.
        if (got == OV_HOLE)
            continue;
        if (got <= 0)
            break;
        const vorbis_info* info = ov_info (&vf, link);
        const size_t linkChannels = info != nullptr ? (size_t) info->channels : 0;
        for (size_t c = 0; c < channels.size(); ++c)
        {
            int16_t* out = channels[c].data() + written;
            // Links of a chained stream can carry fewer channels than the first; kept channels
            // beyond this link's count get zeros.
            if (c < linkChannels)
                storeSamples (pcm[c], out, (size_t) got);
            else
                std::fill (out, out + got, int16_t { 0 });
        }
        written += (int) got;
    }
    return written;
}
} // namespace

void storeSamples (const float* in, int16_t* out, size_t n) noexcept
{
    for (size_t i = 0; i < n; ++i)
        out[i] = toStored (in[i]);
}

int openVorbisMemory (VorbisMemory& source, OggVorbis_File& vf)
{
    const ov_callbacks callbacks { readMemory, seekMemory, closeNothing, tellMemory };
    return ov_open_callbacks (&source, &vf, nullptr, 0, callbacks);
}

bool decodeVorbisToStore (const void* data, size_t size, size_t maxChannels, StoredFile& file)
{
    VorbisMemory source { static_cast<const unsigned char*> (data), size, 0 };
    OggVorbis_File vf;
    if (data == nullptr || openVorbisMemory (source, vf) != 0)
        return false;
    const ClosesFile closes { vf };

    const vorbis_info* info = ov_info (&vf, -1);
    const ogg_int64_t length = ov_pcm_total (&vf, -1);
    if (info == nullptr || info->rate <= 0 || info->channels < 1 || length < 0 || length * info->channels > kMaxSamplesPerFile)
        return false;

    const int frames = (int) length;
    file.channels.clear();
    for (size_t c = 0; c < std::min (maxChannels, (size_t) info->channels); ++c)
        file.channels.emplace_back ((size_t) frames + kGuardFrames, ArenaAllocator<int16_t> (file.arena));
    const int written = readStored (vf, file.channels, frames);
    // Zeroes everything after the frames read, guard frames included, so a stream that ends early
    // leaves silence.
    for (auto& channel : file.channels)
        std::fill (channel.begin() + written, channel.end(), int16_t { 0 });
    file.numFrames = frames;
    file.sampleRate = (double) info->rate;
    return true;
}
} // namespace velto
