/*
 * Turns the engine's raw JSON answers into text, a yes or no, a thumbnail or a colour, and gives
 * nothing when an answer lacks the expected shape. Evaluation answers share one helper that takes
 * out the script's value; the theme colour then parses that value again, as the script returns
 * JSON text inside the JSON answer. Screenshots go their own way, from Base64 to a scaled decode.
 * No state is kept between calls.
 */
#include "ui/app/tabs/page_reading.h"

#include <memory>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QString>

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "ui/app/common/css_color.h"
#include "ui/app/common/graphemes.h"

namespace tavelin::tabs {

namespace {

std::optional<nlohmann::json> parseObject(std::string_view text)
{
    auto parsed = base::parse_json(text, base::DuplicateKeys::keep_last);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return std::move(*parsed);
}

std::optional<nlohmann::json> evaluationValue(std::string_view answer)
{
    auto object = parseObject(answer);
    if (!object || object->empty() || object->contains("exceptionDetails"))
        return std::nullopt;
    const auto result = object->find("result");
    if (result == object->end() || !result->is_object())
        return std::nullopt;
    const auto value = result->find("value");
    if (value == result->end())
        return std::nullopt;
    // May be JSON null, which counts as a value here, so callers must check the type before using
    // it.
    return *value;
}

}  // namespace

std::string truncated(std::string_view text)
{
    // `count` covers the whole text and `end` is a byte offset between clusters, so the cut never
    // splits a character. A text of 20,012 clusters keeps 20,000 and reports 12 more. If no cut
    // can be worked out, the text is returned whole.
    const auto cut = common::cutGraphemes(text, pageTextLimit);
    if (!cut || cut->count <= pageTextLimit)
        return std::string(text);
    return std::string(text.substr(0, cut->end)) + "\n[truncated: " + std::to_string(cut->count - pageTextLimit) +
           " more characters]";
}

std::optional<std::string> evaluatedText(std::string_view answer)
{
    const auto value = evaluationValue(answer);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

bool evaluatedFalse(std::string_view answer)
{
    const auto value = evaluationValue(answer);
    // A failed or malformed answer gives false here as well, so a caller that acts only on true
    // does nothing when the page's answer is unclear.
    return value && value->is_boolean() && !value->get<bool>();
}

std::optional<QImage> thumbnailFromScreenshot(std::string_view answer)
{
    const auto object = parseObject(answer);
    if (!object)
        return std::nullopt;
    const auto data = object->find("data");
    if (data == object->end() || !data->is_string())
        return std::nullopt;
    const std::string& text = data->get_ref<const std::string&>();
    // Without the abort flag Qt skips characters outside the alphabet and decodes the rest.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                                  QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return std::nullopt;
    QBuffer buffer(&decoded.decoded);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Asks for the size before decoding any pixels; an image whose size the reader cannot tell is
    // refused.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        return std::nullopt;
    const int longer = std::max(size.width(), size.height());
    // Set before read(), so the reader delivers the small image itself: 1280×720 becomes 640×360.
    // Smaller images are left alone, never enlarged.
    if (longer > thumbnailLongerSide)
        reader.setScaledSize(size.scaled(thumbnailLongerSide, thumbnailLongerSide, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    return image;
}

std::optional<QColor> themeColorFromEvaluation(std::string_view answer)
{
    // Checked before parsing, so an oversized answer costs no parse.
    if (answer.size() > themeAnswerLimit)
        return std::nullopt;
    const auto value = evaluatedText(answer);
    // Counts the bytes after JSON unescaping, so the same result takes more room in the answer
    // than it does here.
    if (!value || value->size() > themeValueLimit)
        return std::nullopt;
    const auto colours = parseObject(*value);
    if (!colours)
        return std::nullopt;
    const auto text = [](const nlohmann::json& member) { return QString::fromStdString(member.get<std::string>()); };
    // A theme that is text but no accepted colour, such as an empty string, falls through to the
    // top colour.
    if (const auto theme = colours->find("theme"); theme != colours->end() && theme->is_string())
        if (auto colour = common::cssColor(text(*theme)))
            return colour;
    const auto top = colours->find("top");
    if (top == colours->end() || !top->is_string())
        return std::nullopt;
    return common::cssColor(text(*top));
}

}  // namespace tavelin::tabs
