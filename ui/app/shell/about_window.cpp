/*
 * Builds the About dialog as one centred column, an icon above four lines of text. The constructor
 * does everything once and nothing refreshes it later, so the version, build and data folder stay
 * as they were passed in. Each text goes through line(), which gives it its font, its object name
 * and the ban on wrapping that the fixed-size layout depends on.
 */
#include "ui/app/shell/about_window.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QtGlobal>

#include "ui/app/common/symbol_icons.h"
#include "ui/app/panel/view_roles.h"

namespace tavelin::shell {

namespace {

QLabel* line(const QString& text, const char* name, panel::FontRole font, QWidget* parent)
{
    QLabel* label = panel::plainLabel(text, font, panel::ColorRole::primary, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignHCenter);
    // Lets the user select and copy the version or the folder's path.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A wrapping label in a window of fixed size takes the narrowest width
    // and breaks every word onto a line of its own.
    label->setWordWrap(false);
    return label;
}

}  // namespace

QString aboutVersionText(const QString& version, const QString& build)
{
    QString text = QStringLiteral("Version ") + version;
    if (!build.isEmpty())
        text += QStringLiteral(" (") + build + QStringLiteral(")");
    return text;
}

AboutWindow::AboutWindow(const QString& version, const QString& build, const QString& dataFolder, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("about-window"));
    setWindowTitle(QStringLiteral("About tavelin"));
    // CustomizeWindowHint drops the default title bar buttons, leaving those named here.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto* column = new QVBoxLayout(this);
    // The dialog takes its size from its contents, so a long data folder path makes it wider.
    column->setSizeConstraint(QLayout::SetFixedSize);
    constexpr int padding = 20;
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(8);
    constexpr int iconSide = 64;
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("about-icon"));
    icon->setAlignment(Qt::AlignHCenter);
    icon->setPixmap(common::applicationIcon().pixmap(iconSide, iconSide));
    column->addWidget(icon);
    column->addWidget(line(QStringLiteral("tavelin"), "about-name", panel::FontRole::title2, this));
    column->addWidget(line(aboutVersionText(version, build), "about-version", panel::FontRole::body, this));
    // qVersion() gives the Qt loaded at run time, which can differ from the one compiled against.
    column->addWidget(line(QStringLiteral("Built on Qt %1 and Qt WebEngine, used under the GNU LGPL version 3.")
                               .arg(QString::fromLatin1(qVersion())),
                           "about-licence", panel::FontRole::callout, this));
    column->addWidget(line(QStringLiteral("Data folder: ") + dataFolder, "about-data", panel::FontRole::callout, this));
}

}  // namespace tavelin::shell
