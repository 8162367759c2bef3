/*
 * Encodes the text with libqrencode and paints every dark module as a black square on a white
 * picture. A bad scale, a failed encoding or a failed allocation gives no picture.
 */
#include "ui/app/settings/qr_code.h"

#include <memory>

#include <qrencode.h>

namespace tavelin::settings {

namespace {

constexpr int quietZone = 4;

}  // namespace

std::optional<QImage> QRCode::image(const QString& text, int scale)
{
    if (scale < 1)
        return std::nullopt;
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library choose the smallest code that fits. The deleter frees the code on
    // every return below.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        return std::nullopt;
    // The quiet zone counts on both sides: 21 modules at scale 8 give 29 * 8 = 232 pixels.
    const int modules = code->width + 2 * quietZone;
    QImage picture(modules * scale, modules * scale, QImage::Format_Grayscale8);
    if (picture.isNull())
        return std::nullopt;
    picture.fill(Qt::white);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // The low bit of each module is its colour: 1 is dark.
            if ((code->data[y * code->width + x] & 1) == 0)
                continue;
            for (int row = 0; row < scale; ++row) {
                uchar* line = picture.scanLine((y + quietZone) * scale + row);
                std::fill_n(line + (x + quietZone) * scale, scale, uchar(0));
            }
        }
    }
    return picture;
}

}  // namespace tavelin::settings
