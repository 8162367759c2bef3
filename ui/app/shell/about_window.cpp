#include "ui/app/shell/about_window.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QtGlobal>

#include "ui/app/panel/view_roles.h"
#include "ui/app/settings/settings_panes.h"

namespace tavelin::shell {

namespace {

QLabel* line(const QString& text, const char* name, panel::FontRole font, QWidget* parent)
{
    QLabel* label = panel::plainLabel(text, font, panel::ColorRole::primary, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignHCenter);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

AboutWindow::AboutWindow(const QString& version, const QString& build, const QString& dataFolder, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("about-window"));
    setWindowTitle(QStringLiteral("About tavelin"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto* column = new QVBoxLayout(this);
    column->setSizeConstraint(QLayout::SetFixedSize);
    constexpr int padding = 20;
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(8);
    column->addWidget(line(QStringLiteral("tavelin"), "about-name", panel::FontRole::title2, this));
    column->addWidget(line(QStringLiteral("Version ") + library::versionText(version, build), "about-version",
                           panel::FontRole::body, this));
    column->addWidget(line(QStringLiteral("Built on Qt %1 and Qt WebEngine, used under the GNU LGPL version 3.")
                               .arg(QString::fromLatin1(qVersion())),
                           "about-licence", panel::FontRole::callout, this));
    column->addWidget(line(QStringLiteral("Data folder: ") + dataFolder, "about-data", panel::FontRole::callout, this));
}

}  // namespace tavelin::shell
