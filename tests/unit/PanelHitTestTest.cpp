#include "EditorTestSupport.h"

namespace
{
struct HitCase
{
    float x, y;
    HitKind kind;
    int index;
    const char* what;
};

void expectHits (const VeltoView& view, std::initializer_list<HitCase> cases)
{
    for (const auto& c : cases)
    {
        const auto hit = view.hitTest ({ c.x, c.y });
        EXPECT_EQ ((int) hit.kind, (int) c.kind) << c.what << " at " << c.x << ", " << c.y;
        EXPECT_EQ (hit.index, c.index) << c.what << " at " << c.x << ", " << c.y;
    }
}
} // namespace

TEST (PanelHitTest, TinesTitleAndEmptyCanvas)
{
    ViewFixture f;
    // clang-format off
    expectHits (f.view, {
        { 639.9f, 5.0f, HitKind::tines, 0, "tine field edge" },
        { 100.0f, 1000.0f, HitKind::tines, 0, "below the canvas" },
        { 640.0f, 5.0f, HitKind::none, -1, "right of the tines" },
        { 700.0f, 50.0f, HitKind::title, 0, "title box" },
        { 688.0f, 40.0f, HitKind::title, 0, "title box corner" },
        { 828.0f, 50.0f, HitKind::none, -1, "title box right edge is open" },
        { 1122.0f, 300.0f, HitKind::none, -1, "right of the knob grid" },
        { 2000.0f, -50.0f, HitKind::none, -1, "outside the canvas" },
    });
    // clang-format on
}

TEST (PanelHitTest, SoundColumnBands)
{
    ViewFixture f;
    const auto box = f.view.bassTypeBox (0);
    const auto pitch = f.view.soundSlot (1).getX() - f.view.soundSlot (0).getX();
    EXPECT_NEAR (pitch, 146.667f, 0.001f);
    EXPECT_NEAR (box.getY(), 130.0f, 1.0e-6f);

    // clang-format off
    expectHits (f.view, {
        { 693.0f, 130.0f, HitKind::soundGrip, 0, "grip beats the bass-type box" },
        { 705.9f, 143.9f, HitKind::soundGrip, 0, "grip corner" },
        { 706.0f, 130.0f, HitKind::soundName, 0, "right of the grip" },
        { box.getX() + 2.0f, 153.0f, HitKind::bassType, 0, "bass-type box over the level band" },
        { box.getX() + 2.0f + pitch, 153.0f, HitKind::soundLevel, 1, "same point in the strings column" },
        { box.getX() + 2.0f + 2.0f * pitch, 153.0f, HitKind::soundLevel, 2, "same point in the rhodes column" },
        { 720.0f, 152.0f, HitKind::soundLevel, 0, "level band is closed at the top" },
        { 720.0f, 167.99f, HitKind::soundLevel, 0, "level band bottom" },
        { 720.0f, 168.0f, HitKind::soundPan, 0, "pan area top" },
        { 720.0f, 229.99f, HitKind::soundPan, 0, "pan area bottom" },
        { 720.0f, 230.0f, HitKind::none, -1, "below the sound row" },
        { 830.0f, 200.0f, HitKind::none, -1, "gap between the first two columns" },
        { 834.667f, 200.0f, HitKind::soundPan, 1, "left edge of the second column" },
        { 1121.9f, 200.0f, HitKind::soundPan, 2, "right end of the last column" },
    });
    // clang-format on

    // The box follows the bass wherever the column sits.
    f.proc.soundOrder = { "rhodes", "strings", "bass" };
    const auto moved = f.view.bassTypeBox (2);
    // clang-format off
    expectHits (f.view, {
        { box.getX() + 2.0f, 153.0f, HitKind::soundLevel, 0, "old place of the bass" },
        { moved.getX() + 2.0f, 153.0f, HitKind::bassType, 2, "new place of the bass" },
    });
    // clang-format on
}

TEST (PanelHitTest, SettingsRowAndPresetParts)
{
    ViewFixture f;
    const auto name = f.view.presetPart (1);
    const auto next = f.view.presetPart (2);
    EXPECT_NEAR (f.view.presetPart (0).getX(), 701.0f, 1.0e-4f);
    EXPECT_NEAR (f.view.presetPart (3).getRight(), 688.0f + 166.4f - 4.0f, 1.0e-3f);
    EXPECT_NEAR (next.getX(), name.getRight() + 4.0f, 1.0e-4f);

    // clang-format off
    expectHits (f.view, {
        { 690.0f, 90.0f, HitKind::settingGrip, 0, "preset grip" },
        { 960.0f, 100.0f, HitKind::settingGrip, 2, "bansuri grip" },
        { 708.0f, 106.0f, HitKind::presetPrev, 0, "previous arrow" },
        { name.getCentreX(), 100.0f, HitKind::presetMenu, 0, "preset name" },
        { name.getRight() + 2.0f, 100.0f, HitKind::none, 0, "between name and next arrow" },
        { next.getCentreX(), 100.0f, HitKind::presetNext, 0, "next arrow" },
        { 840.0f, 100.0f, HitKind::presetSave, 0, "save" },
        { 855.0f, 100.0f, HitKind::none, -1, "gap after the preset slot" },
        { 880.0f, 100.0f, HitKind::monoSetting, 1, "mono" },
        { 980.0f, 100.0f, HitKind::bansuriSetting, 2, "bansuri" },
        { 1070.0f, 100.0f, HitKind::tuningSetting, 3, "tuning" },
        { 1070.0f, 112.0f, HitKind::none, -1, "below the settings row" },
    });
    // clang-format on

    // "preset" moved to the last slot: the slots and the preset parts follow it.
    f.proc.settingOrder = { "mono", "bansuri", "tuning", "preset" };
    const float xs[] { 688.0f, 777.2f, 866.4f, 955.6f };
    const float ws[] { 83.2f, 83.2f, 83.2f, 166.4f };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_NEAR (f.view.settingSlot (i).getX(), xs[i], 1.0e-3f) << i;
        EXPECT_NEAR (f.view.settingSlot (i).getWidth(), ws[i], 1.0e-3f) << i;
    }
    EXPECT_NEAR (f.view.presetPart (0).getX(), 968.6f, 1.0e-3f);
    // clang-format off
    expectHits (f.view, {
        { 720.0f, 100.0f, HitKind::monoSetting, 0, "mono first" },
        { 800.0f, 100.0f, HitKind::bansuriSetting, 1, "bansuri second" },
        { 900.0f, 100.0f, HitKind::tuningSetting, 2, "tuning third" },
        { 975.0f, 106.0f, HitKind::presetPrev, 3, "previous arrow in the last slot" },
    });
    // clang-format on

    // A short list reads as empty ids: one unit wide, a tuning-like slot.
    f.proc.settingOrder = { "mono" };
    expectHits (f.view, { { 1000.0f, 100.0f, HitKind::tuningSetting, 3, "missing entry" } });
}

TEST (PanelHitTest, KnobCells)
{
    ViewFixture f;
    const auto drive = f.view.knobSlot (8);
    const auto second = f.view.knobSlot (10);
    EXPECT_NEAR (second.getX(), 688.0f + 48.889f, 1.0e-3f);
    EXPECT_EQ (second.getY(), 318.0f);

    // clang-format off
    expectHits (f.view, {
        { 690.0f, 244.0f, HitKind::knobGrip, 0, "grip" },
        { 720.0f, 292.0f, HitKind::knob, 0, "caption band starts strictly below +50" },
        { 720.0f, 292.01f, HitKind::knobLabel, 0, "caption band" },
        { 720.0f, 311.99f, HitKind::knobLabel, 0, "cell bottom" },
        { 720.0f, 312.0f, HitKind::none, -1, "gap between the knob rows" },
        { 730.8f, 245.0f, HitKind::knob, 0, "attack has no module switch" },
        { drive.getRight() - 1.0f, 245.0f, HitKind::fxToggle, 8, "drive's module switch" },
        { drive.getRight() - 18.0f, 259.99f, HitKind::fxToggle, 8, "switch box corner" },
        { drive.getRight() - 18.1f, 245.0f, HitKind::knob, 8, "left of the switch box" },
        { drive.getRight() - 1.0f, 260.0f, HitKind::knob, 8, "below the switch box" },
        { second.getX() + 1.0f, second.getY() + 1.0f, HitKind::knobGrip, 10, "second row grip" },
    });
    // clang-format on

    // Every knob without a module keeps its corner as knob.
    for (auto* id : { "attack", "decay", "release", "meend", "vibrato", "air", "swell", "volume" })
    {
        const auto slot = f.proc.knobOrder.indexOf (id);
        const auto cell = f.view.knobSlot (slot);
        EXPECT_EQ ((int) f.view.hitTest ({ cell.getRight() - 2.0f, cell.getY() + 2.0f }).kind, (int) HitKind::knob) << id;
    }
}
