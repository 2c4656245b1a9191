// How soon a new instance sounds, the way a musician meets it: a fresh process loads the built
// bundle through the bare VST3 calls a host makes (module entry, factory, component and edit
// controller, connection, processing set up and started), then plays it in real time, a block
// of 10 ms every 10 ms with a new note-on in each block, and notes the first block whose output
// is not silent. Notes played before the samples are in make no sound, as they must not.
// Prints, for the default preset (strings) and for tines only, the time from the start of the
// instance's creation to the end of its first sounding block (median of the runs, with range);
// the process's resident memory added by the instance at the end of the run, a second after
// that block and at least two seconds in (with the default preset the samples are all in by
// then); and how many blocks were done only after the next one was due, with the slowest
// block's processing time, while the samples decode around them (this thread is an ordinary
// one, not a host's real-time audio thread, so on a busy machine it also waits for others).
// With the load average.
//
//   first_sound_bench [runs] [bundle]
// The bundle defaults to QK_BUNDLE from the environment, else to the one this build made.
// Run it pinned, e.g. `taskset -c 0-3 first_sound_bench 5`; each measurement is its own process.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

using namespace Steinberg;

namespace
{
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000.0;
constexpr int kBlock = 480;                       // 10 ms
constexpr int kGiveUpBlocks = 3000;               // 30 s without a sound ends the run
constexpr const char* kWindowless = "no-display"; // no X server answers to it

bool sameId (const TUID a, const TUID b)
{
    return std::memcmp (a, b, sizeof (TUID)) == 0;
}

template <typename Interface>
tresult answer (Interface* self, const TUID wanted, const TUID own, void** obj)
{
    if (sameId (wanted, FUnknown_iid) || sameId (wanted, own))
    {
        *obj = self;
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

// The host's objects live as long as the run; they count no references.
struct Host final : public Vst::IHostApplication
{
    tresult PLUGIN_API queryInterface (const TUID wanted, void** obj) override
    {
        return answer (this, wanted, Vst::IHostApplication_iid, obj);
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        const char16_t text[] = u"first sound bench";
        std::memcpy (name, text, sizeof (text));
        return kResultOk;
    }
    tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        return kResultFalse;
    }
};

struct Events final : public Vst::IEventList
{
    std::vector<Vst::Event> events;

    tresult PLUGIN_API queryInterface (const TUID wanted, void** obj) override
    {
        return answer (this, wanted, Vst::IEventList_iid, obj);
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
    int32 PLUGIN_API getEventCount() override { return (int32) events.size(); }
    tresult PLUGIN_API getEvent (int32 index, Vst::Event& e) override
    {
        if (index < 0 || index >= (int32) events.size())
            return kResultFalse;
        e = events[(size_t) index];
        return kResultOk;
    }
    tresult PLUGIN_API addEvent (Vst::Event& e) override
    {
        events.push_back (e);
        return kResultOk;
    }

    void note (bool on, int pitch)
    {
        Vst::Event e {};
        e.type = on ? Vst::Event::kNoteOnEvent : Vst::Event::kNoteOffEvent;
        if (on)
            e.noteOn = { 0, (int16) pitch, 0.0f, 0.8f, 0, -1 };
        else
            e.noteOff = { 0, (int16) pitch, 0.0f, -1, 0.0f };
        events.push_back (e);
    }
};

// One parameter's change at the block start, or none.
struct Changes final : public Vst::IParameterChanges, public Vst::IParamValueQueue
{
    std::vector<std::pair<Vst::ParamID, Vst::ParamValue>> values;
    size_t current = 0;

    tresult PLUGIN_API queryInterface (const TUID wanted, void** obj) override
    {
        if (sameId (wanted, Vst::IParamValueQueue_iid))
        {
            *obj = static_cast<Vst::IParamValueQueue*> (this);
            return kResultOk;
        }
        return answer (static_cast<Vst::IParameterChanges*> (this), wanted, Vst::IParameterChanges_iid, obj);
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
    int32 PLUGIN_API getParameterCount() override { return (int32) values.size(); }
    Vst::IParamValueQueue* PLUGIN_API getParameterData (int32 index) override
    {
        if (index < 0 || index >= (int32) values.size())
            return nullptr;
        current = (size_t) index;
        return this;
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData (const Vst::ParamID&, int32&) override { return nullptr; }
    Vst::ParamID PLUGIN_API getParameterId() override { return values[current].first; }
    int32 PLUGIN_API getPointCount() override { return 1; }
    tresult PLUGIN_API getPoint (int32 index, int32& offset, Vst::ParamValue& value) override
    {
        if (index != 0)
            return kResultFalse;
        offset = 0;
        value = values[current].second;
        return kResultTrue;
    }
    tresult PLUGIN_API addPoint (int32, Vst::ParamValue, int32&) override { return kResultFalse; }
};

// The id the plug-in's framework gives a parameter in VST3: the 31-multiplier hash of its text
// id, kept positive.
Vst::ParamID vst3Id (const char* id)
{
    int32 hash = 0;
    for (const char* c = id; *c != 0; ++c)
        hash = (int32) ((uint32) hash * 31u + (uint32) (unsigned char) *c);
    return (Vst::ParamID) hash & 0x7fffffffu;
}

double residentMegabytes()
{
    std::ifstream statm ("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return (double) resident * (double) sysconf (_SC_PAGESIZE) / (1024.0 * 1024.0);
}

template <typename Interface>
Interface* query (FUnknown* object, const TUID iid)
{
    void* result = nullptr;
    if (object == nullptr || object->queryInterface (iid, &result) != kResultOk)
        return nullptr;
    return static_cast<Interface*> (result);
}

struct Instance
{
    Host host;
    void* library = nullptr;
    IPluginFactory* factory = nullptr;
    Vst::IComponent* component = nullptr;
    Vst::IEditController* controller = nullptr;
    Vst::IAudioProcessor* processor = nullptr;

    bool load (const std::string& bundle)
    {
        library = dlopen ((bundle + "/Contents/x86_64-linux/QK159.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return false;
        using Entry = bool (*) (void*);
        using GetFactory = IPluginFactory* (*) ();
        auto entry = reinterpret_cast<Entry> (dlsym (library, "ModuleEntry"));
        auto getFactory = reinterpret_cast<GetFactory> (dlsym (library, "GetPluginFactory"));
        if (entry == nullptr || getFactory == nullptr || ! entry (library))
            return false;
        factory = getFactory();
        return factory != nullptr;
    }

    // What a host does to create the instance and make it ready to play.
    bool create()
    {
        for (int32 i = 0; i < factory->countClasses() && component == nullptr; ++i)
        {
            PClassInfo info;
            if (factory->getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, kVstAudioEffectClass) == 0)
                factory->createInstance (info.cid, Vst::IComponent_iid, reinterpret_cast<void**> (&component));
        }
        if (component == nullptr || component->initialize (&host) != kResultOk)
            return false;
        TUID controllerId;
        if (component->getControllerClassId (controllerId) != kResultOk ||
            factory->createInstance (controllerId, Vst::IEditController_iid, reinterpret_cast<void**> (&controller)) !=
                kResultOk ||
            controller == nullptr || controller->initialize (&host) != kResultOk)
            return false;
        auto* componentPoint = query<Vst::IConnectionPoint> (component, Vst::IConnectionPoint_iid);
        auto* controllerPoint = query<Vst::IConnectionPoint> (controller, Vst::IConnectionPoint_iid);
        if (componentPoint != nullptr && controllerPoint != nullptr)
        {
            componentPoint->connect (controllerPoint);
            controllerPoint->connect (componentPoint);
        }
        processor = query<Vst::IAudioProcessor> (component, Vst::IAudioProcessor_iid);
        if (processor == nullptr)
            return false;
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, kBlock, kRate };
        processor->setupProcessing (setup);
        component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
        component->activateBus (Vst::kEvent, Vst::kInput, 0, true);
        component->setActive (true);
        processor->setProcessing (true);
        return true;
    }
};

// One measurement, in this process: prints the seconds to the first sound, the resident MB added,
// the blocks done late, the blocks played and the slowest block's processing in ms.
int measureOnce (const std::string& bundle, bool tinesOnly)
{
    const double residentBefore = residentMegabytes();
    Instance instance;
    if (! instance.load (bundle))
    {
        std::fprintf (stderr, "could not load %s\n", bundle.c_str());
        return 1;
    }
    const auto created = Clock::now();
    if (! instance.create())
    {
        std::fprintf (stderr, "could not create the instance\n");
        return 1;
    }

    std::vector<float> left (kBlock), right (kBlock);
    float* channels[] = { left.data(), right.data() };
    Vst::AudioBusBuffers out {};
    out.numChannels = 2;
    out.channelBuffers32 = channels;
    Events events;
    Changes changes;
    if (tinesOnly)
        changes.values = { { vst3Id ("src_rhodes"), 1.0 }, { vst3Id ("src_strings"), 0.0 }, { vst3Id ("src_bass"), 0.0 } };

    const auto start = Clock::now();
    double firstSound = -1.0, worstBlock = 0.0;
    int lateBlocks = 0, blocks = 0;
    for (int block = 0; block < kGiveUpBlocks; ++block)
    {
        const auto due = start + std::chrono::microseconds (10000 * block);
        std::this_thread::sleep_until (due);
        events.events.clear();
        if (block > 0)
            events.note (false, 48 + (block - 1) % 24);
        events.note (true, 48 + block % 24);
        Vst::ProcessData data {};
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = kBlock;
        data.numOutputs = 1;
        data.outputs = &out;
        data.inputParameterChanges = &changes;
        data.inputEvents = &events;
        const auto begun = Clock::now();
        instance.processor->process (data);
        const auto done = Clock::now();
        changes.values.clear();

        // a block is late when it is not done by the time the next one is due
        ++blocks;
        worstBlock = std::max (worstBlock, std::chrono::duration<double> (done - begun).count());
        lateBlocks += done > due + std::chrono::microseconds (10000) ? 1 : 0;

        float peak = 0.0f;
        for (int i = 0; i < kBlock; ++i)
            peak = std::max ({ peak, std::abs (left[(size_t) i]), std::abs (right[(size_t) i]) });
        if (firstSound < 0.0 && peak > 1.0e-4f)
            firstSound = std::chrono::duration<double> (done - created).count();
        // played on for a second after the first sound, and at least two seconds in all
        if (firstSound >= 0.0 && block >= std::max (200, (int) (firstSound * 100.0) + 100))
            break;
    }
    std::printf ("%.4f %.1f %d %d %.2f\n", firstSound, residentMegabytes() - residentBefore, lateBlocks, blocks,
                 1000.0 * worstBlock);
    std::fflush (stdout);
    std::_Exit (0); // a host that quits: the measurement is taken
}

struct Figures
{
    std::vector<double> values;

    void print (const char* what, const char* unit, double scale) const
    {
        if (values.empty())
        {
            std::printf ("  %s: no run sounded\n", what);
            return;
        }
        auto sorted = values;
        std::sort (sorted.begin(), sorted.end());
        std::printf ("  %s: median %.1f %s (range %.1f ... %.1f, %zu runs)\n", what, scale * sorted[sorted.size() / 2], unit,
                     scale * sorted.front(), scale * sorted.back(), sorted.size());
    }
};

std::string loadAverage()
{
    std::ifstream in ("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}
} // namespace

int main (int argc, char** argv)
{
    // The plug-in's framework opens the X display named by DISPLAY as soon as it loads; nothing
    // here needs one.
    setenv ("DISPLAY", kWindowless, 1);

    if (argc == 4 && std::strcmp (argv[1], "--once") == 0)
        return measureOnce (argv[3], std::strcmp (argv[2], "tines") == 0);

    const int runs = argc > 1 ? std::max (1, std::atoi (argv[1])) : 5;
    const char* fromEnvironment = std::getenv ("QK_BUNDLE");
    const std::string bundle = argc > 2 ? argv[2] : (fromEnvironment != nullptr ? fromEnvironment : QK_BUILT_BUNDLE);

    std::printf ("first sound after creating the instance, %d runs each, %ld cores online; load average before: %s\n", runs,
                 sysconf (_SC_NPROCESSORS_ONLN), loadAverage().c_str());
    for (const char* preset : { "default", "tines" })
    {
        Figures seconds, resident, lateBlocks, worstBlock;
        int totalBlocks = 0;
        for (int run = 0; run < runs; ++run)
        {
            const std::string command = "'" + std::string (argv[0]) + "' --once " + preset + " '" + bundle + "'";
            FILE* child = popen (command.c_str(), "r");
            double s = -1.0, mb = 0.0, worst = 0.0;
            int late = 0, blocks = 0;
            if (child == nullptr || std::fscanf (child, "%lf %lf %d %d %lf", &s, &mb, &late, &blocks, &worst) != 5)
                s = -1.0;
            if (child != nullptr)
                pclose (child);
            if (s >= 0.0)
            {
                seconds.values.push_back (s);
                resident.values.push_back (mb);
                lateBlocks.values.push_back (late);
                worstBlock.values.push_back (worst);
                totalBlocks += blocks;
            }
        }
        std::printf ("%s:\n", std::strcmp (preset, "tines") == 0 ? "tines only" : "default preset (strings)");
        seconds.print ("first sounding block ends", "ms", 1000.0);
        resident.print ("resident memory added, at the end", "MB", 1.0);
        lateBlocks.print ("blocks done after the next was due, per run", "", 1.0);
        worstBlock.print ("slowest block's processing", "ms", 1.0);
        std::printf ("  (%d blocks of 10 ms in all)\n", totalBlocks);
    }
    std::printf ("load average after: %s\n", loadAverage().c_str());
    return 0;
}
