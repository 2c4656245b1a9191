#pragma once

#include "editor/PanelLook.h"
#include "editor/SharedImages.h"
#include "processor/PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Regions of the canvas. Only the names and their order matter; the values are never stored.
enum class HitKind : juce::int32
{
    none,
    tines,
    title,
    soundGrip,
    soundName,
    bassType,
    soundLevel,
    soundPan,
    settingGrip,
    presetPrev,
    presetMenu,
    presetNext,
    presetSave,
    monoSetting,
    bansuriSetting,
    tuningSetting,
    knobGrip,
    fxToggle,
    knob,
    knobLabel
};

struct Hit
{
    HitKind kind = HitKind::none;
    juce::int32 index = -1;

    bool operator== (const Hit&) const = default;
};

// The whole interface on a fixed 1170 x 428 canvas; the window scales it as one piece.
// Its implementation is split by concern over the .cpp files of this folder.
class VeltoView : public juce::Component, private juce::Timer
{
public:
    explicit VeltoView (VeltoProcessor&);
    ~VeltoView() override;

    // Hover and cursors (PanelGeometry.cpp)
    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    // Press, drag and release (PressDragRelease.cpp)
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    // Value shortcuts (DoubleClickWheel.cpp)
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    // Painting order (PanelPainting.cpp)
    void paint (juce::Graphics&) override;
    // The 16 ms tick (TineField.cpp); tick takes the time in seconds, so it can be driven by hand.
    void timerCallback() override;
    void tick (double seconds);

    // Fonts (ViewConstruction.cpp): the embedded faces at a framework font height.
    juce::Font mono (float size, bool light) const;
    // The one text measurement used by drawing and hit testing alike.
    static float textWidth (const juce::Font& font, const juce::String& text);

    // Wordmark (TitleBox.cpp)
    void buildWordmark();
    // The panel's edges, the wordmark and the three rows, at construction and after a preset
    // load (ViewConstruction.cpp).
    void layOutPanel();

    // Geometry and hit testing (PanelGeometry.cpp)
    using juce::Component::hitTest;
    Hit hitTest (juce::Point<float> p) const;
    juce::Rectangle<float> presetPart (int part) const;
    // All four preset parts from one measurement of their texts.
    std::array<juce::Rectangle<float>, 4> presetParts() const;
    juce::Rectangle<float> soundSlot (int slot) const;
    juce::Rectangle<float> settingSlot (int slot) const;
    juce::Rectangle<float> knobSlot (int slot) const;
    juce::Rectangle<float> bassTypeBox (int slot) const;
    static juce::MouseCursor cursorFor (HitKind);
    // The panel area that shows the value of a region's parameter, for a repaint of just that.
    void repaintValueOf (Hit);

    // Fields, knobs and value texts (FieldsAndKnobs.cpp)
    void drawField (juce::Graphics&, juce::Rectangle<float> area, bool raised) const;
    void drawKnob (juce::Graphics&, juce::Point<float> centre, float radius, float ringRadius, float arcStart, float arcEnd,
                   float pointerAngle, juce::Colour colour, float arcWidth) const;
    // The same knob with every colour's alpha scaled (dimmed cells, switched-off sounds).
    void drawFadedKnob (juce::Graphics&, juce::Point<float> centre, float radius, float ringRadius, float arcStart, float arcEnd,
                        float pointerAngle, juce::Colour colour, float arcWidth, float opacity) const;
    void drawKnobField (juce::Graphics&, int slot, juce::Rectangle<float> area);
    // The knob's unchanging part (shadow, body, lines, outline, highlight, track) and the part
    // that shows the value (value arc, pointer); drawFadedKnob draws both.
    void drawKnobBody (juce::Graphics&, juce::Point<float> centre, float radius, float ringRadius, float opacity) const;
    void drawKnobValue (juce::Graphics&, juce::Point<float> centre, float radius, float ringRadius, float arcStart, float arcEnd,
                        float pointerAngle, juce::Colour colour, float arcWidth, float opacity) const;
    // A knob cell, its grip, switch square and knob body left out when the backdrop holds them.
    void drawKnobCell (juce::Graphics&, int slot, juce::Rectangle<float> area, bool withBody);
    void drawKnobCellFixed (juce::Graphics&, int slot, juce::Rectangle<float> area) const;
    // Opacity of a knob cell's knob and caption: 0.4 while dimmed.
    float knobCellOpacity (const juce::String& id) const;
    static juce::Point<float> knobCentre (juce::Rectangle<float> cell);
    static constexpr float knobRadius = 14.0f;
    static constexpr float knobRingRadius = 18.0f;
    void drawGrip (juce::Graphics&, juce::Rectangle<float> area) const;
    juce::Colour knobColour (const juce::String& id) const;
    bool knobDimmed (const juce::String& id) const;
    float value (const juce::String& id) const;
    juce::String valueText (const juce::String& id) const;

    // Panel contents (SoundColumns.cpp, SettingsRow.cpp, TineField.cpp, TitleBox.cpp)
    void drawSound (juce::Graphics&, int slot, juce::Rectangle<float> area);
    void drawSetting (juce::Graphics&, int slot, juce::Rectangle<float> area);
    static juce::String frequencyText (float hz);
    static juce::String panText (float normalisedPan);
    float tuningHz() const;
    void drawTines (juce::Graphics&);
    float tineX (int index) const;
    bool tineIsLive (int index) const;
    // The rightmost x the tines paint into as they are now (0 while all rest).
    float tinesReach() const;
    // The same at the last tick: the tick's area covers where the tines were, too.
    float lastTinesReach = 0.0f;
    // Every tine has grown in since the opening.
    bool tinesGrown() const;
    void drawRestingTine (juce::Graphics&, int index, float length) const;
    void drawTitle (juce::Graphics&);

    // Input helpers (PressDragRelease.cpp)
    void playTine (juce::Point<float> p);
    void toggle (const juce::String& id);
    // One host automation gesture: begin, set, notify, end; unknown ids change nothing.
    void changeAsGesture (const juce::String& id, float normalised);
    // Ends a gesture a press left open and lets go of pop-ups drawn with the view's look.
    void closeTransients();
    void endOpenGesture();
    // The steps of a press, by the region pressed.
    void pressRegion (const juce::MouseEvent&);
    void pressTine (juce::Point<float> pos);
    void pickUp (juce::Point<float> pos);
    // Switches the sound in a column on or off (never the last one on), or with solo only it on.
    void switchSound (int slot, bool solo);
    void stepBassType();
    void toggleEffectOf (int slot);
    void pressLevel (float x);
    // The pressed column's level from the pointer's x, with a margin at each side.
    void setLevelFromX (float x);
    // Opens the gesture that the drags go on and the release ends: a pan, a knob, the concert pitch.
    void startValueDrag (const juce::String& id);
    void startTuningDrag();
    // The steps of a drag, measured from the press.
    void dragTine (juce::Point<float> pos, juce::Point<float> fromPress);
    void moveItemTo (juce::Point<float> pos);
    int nearestSlot (juce::Point<float> pos) const;
    void dragTuning (juce::Point<float> fromPress, bool shift);
    // The steps of a release.
    void releaseTine();
    void openTuningField (int pressedSlot);

    // Inline text field (InlineTextField.cpp)
    void startEdit (const juce::String& mode, juce::Rectangle<float> bounds, const juce::String& text, int maxLength,
                    const juce::String& allowed);
    void finishRename (bool commit);

    // Preset menu and title link (PresetMenu.cpp)
    void openPresetMenu();
    void openTitleLink();
    // For a while the preset slot shows this text in place of the preset name (a choice that
    // could not be loaded).
    void showPresetNotice (const juce::String& text);
    static constexpr double presetNoticeSeconds = 3.0;
    juce::String presetSlotText() const;

    // Save dialog (SaveDialog.cpp)
    void openSave();

    // Members in declaration order.
    double openTime = 0.0;
    // Every entry from the framework (paint, mouse, timer, text field) holds proc.stateLock while
    // it reads or changes the processor's layout and preset fields: a host may save, restore or
    // pick a program from another thread meanwhile.
    VeltoProcessor& proc;
    juce::Typeface::Ptr regularFace;
    juce::Typeface::Ptr lightFace;
    juce::Image paper;
    juce::Image texture;
    juce::Path wordmark;
    juce::Rectangle<float> titleBox;
    juce::Rectangle<float> wordmarkArea;
    float tineWidth = 640.0f;
    float panelX = 0.0f;
    float panelWidth = 0.0f;
    float soundRowY = 0.0f;
    float settingRowY = 0.0f;
    float knobRowY = 0.0f;
    float excitation[VeltoProcessor::numKeys] {};
    float phase1[VeltoProcessor::numKeys] {};
    float phase2[VeltoProcessor::numKeys] {};
    float glow[VeltoProcessor::numKeys] {};
    juce::int32 frameCount = 0;
    double now = 0.0;
    double lastTick = 0.0;
    juce::int32 seenPresetSerial = 0;
    Hit hover;
    Hit pressed;
    juce::Point<float> mouseDownPos;
    float dragStartValue = 0.0f;
    juce::String dragParamId;
    juce::int32 heldNote = -1;
    juce::int32 tineDragMode = 0;
    float bendTarget = 0.0f;
    float bendShown = 0.0f;
    HitKind reorderKind = HitKind::none;
    juce::int32 reorderIndex = -1;
    juce::Point<float> grabOffset;
    juce::Point<float> dragPos;
    bool reordering = false;
    std::unique_ptr<juce::TextEditor> inlineEditor;
    juce::String editMode;
    std::unique_ptr<juce::AlertWindow> saveDialog;
    juce::String presetNotice;
    double presetNoticeUntil = -1.0;
    velto::ui::PanelLook lookAndFeel;

    // The process's paper and texture resampled to a device scale below 2, or null at 2 and above.
    const velto::ui::SharedImages::Scaled* imagesAt (float deviceScale) const;

    // The window tells the view of every change of its size: a quick succession is a drag.
    void windowResized();
    // Seconds on the clock that times the size changes (a test drives one of its own).
    std::function<double()> resizeClock = [] { return juce::Time::getMillisecondCounterHiRes() * 0.001; };
    // A backdrop stretched during a drag, now due to be made exactly at the size it rests at.
    bool backdropStale() const;

    // Everything the slots' contents and the loading text are drawn from. While it stays the
    // same, a paint of the window copies them with the backdrop instead of drawing them again.
    struct PanelShows
    {
        std::vector<float> values;
        juce::StringArray knobs, sounds, settings;
        juce::NamedValueSet labels;
        juce::String presetName, editMode;
        Hit hover, pressed;
        bool editing = false, loaded = false;

        bool operator== (const PanelShows&) const = default;
    };
    PanelShows panelShows() const;
    // What the last paint of the window found shown, so a second paint that finds the same
    // makes the copy (a drag changes it on every paint and never does).
    std::optional<PanelShows> shownBefore;
    // True when the window's copy can hold the slots' contents for this paint; makes it when due.
    bool livePanelReady();
    void makeLivePanel (PanelShows shows);
    // The slots' contents (fields and fixed parts left to the backdrop when fromBackdrop), and
    // the loading text, in the painting order.
    void drawSlotContents (juce::Graphics&, bool fromBackdrop);
    void drawLoadingText (juce::Graphics&);

    // What a paint copies instead of drawing: paper, title box, every slot's field and the knob
    // cells' bodies at the device scale, made again when the scale, the settings row's slots or
    // a knob cell's opacity change.
    struct Backdrop
    {
        float scale = 0.0f;
        std::array<juce::Rectangle<float>, 4> settings {};
        // Per knob cell, what its grip, switch square and body were drawn for (empty: a cell
        // moved away).
        std::array<juce::String, VeltoProcessor::numKnobs> knobCells {};
        juce::Image image;
        // The same as the window shows it under the view's drawing: over the window's fill and
        // cut at the view's edges, opaque, the size of the window, for the view's transform.
        juce::Image window;
        juce::AffineTransform windowTransform;
        // The same with every tine grown and resting.
        juce::Image windowAtRest;
        // The same again with the slots' contents and the loading text as they were drawn for
        // liveShows.
        juce::Image windowLive;
        std::optional<PanelShows> liveShows;
    };
    Backdrop backdrop;
    // Text widths kept until the text changes: the preset slot's parts (the fixed arrows and
    // "SAVE", and the displayed preset name) and the bass sound's number.
    struct PresetTextWidths
    {
        juce::String name;
        float arrow = -1.0f, save = 0.0f, nameWidth = 0.0f;
    };
    mutable PresetTextWidths presetTextWidths;
    mutable float bassNumberWidth = -1.0f;
    // The "POLY / MONO" text as laid out for the switch's state and the slot's width.
    struct ModeText
    {
        int isMono = -1;
        float width = 0.0f;
        juce::TextLayout layout;
    };
    ModeText modeText;
    bool resizing = false;
    double lastResize = -1.0e9;
    std::array<juce::Rectangle<float>, 4> settingSlots() const;
    std::array<juce::String, VeltoProcessor::numKnobs> knobCells() const;
    void drawUnchanging (juce::Graphics&);
    void makeBackdrop (float deviceScale);
    // The paper over the whole canvas, resampled to the device scale below 2.
    void drawPaper (juce::Graphics&, float deviceScale) const;
    // Whether a paint at this device scale comes through the view's own uniform scale (a window).
    bool paintsAtWindowScale (float deviceScale) const;
    // Copies the backdrop for the area being painted; false when the paint draws everything itself.
    bool paintBackdrop (juce::Graphics&, float deviceScale);
    // Makes the backdrop when it is due; true when the one kept is a stand-in stretched from
    // another size during a drag.
    bool prepareBackdrop (float deviceScale);
    void makeWindowBackdrop (juce::Rectangle<int> windowArea, juce::AffineTransform viewTransform);
    juce::Rectangle<int> restingTineArea (int index, float deviceScale) const;
    // The window's own paint: the backdrop as the window shows it, in place of the window's fill.
    // A plain copy at whole pixels costs a fraction of the same copy through the view's scaled
    // clip. False when the window is not painted at whole device pixels: it then fills itself.
    bool paintUnder (juce::Graphics&, juce::Rectangle<int> windowArea);
    // Set by paintUnder for the view's paint that follows it in the same pass.
    bool backdropUnder = false;
    // Set by paintUnder when its copy holds the resting tines, for the tine painting that follows.
    bool restingTinesUnder = false;
    // Set by paintUnder when its copy holds the slots' contents and the loading text.
    bool panelUnder = false;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VeltoView)
};
