// Renders the instrument's sample set from a General MIDI sound font, bakes the
// loops, measures tuning and loudness, encodes Ogg Vorbis and writes the engine's
// sample tables. Run through generate.sh; see README.md.
//
// Usage: samplegen <soundfont.sf2> <repo root> [threads]

#include <fluidsynth.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr int kCrossfade = 6144;      // frames baked before the loop end
constexpr int kTailFlat = 2048;        // frames after the loop end kept at full level
constexpr int kTailFade = 6144;        // then faded out
constexpr int kMatchHalf = 1024;       // half width of the neighbourhood compared in the loop search
constexpr float kPeak = 0.8912509f;    // -1 dBFS
constexpr int kQuality = 4;
constexpr int kSerial = 159;

enum class Kind { key, looped, oneShot };
enum class Family { keys, strings, synth };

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
    int group;      // sample group of a layer row, -1 for keys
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
    std::string error;
};

std::mutex logMutex;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...)
{
    std::lock_guard<std::mutex> lock(logMutex);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stdout, fmt, args);
    va_end(args);
    std::fflush(stdout);
}

void quietLog(int, const char*, void*) {}

//==============================================================================
// Rendering. A fresh synth per note keeps every render bit-identical between runs.

bool render(const std::string& soundFont, Job& job)
{
    const int total = (int) std::lround(job.renderSeconds * kRate);
    const int holdFrames = (int) std::lround(job.holdSeconds * kRate);
    job.left.assign((size_t) total, 0.0f);
    job.right.assign((size_t) total, 0.0f);

    std::vector<float> l((size_t) total), r((size_t) total);

    for (const auto& voice : job.voices)
    {
        fluid_settings_t* settings = new_fluid_settings();
        fluid_settings_setnum(settings, "synth.sample-rate", kRate);
        fluid_settings_setint(settings, "synth.reverb.active", 0);
        fluid_settings_setint(settings, "synth.chorus.active", 0);
        fluid_settings_setint(settings, "synth.dynamic-sample-loading", 1);
        fluid_settings_setint(settings, "synth.cpu-cores", 1);
        fluid_settings_setnum(settings, "synth.gain", 0.2);
        fluid_synth_t* synth = new_fluid_synth(settings);
        const int id = fluid_synth_sfload(synth, soundFont.c_str(), 0);
        bool ok = id != FLUID_FAILED
               && fluid_synth_program_select(synth, 0, id, (unsigned) voice.bank, (unsigned) voice.program) == FLUID_OK;
        if (ok)
        {
            fluid_synth_set_interp_method(synth, -1, FLUID_INTERP_HIGHEST);
            if (job.swellRamp)
                fluid_synth_cc(synth, 0, 2, 0);
            fluid_synth_noteon(synth, 0, job.note, job.velocity);

            constexpr int block = 64;
            for (int pos = 0; pos < total; pos += block)
            {
                const int n = std::min(block, total - pos);
                if (job.swellRamp)
                {
                    // Breath controller: up over 0.9 s, then down until the note-off.
                    const double t = pos / (double) kRate;
                    double v = t < 0.9 ? t / 0.9 : 1.0 - 0.75 * std::min(1.0, (t - 0.9) / (job.holdSeconds - 0.9));
                    fluid_synth_cc(synth, 0, 2, (int) std::lround(std::clamp(v, 0.0, 1.0) * 127.0));
                }
                if (pos <= holdFrames && holdFrames < pos + n)
                {
                    // note-off lands on a block boundary
                    fluid_synth_noteoff(synth, 0, job.note);
                }
                fluid_synth_write_float(synth, n, l.data(), pos, 1, r.data(), pos, 1);
            }
            for (int i = 0; i < total; ++i)
            {
                job.left[(size_t) i] += voice.weight * l[(size_t) i];
                job.right[(size_t) i] += voice.weight * r[(size_t) i];
            }
        }
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
        if (! ok)
        {
            job.error = "cannot select " + std::to_string(voice.bank) + ":" + std::to_string(voice.program);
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

int channels(const Job& job) { return job.right.empty() ? 1 : 2; }
const std::vector<float>& channel(const Job& job, int c) { return c == 0 ? job.left : job.right; }
std::vector<float>& channel(Job& job, int c) { return c == 0 ? job.left : job.right; }

// The loop end whose neighbourhood looks most like the neighbourhood of the loop start.
int findLoopEnd(const Job& job)
{
    double refEnergy = 0.0;
    for (int c = 0; c < channels(job); ++c)
        for (int k = -kMatchHalf; k < kMatchHalf; ++k)
            refEnergy += (double) channel(job, c)[(size_t) (kLoopStart + k)] * channel(job, c)[(size_t) (kLoopStart + k)];

    int best = kLoopEndMin;
    double bestScore = -2.0;
    for (int end = kLoopEndMin; end <= kLoopEndMax; ++end)
    {
        double dot = 0.0, energy = 0.0;
        for (int c = 0; c < channels(job); ++c)
        {
            const float* a = channel(job, c).data() + kLoopStart - kMatchHalf;
            const float* b = channel(job, c).data() + end - kMatchHalf;
            for (int k = 0; k < 2 * kMatchHalf; ++k)
            {
                dot += (double) a[k] * b[k];
                energy += (double) b[k] * b[k];
            }
        }
        const double score = dot / std::sqrt(refEnergy * energy + 1e-30);
        if (score > bestScore)
        {
            bestScore = score;
            best = end;
        }
    }
    return best;
}

// Equal-power crossfade into the frames before the loop end, then the audio that
// follows the loop start, fading out, so that the loop jump and a play-through are seamless.
void bakeLoop(Job& job)
{
    const int end = findLoopEnd(job);
    const int length = end - kLoopStart;
    const int frames = end + kTailFlat + kTailFade;

    for (int c = 0; c < channels(job); ++c)
    {
        const std::vector<float> src = channel(job, c);
        std::vector<float>& dst = channel(job, c);
        dst.assign(src.begin(), src.begin() + end);
        dst.resize((size_t) frames);
        for (int k = 0; k < kCrossfade; ++k)
        {
            const int f = end - kCrossfade + k;
            const double t = (k + 1) / (double) kCrossfade * M_PI * 0.5;
            dst[(size_t) f] = (float) (std::cos(t) * src[(size_t) f] + std::sin(t) * src[(size_t) (f - length)]);
        }
        for (int k = 0; k < kTailFlat + kTailFade; ++k)
        {
            double fade = 1.0;
            if (k >= kTailFlat)
                fade = 0.5 * (1.0 + std::cos(M_PI * (k - kTailFlat + 1) / (double) kTailFade));
            dst[(size_t) (end + k)] = (float) (fade * src[(size_t) (kLoopStart + k)]);
        }
    }
    job.loopStart = kLoopStart;
    job.loopEnd = end;
}

//==============================================================================
// One-shots end where they have fallen 60 dB below their peak.

void trim(Job& job)
{
    const int n = (int) job.left.size();
    constexpr int block = 512;
    float peak = 0.0f;
    for (int c = 0; c < channels(job); ++c)
        for (float x : channel(job, c))
            peak = std::max(peak, std::abs(x));
    const float floor = peak * 0.001f;

    int last = 0;
    for (int start = 0; start < n; start += block)
    {
        float blockPeak = 0.0f;
        for (int c = 0; c < channels(job); ++c)
            for (int i = start; i < std::min(n, start + block); ++i)
                blockPeak = std::max(blockPeak, std::abs(channel(job, c)[(size_t) i]));
        if (blockPeak >= floor)
            last = std::min(n, start + block);
    }
    constexpr int fade = 2205; // 50 ms
    const int frames = std::min(n, last + fade);
    for (int c = 0; c < channels(job); ++c)
    {
        auto& data = channel(job, c);
        data.resize((size_t) frames);
        for (int k = 0; k < fade && frames - fade + k >= 0; ++k)
            data[(size_t) (frames - fade + k)] *= (float) (0.5 * (1.0 + std::cos(M_PI * (k + 1) / fade)));
    }
}

void normalise(Job& job)
{
    float peak = 0.0f;
    for (int c = 0; c < channels(job); ++c)
        for (float x : channel(job, c))
            peak = std::max(peak, std::abs(x));
    if (peak <= 0.0f)
        return;
    const float scale = kPeak / peak;
    for (int c = 0; c < channels(job); ++c)
        for (float& x : channel(job, c))
            x *= scale;
}

//==============================================================================
// Measurement

void fft(std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const double ang = -2.0 * M_PI / (double) len;
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (size_t i = 0; i < n; i += len)
        {
            std::complex<double> w(1.0);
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
bool centsInWindow(const Job& job, int start, int size, double& cents, double& weight)
{
    std::vector<std::complex<double>> a((size_t) size);
    const int n = (int) job.left.size();
    for (int i = 0; i < size; ++i)
    {
        const int f = start + i;
        double x = 0.0;
        if (f < n)
            x = channels(job) == 2 ? 0.5 * (job.left[(size_t) f] + job.right[(size_t) f]) : job.left[(size_t) f];
        a[(size_t) i] = x * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / size));
    }
    fft(a);
    std::vector<double> mag((size_t) size / 2);
    double top = 0.0;
    for (int i = 0; i < size / 2; ++i)
    {
        mag[(size_t) i] = std::abs(a[(size_t) i]) + 1e-20;
        top = std::max(top, mag[(size_t) i]);
    }

    const double f0 = 440.0 * std::pow(2.0, (job.note - 69) / 12.0);
    const double binHz = (double) kRate / size;
    double sum = 0.0, wsum = 0.0;
    for (int h = 1; h <= 12 && h * f0 < 6000.0; ++h)
    {
        const double expect = h * f0;
        const int lo = std::max(2, (int) std::floor(expect * std::pow(2.0, -40.0 / 1200.0) / binHz));
        const int hi = std::min(size / 2 - 2, (int) std::ceil(expect * std::pow(2.0, 40.0 / 1200.0) / binHz));
        int peak = -1;
        for (int b = lo; b <= hi; ++b)
            if (peak < 0 || mag[(size_t) b] > mag[(size_t) peak])
                peak = b;
        if (peak <= lo || peak >= hi)
            continue; // no local maximum inside the search span
        if (mag[(size_t) peak] < top * 0.01)
            continue;
        // Gaussian interpolation: exact for a Gaussian peak, close for Hann
        const double y0 = std::log(mag[(size_t) peak - 1]), y1 = std::log(mag[(size_t) peak]), y2 = std::log(mag[(size_t) peak + 1]);
        const double delta = 0.5 * (y0 - y2) / (y0 - 2.0 * y1 + y2);
        const double freq = (peak + delta) * binHz;
        const double c = 1200.0 * std::log2(freq / expect);
        sum += c * mag[(size_t) peak];
        wsum += mag[(size_t) peak];
    }
    if (wsum <= 0.0)
        return false;
    cents = sum / wsum;
    weight = wsum;
    return true;
}

double measureCents(const Job& job)
{
    const int n = (int) job.left.size();
    std::vector<int> starts;
    int size = 65536;
    if (job.kind == Kind::looped)
    {
        size = 32768;
        for (int s = job.loopStart; s + size <= job.loopEnd; s += size / 2)
            starts.push_back(s);
    }
    else
    {
        // past the strike, while the note is strongest
        starts.push_back(std::min(2205, std::max(0, n - size)));
        if (n < size / 2)
            size = 32768;
    }
    double sum = 0.0;
    int count = 0;
    for (int s : starts)
    {
        double c = 0.0, w = 0.0;
        if (centsInWindow(job, s, size, c, w))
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
    double step(double x)
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// K-weighted, gated loudness in LUFS over the frames [from, to).
double measureLoudness(const Job& job, int from, int to)
{
    auto shelf = [] {
        const double f0 = 1681.974450955533, g = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan(M_PI * f0 / kRate), vh = std::pow(10.0, g / 20.0), vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        return Biquad { (vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                        2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0 };
    };
    auto highPass = [] {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan(M_PI * f0 / kRate), a0 = 1.0 + k / q + k * k;
        return Biquad { 1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0 };
    };

    std::vector<double> power((size_t) (to - from), 0.0);
    for (int c = 0; c < channels(job); ++c)
    {
        Biquad s1 = shelf(), s2 = highPass();
        for (int i = from; i < to; ++i)
        {
            const double y = s2.step(s1.step(channel(job, c)[(size_t) i]));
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
        blocks.push_back(sum / block);
    }
    if (blocks.empty())
    {
        double sum = 0.0;
        for (double p : power)
            sum += p;
        blocks.push_back(sum / std::max<size_t>(1, power.size()));
    }
    auto lufs = [](double ms) { return -0.691 + 10.0 * std::log10(ms + 1e-30); };
    double sum = 0.0;
    int count = 0;
    for (double b : blocks)
        if (lufs(b) > -70.0)
        {
            sum += b;
            ++count;
        }
    if (count == 0)
        return -70.0;
    const double gate = lufs(sum / count) - 10.0;
    sum = 0.0;
    count = 0;
    for (double b : blocks)
        if (lufs(b) > gate)
        {
            sum += b;
            ++count;
        }
    return lufs(sum / count);
}

//==============================================================================
// Encoding

void put32(FILE* f, uint32_t v) { std::fwrite(&v, 4, 1, f); }
void put16(FILE* f, uint16_t v) { std::fwrite(&v, 2, 1, f); }

bool writeFloatWav(const std::string& path, const Job& job)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const uint32_t ch = (uint32_t) channels(job), frames = (uint32_t) job.left.size();
    const uint32_t bytes = frames * ch * 4;
    std::fwrite("RIFF", 1, 4, f);
    put32(f, 36 + bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put32(f, 16);
    put16(f, 3); // IEEE float
    put16(f, (uint16_t) ch);
    put32(f, kRate);
    put32(f, kRate * ch * 4);
    put16(f, (uint16_t) (ch * 4));
    put16(f, 32);
    std::fwrite("data", 1, 4, f);
    put32(f, bytes);
    std::vector<float> frame(ch);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < ch; ++c)
            std::fwrite(&channel(job, (int) c)[i], 4, 1, f);
    return std::fclose(f) == 0;
}

bool decodeOgg(const std::string& path, std::vector<std::vector<float>>& out)
{
    OggVorbis_File vf;
    if (ov_fopen(path.c_str(), &vf) != 0)
        return false;
    const int ch = ov_info(&vf, -1)->channels;
    out.assign((size_t) ch, {});
    for (;;)
    {
        float** pcm = nullptr;
        int section = 0;
        const long n = ov_read_float(&vf, &pcm, 4096, &section);
        if (n <= 0)
            break;
        for (int c = 0; c < ch; ++c)
            out[(size_t) c].insert(out[(size_t) c].end(), pcm[c], pcm[c] + n);
    }
    ov_clear(&vf);
    return true;
}

// After decoding, the jump from the last frame of the loop back to its first frame
// must be no larger than the file's own frame-to-frame steps around the loop end.
void checkSeam(Job& job, const std::vector<std::vector<float>>& decoded)
{
    job.seamOk = true;
    for (const auto& d : decoded)
    {
        const float jump = std::abs(d[(size_t) job.loopEnd - 1] - d[(size_t) job.loopStart]);
        float local = 0.0f;
        for (int i = job.loopEnd - 4096; i < job.loopEnd - 1; ++i)
            local = std::max(local, std::abs(d[(size_t) i + 1] - d[(size_t) i]));
        job.seamJump = std::max(job.seamJump, (double) jump);
        job.seamLocal = std::max(job.seamLocal, (double) local);
        if (jump > local)
            job.seamOk = false;
    }
}

bool encode(Job& job, const std::string& outDir, const std::string& tmpDir)
{
    const std::string wav = tmpDir + "/" + job.file + ".wav";
    const std::string ogg = outDir + "/" + job.file;
    if (! writeFloatWav(wav, job))
    {
        job.error = "cannot write " + wav;
        return false;
    }
    const std::string cmd = "oggenc -Q -q " + std::to_string(kQuality) + " --serial " + std::to_string(kSerial)
                          + " -o '" + ogg + "' '" + wav + "'";
    if (std::system(cmd.c_str()) != 0)
    {
        job.error = "oggenc failed";
        return false;
    }
    std::remove(wav.c_str());

    std::vector<std::vector<float>> decoded;
    if (! decodeOgg(ogg, decoded) || decoded.size() != (size_t) channels(job) || decoded[0].size() != job.left.size())
    {
        job.error = "decoded file differs in layout";
        return false;
    }
    if (job.kind == Kind::looped)
        checkSeam(job, decoded);
    return true;
}

//==============================================================================
// The set

std::string threeDigits(int note)
{
    char text[8];
    std::snprintf(text, sizeof text, "%03d", note);
    return text;
}

std::vector<Job> makeJobs()
{
    std::vector<Job> jobs;
    for (int note = 28; note <= 100; ++note)
        jobs.push_back({ threeDigits(note) + ".ogg", Kind::key, Family::keys, -1, note, 127, { { 0, 4, 1.0f } },
                         30.0, 30.0, false, true });

    const int stringVelocity[4] = { 32, 64, 96, 127 };
    for (int set = 0; set < 4; ++set)
        for (int note = 48; note <= 84; note += 2)
            jobs.push_back({ "S" + std::to_string(set) + "_" + threeDigits(note) + ".ogg", Kind::looped, Family::strings,
                             set, note, stringVelocity[set], { { 0, 48, 1.0f } }, 6.0, 6.0, false, false });
    for (int note = 48; note <= 84; note += 2)
        jobs.push_back({ "S4_" + threeDigits(note) + ".ogg", Kind::oneShot, Family::strings, 4, note, 127,
                         { { 17, 48, 1.0f } }, 2.5, 6.0, true, false });
    for (int note : { 60, 68, 74, 82 })
        jobs.push_back({ "S5_" + threeDigits(note) + ".ogg", Kind::looped, Family::strings, 5, note, 100,
                         { { 0, 52, 0.6f }, { 8, 50, 0.6f } }, 6.0, 6.0, false, false });

    const int bassProgram[4][2] = { { 0, 33 }, { 0, 35 }, { 0, 38 }, { 8, 38 } };
    for (int set = 0; set < 4; ++set)
        for (int note = 24; note <= 84; note += 6)
            jobs.push_back({ "K" + std::to_string(8 + set) + "_" + threeDigits(note) + ".ogg", Kind::oneShot, Family::synth,
                             8 + set, note, 110, { { bassProgram[set][0], bassProgram[set][1], 1.0f } }, 2.0, 5.0, false,
                             true });
    return jobs;
}

// Evens out the K-weighted loudness within a family, then scales the family so that
// its loudest-peaking note, at full velocity and the default settings, peaks at
// kNotePeak after the master gain: well under the limiter's ceiling of 0.891.
// Every file peaks at kPeak, so a note's output peak is about kPeak x gain x path.
void assignGains(std::vector<Job>& jobs)
{
    constexpr double kNotePeak = 0.5;
    constexpr double voiceScale = 0.25, master = 0.6; // player scale; master gain at the default volume
    const double levelWeight = 2.0 * 0.6 * 0.6;       // 2 level^2 at the default level 0.6
    const double swell = 0.35, air = 0.2;
    const double stringsPath = (1.0 - 0.5 * swell) + swell * 0.9 * 0.70794576 + air * 1.1 * 0.7943282;

    struct Path { Family family; double gain; };
    for (Path path : { Path { Family::keys, voiceScale * master },
                       Path { Family::strings, voiceScale * master * levelWeight * stringsPath },
                       Path { Family::synth, voiceScale * master * levelWeight * 1.9952624 } })
    {
        double quietest = 1e9;
        for (const auto& j : jobs)
            if (j.family == path.family)
                quietest = std::min(quietest, j.loudness);
        const double top = kNotePeak / (kPeak * path.gain);
        for (auto& j : jobs)
            if (j.family == path.family)
                j.gain = top * std::pow(10.0, (quietest - j.loudness) / 20.0);
    }
}

std::string number(double v, const char* fmt)
{
    char text[32];
    std::snprintf(text, sizeof text, fmt, v);
    std::string s = text;
    if (s == "-0" || s == "-0.00")
        s = s.substr(1);
    return s;
}

bool writeTables(const std::vector<Job>& jobs, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    std::fprintf(f, "// Generated by tools/samplegen from the committed recordings; do not edit by hand.\n\n");
    std::fprintf(f, "#include \"SampleTypes.h\"\n\nnamespace velto\n{\n\n");
    std::fprintf(f, "const KeyInfo kKeyInfo[kNumKeys] = {\n");
    for (const auto& j : jobs)
        if (j.kind == Kind::key)
            std::fprintf(f, "    { %d, %sf, %sf },\n", j.note, number(j.tuneCents, "%.2f").c_str(),
                         number(j.gain, "%.5f").c_str());
    std::fprintf(f, "};\n\n");

    auto rows = [&](const char* name, const char* count, Family family) {
        std::fprintf(f, "const LayerInfo %s[%s] = {\n", name, count);
        std::vector<const Job*> list;
        for (const auto& j : jobs)
            if (j.family == family)
                list.push_back(&j);
        std::stable_sort(list.begin(), list.end(), [](const Job* a, const Job* b) {
            return a->group != b->group ? a->group < b->group : a->note < b->note;
        });
        for (const Job* j : list)
            std::fprintf(f, "    { %d, %d, %sf, %sf, %d, %d, \"%s\" },\n", j->group, j->note,
                         number(j->tuneCents, "%.2f").c_str(), number(j->gain, "%.5f").c_str(), j->loopStart, j->loopEnd,
                         j->file.c_str());
        std::fprintf(f, "};\n\n");
    };
    rows("kStringInfo", "kNumStringRows", Family::strings);
    rows("kSynthInfo", "kNumSynthRows", Family::synth);
    std::fprintf(f, "} // namespace velto\n");
    return std::fclose(f) == 0;
}

// The embedded files in the order of the generated resource table: the two fonts,
// the keys, the string sets S0..S5, then the bass sets K10, K11, K8, K9.
bool writeResourceList(const std::vector<Job>& jobs, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    std::vector<std::string> names;
    for (const auto& j : jobs)
        if (j.kind == Kind::key)
            names.push_back(j.file);
    for (const char* set : { "S0", "S1", "S2", "S3", "S4", "S5", "K10", "K11", "K8", "K9" })
        for (const auto& j : jobs)
            if (j.file.rfind(std::string(set) + "_", 0) == 0)
                names.push_back(j.file);

    std::fprintf(f, "# Generated by tools/samplegen; do not edit by hand.\n");
    std::fprintf(f, "# The files embedded in the plug-in, in resource table order. The two fonts come from\n");
    std::fprintf(f, "# Debian's fonts-jetbrains-mono and are not kept in the repository.\n\n");
    std::fprintf(f, "set(QK_FONT_DIR \"/usr/share/fonts/truetype/jetbrains-mono\" CACHE PATH\n");
    std::fprintf(f, "    \"Folder holding JetBrainsMono-Regular.ttf and JetBrainsMono-ExtraLight.ttf\")\n\n");
    std::fprintf(f, "foreach(qk_font JetBrainsMono-Regular.ttf JetBrainsMono-ExtraLight.ttf)\n");
    std::fprintf(f, "    if(NOT EXISTS \"${QK_FONT_DIR}/${qk_font}\")\n");
    std::fprintf(f, "        message(FATAL_ERROR \"${qk_font} not found in ${QK_FONT_DIR}: install the Debian package \"\n");
    std::fprintf(f, "                            \"fonts-jetbrains-mono or set QK_FONT_DIR\")\n");
    std::fprintf(f, "    endif()\n");
    std::fprintf(f, "endforeach()\n\n");
    std::fprintf(f, "set(QK_RESOURCE_FILES\n");
    std::fprintf(f, "    \"${QK_FONT_DIR}/JetBrainsMono-Regular.ttf\"\n");
    std::fprintf(f, "    \"${QK_FONT_DIR}/JetBrainsMono-ExtraLight.ttf\"\n");
    for (const auto& name : names)
        std::fprintf(f, "    \"${CMAKE_CURRENT_LIST_DIR}/samples/%s\"\n", name.c_str());
    std::fprintf(f, ")\n");
    return std::fclose(f) == 0 && names.size() == 216;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: samplegen <soundfont.sf2> <repo root> [threads]\n");
        return 2;
    }
    const std::string soundFont = argv[1];
    const std::string root = argv[2];
    const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : (int) std::max(1u, std::thread::hardware_concurrency());
    const std::string outDir = root + "/resources/samples";
    char tmpTemplate[] = "/tmp/samplegen.XXXXXX";
    const char* tmp = mkdtemp(tmpTemplate);
    if (tmp == nullptr)
        return 1;
    const std::string tmpDir = tmp;

    fluid_set_log_function(FLUID_WARN, quietLog, nullptr);
    fluid_set_log_function(FLUID_INFO, quietLog, nullptr);
    fluid_set_log_function(FLUID_DBG, quietLog, nullptr);

    // The first synth of a process fills fluidsynth's global tables; doing that here,
    // before the workers start, keeps their renders from racing it.
    {
        fluid_settings_t* settings = new_fluid_settings();
        delete_fluid_synth(new_fluid_synth(settings));
        delete_fluid_settings(settings);
    }

    std::vector<Job> jobs = makeJobs();
    // longest jobs first keeps the workers busy to the end
    std::vector<size_t> order(jobs.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return (jobs[a].kind == Kind::looped) > (jobs[b].kind == Kind::looped);
    });

    std::atomic<size_t> next { 0 };
    std::atomic<bool> failed { false };
    auto worker = [&] {
        for (;;)
        {
            const size_t k = next++;
            if (k >= order.size())
                return;
            Job& job = jobs[order[k]];
            bool ok = render(soundFont, job);
            if (ok)
            {
                if (job.kind == Kind::looped)
                    bakeLoop(job);
                else
                    trim(job);
                normalise(job);
                job.tuneCents = measureCents(job);
                job.loudness = job.kind == Kind::looped ? measureLoudness(job, 0, job.loopEnd)
                                                        : measureLoudness(job, 0, (int) job.left.size());
                ok = encode(job, outDir, tmpDir);
            }
            if (! ok)
            {
                failed = true;
                say("%-12s FAILED: %s\n", job.file.c_str(), job.error.c_str());
                continue;
            }
            say("%-12s %2d ch %7d frames  %+7.2f ct  %6.1f LUFS%s\n", job.file.c_str(), channels(job),
                (int) job.left.size(), job.tuneCents, job.loudness,
                job.kind == Kind::looped ? (" loop " + std::to_string(job.loopEnd)
                                            + (job.seamOk ? " seam ok" : " SEAM JUMP")).c_str()
                                         : "");
            // the audio is no longer needed once encoded
            job.left = {};
            job.right = {};
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(worker);
    for (auto& t : pool)
        t.join();
    rmdir(tmpDir.c_str());

    int badSeams = 0;
    for (const auto& j : jobs)
        if (j.kind == Kind::looped && ! j.seamOk)
        {
            ++badSeams;
            std::printf("seam of %s: jump %.5f, local steps up to %.5f\n", j.file.c_str(), j.seamJump, j.seamLocal);
        }
    if (failed || badSeams > 0)
        return 1;

    assignGains(jobs);
    if (! writeTables(jobs, root + "/engine/SampleTables.cpp") || ! writeResourceList(jobs, root + "/resources/resources.cmake"))
        return 1;
    std::printf("wrote %zu files, engine/SampleTables.cpp and resources/resources.cmake\n", jobs.size());
    return 0;
}
