/*
 * Encodes a text with libqrencode and draws each dark module as a unit square in one SVG path.
 */
#include "web/qr_svg.h"

#include <qrencode.h>

#include <memory>

namespace web {

std::string qr_svg(const std::string& text) {
  // Version 0 lets the library choose the smallest size that fits; the pointer frees the code on
  // each return.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return "";
  constexpr int kQuiet = 4;
  const int width = code->width;
  // The smallest code, 21 modules wide, gives a side of 29.
  const int side = width + 2 * kQuiet;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    std::to_string(side) + " " + std::to_string(side) +
                    "\" shape-rendering=\"crispEdges\">" +
                    "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // The low bit of each module's byte says whether it is dark.
      if (code->data[y * width + x] & 1) {
        // The dark module at 0,0 becomes "M4 4h1v1h-1z".
        svg += "M" + std::to_string(x + kQuiet) + " " + std::to_string(y + kQuiet) + "h1v1h-1z";
      }
    }
  }
  svg += "\"/></svg>\n";
  return svg;
}

}  // namespace web
