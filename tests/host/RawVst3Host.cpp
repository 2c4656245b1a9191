/*
 * Hosts the built VST3 module directly through the SDK interfaces. Impl::open loads the shared
 * library, creates and initialises the component and the edit controller, connects them both ways
 * and starts processing; close undoes those steps in reverse. The small interface classes at the
 * top are the host-side objects the plug-in calls back into, with fixed reference counts.
 * Parameter writes from the controller's handler and from the test collect in Impl::pending and
 * reach the processor as offset-0 points at the start of the next process block. That block's
 * output changes go back to the controller, and each state call wraps a memory block in a Stream.
 */
#include "RawVst3Host.h"

#include <cstring>
#include <dlfcn.h>

using namespace Steinberg;

namespace rawhost
{
namespace
{
// Compares all bytes of the two interface ids; every queryInterface below uses it to decide
// whether it implements the requested interface.
bool sameId (const TUID a, const TUID b)
{
    return std::memcmp (a, b, sizeof (TUID)) == 0;
}

// The host's objects live as long as the host; their reference counts are not needed.
#define RAWHOST_NO_REFCOUNT                                                                                                      \
    uint32 PLUGIN_API addRef() override                                                                                          \
    {                                                                                                                            \
        return 1;                                                                                                                \
    }                                                                                                                            \
    uint32 PLUGIN_API release() override                                                                                         \
    {                                                                                                                            \
        return 1;                                                                                                                \
    }

// Passed to both the component's and the controller's initialize, so both halves see the same host
// object.
struct HostApplication final : public Vst::IHostApplication
{
    // Hands out itself only for the two ids it implements and clears obj otherwise, so a caller
    // never keeps a stale pointer after kNoInterface; the other host classes follow the same
    // pattern.
    tresult PLUGIN_API queryInterface (const TUID wanted, void** obj) override
    {
        if (sameId (wanted, FUnknown::iid) || sameId (wanted, Vst::IHostApplication::iid))
        {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    RAWHOST_NO_REFCOUNT

    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        // The literal's size includes its terminating zero, so the copy writes 13 UTF-16 units,
        // well inside a String128.
        const char16_t text[] = u"QK test host";
        std::memcpy (name, text, sizeof (text));
        return kResultOk;
    }
    tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
    {
        *obj = nullptr;
        // Declines every request to create an object and returns no instance.
        return kResultFalse;
    }
};

// Receives the controller's edits and restart requests; edited must be set before the controller
// can call performEdit, which open does before setComponentHandler.
struct ComponentHandler final : public Vst::IComponentHandler
{
    std::function<void (ParamID, double)> edited;
    // Counts restartComponent calls for restartRequests; the flags passed with them are ignored.
    int restarts = 0;

    tresult PLUGIN_API queryInterface (const TUID wanted, void** obj) override
    {
        if (sameId (wanted, FUnknown::iid) || sameId (wanted, Vst::IComponentHandler::iid))
        {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    RAWHOST_NO_REFCOUNT

    tresult PLUGIN_API beginEdit (Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit (Vst::ParamID id, Vst::ParamValue value) override
    {
        // Calls open's lambda, which appends the edit to pending so it reaches the processor in
        // the next block, as a host relays controller edits.
        edited (id, value);
        return kResultOk;
    }
    tresult PLUGIN_API endEdit (Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API restartComponent (int32) override
    {
        ++restarts;
        return kResultOk;
    }
};

// One parameter's points for one block, each a sample offset paired with a normalised value.
struct ValueQueue final : public Vst::IParamValueQueue
{
    Vst::ParamID id = 0;
    std::vector<std::pair<int32, Vst::ParamValue>> points;

    tresult PLUGIN_API queryInterface (const TUID wanted, void** obj) override
    {
        if (sameId (wanted, FUnknown::iid) || sameId (wanted, Vst::IParamValueQueue::iid))
        {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    RAWHOST_NO_REFCOUNT

    Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return (int32) points.size(); }
    tresult PLUGIN_API getPoint (int32 index, int32& offset, Vst::ParamValue& value) override
    {
        // An out-of-range index gives kResultFalse and leaves offset and value untouched.
        if (index < 0 || index >= (int32) points.size())
            return kResultFalse;
        offset = points[(size_t) index].first;
        value = points[(size_t) index].second;
        return kResultTrue;
    }
    tresult PLUGIN_API addPoint (int32 offset, Vst::ParamValue value, int32& index) override
    {
        // Points are appended in call order without sorting by offset; index reports where the new
        // point landed.
        index = (int32) points.size();
        points.emplace_back (offset, value);
        return kResultTrue;
    }
};

// One queue per parameter id; process builds a fresh input and output set for every block.
struct ParameterChanges final : public Vst::IParameterChanges
{
    std::vector<std::unique_ptr<ValueQueue>> queues;

    tresult PLUGIN_API queryInterface (const TUID wanted, void** obj) override
    {
        if (sameId (wanted, FUnknown::iid) || sameId (wanted, Vst::IParameterChanges::iid))
        {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    RAWHOST_NO_REFCOUNT

    int32 PLUGIN_API getParameterCount() override { return (int32) queues.size(); }
    Vst::IParamValueQueue* PLUGIN_API getParameterData (int32 index) override
    {
        return index >= 0 && index < (int32) queues.size() ? queues[(size_t) index].get() : nullptr;
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData (const Vst::ParamID& id, int32& index) override
    {
        // Reuses the queue already holding this id, so two writes to id 5 in one block, 0.2 then
        // 0.7, become the points (0, 0.2) and (0, 0.7) of a single queue.
        for (size_t i = 0; i < queues.size(); ++i)
            if (queues[i]->id == id)
            {
                index = (int32) i;
                return queues[i].get();
            }
        index = (int32) queues.size();
        queues.push_back (std::make_unique<ValueQueue>());
        queues.back()->id = id;
        return queues.back().get();
    }
};
// Note events for the next block only; process clears the list after each process call.
struct EventList final : public Vst::IEventList
{
    std::vector<Vst::Event> events;

    tresult PLUGIN_API queryInterface (const TUID wanted, void** obj) override
    {
        if (sameId (wanted, FUnknown::iid) || sameId (wanted, Vst::IEventList::iid))
        {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    RAWHOST_NO_REFCOUNT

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
};
} // namespace

// A stream over a block of memory, as hosts hand states to plug-ins.
struct Stream final : public IBStream
{
    // Grows on write; reads never run past its end.
    juce::MemoryBlock data;
    // Offset into data; seek keeps it within 0 ... size, and write moves it to the end of what it
    // wrote.
    int64 position = 0;

    tresult PLUGIN_API queryInterface (const TUID wanted, void** obj) override
    {
        if (sameId (wanted, FUnknown::iid) || sameId (wanted, IBStream::iid))
        {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    RAWHOST_NO_REFCOUNT

    tresult PLUGIN_API read (void* buffer, int32 numBytes, int32* numBytesRead) override
    {
        // numBytes clipped to what remains: with 10 bytes and position 8 a request for 4 reads 2,
        // and at the end it reads 0, still returning kResultOk.
        const auto n = (int32) juce::jlimit ((int64) 0, (int64) numBytes, (int64) data.getSize() - position);
        if (n > 0)
            std::memcpy (buffer, static_cast<const char*> (data.getData()) + position, (size_t) n);
        position += n;
        if (numBytesRead != nullptr)
            *numBytesRead = n;
        return kResultOk;
    }
    tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* numBytesWritten) override
    {
        // Grows the block only when the write extends past its end; a write inside it overwrites
        // in place.
        if (position + numBytes > (int64) data.getSize())
            data.setSize ((size_t) (position + numBytes));
        std::memcpy (static_cast<char*> (data.getData()) + position, buffer, (size_t) numBytes);
        position += numBytes;
        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;
        return kResultOk;
    }
    tresult PLUGIN_API seek (int64 pos, int32 mode, int64* result) override
    {
        // Any mode other than set or current counts from the end, and the target is clamped to the
        // block: on 10 bytes, seek (-3, end) gives 7 and seek (5, end) gives 10.
        const auto base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? position : (int64) data.getSize();
        position = juce::jlimit ((int64) 0, (int64) data.getSize(), base + pos);
        if (result != nullptr)
            *result = position;
        return kResultOk;
    }
    tresult PLUGIN_API tell (int64* pos) override
    {
        if (pos != nullptr)
            *pos = position;
        return kResultOk;
    }
};

#undef RAWHOST_NO_REFCOUNT

// Owns the library handle and the plug-in's interface pointers, plus the host objects whose
// addresses the plug-in is given while it is open.
struct RawPlugin::Impl
{
    void* library = nullptr;
    IPluginFactory* factory = nullptr;
    Vst::IComponent* component = nullptr;
    Vst::IAudioProcessor* processor = nullptr;
    Vst::IEditController* controller = nullptr;
    Vst::IConnectionPoint* componentPoint = nullptr;
    Vst::IConnectionPoint* controllerPoint = nullptr;
    HostApplication host;
    ComponentHandler handler;
    EventList events;                                // for the processor's next block
    std::vector<std::pair<ParamID, double>> pending; // for the processor's next block, in order
    // The last block's channel buffers, resized to that block's length by every process call and
    // returned by output.
    std::vector<float> left, right;
    // Kept so every ProcessData carries the same mode that setupProcessing was given.
    int32 mode = Vst::kRealtime;

    template <typename Interface>
    static Interface* query (FUnknown* object)
    {
        void* result = nullptr;
        // Gives nullptr both for a null object and for an unsupported interface, so callers check
        // one result.
        if (object == nullptr || object->queryInterface (Interface::iid, &result) != kResultOk)
            return nullptr;
        return static_cast<Interface*> (result);
    }

    bool open (int maxBlockSize, bool offline)
    {
        const auto binary = HostedPlugin::bundle().getChildFile ("Contents/x86_64-linux/QK159.so");
        // RTLD_NOW resolves every symbol at load so a missing one fails here; RTLD_LOCAL keeps the
        // module's symbols out of the global namespace.
        library = dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return false;

        using Entry = bool (*) (void*);
        using GetFactory = IPluginFactory* (*) ();
        auto entry = reinterpret_cast<Entry> (dlsym (library, "ModuleEntry"));
        auto getFactory = reinterpret_cast<GetFactory> (dlsym (library, "GetPluginFactory"));
        // ModuleEntry must run and succeed before the factory is asked for; a false return stops
        // the open.
        if (entry == nullptr || getFactory == nullptr || ! entry (library))
            return false;
        factory = getFactory();
        if (factory == nullptr)
            return false;

        // Creates the component from classes of the audio-effect category; classes of other
        // categories are skipped here.
        for (int32 i = 0; i < factory->countClasses(); ++i)
        {
            PClassInfo info;
            if (factory->getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, kVstAudioEffectClass) == 0)
                factory->createInstance (info.cid, Vst::IComponent::iid, reinterpret_cast<void**> (&component));
        }
        // The component is initialised with the host before it is asked for its controller's class
        // id.
        if (component == nullptr || component->initialize (&host) != kResultOk)
            return false;

        TUID controllerId;
        // Short-circuits, so each step runs only if the one before it succeeded.
        if (component->getControllerClassId (controllerId) != kResultOk ||
            factory->createInstance (controllerId, Vst::IEditController::iid, reinterpret_cast<void**> (&controller)) !=
                kResultOk ||
            controller == nullptr || controller->initialize (&host) != kResultOk)
            return false;

        componentPoint = query<Vst::IConnectionPoint> (component);
        controllerPoint = query<Vst::IConnectionPoint> (controller);
        if (componentPoint == nullptr || controllerPoint == nullptr)
            return false;
        // Connected in both directions so either half can send messages to the other.
        componentPoint->connect (controllerPoint);
        controllerPoint->connect (componentPoint);

        // Installed before the controller is synchronised below, so any edit it performs during
        // setComponentState is queued for the processor as well.
        handler.edited = [this] (ParamID id, double value) { pending.emplace_back (id, value); };
        controller->setComponentHandler (&handler);

        // The controller starts from the component's state, as every host does after creating it.
        Stream initial;
        component->getState (&initial);
        // getState leaves the position at the end; without rewinding, the controller would read
        // nothing.
        initial.seek (0, IBStream::kIBSeekSet, nullptr);
        controller->setComponentState (&initial);

        // A failure here leaves component and controller set up for close to release.
        processor = query<Vst::IAudioProcessor> (component);
        if (processor == nullptr)
            return false;
        mode = offline ? Vst::kOffline : Vst::kRealtime;
        // 48 kHz with 32-bit float samples; maxBlockSize is the declared maximum, which process
        // may exceed.
        Vst::ProcessSetup setup { mode, Vst::kSample32, maxBlockSize, 48000.0 };
        processor->setupProcessing (setup);
        // Only the first audio output and first event input are activated, matching the one stereo
        // output and the events process supplies.
        component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
        component->activateBus (Vst::kEvent, Vst::kInput, 0, true);
        // setupProcessing comes before setActive, and setActive before setProcessing, the order
        // the VST3 interfaces require.
        component->setActive (true);
        processor->setProcessing (true);
        return true;
    }

    // Undoes open in reverse, checking each pointer, so it also tears down a partial open left by
    // an early false return.
    void close()
    {
        if (processor != nullptr)
        {
            processor->setProcessing (false);
            component->setActive (false);
            // Drops the reference that queryInterface added when query obtained the processor.
            processor->release();
        }
        if (componentPoint != nullptr && controllerPoint != nullptr)
        {
            componentPoint->disconnect (controllerPoint);
            controllerPoint->disconnect (componentPoint);
        }
        for (auto* point : { componentPoint, controllerPoint })
            if (point != nullptr)
                point->release();
        if (controller != nullptr)
        {
            // Detaches the handler before terminate so the controller keeps no pointer into this
            // Impl.
            controller->setComponentHandler (nullptr);
            controller->terminate();
            controller->release();
        }
        if (component != nullptr)
        {
            component->terminate();
            component->release();
        }
        if (factory != nullptr)
            factory->release();
        if (library != nullptr)
        {
            // ModuleExit runs only if exported, and always before dlclose unloads the code.
            if (auto exit = reinterpret_cast<bool (*)()> (dlsym (library, "ModuleExit")))
                exit();
            dlclose (library);
        }
    }
};

// Private, so load is the only way to create one.
RawPlugin::RawPlugin() : impl (std::make_unique<Impl>()) { }

RawPlugin::~RawPlugin()
{
    impl->close();
}

std::unique_ptr<RawPlugin> RawPlugin::load (int maxBlockSize, bool offline)
{
    std::unique_ptr<RawPlugin> plugin (new RawPlugin());
    // Marks the test failed without stopping it; returning nullptr destroys the plugin, whose
    // destructor closes whatever open reached.
    if (! plugin->impl->open (maxBlockSize, offline))
    {
        ADD_FAILURE() << "the bundle did not load: " << HostedPlugin::bundle().getFullPathName();
        return nullptr;
    }
    return plugin;
}

juce::MemoryBlock RawPlugin::componentState() const
{
    // A fresh stream per call, so getState writes from position 0 and the whole block is the
    // state.
    Stream stream;
    impl->component->getState (&stream);
    return stream.data;
}

bool RawPlugin::setComponentState (const juce::MemoryBlock& state)
{
    Stream stream;
    // The copy starts at position 0, so the plug-in reads the state from its first byte.
    stream.data = state;
    return impl->component->setState (&stream) == kResultOk;
}

bool RawPlugin::resyncController (const juce::MemoryBlock& state)
{
    Stream stream;
    stream.data = state;
    // Resynchronises the controller from a component state, as open does at load, without touching
    // the component.
    return impl->controller->setComponentState (&stream) == kResultOk;
}

bool RawPlugin::setControllerState (const juce::MemoryBlock& state)
{
    Stream stream;
    stream.data = state;
    return impl->controller->setState (&stream) == kResultOk;
}

juce::MemoryBlock RawPlugin::controllerState() const
{
    Stream stream;
    impl->controller->getState (&stream);
    return stream.data;
}

void RawPlugin::hostWrite (ParamID id, double normalised)
{
    // Sets the controller now and queues the value for the processor's next block, keeping both
    // sides in step.
    impl->controller->setParamNormalized (id, normalised);
    impl->pending.emplace_back (id, normalised);
}

void RawPlugin::controllerWrite (ParamID id, double normalised)
{
    // Nothing is queued; the processor hears of it only if the controller passes it on.
    impl->controller->setParamNormalized (id, normalised);
}

void RawPlugin::processorWrite (ParamID id, double normalised)
{
    // The controller is left untouched.
    impl->pending.emplace_back (id, normalised);
}

void RawPlugin::process (int numSamples, int blocks)
{
    // Each block drains pending and the event list, so everything queued before the call goes into
    // the first block only.
    for (int b = 0; b < blocks; ++b)
    {
        ParameterChanges input, output;
        for (const auto& [id, value] : impl->pending)
        {
            int32 index = 0, point = 0;
            // Pending values keep their order and all sit at offset 0.
            input.addParameterData (id, index)->addPoint (0, value, point);
        }
        impl->pending.clear();

        // Exactly the block's length, so that a write past its end is one past the host's buffer.
        impl->left.assign ((size_t) numSamples, 0.0f);
        impl->right.assign ((size_t) numSamples, 0.0f);
        float* channels[] = { impl->left.data(), impl->right.data() };
        // One output bus of two channels, matching the single audio output open activated; no
        // inputs are supplied.
        Vst::AudioBusBuffers out {};
        out.numChannels = 2;
        out.channelBuffers32 = channels;

        Vst::ProcessData data;
        data.processMode = impl->mode;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = numSamples;
        data.numOutputs = 1;
        data.outputs = &out;
        data.inputParameterChanges = &input;
        // A fresh output set, so only changes the processor makes in this block are forwarded
        // below.
        data.outputParameterChanges = &output;
        data.inputEvents = &impl->events;
        impl->processor->process (data);
        // Notes reach one block only.
        impl->events.events.clear();

        // The processor's own changes go to the controller, as the interface asks of hosts.
        for (const auto& queue : output.queues)
            if (! queue->points.empty())
                impl->controller->setParamNormalized (queue->id, queue->points.back().second);
    }
}

void RawPlugin::noteOn (int note, float velocity, int frame)
{
    // Zero-initialised so fields this does not set, such as bus index and flags, are zero.
    Vst::Event e {};
    e.type = Vst::Event::kNoteOnEvent;
    e.sampleOffset = frame;
    e.noteOn.pitch = (int16) note;
    e.noteOn.velocity = velocity;
    // -1 leaves the note without an id.
    e.noteOn.noteId = -1;
    impl->events.events.push_back (e);
}

const std::vector<float>& RawPlugin::output (int channel) const
{
    // Any channel other than 0 gives the right channel.
    return channel == 0 ? impl->left : impl->right;
}

ParamID RawPlugin::idOf (const juce::String& title) const
{
    // Linear search for the first parameter whose title equals title exactly.
    for (int32 i = 0; i < impl->controller->getParameterCount(); ++i)
    {
        Vst::ParameterInfo info {};
        impl->controller->getParameterInfo (i, info);
        if (juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (info.title))) ==
            title)
            return info.id;
    }
    // Fails the test without stopping it and returns kNoParamId.
    ADD_FAILURE() << "no parameter " << title;
    return Vst::kNoParamId;
}

ParamID RawPlugin::programParameter() const
{
    for (int32 i = 0; i < impl->controller->getParameterCount(); ++i)
    {
        Vst::ParameterInfo info {};
        impl->controller->getParameterInfo (i, info);
        // The first parameter flagged as program change is taken.
        if ((info.flags & Vst::ParameterInfo::kIsProgramChange) != 0)
            return info.id;
    }
    ADD_FAILURE() << "no program parameter";
    return Vst::kNoParamId;
}

double RawPlugin::programValue (int program) const
{
    // Maps a program index through the controller's own plain-to-normalised conversion; a missing
    // program parameter fails the test here too.
    return impl->controller->plainParamToNormalized (programParameter(), program);
}

double RawPlugin::controllerValue (ParamID id) const
{
    return impl->controller->getParamNormalized (id);
}

std::vector<ParamID> RawPlugin::plainParameters() const
{
    std::vector<ParamID> ids;
    // Stops after 37 ids or at the end of the list, in the controller's index order.
    for (int32 i = 0; i < impl->controller->getParameterCount() && ids.size() < 37; ++i)
    {
        Vst::ParameterInfo info {};
        impl->controller->getParameterInfo (i, info);
        ids.push_back (info.id);
    }
    return ids;
}

juce::String RawPlugin::titleOf (ParamID id) const
{
    Vst::ParameterInfo info {};
    // Returns an empty string when no parameter has the id, without failing the test.
    for (int32 i = 0; i < impl->controller->getParameterCount(); ++i)
        if (impl->controller->getParameterInfo (i, info) == kResultOk && info.id == id)
            return juce::String (
                juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (info.title)));
    return {};
}

int RawPlugin::restartRequests() const
{
    // Every restartComponent call since load.
    return impl->handler.restarts;
}
} // namespace rawhost
