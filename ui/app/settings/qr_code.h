#pragma once
// The pairing link as a QR code picture (error correction M, the text's
// UTF-8 bytes as 8-bit data), with the usual quiet zone of four modules.
// Any thread.

#include <optional>

#include <QImage>
#include <QString>

namespace tavelin::settings {

struct QRCode {
    // `scale` pixels per module; none when the text does not fit a code.
    [[nodiscard]] static std::optional<QImage> image(const QString& text, int scale);
};

}  // namespace tavelin::settings
