#pragma once

// A real processor and its view, driven by synthetic mouse events, with the message loop pumped
// for the callbacks that the framework posts (text-field keys, deferred deletions, dialogs).

#include "editor/GestureSupport.h"
#include "editor/VeltoView.h"
#include "processor/PluginProcessor.h"
#include "TestDisplay.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

namespace juce::detail
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages); // the framework's own loop step
}

namespace viewinput
{
// Runs the message loop for a while (the framework offers no timed loop without modal loops).
// Whatever is queued is delivered however long that takes, so a stalled machine never ends
// the wait before a message already posted (or one it posts in turn) arrives.
inline void pump (int milliseconds = 30)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    do
    {
        while (juce::detail::dispatchNextMessageOnSystemQueue (true))
        { }
        juce::Thread::sleep (1);
    } while (juce::Time::getMillisecondCounter() < end);
}

using ::haveDisplay;

// The framework compiled into the plug-in library reports its assertions on the error stream,
// not through the test's logger: catch them there while a scope lasts.
struct FrameworkAssertions
{
    FrameworkAssertions() : previous (std::cerr.rdbuf (captured.rdbuf())) { }
    ~FrameworkAssertions() { std::cerr.rdbuf (previous); }

    juce::String text() const { return captured.str(); }
    bool any() const { return text().contains ("JUCE Assertion failure"); }

    std::stringstream captured;
    std::streambuf* previous;
};

// Every gesture and value change of the 37 parameters, in order, as short lines:
// "begin id", "value id", "end id".
struct GestureLog : juce::AudioProcessorParameter::Listener
{
    explicit GestureLog (VeltoProcessor& p) : proc (p)
    {
        for (auto* parameter : proc.getParameters())
            parameter->addListener (this);
    }

    ~GestureLog() override
    {
        for (auto* parameter : proc.getParameters())
            parameter->removeListener (this);
    }

    juce::String idOf (int index) const
    {
        if (auto* p = dynamic_cast<juce::RangedAudioParameter*> (proc.getParameters()[index]))
            return p->getParameterID();
        return "?";
    }

    void parameterValueChanged (int index, float) override { lines.add ("value " + idOf (index)); }
    void parameterGestureChanged (int index, bool starting) override
    {
        lines.add ((starting ? "begin " : "end ") + idOf (index));
    }

    VeltoProcessor& proc;
    juce::StringArray lines;
};

struct ViewFixture : ::testing::Test
{
    VeltoProcessor proc;
    std::unique_ptr<VeltoView> view = std::make_unique<VeltoView> (proc);
    juce::Point<float> downAt;
    juce::Time downTime;

    void TearDown() override
    {
        view.reset();
        pump (10);
    }

    juce::MouseEvent event (juce::Point<float> pos, juce::ModifierKeys mods, bool dragged = false, int clicks = 1)
    {
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), pos, mods, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                 view.get(), view.get(), juce::Time::getCurrentTime(), downAt, downTime, clicks, dragged);
    }

    static juce::ModifierKeys buttonWith (int extra = 0)
    {
        return juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | extra);
    }

    void press (juce::Point<float> pos, int extraMods = 0)
    {
        downAt = pos;
        downTime = juce::Time::getCurrentTime();
        view->mouseDown (event (pos, buttonWith (extraMods)));
    }

    void drag (juce::Point<float> pos, int extraMods = 0) { view->mouseDrag (event (pos, buttonWith (extraMods), true)); }

    void release (juce::Point<float> pos, bool dragged = false, int extraMods = 0)
    {
        view->mouseUp (event (pos, juce::ModifierKeys (extraMods), dragged));
    }

    void click (juce::Point<float> pos, int extraMods = 0)
    {
        press (pos, extraMods);
        release (pos, false, extraMods);
    }

    void doubleClick (juce::Point<float> pos)
    {
        click (pos);
        press (pos);
        release (pos);
        view->mouseDoubleClick (event (pos, juce::ModifierKeys(), false, 2));
    }

    void wheel (juce::Point<float> pos, float dx, float dy, int mods = 0)
    {
        juce::MouseWheelDetails w {};
        w.deltaX = dx;
        w.deltaY = dy;
        view->mouseWheelMove (event (pos, juce::ModifierKeys (mods)), w);
    }

    float valueOf (const juce::String& id) { return proc.parameterState.getParameter (id)->getValue(); }
    void setValue (const juce::String& id, float v) { proc.parameterState.getParameter (id)->setValueNotifyingHost (v); }
    float hz()
    {
        auto* p = proc.parameterState.getParameter ("tuning");
        return p->convertFrom0to1 (p->getValue());
    }
    void setHz (float v)
    {
        auto* p = proc.parameterState.getParameter ("tuning");
        p->setValueNotifyingHost (p->convertTo0to1 (v));
    }

    // Slot geometry, straight from the view, so tests aim where the panel draws.
    juce::Point<float> inSound (int slot, float dx, float dy)
    {
        auto r = view->soundSlot (slot);
        return { r.getX() + dx, r.getY() + dy };
    }
    juce::Point<float> inSetting (int slot, float dx, float dy)
    {
        auto r = view->settingSlot (slot);
        return { r.getX() + dx, r.getY() + dy };
    }
    juce::Point<float> inKnob (int slot, float dx, float dy)
    {
        auto r = view->knobSlot (slot);
        return { r.getX() + dx, r.getY() + dy };
    }
    int soundSlotOf (const juce::String& id) { return proc.soundOrder.indexOf (id); }
    int knobSlotOf (const juce::String& id) { return proc.knobOrder.indexOf (id); }
    int settingSlotOf (const juce::String& id) { return proc.settingOrder.indexOf (id); }
};

// The MIDI that the keyboard state would hand the next audio block, as (note-on?, note, velocity byte).
struct KeyEvent
{
    bool on;
    int note;
    int velocity;
    int channel;
    bool operator== (const KeyEvent&) const = default;
};

inline std::vector<KeyEvent> takeKeyEvents (juce::MidiKeyboardState& keys)
{
    juce::MidiBuffer buffer;
    keys.processNextMidiBuffer (buffer, 0, 512, true);
    std::vector<KeyEvent> out;
    for (const auto meta : buffer)
    {
        const auto m = meta.getMessage();
        if (m.isNoteOn())
            out.push_back ({ true, m.getNoteNumber(), m.getVelocity(), m.getChannel() });
        else if (m.isNoteOff())
            out.push_back ({ false, m.getNoteNumber(), 0, m.getChannel() });
    }
    return out;
}

inline std::ostream& operator<< (std::ostream& os, const KeyEvent& e)
{
    return os << (e.on ? "on " : "off ") << e.note << " v" << e.velocity << " ch" << e.channel;
}
} // namespace viewinput
