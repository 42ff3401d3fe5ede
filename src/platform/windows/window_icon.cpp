/*
 * Loads the program's default icon at the system icon size and reads an icon's pixels into a
 * top-down RGBA buffer, freeing the two bitmaps GetIconInfo hands back on every path once that
 * call succeeds.
 */
#include "platform/windows/window_icon.h"

namespace tarvel::platform::win {

HICON load_default_icon(HMODULE module) {
  // A null module becomes the running executable's own handle.
  if (!module) module = GetModuleHandleW(nullptr);
  const int cx = default_icon_edge(GetSystemMetrics(SM_CXICON));
  const int cy = default_icon_edge(GetSystemMetrics(SM_CYICON));
  return static_cast<HICON>(
      LoadImageW(module, MAKEINTRESOURCEW(kDefaultIconGroup), IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR));
}

std::optional<RgbaImage> icon_pixels(HICON icon) {
  if (!icon) return std::nullopt;
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return std::nullopt;
  std::optional<RgbaImage> out;
  BITMAP bm{};
  // A monochrome icon has no color bitmap and so yields no pixels.
  if (info.hbmColor && GetObjectW(info.hbmColor, sizeof bm, &bm) && bm.bmWidth > 0 && bm.bmHeight > 0) {
    RgbaImage img;
    img.width = bm.bmWidth;
    img.height = bm.bmHeight;
    // Four bytes a pixel: a 32 by 32 icon needs 4096.
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 4);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = img.width;
    bi.bmiHeader.biHeight = -img.height;  // top row first
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    HDC dc = GetDC(nullptr);
    // GetDIBits returns the number of lines copied; anything short of the full height leaves out
    // empty.
    if (GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(img.height), img.pixels.data(), &bi, DIB_RGB_COLORS) ==
        img.height) {
      // Swapping bytes 0 and 2 of each pixel turns the stored blue-first order into RGBA.
      for (std::size_t i = 0; i < img.pixels.size(); i += 4) std::swap(img.pixels[i], img.pixels[i + 2]);  // BGRA
      out = std::move(img);
    }
    ReleaseDC(nullptr, dc);
  }
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return out;
}

}  // namespace tarvel::platform::win
