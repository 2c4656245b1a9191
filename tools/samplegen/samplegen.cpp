// Renders the instrument's sample set from a General MIDI sound font, bakes the
// loops, measures tuning and loudness, encodes Ogg Vorbis and writes the engine's
// sample tables. Run through generate.sh; see README.md.
//
// Usage: samplegen <soundfont.sf2> <repo root> [threads]

#include <fluidsynth.h>
#include <ogg/ogg.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include "encodertuning.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{

constexpr int kRate = 44100;
constexpr int kLoopStart = 128000;
constexpr int kLoopEndMin = 230480;
constexpr int kLoopEndMax = 252784;
constexpr int kLongBlock = 2048;           // the encoder's long block at 44.1 kHz
constexpr int kBlockStep = kLongBlock / 2; // frames from one long block to the next
constexpr int kCopied = 4096;              // frames before the loop end that repeat those before the loop start
constexpr int kCrossfade = 6144;           // frames of crossfade before those
constexpr int kTailFlat = 4096;            // frames after the loop end kept at full level
constexpr int kTailFade = 6144;            // then faded out
constexpr int kSpliceBefore = 1024;        // frames before and after the loop end that decode
constexpr int kSpliceAfter = 1024;         // exactly as those around the loop start
constexpr float kPeak = 0.8912509f;        // -1 dBFS

// A Vorbis quality (0 ... 1, as oggenc's -q divided by 10) and how far the encoder's
// masking curves are lowered below that quality's (encodertuning.c).
struct Setting
{
    float quality;
    float maskDropDb;
};

constexpr Setting kLayerSetting { 0.4f, 0.0f }; // oggenc -q 4
// Tried in turn for a key. Above 0.8 the lowest keys gain next to nothing between their
// harmonics (note 28: -53.5 dB at 0.8, -53.7 dB at 1.0): the masks must come down
// instead. Past 30 dB down, the loudest residues of some keys no longer fit the codebooks.
// Quality 1.0 comes last: for the same floor it takes more bits than 0.8 with lower masks.
constexpr Setting kKeySettings[] = {
    { 0.4f, 0.0f },  { 0.5f, 0.0f },  { 0.6f, 0.0f },  { 0.7f, 0.0f },  { 0.8f, 0.0f },  { 0.8f, 2.5f },
    { 0.8f, 5.0f },  { 0.8f, 7.5f },  { 0.8f, 10.0f }, { 0.8f, 12.5f }, { 0.8f, 15.0f }, { 0.8f, 17.5f },
    { 0.8f, 20.0f }, { 0.8f, 22.5f }, { 0.8f, 25.0f }, { 0.8f, 27.5f }, { 0.8f, 30.0f }, { 0.8f, 32.5f },
    { 0.8f, 35.0f }, { 1.0f, 10.0f }, { 1.0f, 15.0f }, { 1.0f, 20.0f }, { 1.0f, 25.0f }, { 1.0f, 30.0f },
};
constexpr double kFloorAimDb = -80.0; // a key's loudest gap between harmonics, below its strongest harmonic
constexpr int kSerial = 159;

enum class Kind
{
    key,
    looped,
    oneShot
};
enum class Family
{
    keys,
    strings,
    synth
};

struct Voice
{
    int bank, program;
    float weight;
};

struct Job
{
    std::string file;
    Kind kind;
    Family family;
    int group; // sample group of a layer row, -1 for keys
    int note;
    int velocity;
    std::vector<Voice> voices;
    double holdSeconds;   // note-off time
    double renderSeconds; // total rendered length
    bool swellRamp;       // breath-controller swell over the note
    bool mono;            // store one channel

    // results
    std::vector<float> left, right;
    int loopStart = -1, loopEnd = -1;
    double tuneCents = 0.0;
    double loudness = 0.0;
    double gain = 1.0;
    bool seamOk = true;
    double seamJump = 0.0, seamLocal = 0.0;
    double floorDb = 0.0, sourceFloorDb = 0.0; // keys: loudest gap between harmonics, decoded and lossless
    double wrapDb = 0.0, elsewhereDb = 0.0;    // loops: predictor error at the wrap and around it, dBFS
    double mismatchDb = -999.0;                // loops: decoded frames around the loop end against the loop start
    Setting setting = kLayerSetting;
    int loopPhase = 0; // loops: the loop length modulo the encoder's long-block step
    std::string error;
};

std::mutex logMutex;

void say (const char* fmt, ...) __attribute__ ((format (printf, 1, 2)));
void say (const char* fmt, ...)
{
    std::lock_guard<std::mutex> lock (logMutex);
    va_list args;
    va_start (args, fmt);
    std::vfprintf (stdout, fmt, args);
    va_end (args);
    std::fflush (stdout);
}

void quietLog (int, const char*, void*) { }

std::mutex sampleCacheMutex;

//==============================================================================
// Rendering. A fresh synth per note keeps every render bit-identical between runs.

bool render (const std::string& soundFont, Job& job)
{
    const int total = (int) std::lround (job.renderSeconds * kRate);
    const int holdFrames = (int) std::lround (job.holdSeconds * kRate);
    job.left.assign ((size_t) total, 0.0f);
    job.right.assign ((size_t) total, 0.0f);

    std::vector<float> l ((size_t) total), r ((size_t) total);

    for (const auto& voice : job.voices)
    {
        fluid_settings_t* settings = new_fluid_settings();
        fluid_settings_setnum (settings, "synth.sample-rate", kRate);
        fluid_settings_setint (settings, "synth.reverb.active", 0);
        fluid_settings_setint (settings, "synth.chorus.active", 0);
        fluid_settings_setint (settings, "synth.dynamic-sample-loading", 1);
        fluid_settings_setint (settings, "synth.cpu-cores", 1);
        fluid_settings_setnum (settings, "synth.gain", 0.2);
        // fluidsynth's sample cache is shared by all synths of the process and loads and
        // frees a preset's samples as it is selected and its synth deleted; one at a time,
        // or a render now and then reads samples another thread is freeing.
        std::unique_lock<std::mutex> cacheLock (sampleCacheMutex);
        fluid_synth_t* synth = new_fluid_synth (settings);
        const int id = fluid_synth_sfload (synth, soundFont.c_str(), 0);
        bool ok = id != FLUID_FAILED &&
                  fluid_synth_program_select (synth, 0, id, (unsigned) voice.bank, (unsigned) voice.program) == FLUID_OK;
        cacheLock.unlock();
        if (ok)
        {
            fluid_synth_set_interp_method (synth, -1, FLUID_INTERP_HIGHEST);
            if (job.swellRamp)
                fluid_synth_cc (synth, 0, 2, 0);
            fluid_synth_noteon (synth, 0, job.note, job.velocity);

            constexpr int block = 64;
            for (int pos = 0; pos < total; pos += block)
            {
                const int n = std::min (block, total - pos);
                if (job.swellRamp)
                {
                    // Breath controller: up over 0.9 s, then down until the note-off.
                    const double t = pos / (double) kRate;
                    double v = t < 0.9 ? t / 0.9 : 1.0 - 0.75 * std::min (1.0, (t - 0.9) / (job.holdSeconds - 0.9));
                    fluid_synth_cc (synth, 0, 2, (int) std::lround (std::clamp (v, 0.0, 1.0) * 127.0));
                }
                if (pos <= holdFrames && holdFrames < pos + n)
                {
                    // note-off lands on a block boundary
                    fluid_synth_noteoff (synth, 0, job.note);
                }
                fluid_synth_write_float (synth, n, l.data(), pos, 1, r.data(), pos, 1);
            }
            for (int i = 0; i < total; ++i)
            {
                job.left[(size_t) i] += voice.weight * l[(size_t) i];
                job.right[(size_t) i] += voice.weight * r[(size_t) i];
            }
        }
        cacheLock.lock();
        delete_fluid_synth (synth);
        cacheLock.unlock();
        delete_fluid_settings (settings);
        if (! ok)
        {
            job.error = "cannot select " + std::to_string (voice.bank) + ":" + std::to_string (voice.program);
            return false;
        }
    }

    if (job.mono)
    {
        if (job.kind != Kind::key)
            for (size_t i = 0; i < job.left.size(); ++i)
                job.left[i] = 0.5f * (job.left[i] + job.right[i]);
        job.right.clear();
    }
    return true;
}

//==============================================================================
// Loops

int channels (const Job& job)
{
    return job.right.empty() ? 1 : 2;
}
const std::vector<float>& channel (const Job& job, int c)
{
    return c == 0 ? job.left : job.right;
}
std::vector<float>& channel (Job& job, int c)
{
    return c == 0 ? job.left : job.right;
}

// The loop end whose crossfade joins the most alike audio: the span that fades out
// against the span one loop length earlier, which fades in. Loop lengths are whole
// steps of the encoder's long blocks, so that the blocks around the loop end can be the
// very blocks around the loop start (spliceLoop).
int findLoopEnd (const Job& job)
{
    int best = -1;
    double bestScore = -2.0;
    const int first =
        kLoopStart + job.loopPhase + (kLoopEndMin - kLoopStart - job.loopPhase + kBlockStep - 1) / kBlockStep * kBlockStep;
    for (int end = first; end <= kLoopEndMax; end += kBlockStep)
    {
        const int length = end - kLoopStart, from = end - kCopied - kCrossfade;
        double dot = 0.0, energyA = 0.0, energyB = 0.0;
        for (int c = 0; c < channels (job); ++c)
        {
            const float* a = channel (job, c).data() + from - length;
            const float* b = channel (job, c).data() + from;
            for (int k = 0; k < kCrossfade; ++k)
            {
                dot += (double) a[k] * b[k];
                energyA += (double) a[k] * a[k];
                energyB += (double) b[k] * b[k];
            }
        }
        const double score = dot / std::sqrt (energyA * energyB + 1e-30);
        if (score > bestScore)
        {
            bestScore = score;
            best = end;
        }
    }
    return best;
}

// An equal-power crossfade into the audio one loop length earlier, then that audio
// itself for kCopied frames up to the loop end, and after the loop end the audio that
// follows the loop start, fading out. So the frames around the loop end equal those
// around the loop start, a player that reads a few frames past the loop end reads the
// right audio, and the encoder sees the same audio at both ends.
void bakeLoop (Job& job)
{
    const int end = findLoopEnd (job);
    const int length = end - kLoopStart;
    const int frames = end + kTailFlat + kTailFade;

    for (int c = 0; c < channels (job); ++c)
    {
        const std::vector<float> src = channel (job, c);
        std::vector<float>& dst = channel (job, c);
        dst.assign (src.begin(), src.begin() + end);
        dst.resize ((size_t) frames);
        for (int k = 0; k < kCrossfade; ++k)
        {
            const int f = end - kCopied - kCrossfade + k;
            const double t = (k + 1) / (double) kCrossfade * M_PI * 0.5;
            dst[(size_t) f] = (float) (std::cos (t) * src[(size_t) f] + std::sin (t) * src[(size_t) (f - length)]);
        }
        for (int f = end - kCopied; f < end; ++f)
            dst[(size_t) f] = src[(size_t) (f - length)];
        for (int k = 0; k < kTailFlat + kTailFade; ++k)
        {
            double fade = 1.0;
            if (k >= kTailFlat)
                fade = 0.5 * (1.0 + std::cos (M_PI * (k - kTailFlat + 1) / (double) kTailFade));
            dst[(size_t) (end + k)] = (float) (fade * src[(size_t) (kLoopStart + k)]);
        }
    }
    job.loopStart = kLoopStart;
    job.loopEnd = end;
}

//==============================================================================
// One-shots end where they have fallen 60 dB below their peak.

void trim (Job& job)
{
    const int n = (int) job.left.size();
    constexpr int block = 512;
    float peak = 0.0f;
    for (int c = 0; c < channels (job); ++c)
        for (float x : channel (job, c))
            peak = std::max (peak, std::abs (x));
    const float floor = peak * 0.001f;

    int last = 0;
    for (int start = 0; start < n; start += block)
    {
        float blockPeak = 0.0f;
        for (int c = 0; c < channels (job); ++c)
            for (int i = start; i < std::min (n, start + block); ++i)
                blockPeak = std::max (blockPeak, std::abs (channel (job, c)[(size_t) i]));
        if (blockPeak >= floor)
            last = std::min (n, start + block);
    }
    constexpr int fade = 2205; // 50 ms
    const int frames = std::min (n, last + fade);
    for (int c = 0; c < channels (job); ++c)
    {
        auto& data = channel (job, c);
        data.resize ((size_t) frames);
        for (int k = 0; k < fade && frames - fade + k >= 0; ++k)
            data[(size_t) (frames - fade + k)] *= (float) (0.5 * (1.0 + std::cos (M_PI * (k + 1) / fade)));
    }
}

void normalise (Job& job)
{
    float peak = 0.0f;
    for (int c = 0; c < channels (job); ++c)
        for (float x : channel (job, c))
            peak = std::max (peak, std::abs (x));
    if (peak <= 0.0f)
        return;
    const float scale = kPeak / peak;
    for (int c = 0; c < channels (job); ++c)
        for (float& x : channel (job, c))
            x *= scale;
}

//==============================================================================
// Measurement

void fft (std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap (a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const double ang = -2.0 * M_PI / (double) len;
        const std::complex<double> wl (std::cos (ang), std::sin (ang));
        for (size_t i = 0; i < n; i += len)
        {
            std::complex<double> w (1.0);
            for (size_t k = 0; k < len / 2; ++k)
            {
                const auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

// Cents sharp of the nominal pitch, from the harmonics in one Hann-windowed span,
// weighted by their magnitudes. Returns false when no harmonic stands out.
bool centsInWindow (const Job& job, int start, int size, double& cents, double& weight)
{
    std::vector<std::complex<double>> a ((size_t) size);
    const int n = (int) job.left.size();
    for (int i = 0; i < size; ++i)
    {
        const int f = start + i;
        double x = 0.0;
        if (f < n)
            x = channels (job) == 2 ? 0.5 * (job.left[(size_t) f] + job.right[(size_t) f]) : job.left[(size_t) f];
        a[(size_t) i] = x * (0.5 - 0.5 * std::cos (2.0 * M_PI * i / size));
    }
    fft (a);
    std::vector<double> mag ((size_t) size / 2);
    double top = 0.0;
    for (int i = 0; i < size / 2; ++i)
    {
        mag[(size_t) i] = std::abs (a[(size_t) i]) + 1e-20;
        top = std::max (top, mag[(size_t) i]);
    }

    const double f0 = 440.0 * std::pow (2.0, (job.note - 69) / 12.0);
    const double binHz = (double) kRate / size;
    double sum = 0.0, wsum = 0.0;
    for (int h = 1; h <= 12 && h * f0 < 6000.0; ++h)
    {
        const double expect = h * f0;
        const int lo = std::max (2, (int) std::floor (expect * std::pow (2.0, -40.0 / 1200.0) / binHz));
        const int hi = std::min (size / 2 - 2, (int) std::ceil (expect * std::pow (2.0, 40.0 / 1200.0) / binHz));
        int peak = -1;
        for (int b = lo; b <= hi; ++b)
            if (peak < 0 || mag[(size_t) b] > mag[(size_t) peak])
                peak = b;
        if (peak <= lo || peak >= hi)
            continue; // no local maximum inside the search span
        if (mag[(size_t) peak] < top * 0.01)
            continue;
        // Gaussian interpolation: exact for a Gaussian peak, close for Hann
        const double y0 = std::log (mag[(size_t) peak - 1]), y1 = std::log (mag[(size_t) peak]),
                     y2 = std::log (mag[(size_t) peak + 1]);
        const double delta = 0.5 * (y0 - y2) / (y0 - 2.0 * y1 + y2);
        const double freq = (peak + delta) * binHz;
        const double c = 1200.0 * std::log2 (freq / expect);
        sum += c * mag[(size_t) peak];
        wsum += mag[(size_t) peak];
    }
    if (wsum <= 0.0)
        return false;
    cents = sum / wsum;
    weight = wsum;
    return true;
}

double measureCents (const Job& job)
{
    const int n = (int) job.left.size();
    std::vector<int> starts;
    int size = 65536;
    if (job.kind == Kind::looped)
    {
        size = 32768;
        for (int s = job.loopStart; s + size <= job.loopEnd; s += size / 2)
            starts.push_back (s);
    }
    else
    {
        // past the strike, while the note is strongest
        starts.push_back (std::min (2205, std::max (0, n - size)));
        if (n < size / 2)
            size = 32768;
    }
    double sum = 0.0;
    int count = 0;
    for (int s : starts)
    {
        double c = 0.0, w = 0.0;
        if (centsInWindow (job, s, size, c, w))
        {
            sum += c;
            ++count;
        }
    }
    return count > 0 ? sum / count : 0.0;
}

struct Biquad
{
    double b0, b1, b2, a1, a2;
    double z1 = 0.0, z2 = 0.0;
    double step (double x)
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// K-weighted, gated loudness in LUFS over the frames [from, to).
double measureLoudness (const Job& job, int from, int to)
{
    auto shelf = []
    {
        const double f0 = 1681.974450955533, g = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan (M_PI * f0 / kRate), vh = std::pow (10.0, g / 20.0), vb = std::pow (vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        return Biquad { (vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                        2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0 };
    };
    auto highPass = []
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan (M_PI * f0 / kRate), a0 = 1.0 + k / q + k * k;
        return Biquad { 1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0 };
    };

    std::vector<double> power ((size_t) (to - from), 0.0);
    for (int c = 0; c < channels (job); ++c)
    {
        Biquad s1 = shelf(), s2 = highPass();
        for (int i = from; i < to; ++i)
        {
            const double y = s2.step (s1.step (channel (job, c)[(size_t) i]));
            power[(size_t) (i - from)] += y * y;
        }
    }

    // 400 ms blocks, 75 % overlap, absolute gate -70 LUFS, relative gate -10 LU
    const int block = kRate * 4 / 10, hop = block / 4;
    std::vector<double> blocks;
    for (int s = 0; s + block <= (int) power.size(); s += hop)
    {
        double sum = 0.0;
        for (int i = s; i < s + block; ++i)
            sum += power[(size_t) i];
        blocks.push_back (sum / block);
    }
    if (blocks.empty())
    {
        double sum = 0.0;
        for (double p : power)
            sum += p;
        blocks.push_back (sum / std::max<size_t> (1, power.size()));
    }
    auto lufs = [] (double ms) { return -0.691 + 10.0 * std::log10 (ms + 1e-30); };
    double sum = 0.0;
    int count = 0;
    for (double b : blocks)
        if (lufs (b) > -70.0)
        {
            sum += b;
            ++count;
        }
    if (count == 0)
        return -70.0;
    const double gate = lufs (sum / count) - 10.0;
    sum = 0.0;
    count = 0;
    for (double b : blocks)
        if (lufs (b) > gate)
        {
            sum += b;
            ++count;
        }
    return lufs (sum / count);
}

//==============================================================================
// Encoding

// One Vorbis packet as the encoder gave it, with the frame count its block ends at.
struct Packet
{
    std::vector<unsigned char> bytes;
    ogg_int64_t granule = 0, number = 0;
    bool last = false;
    long blockSize = 0;
};

Packet keep (const ogg_packet& op, long blockSize)
{
    return { std::vector<unsigned char> (op.packet, op.packet + op.bytes), op.granulepos, op.packetno, op.e_o_s != 0, blockSize };
}

bool encodePackets (const Job& job, Setting setting, std::vector<Packet>& headers, std::vector<Packet>& audio)
{
    vorbis_info info;
    vorbis_info_init (&info);
    const int ch = channels (job);
    if (samplegen_encode_setup (&info, ch, kRate, setting.quality, setting.maskDropDb) != 0)
    {
        vorbis_info_clear (&info);
        return false;
    }
    vorbis_comment comment;
    vorbis_comment_init (&comment);
    vorbis_dsp_state dsp;
    vorbis_analysis_init (&dsp, &info);
    if (setting.maskDropDb != 0.0f)
        samplegen_plain_spectrum (&dsp);
    vorbis_block block;
    vorbis_block_init (&dsp, &block);

    ogg_packet id, tags, books;
    vorbis_analysis_headerout (&dsp, &comment, &id, &tags, &books);
    headers = { keep (id, 0), keep (tags, 0), keep (books, 0) };
    audio.clear();

    auto drain = [&]
    {
        while (vorbis_analysis_blockout (&dsp, &block) == 1)
        {
            vorbis_analysis (&block, nullptr);
            vorbis_bitrate_addblock (&block);
            ogg_packet op;
            while (vorbis_bitrate_flushpacket (&dsp, &op) == 1)
                audio.push_back (keep (op, vorbis_packet_blocksize (&info, &op)));
        }
    };
    const int frames = (int) job.left.size();
    constexpr int chunk = 4096;
    for (int pos = 0; pos < frames; pos += chunk)
    {
        const int n = std::min (chunk, frames - pos);
        float** buffer = vorbis_analysis_buffer (&dsp, n);
        for (int c = 0; c < ch; ++c)
            std::memcpy (buffer[c], channel (job, c).data() + pos, sizeof (float) * (size_t) n);
        vorbis_analysis_wrote (&dsp, n);
        drain();
    }
    vorbis_analysis_wrote (&dsp, 0);
    drain();

    vorbis_block_clear (&block);
    vorbis_dsp_clear (&dsp);
    vorbis_comment_clear (&comment);
    vorbis_info_clear (&info);
    return ! audio.empty() && audio.back().last;
}

bool writeOgg (const std::string& path, const std::vector<Packet>& headers, const std::vector<Packet>& audio)
{
    FILE* f = std::fopen (path.c_str(), "wb");
    if (f == nullptr)
        return false;
    ogg_stream_state stream;
    ogg_stream_init (&stream, kSerial);
    ogg_page page;
    auto put = [&] (const Packet& p, bool first)
    {
        ogg_packet op {};
        op.packet = const_cast<unsigned char*> (p.bytes.data());
        op.bytes = (long) p.bytes.size();
        op.b_o_s = first ? 1 : 0;
        op.e_o_s = p.last ? 1 : 0;
        op.granulepos = p.granule;
        op.packetno = p.number;
        ogg_stream_packetin (&stream, &op);
    };
    auto write = [&]
    {
        std::fwrite (page.header, 1, (size_t) page.header_len, f);
        std::fwrite (page.body, 1, (size_t) page.body_len, f);
    };
    // the headers on pages of their own, as players expect
    for (size_t i = 0; i < headers.size(); ++i)
        put (headers[i], i == 0);
    while (ogg_stream_flush (&stream, &page) != 0)
        write();
    for (const auto& p : audio)
    {
        put (p, false);
        while (ogg_stream_pageout (&stream, &page) != 0)
            write();
    }
    while (ogg_stream_flush (&stream, &page) != 0)
        write();
    ogg_stream_clear (&stream);
    return std::fclose (f) == 0;
}

// Makes the decoded frames around the loop end the very frames around the loop start:
// the packets whose blocks cover the last kSpliceBefore frames before the loop end and
// the first kSpliceAfter frames after it are replaced by the packets one loop length
// earlier. A decoded frame depends only on the two packets whose blocks overlap it, so
// those frames then decode bit for bit alike, and the wrap carries no encoder noise. The
// audio there is already the same before encoding, so the join where the copies begin
// is as smooth as any other block boundary. Needs long blocks on both sides and a loop
// length of whole blocks; when they do not line up, sets the job's loopPhase to the
// loop length modulo the long-block step that would make them line up.
bool spliceLoop (Job& job, std::vector<Packet>& audio)
{
    const int length = job.loopEnd - job.loopStart;
    auto isLong = [&] (size_t i) { return i < audio.size() && audio[i].blockSize == kLongBlock; };
    // packet i decodes the frames [granule(i - 1), granule(i))
    size_t first = 0, end = 0;
    for (size_t i = 1; i < audio.size(); ++i)
    {
        if (audio[i].granule <= job.loopEnd - kSpliceBefore)
            first = i;
        if (end == 0 && audio[i].granule >= job.loopEnd + kSpliceAfter)
            end = i + 1;
    }
    if (first == 0 || end == 0)
        return false;
    size_t source = 0;
    while (source < first && audio[source].granule < audio[first].granule - length)
        ++source;
    if (source == 0 || audio[source].granule != audio[first].granule - length)
    {
        const long long step = audio[first].granule - audio[source].granule;
        job.loopPhase = (int) (((step % kBlockStep) + kBlockStep) % kBlockStep);
        return false;
    }
    for (size_t k = 0; first + k < end; ++k)
        if (audio[source + k].granule != audio[first + k].granule - length)
            return false;
    for (size_t i = source - 1; i <= source + (end - first); ++i)
        if (! isLong (i))
            return false;
    for (size_t i = first - 1; i <= end; ++i)
        if (! isLong (i))
            return false;
    for (size_t k = 0; first + k < end; ++k)
        audio[first + k].bytes = audio[source + k].bytes;
    return true;
}

bool decodeOgg (const std::string& path, std::vector<std::vector<float>>& out)
{
    OggVorbis_File vf;
    if (ov_fopen (path.c_str(), &vf) != 0)
        return false;
    const int ch = ov_info (&vf, -1)->channels;
    out.assign ((size_t) ch, {});
    for (;;)
    {
        float** pcm = nullptr;
        int section = 0;
        const long n = ov_read_float (&vf, &pcm, 4096, &section);
        if (n <= 0)
            break;
        for (int c = 0; c < ch; ++c)
            out[(size_t) c].insert (out[(size_t) c].end(), pcm[c], pcm[c] + n);
    }
    ov_clear (&vf);
    return true;
}

//==============================================================================
// Figures after decoding

double dB (double ratio)
{
    return 10.0 * std::log10 (ratio + 1e-30);
}

// The loudest stretch between two neighbouring harmonics, in dB below the strongest
// harmonic: the mean power over the middle half of each gap up to 20 kHz, in one
// Hann-windowed span from 50 ms on. The encoder's noise shows here first.
double floorBetweenHarmonics (const std::vector<float>& x, int note, double cents)
{
    constexpr int start = 2205;
    int size = 65536;
    while (size > 4096 && start + size > (int) x.size())
        size /= 2;
    std::vector<std::complex<double>> a ((size_t) size);
    for (int i = 0; i < size; ++i)
    {
        const int f = start + i;
        const double v = f < (int) x.size() ? x[(size_t) f] : 0.0;
        a[(size_t) i] = v * (0.5 - 0.5 * std::cos (2.0 * M_PI * i / size));
    }
    fft (a);
    std::vector<double> power ((size_t) size / 2);
    double top = 0.0;
    for (int i = 0; i < size / 2; ++i)
    {
        power[(size_t) i] = std::norm (a[(size_t) i]);
        top = std::max (top, power[(size_t) i]);
    }
    const double f0 = 440.0 * std::pow (2.0, (note - 69) / 12.0 + cents / 1200.0);
    const double binHz = (double) kRate / size;
    double worst = 0.0;
    for (int h = 1; (h + 1) * f0 < 20000.0; ++h)
    {
        const int lo = (int) std::ceil ((h + 0.25) * f0 / binHz), hi = (int) std::floor ((h + 0.75) * f0 / binHz);
        double sum = 0.0;
        for (int b = lo; b <= hi; ++b)
            sum += power[(size_t) b];
        if (hi >= lo)
            worst = std::max (worst, sum / (hi - lo + 1));
    }
    return dB (worst / top);
}

// Coefficients of a linear predictor of the given order (autocorrelation method, Hann window).
std::vector<double> predictor (const std::vector<double>& x, int order)
{
    const int n = (int) x.size();
    std::vector<double> w ((size_t) n);
    for (int i = 0; i < n; ++i)
        w[(size_t) i] = x[(size_t) i] * (0.5 - 0.5 * std::cos (2.0 * M_PI * (i + 0.5) / n));
    std::vector<double> r ((size_t) order + 1, 0.0);
    for (int lag = 0; lag <= order; ++lag)
        for (int i = lag; i < n; ++i)
            r[(size_t) lag] += w[(size_t) i] * w[(size_t) (i - lag)];
    r[0] = r[0] * (1.0 + 1e-9) + 1e-30;
    std::vector<double> a ((size_t) order + 1, 0.0), previous;
    a[0] = 1.0;
    double error = r[0];
    for (int m = 1; m <= order; ++m)
    {
        double acc = r[(size_t) m];
        for (int k = 1; k < m; ++k)
            acc += a[(size_t) k] * r[(size_t) (m - k)];
        const double reflection = -acc / error;
        previous = a;
        for (int k = 1; k < m; ++k)
            a[(size_t) k] = previous[(size_t) k] + reflection * previous[(size_t) (m - k)];
        a[(size_t) m] = reflection;
        error *= 1.0 - reflection * reflection;
    }
    return a; // prediction error e[i] = sum a[k] x[i - k], a[0] = 1
}

// What a player reads across the wrap: the frames up to the loop end, then those from
// the loop start. A click shows as a predictor error at the wrap that stands out from
// the error over the frames around it.
void measureSeam (Job& job, const std::vector<std::vector<float>>& decoded)
{
    constexpr int before = 4096, after = 4096, order = 32;
    double wrap = 0.0, elsewhere = 0.0, mismatch = 0.0;
    for (const auto& d : decoded)
    {
        std::vector<double> played ((size_t) (before + after));
        for (int i = 0; i < before; ++i)
            played[(size_t) i] = d[(size_t) (job.loopEnd - before + i)];
        for (int i = 0; i < after; ++i)
            played[(size_t) (before + i)] = d[(size_t) (job.loopStart + i)];
        const std::vector<double> a = predictor (std::vector<double> (played.begin(), played.begin() + before), order);
        for (int i = order; i < before + after; ++i)
        {
            double e = 0.0;
            for (int k = 0; k <= order; ++k)
                e += a[(size_t) k] * played[(size_t) (i - k)];
            double& worst = i >= before && i < before + order ? wrap : elsewhere;
            worst = std::max (worst, std::abs (e));
        }
        for (int k = -kSpliceBefore; k < kSpliceAfter; ++k)
            mismatch = std::max (mismatch, (double) std::abs (d[(size_t) (job.loopEnd + k)] - d[(size_t) (job.loopStart + k)]));
    }
    job.wrapDb = 20.0 * std::log10 (wrap + 1e-30);
    job.elsewhereDb = 20.0 * std::log10 (elsewhere + 1e-30);
    job.mismatchDb = 20.0 * std::log10 (mismatch + 1e-30);
    // the frames a player reads across the wrap are the very frames around the loop start
    if (mismatch > 0.0 || wrap > elsewhere)
        job.seamOk = false;
}

// After decoding, the jump from the last frame of the loop back to its first frame
// must be no larger than the steps a player reads in the 4096 frames on either side.
void checkSeam (Job& job, const std::vector<std::vector<float>>& decoded)
{
    for (const auto& d : decoded)
    {
        const float jump = std::abs (d[(size_t) job.loopEnd - 1] - d[(size_t) job.loopStart]);
        float local = 0.0f;
        for (int i = job.loopEnd - 4096; i < job.loopEnd - 1; ++i)
            local = std::max (local, std::abs (d[(size_t) i + 1] - d[(size_t) i]));
        for (int i = job.loopStart; i < job.loopStart + 4096; ++i)
            local = std::max (local, std::abs (d[(size_t) i + 1] - d[(size_t) i]));
        job.seamJump = std::max (job.seamJump, (double) jump);
        job.seamLocal = std::max (job.seamLocal, (double) local);
        if (jump > local)
            job.seamOk = false;
    }
}

// Encodes the job's audio with a setting, writes the file and decodes it again.
bool encodeFile (Job& job, Setting setting, const std::string& ogg, std::vector<std::vector<float>>& decoded)
{
    std::vector<Packet> headers, audio;
    if (! encodePackets (job, setting, headers, audio))
    {
        job.error = "the encoder failed";
        return false;
    }
    if (job.kind == Kind::looped && ! spliceLoop (job, audio))
    {
        job.error = "the encoder's blocks do not line up across the loop";
        return false;
    }
    if (! writeOgg (ogg, headers, audio))
    {
        job.error = "cannot write " + ogg;
        return false;
    }
    if (! decodeOgg (ogg, decoded) || decoded.size() != (size_t) channels (job) || decoded[0].size() != job.left.size())
    {
        job.error = "decoded file differs in layout";
        return false;
    }
    job.setting = setting;
    return true;
}

// Encodes, writes and decodes the file again, and measures what the decoding gives. A key
// tries its settings in turn until the encoder's noise between its harmonics is low
// enough, and keeps the one that came closest when none is.
bool encode (Job& job, const std::string& outDir)
{
    const std::string ogg = outDir + "/" + job.file;
    std::vector<std::vector<float>> decoded;
    if (job.kind != Kind::key)
    {
        if (! encodeFile (job, kLayerSetting, ogg, decoded))
            return false;
    }
    else
    {
        Setting closest = kKeySettings[0];
        double closestDb = std::numeric_limits<double>::max();
        for (Setting setting : kKeySettings)
        {
            if (! encodeFile (job, setting, ogg, decoded))
                return false;
            job.floorDb = floorBetweenHarmonics (decoded[0], job.note, job.tuneCents);
            if (job.floorDb < closestDb)
            {
                closest = setting;
                closestDb = job.floorDb;
            }
            if (job.floorDb <= kFloorAimDb)
                break;
        }
        if (job.floorDb > closestDb)
        {
            if (! encodeFile (job, closest, ogg, decoded))
                return false;
            job.floorDb = floorBetweenHarmonics (decoded[0], job.note, job.tuneCents);
        }
    }
    if (job.kind == Kind::key)
        job.sourceFloorDb = floorBetweenHarmonics (job.left, job.note, job.tuneCents);
    if (job.kind == Kind::looped)
    {
        checkSeam (job, decoded);
        measureSeam (job, decoded);
    }
    return true;
}

//==============================================================================
// The set

std::string threeDigits (int note)
{
    char text[8];
    std::snprintf (text, sizeof text, "%03d", note);
    return text;
}

std::vector<Job> makeJobs()
{
    std::vector<Job> jobs;
    for (int note = 28; note <= 100; ++note)
        jobs.push_back (
            { threeDigits (note) + ".ogg", Kind::key, Family::keys, -1, note, 127, { { 0, 4, 1.0f } }, 30.0, 30.0, false, true });

    const int stringVelocity[4] = { 32, 64, 96, 127 };
    for (int set = 0; set < 4; ++set)
        for (int note = 48; note <= 84; note += 2)
            jobs.push_back ({ "S" + std::to_string (set) + "_" + threeDigits (note) + ".ogg",
                              Kind::looped,
                              Family::strings,
                              set,
                              note,
                              stringVelocity[set],
                              { { 0, 48, 1.0f } },
                              6.0,
                              6.0,
                              false,
                              false });
    for (int note = 48; note <= 84; note += 2)
        jobs.push_back ({ "S4_" + threeDigits (note) + ".ogg",
                          Kind::oneShot,
                          Family::strings,
                          4,
                          note,
                          127,
                          { { 17, 48, 1.0f } },
                          2.5,
                          6.0,
                          true,
                          false });
    for (int note : { 60, 68, 74, 82 })
        jobs.push_back ({ "S5_" + threeDigits (note) + ".ogg",
                          Kind::looped,
                          Family::strings,
                          5,
                          note,
                          100,
                          { { 0, 52, 0.6f }, { 8, 50, 0.6f } },
                          6.0,
                          6.0,
                          false,
                          false });

    const int bassProgram[4][2] = { { 0, 33 }, { 0, 35 }, { 0, 38 }, { 8, 38 } };
    for (int set = 0; set < 4; ++set)
        for (int note = 24; note <= 84; note += 6)
            jobs.push_back ({ "K" + std::to_string (8 + set) + "_" + threeDigits (note) + ".ogg",
                              Kind::oneShot,
                              Family::synth,
                              8 + set,
                              note,
                              110,
                              { { bassProgram[set][0], bassProgram[set][1], 1.0f } },
                              2.0,
                              5.0,
                              false,
                              true });
    return jobs;
}

// Evens out the K-weighted loudness within a family, then scales the family so that
// its loudest-peaking note, at full velocity and the default settings, peaks at
// kNotePeak after the master gain: well under the limiter's ceiling of 0.891.
// Every file peaks at kPeak, so a note's output peak is about kPeak x gain x path.
void assignGains (std::vector<Job>& jobs)
{
    constexpr double kNotePeak = 0.5;
    constexpr double voiceScale = 0.25, master = 0.6; // player scale; master gain at the default volume
    const double levelWeight = 2.0 * 0.6 * 0.6;       // 2 level^2 at the default level 0.6
    const double swell = 0.35, air = 0.2;
    const double stringsPath = (1.0 - 0.5 * swell) + swell * 0.9 * 0.70794576 + air * 1.1 * 0.7943282;

    struct Path
    {
        Family family;
        double gain;
    };
    for (Path path :
         { Path { Family::keys, voiceScale * master }, Path { Family::strings, voiceScale * master * levelWeight * stringsPath },
           Path { Family::synth, voiceScale * master * levelWeight * 1.9952624 } })
    {
        double quietest = 1e9;
        for (const auto& j : jobs)
            if (j.family == path.family)
                quietest = std::min (quietest, j.loudness);
        const double top = kNotePeak / (kPeak * path.gain);
        for (auto& j : jobs)
            if (j.family == path.family)
                j.gain = top * std::pow (10.0, (quietest - j.loudness) / 20.0);
    }
}

std::string number (double v, const char* fmt)
{
    char text[32];
    std::snprintf (text, sizeof text, fmt, v);
    std::string s = text;
    if (s == "-0" || s == "-0.00")
        s = s.substr (1);
    return s;
}

bool writeTables (const std::vector<Job>& jobs, const std::string& path)
{
    FILE* f = std::fopen (path.c_str(), "w");
    if (f == nullptr)
        return false;
    std::fprintf (f, "// Generated by tools/samplegen from the committed recordings; do not edit by hand.\n\n");
    std::fprintf (f, "#include \"SampleTypes.h\"\n\nnamespace velto\n{\n\n");
    std::fprintf (f, "const KeyInfo kKeyInfo[kNumKeys] = {\n");
    for (const auto& j : jobs)
        if (j.kind == Kind::key)
            std::fprintf (f, "    { %d, %sf, %sf },\n", j.note, number (j.tuneCents, "%.2f").c_str(),
                          number (j.gain, "%.5f").c_str());
    std::fprintf (f, "};\n\n");

    auto rows = [&] (const char* name, const char* count, Family family)
    {
        std::fprintf (f, "const LayerInfo %s[%s] = {\n", name, count);
        std::vector<const Job*> list;
        for (const auto& j : jobs)
            if (j.family == family)
                list.push_back (&j);
        std::stable_sort (list.begin(), list.end(),
                          [] (const Job* a, const Job* b)
                          { return a->group != b->group ? a->group < b->group : a->note < b->note; });
        for (const Job* j : list)
            std::fprintf (f, "    { %d, %d, %sf, %sf, %d, %d, \"%s\" },\n", j->group, j->note,
                          number (j->tuneCents, "%.2f").c_str(), number (j->gain, "%.5f").c_str(), j->loopStart, j->loopEnd,
                          j->file.c_str());
        std::fprintf (f, "};\n\n");
    };
    rows ("kStringInfo", "kNumStringRows", Family::strings);
    rows ("kSynthInfo", "kNumSynthRows", Family::synth);
    std::fprintf (f, "} // namespace velto\n");
    return std::fclose (f) == 0;
}

// The embedded files in the order of the generated resource table: the two fonts,
// the keys, the string sets S0..S5, then the bass sets K10, K11, K8, K9.
bool writeResourceList (const std::vector<Job>& jobs, const std::string& path)
{
    FILE* f = std::fopen (path.c_str(), "w");
    if (f == nullptr)
        return false;
    std::vector<std::string> names;
    for (const auto& j : jobs)
        if (j.kind == Kind::key)
            names.push_back (j.file);
    for (const char* set : { "S0", "S1", "S2", "S3", "S4", "S5", "K10", "K11", "K8", "K9" })
        for (const auto& j : jobs)
            if (j.file.rfind (std::string (set) + "_", 0) == 0)
                names.push_back (j.file);

    std::fprintf (f, "# Generated by tools/samplegen; do not edit by hand.\n");
    std::fprintf (f, "# The files embedded in the plug-in, in resource table order. The two fonts come from\n");
    std::fprintf (f, "# Debian's fonts-jetbrains-mono and are not kept in the repository.\n\n");
    std::fprintf (f, "set(QK_FONT_DIR \"/usr/share/fonts/truetype/jetbrains-mono\" CACHE PATH\n");
    std::fprintf (f, "    \"Folder holding JetBrainsMono-Regular.ttf and JetBrainsMono-ExtraLight.ttf\")\n\n");
    std::fprintf (f, "foreach(qk_font JetBrainsMono-Regular.ttf JetBrainsMono-ExtraLight.ttf)\n");
    std::fprintf (f, "    if(NOT EXISTS \"${QK_FONT_DIR}/${qk_font}\")\n");
    std::fprintf (f, "        message(FATAL_ERROR \"${qk_font} not found in ${QK_FONT_DIR}: install the Debian package \"\n");
    std::fprintf (f, "                            \"fonts-jetbrains-mono or set QK_FONT_DIR\")\n");
    std::fprintf (f, "    endif()\n");
    std::fprintf (f, "endforeach()\n\n");
    std::fprintf (f, "set(QK_RESOURCE_FILES\n");
    std::fprintf (f, "    \"${QK_FONT_DIR}/JetBrainsMono-Regular.ttf\"\n");
    std::fprintf (f, "    \"${QK_FONT_DIR}/JetBrainsMono-ExtraLight.ttf\"\n");
    for (const auto& name : names)
        std::fprintf (f, "    \"${CMAKE_CURRENT_LIST_DIR}/samples/%s\"\n", name.c_str());
    std::fprintf (f, ")\n");
    return std::fclose (f) == 0 && names.size() == 216;
}

std::string figures (const Job& job)
{
    char text[160] = "";
    if (job.kind == Kind::key)
        std::snprintf (text, sizeof text, "  q %.1f, masks -%4.1f dB, between harmonics %6.1f dB (lossless %6.1f dB)",
                       10.0 * job.setting.quality, job.setting.maskDropDb, job.floorDb, job.sourceFloorDb);
    else if (job.kind == Kind::looped)
        std::snprintf (text, sizeof text, "  loop %d, wrap %6.1f dBFS, around %6.1f dBFS, mismatch %6.1f dBFS%s", job.loopEnd,
                       job.wrapDb, job.elsewhereDb, job.mismatchDb, job.seamOk ? "" : " SEAM JUMP");
    return text;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: samplegen <soundfont.sf2> <repo root> [threads]\n");
        return 2;
    }
    const std::string soundFont = argv[1];
    const std::string root = argv[2];
    const int threads = argc > 3 ? std::max (1, std::atoi (argv[3])) : (int) std::max (1u, std::thread::hardware_concurrency());
    const std::string outDir = root + "/resources/samples";

    fluid_set_log_function (FLUID_WARN, quietLog, nullptr);
    fluid_set_log_function (FLUID_INFO, quietLog, nullptr);
    fluid_set_log_function (FLUID_DBG, quietLog, nullptr);

    // The first synth of a process fills fluidsynth's global tables; doing that here,
    // before the workers start, keeps their renders from racing it.
    {
        fluid_settings_t* settings = new_fluid_settings();
        delete_fluid_synth (new_fluid_synth (settings));
        delete_fluid_settings (settings);
    }

    std::vector<Job> jobs = makeJobs();
    // longest jobs first keeps the workers busy to the end
    std::vector<size_t> order (jobs.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort (order.begin(), order.end(),
                      [&] (size_t a, size_t b) { return (jobs[a].kind == Kind::looped) > (jobs[b].kind == Kind::looped); });

    std::atomic<size_t> next { 0 };
    std::atomic<bool> failed { false };
    auto worker = [&]
    {
        for (;;)
        {
            const size_t k = next++;
            if (k >= order.size())
                return;
            Job& job = jobs[order[k]];
            bool ok = render (soundFont, job);
            const std::vector<float> renderedLeft = job.left, renderedRight = job.right;
            // A loop whose blocks do not line up is baked again with a loop length that
            // makes up for the short blocks the encoder chose inside the loop.
            for (int attempt = 0; ok && attempt < 3; ++attempt)
            {
                job.left = renderedLeft;
                job.right = renderedRight;
                if (job.kind == Kind::looped)
                    bakeLoop (job);
                else
                    trim (job);
                normalise (job);
                job.tuneCents = measureCents (job);
                job.loudness = job.kind == Kind::looped ? measureLoudness (job, 0, job.loopEnd)
                                                        : measureLoudness (job, 0, (int) job.left.size());
                const int phase = job.loopPhase;
                ok = encode (job, outDir);
                if (ok || job.loopPhase == phase)
                    break;
                ok = true;
            }
            if (! ok)
            {
                failed = true;
                say ("%-12s FAILED: %s\n", job.file.c_str(), job.error.c_str());
                continue;
            }
            say ("%-12s %2d ch %7d frames  %+7.2f ct  %6.1f LUFS%s\n", job.file.c_str(), channels (job), (int) job.left.size(),
                 job.tuneCents, job.loudness, figures (job).c_str());
            // the audio is no longer needed once encoded
            job.left = {};
            job.right = {};
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back (worker);
    for (auto& t : pool)
        t.join();

    const Job* worstKey = nullptr;
    const Job* worstWrap = nullptr;
    for (const auto& j : jobs)
    {
        if (j.kind == Kind::key && (worstKey == nullptr || j.floorDb > worstKey->floorDb))
            worstKey = &j;
        if (j.kind == Kind::looped &&
            (worstWrap == nullptr || j.wrapDb - j.elsewhereDb > worstWrap->wrapDb - worstWrap->elsewhereDb))
            worstWrap = &j;
    }
    if (worstKey != nullptr)
        std::printf ("loudest gap between harmonics: %s %.1f dB\n", worstKey->file.c_str(), worstKey->floorDb);
    if (worstWrap != nullptr)
        std::printf ("worst wrap: %s %.1f dBFS against %.1f dBFS around it\n", worstWrap->file.c_str(), worstWrap->wrapDb,
                     worstWrap->elsewhereDb);

    int badSeams = 0;
    for (const auto& j : jobs)
        if (j.kind == Kind::looped && ! j.seamOk)
        {
            ++badSeams;
            std::printf ("seam of %s: jump %.5f, local steps up to %.5f; predictor error %.1f dBFS at the wrap, "
                         "%.1f dBFS around it; frames around the loop end differ by %.1f dBFS\n",
                         j.file.c_str(), j.seamJump, j.seamLocal, j.wrapDb, j.elsewhereDb, j.mismatchDb);
        }
    int noisyKeys = 0;
    for (const auto& j : jobs)
        if (j.kind == Kind::key && j.floorDb > kFloorAimDb)
        {
            ++noisyKeys;
            std::printf ("%s: %.1f dB between harmonics, above %.0f dB with every setting\n", j.file.c_str(), j.floorDb,
                         kFloorAimDb);
        }
    if (failed || badSeams > 0 || noisyKeys > 0)
        return 1;

    assignGains (jobs);
    if (! writeTables (jobs, root + "/engine/SampleTables.cpp") ||
        ! writeResourceList (jobs, root + "/resources/resources.cmake"))
        return 1;
    std::printf ("wrote %zu files, engine/SampleTables.cpp and resources/resources.cmake\n", jobs.size());
    return 0;
}
