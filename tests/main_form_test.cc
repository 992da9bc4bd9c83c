// The host window without a display: device-change routing, the fixed
// window settings and the image view's modes, rectangles and clicks.
#include "app/main_form.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace tether_zelvan {
namespace {

// The handler given to MainForm takes no argument, so it counts in a global. A test that uses it
// must set the count to zero first.
int g_rescans = 0;
void CountRescan() { ++g_rescans; }

Rectangle R(int32_t x, int32_t y, int32_t w, int32_t h) { return Rectangle{x, y, w, h}; }

// An exact half goes to the even side, so 2.5 gives 2 but 3.5 gives 4, while 2.4999 and 2.5001 go
// to the nearer number. The values 131.25, 176.75 and 37.5 come up again as the clip rectangle in
// RightClickZoomsToAnEighthAndBack.
TEST(RoundHalfEvenTest, HalvesGoToTheEvenNeighbour) {
  struct Case {
    double in;
    int32_t out;
  } cases[] = {
      {0.5, 0},   {1.5, 2},   {2.5, 2},   {3.5, 4},   {-0.5, 0},  {-1.5, -2}, {-2.5, -2},
      {2.4999, 2}, {2.5001, 3}, {131.25, 131}, {176.75, 177}, {37.5, 38}, {0.0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundHalfEven(c.in), c.out) << c.in;
}

// Converting a double outside the int32_t range is undefined in C++, so such values must be
// clamped before the cast. NaN lies on neither side of a limit and needs its own answer, 0.
TEST(RoundHalfEvenTest, OutOfRangeAndNaNAreClamped) {
  EXPECT_EQ(RoundHalfEven(1e20), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(RoundHalfEven(-1e20), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(RoundHalfEven(std::numeric_limits<double>::infinity()),
            std::numeric_limits<int32_t>::max());
  EXPECT_EQ(RoundHalfEven(std::nan("")), 0);
}

// A rescan needs both the right message and the value 7 in the low half of wparam. 0x100000007 cut
// to 32 bits is 7 and counts, while 0x8000 does not.
TEST(MainFormWndProcTest, OnlyDevNodesChangedRescans) {
  struct Case {
    uint32_t message;
    uint64_t wparam;
    int rescans;
  } cases[] = {
      {kWmDeviceChange, 7, 1},
      {kWmDeviceChange, 0x8000, 0},  // device arrival
      {kWmDeviceChange, 0x8004, 0},  // device removal complete
      {kWmDeviceChange, 0x0018, 0},  // configuration changed
      {kWmDeviceChange, 0, 0},
      {0x0218, 7, 0},                     // another message with the same parameter
      {0x0010, 7, 0},                     // WM_CLOSE
      {kWmDeviceChange, 0x100000007ull, 1},  // only the low 32 bits count
      {kWmDeviceChange, 0xFFFFFFFF00000007ull, 1},
  };
  for (const Case& c : cases) {
    g_rescans = 0;
    MainForm form(&CountRescan);
    form.WndProc(c.message, c.wparam);
    EXPECT_EQ(g_rescans, c.rescans) << std::hex << c.message << " " << c.wparam;
  }
}

// Repeated broadcasts are not merged: three messages give three rescans. The form without a
// handler passes simply by not crashing, so WndProc must test the pointer before it calls it.
TEST(MainFormWndProcTest, EveryBroadcastRescansAgainAndNullHandlerIsHarmless) {
  g_rescans = 0;
  MainForm form(&CountRescan);
  for (int i = 0; i < 3; ++i) form.WndProc(kWmDeviceChange, kDbtDevNodesChanged);
  EXPECT_EQ(g_rescans, 3);
  MainForm quiet(nullptr);
  quiet.WndProc(kWmDeviceChange, kDbtDevNodesChanged);
}

// The client area starts 116 wide and 0 high, which is why most tests below call SetClientSize
// before they look at rectangles.
TEST(MainFormTest, FixedWindowSettings) {
  MainForm form(nullptr);
  EXPECT_EQ(form.title(), "Tether Zelvan");
  EXPECT_STREQ(form.name(), "MainForm");
  EXPECT_EQ(form.client_width(), 116);
  EXPECT_EQ(form.client_height(), 0);
  EXPECT_FALSE(form.visible());
  EXPECT_FALSE(form.enabled());
  EXPECT_FALSE(form.has_control_box());
  EXPECT_FALSE(form.system_menu_has_close());
  EXPECT_FALSE(form.has_image());
}

// The point (100, 50) is the middle of the area and would be accepted if an image were there, so
// it is the missing image that refuses the click.
TEST(MainFormTest, WithoutImagePaintDrawsNothingAndClicksAreIgnored) {
  MainForm form(nullptr);
  form.SetClientSize(200, 100);
  form.Paint();
  EXPECT_EQ(form.draw_rectangle(), R(0, 0, 0, 0));
  EXPECT_FALSE(form.MouseClick(100, 50, MouseButton::kLeft));
  EXPECT_FALSE(form.MouseClick(100, 50, MouseButton::kRight));
  EXPECT_EQ(form.title(), "Tether Zelvan");
}

// With a height of 0 the fitted width is 0 too, and centring puts the empty rectangle at 116 / 2 =
// 58. It has no inside, so even a click on its own corner is refused and the ratio of 0 is not
// used to find an image point.
TEST(MainFormTest, AtTheDesignSizeNothingIsDrawnAndNoClickIsAccepted) {
  MainForm form(nullptr);
  ASSERT_TRUE(form.ShowPreviewImage(400, 300));
  EXPECT_EQ(form.draw_rectangle(), R(58, 0, 0, 0));
  EXPECT_EQ(form.zoom_ratio(), 0.0);
  EXPECT_FALSE(form.MouseClick(58, 0, MouseButton::kLeft));
  EXPECT_EQ(form.zoom_mag(), MainForm::kModeFit);
}

// A width or height that is not positive is refused before anything changes. The mode is checked
// as well as the size because a successful call would have put zoom x8 back to fit.
TEST(MainFormTest, UndecodableImageKeepsThePreviousOne) {
  MainForm form(nullptr);
  form.SetClientSize(200, 100);
  ASSERT_TRUE(form.ShowPreviewImage(400, 300));
  ASSERT_TRUE(form.MouseClick(100, 50, MouseButton::kRight));
  EXPECT_FALSE(form.ShowPreviewImage(0, 300));
  EXPECT_FALSE(form.ShowPreviewImage(400, -1));
  EXPECT_EQ(form.image_width(), 400);
  EXPECT_EQ(form.zoom_mag(), MainForm::kModeZoom8);
}

// One image size, one client area and the rectangle the image must be drawn in.
struct FitCase {
  int32_t image_w, image_h, area_w, area_h;
  Rectangle draw;
};

// The image keeps its proportions and fills the area in one direction. For 400 x 300 in 200 x 100
// the full width would need a height of 150, so the height is 100 and the width 133.33, cut to
// 133. The left edge is (200 - 133) / 2 = 33.5, cut to 33.
TEST(MainFormTest, DrawRectangleFitsAndCentres) {
  const FitCase cases[] = {
      {400, 300, 200, 100, R(33, 0, 133, 100)},   // height-limited, centred across
      {400, 100, 200, 100, R(0, 25, 200, 50)},    // width-limited, centred down
      {400, 200, 200, 100, R(0, 0, 200, 100)},    // exact fit
      {50, 25, 200, 100, R(0, 0, 200, 100)},      // enlarged
      {100, 50, 400, 400, R(0, 100, 400, 200)},   // enlarged, width-limited
      {300, 200, 1000, 100, R(425, 0, 150, 100)}, // w = 100 / (2/3), truncated
      {7, 3, 10, 10, R(0, 3, 10, 4)},             // h = 10 * 3/7 = 4.28 truncated
      {1, 100000, 500, 1, R(250, 0, 0, 1)},       // too narrow to show
  };
  for (const FitCase& c : cases) {
    MainForm form(nullptr);
    form.SetClientSize(c.area_w, c.area_h);
    ASSERT_TRUE(form.ShowPreviewImage(c.image_w, c.image_h));
    EXPECT_EQ(form.draw_rectangle(), c.draw)
        << c.image_w << "x" << c.image_h << " in " << c.area_w << "x" << c.area_h;
    // The ratio comes from the truncated width, 133 / 400 = 0.3325 and not 0.3333. Clicks are
    // turned into image pixels with this value, so a change here moves the clicked points too.
    EXPECT_DOUBLE_EQ(form.zoom_ratio(), static_cast<double>(c.draw.width) / c.image_w);
    EXPECT_EQ(form.clip_rectangle(), R(0, 0, c.image_w, c.image_h));
  }
}

// Products of these sizes do not fit in 32 bits. The right height is 300 / 2147483647, which
// truncates to 0.
TEST(MainFormTest, VeryWideImageDoesNotOverflow) {
  MainForm form(nullptr);
  form.SetClientSize(300, std::numeric_limits<int32_t>::max());
  ASSERT_TRUE(form.ShowPreviewImage(std::numeric_limits<int32_t>::max(), 1));
  EXPECT_EQ(form.draw_rectangle().width, 300);
  EXPECT_EQ(form.draw_rectangle().height, 0);
}

// Image 400 x 300 in a 200 x 100 area: draw (33, 0, 133, 100), ratio
// 0.3325; the point (100, 50) is image pixel (202, 150).
class ClickTest : public ::testing::Test {
 protected:
  ClickTest() : form_(nullptr) {
    form_.SetClientSize(200, 100);
    form_.ShowPreviewImage(400, 300);
  }
  // googletest builds a new fixture for each test, so the mode and title left by one test do not
  // reach the next.
  MainForm form_;
};

// The edges themselves do not count: x must lie between 33 and 33 + 133 = 166, and y between 0 and
// 100. Each case builds its own form because an accepted click changes the mode for the next one.
TEST_F(ClickTest, OnlyClicksStrictlyInsideAreAccepted) {
  struct Case {
    int32_t x, y;
    bool accepted;
  } cases[] = {
      {33, 50, false},  {34, 50, true},   // left edge / one pixel inside
      {166, 50, false}, {165, 50, true},  // right edge / inside
      {100, 0, false},  {100, 1, true},   // top edge / inside
      {100, 100, false}, {100, 99, true}, // bottom edge / inside
      {10, 50, false},  {190, 50, false}, {100, -5, false}, {-1, -1, false},
  };
  for (const Case& c : cases) {
    MainForm form(nullptr);
    form.SetClientSize(200, 100);
    form.ShowPreviewImage(400, 300);
    EXPECT_EQ(form.MouseClick(c.x, c.y, MouseButton::kLeft), c.accepted) << c.x << "," << c.y;
    EXPECT_EQ(form.zoom_mag(), c.accepted ? MainForm::kModeActualPixels : MainForm::kModeFit);
    // Showing an image does not touch the title, so after a refused click it is still the initial
    // one and not the fit title.
    EXPECT_EQ(form.title(), c.accepted ? MainForm::kActualPixelsTitle : MainForm::kInitialTitle);
  }
}

// The clip is an eighth of the image each way and starts at the point minus an eighth of the
// point: 202 - 202 / 8 = 176.75. The point thus keeps its relative place in the clip, and the clip
// cannot run over the image's edge by more than rounding.
TEST_F(ClickTest, RightClickZoomsToAnEighthAndBack) {
  ASSERT_TRUE(form_.MouseClick(100, 50, MouseButton::kRight));
  EXPECT_EQ(form_.zoom_mag(), MainForm::kModeZoom8);
  EXPECT_EQ(form_.title(), "Tether Zelvan Preview - Zoom x8");
  EXPECT_EQ(form_.image_point_x(), 202);  // 67 / 0.3325 = 201.50
  EXPECT_EQ(form_.image_point_y(), 150);  // 50 / 0.3325 = 150.38
  // (202 - 25.25, 150 - 18.75, 400 / 8, 300 / 8 = 37.5 -> 38)
  EXPECT_EQ(form_.clip_rectangle(), R(177, 131, 50, 38));
  form_.Paint();  // painting in zoom x8 keeps the clip
  EXPECT_EQ(form_.clip_rectangle(), R(177, 131, 50, 38));

  ASSERT_TRUE(form_.MouseClick(100, 50, MouseButton::kMiddle));
  EXPECT_EQ(form_.zoom_mag(), MainForm::kModeFit);
  EXPECT_EQ(form_.title(), "Tether Zelvan Preview");
  EXPECT_EQ(form_.clip_rectangle(), R(0, 0, 400, 300));
}

// k is the whole-number part of image width over drawn width. The clip has the size of the drawn
// rectangle, so one image pixel covers one screen pixel, and it starts at the point minus point /
// k: 202 - 202 / 3 = 134.67, rounded to 135.
TEST_F(ClickTest, FromZoom8ALeftClickGoesToActualPixels) {
  ASSERT_TRUE(form_.MouseClick(100, 50, MouseButton::kRight));
  ASSERT_TRUE(form_.MouseClick(100, 50, MouseButton::kLeft));
  EXPECT_EQ(form_.zoom_mag(), MainForm::kModeActualPixels);
  EXPECT_EQ(form_.title(), "Tether Zelvan Preview - Actula Pixels");
  // k = 400 / 133 = 3: (202 - 67.33, 150 - 50, 133, 100)
  EXPECT_EQ(form_.clip_rectangle(), R(135, 100, 133, 100));
}

// Left switches between fit and actual pixels, right between fit and zoom x8, and each also leads
// straight over from the other's mode. From zoom x8 a button other than left goes back to fit.
TEST_F(ClickTest, ModeTransitionTable) {
  // From each mode, where each button leads.
  struct Case {
    std::vector<MouseButton> path;
    uint32_t mode;
    const char* title;
  } cases[] = {
      {{MouseButton::kLeft}, 0, MainForm::kActualPixelsTitle},
      {{MouseButton::kRight}, 8, MainForm::kZoom8Title},
      {{MouseButton::kLeft, MouseButton::kLeft}, 1, MainForm::kFitTitle},
      {{MouseButton::kLeft, MouseButton::kRight}, 8, MainForm::kZoom8Title},
      {{MouseButton::kRight, MouseButton::kLeft}, 0, MainForm::kActualPixelsTitle},
      {{MouseButton::kRight, MouseButton::kRight}, 1, MainForm::kFitTitle},
      {{MouseButton::kRight, MouseButton::kOther}, 1, MainForm::kFitTitle},
  };
  for (const Case& c : cases) {
    MainForm form(nullptr);
    form.SetClientSize(200, 100);
    form.ShowPreviewImage(400, 300);
    for (MouseButton b : c.path) ASSERT_TRUE(form.MouseClick(100, 50, b));
    EXPECT_EQ(form.zoom_mag(), c.mode);
    EXPECT_EQ(form.title(), c.title);
  }
}

// The clicked pixel (202, 150) is remembered and the clip is worked out again from it at each
// resize. With a height of 0 the drawn width is 0, so k cannot be computed and the whole image is
// the fallback.
TEST_F(ClickTest, ActualPixelsFollowsResizes) {
  ASSERT_TRUE(form_.MouseClick(100, 50, MouseButton::kLeft));
  form_.SetClientSize(400, 300);  // drawn at its own size: k = 1
  EXPECT_EQ(form_.draw_rectangle(), R(0, 0, 400, 300));
  EXPECT_EQ(form_.clip_rectangle(), R(0, 0, 400, 300));
  form_.SetClientSize(100, 50);  // w = 66, k = 6: (202 - 33.67, 150 - 25)
  EXPECT_EQ(form_.draw_rectangle(), R(17, 0, 66, 50));
  EXPECT_EQ(form_.clip_rectangle(), R(168, 125, 66, 50));
  form_.SetClientSize(100, 0);  // not drawn at all: whole image, no fault
  EXPECT_EQ(form_.clip_rectangle(), R(0, 0, 400, 300));
}

TEST(MainFormTest, ActualPixelsOfAnEnlargedImageShowsTheWholeImage) {
  // 100 x 50 drawn at 400 x 200: the truncated quotient k is 0.
  MainForm form(nullptr);
  form.SetClientSize(400, 400);
  ASSERT_TRUE(form.ShowPreviewImage(100, 50));
  // The image is drawn at (0, 100, 400, 200) with ratio 4, so the click is pixel (200 / 4, (200 -
  // 100) / 4) = (50, 25). The mode still changes, but k = 0 cannot serve as a divisor and the clip
  // stays the whole image.
  ASSERT_TRUE(form.MouseClick(200, 200, MouseButton::kLeft));
  EXPECT_EQ(form.zoom_mag(), MainForm::kModeActualPixels);
  EXPECT_EQ(form.image_point_x(), 50);
  EXPECT_EQ(form.image_point_y(), 25);
  EXPECT_EQ(form.clip_rectangle(), R(0, 0, 100, 50));
  form.Paint();
  EXPECT_EQ(form.clip_rectangle(), R(0, 0, 100, 50));
}

TEST(MainFormTest, ClickedPointRoundsHalvesToEven) {
  // 50 x 25 drawn at 200 x 100: ratio 4; (10, 10) is pixel (2.5, 2.5) -> (2, 2).
  MainForm form(nullptr);
  form.SetClientSize(200, 100);
  ASSERT_TRUE(form.ShowPreviewImage(50, 25));
  ASSERT_TRUE(form.MouseClick(10, 10, MouseButton::kRight));
  EXPECT_EQ(form.image_point_x(), 2);
  EXPECT_EQ(form.image_point_y(), 2);
  // (2 - 0.25, 2 - 0.25, 50 / 8 = 6.25, 25 / 8 = 3.125)
  EXPECT_EQ(form.clip_rectangle(), R(2, 2, 6, 3));
  // (14, 10) is pixel 3.5 -> 4.
  ASSERT_TRUE(form.MouseClick(14, 10, MouseButton::kRight));
  // The form was in zoom x8 here, yet the point is found from the whole image: 14 / 4 = 3.5. Going
  // through the clip (2, 2, 6, 3) would have given about 2.
  EXPECT_EQ(form.image_point_x(), 4);
}

// A new image resets the mode and the clip, but the title waits for the next accepted click. 640 x
// 480 has the proportions of 400 x 300, so the drawn rectangle stays the same.
TEST_F(ClickTest, NewImageInZoom8ShowsItWholeInFitAndKeepsTheTitle) {
  ASSERT_TRUE(form_.MouseClick(100, 50, MouseButton::kRight));
  ASSERT_TRUE(form_.ShowPreviewImage(640, 480));
  EXPECT_EQ(form_.zoom_mag(), MainForm::kModeFit);
  EXPECT_EQ(form_.clip_rectangle(), R(0, 0, 640, 480));
  EXPECT_EQ(form_.title(), "Tether Zelvan Preview - Zoom x8");
  EXPECT_EQ(form_.draw_rectangle(), R(33, 0, 133, 100));
}

}  // namespace
}  // namespace tether_zelvan
