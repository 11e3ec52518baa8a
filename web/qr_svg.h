// A QR code of a text as an SVG image, made with libqrencode.
#pragma once

#include <string>

namespace web {

// The SVG document of text's QR code (error correction level M, a quiet
// zone of four modules, black on white); "" when the text cannot be encoded
// (too long for a QR code) or memory ran out.
std::string qr_svg(const std::string& text);

}  // namespace web
