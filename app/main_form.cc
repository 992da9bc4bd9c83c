#include "app/main_form.h"

#include <cfenv>
#include <cmath>
#include <limits>

namespace tether_zelvan {

namespace {

constexpr int32_t kDesignClientWidth = 116;
constexpr int32_t kDesignClientHeight = 0;

// Truncates a non-negative double towards zero into an int32, clamped.
int32_t TruncateToInt32(double value) {
  if (!(value > 0)) return 0;  // also NaN
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(value);
}

}  // namespace

int32_t RoundHalfEven(double value) {
  if (std::isnan(value)) return 0;
  // nearbyint follows the current rounding mode; the process never leaves
  // the default (to nearest, ties to even), but make it explicit.
  const int saved = std::fegetround();
  if (saved != FE_TONEAREST) std::fesetround(FE_TONEAREST);
  double r = std::nearbyint(value);
  if (saved != FE_TONEAREST) std::fesetround(saved);
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(r);
}

MainForm::MainForm(DeviceChangeHandler on_devices_changed)
    : on_devices_changed_(on_devices_changed),
      title_(kInitialTitle),
      client_width_(kDesignClientWidth),
      client_height_(kDesignClientHeight),
      visible_(false),
      enabled_(false),
      control_box_(false),
      system_menu_has_close_(false) {}

void MainForm::WndProc(uint32_t message, uint64_t w_param) {
  // wParam is looked at as a 32-bit integer: only its low 32 bits count.
  if (message == kWmDeviceChange && static_cast<uint32_t>(w_param) == kDbtDevNodesChanged) {
    if (on_devices_changed_ != nullptr) on_devices_changed_();
  }
}

bool MainForm::ShowPreviewImage(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return false;
  has_image_ = true;
  image_width_ = width;
  image_height_ = height;
  clip_rectangle_on_image_ = WholeImage();
  zoom_mag_ = kModeFit;
  Paint();
  return true;
}

void MainForm::SetClientSize(int32_t width, int32_t height) {
  client_width_ = width < 0 ? 0 : width;
  client_height_ = height < 0 ? 0 : height;
  Paint();
}

void MainForm::Paint() {
  if (!has_image_) return;
  const double area_w = client_width_;
  const double area_h = client_height_;
  const double a = static_cast<double>(image_height_) / static_cast<double>(image_width_);

  // The fitted size: full height first; when that is too wide, full width.
  // The comparison is made before truncating so that a very wide image
  // cannot overflow the integer.
  double w_fit = area_h / a;
  int32_t w;
  int32_t h;
  if (TruncateToInt32(w_fit) > client_width_) {
    w = client_width_;
    h = TruncateToInt32(area_w * a);
  } else {
    w = TruncateToInt32(w_fit);
    h = client_height_;
  }
  const int32_t x = (client_width_ - w) / 2;
  const int32_t y = (client_height_ - h) / 2;
  draw_image_rectangle_on_picture_box_ = Rectangle{x, y, w, h};
  zoom_ratio_ = static_cast<double>(w) / static_cast<double>(image_width_);

  if (zoom_mag_ == kModeActualPixels) clip_rectangle_on_image_ = ActualPixelsClip();
}

Rectangle MainForm::ActualPixelsClip() const {
  const Rectangle& draw = draw_image_rectangle_on_picture_box_;
  // k is how many image pixels one drawn pixel stands for, truncated. When
  // the image is drawn at or above its own size (k = 0), or not drawn at
  // all, there is nothing finer to show: the clip is the whole image.
  if (draw.width <= 0 || draw.height <= 0) return WholeImage();
  const double k = static_cast<double>(image_width_ / draw.width);
  if (k == 0.0) return WholeImage();
  const double p = img_point_x_;
  const double q = img_point_y_;
  return Rectangle{RoundHalfEven(p - p / k), RoundHalfEven(q - q / k), draw.width, draw.height};
}

bool MainForm::MouseClick(int32_t x, int32_t y, MouseButton button) {
  if (!has_image_) return false;
  const Rectangle& d = draw_image_rectangle_on_picture_box_;
  // Strictly inside; computed in 64 bits so that no edge can overflow.
  const int64_t left = d.x, top = d.y;
  const int64_t right = left + d.width, bottom = top + d.height;
  if (!(x > left && x < right && y > top && y < bottom)) return false;
  if (button == MouseButton::kLeft) {
    MouseClickLeft(x, y);
  } else {
    MouseClickRight(x, y);
  }
  return true;
}

void MainForm::StoreClickedPoint(int32_t x, int32_t y) {
  // An accepted click lies strictly inside a draw rectangle of positive
  // width, so the zoom ratio is positive here.
  const Rectangle& d = draw_image_rectangle_on_picture_box_;
  img_point_x_ = RoundHalfEven(static_cast<double>(static_cast<int64_t>(x) - d.x) / zoom_ratio_);
  img_point_y_ = RoundHalfEven(static_cast<double>(static_cast<int64_t>(y) - d.y) / zoom_ratio_);
}

void MainForm::MouseClickLeft(int32_t x, int32_t y) {
  if (zoom_mag_ != kModeActualPixels) {
    zoom_mag_ = kModeActualPixels;
    title_ = kActualPixelsTitle;
  } else {
    zoom_mag_ = kModeFit;
    title_ = kFitTitle;
  }
  StoreClickedPoint(x, y);
  clip_rectangle_on_image_ = (zoom_mag_ == kModeActualPixels) ? ActualPixelsClip() : WholeImage();
  Paint();
}

void MainForm::MouseClickRight(int32_t x, int32_t y) {
  if (zoom_mag_ != kModeZoom8) {
    zoom_mag_ = kModeZoom8;
    title_ = kZoom8Title;
  } else {
    zoom_mag_ = kModeFit;
    title_ = kFitTitle;
  }
  StoreClickedPoint(x, y);
  if (zoom_mag_ == kModeZoom8) {
    const double p = img_point_x_;
    const double q = img_point_y_;
    clip_rectangle_on_image_ =
        Rectangle{RoundHalfEven(p - p / 8.0), RoundHalfEven(q - q / 8.0),
                  RoundHalfEven(image_width_ / 8.0), RoundHalfEven(image_height_ / 8.0)};
  } else {
    clip_rectangle_on_image_ = WholeImage();
  }
  Paint();
}

}  // namespace tether_zelvan
