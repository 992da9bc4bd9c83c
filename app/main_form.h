// MainForm: the helper's host window, without a display.
//
// On Linux the helper has no window system. What the host window does for
// the system is kept here as plain state and rules:
//   - its window procedure, which turns a device-change broadcast
//     (WM_DEVICECHANGE with DBT_DEVNODES_CHANGED) into a camera rescan;
//   - its fixed settings (title, name, size, no control box, no close
//     command, invisible and disabled);
//   - its image view: the fit / actual-pixels / zoom x8 modes, the rectangle
//     the image is drawn into, the part of the image that is drawn, the
//     accepted clicks and the window titles they set.
// The image view needs no decoder: an image is handed over by its decoded
// size. Nothing in the helper hands it one; it is idle at run time.
//
// Threads: the main thread only. MainForm holds no lock.
#ifndef TZ_APP_MAIN_FORM_H_
#define TZ_APP_MAIN_FORM_H_

#include <cstdint>
#include <string>

namespace tether_zelvan {

// The window message and parameter that mean "the set of devices changed".
constexpr uint32_t kWmDeviceChange = 0x0219;
constexpr uint32_t kDbtDevNodesChanged = 7;

// A rectangle in pixels (x, y of the top-left corner, width, height).
struct Rectangle {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Rectangle& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
  bool operator!=(const Rectangle& o) const { return !(*this == o); }
};

enum class MouseButton { kLeft, kRight, kMiddle, kOther };

// Rounds to the nearest integer, halves to the even neighbour, and clamps
// the result into the int32 range (NaN gives 0).
int32_t RoundHalfEven(double value);

class MainForm {
 public:
  // What a device-change broadcast runs (the camera rescan).
  using DeviceChangeHandler = void (*)();

  // The form's fixed texts.
  static constexpr const char* kName = "MainForm";
  static constexpr const char* kInitialTitle = "Tether Zelvan";
  static constexpr const char* kFitTitle = "Tether Zelvan Preview";
  static constexpr const char* kActualPixelsTitle = "Tether Zelvan Preview - Actula Pixels";
  static constexpr const char* kZoom8Title = "Tether Zelvan Preview - Zoom x8";

  // View modes (zoom_mag_).
  static constexpr uint32_t kModeActualPixels = 0;
  static constexpr uint32_t kModeFit = 1;
  static constexpr uint32_t kModeZoom8 = 8;

  // Builds the form with its fixed settings: client area 116 x 0, the
  // picture area filling it, title "Tether Zelvan", no control box, the
  // close command removed from the system menu, invisible, disabled.
  // `on_devices_changed` runs for every device-change broadcast; null runs
  // nothing.
  explicit MainForm(DeviceChangeHandler on_devices_changed);

  MainForm(const MainForm&) = delete;
  MainForm& operator=(const MainForm&) = delete;

  // The window procedure. For WM_DEVICECHANGE whose wParam, taken as a
  // 32-bit integer, is DBT_DEVNODES_CHANGED, runs the device-change handler
  // and returns when it has returned. Every other message does nothing
  // here (the default processing has nothing to do without a display).
  void WndProc(uint32_t message, uint64_t w_param);

  // Hands over a decoded image of `width` x `height` pixels: it becomes the
  // current image, the clip rectangle becomes the whole image, the mode
  // becomes fit (the title is left as it is) and the picture is repainted.
  // A size that is not positive stands for bytes that cannot be decoded:
  // returns false and keeps the previous image and mode.
  bool ShowPreviewImage(int32_t width, int32_t height);

  // Resizes the picture area (it fills the client area) and repaints.
  // Negative sizes count as 0.
  void SetClientSize(int32_t width, int32_t height);

  // pictureBox1_Paint: recomputes the draw rectangle and the zoom ratio, and
  // in actual-pixels mode the clip rectangle from the last clicked point.
  // Draws nothing more when there is no image.
  void Paint();

  // pictureBox1_MouseClick at picture-area point (x, y). Accepted only when
  // there is an image and the point lies strictly inside the draw
  // rectangle; then the left button toggles actual pixels and any other
  // button toggles zoom x8. Returns whether the click was accepted.
  bool MouseClick(int32_t x, int32_t y, MouseButton button);

  // State, for whoever draws the form and for tests.
  const std::string& title() const { return title_; }
  const char* name() const { return kName; }
  uint32_t zoom_mag() const { return zoom_mag_; }
  bool has_image() const { return has_image_; }
  int32_t image_width() const { return image_width_; }
  int32_t image_height() const { return image_height_; }
  int32_t client_width() const { return client_width_; }
  int32_t client_height() const { return client_height_; }
  const Rectangle& draw_rectangle() const { return draw_image_rectangle_on_picture_box_; }
  const Rectangle& clip_rectangle() const { return clip_rectangle_on_image_; }
  double zoom_ratio() const { return zoom_ratio_; }
  int32_t image_point_x() const { return img_point_x_; }
  int32_t image_point_y() const { return img_point_y_; }
  bool visible() const { return visible_; }
  bool enabled() const { return enabled_; }
  bool has_control_box() const { return control_box_; }
  bool system_menu_has_close() const { return system_menu_has_close_; }

 private:
  void MouseClickLeft(int32_t x, int32_t y);
  void MouseClickRight(int32_t x, int32_t y);
  // Stores the image pixel under picture-area point (x, y).
  void StoreClickedPoint(int32_t x, int32_t y);
  // The actual-pixels clip rectangle for the stored point and the current
  // draw rectangle.
  Rectangle ActualPixelsClip() const;
  Rectangle WholeImage() const { return Rectangle{0, 0, image_width_, image_height_}; }

  const DeviceChangeHandler on_devices_changed_;

  std::string title_;
  int32_t client_width_;
  int32_t client_height_;
  bool visible_;
  bool enabled_;
  bool control_box_;
  bool system_menu_has_close_;

  bool has_image_ = false;
  int32_t image_width_ = 0;
  int32_t image_height_ = 0;

  Rectangle draw_image_rectangle_on_picture_box_;
  Rectangle clip_rectangle_on_image_;
  double zoom_ratio_ = 0.0;
  uint32_t zoom_mag_ = kModeFit;
  int32_t img_point_x_ = 0;
  int32_t img_point_y_ = 0;
};

}  // namespace tether_zelvan

#endif  // TZ_APP_MAIN_FORM_H_
